// twinet from end to end: its command line, and the pipeline tessor encode -> lame -> twinet with
// the combined file checked by mp3val, ffprobe, mpg123, ffmpeg and our own parser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "ilmp3.h"
#include "interleave.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/twinet_test.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data())) path_ = name.data();
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Result {
    int status;
    std::string out, err;
};

// Runs a shell command in dir with its standard output and error caught.
Result run(const TempDir& dir, const std::string& command) {
    std::string full = "cd '" + dir.path() + "' && " + command + " >.stdout 2>.stderr";
    int st = std::system(full.c_str());
    Result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, text(readFile(dir / ".stdout")),
             text(readFile(dir / ".stderr"))};
    return r;
}

const std::string twinet = TWINET_BIN;
const std::string tessor = TESSOR_BIN;

// A 16-bit WAV with a tone in the low band, a tone and some noise in the upper band, fading in.
void writeWav(const std::string& path, int rate, int channels, double seconds) {
    int frames = int(rate * seconds);
    uint32_t dataBytes = uint32_t(frames * channels * 2);
    Bytes b;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    le(36 + dataBytes, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(16, 4), le(1, 2), le(uint32_t(channels), 2), le(uint32_t(rate), 4);
    le(uint32_t(rate * channels * 2), 4), le(uint32_t(channels * 2), 2), le(16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le(dataBytes, 4);
    uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        double fade = std::min(1.0, t * 4);
        for (int ch = 0; ch < channels; ++ch) {
            noise = noise * 1664525u + 1013904223u;
            double v = 6000 * std::sin(2 * M_PI * (330 + 110 * ch) * t) +
                       2500 * std::sin(2 * M_PI * 0.37 * rate * t) +
                       800.0 * (double(noise >> 8) / double(1 << 24) - 0.5);
            le(uint32_t(int16_t(std::lround(fade * v))), 2);
        }
    }
    writeFile(path, b);
}

// ---------------------------------------------------------------- frames of a Layer III file

struct FrameInfo {
    size_t offset;           // of the header in the file
    uint32_t length;         // header included
    uint32_t areaStart;      // of the main-data area, as an offset into all areas joined
    uint32_t areaLength;
    uint32_t mainDataBegin;  // bytes reached back from areaStart
    uint32_t version;
    bool crc;
};

// Walks the headers of a stream without tags and reads main_data_begin from each.
std::vector<FrameInfo> walkFrames(const Bytes& f) {
    static const int rows[2][16] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
    static const uint32_t rates[3] = {44100, 48000, 32000};
    std::vector<FrameInfo> frames;
    uint32_t joined = 0;
    for (size_t pos = 0; pos + 4 <= f.size();) {
        const uint8_t* h = &f[pos];
        if (h[0] != 0xFF || (h[1] & 0xE6) != 0xE2) break;
        FrameInfo fi{};
        fi.offset = pos;
        fi.version = (h[1] & 0x10) ? ((h[1] & 0x08) ? 10 : 20) : 25;
        bool mpeg1 = fi.version == 10;
        uint32_t rate = rates[(h[2] >> 2) & 3] >> (fi.version == 10 ? 0 : fi.version == 20 ? 1 : 2);
        fi.length = uint32_t(rows[mpeg1 ? 0 : 1][h[2] >> 4]) * 144000u / (rate * (mpeg1 ? 1 : 2)) +
                    ((h[2] >> 1) & 1);
        fi.crc = (h[1] & 1) == 0;
        bool mono = (h[3] >> 6) == 3;
        uint32_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const uint8_t* si = h + 4 + (fi.crc ? 2 : 0);
        if (pos + fi.length > f.size()) break;
        fi.mainDataBegin = mpeg1 ? uint32_t(si[0] << 1 | si[1] >> 7) : si[0];
        fi.areaStart = joined;
        fi.areaLength = fi.length - 4 - sideInfo - (fi.crc ? 2 : 0);
        joined += fi.areaLength;
        frames.push_back(fi);
        pos += fi.length;
    }
    return frames;
}

// The main-data areas of all frames, joined: the bit reservoir as a decoder sees it.
Bytes joinedAreas(const Bytes& f, const std::vector<FrameInfo>& frames) {
    Bytes all;
    for (const FrameInfo& fi : frames) {
        size_t start = fi.offset + fi.length - fi.areaLength;
        all.insert(all.end(), f.begin() + long(start), f.begin() + long(start + fi.areaLength));
    }
    return all;
}

// Bytes of main data per frame, as our parser counts them (a started byte counted).
std::vector<uint32_t> mainDataLengths(const std::string& path) {
    std::vector<uint32_t> lengths;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return lengths;
    mp3InitDecoder(std::malloc, std::free);
    Mp3Stream* s = mp3OpenStream(request, f);
    while (s && mp3DecodeFrame(s) == 0) {
        uint32_t bits = 0;
        for (int gr = 0; gr < (s->version > 19 ? 1 : 2); ++gr)
            for (uint32_t ch = 0; ch < s->channels; ++ch) bits += s->part2_3_length[gr][ch];
        lengths.push_back((bits + 7) / 8);
    }
    if (s) mp3CloseStream(s);
    std::fclose(f);
    return lengths;
}

// The blocks of a side stream, cut by their length fields.
std::vector<Bytes> sideBlocks(const Bytes& ts) {
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos < ts.size();) {
        size_t length = ts[pos] == 214 ? (pos + 4 < ts.size() ? ts[pos + 4] & 63 : 0) : ts[pos] & 63;
        if (length == 0 || pos + length > ts.size()) break;
        blocks.emplace_back(ts.begin() + long(pos), ts.begin() + long(pos + length));
        pos += length;
    }
    return blocks;
}

// The side bytes each frame must carry: blocksPerFrame blocks per frame, in order, as far as
// the blocks go.
std::vector<Bytes> sidePerFrame(const std::vector<Bytes>& blocks, size_t frames, int perFrame) {
    std::vector<Bytes> side(frames);
    for (size_t i = 0; i < blocks.size() && i / perFrame < frames; ++i)
        side[i / perFrame].insert(side[i / perFrame].end(), blocks[i].begin(), blocks[i].end());
    return side;
}

// Every frame's main data is followed, up to the next frame's main data, by exactly its side
// bytes and then fill 0x55.
void expectSideBytesBehindMainData(const std::string& combinedPath, const std::vector<Bytes>& side) {
    Bytes f = readFile(combinedPath);
    std::vector<FrameInfo> frames = walkFrames(f);
    std::vector<uint32_t> lengths = mainDataLengths(combinedPath);
    ASSERT_EQ(lengths.size(), frames.size());
    ASSERT_EQ(side.size(), frames.size());
    Bytes areas = joinedAreas(f, frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].mainDataBegin, 0u);
    for (size_t j = 0; j < frames.size(); ++j) {
        SCOPED_TRACE("frame " + std::to_string(j));
        EXPECT_FALSE(frames[j].crc);
        EXPECT_LE(frames[j].mainDataBegin, frames[j].version == 10 ? 511u : 255u);
        ASSERT_LE(frames[j].mainDataBegin, frames[j].areaStart);
        uint32_t end = frames[j].areaStart - frames[j].mainDataBegin + lengths[j];
        uint32_t next = j + 1 < frames.size()
                            ? frames[j + 1].areaStart - frames[j + 1].mainDataBegin
                            : uint32_t(areas.size());
        ASSERT_LE(end + side[j].size(), next);
        EXPECT_TRUE(std::equal(side[j].begin(), side[j].end(), areas.begin() + end));
        for (uint32_t k = end + uint32_t(side[j].size()); k < next; ++k) ASSERT_EQ(areas[k], 0x55) << k;
    }
}

// The combined file as the plain rule makes it: every frame written at once at the smallest bit
// rate that holds it (writemp3ts), with blocksPerFrame blocks per frame as far as they go. The
// rule's drop warnings go to `warnings`.
Bytes plainInterleave(const std::string& mp3Path, const std::vector<Bytes>& blocks, size_t perFrame,
                      std::string* warnings) {
    Bytes combined;
    FILE* in = std::fopen(mp3Path.c_str(), "rb");
    FILE* out = std::tmpfile();
    if (!in || !out) {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        return combined;
    }
    mp3InitDecoder(std::malloc, std::free);
    Mp3Stream* s = mp3OpenStream(request, in);
    static uint8_t mainData[4096];
    uint32_t carry = 0;
    testing::internal::CaptureStderr();
    for (size_t frame = 0; s; ++frame) {
        bitsStartCopy(&s->mainData, mainData, sizeof mainData);
        int result = mp3DecodeFrame(s);
        uint32_t mainLength = bitsEndCopy(&s->mainData);
        if (result != 0) break;
        uint8_t side[3 * tsMaxBlock];
        uint32_t sideLength = 0;
        for (size_t b = frame * perFrame; b < (frame + 1) * perFrame && b < blocks.size(); ++b) {
            std::copy(blocks[b].begin(), blocks[b].end(), side + sideLength);
            sideLength += uint32_t(blocks[b].size());
        }
        carry = writemp3ts(s, out, mainData, mainLength, side, sideLength, carry);
    }
    flushmp3ts(out, carry);
    *warnings = testing::internal::GetCapturedStderr();
    if (s) mp3CloseStream(s);
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) combined.push_back(uint8_t(c));
    std::fclose(out);
    std::fclose(in);
    return combined;
}

// Frames that mpg123 decodes in test mode: the count of its last progress line.
int mpg123Frames(const TempDir& dir, const std::string& mp3) {
    Result r = run(dir, "mpg123 -t -v '" + mp3 + "'");
    int frames = -1;
    std::string line;
    for (char c : r.err + "\n") {
        if (c == '\r' || c == '\n') {
            int n;
            if (std::sscanf(line.c_str(), "> %d+", &n) == 1) frames = n;
            line.clear();
        } else {
            line += c;
        }
    }
    return frames;
}

int ffprobeFrames(const TempDir& dir, const std::string& mp3) {
    Result r = run(dir, "ffprobe -v error -select_streams a -count_packets -show_entries "
                        "stream=nb_read_packets -of csv=p=0 '" + mp3 + "'");
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

// mp3val's findings about the stream. Not counted: the missing tags and the missing VBR header
// of a bare stream whose frames have different bit rates (tag frames are written elsewhere).
std::string mp3valProblems(const TempDir& dir, const std::string& mp3) {
    Result r = run(dir, "mp3val -si '" + mp3 + "'");
    std::istringstream lines(r.out);
    std::string problems;
    for (std::string line; std::getline(lines, line);)
        if ((line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) &&
            line.find("No supported tags") == std::string::npos &&
            line.find("no VBR header is present") == std::string::npos)
            problems += line + "\n";
    if (r.status != 0) problems += "exit status " + std::to_string(r.status) + "\n";
    return problems;
}

// mpg123 and ffmpeg give the same PCM for both files.
void expectSameDecodes(const TempDir& dir, const std::string& input, const std::string& combined) {
    for (const std::string& f : {input, combined}) {
        ASSERT_EQ(run(dir, "mpg123 -q -w '" + f + ".mpg123.wav' '" + f + "'").status, 0);
        ASSERT_EQ(run(dir, "ffmpeg -v error -y -i '" + f + "' -f s16le '" + f + ".ffmpeg.pcm'").status, 0);
    }
    Bytes a = readFile(dir / (input + ".mpg123.wav")), b = readFile(dir / (combined + ".mpg123.wav"));
    EXPECT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "mpg123 decodes differ";
    a = readFile(dir / (input + ".ffmpeg.pcm")), b = readFile(dir / (combined + ".ffmpeg.pcm"));
    EXPECT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "ffmpeg decodes differ";
}

// The combined file plays exactly like the input: same frames, same PCM from two decoders.
void expectPlaysLikeInput(const TempDir& dir, const std::string& input, const std::string& combined) {
    EXPECT_EQ(mp3valProblems(dir, combined), "");
    int frames = ffprobeFrames(dir, input);
    EXPECT_GT(frames, 10);
    EXPECT_EQ(ffprobeFrames(dir, combined), frames);
    EXPECT_EQ(mpg123Frames(dir, combined), mpg123Frames(dir, input));
    EXPECT_EQ(walkFrames(readFile(dir / combined)).size(), size_t(frames));
    expectSameDecodes(dir, input, combined);
}


// ---------------------------------------------------------------- block times

// The upper band alone, as tessor -d makes it from side stream `ts` over a silent low band of
// lowFrames frames: the output's samples.
std::vector<int16_t> upperBandOf(const TempDir& dir, const std::string& ts, int lowRate, int channels, long lowFrames) {
    std::vector<int16_t> pcm;
    const uint32_t dataBytes = uint32_t(lowFrames * channels * 2);
    Bytes wav;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav.push_back(uint8_t(v >> (8 * i)));
    };
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    le(36 + dataBytes, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(16, 4), le(1, 2), le(uint32_t(channels), 2), le(uint32_t(lowRate), 4);
    le(uint32_t(lowRate * channels * 2), 4), le(uint32_t(channels * 2), 2), le(16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    le(dataBytes, 4);
    wav.resize(wav.size() + dataBytes, 0);
    writeFile(dir / "silent.wav", wav);
    Result r = run(dir, tessor + " -d silent.wav up.wav " + ts);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(dir, "sox up.wav -t s16 up.raw");
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes raw = readFile(dir / "up.raw");
    for (size_t i = 0; i + 1 < raw.size(); i += 2) pcm.push_back(int16_t(raw[i] | raw[i + 1] << 8));
    return pcm;
}

// The same from the decoder engine, fed as a decoder of the combined file feeds it: whenever a
// block time starts without a block, feed(decoder, frame) gives the blocks of the next MP3 frame.
template <typename Feed>
std::vector<int16_t> engineUpperBand(int lowRate, int channels, long lowFrames, Feed feed) {
    std::vector<int16_t> pcm;
    TessorDecoder* d = TessorDecoder::Create(nullptr);
    EXPECT_EQ(d->Start(lowRate, channels), TessorResult::ok);
    const std::vector<int16_t> silent(size_t(lowFrames * channels), 0);
    int16_t out[TessorDecoder::outputCapacity * 2];
    size_t frame = 0;
    for (long at = 0; at < lowFrames;) {
        int taken = 0, made = 0;
        TessorResult r = d->Decode(silent.data() + at * channels, int(lowFrames - at), &taken, out,
                                   TessorDecoder::outputCapacity, &made);
        pcm.insert(pcm.end(), out, out + made * channels);
        at += taken;
        if (r == TessorResult::needBlock) feed(*d, frame++);
    }
    for (int made = 1; made > 0;) {
        d->Finish(nullptr, 0, out, TessorDecoder::outputCapacity, &made);
        pcm.insert(pcm.end(), out, out + made * channels);
    }
    TessorDecoder::Destroy(d);
    return pcm;
}

// The upper band of an extracted stream against the engine's, and where they part.
void expectSameUpperBand(const std::vector<int16_t>& extracted, const std::vector<int16_t>& engine, int channels) {
    ASSERT_EQ(extracted.size(), engine.size());
    const auto at = std::mismatch(extracted.begin(), extracted.end(), engine.begin());
    EXPECT_TRUE(at.first == extracted.end()) << "the upper bands part at output frame "
                                             << (at.first - extracted.begin()) / channels << " of "
                                             << extracted.size() / size_t(channels);
}

// ---------------------------------------------------------------- command line

const char* const longUsage =
    "Interleaves a tessor stream with an mp3 stream.\n"
    "Usage: twinet <args>\n"
    "  -ints <tessor file>\n"
    "  -inmp3 <mp3 file>\n"
    "  -of <output file> (required)\n"
    "  -xing (write a VBR header frame; always when the mp3 file has a tag frame)\n"
    "  -xts <tessor file> (extract the tessor stream of -inmp3; no -of)\n";
const char* const shortUsage = "-ints <tessor file>\n-inmp3 <mp3 file>\n-of <output file>\n";
const char* const openInputs = "Error opening temporary files!\n";
const char* const openOutput = "Error opening the output file!\n";

struct CommandCase {
    const char* name;
    const char* args;
    bool defaultInputs;  // empty tessor.temp.ts and tessor.temp.wav.mp3 in the directory
    int status;
    const char* out;  // nullptr: the histogram of one frame at 32 kbit/s
    const char* err;
    const char* created;   // a file that must exist afterwards, with the frame
    const char* absent;    // a file that must not
};

// One MPEG-1 frame of silence at 44100 Hz and 32 kbit/s, single channel: no main data.
Bytes silentFrame() {
    Bytes frame(104, 0);
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x10, frame[3] = 0xC4;
    return frame;
}

TEST(TwinetCommandLine, OptionsUsageAndOpenErrors) {
    const CommandCase cases[] = {
        {"no arguments", "", true, 1, longUsage, "", nullptr, nullptr},
        {"value in option position", "-x y -of out.mp3", true, 1, shortUsage, "", nullptr, "out.mp3"},
        {"default inputs missing", "-of out.mp3", false, 1, "", openInputs, nullptr, "out.mp3"},
        {"unknown option skipped", "-x -of out.mp3", true, 0, nullptr, "", "out.mp3", nullptr},
        {"repeated option", "-of a.mp3 -of b.mp3", true, 0, nullptr, "", "b.mp3", "a.mp3"},
        {"value taken as it is", "-of -odd.mp3", true, 0, nullptr, "", "-odd.mp3", nullptr},
        {"no output named", "-ints tessor.temp.ts", true, 1, "", openOutput, nullptr, nullptr},
        {"option given last", "-of out.mp3 -ints", true, 1, "", openInputs, nullptr, "out.mp3"},
        {"both opens fail", "-inmp3 none.mp3", true, 1, "", "Error opening temporary files!\n"
                                                            "Error opening the output file!\n",
         nullptr, nullptr},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.defaultInputs) {
            writeFile(dir / "tessor.temp.ts", {});
            writeFile(dir / "tessor.temp.wav.mp3", silentFrame());
        }
        Result r = run(dir, twinet + " " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.out) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_NE(r.out.find(" 32 [1] "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("average: 32.0 kbps\n"), std::string::npos) << r.out;
        }
        if (c.created) {
            EXPECT_TRUE(exists(dir / c.created));
            EXPECT_EQ(readFile(dir / c.created).size(), silentFrame().size());
        }
        if (c.absent) {
            EXPECT_FALSE(exists(dir / c.absent));
        }
    }
}

TEST(TwinetCommandLine, RefusesAnOutputThatIsAnInput) {
    TempDir dir;
    writeFile(dir / "side.ts", {1, 2, 3});
    writeFile(dir / "in.mp3", {4, 5, 6, 7});
    ASSERT_EQ(symlink("in.mp3", (dir / "link.mp3").c_str()), 0);
    ASSERT_EQ(link((dir / "side.ts").c_str(), (dir / "hard.ts").c_str()), 0);
    for (const char* out : {"side.ts", "in.mp3", "./in.mp3", "link.mp3", "hard.ts"}) {
        SCOPED_TRACE(out);
        Result r = run(dir, twinet + " -ints side.ts -inmp3 in.mp3 -of " + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: the output file is one of the input files!\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(dir / "side.ts"), (Bytes{1, 2, 3}));
        EXPECT_EQ(readFile(dir / "in.mp3"), (Bytes{4, 5, 6, 7}));
    }
}

// Errors that only show after the run: an input that cannot be read (a directory opens but does
// not read) and a histogram that cannot be written.
TEST(TwinetCommandLine, ReadAndHistogramWriteErrorsFail) {
    TempDir dir;
    writeFile(dir / "side.ts", {});
    writeFile(dir / "in.mp3", silentFrame());
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    Result r = run(dir, twinet + " -ints side.ts -inmp3 folder -of out.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error reading the input files!\n");
    EXPECT_NE(r.out.find("average: 0.0 kbps\n"), std::string::npos);

    int st = std::system(("cd '" + dir.path() + "' && " + twinet +
                          " -ints side.ts -inmp3 in.mp3 -of out.mp3 >/dev/full 2>.stderr").c_str());
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(text(readFile(dir / ".stderr")), "Error writing the bit-rate histogram!\n");
}

// ---------------------------------------------------------------- the pipeline

struct PipelineCase {
    const char* name;
    int rate, channels;
    const char* tessorOptions;
    int lowRate;  // of the band-limited output
    const char* lameOptions;
    int blocksPerFrame;
    bool full = false;  // the MP3 fills its frames: side bytes must give way, main data never
    const char* soxSignal = nullptr;  // sox synth arguments (repeatable) for the input instead of the tones
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

// Makes in.wav, low.wav, side.ts and low.mp3 in dir.
void encode(const TempDir& dir, const PipelineCase& c) {
    if (c.soxSignal) {
        Result made = run(dir, "sox -R -n -b 16 -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                                   " in.wav synth " + c.soxSignal);
        ASSERT_EQ(made.status, 0) << made.err;
    } else {
        writeWav(dir / "in.wav", c.rate, c.channels, 1.0);
    }
    Result r = run(dir, tessor + " " + c.tessorOptions + " in.wav low.wav side.ts");
    ASSERT_EQ(r.status, 0) << r.err;
    char resample[32];
    std::snprintf(resample, sizeof resample, "%g", c.lowRate / 1000.0);
    r = run(dir, std::string("lame -t --quiet ") + c.lameOptions + " --resample " + resample +
                     " low.wav low.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
}

class Pipeline : public testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, CombinedFilePlaysUnchangedAndCarriesEveryBlock) {
    const PipelineCase& c = GetParam();
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(encode(dir, c));
    Result r = run(dir, twinet + " -ints side.ts -inmp3 low.mp3 -of out.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("average: "), std::string::npos);
    expectPlaysLikeInput(dir, "low.mp3", "out.mp3");
    if (c.full) {
        // Whole frames' blocks give way, said once with their count; the extractor finds every
        // block carried, also the ones after a gap.
        const std::string said = "Warning! Dropping Tessor bits (too big bitrate): ";
        size_t at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Dropping Tessor bits", at + said.size()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("MP3 bits"), std::string::npos) << r.err;
        unsigned dropped = unsigned(std::stoul(r.err.substr(at + said.size())));
        std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
        size_t frames = walkFrames(readFile(dir / "out.mp3")).size();
        size_t sent = std::min(blocks.size(), frames * c.blocksPerFrame);
        ASSERT_LT(dropped, sent);
        Result x = run(dir, twinet + " -inmp3 out.mp3 -xts back.ts");
        ASSERT_EQ(x.status, 0) << x.err;
        // Every fat block carried comes back, in order; the blocks dropped keep their block
        // times: tessor -d makes the upper band that the engine makes from each frame's bytes.
        std::vector<Bytes> back = sideBlocks(readFile(dir / "back.ts"));
        EXPECT_LE(back.size(), sent);
        size_t j = 0;
        for (const Bytes& b : back) {
            if (b[0] != 214) continue;
            while (j < blocks.size() && blocks[j] != b) ++j;
            EXPECT_LT(j, blocks.size());
        }
        const Bytes combined = readFile(dir / "out.mp3");
        const std::vector<FrameInfo> out = walkFrames(combined);
        const std::vector<uint32_t> lengths = mainDataLengths(dir / "out.mp3");
        const Bytes areas = joinedAreas(combined, out);
        ASSERT_EQ(lengths.size(), out.size());
        const auto feed = [&](TessorDecoder& d, size_t k) {
            if (k >= out.size()) return (void)d.PushMissingBlock();
            const uint32_t end = out[k].areaStart - out[k].mainDataBegin + lengths[k];
            const uint32_t next = k + 1 < out.size() ? out[k + 1].areaStart - out[k + 1].mainDataBegin : uint32_t(areas.size());
            d.PushAncillary(areas.data() + end, int(next - end), nullptr);
        };
        const long lowFrames = long(out.size()) * (c.lowRate <= 24000 ? 576 : 1152);
        expectSameUpperBand(upperBandOf(dir, "back.ts", c.lowRate, c.channels, lowFrames),
                            engineUpperBand(c.lowRate, c.channels, lowFrames, feed), c.channels);
        return;
    }
    EXPECT_EQ(r.err, "");

    // The MP3 has a few frames more than the side stream has groups of blocks; all of them are
    // written, the last ones without side bytes.
    std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    size_t frames = walkFrames(readFile(dir / "out.mp3")).size();
    EXPECT_GE(frames * c.blocksPerFrame, blocks.size());
    EXPECT_EQ(blocks[0][0], 214);
    expectSideBytesBehindMainData(dir / "out.mp3", sidePerFrame(blocks, frames, c.blocksPerFrame));
    // Where writing every frame at once at its smallest rate loses nothing, holding frames back
    // must change nothing: the output is then byte for byte that of the plain rule.
    std::string plainWarnings;
    Bytes plain = plainInterleave(dir / "low.mp3", blocks, c.blocksPerFrame, &plainWarnings);
    if (plainWarnings.empty()) {
        EXPECT_TRUE(readFile(dir / "out.mp3") == plain) << "differs from the frame-by-frame smallest-rate output";
    }
}

const PipelineCase pipelineCases[] = {
    {"44100_stereo_half", 44100, 2, "", 22050, "-b 32", 2},
    {"44100_mono_full", 44100, 1, "-b 4", 44100, "-b 64", 2},
    {"48000_stereo_half_vbr", 48000, 2, "", 24000, "-V 4", 2},
    // Large frames that use the whole bit reservoir: earlier frames must leave room for them.
    {"44100_stereo_half_vbr_best", 44100, 2, "", 22050, "-V 0", 2},
    // A few frames too large to stand alone, whose room the frame before leaves anyway: the
    // output must still be the plain rule's.
    {"48000_mono_half_abr", 48000, 1, "", 24000, "--abr 150", 2},
    {"48000_mono_full_crc", 48000, 1, "-b 3", 48000, "-b 56 -p", 2},
    {"32000_stereo_half", 32000, 2, "", 16000, "-b 24", 3},
    {"32000_mono_full_vbr", 32000, 1, "-b 5", 32000, "-V 6", 3},
    {"44100_stereo_resampled_half", 44100, 2, "-r", 16000, "-b 32", 3},
    {"48000_stereo_resampled_full", 48000, 2, "-r -b 4", 32000, "-b 96", 3},
    // Every frame at the largest bit rate and full: the main data must still go out whole, which
    // takes the whole reservoir; the side bytes are dropped where they do not fit.
    {"32000_stereo_full_cbr_max", 32000, 2, "-b 4", 32000, "-b 320", 3, true},
    {"44100_stereo_half_cbr_max", 44100, 2, "", 22050, "-b 160", 2, true},
    // Pink noise at the largest rate keeps the reservoir full for long stretches: the room a
    // large frame needs reaches back more than 64 frames.
    {"44100_stereo_full_cbr_max_pink", 44100, 2, "-b 4", 44100, "-b 320", 2, true, "3 pinknoise vol 0.4"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, Pipeline, testing::ValuesIn(pipelineCases),
                         [](const testing::TestParamInfo<PipelineCase>& info) {
                             return std::string(info.param.name);
                         });

// One encoded fixture for the tests that damage, cut or replace one of the inputs.
class Encoded : public testing::Test {
protected:
    static constexpr PipelineCase fixture = {"44100_stereo_half", 44100, 2, "", 22050, "-b 32", 2};
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(encode(dir, fixture)); }
    TempDir dir;
};

TEST_F(Encoded, SideStreamsThatBreakOffKeepEveryAudioFrame) {
    Bytes ts = readFile(dir / "side.ts");
    std::vector<Bytes> blocks = sideBlocks(ts);
    ASSERT_GT(blocks.size(), 40u);
    size_t at20 = 0;
    for (int i = 0; i < 20; ++i) at20 += blocks[i].size();
    ASSERT_NE(blocks[20][0], 214);

    struct Case {
        const char* name;
        Bytes side;
        std::string firstMessage;
        size_t blocksCarried;  // blocks that go out in the frames they belong to
        bool exact;            // no frame after those carries side bytes
    };
    // Lean block 20 carries the counter 20 mod 3; give it the next one.
    Bytes wrongCounter = ts;
    wrongCounter[at20] = uint8_t((wrongCounter[at20] & 63) | ((20 % 3 + 1) % 3) << 6);
    char leanFirst[64], counter[64];
    std::snprintf(leanFirst, sizeof leanFirst, "Error in the Tessor bitstream (%02x, 4294967295)\n",
                  ts[blocks[0].size()]);
    std::snprintf(counter, sizeof counter, "Error in the Tessor bitstream (%02x, %d)\n",
                  wrongCounter[at20], 20 % 3);
    const Case cases[] = {
        {"lean block first", Bytes(ts.begin() + long(blocks[0].size()), ts.end()), leanFirst, 0, false},
        {"truncated inside block 20", Bytes(ts.begin(), ts.begin() + long(at20 + 1)),
         "Error in the Tessor bitstream\n", 20, true},
        {"wrong counter in block 20", wrongCounter, counter, 20, false},
    };
    ASSERT_GE(blocks[20].size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "bad.ts", c.side);
        Result r = run(dir, twinet + " -ints bad.ts -inmp3 low.mp3 -of out.mp3");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.substr(0, c.firstMessage.size()), c.firstMessage);
        expectPlaysLikeInput(dir, "low.mp3", "out.mp3");
        std::vector<Bytes> good(blocks.begin(), blocks.begin() + long(c.blocksCarried));
        Bytes f = readFile(dir / "out.mp3");
        std::vector<FrameInfo> frames = walkFrames(f);
        std::vector<Bytes> side = sidePerFrame(good, frames.size(), 2);
        if (c.exact) {
            EXPECT_EQ(r.err, c.firstMessage);
            expectSideBytesBehindMainData(dir / "out.mp3", side);
            continue;
        }
        // Only the frames before the damage are known.
        Bytes areas = joinedAreas(f, frames);
        std::vector<uint32_t> lengths = mainDataLengths(dir / "out.mp3");
        ASSERT_EQ(lengths.size(), frames.size());
        for (size_t j = 0; j < c.blocksCarried / 2; ++j) {
            uint32_t end = frames[j].areaStart - frames[j].mainDataBegin + lengths[j];
            EXPECT_TRUE(std::equal(side[j].begin(), side[j].end(), areas.begin() + end)) << j;
        }
    }
    // The lean-first stream lost its head: its blocks from the next fat block on are reported.
    writeFile(dir / "bad.ts", Bytes(ts.begin() + long(blocks[0].size()), ts.end()));
    Result r = run(dir, twinet + " -ints bad.ts -inmp3 low.mp3 -of out.mp3");
    ASSERT_GT(blocks.size(), 66u);
    EXPECT_NE(r.err.find("Warning! " + std::to_string(blocks.size() - 66) +
                         " Tessor blocks left over after the last MP3 frame\n"),
              std::string::npos)
        << r.err;
}

// A frame header destroyed: the run goes on at the next frame; the bytes skipped stay in place, and
// the frames around them whose main data a decoder reads across them go out as they came, so that
// the combined file decodes as the damaged input. A frame the parser cannot read where no bytes
// were skipped ends the run: the frames before it go out, and the loss is said.
TEST_F(Encoded, DamagedMP3FrameIsReported) {
    const Bytes mp3 = readFile(dir / "low.mp3");
    std::vector<FrameInfo> frames = walkFrames(mp3);
    ASSERT_GT(frames.size(), 20u);
    ASSERT_FALSE(frames[10].crc);
    ASSERT_EQ(frames[10].version, 20u);
    struct Case {
        const char* name;
        size_t at;        // the byte changed
        uint8_t value;
        const char* err;  // the start of what is said
        size_t written;   // frames written in one run from the start, at least
        bool playsAsInput;
    };
    const Case cases[] = {
        {"no sync", frames[10].offset + 1, 0x00,
         "Warning! 104 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 4 MP3 frames around them copied as they are, without their 8 Tessor blocks\n",
         10, true},
        // main_data_begin (the first byte of the side information) reaching into the main data of
        // the frames before: the frame's bytes stay in place, the search goes on behind its side
        // information, and every frame is written.
        {"reaching back too far", frames[10].offset + 4, 0xFF,
         "Warning! 87 bytes of the MP3 skipped in 1 places: no frames there\n", frames.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = mp3;
        damaged[c.at] = c.value;
        writeFile(dir / "damaged.mp3", damaged);
        Result r = run(dir, twinet + " -ints side.ts -inmp3 damaged.mp3 -of out.mp3");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
        EXPECT_GE(walkFrames(readFile(dir / "out.mp3")).size(), c.written);
        if (c.playsAsInput) expectSameDecodes(dir, "damaged.mp3", "out.mp3");
    }
}

TEST_F(Encoded, MP3CutShortReportsTheBlocksLeftOver) {
    Bytes mp3 = readFile(dir / "low.mp3");
    std::vector<FrameInfo> frames = walkFrames(mp3);
    ASSERT_GT(frames.size(), 20u);
    const size_t kept = 15;
    writeFile(dir / "cut.mp3", Bytes(mp3.begin(), mp3.begin() + long(frames[kept].offset)));
    std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    Result r = run(dir, twinet + " -ints side.ts -inmp3 cut.mp3 -of out.mp3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning! " + std::to_string(blocks.size() - 2 * kept) +
                         " Tessor blocks left over after the last MP3 frame\n");
    expectPlaysLikeInput(dir, "cut.mp3", "out.mp3");
    expectSideBytesBehindMainData(dir / "out.mp3", sidePerFrame(blocks, kept, 2));
    // 15 frames in the histogram, and an average among the rates used.
    unsigned counted = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        unsigned kbps, n;
        if (std::sscanf(line.c_str(), "%u [%u]", &kbps, &n) == 2) counted += n;
    }
    EXPECT_EQ(counted, kept);
}


// The file offset of a position in the joined main-data areas.
size_t fileOffsetOf(const std::vector<FrameInfo>& frames, uint32_t reservoir) {
    for (const FrameInfo& fi : frames)
        if (reservoir < fi.areaStart + fi.areaLength) return fi.offset + fi.length - fi.areaLength + (reservoir - fi.areaStart);
    return frames.back().offset + frames.back().length;
}

// A file cut inside a frame's area behind its main data. Extraction from a combined file cut there
// takes the blocks the bytes hold; where the bytes end before the frame's group or inside a block,
// they may have carried more: the loss is said as for a cut elsewhere (exit 1, no output). An
// input cut there goes out with that frame's main data whole, as the input has it: the combined
// file decodes as the input, and its extraction finds every block it carries.
TEST_F(Encoded, CutBehindMainDataKeepsOrSaysTheBlocks) {
    const std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    ASSERT_EQ(run(dir, twinet + " -ints side.ts -inmp3 low.mp3 -of c.mp3").status, 0);
    const Bytes combined = readFile(dir / "c.mp3"), mp3 = readFile(dir / "low.mp3");
    const std::vector<FrameInfo> out = walkFrames(combined), in = walkFrames(mp3);
    const std::vector<uint32_t> outLengths = mainDataLengths(dir / "c.mp3"), inLengths = mainDataLengths(dir / "low.mp3");
    const size_t k = 20;  // the frame cut
    ASSERT_GT(out.size(), k + 5);
    ASSERT_EQ(in.size(), out.size());
    const uint32_t mainEnd = out[k].areaStart - out[k].mainDataBegin + outLengths[k];
    const size_t atMainEnd = fileOffsetOf(out, mainEnd);
    const size_t sideBytes = blocks[2 * k].size() + blocks[2 * k + 1].size();
    // The input's frame k: cut behind its main data, which lies before its area (lame reaches back).
    const uint32_t inMainEnd = in[k].areaStart - in[k].mainDataBegin + inLengths[k];
    ASSERT_LE(inMainEnd, in[k].areaStart + 2);
    const std::string damaged = "Error: \"cut.mp3\" is damaged or cut short after frame " + std::to_string(k) + "\n";
    ASSERT_GT(atMainEnd - 2, out[k].offset + out[k].length - out[k].areaLength);  // behind its side information
    struct Case {
        const char* name;
        Bytes file;
        bool combined;     // a cut combined file, else a cut input interleaved first
        int status;        // of the extraction
        size_t blocks;     // extracted, the first ones of the stream
    };
    const Case cases[] = {
        {"combined, cut at the end of the main data", Bytes(combined.begin(), combined.begin() + long(atMainEnd)), true, 1, 0},
        {"combined, cut inside its blocks", Bytes(combined.begin(), combined.begin() + long(atMainEnd + 3)), true, 1, 0},
        {"combined, cut behind its blocks", Bytes(combined.begin(), combined.begin() + long(atMainEnd + sideBytes)), true,
         0, 2 * k + 2},
        // As twinet copies a last frame that the input cuts there: the frames before it give all
        // their blocks, and the cut frame none, which is said.
        {"combined, cut inside its main data", Bytes(combined.begin(), combined.begin() + long(atMainEnd - 2)), true, 0,
         2 * k},
        {"input, cut behind the side information", Bytes(mp3.begin(), mp3.begin() + long(in[k].offset + 4 + 17 + 6)),
         false, 0, 2 * k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "cut.mp3", c.file);
        std::string from = "cut.mp3";
        if (!c.combined) {
            Result r = run(dir, twinet + " -ints side.ts -inmp3 cut.mp3 -of out.mp3");
            EXPECT_EQ(r.status, 0) << r.err;
            expectSameDecodes(dir, "cut.mp3", "out.mp3");
            from = "out.mp3";
        }
        std::remove((dir / "back.ts").c_str());
        Result x = run(dir, twinet + " -inmp3 " + from + " -xts back.ts");
        EXPECT_EQ(x.status, c.status) << x.err;
        if (c.status != 0) {
            EXPECT_EQ(x.err, damaged);
            EXPECT_FALSE(exists(dir / "back.ts"));
            continue;
        }
        const bool inMainData = c.combined && c.blocks == 2 * k;
        EXPECT_EQ(x.err, inMainData ? "Warning! MP3 frame " + std::to_string(k + 1) +
                                          ", the last, is cut short inside its main data: no Tessor blocks are taken from it\n"
                                    : "");
        EXPECT_EQ(sideBlocks(readFile(dir / "back.ts")), std::vector<Bytes>(blocks.begin(), blocks.begin() + long(c.blocks)));
    }
}

// Bytes that no decoder takes for a frame header: a fixed pseudo-random run without 0xFF.
Bytes junkBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = uint8_t(seed >> 24) == 0xFF ? 0x7F : uint8_t(seed >> 24);
    }
    return b;
}

// An ID3v2.3 tag of `size` bytes behind its header, with a title frame and zero padding.
Bytes id3v2Tag(uint32_t size) {
    Bytes b = {'I', 'D', '3', 3, 0, 0, uint8_t(size >> 21 & 127), uint8_t(size >> 14 & 127),
               uint8_t(size >> 7 & 127), uint8_t(size & 127)};
    const Bytes title = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0, 't', 'i', 't', 'l', 'e'};
    b.insert(b.end(), title.begin(), title.end());
    b.resize(10 + size, 0);
    return b;
}

Bytes id3v1Tag() {
    Bytes b = {'T', 'A', 'G'};
    for (const char* field : {"first title", "artist", "album"}) {
        std::string s(field);
        s.resize(30, '\0');
        b.insert(b.end(), s.begin(), s.end());
    }
    b.insert(b.end(), {'2', '0', '2', '6'});
    b.resize(128, 0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Inputs that are damaged, joined or no Layer III at all, in both modes. A run that goes on says
// the bytes it skipped in one warning, writes every frame, and the combined file decodes in mpg123
// and ffmpeg as the reference, and gives back every block it carried; a refused input ends with
// exit status 1 and no output.
TEST_F(Encoded, ResynchronisesOnDamageAndRefusesOtherStreams) {
    const Bytes mp3 = readFile(dir / "low.mp3");
    const std::vector<FrameInfo> frames = walkFrames(mp3);
    ASSERT_GT(frames.size(), 30u);
    const size_t mid = frames[frames.size() / 2].offset;
    const auto part = [&](size_t from, size_t to) { return Bytes(mp3.begin() + long(from), mp3.begin() + long(to)); };
    ASSERT_EQ(run(dir, "ffmpeg -v error -y -i low.wav -c:a mp2 -b:a 64k -f mp2 layer2.mp3").status, 0);
    ASSERT_EQ(run(dir, "lame -t --quiet --freeformat -b 40 --resample 22.05 low.wav free.mp3").status, 0);
    ASSERT_EQ(run(dir, "cp low.wav wav.mp3").status, 0);
    // The same low band from ffmpeg's libmp3lame encoder and from shine, garbage in the middle.
    ASSERT_EQ(run(dir, "ffmpeg -v error -y -i low.wav -c:a libmp3lame -b:a 32k ffmpeg.mp3 && shineenc -q -b 32 low.wav shine.mp3").status, 0);
    const auto garbled = [&](const char* file) {
        const Bytes other = readFile(dir / file);
        const size_t tag = other.size() > 10 && other[0] == 'I' && other[1] == 'D' && other[2] == '3'
                               ? 10 + (size_t(other[6] & 127) << 21 | size_t(other[7] & 127) << 14 |
                                       size_t(other[8] & 127) << 7 | size_t(other[9] & 127))
                               : 0;
        const std::vector<FrameInfo> at = walkFrames(Bytes(other.begin() + long(tag), other.end()));
        const size_t half = tag + at[at.size() / 2].offset;
        return cat({Bytes(other.begin(), other.begin() + long(half)), junkBytes(200, 2), Bytes(other.begin() + long(half), other.end())});
    };
    const size_t shineFrames = walkFrames(readFile(dir / "shine.mp3")).size();  // its short last one not counted
    Bytes badSide = mp3;
    // Byte 6 of the side information (no CRC) starts with the first granule's
    // window_switching_flag and block_type.
    badSide[mid + 4 + 6] = uint8_t((badSide[mid + 4 + 6] | 0x80) & 0x9F);
    // The middle frame with bits of its side information set, a mask for each of its first four
    // bytes (no CRC; MPEG-2 stereo: byte 0 is main_data_begin, the first granule's
    // part2_3_length the low 6 bits of byte 1 and the top 6 of byte 2, its big_values the low 2
    // of byte 2 and the top 7 of byte 3).
    const auto mutated = [&](std::array<uint8_t, 4> masks) {
        Bytes b = mp3;
        for (size_t i = 0; i < masks.size(); ++i) b[mid + 4 + i] |= masks[i];
        return b;
    };
    // The middle frame's first granule claiming 288 pairs of table 15, far more than its
    // part2_3_length holds (fields of MPEG-2 stereo side information, in bits from its start:
    // big_values at 22, window_switching_flag at 48, the three table_select from 49).
    Bytes manyPairs = mp3;
    const auto setBits = [&](size_t at, size_t width, uint32_t value) {
        for (size_t k = 0; k < width; ++k) {
            const size_t bit = at + k;
            uint8_t& byte = manyPairs[mid + 4 + bit / 8];
            const uint8_t mask = uint8_t(0x80 >> (bit % 8));
            byte = uint8_t((value >> (width - 1 - k)) & 1 ? byte | mask : byte & ~mask);
        }
    };
    setBits(22, 9, 288);
    setBits(48, 1, 0);
    for (size_t t = 0; t < 3; ++t) setBits(49 + 5 * t, 5, 15);
    // Junk with a stray Layer I header (FF FF C0: 384 kbit/s at 44.1 kHz, a frame of 416 bytes)
    // whose frame ends in a frame behind the junk, and a second one a little behind that end in
    // the same frame: a decoder that takes the first for a frame searches on from its end, takes
    // the second for one too, and is back at the frames only behind the second one's end.
    Bytes chained = cat({part(0, mid), junkBytes(200, 4), part(mid, mp3.size())});
    const Bytes strayLayer1 = {0xFF, 0xFF, 0xC0, 0x00};
    std::copy(strayLayer1.begin(), strayLayer1.end(), chained.begin() + long(mid + 100));
    const size_t claimEnd = mid + 100 + 416;
    const FrameInfo* holder = nullptr;
    for (const FrameInfo& f : frames)
        if (f.offset >= mid && f.offset + 200 <= claimEnd) holder = &f;
    ASSERT_TRUE(holder != nullptr);
    const size_t second = std::max(claimEnd + 8, holder->offset + 200 + 30);
    ASSERT_LE(second + 4, holder->offset + 200 + holder->length);
    std::copy(strayLayer1.begin(), strayLayer1.end(), chained.begin() + long(second));
    Bytes strayHeaderJunk = junkBytes(333, 1);
    for (size_t i = 0; i < 4; ++i) strayHeaderJunk[100 + i] = std::array<uint8_t, 4>{0xFF, 0xFB, 0xE0, 0x44}[i];
    writeFile(dir / "text.mp3", Bytes(400, 'a'));
    writeFile(dir / "empty.mp3", {});
    // The same audio behind an ID3v2 tag with a UTF-16 title: its byte-order mark FF FE starts a
    // Layer I header that claims a frame far past the tag.
    ASSERT_EQ(run(dir, "lame -t --quiet -b 32 --resample 22.05 --id3v2-only --id3v2-utf16 --tt 'Zweiter Titel' low.wav "
                       "titled.mp3").status, 0);
    const Bytes titled = readFile(dir / "titled.mp3");
    // The same with lame's tag frame (no -t) and an ISO 8859-1 title.
    ASSERT_EQ(run(dir, "lame --quiet -b 32 --resample 22.05 --id3v2-only --id3v2-latin1 --tt Teil low.wav info.mp3").status, 0);
    const Bytes info = readFile(dir / "info.mp3");

    struct Window {
        size_t from = 0, to = 0, slack = 0;
    };
    struct Case {
        const char* name;
        Bytes input;           // written to the MP3 named `file` (none: it is made above)
        const char* file;
        int status;
        const char* warning;   // the one warning (nullptr: none)
        const char* reference = nullptr;  // the file whose decodes the combined file's must equal
        size_t frames = 0;     // audio frames of the combined file
        const char* missing = nullptr;  // a behaviour not there yet: the case is skipped with it
        // Frames where a decoder's decode of the input reads bytes that no combined file holds
        // (of a packet it dropped, or of a frame cut away): there the decodes may differ, and the
        // decoder may play `slack` frames more or less.
        Window mpg123 = {}, ffmpeg = {};
        // Blocks of the frames copied as the input has them, lost: from block lostFrom on.
        size_t lostFrom = 0, lost = 0;
    };
    const char* const notMp3 = "Error: \"%s\" is not an MP3 stream\n";
    const Case cases[] = {
        {"junk before the first frame", cat({junkBytes(333, 1), mp3}), "junk.mp3", 0,
         "Warning! 333 bytes of the MP3 skipped in 1 places: no frames there\n", "junk.mp3", frames.size()},
        {"zeros behind an ID3v2 tag", cat({id3v2Tag(64), Bytes(500, 0), mp3}), "zeros.mp3", 0,
         "Warning! 500 bytes of the MP3 skipped in 1 places: no frames there\n", "zeros.mp3", frames.size()},
        // A stray header in the junk claims a frame of 1044 bytes, which the search for the first
        // frame reads ahead to check: the tag between two joined files lies among those bytes,
        // and is a tag all the same (before, it was taken for a trailing tag, and the second file
        // went out behind it without a block). ffmpeg drops the tag with the frame behind it and
        // reads the next frame's main data from the end of the frame before the tag, further back
        // than the bytes behind its main data, which the combined file keeps behind its blocks.
        {"junk, three frames, then a second file", cat({strayHeaderJunk, part(0, frames[3].offset), id3v2Tag(64), mp3}),
         "junkjoined.mp3", 0, "Warning! 333 bytes of the MP3 skipped in 1 places: no frames there\n", "junkjoined.mp3",
         3 + frames.size(), nullptr, {}, {2, 7, 0}},
        // Two files joined, the first with its ID3v1 tag, or the second with its ID3v2 tag. The
        // tag stays where it was, and the frame behind it starts a new reservoir. ffmpeg takes the
        // tag and that frame for one packet and drops it, in the input as in the combined file,
        // and reads the next frame's main data from the last bytes before the tag: those bytes
        // and that frame's main_data_begin are the input's.
        {"two files joined, ID3v1 between", cat({mp3, id3v1Tag(), mp3}), "joined.mp3", 0, nullptr, "joined.mp3",
         2 * frames.size()},
        {"two files joined, ID3v2 between", cat({mp3, id3v2Tag(64), mp3}), "joined2.mp3", 0, nullptr, "joined2.mp3",
         2 * frames.size()},
        // ffmpeg takes the byte-order mark for a frame header and reads on behind the tag as
        // far as that frame claims: there the frames stay as the input has them, from the last
        // one before the tag on, as around garbage. (The first file is cut at a frame, so that
        // the side stream reaches past the tag.)
        {"two files joined, ID3v2 with a UTF-16 title between", cat({part(0, mid), titled}), "joined16.mp3", 0,
         "Warning! 4 MP3 frames around a tag between joined streams copied as they are, without their 8 Tessor "
         "blocks\n",
         "joined16.mp3",
         frames.size() / 2 + frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 8},
        // Two whole lame files joined, each with its tag frame: the second one's stays a frame,
        // and the header frame announces the first file's frames as the input's did, so that
        // mpg123 ends the first track and goes on as in the input.
        {"two lame files joined, each with its tag frame", cat({info, info}), "joinedinfo.mp3", 0, "",
         "joinedinfo.mp3", 2 * frames.size() + 1, nullptr, {}, {}, 2 * (frames.size() - 1), 2},
        // Each decoder makes its own of the garbage and of the frames whose main data reaches
        // back across it (ffmpeg drops the frame behind it, mpg123 decodes the next ones from
        // what it holds): the garbage stays in place, and so do the frames from the last one
        // before it to the first one behind it whose main data lies behind it, so that both
        // decode the combined file as the input. Those 4 frames carry no blocks.
        {"garbage in the middle", cat({part(0, mid), junkBytes(200, 2), part(mid, mp3.size())}), "garbage.mp3", 0,
         "Warning! 200 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 4 MP3 frames around them copied as they are, without their 8 Tessor blocks\n",
         "garbage.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 8},
        // The frame before the cut reads the bytes behind it as its rest, and stray headers in
        // what is left of the frame cut claim bytes far into the frames behind (mpg123 decodes
        // one of them): all of those go out as in the input too.
        {"cut in the middle", cat({part(0, mid + 50), part(frames[frames.size() / 2 + 3].offset, mp3.size())}),
         "cut.mp3", 0,
         "Warning! 51 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 5 MP3 frames around them copied as they are, without their 10 Tessor blocks\n"
         "Warning! 1 Tessor blocks left over after the last MP3 frame\n",
         "cut.mp3", frames.size() - 3, nullptr, {}, {}, 2 * (frames.size() / 2), 10},
        // The frames from the last one before the junk to the first one behind the second stray
        // frame go out as the input has them (before, only as far as the first stray frame's
        // end: mpg123 and ffmpeg played a frame less of the combined file).
        {"junk whose stray frame ends in a frame holding another stray header", chained, "chained.mp3", 0,
         "Warning! 200 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 13 MP3 frames around them copied as they are, without their 26 Tessor blocks\n",
         "chained.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 26},
        // A frame in the middle whose side information no decoder takes (its first granule
        // switches windows with block_type 0): both modes take it for bytes that start no frame,
        // search on behind its side information and copy the frames around it, so that the
        // extraction does not read the input's own bytes behind copied main data as blocks, and
        // the frames behind it keep their place (before, the refused frame's area was taken from
        // them: one frame went missing). mpg123 refuses the frame and decodes the few behind it
        // from reservoir bytes further back, which the combined file holds otherwise.
        {"a frame whose side information no decoder takes", badSide, "badside.mp3", 0,
         "Warning! 87 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 7 MP3 frames around them copied as they are, without their 14 Tessor blocks\n",
         "badside.mp3", frames.size() - 1, nullptr, {frames.size() / 2 - 1, frames.size() / 2 + 8, 0}, {},
         2 * (frames.size() / 2 - 1), 14},
        // One byte of a frame's side information changed in the middle, so that its main data
        // reaches back into main data that is not there, runs past its frame, or claims more
        // than 288 pairs of values: its bytes stay in place as with garbage there (before,
        // twinet stopped at it and wrote half the file).
        {"main_data_begin out of reach", mutated({0xFF, 0, 0, 0}), "mdb.mp3", 0,
         "Warning! 87 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 7 MP3 frames around them copied as they are, without their 14 Tessor blocks\n",
         "mdb.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 14},
        {"part2_3_length beyond the frame", mutated({0, 0x3F, 0xFC, 0}), "p23.mp3", 0,
         "Warning! 87 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 7 MP3 frames around them copied as they are, without their 14 Tessor blocks\n",
         "p23.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 14},
        {"big_values beyond 288", mutated({0, 0, 0x03, 0xFE}), "big.mp3", 0,
         "Warning! 87 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 7 MP3 frames around them copied as they are, without their 14 Tessor blocks\n",
         "big.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 14},
        // A granule whose regions claim more pairs than its bits hold reads no pair past
        // part2_3_length, and ends there (before, the pairs read on far into what follows, the
        // reader could not step back, and twinet stopped at the frame and wrote half the file).
        {"a granule claiming more pairs than its bits hold", manyPairs, "pairs.mp3", 0, nullptr, "pairs.mp3",
         frames.size()},
        // A stream cut at its start: its first frames reach back before it; decoders play them
        // as silence, and the combined file holds them as silent frames.
        {"cut at its start", part(frames[10].offset, mp3.size()), "tail.mp3", 0,
         "Warning! 1 MP3 frames written silent: their main data lay in bytes that are missing\n"
         "Warning! 15 Tessor blocks left over after the last MP3 frame\n",
         "tail.mp3",
         frames.size() - 10},
        {"ffmpeg's libmp3lame, garbage in the middle", garbled("ffmpeg.mp3"), "ffgarbage.mp3", 0,
         "Warning! 200 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 4 MP3 frames around them copied as they are, without their 8 Tessor blocks\n",
         "ffgarbage.mp3", frames.size(), nullptr, {}, {}, 2 * (frames.size() / 2 - 1), 8},
        // shine does not reach back: only the frame before the garbage is copied. ffmpeg reads
        // the garbage as the end of the frame before it and fails on the first frame behind it,
        // keeping nothing of its area: the frame behind that one must not reach back into it.
        {"shine, garbage in the middle", garbled("shine.mp3"), "shinegarbage.mp3", 0,
         "Warning! 200 bytes of the MP3 skipped in 1 places: no frames there\n"
         "Warning! 1 MP3 frames around them copied as they are, without their 2 Tessor blocks\n"
         "Warning! 1 Tessor blocks left over after the last MP3 frame\n",
         "shinegarbage.mp3", shineFrames, nullptr, {}, {}, 2 * (shineFrames / 2 - 1), 2},
        {"Layer II", {}, "layer2.mp3", 1, notMp3},
        {"WAV named .mp3", {}, "wav.mp3", 1, notMp3},
        {"free format", {}, "free.mp3", 1, notMp3},
        {"text", {}, "text.mp3", 1, notMp3},
        {"empty file", {}, "empty.mp3", 1, notMp3},
    };
    const std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.missing && !std::getenv("PEERS_ALL")) {
            std::printf("skipped, known to fail: %s\n", c.missing);
            continue;
        }
        if (!c.input.empty()) writeFile(dir / c.file, c.input);
        std::remove((dir / "out.mp3").c_str());
        std::remove((dir / "back.ts").c_str());
        const std::string mp3Arg = std::string(" -inmp3 ") + c.file;
        Result r = run(dir, twinet + " -ints side.ts" + mp3Arg + " -of out.mp3");
        Result x = run(dir, twinet + mp3Arg + " -xts back.ts");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            char said[128];
            std::snprintf(said, sizeof said, c.warning, c.file);
            EXPECT_EQ(r.err, said);
            EXPECT_EQ(x.err, said);
            EXPECT_EQ(x.status, 1);
            EXPECT_FALSE(exists(dir / "out.mp3"));
            EXPECT_FALSE(exists(dir / "back.ts"));
            continue;
        }
        EXPECT_EQ(r.err, c.warning ? c.warning : "");
        EXPECT_LE(std::abs(mpg123Frames(dir, "out.mp3") - mpg123Frames(dir, c.reference)), int(c.mpg123.slack));
        EXPECT_EQ(ffprobeFrames(dir, "out.mp3"), ffprobeFrames(dir, c.reference));
        for (const std::string& f : {std::string(c.reference), std::string("out.mp3")})
            ASSERT_EQ(run(dir, "mpg123 -q -s " + f + " >" + f + ".mpg123 && ffmpeg -v error -y -i " + f +
                                   " -f s16le " + f + ".ffmpeg").status, 0);
        for (const char* decoder : {"mpg123", "ffmpeg"}) {
            SCOPED_TRACE(decoder);
            const Bytes a = readFile(dir / (std::string(c.reference) + "." + decoder));
            const Bytes b = readFile(dir / (std::string("out.mp3.") + decoder));
            const Window w = std::string(decoder) == "mpg123" ? c.mpg123 : c.ffmpeg;
            EXPECT_GT(a.size(), 20000u);
            if (w.to == 0) {
                EXPECT_TRUE(a == b) << "decodes differ";
                continue;
            }
            // The same up to the window; behind it the same up to the end, one frame apart at
            // most.
            const size_t frameBytes = 576 * 2 * 2, from = w.from * frameBytes, to = w.to * frameBytes;
            ASSERT_LE(std::max(a.size(), b.size()) - std::min(a.size(), b.size()), w.slack * frameBytes);
            ASSERT_GT(b.size(), to + frameBytes);
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(from), b.begin()));
            const auto tail = std::mismatch(b.begin() + long(to), b.end(), a.end() - long(b.size() - to));
            EXPECT_TRUE(tail.first == b.end()) << "differs at frame " << (tail.first - b.begin()) / long(frameBytes) << " of " << b.size() / frameBytes << ", input " << a.size() / frameBytes;
        }
        // Extraction from the input finds no side stream; from the combined file every block.
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find("carries no Tessor side stream"), std::string::npos) << x.err;
        Result back = run(dir, twinet + " -inmp3 out.mp3 -xts back.ts");
        EXPECT_EQ(back.status, 0) << back.err;
        // The lost blocks keep their block times: the blocks before them and from the next fat
        // block on come back as they were, silent lean blocks stand in between.
        const size_t carried = std::min(blocks.size(), 2 * c.frames);
        size_t resumes = c.lostFrom + c.lost;
        while (resumes < carried && blocks[resumes][0] != 214) ++resumes;
        const std::vector<Bytes> extracted = sideBlocks(readFile(dir / "back.ts"));
        ASSERT_EQ(extracted.size(), carried);
        for (size_t i = 0; i < carried; ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            if (i < c.lostFrom || i >= resumes) {
                EXPECT_TRUE(extracted[i] == blocks[i]) << "the blocks extracted differ";
            } else {
                EXPECT_NE(extracted[i][0], 214);
            }
        }
    }
}
// Blocks lost in the middle keep their block times in the extracted stream: tessor -d makes from it
// the upper band that the decoder engine makes when it is given the combined file's frames with
// their blocks, the lost ones said lost. Garbage in the middle of the input costs the blocks of the
// frames copied around it. With three blocks to a frame (32000 Hz) the lean blocks behind such a
// loss carry the counters a reader expects: a stream with the blocks one behind the other would be
// read on without a stumble, every block from there on played too early.
TEST(BlockTimes, LostBlocksKeepTheirPlaceInTheExtractedStream) {
    const PipelineCase cases[] = {
        {"32000_stereo_half", 32000, 2, "", 16000, "-b 24", 3},
        {"32000_mono_full", 32000, 1, "-b 5", 32000, "-b 48", 3},
        {"44100_stereo_half", 44100, 2, "", 22050, "-b 32", 2},
    };
    for (const PipelineCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(encode(dir, c));
        const Bytes mp3 = readFile(dir / "low.mp3");
        const std::vector<FrameInfo> frames = walkFrames(mp3);
        const std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
        ASSERT_GT(blocks.size(), 66u);
        const size_t mid = frames.size() / 2, per = size_t(c.blocksPerFrame);
        ASSERT_LT(mid * per, 60u);  // the loss lies before the second fat block
        writeFile(dir / "damaged.mp3", cat({Bytes(mp3.begin(), mp3.begin() + long(frames[mid].offset)), junkBytes(200, 3),
                                           Bytes(mp3.begin() + long(frames[mid].offset), mp3.end())}));
        Result r = run(dir, twinet + " -ints side.ts -inmp3 damaged.mp3 -of out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string said = "MP3 frames around them copied as they are";
        const size_t at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << r.err;
        const size_t copied = std::stoul(r.err.substr(r.err.rfind("Warning! ", at) + 9));
        Result x = run(dir, twinet + " -inmp3 out.mp3 -xts x.ts");
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_NE(x.err.find("Warning! " + std::to_string(copied * per) + " Tessor blocks missing, and "), std::string::npos)
            << x.err;

        // The frames from the last one before the garbage on were copied without their blocks.
        const size_t firstCopied = mid - 1;
        const auto feed = [&](TessorDecoder& d, size_t frame) {
            for (size_t i = 0, b = frame * per; i < per; ++i, ++b) {
                const bool lost = (frame >= firstCopied && frame < firstCopied + copied) || b >= blocks.size();
                if (lost) {
                    d.PushMissingBlock();
                } else {
                    d.PushBlock(blocks[b].data(), int(blocks[b].size()));
                }
            }
        };
        const long lowFrames = long(frames.size()) * (c.lowRate <= 24000 ? 576 : 1152);
        expectSameUpperBand(upperBandOf(dir, "x.ts", c.lowRate, c.channels, lowFrames),
                            engineUpperBand(c.lowRate, c.channels, lowFrames, feed), c.channels);
    }
}

// shine ends its stream with a frame whose main data runs past the end of the file, and an input
// cut a few bytes short ends so too. twinet copies such a frame as it came, without blocks; its
// extraction gives every block the frames before it carry, and says the cut frame.
TEST_F(Encoded, ShineShortLastFrameGivesEveryBlockCarried) {
    ASSERT_EQ(run(dir, "sox -R -n -b 16 -r 11025 -c 2 s.wav synth 2 sine 300 sine 3675 pinknoise vol 0.4 && "
                       "shineenc -q -b 32 s.wav shine.mp3").status, 0);
    const Bytes shine = readFile(dir / "shine.mp3");
    const std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    struct Case {
        const char* name;
        size_t cut;  // bytes cut from shine's end
    };
    const Case cases[] = {{"as shine ends it", 0}, {"3 bytes short", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "in.mp3", Bytes(shine.begin(), shine.end() - long(c.cut)));
        Result r = run(dir, twinet + " -ints side.ts -inmp3 in.mp3 -of out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes out = readFile(dir / "out.mp3");
        const size_t whole = walkFrames(out).size();  // frames before the cut one
        ASSERT_GT(whole, 10u);
        ASSERT_LT(2 * whole, blocks.size());
        EXPECT_EQ(r.err, "Warning! " + std::to_string(blocks.size() - 2 * whole) + " Tessor blocks left over after the last MP3 frame\n");
        std::remove((dir / "back.ts").c_str());
        Result x = run(dir, twinet + " -inmp3 out.mp3 -xts back.ts");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "Warning! MP3 frame " + std::to_string(whole + 1) +
                             ", the last, is cut short inside its main data: no Tessor blocks are taken from it\n");
        EXPECT_TRUE(sideBlocks(readFile(dir / "back.ts")) == std::vector<Bytes>(blocks.begin(), blocks.begin() + long(2 * whole)));
    }
}

TEST_F(Encoded, LowerSamplingRatesOfMpeg25) {
    // An MPEG-2.5 stream at 11025 Hz carries the same side stream; main_data_begin has 8 bits.
    writeWav(dir / "low11.wav", 11025, 2, 2.0);
    ASSERT_EQ(run(dir, "lame -t --quiet -b 16 --resample 11.025 low11.wav low11.mp3").status, 0);
    Result r = run(dir, twinet + " -ints side.ts -inmp3 low11.mp3 -of out.mp3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 5), "  8 [");
    expectPlaysLikeInput(dir, "low11.mp3", "out.mp3");
    std::vector<Bytes> blocks = sideBlocks(readFile(dir / "side.ts"));
    size_t frames = walkFrames(readFile(dir / "out.mp3")).size();
    ASSERT_EQ(walkFrames(readFile(dir / "out.mp3"))[0].version, 25u);
    expectSideBytesBehindMainData(dir / "out.mp3", sidePerFrame(blocks, frames, 2));
}

// The names in a directory, but for the files that run() makes.
std::vector<std::string> listDir(const TempDir& dir) {
    std::vector<std::string> names;
    std::istringstream lines(run(dir, "ls -A").out);
    for (std::string line; std::getline(lines, line);)
        if (line != ".stdout" && line != ".stderr") names.push_back(line);
    return names;
}

// A failed run leaves no output behind, neither the file nor its temporary twin, and an older
// file of that name as it was.
TEST_F(Encoded, FailedRunLeavesNoOutput) {
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    struct Case {
        const char* name;
        const char* args;
        const char* output;
    };
    const Case cases[] = {
        {"side stream missing", "-ints none.ts -inmp3 low.mp3 -of out.mp3", "out.mp3"},
        {"MP3 unreadable", "-ints side.ts -inmp3 folder -of out.mp3", "out.mp3"},
        {"extraction without side stream", "-inmp3 low.mp3 -xts out.ts", "out.ts"},
        {"extraction from a directory", "-inmp3 folder -xts out.ts", "out.ts"},
    };
    const std::vector<std::string> before = listDir(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool older : {false, true}) {
            if (older) writeFile(dir / c.output, {'o', 'l', 'd'});
            Result r = run(dir, twinet + " " + c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(exists(dir / c.output), older);
            if (older) {
                EXPECT_EQ(text(readFile(dir / c.output)), "old");
            }
            std::remove((dir / c.output).c_str());
            EXPECT_EQ(listDir(dir), before);
        }
    }
    // The histogram is part of the run too.
    int st = std::system(("cd '" + dir.path() + "' && " + twinet +
                          " -ints side.ts -inmp3 low.mp3 -of out.mp3 >/dev/full 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(listDir(dir), before);
}

// A successful run writes the file as opening it would: a new one with the usual mode, an
// existing one keeping its mode, and through a symbolic link the file it points at.
TEST_F(Encoded, OutputReplacedOnSuccess) {
    ASSERT_EQ(run(dir, "umask 022 && " + twinet + " -ints side.ts -inmp3 low.mp3 -of new.mp3").status, 0);
    const Bytes combined = readFile(dir / "new.mp3");
    ASSERT_GT(combined.size(), 1000u);
    struct stat st;
    ASSERT_EQ(stat((dir / "new.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    writeFile(dir / "private.mp3", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir / "private.mp3").c_str(), 0600), 0);
    ASSERT_EQ(symlink("private.mp3", (dir / "link.mp3").c_str()), 0);
    ASSERT_EQ(run(dir, twinet + " -ints side.ts -inmp3 low.mp3 -of link.mp3").status, 0);
    EXPECT_EQ(readFile(dir / "private.mp3"), combined);
    ASSERT_EQ(lstat((dir / "link.mp3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((dir / "private.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Extraction writes its output the same way.
    ASSERT_EQ(run(dir, twinet + " -inmp3 new.mp3 -xts out.ts").status, 0);
    EXPECT_EQ(readFile(dir / "out.ts"), readFile(dir / "side.ts"));
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"in.wav", "link.mp3", "low.mp3", "low.wav", "new.mp3",
                                                      "out.ts", "private.mp3", "side.ts"}));
}

// On standard output (a file or a pipe) the combined stream is written as it is, and the
// histogram goes to standard error instead.
TEST_F(Encoded, OutputOnStandardOutputTakesNoHistogram) {
    Result file = run(dir, twinet + " -ints side.ts -inmp3 low.mp3 -of out.mp3");
    ASSERT_EQ(file.status, 0);
    ASSERT_NE(file.out.find("average: "), std::string::npos);
    for (const char* command : {"-of /dev/stdout", "-of /dev/stdout | cat", "-of /proc/self/fd/1 | cat"}) {
        SCOPED_TRACE(command);
        Result r = run(dir, "{ " + twinet + " -ints side.ts -inmp3 low.mp3 " + command + "; }");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, file.out);
        EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == readFile(dir / "out.mp3"));
    }
}

// ffmpeg's libmp3lame output keeps its gapless fields in a LAME-style extension under its own
// name ("Lavc...", with a CRC that fits MPEG-1 stereo frames only): the combined file carries
// them, so decoders trim it as they trim the input.
TEST_F(Encoded, GaplessFieldsOfFfmpegFilesAreCarried) {
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"MPEG-2 stereo", "-b:a 32k"},
        {"MPEG-2 mono", "-ac 1 -b:a 24k"},
        {"MPEG-1 mono", "-ac 1 -ar 44100 -b:a 48k"},
        {"MPEG-2.5 VBR", "-ar 11025 -q:a 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(dir, std::string("ffmpeg -v error -y -i low.wav -c:a libmp3lame ") + c.options + " ff.mp3").status, 0);
        Result r = run(dir, twinet + " -ints side.ts -inmp3 ff.mp3 -of out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameDecodes(dir, "ff.mp3", "out.mp3");
        std::string combined = text(readFile(dir / "out.mp3"));
        size_t xing = combined.find("Xing");
        ASSERT_LT(xing, 200u);
        EXPECT_EQ(combined.substr(xing + 120, 4), "Lavc");
    }
}

// The last byte of a frame's main data is completed with the bits that follow in the input:
// ffmpeg, whose 24 kHz band table puts band 18 at 332 where LAME and libmad put it at 330, runs
// out of step in granules whose third region starts there and reads a few bits past
// part2_3_length. As far as the last byte goes it then reads what it read in the input.
TEST_F(Encoded, MainDataEndsInTheBitsOfTheInput) {
    writeWav(dir / "low24.wav", 24000, 2, 1.0);
    ASSERT_EQ(run(dir, "lame -t --quiet -b 64 low24.wav low24.mp3").status, 0);
    Bytes ts = readFile(dir / "side.ts");
    writeFile(dir / "one.ts", Bytes(ts.begin(), ts.begin() + long(sideBlocks(ts)[0].size())));
    Result r = run(dir, twinet + " -ints one.ts -inmp3 low24.mp3 -of out.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes in = readFile(dir / "low24.mp3"), out = readFile(dir / "out.mp3");
    std::vector<FrameInfo> inFrames = walkFrames(in), outFrames = walkFrames(out);
    std::vector<uint32_t> lengths = mainDataLengths(dir / "low24.mp3");
    ASSERT_GT(inFrames.size(), 20u);
    ASSERT_EQ(outFrames.size(), inFrames.size());
    ASSERT_EQ(lengths.size(), inFrames.size());
    Bytes inAreas = joinedAreas(in, inFrames), outAreas = joinedAreas(out, outFrames);
    int compared = 0;
    for (size_t j = 0; j < inFrames.size(); ++j) {
        if (lengths[j] == 0) continue;
        uint32_t inEnd = inFrames[j].areaStart - inFrames[j].mainDataBegin + lengths[j];
        uint32_t outEnd = outFrames[j].areaStart - outFrames[j].mainDataBegin + lengths[j];
        EXPECT_EQ(inAreas[inEnd - 1], outAreas[outEnd - 1]) << "frame " << j;
        ++compared;
    }
    EXPECT_GT(compared, 20);
    expectSameDecodes(dir, "low24.mp3", "out.mp3");
}

// sox plays an MP3 for the length it computes, rounded down to whole milliseconds: from the
// frame count of a "Xing" frame, from a count of all frames when the bit rate varies (as in every
// combined file), or, for a constant bit rate, from the first 25 frames and the file size. Where
// frames last whole milliseconds (8, 12, 16, 24, 32 and 48 kHz) nothing is rounded away, and sox
// plays the combined file exactly as the input.
TEST_F(Encoded, SoxPlaysTheCombinedFileAsTheInput) {
    const struct {
        const char* name;
        int rate, channels;
        const char* lame;
    } cases[] = {
        {"CBR with an Info frame, 16 kHz mono", 16000, 1, "-b 24"},
        {"CBR with an Info frame, 24 kHz stereo", 24000, 2, "-b 64"},
        {"VBR with a Xing frame, 24 kHz mono", 24000, 1, "-V 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWav(dir / "in.wav", c.rate, c.channels, 1.5);
        ASSERT_EQ(run(dir, std::string("lame --quiet ") + c.lame + " in.wav in.mp3").status, 0);
        ASSERT_EQ(run(dir, twinet + " -ints side.ts -inmp3 in.mp3 -of out.mp3").status, 0);
        for (const char* f : {"in.mp3", "out.mp3"}) {
            Result r = run(dir, std::string("sox -V1 ") + f + " -t s16 " + f + ".raw");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
        Bytes a = readFile(dir / "in.mp3.raw"), b = readFile(dir / "out.mp3.raw");
        EXPECT_GT(a.size(), 10000u);
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << "sox decodes differ";
    }
}

TEST_F(Encoded, UnwritableOutputFails) {
    Result r = run(dir, twinet + " -ints side.ts -inmp3 low.mp3 -of /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing the output file!\n");
}

}  // namespace
