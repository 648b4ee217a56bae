// Combined files against the MP3 tools of others, over encoders (lame CBR, ABR and VBR, shine,
// ffmpeg's libmp3lame), every Layer III sample rate from 8 to 48 kHz and the channel modes: mp3val
// finds nothing in the combined file that it does not find in the input, and mpg123, ffmpeg and
// madplay decode the combined file byte for byte as the input. The fixtures are made in the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "sound_fixture.h"

namespace {

using fixture::Bytes;
using fixture::TempDir;

const std::string tessor = TESSOR_BIN;
const std::string twinet = TWINET_BIN;

struct Case {
    const char* name;
    int rate;
    int channels;
    // The encoder's command line; {in} and {out} are replaced by the WAV and MP3 names.
    const char* encoder;
    // Set for a case that fails for a behaviour still missing: the case is skipped with it
    // (PEERS_ALL=1 in the environment runs it all the same).
    const char* missing = nullptr;
    // Set where ffmpeg is known to decode the combined file otherwise (why, in the text): its
    // decode must then still have the input's length.
    const char* ffmpegDiffers = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* lameCbr = "lame --quiet -b 32 --resample {khz} {in} {out}";
constexpr const char* lameAbr = "lame --quiet --abr 40 --resample {khz} {in} {out}";
constexpr const char* lameVbr = "lame --quiet -V 5 --resample {khz} {in} {out}";
constexpr const char* shine = "shineenc -q -b 32 {in} {out}";
constexpr const char* ffmpegCbr = "ffmpeg -v error -y -i {in} -c:a libmp3lame -b:a 32k {out}";
constexpr const char* ffmpegVbr = "ffmpeg -v error -y -i {in} -c:a libmp3lame -q:a 5 {out}";
constexpr const char* shine12k =
    "shine fills the granules of its 12 kHz single-channel stream to part2_3_length and beyond; ffmpeg "
    "reads on past part2_3_length (it says \"overread\" at debug level) where mpg123 and madplay stop, so "
    "its decode of the input already departs from theirs by up to 54 LSB in those frames, and what it "
    "reads there is the side stream in a combined file";
constexpr const char* ffmpeg24k =
    "ffmpeg puts band 18 of the 24 kHz table at 332 where LAME puts it at 330; in granules whose third "
    "Huffman region starts there it runs out of step and reads past part2_3_length into the bytes "
    "behind the main data, which are the side stream's in a combined file";

const Case cases[] = {
    {"lame_cbr_8000_mono", 8000, 1, lameCbr},
    {"lame_cbr_11025_stereo", 11025, 2, lameCbr},
    {"lame_cbr_12000_mono", 12000, 1, lameCbr},
    {"lame_cbr_16000_stereo", 16000, 2, lameCbr},
    {"lame_cbr_22050_mono", 22050, 1, lameCbr},
    {"lame_cbr_24000_stereo", 24000, 2, lameCbr},
    {"lame_cbr_32000_mono", 32000, 1, lameCbr},
    {"lame_cbr_44100_stereo", 44100, 2, lameCbr},
    {"lame_cbr_48000_mono", 48000, 1, lameCbr},
    {"lame_cbr_44100_joint", 44100, 2, "lame --quiet -b 48 -m j --resample 44.1 {in} {out}"},
    {"lame_cbr_48000_simple_stereo", 48000, 2, "lame --quiet -b 64 -m s --resample 48 {in} {out}"},
    {"lame_cbr_32000_dual", 32000, 2, "lame --quiet -b 64 -m d --resample 32 {in} {out}"},
    {"lame_cbr_22050_downmix", 22050, 2, "lame --quiet -b 24 -m m --resample 22.05 {in} {out}"},
    {"lame_cbr_16000_crc", 16000, 1, "lame --quiet -b 24 -p --resample 16 {in} {out}"},
    // With a CRC lame puts its tag frame's "Info" behind the side information all the same,
    // where decoders look for it.
    {"lame_cbr_44100_crc_tag_frame", 44100, 2, "lame --quiet -b 128 -p --resample 44.1 {in} {out}"},
    {"lame_cbr_24000_crc_tag_frame", 24000, 2, "lame --quiet -b 64 -p -m s --resample 24 {in} {out}"},
    {"lame_abr_8000_stereo", 8000, 2, lameAbr},
    {"lame_abr_12000_stereo", 12000, 2, lameAbr},
    {"lame_abr_22050_stereo", 22050, 2, lameAbr},
    {"lame_abr_32000_stereo", 32000, 2, lameAbr},
    {"lame_abr_48000_stereo", 48000, 2, lameAbr},
    {"lame_vbr_11025_mono", 11025, 1, lameVbr},
    {"lame_vbr_16000_mono", 16000, 1, lameVbr},
    {"lame_vbr_24000_mono", 24000, 1, lameVbr},
    {"lame_vbr_24000_stereo", 24000, 2, lameVbr},
    {"lame_vbr_44100_mono", 44100, 1, lameVbr},
    {"lame_vbr_48000_stereo", 48000, 2, lameVbr},
    {"shine_8000_mono", 8000, 1, shine},
    {"shine_11025_stereo", 11025, 2, shine},
    {"shine_12000_mono", 12000, 1, shine, nullptr, shine12k},
    {"shine_16000_stereo", 16000, 2, shine},
    {"shine_22050_mono", 22050, 1, shine},
    {"shine_24000_stereo", 24000, 2, shine},
    {"shine_32000_mono", 32000, 1, shine},
    {"shine_44100_stereo", 44100, 2, shine},
    {"shine_48000_mono", 48000, 1, shine},
    {"ffmpeg_cbr_8000_stereo", 8000, 2, ffmpegCbr},
    {"ffmpeg_cbr_12000_mono", 12000, 1, ffmpegCbr},
    {"ffmpeg_cbr_16000_mono", 16000, 1, ffmpegCbr},
    {"ffmpeg_cbr_22050_stereo", 22050, 2, ffmpegCbr},
    {"ffmpeg_cbr_24000_mono", 24000, 1, ffmpegCbr, nullptr, ffmpeg24k},
    {"ffmpeg_cbr_32000_mono", 32000, 1, ffmpegCbr},
    {"ffmpeg_cbr_44100_mono", 44100, 1, ffmpegCbr},
    {"ffmpeg_cbr_48000_stereo", 48000, 2, ffmpegCbr},
    {"ffmpeg_vbr_11025_mono", 11025, 1, ffmpegVbr},
    {"ffmpeg_vbr_24000_stereo", 24000, 2, ffmpegVbr},
    {"ffmpeg_vbr_44100_stereo", 44100, 2, ffmpegVbr},
    {"ffmpeg_vbr_48000_mono", 48000, 1, ffmpegVbr},
};

// Runs cmd in dir; returns its exit status and what it printed on standard output.
struct Result {
    int status;
    std::string out;
};
Result RunIn(const TempDir& dir, const std::string& cmd) {
    std::string outFile = dir / "stdout.txt";
    int status = fixture::Shell("cd " + (dir / "") + " && " + cmd + " >" + outFile + " 2>/dev/null");
    Bytes out = fixture::ReadFile(outFile);
    return {status, std::string(out.begin(), out.end())};
}

// mp3val's findings, without the file name. A combined file's bit rate varies: without a tag
// frame in the input (and without -xing) it has no VBR header, which mp3val notes.
std::set<std::string> Mp3valFindings(const TempDir& dir, const std::string& mp3) {
    std::istringstream lines(RunIn(dir, "mp3val -si " + mp3).out);
    std::set<std::string> findings;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WARNING", 0) != 0 && line.rfind("ERROR", 0) != 0) continue;
        if (line.find("no VBR header is present") != std::string::npos) continue;
        // Without the file name and the offset: a finding may sit elsewhere in the combined file.
        size_t colon = line.find("): ");
        if (colon == std::string::npos) colon = line.find("\": ");
        findings.insert(colon == std::string::npos ? line : line.substr(colon + 3));
    }
    return findings;
}

std::string Replace(std::string s, const std::string& key, const std::string& value) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
        s.replace(at, key.size(), value);
    return s;
}

class Peers : public testing::TestWithParam<Case> {};

TEST_P(Peers, CombinedFileDecodesAsTheInput) {
    const Case& c = GetParam();
    if (c.missing && !std::getenv("PEERS_ALL")) GTEST_SKIP() << "known to fail: " << c.missing;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The side stream of a short 48 kHz stereo encode: two blocks for every frame of any rate.
    ASSERT_EQ(fixture::Shell("cd " + (dir / "") + " && sox -R -n -b 16 -r 48000 -c 2 full.wav synth 3 sine 440 " +
                             "sine 15000 pinknoise vol 0.5 && " + tessor + " full.wav low.wav side.ts >/dev/null 2>&1"),
              0);
    std::string synth = "sox -R -n -b 16 -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                        " in.wav synth 2 sine 300 sine " + std::to_string(c.rate / 3) + " pinknoise vol 0.4";
    ASSERT_EQ(RunIn(dir, synth).status, 0);
    char khz[16];
    std::snprintf(khz, sizeof khz, "%g", c.rate / 1000.0);
    std::string encode = Replace(Replace(Replace(c.encoder, "{in}", "in.wav"), "{out}", "in.mp3"), "{khz}", khz);
    ASSERT_EQ(RunIn(dir, encode).status, 0) << encode;
    ASSERT_EQ(RunIn(dir, twinet + " -ints side.ts -inmp3 in.mp3 -of out.mp3").status, 0);

    std::set<std::string> before = Mp3valFindings(dir, "in.mp3");
    for (const std::string& finding : Mp3valFindings(dir, "out.mp3"))
        EXPECT_TRUE(before.count(finding)) << "mp3val, new: " << finding;

    const struct {
        const char* name;
        const char* command;  // {in} decoded to {out}, raw 16-bit PCM
    } decoders[] = {
        {"mpg123", "mpg123 -q -O {out} {in}"},
        {"ffmpeg", "ffmpeg -v error -y -i {in} -f s16le {out}"},
        {"madplay", "madplay -Q -o raw:{out} {in}"},
    };
    for (const auto& d : decoders) {
        SCOPED_TRACE(d.name);
        for (const char* f : {"in", "out"}) {
            std::string cmd = Replace(Replace(d.command, "{in}", std::string(f) + ".mp3"), "{out}", std::string(f) + ".pcm");
            ASSERT_EQ(RunIn(dir, cmd).status, 0) << cmd;
        }
        Bytes a = fixture::ReadFile(dir / "in.pcm"), b = fixture::ReadFile(dir / "out.pcm");
        EXPECT_GT(a.size(), 4000u);
        EXPECT_EQ(a.size(), b.size());
        if (c.ffmpegDiffers && std::string(d.name) == "ffmpeg") continue;
        EXPECT_TRUE(a == b) << "decodes differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Peers, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
