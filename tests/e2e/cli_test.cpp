// The tessor command line, run as a program: help, errors, exit statuses and which settings
// reach the drivers (seen in the files the run writes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sndread.h"
#include "sound_fixture.h"

namespace {

// Runs the tessor program through the shell and checks what a user can observe: exit status, both
// output streams and the header of the sound file written. A table of cases drives one
// parameterised test, which makes its own input and encoded pair in a temporary directory, expands
// the placeholders in the arguments, runs the command and compares the results. Settings are
// judged by their effect on the output's rate and sample format. A separate test compares the help
// text.
const std::string bin = TESSOR_BIN;

// $IN: 0.3 s of 44100 Hz stereo 16-bit; $LOW and $TS0: its encoded low band and side stream;
// $OUT and $TS: names for the run to write.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Each element is expanded and quoted on its own, so it reaches the program as exactly one
    // argument.
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;  // "" for no check
    const char* stderrHas;  // "" for no check
    int outRate;            // sample rate of $OUT afterwards; 0: $OUT must not exist; -1: no check
    // Compared with the reader's signed value: the u-law case expects -8, the linear ones 16 or
    // 32.
    int outBits = 16;       // sampleBits of $OUT when outRate > 0
    // May hold a placeholder such as $TS0; null connects standard input to /dev/null.
    const char* stdinFile = nullptr;
};

// Starts after the program name, so the match does not depend on the path the program was run by.
const char* const usageLine = " [options] iName oName [tsName]\n";
const char* const namesMessage = ": You have to define both an input and output name.\n\tTry option \"-h\" for details.\n";

// The expected rates follow from the 44100 Hz input: half-rate coding gives 44100 / 2 = 22050,
// resampling to 32 kHz first gives 32000 / 2 = 16000, and full-rate coding or decoding gives
// 44100.
const Case cases[] = {
    {"noArguments", {}, 1, "", namesMessage, 0},
    {"oneName", {"$IN"}, 1, "", namesMessage, 0},
    {"help", {"-h"}, 0, usageLine, "", 0},
    {"helpAfterSettingsAndNames", {"-d", "-q", "2", "-r", "$IN", "$OUT", "-h"}, 0, usageLine, "", 0},
    {"helpAfterFourthName", {"$IN", "$OUT", "$TS", "four", "-h"}, 1, "", "File name \"four\" extraneous\n", 0},
    {"fourthName", {"$IN", "$OUT", "$TS", "four"}, 1, "", "File name \"four\" extraneous\n", 0},
    {"valueMissingAtTheEnd", {"$IN", "$OUT", "-q"}, 1, "", "A value must follow option \"-q\"\n", 0},
    {"valueMissingAlone", {"-D"}, 1, "", "A value must follow option \"-D\"\n", 0},
    // A value option takes the next argument whatever it is: "-h" becomes the value 0.
    {"valueTakesHelp", {"-q", "-h"}, 1, "", namesMessage, 0},
    {"valueTakesHelpThenEncodes", {"-q", "-h", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    // A successful encode exits 0, not with its output rate.
    {"encode", {"$IN", "$OUT", "$TS"}, 0, "", " Input file is 16 linear bits @ 44100 Hz\n", 22050},
    {"encodeSideStreamToStdout", {"$IN", "$OUT"}, 0, "", "", 22050},
    {"bigRKeepsTheRate", {"-R", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    {"smallRResamples", {"-r", "$IN", "$OUT", "$TS"}, 0, "", "", 16000},
    {"lastOfRAndBigRCounts", {"-r", "-R", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    {"lastOfBigRAndRCounts", {"-R", "-r", "$IN", "$OUT", "$TS"}, 0, "", "", 16000},
    {"ddEncodes", {"-dd", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    {"eAfterDEncodes", {"-d", "-e", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    {"ulawOutput", {"-u", "$IN", "$OUT", "$TS"}, 0, "", "", 22050, -8},
    {"longOutput", {"-l", "$IN", "$OUT", "$TS"}, 0, "", "", 22050, 32},
    {"lastFormatCounts", {"-l", "-u", "-w", "$IN", "$OUT", "$TS"}, 0, "", "", 22050, 16},
    // "-b" with a word sets band 0: full-rate coding keeps the input rate.
    {"bandWordIsZero", {"-b", "word", "$IN", "$OUT", "$TS"}, 0, "", "", 44100},
    {"quantPassedUnchanged", {"-q", "7", "$IN", "$OUT", "$TS"}, 1, "", "Quantisation index 7", 0},
    {"dashNameIsTheInput", {"-x", "$OUT", "$TS"}, 1, "", "Couldn't open \"-x\" for reading\n", 0},
    {"encodeFails", {"$DIR/missing.wav", "$OUT", "$TS"}, 1, "", "Couldn't open", 0},
    {"decode", {"-d", "$LOW", "$OUT", "$TS0"}, 0, "", "", 44100},
    {"decodeIgnoresEncoderSettings", {"-r", "-R", "-b", "3", "-B", "9", "-D", "5", "-q", "9", "-d", "$LOW", "$OUT", "$TS0"}, 0, "", "", 44100},
    {"decodeSideStreamFromStdin", {"-d", "$LOW", "$OUT"}, 0, "", "", 44100, 16, "$TS0"},
    {"decodeLongOutput", {"-d", "-l", "$LOW", "$OUT", "$TS0"}, 0, "", "", 44100, 32},
    // "-g" is an option, not a name: with it the decoder fills gaps, the encoder ignores it.
    {"decodeFillingGaps", {"-g", "-d", "$LOW", "$OUT", "$TS0"}, 0, "", "", 44100},
    {"encodeIgnoresGapFilling", {"-g", "$IN", "$OUT", "$TS"}, 0, "", "", 22050},
    {"decodeFails", {"-d", "$DIR/missing.wav", "$OUT", "$TS0"}, 1, "", "Couldn't open", -1},
};

// Replaces every placeholder in s by its path in dir; text without one, such as "-q", comes back
// unchanged.
std::string Expand(std::string s, const fixture::TempDir& dir) {
    // $TS0 must stand before $TS, its prefix: the other way round "$TS0" would turn into the path
    // of out.ts followed by a "0".
    const std::pair<const char*, std::string> names[] = {
        {"$IN", dir / "in.wav"}, {"$OUT", dir / "out.wav"}, {"$TS0", dir / "low.ts"},
        {"$TS", dir / "out.ts"}, {"$LOW", dir / "low.wav"}, {"$DIR", dir / ""},
    };
    // The search restarts at the beginning after each replacement, so it ends only because no path
    // contains its own key.
    for (const auto& [key, value] : names)
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), value);
    return s;
}

// Built piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + temporary string.
std::string Quote(const std::string& s) {
    // Single quotes keep the shell from expanding or splitting s. An apostrophe inside is not
    // escaped, so s must not hold one.
    std::string q(1, '\'');
    q.append(s).push_back('\'');
    return q;
}

// Holds no state: the test body makes a fresh directory per case, so no case sees another's files.
class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, Run) {
    const Case& c = GetParam();
    fixture::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(fixture::Shell("sox -V1 -n -r 44100 -c 2 -b 16 " + Quote(dir / "in.wav") + " synth 0.3 sine 440 sine 9000 gain -3"), 0);
    // Makes low.wav and low.ts for the decoding cases. It must not write out.wav, whose absence is
    // checked later.
    ASSERT_EQ(fixture::Shell(Quote(bin) + " " + Quote(dir / "in.wav") + " " + Quote(dir / "low.wav") + " " + Quote(dir / "low.ts") + " 2>/dev/null"), 0);

    std::string cmd = Quote(bin);
    for (const std::string& a : c.args) cmd.append(" ").append(Quote(Expand(a, dir)));
    cmd += " >" + Quote(dir / "stdout") + " 2>" + Quote(dir / "stderr");
    // With /dev/null a run that reads its side stream from standard input meets the end at once
    // instead of waiting for a terminal.
    cmd += " <" + Quote(c.stdinFile ? Expand(c.stdinFile, dir) : "/dev/null");
    EXPECT_EQ(fixture::Shell(cmd), c.status) << cmd;

    fixture::Bytes outBytes = fixture::ReadFile(dir / "stdout");
    std::string out(outBytes.begin(), outBytes.end());
    fixture::Bytes errBytes = fixture::ReadFile(dir / "stderr");
    std::string err(errBytes.begin(), errBytes.end());
    // An empty expected text is found at position 0, so "" passes whatever was printed.
    EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;

    // A rate of -1 enters neither this branch nor the next, leaving the output file unchecked.
    if (c.outRate == 0) {
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    }
    if (c.outRate > 0) {
        FILE* f = std::fopen((dir / "out.wav").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Keeps what the header reader prints out of the test's own log.
        testing::internal::CaptureStderr();
        SampleHeader* h = ReadSampleHeader(f);
        // Must come before the assertion on h, which returns on failure and would leave the
        // capture running; only one capture can be active at a time.
        testing::internal::GetCapturedStderr();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->sampleRate, c.outRate);
        EXPECT_EQ(h->sampleBits, c.outBits);
        EXPECT_EQ(h->channels, 2);
        EXPECT_GT(h->length, 0);
        std::fclose(f);
    }
}

// Names the tests after the table entries, for example Tessor/CommandLine.Run/encode, so a single
// case can be picked by filter.
INSTANTIATE_TEST_SUITE_P(Tessor, CommandLine, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// The help text in full: banner, then the option lines, to standard output only.
TEST(Help, TextAndStreams) {
    fixture::TempDir dir;
    EXPECT_EQ(fixture::Shell(Quote(bin) + " -h >" + Quote(dir / "out") + " 2>" + Quote(dir / "err")), 0);
    fixture::Bytes o = fixture::ReadFile(dir / "out");
    std::string out(o.begin(), o.end());
    EXPECT_TRUE(fixture::ReadFile(dir / "err").empty());
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. The rest of the banner line is not compared.
    EXPECT_EQ(out.rfind("The Tessor audio extender v1.01, ", 0), 0u);
    // The usage line repeats the program's path as it was called, hence bin in the middle.
    const std::string body = "\n\nUsage:\n" + bin +
                             " [options] iName oName [tsName]\n"
                             "\n"
                             "-e\tEncode a PCM to Tessor+PCM files (default=true)\n"
                             "-d\tDecode Tessor+PCM files to PCM\n"
                             "-g\tDecode: fill the gap a low-rate MP3 leaves under the upper band\n"
                             "-r\tResample source data to 32 kHz\n"
                             "-R\tDon't resample source data to 32 kHz (default)\n"
                             "-u\tWrite 8-bit ULAW AU format (NOT recommended)\n"
                             "-w\tWrite 16-bit WAV format (default)\n"
                             "-l\tWrite 32-bit WAV format\n"
                             "-b band\tLow band for full-rate encoding (-1=half, 0..7=full)\n"
                             "-B band\tHigh band (1..7, default=7)\n"
                             "-D int\tDelay for interleaving with an mp3 (default=0)\n"
                             "-q int\tEncode quant (0 = smallest, 2 = best, default=0)\n"
                             "-h\tThis help page\n"
                             "iName\tInput file name\n"
                             "oName\tOutput file name\n"
                             "tsName\tTessor file name. If omitted, standard output/input is\n"
                             "\tused for encoding/decoding respectively.\n"
                             "\n";
    // Without this check a shorter output would make the unsigned difference below wrap around and
    // substr throw.
    ASSERT_GE(out.size(), body.size());
    // Comparing the tail leaves the banner's variable part out and also proves that nothing
    // follows the last option lines.
    EXPECT_EQ(out.substr(out.size() - body.size()), body);
}

}  // namespace
