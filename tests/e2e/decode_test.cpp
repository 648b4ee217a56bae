// tessor -d from the outside: sizes and rates, the low band's path, damaged side streams, failures,
// and encode-then-decode analysed in the test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream.h"

namespace fs = std::filesystem;

namespace {

struct Wav {
    int format = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int32_t> samples;  // interleaved; 16-bit values for 16-bit files
    size_t frames() const { return channels ? samples.size() / channels : 0; }
    int32_t at(size_t frame, int ch = 0) const { return samples[frame * channels + ch]; }
};

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

uint32_t Le(const std::string& s, size_t pos, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[pos + i]);
    return v;
}

// Reads the chunks of a RIFF WAVE file; fails the test on anything but a well-formed file.
Wav ReadWav(const fs::path& p) {
    Wav w;
    const std::string s = Slurp(p);
    EXPECT_GE(s.size(), 44u) << p;
    if (s.size() < 44 || s.compare(0, 4, "RIFF") || s.compare(8, 4, "WAVE")) {
        ADD_FAILURE() << p << " is no RIFF WAVE file";
        return w;
    }
    EXPECT_EQ(Le(s, 4, 4), s.size() - 8) << "RIFF size of " << p;
    size_t pos = 12;
    while (pos + 8 <= s.size()) {
        const std::string id = s.substr(pos, 4);
        const uint32_t size = Le(s, pos + 4, 4);
        pos += 8;
        if (id == "fmt ") {
            w.format = Le(s, pos, 2);
            w.channels = Le(s, pos + 2, 2);
            w.rate = Le(s, pos + 4, 4);
            w.bits = Le(s, pos + 14, 2);
        } else if (id == "data") {
            EXPECT_LE(pos + size, s.size());
            const int bytes = w.bits / 8;
            for (size_t i = pos; bytes > 0 && i + bytes <= pos + size; i += bytes) {
                const uint32_t v = Le(s, i, bytes);
                w.samples.push_back(bytes == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v));
            }
        }
        pos += size + (size & 1);
    }
    return w;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// One block of side-stream content in level units (0..191, a multiple of 4 with quant 0).
struct Block {
    int sinFreq = -1;  // -1: no sinusoid
    int sinLevel = 0;
    int bandLevel = 0;  // all eight bands
};

class Decode : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        char name[] = "/tmp/decode_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path P(const std::string& name) const { return dir / name; }

    // Runs a shell command with standard error kept in `err`; returns the exit status.
    int Run(const std::string& cmd, std::string* err = nullptr) {
        const fs::path errFile = P("stderr.txt");
        const int st = std::system(("timeout 60 " + cmd + " 2>" + errFile.string()).c_str());
        if (err) *err = Slurp(errFile);
        EXPECT_TRUE(WIFEXITED(st)) << cmd;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Makes an input file with sox: `rest` is what follows "synth" (length, generator, ...).
    fs::path Sox(const std::string& name, int rate, int channels, const std::string& rest) {
        const fs::path p = P(name);
        EXPECT_EQ(Run("sox -R -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                      " -n -b 16 -e signed-integer -t wavpcm " + p.string() + " synth " + rest),
                  0);
        return p;
    }

    // Writes a side stream with the block writer: a fat block first and every 66th block.
    fs::path Stream(const std::string& name, const std::vector<Block>& blocks, int channels, int shortBlocks = 0) {
        const fs::path p = P(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        TessorFrame r{};
        r.channels = channels;
        r.bands = 7;
        r.quant = 0;
        r.shortBlocks = shortBlocks;
        for (size_t n = 0; n < blocks.size(); n++) {
            const Block& b = blocks[n];
            for (int k = 0; k < 4; k++) r.sinOn[k] = 0;
            if (b.sinFreq >= 0) {
                r.sinOn[0] = 1;
                r.sinFreq[0] = b.sinFreq;
            }
            for (int ch = 0; ch < channels; ch++) {
                r.sinAmp[ch][0] = b.sinFreq >= 0 ? b.sinLevel / 4 : 0;
                for (int band = 0; band < 8; band++) r.bandEnergy[ch][band] = b.bandLevel / 4;
            }
            uint8_t block[tsMaxBlock];
            int length = 0;
            EXPECT_EQ(WriteTessorBlock(&r, n % 66 == 0, block, &length), BlockResult::ok);
            EXPECT_EQ(std::fwrite(block, 1, length, f), size_t(length));
        }
        std::fclose(f);
        return p;
    }

    static std::vector<Block> Steady(size_t count, Block b) { return std::vector<Block>(count, b); }

    int Decoder(const fs::path& in, const fs::path& out, const fs::path& side, std::string* err = nullptr,
                const std::string& options = "") {
        return Run(std::string(TESSOR_BIN) + " -d " + options + " " + in.string() + " " + out.string() + " " +
                       side.string(),
                   err);
    }
};

// ---------------------------------------------------------------- sizes, rates and messages

TEST_F(Decode, OutputRatesSizesAndBlockTimes) {
    struct Case {
        int rate;
        int channels;
        int frames;
        int blocks;
        int shortBlocks;
        int outRate;
        size_t outFrames;
        int failedBlockTimes;
    };
    const Case cases[] = {
        {22050, 1, 288, 1, 0, 44100, 576, 0},    // one pass per input frame, 288 per block
        {22050, 2, 1000, 4, 0, 44100, 2000, 0},  // block times at frames 0, 288, 576, 864
        {22050, 1, 1000, 2, 0, 44100, 2000, 2},
        // 192 input frames per block of 384; a failed block lasts 288 frames: 576 and 864.
        {16000, 1, 960, 3, 1, 32000, 1920, 2},
        {24000, 2, 700, 3, 0, 48000, 1400, 0},
        // Not doubled: two input frames per pass, 576 per block, an odd count is made even.
        {44100, 1, 1001, 1, 0, 44100, 1002, 1},
        {48000, 2, 1152, 2, 0, 48000, 1152, 0},
        {32000, 1, 1153, 2, 1, 32000, 1154, 1},  // passes 0, 192 read; 384 fails and lasts 288 passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const fs::path in = Sox("in.wav", c.rate, c.channels, std::to_string(c.frames) + "s sine 300");
        const fs::path side = Stream("side.ts", Steady(c.blocks, {-1, 0, 100}), c.channels, c.shortBlocks);
        std::string err;
        ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0) << err;
        const Wav out = ReadWav(P("out.wav"));
        EXPECT_EQ(out.format, 1);
        EXPECT_EQ(out.bits, 16);
        EXPECT_EQ(out.rate, c.outRate);
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.frames(), c.outFrames);
        EXPECT_EQ(Count(err, "Cannot read auxilliary data\n"), c.failedBlockTimes) << err;
    }
}

TEST_F(Decode, PrintsItsLines) {
    struct Case {
        std::string option;
        int channels;
        std::string text;
        int format;
        int bits;
    };
    const Case cases[] = {
        {"", 1,
         "Decode\n Input file is 16 linear bits @ 22050 Hz\nOutput file is 16 linear bits @ 44100 Hz\n1 audio channel\n",
         1, 16},
        {"-l", 2,
         "Decode\n Input file is 16 linear bits @ 22050 Hz\nOutput file is 32 linear bits @ 44100 Hz\n2 audio channels\n",
         1, 32},
        {"-u", 1,
         "Decode\n Input file is 16 linear bits @ 22050 Hz\nOutput file is 8  u-law bits @ 44100 Hz\n1 audio channel\n",
         7, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const fs::path in = Sox("in.wav", 22050, c.channels, "288s sine 300");
        const fs::path side = Stream("side.ts", Steady(1, {}), c.channels);
        std::string err;
        ASSERT_EQ(Decoder(in, P("out.wav"), side, &err, c.option), 0);
        EXPECT_EQ(err, c.text);
        const Wav out = ReadWav(P("out.wav"));
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.bits, c.bits);
        EXPECT_EQ(out.rate, 44100);
    }
}

// ---------------------------------------------------------------- the low band's path

TEST_F(Decode, DoubledLowBandKeepsEveryInputSampleAtOddOutputs) {
    const fs::path in = Sox("in.wav", 22050, 2, "2000s whitenoise vol 0.5");
    const fs::path side = P("empty.ts");
    std::ofstream(side).close();
    std::string err;
    ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0) << err;
    const Wav src = ReadWav(in);
    const Wav out = ReadWav(P("out.wav"));
    ASSERT_EQ(out.frames(), 2 * src.frames());
    // Without an upper band the phase 1 output is the stored input sample 33 frames back.
    for (size_t n = 0; n < src.frames(); n++)
        for (int ch = 0; ch < 2; ch++)
            ASSERT_EQ(out.at(2 * n + 1, ch), n >= 33 ? src.at(n - 33, ch) : 0) << "frame " << n;
}

TEST_F(Decode, FullRateLowBandIsDelayed68Frames) {
    for (int frames : {3001, 3000, 40}) {
        SCOPED_TRACE(frames);
        const fs::path in = Sox("in.wav", 44100, 2, std::to_string(frames) + "s whitenoise vol 0.5");
        const fs::path side = P("empty.ts");
        std::ofstream(side).close();
        std::string err;
        ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0) << err;
        const Wav src = ReadWav(in);
        const Wav out = ReadWav(P("out.wav"));
        ASSERT_EQ(out.frames(), (src.frames() + 1) / 2 * 2);
        for (size_t n = 0; n < out.frames(); n++)
            for (int ch = 0; ch < 2; ch++)
                ASSERT_EQ(out.at(n, ch), n >= 68 ? src.at(n - 68, ch) : 0) << "frame " << n;
    }
}

// ---------------------------------------------------------------- side streams missing or damaged

// The upper band alone: the decode minus the decode of the same low band without side stream.
std::vector<double> UpperBand(const Wav& with, const Wav& without) {
    std::vector<double> d(with.samples.size());
    for (size_t i = 0; i < d.size() && i < without.samples.size(); i++)
        d[i] = static_cast<double>(with.samples[i]) - without.samples[i];
    return d;
}

double Energy(const std::vector<double>& x, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to && i < x.size(); i++) e += x[i] * x[i];
    return e;
}

TEST_F(Decode, DamagedStreamsCostBlockTimesButNeverTheLowBand) {
    const int blocks = 200;
    const int blockTimes = 600;  // the audio outlasts every stream below
    const size_t frames = blockTimes * 288;
    const fs::path in = Sox("in.wav", 22050, 1, std::to_string(frames) + "s sine 700 vol 0.3");
    const fs::path empty = P("empty.ts");
    std::ofstream(empty).close();
    ASSERT_EQ(Decoder(in, P("plain.wav"), empty), 0);
    const Wav plain = ReadWav(P("plain.wav"));

    const fs::path good = Stream("good.ts", Steady(blocks, {40, 188, 140}), 1);
    const std::string bytes = Slurp(good);
    // Byte offsets of the block starts: each block's length field counts its bytes.
    std::vector<size_t> start;
    for (size_t p = 0; p < bytes.size();) {
        start.push_back(p);
        p += static_cast<uint8_t>(bytes[p]) == 214 ? (static_cast<uint8_t>(bytes[p + 4]) & 63)
                                                   : (static_cast<uint8_t>(bytes[p]) & 63);
    }
    ASSERT_EQ(start.size(), static_cast<size_t>(blocks));

    std::string noise = bytes;
    uint32_t seed = 12345;
    for (size_t p = start[10]; p < start[20]; p++) {
        seed = seed * 1103515245u + 12345u;
        noise[p] = static_cast<char>(seed >> 24);
    }
    struct Case {
        std::string name;
        std::string stream;
        int minReads;  // block times that found a block
        int maxReads;
    };
    const Case cases[] = {
        {"whole", bytes, blocks, blocks},
        {"truncated before block 50", bytes.substr(0, start[50]), 50, 50},
        // The rest of a cut block would read as one bits: four loud sinusoids out of nothing.
        {"truncated inside block 50", bytes.substr(0, start[50] + 2), 50, 50},
        // The walk through the damage ends at the latest with the fat block 66.
        {"random bytes in blocks 10..19", noise, 10 + blocks - 66, blocks},
        // Lean blocks before the first fat block are refused: the stream starts at block 66.
        {"starts with lean blocks", bytes.substr(start[1]), blocks - 66, blocks - 66},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path side = P("side.ts");
        std::ofstream(side, std::ios::binary) << c.stream;
        std::string err;
        ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0) << err;
        const Wav out = ReadWav(P("out.wav"));
        ASSERT_EQ(out.frames(), 2 * frames);
        const int reads = blockTimes - Count(err, "Cannot read auxilliary data\n");
        EXPECT_GE(reads, c.minReads);
        EXPECT_LE(reads, c.maxReads);
        // Once the stream is used up the upper band is silent and the low band goes on alone.
        const std::vector<double> upper = UpperBand(out, plain);
        EXPECT_EQ(Energy(upper, 2 * frames - 10 * 576, 2 * frames), 0.0);
        if (c.minReads > 0) {
            EXPECT_GT(Energy(upper, 0, 2 * frames), 1e6);
        }
    }
}

// Random streams full of sync patterns reach every corner of the block reader: fat blocks with
// any channel count, band count, quantisation index and length, lean blocks of any length.
TEST_F(Decode, RandomStreamsNeitherCrashNorShortenTheOutput) {
    const int blockTimes = 300;
    const size_t frames = blockTimes * 288;
    uint32_t seed = 2024;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 24);
    };
    int reads = 0;
    for (int channels = 1; channels <= 2; channels++) {
        const fs::path in = Sox("in.wav", 22050, channels, std::to_string(frames) + "s sine 700 vol 0.3");
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE(std::to_string(channels) + " channels, round " + std::to_string(round));
            std::string stream;
            while (stream.size() < 3000) {
                if (next() < 48) stream += "\xD6\x53\xD6\xFD";
                stream.push_back(static_cast<char>(next()));
            }
            const fs::path side = P("random.ts");
            std::ofstream(side, std::ios::binary) << stream;
            std::string err;
            ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0) << err;
            EXPECT_EQ(ReadWav(P("out.wav")).frames(), 2 * frames);
            reads += blockTimes - Count(err, "Cannot read auxilliary data\n");
        }
    }
    EXPECT_GT(reads, 100);  // the streams did reach the synthesis
}

TEST_F(Decode, StereoStreamOnMonoInputLeavesTheLowBandAlone) {
    const fs::path in = Sox("in.wav", 22050, 1, "5000s sine 700 vol 0.3");
    const fs::path empty = P("empty.ts");
    std::ofstream(empty).close();
    ASSERT_EQ(Decoder(in, P("plain.wav"), empty), 0);
    const fs::path side = Stream("stereo.ts", Steady(20, {40, 188, 140}), 2);
    std::string err;
    ASSERT_EQ(Decoder(in, P("out.wav"), side, &err), 0);
    EXPECT_EQ(Count(err, "Cannot read auxilliary data\n"), (5000 + 287) / 288);
    EXPECT_EQ(Slurp(P("out.wav")), Slurp(P("plain.wav")));
}

TEST_F(Decode, SideStreamFromStandardInput) {
    const fs::path in = Sox("in.wav", 22050, 2, "3000s sine 700 vol 0.3");
    const fs::path side = Stream("side.ts", Steady(11, {60, 180, 150}), 2);
    ASSERT_EQ(Decoder(in, P("named.wav"), side), 0);
    std::string err;
    ASSERT_EQ(Run(std::string(TESSOR_BIN) + " -d " + in.string() + " " + P("piped.wav").string() + " < " +
                      side.string(),
                  &err),
              0);
    EXPECT_EQ(Count(err, "Cannot read auxilliary data\n"), 0) << err;
    EXPECT_EQ(Slurp(P("piped.wav")), Slurp(P("named.wav")));
}

TEST_F(Decode, RepeatedDecodesAreByteIdentical) {
    const fs::path in = Sox("in.wav", 22050, 2, "4000s sine 700 vol 0.3");
    const fs::path side = Stream("side.ts", Steady(14, {90, 170, 160}), 2);
    ASSERT_EQ(Decoder(in, P("a.wav"), side), 0);
    ASSERT_EQ(Decoder(in, P("b.wav"), side), 0);
    const std::string a = Slurp(P("a.wav"));
    EXPECT_EQ(a.size(), 44u + 8000u * 4u);
    EXPECT_EQ(a, Slurp(P("b.wav")));
}

// ---------------------------------------------------------------- failures

TEST_F(Decode, RefusalsEndWithStatusOne) {
    const fs::path in = Sox("in.wav", 22050, 1, "600s sine 300");
    const fs::path three = Sox("three.wav", 22050, 3, "600s sine 300");
    const fs::path side = Stream("side.ts", Steady(3, {}), 1);
    const fs::path text = P("text.txt");
    std::ofstream(text) << "no sound here\n";
    struct Case {
        std::string name;
        fs::path in;
        fs::path out;
        fs::path side;
        std::string message;
    };
    const Case cases[] = {
        {"missing input", P("missing.wav"), P("out.wav"), side,
         "Couldn't open \"" + P("missing.wav").string() + "\" for reading\n"},
        {"not a sound file", text, P("out.wav"), side, "Couldn't read sample header\n"},
        {"three channels", three, P("out.wav"), side, "must not have more than 2 channels "},
        {"missing side stream", in, P("out.wav"), P("missing.ts"),
         "Couldn't open \"" + P("missing.ts").string() + "\" for reading\n"},
        {"unwritable output", in, P("no/such/dir.wav"), side,
         "Couldn't open \"" + P("no/such/dir.wav").string() + "\" for writing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(Decoder(c.in, c.out, c.side, &err), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(c.out));
    }
}

TEST_F(Decode, HeadersWithoutChannelsOrRateStopBeforeAnyOutput) {
    struct Case {
        std::string name;
        uint16_t channels;
        uint32_t rate;
        std::string message;
    };
    const Case cases[] = {
        {"no channel", 0, 22050, "channel"},  // the reader or the decoder refuses it
        {"rate 0", 1, 0, "Sample rate 0 is out of range (1 Hz or more)\n"},
        {"negative rate", 1, 0x80000000u, "Sample rate -2147483648 is out of range (1 Hz or more)\n"},
    };
    const fs::path side = Stream("side.ts", Steady(1, {}), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 16-bit PCM with four data bytes; a few bytes show these headers best.
        std::string h = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0", 6);
        auto le = [&h](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; i++) h.push_back(static_cast<char>(v >> (8 * i)));
        };
        le(c.channels, 2);
        le(c.rate, 4);
        le(c.rate * 2u * c.channels, 4);
        le(2u * c.channels, 2);
        le(16, 2);
        h += "data";
        le(4, 4);
        le(0x00020001u, 4);
        h[4] = static_cast<char>(h.size() - 8);
        const fs::path in = P("bad.wav");
        std::ofstream(in, std::ios::binary) << h;
        std::string err;
        EXPECT_EQ(Decoder(in, P("out.wav"), side, &err), 1);
        EXPECT_FALSE(fs::exists(P("out.wav")));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(Decode, FullDiskEndsWithAMessageAndStatusOne) {
    for (int frames : {100, 30000}) {  // inside the stream's buffer, and well beyond it
        SCOPED_TRACE(frames);
        const fs::path in = Sox("in.wav", 22050, 2, std::to_string(frames) + "s sine 300");
        const fs::path side = Stream("side.ts", Steady(3, {}), 2);
        std::string err;
        EXPECT_EQ(Decoder(in, "/dev/full", side, &err), 1);
        EXPECT_NE(err.find("Couldn't write \"/dev/full\" completely\n"), std::string::npos) << err;
    }
}

// A side stream that gives a read error (a directory opens, but every read fails) is not the end
// of a stream: the low band is decoded to its end, yet the run fails with a message.
TEST_F(Decode, SideStreamReadErrorEndsWithStatusOne) {
    const fs::path in = Sox("in.wav", 22050, 1, "600s sine 300");
    fs::create_directory(P("dir.ts"));
    struct Case {
        std::string name;
        std::string command;
        std::string message;
    };
    const std::string decode = std::string(TESSOR_BIN) + " -d " + in.string() + " " + P("out.wav").string();
    const Case cases[] = {
        {"named", decode + " " + P("dir.ts").string(), "Couldn't read \"" + P("dir.ts").string() + "\" completely\n"},
        {"standard input", decode + " < " + P("dir.ts").string(), "Couldn't read \"standard input\" completely\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(Run(c.command, &err), 1);
        EXPECT_EQ(Count(err, "Cannot read auxilliary data\n"), 3) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(ReadWav(P("out.wav")).frames(), 1200u);
    }
}

// ---------------------------------------------------------------- encode, then decode

// In-place radix-2 transform; n is a power of two.
void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            for (size_t k = 0; k < len / 2; k++, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Power spectrum (bins 0..n/2) of n samples of channel ch from `from` on, Hann-windowed; the
// window's energy is divided out so that a sine of amplitude A sums to A^2 / 2 over its peak.
std::vector<double> Spectrum(const Wav& w, size_t from, size_t n, int ch = 0) {
    std::vector<std::complex<double>> a(n);
    double windowEnergy = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        a[i] = h * static_cast<double>(w.at(from + i, ch));
        windowEnergy += h * h;
    }
    Fft(a);
    std::vector<double> power(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; k++) power[k] = 2.0 * std::norm(a[k]) / (windowEnergy * static_cast<double>(n));
    return power;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

// Encodes in.wav (half-rate coding) and decodes the low band with its side stream into out.wav.
class EncodeDecode : public Decode {
protected:
    Wav original, decoded;

    // Encodes in into low.wav and side.ts.
    void Encode(const fs::path& in, const std::string& options = "") {
        std::string err;
        const std::string names = in.string() + " " + P("low.wav").string() + " " + P("side.ts").string();
        ASSERT_EQ(Run(std::string(TESSOR_BIN) + " " + options + " " + names, &err), 0) << err;
    }

    void RoundTrip(const fs::path& in, const std::string& options = "") {
        ASSERT_NO_FATAL_FAILURE(Encode(in, options));
        std::string err;
        ASSERT_EQ(Decoder(P("low.wav"), P("out.wav"), P("side.ts"), &err), 0) << err;
        EXPECT_EQ(Count(err, "Cannot read auxilliary data\n"), 1) << err;  // only after the last block
        original = ReadWav(in);
        decoded = ReadWav(P("out.wav"));
        ASSERT_EQ(decoded.rate, original.rate);
        ASSERT_GE(decoded.frames(), original.frames() - 1);
    }

    // The output lag that best lines up the decoded signal with the original.
    size_t Lag(size_t maxLag) const {
        size_t best = 0;
        double bestSum = -1e300;
        for (size_t lag = 0; lag <= maxLag; lag++) {
            double sum = 0.0;
            for (size_t n = 4000; n < 24000; n++) sum += static_cast<double>(original.at(n)) * decoded.at(n + lag);
            if (sum > bestSum) {
                bestSum = sum;
                best = lag;
            }
        }
        return best;
    }
};

TEST_F(EncodeDecode, SteadySineComesBackAtItsBinAndLevel) {
    ASSERT_NO_FATAL_FAILURE(RoundTrip(Sox("in.wav", 44100, 1, "2 sine 14000 vol 0.25")));
    const size_t n = 16384;
    const std::vector<double> in = Spectrum(original, 22050, n);
    const std::vector<double> out = Spectrum(decoded, 22050, n);
    const double binHz = 44100.0 / static_cast<double>(n);
    size_t peak = n / 4;
    for (size_t k = n / 4; k < n / 2; k++)
        if (out[k] > out[peak]) peak = k;
    // One bin of the encoder's 512-point analysis is 86.13 Hz.
    EXPECT_NEAR(static_cast<double>(peak) * binHz, 14000.0, 44100.0 / 512.0);
    double inPower = 0.0, outPower = 0.0;
    for (size_t k = peak - 8; k <= peak + 8; k++) outPower += out[k];
    const size_t inPeak = static_cast<size_t>(14000.0 / binHz + 0.5);
    for (size_t k = inPeak - 8; k <= inPeak + 8; k++) inPower += in[k];
    std::printf("sine back at %.1f Hz, %+.2f dB\n", static_cast<double>(peak) * binHz, Db(outPower / inPower));
    EXPECT_NEAR(Db(outPower / inPower), 0.0, 1.5);
}

TEST_F(EncodeDecode, WhiteNoiseKeepsItsBandEnergies) {
    ASSERT_NO_FATAL_FAILURE(RoundTrip(Sox("in.wav", 44100, 2, "4 whitenoise vol 0.5"), "-q 2"));
    // Band b covers (8 + b) / 32 .. (9 + b) / 32 of the rate: bins 256 + 32 b .. 287 + 32 b of 1024.
    // The energy of one band in one block scatters by about 1 dB in either signal, since noise is
    // noise, and the decoded noise is another draw (the same for both channels): block for block a
    // fifth of the bands would miss 2 dB however exact the codec. Each band is therefore judged
    // over the 32 blocks (0.4 s) that start with each block.
    const size_t n = 1024, first = 6, span = 32, lag = 576;  // the synthesis trails by about a block
    const size_t blocks = (decoded.frames() - lag - n) / 576 - first;
    for (int ch = 0; ch < 2; ch++) {
        std::vector<std::vector<double>> in(blocks, std::vector<double>(8)), out = in;
        for (size_t j = 0; j < blocks; j++) {
            const std::vector<double> a = Spectrum(original, (first + j) * 576, n, ch);
            const std::vector<double> b = Spectrum(decoded, (first + j) * 576 + lag, n, ch);
            for (size_t band = 0; band < 8; band++)
                for (size_t k = 256 + 32 * band; k < 288 + 32 * band; k++) {
                    in[j][band] += a[k];
                    out[j][band] += b[k];
                }
        }
        // Block for block only the coded bands together hold still enough to compare: seven bands
        // scatter by about 0.4 dB in either signal, so a block that plays too loud, too quiet or
        // not at all stands out (measured: at most 1.9 dB).
        for (size_t j = 0; j < blocks; j++) {
            double ein = 0.0, eout = 0.0;
            for (size_t band = 0; band < 7; band++) {
                ein += in[j][band];
                eout += out[j][band];
            }
            ASSERT_LE(std::fabs(Db(eout / ein)), 3.0) << "channel " << ch << ", block " << first + j;
        }
        // The encoder codes bands 0..6 (high band 7); band 7 stays silent.
        for (size_t band = 0; band < 7; band++) {
            SCOPED_TRACE("channel " + std::to_string(ch) + ", band " + std::to_string(band));
            double worst = 0.0, total = 0.0;
            for (size_t j = 0; j + span <= blocks; j++) {
                double ein = 0.0, eout = 0.0;
                for (size_t i = j; i < j + span; i++) {
                    ein += in[i][band];
                    eout += out[i][band];
                }
                const double d = Db(eout / ein);
                total += d;
                if (std::fabs(d) > std::fabs(worst)) worst = d;
            }
            const double mean = total / static_cast<double>(blocks - span + 1);
            std::printf("channel %d band %zu: mean %+.2f dB, worst %+.2f dB\n", ch, band, mean, worst);
            EXPECT_LE(std::fabs(mean), 1.0);
            EXPECT_LE(std::fabs(worst), 2.0);
        }
    }
}

TEST_F(EncodeDecode, LowBandPassesApartFromDelayAndRipple) {
    ASSERT_NO_FATAL_FAILURE(RoundTrip(Sox("in.wav", 44100, 2, "1 sine 1000 sine 4500 vol 0.4")));
    const size_t lag = Lag(400);
    double signal = 0.0, error = 0.0;
    for (size_t n = 2000; n + lag < decoded.frames() - 2000; n++)
        for (int ch = 0; ch < 2; ch++) {
            const double x = original.at(n, ch), y = decoded.at(n + lag, ch);
            signal += x * x;
            error += (y - x) * (y - x);
        }
    std::printf("low band: lag %zu, signal to error %.1f dB\n", lag, Db(signal / error));
    EXPECT_GT(Db(signal / error), 60.0);
}

// The low band as users get it: through lame and back through an MP3 decoder. The MP3 codec's
// delay shifts the low band against the side stream, which a steady sine does not mind.
TEST_F(EncodeDecode, DecodesTheLowBandOfRealMp3Decoders) {
    const fs::path in = Sox("in.wav", 44100, 2, "2 sine 14000 sine 1000 vol 0.2");
    ASSERT_NO_FATAL_FAILURE(Encode(in));
    ASSERT_EQ(Run("lame --quiet -b 64 " + P("low.wav").string() + " " + P("low.mp3").string()), 0);
    struct Case {
        std::string name;
        std::string command;
    };
    const Case cases[] = {
        {"mpg123", "mpg123 -q -w " + P("dec.wav").string() + " " + P("low.mp3").string()},
        {"ffmpeg", "ffmpeg -nostdin -loglevel error -y -i " + P("low.mp3").string() + " " + P("dec.wav").string()},
    };
    const Wav original = ReadWav(in);
    const size_t n = 16384;
    const std::vector<double> before = Spectrum(original, 22050, n);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run(c.command), 0);
        std::string err;
        ASSERT_EQ(Decoder(P("dec.wav"), P("out.wav"), P("side.ts"), &err), 0) << err;
        const Wav low = ReadWav(P("dec.wav"));
        const Wav out = ReadWav(P("out.wav"));
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.frames(), 2 * low.frames());
        const std::vector<double> after = Spectrum(out, 22050, n);
        const size_t bin = static_cast<size_t>(14000.0 * n / 44100.0);
        double p0 = 0.0, p1 = 0.0;
        for (size_t k = bin - 64; k <= bin + 64; k++) {
            p0 += before[k];
            p1 += after[k];
        }
        EXPECT_NEAR(Db(p1 / p0), 0.0, 1.5);
    }
}

}  // namespace
