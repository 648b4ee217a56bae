// The user's pipeline from end to end with the real lame, mpg123, ffmpeg, mp3val and ffprobe:
// tags through twinet, the Xing header frame and its gapless fields, side-stream extraction, the
// delay that lines the side stream up with the low band, the band below it, and tessor-mp3 on the
// same peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tessor-mp3/sidestream.h"
#include "engine.h"
#include "sound_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Figure;
using fixture::ReadFile;
using fixture::TempDir;
using fixture::WriteFile;

using Result = fixture::Captured;
constexpr auto Sh = fixture::Capture;
constexpr auto Q = fixture::Quote;

long Samples(const std::string& wav) {
    return std::atol(fixture::Output("soxi -s " + Q(wav) + " 2>/dev/null").c_str());
}

double Duration(const std::string& mp3) {
    return std::atof(
        fixture::Output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Q(mp3)).c_str());
}

// The side stream the encoder engine makes, at tessor-mp3's settings, of 16-bit samples in the
// machine's order.
Bytes EngineStream(const Bytes& raw, int rate, int channels) {
    TessorEncoder* e = TessorEncoder::Create(Mp3EncoderSettings(), nullptr);
    EXPECT_EQ(e->Start(rate, channels), TessorResult::ok);
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), 2 * pcm.size());
    const int frames = int(pcm.size()) / channels;
    Bytes stream;
    auto pull = [&] {
        int16_t low[2 * TessorEncoder::lowBandCapacity];
        e->PullLowBand(low, TessorEncoder::lowBandCapacity, nullptr);
        while (e->BlockWaiting()) {
            uint8_t block[tsMaxBlock];
            int length = 0;
            e->PullBlock(block, sizeof block, &length);
            stream.insert(stream.end(), block, block + length);
        }
    };
    for (int at = 0, taken = 0; at < frames; at += taken, pull())
        e->Push(pcm.data() + at * channels, frames - at, &taken);
    EXPECT_EQ(e->Flush(), TessorResult::ok);
    pull();
    TessorEncoder::Destroy(e);
    return stream;
}

// An APEv2 tag (header, one item, footer) as tag editors append it; without its header as APEv1
// tags always were.
Bytes ApeTag(bool header) {
    Bytes item = {5, 0, 0, 0, 0, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0, 'H', 'e', 'l', 'l', 'o'};
    auto part = [&](uint32_t flags) {
        Bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        uint32_t fields[4] = {2000, uint32_t(item.size() + 32), 1, flags};
        for (uint32_t v : fields)
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        b.resize(b.size() + 8, 0);
        return b;
    };
    Bytes tag = header ? part(0xA0000000u) : Bytes{};
    tag.insert(tag.end(), item.begin(), item.end());
    Bytes footer = part(header ? 0x80000000u : 0);
    tag.insert(tag.end(), footer.begin(), footer.end());
    return tag;
}

size_t Id3v2Length(const Bytes& b) {
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    return 10 + (size_t(b[6]) << 21 | size_t(b[7]) << 14 | size_t(b[8]) << 7 | b[9]);
}

bool HasTagFrame(const Bytes& mp3) {
    std::string head(mp3.begin() + long(Id3v2Length(mp3)),
                     mp3.begin() + long(std::min(mp3.size(), Id3v2Length(mp3) + 4096)));
    size_t frame = head.find("\xff");
    return frame != std::string::npos && frame < 8 &&
           (head.find("Xing") < 64 || head.find("Info") < 64);
}

// ---------------------------------------------------------------- formats and tags

struct FormatCase {
    int rate;
    int channels;
    const char* lame;
    bool id3;  // ID3v2 in front, ID3v1 behind
    int ape;   // APEv2 behind (before an ID3v1 tag): 0 none, 1 with its header, 2 footer only
};

const FormatCase formatCases[] = {
    {44100, 2, "-b 48", false, 0}, {44100, 2, "-b 64", true, 0}, {44100, 1, "-V 5", false, 1},
    {48000, 2, "-V 5", true, 0},   {48000, 1, "-b 48", false, 0}, {32000, 2, "-b 64", false, 1},
    {32000, 1, "-b 48", true, 0},  {32000, 2, "-V 5", false, 0},  {44100, 1, "-b 64", false, 0},
    {44100, 2, "-V 5", false, 2},  {48000, 2, "-b 64", true, 2},
};

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, TagsPassGaplessFieldsHoldAndExtractionIsByteIdentical) {
    const FormatCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts", mp3 = dir / "low.mp3",
                combined = dir / "combined.mp3", extracted = dir / "x.ts";
    ASSERT_EQ(Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + Q(in) +
                  " synth 1.5 pinknoise sine 700 gain -8")
                  .status,
              0);
    ASSERT_NE(Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side)).status, 255);
    std::string tags = c.id3 ? " --tt Title --ta Artist --add-id3v2" : "";
    ASSERT_EQ(Sh("lame --quiet " + std::string(c.lame) + tags + " " + Q(low) + " " + Q(mp3)).status, 0);
    if (c.ape) {
        Bytes b = ReadFile(mp3), ape = ApeTag(c.ape == 1);
        b.insert(b.end() - (c.id3 ? 128 : 0), ape.begin(), ape.end());
        WriteFile(mp3, b);
    }
    Bytes input = ReadFile(mp3);
    bool gapless = HasTagFrame(input);

    Result r = Sh(std::string(TWINET_BIN) + " -xing -ints " + Q(side) + " -inmp3 " + Q(mp3) + " -of " + Q(combined));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    Bytes output = ReadFile(combined);

    // Tags pass unchanged.
    size_t front = Id3v2Length(input);
    EXPECT_EQ(front > 0, c.id3);
    ASSERT_GE(output.size(), front);
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + long(front), output.begin()));
    size_t back = (c.id3 ? 128 : 0) + (c.ape ? ApeTag(c.ape == 1).size() : 0);
    ASSERT_GE(output.size(), back);
    EXPECT_TRUE(std::equal(input.end() - long(back), input.end(), output.end() - long(back)));

    // A Xing header frame that mp3val and ffprobe accept.
    EXPECT_TRUE(HasTagFrame(output));
    // (mp3val knows no APEv2 tag without its header: it calls it garbage, in the input too.)
    r = Sh("mp3val " + Q(combined));
    for (size_t at = r.out.find("WARNING"); c.ape != 2 && at != std::string::npos; at = r.out.find("WARNING", at + 1)) {
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find("No supported tags"), std::string::npos) << line;
        EXPECT_FALSE(c.id3 || c.ape) << line;
    }
    // ffprobe counts the frames that the header frame names; for a CBR input it divides the size.
    EXPECT_NEAR(Duration(combined), Duration(mp3), gapless ? 0.002 : 0.03);

    // The side stream comes back byte for byte.
    r = Sh(std::string(TWINET_BIN) + " -inmp3 " + Q(combined) + " -xts " + Q(extracted));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ReadFile(extracted) == ReadFile(side));

    // Decoders see the same audio; with the gapless fields carried over, exactly the low band.
    // Braces: a temporary folder's random name cannot hold them, so it is never taken for one.
    for (const char* decoder : {"mpg123 -q -w {out} {in}", "ffmpeg -v error -y -i {in} {out}"}) {
        auto decode = [&](const std::string& from, const std::string& to) {
            std::string cmd = decoder;
            cmd.replace(cmd.find("{out}"), 5, Q(to));
            cmd.replace(cmd.find("{in}"), 4, Q(from));
            EXPECT_EQ(Sh(cmd).status, 0) << cmd;
            return Samples(to);
        };
        long combinedLength = decode(combined, dir / "c.wav");
        if (gapless) {
            EXPECT_EQ(combinedLength, Samples(low)) << decoder;
        } else if (decoder[0] == 'f') {
            EXPECT_EQ(combinedLength, decode(mp3, dir / "l.wav")) << decoder;
        }
        EXPECT_EQ(Sh(std::string(TESSOR_BIN) + " -d " + Q(dir / "c.wav") + " " + Q(dir / "full.wav") + " " +
                      Q(extracted))
                      .status,
                  0);
        EXPECT_EQ(Samples(dir / "full.wav"), 2 * combinedLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, Formats, testing::ValuesIn(formatCases),
                         [](const testing::TestParamInfo<FormatCase>& i) {
                             std::string name = std::to_string(i.param.rate) + (i.param.channels == 1 ? "mono" : "stereo");
                             for (const char* p = i.param.lame; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name + (i.param.id3 ? "id3" : "") + (i.param.ape ? "ape" : "") + (i.param.ape == 2 ? "footer" : "");
                         });

// Without -xing only an input with a tag frame gets a header frame; a plain input comes out as it
// always did.
TEST(Pipeline, HeaderFrameWithoutTheOptionOnlyForInputsWithATagFrame) {
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 1 pinknoise gain -8").status, 0);
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    struct Case {
        const char* lame;
        bool header;
    } cases[] = {{"-t -b 64", false}, {"-b 64", true}};
    for (const Case& c : cases) {
        ASSERT_EQ(Sh("lame --quiet " + std::string(c.lame) + " " + Q(low) + " " + Q(dir / "low.mp3")).status, 0);
        ASSERT_EQ(HasTagFrame(ReadFile(dir / "low.mp3")), c.header);
        ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -ints " + Q(side) + " -inmp3 " + Q(dir / "low.mp3") + " -of " +
                     Q(dir / "c.mp3"))
                      .status,
                  0);
        EXPECT_EQ(HasTagFrame(ReadFile(dir / "c.mp3")), c.header) << c.lame;
    }
}

// ---------------------------------------------------------------- extraction refusals

TEST(Extraction, RefusesWhatCarriesNoSideStream) {
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 2 pinknoise gain -8").status, 0);
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    ASSERT_EQ(Sh("lame --quiet -b 64 " + Q(low) + " " + Q(dir / "plain.mp3")).status, 0);
    ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -ints " + Q(side) + " -inmp3 " + Q(dir / "plain.mp3") + " -of " +
                  Q(dir / "c.mp3"))
                  .status,
              0);
    // Cut inside the side information of a frame in the middle (a header like the first one):
    // twinet writes no frame so, so this is damage. (A last frame cut inside its main data is
    // how twinet copies a short last frame of its input.)
    Bytes combined = ReadFile(dir / "c.mp3");
    size_t header = combined.size() / 2;
    while (header + 1 < combined.size() && !(combined[header] == combined[0] && combined[header + 1] == combined[1]))
        ++header;
    ASSERT_LT(header + 1, combined.size());
    combined.resize(header + 4 + 7);
    WriteFile(dir / "cut.mp3", combined);
    Bytes noise(5000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 2654435761u >> 13);
    WriteFile(dir / "noise.mp3", noise);

    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"plain.mp3", "carries no Tessor side stream"},
        {"in.wav", "is not an MP3 stream"},
        {"noise.mp3", "is not an MP3 stream"},
        {"cut.mp3", "is damaged or cut short after frame"},
        {"missing.mp3", "Error opening the mp3 file!"},
    };
    for (const Case& c : cases) {
        Result r = Sh(std::string(TWINET_BIN) + " -inmp3 " + Q(dir / c.input) + " -xts " + Q(dir / "x.ts"));
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.input << ": " << r.out;
    }
    // A failed extraction leaves no output, also where it had found blocks (the cut file).
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ts"));
}

// mp3val's warnings about a file, without its name and the offsets, one a line.
std::vector<std::string> Mp3valWarnings(const std::string& path) {
    std::istringstream lines(Sh("mp3val " + Q(path)).out);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WARNING", 0) != 0) continue;
        const size_t named = line.find("\": ", line.find(path));
        const size_t offset = line.find("): ");
        std::string w = line.substr(offset != std::string::npos ? offset + 3 : named != std::string::npos ? named + 3 : 0);
        // The data bytes a header frame announces are those of the file it heads: a combined
        // file's frames are of other sizes.
        if (w.rfind("Wrong number of MPEG data bytes specified in Xing header", 0) == 0) w = w.substr(0, w.find(" ("));
        found.push_back(w);
    }
    return found;
}

// The blocks of a side stream, cut by their length fields.
std::vector<Bytes> SideBlocks(const Bytes& ts) {
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos < ts.size();) {
        const size_t length = ts[pos] == 214 ? (pos + 4 < ts.size() ? ts[pos + 4] & 63 : 0) : ts[pos] & 63;
        if (length == 0 || pos + length > ts.size()) break;
        blocks.emplace_back(ts.begin() + long(pos), ts.begin() + long(pos + length));
        pos += length;
    }
    return blocks;
}

// Two files joined: the ID3v2 tag of the second part stands between frames. Interleaving keeps
// the tag where it stands and the frames behind it; extraction goes on past it. A leading ID3v2 tag whose
// size runs past the end of the file is refused, not copied as the whole file.
TEST(Pipeline, JoinedFilesGoOnPastTheInnerTagAndATagLongerThanTheFileIsRefused) {
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts", mp3 = dir / "low.mp3";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 1 pinknoise gain -8").status, 0);
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    ASSERT_EQ(Sh("lame --quiet -b 64 --tt Part --id3v2-only " + Q(low) + " " + Q(mp3)).status, 0);
    Bytes plain = ReadFile(mp3), ts = ReadFile(side), twice = ts;
    twice.insert(twice.end(), ts.begin(), ts.end());
    ASSERT_GT(Id3v2Length(plain), 0u);
    auto joined = [](Bytes a) {
        Bytes b = a;
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    WriteFile(dir / "joined.mp3", joined(plain));
    WriteFile(dir / "twice.ts", twice);
    const Result made = Sh(std::string(TWINET_BIN) + " -ints " + Q(side) + " -inmp3 " + Q(mp3) + " -of " + Q(dir / "c.mp3"));
    ASSERT_EQ(made.status, 0);
    WriteFile(dir / "cc.mp3", joined(ReadFile(dir / "c.mp3")));
    // The audio frames of c.mp3, from its histogram.
    size_t frames = 0;
    std::istringstream histogram(made.out);
    for (std::string line; std::getline(histogram, line);) {
        unsigned kbps = 0, n = 0;
        if (std::sscanf(line.c_str(), "%u [%u]", &kbps, &n) == 2) frames += n;
    }
    Bytes cut = plain;
    std::fill(cut.begin() + 6, cut.begin() + 10, uint8_t(0x7F));
    WriteFile(dir / "cut.mp3", cut);

    struct Case {
        const char* mp3;
        const char* ts;     // interleaved with this one; null: only extracted
        int status;
        const char* message;  // in the output of the interleaving
        int extractStatus;    // -xts on the interleaved file (or on the input when there is none)
    } cases[] = {
        // lame writes the title as UTF-16: its byte-order mark reads as a frame header that
        // claims bytes past the tag, so the last frame before the tag goes out as it came.
        {"joined.mp3", "twice.ts", 0, "Warning! 1 MP3 frames around a tag between joined streams copied as they are, "
                                      "without their 2 Tessor blocks\n", 0},
        {"cc.mp3", nullptr, 0, "", 0},
        {"cut.mp3", "side.ts", 1, "Error: the ID3v2 tag of the MP3 is longer than the file", 1},
    };
    for (const Case& c : cases) {
        std::string from = dir / c.mp3, x = dir / "x.ts";
        std::remove(x.c_str());
        if (c.ts) {
            std::string out = dir / "out.mp3";
            std::remove(out.c_str());
            Result r = Sh(std::string(TWINET_BIN) + " -ints " + Q(dir / c.ts) + " -inmp3 " + Q(from) + " -of " + Q(out));
            EXPECT_EQ(r.status, c.status) << c.mp3 << ": " << r.out;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << c.mp3 << ": " << r.out;
            EXPECT_EQ(r.out.find("left over"), std::string::npos) << c.mp3 << ": " << r.out;
            if (c.status == 0) {
                // No warning but the one expected.
                const auto warnings = [](const std::string& t) {
                    size_t n = 0;
                    for (size_t at = t.find("Warning"); at != std::string::npos; at = t.find("Warning", at + 1)) ++n;
                    return n;
                };
                EXPECT_EQ(warnings(r.out), warnings(c.message)) << c.mp3 << ": " << r.out;
                // The tag between the parts stays: mp3val finds in the combined file what it
                // finds in the input (the stream broken by the tag), nothing more.
                const std::vector<std::string> before = Mp3valWarnings(from);
                for (const std::string& w : Mp3valWarnings(out))
                    EXPECT_NE(std::find(before.begin(), before.end(), w), before.end()) << c.mp3 << ": " << w;
                from = out;
            } else {
                // A failed run leaves no output; the input itself is then extracted from.
                EXPECT_FALSE(std::filesystem::exists(out)) << c.mp3;
            }
        }
        Result r = Sh(std::string(TWINET_BIN) + " -inmp3 " + Q(from) + " -xts " + Q(x));
        EXPECT_EQ(r.status, c.extractStatus) << c.mp3 << ": " << r.out;
        if (c.extractStatus == 0 && c.ts) {
            // Every block time comes back: the blocks of the frame copied before the tag, and
            // the lean ones behind them up to the next fat block, as silent stand-ins.
            const std::vector<Bytes> want = SideBlocks(twice), got = SideBlocks(ReadFile(x));
            ASSERT_EQ(got.size(), want.size()) << c.mp3;
            size_t i = 0;
            while (i < want.size() && got[i] == want[i]) ++i;
            EXPECT_GE(i + 2, want.size() / 2) << c.mp3;
            for (; i < want.size() && want[i][0] != 214; ++i) EXPECT_NE(got[i][0], 214) << i;
            for (; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i;
        } else if (c.extractStatus == 0) {
            // Two combined files joined: the first one's last frames carry no blocks, and their
            // block times are kept, so that the second part's blocks meet its own frames. Silent
            // lean blocks stand there, one a block time.
            const Bytes back = ReadFile(x);
            const std::vector<Bytes> blocks = SideBlocks(ts), all = SideBlocks(back);
            ASSERT_GT(2 * frames, blocks.size());
            const size_t between = 2 * frames - blocks.size();
            ASSERT_EQ(all.size(), 2 * blocks.size() + between) << c.mp3;
            EXPECT_TRUE(std::equal(ts.begin(), ts.end(), back.begin())) << c.mp3;
            EXPECT_TRUE(std::equal(ts.begin(), ts.end(), back.end() - long(ts.size()))) << c.mp3;
            for (size_t i = blocks.size(); i < blocks.size() + between; ++i) EXPECT_NE(all[i][0], 214) << i;
        }
    }
}

// ---------------------------------------------------------------- tessor-mp3

Result Mp3Program(const std::string& args) { return Sh(Q(TESSOR_MP3_BIN) + " " + args); }

// Steady noise up to the top band, which the side stream does not code (only the filter skirt
// reaches into it).
const char* const steadyNoise = " synth 3 whitenoise sinc -20500 gain -12";

TEST(TessorMp3Pipeline, RebuildsSteadyNoiseWithinThreeDecibelsAndKeepsTheBandBelow) {
    TempDir dir;
    std::string in = dir / "in.wav", mp3 = dir / "out.mp3", wav = dir / "out.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + steadyNoise).status, 0);
    Result r = Mp3Program("enc " + Q(in) + " " + Q(mp3));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("side stream "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" bit/s, total "), std::string::npos) << r.out;
    r = Mp3Program("dec " + Q(mp3) + " " + Q(wav));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Samples(wav), Samples(in));  // gapless: exactly as long as the input

    Result report = Sh(std::string(COMPARE_BIN) + " " + Q(in) + " " + Q(wav));
    ASSERT_EQ(report.status, 0) << report.out;
    double upper = Figure(report.out, "upper band envelope error: ");
    double below = Figure(report.out, "band below 7497..11025 Hz: ");
    EXPECT_LE(upper, 3.0) << report.out;
    EXPECT_GE(Figure(report.out, "low band alone: "), 20.0) << report.out;
    EXPECT_LE(below, 3.0) << report.out;

    // lame's own low-pass at this bit rate leaves a hole below the side stream.
    std::string low = dir / "low.wav", side = dir / "side.ts";
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    ASSERT_EQ(Sh("lame --quiet --abr 48 " + Q(low) + " " + Q(dir / "hole.mp3")).status, 0);
    ASSERT_EQ(Sh("mpg123 -q -w " + Q(dir / "hole.wav") + " " + Q(dir / "hole.mp3")).status, 0);
    ASSERT_EQ(Sh(std::string(TESSOR_BIN) + " -d " + Q(dir / "hole.wav") + " " + Q(dir / "holefull.wav") + " " +
                 Q(side))
                  .status,
              0);
    report = Sh(std::string(COMPARE_BIN) + " " + Q(in) + " " + Q(dir / "holefull.wav"));
    EXPECT_GE(Figure(report.out, "band below 7497..11025 Hz: "), below + 6.0) << report.out;

    // The MP3 carries the side stream twinet finds: the same bytes as the encoder engine makes at
    // tessor-mp3's settings, which tessor -d reads.
    ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -inmp3 " + Q(mp3) + " -xts " + Q(dir / "x.ts")).status, 0);
    ASSERT_EQ(Sh("sox " + Q(in) + " -t raw -e signed -b 16 " + Q(dir / "in.raw")).status, 0);
    EXPECT_EQ(ReadFile(dir / "x.ts"), EngineStream(ReadFile(dir / "in.raw"), 44100, 2));
    ASSERT_EQ(Sh("mpg123 -q -w " + Q(dir / "low.mp3.wav") + " " + Q(mp3)).status, 0);
    EXPECT_EQ(Sh(std::string(TESSOR_BIN) + " -d " + Q(dir / "low.mp3.wav") + " " + Q(dir / "x.wav") + " " +
                 Q(dir / "x.ts"))
                  .status,
              0);
    EXPECT_EQ(Samples(dir / "x.wav"), 2 * Samples(dir / "low.mp3.wav"));
}

// A file name is a name whatever it holds: spaces, glob characters, quotes, a newline, a leading
// dash (after "--"). The README's batch lines run as written.
TEST(TessorMp3Pipeline, AnyFileNameAndTheBatchExample) {
    TempDir dir;
    std::string one = dir / "one", music = dir / "music", bin = dir / "bin";
    for (const std::string& folder : {one, music, bin}) mkdir(folder.c_str(), 0755);
    symlink(TESSOR_MP3_BIN, (bin + "/tessor-mp3").c_str());
    std::string source = dir / "source.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(source) + " synth 0.5 pinknoise gain -8").status, 0);
    const std::string names[] = {"two words", "*", "[ab]?", "it's \"so\"", "new\nline", "-dash"};
    for (const std::string& name : names) {
        for (const std::string& folder : {one, music})
            std::filesystem::copy_file(source, folder + "/" + name + ".wav");
    }
    std::string env = "PATH=" + Q(bin) + ":\"$PATH\" ";
    for (const std::string& name : names) {
        // Relative names, so that the one with the dash starts with it.
        Result r = Sh("cd " + Q(one) + " && " + env + "tessor-mp3 enc -- " + Q(name + ".wav") + " " +
                      Q(name + ".mp3") + " && " + env + "tessor-mp3 dec -- " + Q(name + ".mp3") + " " +
                      Q(name + ".full.wav"));
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
        EXPECT_EQ(Samples(one + "/" + name + ".full.wav"), Samples(source)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(one), std::filesystem::directory_iterator()),
              long(3 * std::size(names)));

    std::ifstream readme(SOURCE_DIR "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    std::vector<std::string> batch;
    for (std::string line; std::getline(text, line);)
        if (line.rfind("find music ", 0) == 0 || line.rfind("tessor-mp3 enc -o ", 0) == 0) batch.push_back(line);
    ASSERT_EQ(batch.size(), 2u);
    for (const std::string& line : batch) {
        Result r = Sh("cd " + Q(dir / "") + " && export PATH=" + Q(bin) + ":\"$PATH\" && " + line);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
    }
    for (const std::string& name : names)
        EXPECT_EQ(Samples(music + "/" + name + ".mp3.wav"), Samples(source)) << name;
}

// ---------------------------------------------------------------- alignment

// The side stream is lined up with the decoded low band at every bit-rate mode: the rebuilt
// upper band's envelope follows the original's within a quarter block. The signal has sharp
// onsets in the upper band over a quiet low band.
TEST(Alignment, TheUpperBandFollowsTheOnsetsAtEveryBitRateMode) {
    TempDir dir;
    std::string bursts = dir / "bursts.wav", bed = dir / "bed.wav", in = dir / "in.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(bursts) +
                  " synth 0.04 whitenoise highpass 12000 gain -8 pad 0.003 0.15 repeat 15")
                  .status,
              0);
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(bed) + " synth 3.2 pinknoise lowpass 6000 gain -20").status, 0);
    ASSERT_EQ(Sh("sox -m " + Q(bursts) + " " + Q(bed) + " " + Q(in) + " trim 0 3").status, 0);
    for (const char* mode : {"--abr 48", "-b 48", "-V 7", "--kbps 40"}) {
        std::string mp3 = dir / "a.mp3", wav = dir / "a.wav";
        Result r = Mp3Program("enc " + Q(in) + " " + Q(mp3) + " " + mode);
        ASSERT_EQ(r.status, 0) << r.out;
        r = Mp3Program("dec " + Q(mp3) + " " + Q(wav));
        ASSERT_EQ(r.status, 0) << r.out;
        Result report = Sh(std::string(COMPARE_BIN) + " " + Q(in) + " " + Q(wav));
        EXPECT_EQ(Figure(report.out, "delay of the decoded file: "), 0) << mode << "\n" << report.out;
        EXPECT_LT(std::fabs(Figure(report.out, "upper band envelope lag: ")), 144) << mode << "\n" << report.out;
    }
}

}  // namespace

// ---------------------------------------------------------------- progress

// On a terminal the programs show a progress line and clear it; without the line the output is
// what they print elsewhere.
TEST(Progress, ShownOnATerminalAndClearedBeforeTheClosingLines) {
    if (fixture::Shell("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) to give a terminal";
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 3 pinknoise gain -8").status, 0);
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    ASSERT_EQ(Sh("lame --quiet -t -b 64 " + Q(low) + " " + Q(dir / "low.mp3")).status, 0);
    ASSERT_EQ(Sh("mpg123 -q -w " + Q(dir / "dec.wav") + " " + Q(dir / "low.mp3")).status, 0);
    struct Case {
        const char* label;
        std::string command;
    } cases[] = {
        {"tessor", std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(dir / "l2.wav") + " " + Q(dir / "s2.ts")},
        {"tessor", std::string(TESSOR_BIN) + " -d " + Q(dir / "dec.wav") + " " + Q(dir / "full.wav") + " " + Q(side)},
        {"twinet", std::string(TWINET_BIN) + " -ints " + Q(side) + " -inmp3 " + Q(dir / "low.mp3") + " -of " +
                       Q(dir / "c.mp3")},
        {"tessor-mp3 enc", std::string(TESSOR_MP3_BIN) + " enc " + Q(in) + " " + Q(dir / "p.mp3")},
        {"tessor-mp3 dec", std::string(TESSOR_MP3_BIN) + " dec " + Q(dir / "p.mp3") + " " + Q(dir / "p.wav")},
    };
    for (const Case& c : cases) {
        std::string plain = Sh(c.command).out;
        EXPECT_EQ(plain.find('\r'), std::string::npos) << c.command;
        std::string cmd = c.command;
        for (size_t at = 0; (at = cmd.find('\'', at)) != std::string::npos; at += 4) cmd.replace(at, 1, "'\\''");
        std::string shown = Sh("script -qec '" + cmd + "' /dev/null").out;
        EXPECT_NE(shown.find(std::string(c.label) + ": 2 s ("), std::string::npos) << shown;
        // The last thing drawn over a line is a blank as wide as the widest progress line.
        std::vector<std::string> drawn;  // texts that end in a carriage return of their own
        for (size_t i = 0, start = 0; i < shown.size(); ++i) {
            if (shown[i] == '\n') start = i + 1;
            if (shown[i] != '\r') continue;
            if (i + 1 == shown.size() || shown[i + 1] != '\n') drawn.push_back(shown.substr(start, i - start));
            start = i + 1;
        }
        ASSERT_GE(drawn.size(), 2u) << shown;
        size_t widest = 0;
        for (const std::string& d : drawn) widest = std::max(widest, d.size());
        EXPECT_EQ(drawn.back().find_first_not_of(' '), std::string::npos) << shown;
        EXPECT_EQ(drawn.back().size(), widest) << shown;
        // Take the progress lines out again: what is left is the plain output.
        std::string left;
        for (size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') continue;
            left += shown[i];
        }
        for (size_t at; (at = left.find('\r')) != std::string::npos;) {
            size_t start = left.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            left.erase(start, at + 1 - start);
        }
        EXPECT_EQ(left, plain) << c.command;
    }
}

// tessor-compare: the bit rates and the side stream's share from the file sizes, the picture
// drawn by sox, and clear refusals.
TEST(Compare, ReportsTheShareDrawsThePictureAndRefusesWhatItCannotRead) {
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts", full = dir / "full.wav",
                mp3 = dir / "any.mp3", png = dir / "pic.png";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 2 pinknoise gain -8").status, 0);
    Sh(std::string(TESSOR_BIN) + " " + Q(in) + " " + Q(low) + " " + Q(side));
    ASSERT_EQ(Sh(std::string(TESSOR_BIN) + " -d " + Q(low) + " " + Q(full) + " " + Q(side)).status, 0);
    WriteFile(mp3, Bytes(12000, 0));
    const std::string compare = COMPARE_BIN;
    Result r = Sh(compare + " -mp3 " + Q(mp3) + " -ts " + Q(side) + " -png " + Q(png) + " " + Q(in) + " " + Q(full));
    ASSERT_EQ(r.status, 0) << r.out;
    double seconds = Figure(r.out, "compared: ");
    ASSERT_GT(seconds, 1.5) << r.out;
    double tsBytes = double(ReadFile(side).size());
    EXPECT_NEAR(Figure(r.out, "MP3: "), 8 * 12000 / seconds, 8 * 12000 / seconds * 0.01) << r.out;
    EXPECT_NEAR(Figure(r.out, "\nside stream: "), 8 * tsBytes / seconds, 8 * tsBytes / seconds * 0.01) << r.out;
    EXPECT_NEAR(Figure(r.out, "side stream share: "), 100 * tsBytes / 12000, 0.051) << r.out;
    Bytes picture = ReadFile(png);
    ASSERT_GT(picture.size(), 1000u);
    EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + 4, Bytes{0x89, 'P', 'N', 'G'}.begin()));
    EXPECT_NE(r.out.find("spectrograms: " + png), std::string::npos) << r.out;

    std::string other = dir / "other.wav", text = dir / "text.wav";
    ASSERT_EQ(Sh("sox -n -r 48000 -c 2 -b 16 " + Q(other) + " synth 1 pinknoise").status, 0);
    WriteFile(text, Bytes{'n', 'o', ' ', 's', 'o', 'u', 'n', 'd', '\n'});
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {Q(in) + " " + Q(dir / "missing.wav"), "cannot open"},
        {Q(text) + " " + Q(full), "is not a RIFF WAVE file"},
        {Q(in) + " " + Q(other), "differ in rate or channels"},
        {"-png " + Q(dir / "no/such/folder.png") + " " + Q(in) + " " + Q(full), "sox could not draw"},
    };
    for (const Case& c : cases) {
        Result refused = Sh(compare + " " + c.args);
        EXPECT_EQ(refused.status, 1) << c.args;
        EXPECT_NE(refused.out.find(c.message), std::string::npos) << c.args << "\n" << refused.out;
    }
}

// A copy 6 dB weaker (sox) reads 6 dB off in every upper band, too weak, with no spread; the file
// against itself reads 0 everywhere. The original's level is the same either way.
TEST(Compare, BandLinesSayByHowMuchAndAtWhatLevel) {
    TempDir dir;
    const std::string in = dir / "in.wav", weaker = dir / "weaker.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(in) + " synth 2 whitenoise gain -10").status, 0);
    ASSERT_EQ(Sh("sox " + Q(in) + " " + Q(weaker) + " gain -6").status, 0);
    const std::string compare = COMPARE_BIN;
    const Result same = Sh(compare + " " + Q(in) + " " + Q(in)), less = Sh(compare + " " + Q(in) + " " + Q(weaker));
    ASSERT_EQ(same.status, 0) << same.out;
    ASSERT_EQ(less.status, 0) << less.out;
    EXPECT_NEAR(Figure(less.out, "upper band envelope error: "), 6.0, 0.05) << less.out;
    EXPECT_NEAR(Figure(less.out, "standard error "), 0.0, 0.01) << less.out;
    EXPECT_EQ(Figure(same.out, "upper band envelope error: "), 0.0) << same.out;
    for (int b = 0; b < 8; b++) {
        const std::string band = "  band " + std::to_string(b) + " ";
        const std::string lineLess = less.out.substr(less.out.find(band));
        const std::string lineSame = same.out.substr(same.out.find(band));
        EXPECT_NEAR(Figure(lineLess, "rebuilt "), -6.0, 0.05) << less.out;
        EXPECT_EQ(Figure(lineSame, "rebuilt "), 0.0) << same.out;
        const double level = Figure(lineSame, " dB at ");
        EXPECT_LT(level, -15.0) << same.out;  // white noise 10 dB under full scale: about -21 a band
        EXPECT_GT(level, -35.0) << same.out;
        EXPECT_EQ(Figure(lineLess, " dB at "), level) << less.out;
    }
}

// Where the envelopes have no lag to find, the tool says so instead of giving the end of its
// search range or a zero: an upper band that fades in against one that fades out (the
// correlation rises to the end of the range), a decoded file of silence, and files too short for
// the search. A copy of an upper band that swells and fades finds its lag, 0.
TEST(Compare, ALagThatCannotBeFoundIsSaidSo) {
    TempDir dir;
    const std::string in = dir / "in.wav", out = dir / "out.wav", silence = dir / "silence.wav",
                      shortIn = dir / "short.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(in) + " synth 3 whitenoise gain -10 fade t 3").status, 0);
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(out) + " synth 3 whitenoise gain -10 fade t 0 3 3").status, 0);
    ASSERT_EQ(Sh("sox -D -n -r 44100 -c 1 -b 16 " + Q(silence) + " trim 0 3").status, 0);  // no dither: zeros
    ASSERT_EQ(Sh("sox " + Q(in) + " " + Q(shortIn) + " trim 0 0.3").status, 0);
    const std::string compare = COMPARE_BIN, swelling = dir / "swelling.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(swelling) + " synth 3 whitenoise gain -10 tremolo 3 80").status, 0);
    const Result copy = Sh(compare + " " + Q(swelling) + " " + Q(swelling));
    EXPECT_NEAR(Figure(copy.out, "upper band envelope lag: "), 0.0, 1.0) << copy.out;
    for (const std::string& args : {Q(in) + " " + Q(out), Q(in) + " " + Q(silence), Q(shortIn) + " " + Q(shortIn)}) {
        const Result r = Sh(compare + " " + args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("upper band envelope lag: not found (no peak within 5120 samples either way)\n"),
                  std::string::npos)
            << args << "\n" << r.out;
        EXPECT_TRUE(std::isnan(Figure(r.out, "upper band envelope lag: "))) << r.out;
    }
}

// cmake --install puts the four programs and a manual page for each in place, and the installed
// tessor-mp3 runs with nothing but the system's folders on PATH.
TEST(Install, ProgramsAndManualPages) {
    TempDir dir;
    std::string build = std::filesystem::path(TESSOR_BIN).parent_path().string(), prefix = dir / "usr";
    Result r = Sh("cmake --install " + Q(build) + " --prefix " + Q(prefix));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* name : {"tessor", "twinet", "tessor-mp3", "tessor-compare"}) {
        EXPECT_EQ(access((prefix + "/bin/" + name).c_str(), X_OK), 0) << name;
        std::string page = prefix + "/share/man/man1/" + name + ".1";
        std::string upper;
        for (const char* p = name; *p; ++p) upper += char(std::toupper(static_cast<unsigned char>(*p)));
        Bytes b = ReadFile(page);
        EXPECT_NE(std::string(b.begin(), b.end()).find(".TH " + upper + " 1"), std::string::npos) << page;
    }
    std::string in = dir / "in.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 1 -b 16 " + Q(in) + " synth 0.5 pinknoise gain -8").status, 0);
    std::string env = "TMPDIR=" + Q(dir / "") + " PATH=/usr/bin:/bin ";
    r = Sh(env + Q(prefix + "/bin/tessor-mp3") + " enc " + Q(in) + " " + Q(dir / "a.mp3") + " && " + env +
           Q(prefix + "/bin/tessor-mp3") + " dec " + Q(dir / "a.mp3") + " " + Q(dir / "a.wav"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Samples(dir / "a.wav"), Samples(in));
}

// cpack -G DEB makes one package of what is installed, with the shared libraries tessor-mp3
// links declared as dependencies; unpacked, its programs run.
TEST(Install, DebianPackageDeclaresItsDependenciesAndItsProgramsRun) {
    if (fixture::Shell("command -v cpack >/dev/null && command -v dpkg-deb >/dev/null") != 0) {
        GTEST_SKIP() << "no cpack or dpkg-deb";
    }
    TempDir dir;
    std::string build = std::filesystem::path(TESSOR_BIN).parent_path().string();
    Result r = Sh("cpack -G DEB -B " + Q(dir / "pkg") + " --config " + Q(build + "/CPackConfig.cmake"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string deb = fixture::Output("ls " + Q(dir / "pkg") + "/*.deb");
    ASSERT_FALSE(deb.empty());
    deb.pop_back();
    std::string depends = fixture::Output("dpkg-deb -f " + Q(deb) + " Depends");
    for (const char* library : {"libmp3lame0", "libmpg123-0", "libsndfile1", "libsoxr0"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    ASSERT_EQ(Sh("dpkg-deb -x " + Q(deb) + " " + Q(dir / "root")).status, 0);
    for (const char* name : {"tessor", "twinet", "tessor-mp3", "tessor-compare"})
        EXPECT_EQ(access(((dir / "root/usr/bin/") + name).c_str(), X_OK), 0) << name;
    EXPECT_EQ(Sh(Q(dir / "root/usr/bin/tessor-mp3") + " -h").status, 0);
    EXPECT_EQ(access((dir / "root/usr/share/man/man1/tessor-mp3.1").c_str(), R_OK), 0);
}

// Extraction never writes over a file named as an input.
TEST(Extraction, RefusesAnOutputThatIsAnInput) {
    TempDir dir;
    std::string mp3 = dir / "in.mp3", ts = dir / "in.ts";
    WriteFile(mp3, Bytes(300, 0xFF));
    WriteFile(ts, Bytes{214, 83, 214, 253, 5});
    const std::string cases[] = {"-inmp3 " + Q(mp3) + " -xts " + Q(mp3),
                                 "-ints " + Q(ts) + " -inmp3 " + Q(mp3) + " -xts " + Q(ts)};
    for (const std::string& args : cases) {
        Result r = Sh(std::string(TWINET_BIN) + " " + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.out.find("the output file is one of the input files"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(mp3), Bytes(300, 0xFF));
    EXPECT_EQ(ReadFile(ts), (Bytes{214, 83, 214, 253, 5}));
}
