// Byte identity of every output: tessor's low bands and side streams, its decoded files and
// twinet's combined MP3, made from signals generated here, against hashes recorded from the
// straightforward code. Any change that alters one output byte (a reordered sum, a contracted
// multiply-add, a table that differs in the last bit) shows up here; a deliberate change of
// output must come with new hashes.
//
// To record new values, run with GOLDEN_PRINT=1 in the environment: every case then prints its
// hash as a line that can be pasted into the tables below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sndwrite.h"
#include "sound_fixture.h"

namespace {

using fixture::Shell;
using fixture::TempDir;

// 64-bit FNV-1a of a file's bytes; 0 when it cannot be read.
uint64_t Fnv1a(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    uint64_t h = 14695981039346656037ull;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        for (size_t i = 0; i < n; i++) h = (h ^ buf[i]) * 1099511628211ull;
    std::fclose(f);
    return h;
}

bool Print() { return std::getenv("GOLDEN_PRINT") != nullptr; }

void ExpectHash(const std::string& name, const std::string& path, uint64_t expected) {
    const uint64_t h = Fnv1a(path);
    if (Print()) std::printf("    {\"%s\", 0x%016llxull},\n", name.c_str(), static_cast<unsigned long long>(h));
    EXPECT_EQ(h, expected) << name << ": " << path << " changed (hash 0x" << std::hex << h << ")";
}

// ---------------------------------------------------------------- signals

// Music-like test material, the same on every machine: a chord in the low band, a gliding
// partial and steady partials in the upper band, noise from a fixed integer generator, a click
// every 0.6 s (transients) and a fade-in from silence.
struct Signal {
    const char* name;
    int rate;
    int channels;
    double seconds;
    int fileType;  // container and coding the input is written in
};

void MakeSignal(const std::string& path, const Signal& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const int frames = static_cast<int>(s.rate * s.seconds);
    ASSERT_NE(WriteSampleHeader(f, s.fileType, s.channels, s.rate, -1), nullptr);
    uint32_t noise = 987654321u;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < frames; i++) {
        const double t = static_cast<double>(i) / s.rate;
        const double fade = t < 0.25 ? t * 4 : 1.0;
        const double glide = 9000.0 + 4000.0 * t / s.seconds;
        const bool click = i % (s.rate * 6 / 10) < 40;
        int32_t frame[2];
        for (int ch = 0; ch < s.channels; ch++) {
            noise = noise * 1664525u + 1013904223u;
            double v = 5000 * std::sin(2 * pi * (220 + 55 * ch) * t) + 3000 * std::sin(2 * pi * 330 * t) +
                       1500 * std::sin(2 * pi * glide * t * 0.5) + 1200 * std::sin(2 * pi * 0.31 * s.rate * t) +
                       900 * std::sin(2 * pi * (0.41 + 0.02 * ch) * s.rate * t) +
                       1500.0 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
            if (click) v += ((i & 3) < 2 ? 9000 : -9000);
            const long q = std::lround(fade * v);
            frame[ch] = static_cast<int32_t>(q < -32768 ? -32768 : q > 32767 ? 32767 : q) * 65536;
        }
        ASSERT_EQ(WriteLSamples(frame, s.channels), 1);
    }
    WriteSampleFooter();
    std::fclose(f);
}

const Signal signals[] = {
    {"st44", 44100, 2, 2.0, fileTypeWav16},
    {"mo44", 44100, 1, 1.5, fileTypeWav16},
    {"st48", 48000, 2, 1.5, fileTypeWav16},
    {"mo48", 48000, 1, 1.5, fileTypeWav16},
    {"st32", 32000, 2, 1.5, fileTypeWav16},
    // other containers and codings, read through every sample reader tessor can detect
    {"st44w32", 44100, 2, 1.0, fileTypeWav32},
    {"mo44w8", 44100, 1, 1.0, fileTypeWav8},
    {"st44wu", 44100, 2, 1.0, fileTypeWavUlaw},
    {"st48au", 48000, 2, 1.0, fileTypeAu16},
    {"mo44auu", 44100, 1, 1.0, fileTypeAuUlaw},
    {"mo32svx", 32000, 1, 1.0, fileType8SVX},
    {"st44lb", 44100, 2, 1.0, fileTypeLB16},
};

class Golden : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (const Signal& s : signals) MakeSignal(*dir / (std::string(s.name) + ".in"), s);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string At(const std::string& name) { return *dir / name; }

  private:
    static TempDir* dir;
};
TempDir* Golden::dir = nullptr;

// ---------------------------------------------------------------- encoding

struct EncodeCase {
    const char* name;    // outputs are name.wav and name.ts
    const char* input;   // signal name
    const char* options;
    uint64_t low;        // hash of the low band
    uint64_t side;       // hash of the side stream
};

const EncodeCase encodeCases[] = {
    {"half-st44", "st44", "", 0xa14c83cf325031d5ull, 0x703f260a76475ee0ull},
    {"half-mo44", "mo44", "", 0x40b75898816d6f7eull, 0x92243b724aa45ce4ull},
    {"half-st48", "st48", "", 0x88e0d027e1949d78ull, 0x27cc0ebeb3ffc365ull},
    {"half-mo48", "mo48", "", 0xabb168436c1dd620ull, 0x59ff23170e687523ull},
    {"half-st32", "st32", "", 0x130a81a5d0d9ac2cull, 0x515fd74898d24b18ull},
    {"full3-st44", "st44", "-b 3", 0xbf0ac56a98864487ull, 0xc8f1243618e4ecd5ull},
    {"full3-mo48", "mo48", "-b 3", 0xf64b20c965c8cde3ull, 0x1697e836d062365full},
    {"full0-st32", "st32", "-b 0", 0xb1e8ff49ec550094ull, 0x1c91f33163ef67caull},
    {"full6-mo44", "mo44", "-b 6 -B 7", 0x37cfc4d7b8d52c5eull, 0x0990b3df5406a436ull},
    {"r-st44", "st44", "-r", 0x263a34cbc783ee50ull, 0x9218bdc1fc205a8dull},
    {"r-mo44", "mo44", "-r", 0x8ebb375eceaca426ull, 0xbefedaad656fc6a1ull},
    {"r-st48", "st48", "-r", 0xa6cce0fa7b788f74ull, 0x51bc769c481a9166ull},
    {"r-mo48", "mo48", "-r", 0x053687ad28414334ull, 0x74e955a58ef4890aull},
    {"rfull2-st48", "st48", "-r -b 2", 0xd4b6ee8e1f3a3b5dull, 0x2f5af85c6871c772ull},
    {"q2-st44", "st44", "-q 2", 0xa14c83cf325031d5ull, 0x90d9495472b70729ull},
    {"q1B5-mo48", "mo48", "-q 1 -B 5", 0xabb168436c1dd620ull, 0xf045879afaa6cd9eull},
    {"D700-st44", "st44", "-D 700", 0xa14c83cf325031d5ull, 0x20a93e70f868de9aull},
    {"l-st44", "st44", "-l", 0x9cfd89ffd6837661ull, 0x703f260a76475ee0ull},
    {"u-mo48", "mo48", "-u", 0xa68c8d574eaa1f61ull, 0x59ff23170e687523ull},
    {"half-st44w32", "st44w32", "", 0x6c46a5dd19fe1f86ull, 0xed59ed14c7e2d5a3ull},
    {"half-mo44w8", "mo44w8", "", 0xe0a5b8039fd70746ull, 0x2c612278246ce64aull},
    {"half-st44wu", "st44wu", "", 0x3e7ae7327dfd40feull, 0x16c2c6e14232d569ull},
    {"r-st48au", "st48au", "-r", 0xa146179f82f4aea2ull, 0x14f2044c3138a2f8ull},
    {"full3-mo44auu", "mo44auu", "-b 3", 0x94032e7c2e57afd2ull, 0x045badb470427895ull},
    {"half-mo32svx", "mo32svx", "", 0x7eef0c5793e0527eull, 0x0a980be1335ab691ull},
    {"half-st44lb", "st44lb", "", 0x6c46a5dd19fe1f86ull, 0xed59ed14c7e2d5a3ull},
};

// Runs every encode case into name.wav and name.ts. The exit status is the output rate modulo
// 256 (0 for 32000 Hz), so only the outputs tell success.
void EncodeAll() {
    for (const EncodeCase& c : encodeCases)
        Shell(std::string(TESSOR_BIN) + " " + c.options + " '" + Golden::At(std::string(c.input) + ".in") + "' '" +
              Golden::At(std::string(c.name) + ".wav") + "' '" + Golden::At(std::string(c.name) + ".ts") +
              "' >/dev/null 2>&1");
}

TEST_F(Golden, EncodeOutputs) {
    EncodeAll();
    for (const EncodeCase& c : encodeCases) {
        ExpectHash(std::string(c.name) + ".wav", At(std::string(c.name) + ".wav"), c.low);
        ExpectHash(std::string(c.name) + ".ts", At(std::string(c.name) + ".ts"), c.side);
    }
}

// ---------------------------------------------------------------- decoding

// The decoder reads the low band as the encoder wrote it (standing in for an MP3 decoder's
// output, which would tie the hashes to that decoder's version) with the matching side stream.
struct DecodeCase {
    const char* name;      // output name.wav
    const char* encoded;   // encode case whose low band and side stream are read
    const char* options;
    uint64_t out;
};

const DecodeCase decodeCases[] = {
    {"dec-half-st44", "half-st44", "", 0x701678d5e541b34eull},
    {"dec-half-mo44", "half-mo44", "", 0x2d50d2e93b88a194ull},
    {"dec-half-st48", "half-st48", "", 0x1c6110c44ea90f9cull},
    {"dec-half-mo48", "half-mo48", "", 0xecfa062dd0520943ull},
    {"dec-half-st32", "half-st32", "", 0xef69462acc6ba250ull},
    {"dec-full3-st44", "full3-st44", "", 0xdc908ba270d2ac9full},
    {"dec-full3-mo48", "full3-mo48", "", 0x2c0c154307715e11ull},
    {"dec-full0-st32", "full0-st32", "", 0x4d7db2b626d36bd1ull},
    {"dec-full6-mo44", "full6-mo44", "", 0x428696682b3e4c50ull},
    {"dec-r-st44", "r-st44", "", 0x52b1e898c778259eull},
    {"dec-r-mo48", "r-mo48", "", 0xcda1bacbef287954ull},
    {"dec-rfull2-st48", "rfull2-st48", "", 0x33d9a23b340a9287ull},
    {"dec-q2-st44", "q2-st44", "", 0xc02a78b16d48af71ull},
    {"dec-q1B5-mo48", "q1B5-mo48", "", 0xf0c96cad673aeae9ull},
    {"dec-l-half-st44", "half-st44", "-l", 0x0cf38f2700383290ull},
    {"dec-u-half-mo48", "half-mo48", "-u", 0x7e09100fe8f7f4a5ull},
    {"dec-in32-l-st44", "l-st44", "", 0x701678d5e541b34eull},
    {"dec-inu-u-mo48", "u-mo48", "", 0x9e462e2e49a78287ull},
};

TEST_F(Golden, DecodeOutputs) {
    EncodeAll();
    for (const DecodeCase& c : decodeCases) {
        const std::string out = At(std::string(c.name) + ".wav");
        const std::string cmd = std::string(TESSOR_BIN) + " -d " + c.options + " '" +
                                At(std::string(c.encoded) + ".wav") + "' '" + out + "' '" +
                                At(std::string(c.encoded) + ".ts") + "' >/dev/null 2>&1";
        EXPECT_EQ(Shell(cmd), 0) << c.name;
        ExpectHash(c.name, out, c.out);
    }
}

// ---------------------------------------------------------------- interleaving

// twinet's output depends on the MP3 it is given, and lame's output on lame's version: the
// combined file is compared only when lame made exactly the MP3 the hashes were recorded with.
struct InterleaveCase {
    const char* name;
    const char* encoded;     // encode case whose low band lame compresses and whose side stream is used
    const char* lame;        // lame options
    uint64_t mp3;            // hash of lame's MP3 the combined hash belongs to
    uint64_t combined;
};

const InterleaveCase interleaveCases[] = {
    {"il-half-st44", "half-st44", "-b 48", 0xf30ed6ac5b9537edull, 0x0034297274ec34f4ull},
    {"il-full3-mo48", "full3-mo48", "-b 64", 0xa26ec7069c8733e0ull, 0x75befceda15728ddull},
    {"il-r-st44", "r-st44", "-b 32", 0xd2bc2bb7512865b3ull, 0x2beac8789575c192ull},
};

TEST_F(Golden, InterleaveOutputs) {
    if (Shell("command -v lame >/dev/null") != 0) GTEST_SKIP() << "lame is not installed";
    EncodeAll();
    int compared = 0;
    for (const InterleaveCase& c : interleaveCases) {
        const std::string mp3 = At(std::string(c.name) + ".mp3");
        const std::string out = At(std::string(c.name) + ".out.mp3");
        ASSERT_EQ(Shell(std::string("lame --quiet -t ") + c.lame + " '" + At(std::string(c.encoded) + ".wav") + "' '" +
                        mp3 + "'"),
                  0);
        const std::string cmd = std::string(TWINET_BIN) + " -ints '" + At(std::string(c.encoded) + ".ts") +
                                "' -inmp3 '" + mp3 + "' -of '" + out + "' >/dev/null 2>&1";
        EXPECT_EQ(Shell(cmd), 0) << c.name;
        if (Print()) ExpectHash(std::string(c.name) + ".mp3", mp3, c.mp3);
        if (Fnv1a(mp3) != c.mp3) continue;  // another lame: nothing to compare against
        ExpectHash(c.name, out, c.combined);
        compared++;
    }
    if (compared == 0) GTEST_SKIP() << "this lame makes other MP3s than the recorded ones";
}

}  // namespace
