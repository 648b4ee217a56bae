// tessor in encode mode from end to end: signals made here, runs of the built program, the low band
// read back as a WAV file and the side stream parsed block by block with the stream reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream.h"

namespace {

constexpr double pi = 3.141592653589793;

// ---------------------------------------------------------------- files and runs

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/encode_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status;
    std::string err;
};

// Runs tessor with the arguments (shell words, which may go on into a pipe); standard error is
// captured, standard output goes where the arguments send it.
RunResult Tessor(const TempDir& dir, const std::string& args, const std::string& shellPrefix = "") {
    const std::string errName = dir / "stderr.txt";
    const std::string cmd = "(" + shellPrefix + std::string(TESSOR_BIN) + " " + args + ") 2>" + errName;
    const int st = std::system(cmd.c_str());
    std::ifstream f(errName);
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
}

void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += char((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& s, uint32_t v) {
    for (int i = 0; i < 2; i++) s += char((v >> (8 * i)) & 0xFF);
}

// A 16-bit PCM WAV file; the header's rate is written as given, whatever it is.
void WriteWav(const std::string& name, int rate, int channels, const std::vector<int16_t>& samples) {
    std::string s = "RIFF";
    Put32(s, uint32_t(36 + 2 * samples.size()));
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, channels);
    Put32(s, uint32_t(rate));
    Put32(s, uint32_t(rate * channels * 2));
    Put16(s, channels * 2);
    Put16(s, 16);
    s += "data";
    Put32(s, uint32_t(2 * samples.size()));
    for (int16_t v : samples) Put16(s, uint16_t(v));
    std::ofstream(name, std::ios::binary) << s;
}

struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    uint32_t riffSize = 0;
    uint32_t dataSize = 0;
    std::vector<int16_t> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

std::string ReadFile(const std::string& name);

Wav ReadWav(const std::string& name) {
    const std::string s = ReadFile(name);
    Wav w;
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0) return w;
    w.riffSize = Get32(s, 4);
    for (size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        const uint32_t size = Get32(s, at + 4);
        if (id == "fmt ") {
            w.channels = uint8_t(s[at + 10]) | uint8_t(s[at + 11]) << 8;
            w.rate = int(Get32(s, at + 12));
            w.bits = uint8_t(s[at + 22]);
        } else if (id == "data") {
            w.dataSize = size;
            for (size_t i = at + 8; i + 1 < s.size() && i + 1 < at + 8 + size; i += 2) {
                w.samples.push_back(int16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8));
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

// One block of the side stream as the reader sees it; levels are back in code units.
struct Block {
    bool fat;
    int counter;  // top bits of a lean block's first byte
    int length;
    TessorFrame r;
};

std::vector<Block> ReadSideStream(const std::string& name) {
    std::vector<Block> blocks;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return blocks;
    std::vector<uint8_t> bytes;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(uint8_t(c));
    std::fclose(f);
    TessorFrame r;
    std::memset(&r, 0, sizeof r);
    for (size_t at = 0; at < bytes.size();) {
        const BlockRead read = ReadTessorBlock(bytes.data() + at, bytes.size() - at, &r);
        if (read.result != BlockResult::ok || read.pastEnd) {
            ADD_FAILURE() << "unreadable block at byte " << at;
            break;
        }
        Block b{bytes[at] == 214, bytes[at] >> 6, read.taken, r};
        for (int c = 0; c < 2; c++) {
            for (int k = 0; k < 4; k++) b.r.sinAmp[c][k] /= r.quantStep;
            for (int k = 0; k < 8; k++) b.r.bandEnergy[c][k] /= r.quantStep;
        }
        blocks.push_back(b);
        at += read.taken;
    }
    return blocks;
}

std::string ReadFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

long FileSize(const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(name, ec);
    return ec ? -1 : long(size);
}

// ---------------------------------------------------------------- signals

std::vector<int16_t> Quantise(const std::vector<double>& v) {
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        out[i] = int16_t(std::lround(std::clamp(v[i], -32768.0, 32767.0)));
    }
    return out;
}

// Interleaves per-channel signals.
std::vector<int16_t> Frames(const std::vector<std::vector<double>>& channels) {
    std::vector<double> v;
    for (size_t n = 0; n < channels[0].size(); n++) {
        for (const auto& c : channels) v.push_back(c[n]);
    }
    return Quantise(v);
}

std::vector<double> Sine(size_t frames, double cyclesPerSample, double amp, double phase = 0.0) {
    std::vector<double> v(frames);
    for (size_t n = 0; n < frames; n++) v[n] = amp * std::cos(2 * pi * cyclesPerSample * n + phase);
    return v;
}

std::vector<double> Noise(size_t frames, double sigma, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, sigma);
    std::vector<double> v(frames);
    for (double& x : v) x = d(gen);
    return v;
}

std::vector<double> Add(std::vector<double> a, const std::vector<double>& b) {
    for (size_t n = 0; n < a.size(); n++) a[n] += b[n];
    return a;
}

// Amplitude of the component at f cycles per sample, Hann-windowed so that neighbours stay out.
double Amplitude(const Wav& w, int channel, double f) {
    const size_t n = w.frames();
    double re = 0.0, im = 0.0, sum = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double win = 0.5 - 0.5 * std::cos(2 * pi * i / n);
        const double x = w.samples[i * w.channels + channel] * win;
        re += x * std::cos(2 * pi * f * i);
        im += x * std::sin(2 * pi * f * i);
        sum += win;
    }
    return 2.0 * std::sqrt(re * re + im * im) / sum;
}

// Side-stream level of a band of noise: the mean power of a bin is sigma^2 times the window's
// energy over 8192^2, a band sums 16 bins.
double NoiseBandLevel(double sigma) {
    double windowEnergy = 0.0;
    for (int n = 0; n < 512; n++) {
        const double w = (0.42 - 0.5 * std::cos(n * 2 * pi / 512) + 0.08 * std::cos(n * 4 * pi / 512)) / 0.42;
        windowEnergy += w * w;
    }
    const double s = 16.0 * sigma * sigma * windowEnergy / (8192.0 * 8192.0);
    return (20.0 * std::log10(std::sqrt(s) * 0.002762109375) + 94.0) * 0.9965784284662094;
}

int SinusoidCount(const TessorFrame& r) { return r.sinOn[0] + r.sinOn[1] + r.sinOn[2] + r.sinOn[3]; }

class Encode : public ::testing::Test {
protected:
    TempDir dir;
    std::string in = dir / "in.wav", low = dir / "low.wav", side = dir / "side.ts";

    RunResult Run(const std::string& options = "") {
        return Tessor(dir, options + " " + in + " " + low + " " + side);
    }
};

// ---------------------------------------------------------------- stream structure and sizes

// Two seconds of silence: 153 blocks of 576 at 44100 Hz, the last 96 samples in no block.
TEST_F(Encode, SilenceMakesEmptyBlocksWithFatOnesEvery66th) {
    const size_t frames = 153 * 576 + 96;
    WriteWav(in, 44100, 1, std::vector<int16_t>(frames, 0));
    const RunResult run = Run();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "Encode\n"
              " Input file is 16 linear bits @ 44100 Hz\n"
              "Output file is 16 linear bits @ 22050 Hz\n"
              "1 audio channel, Tessor bands 0..6 ~= bandwidth 11025..20671 Hz\n"
              "Wrote 2.0 seconds (153 blocks) at " +
                  std::to_string(int(8.0 * FileSize(side) / (153 * 576 / 44100.0) + 0.5)) + " bits/s\n");

    const std::vector<Block> blocks = ReadSideStream(side);
    ASSERT_EQ(blocks.size(), 153u);
    long total = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const Block& b = blocks[i];
        EXPECT_EQ(b.fat, i % 66 == 0);
        if (!b.fat) {
            EXPECT_EQ(b.counter, int(i % 66 % 3));
        }
        EXPECT_EQ(b.r.transient, 0);
        EXPECT_EQ(SinusoidCount(b.r), 0);
        for (int k = 0; k < 8; k++) EXPECT_EQ(b.r.bandEnergy[0][k], 0);
        EXPECT_EQ(b.r.channels, 1);
        EXPECT_EQ(b.r.bands, 7);
        EXPECT_EQ(b.r.quant, 0);
        EXPECT_EQ(b.r.shortBlocks, 0);
        // Fat: sync, length byte, 15 bits of settings and seven 6-bit zeros. Lean: length byte,
        // transient bit, mask and seven 2-bit zero deltas.
        EXPECT_EQ(b.length, b.fat ? 13 : 4);
        total += b.length;
    }
    EXPECT_EQ(total, FileSize(side));

    const Wav w = ReadWav(low);
    EXPECT_EQ(w.rate, 22050);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.frames(), frames / 2);
    EXPECT_EQ(w.dataSize, frames);
    EXPECT_EQ(w.riffSize, 36 + frames);
}

TEST_F(Encode, SizesFollowModeAndRate) {
    struct Case {
        const char* what;
        int rate, channels;
        const char* options;
        int outRate, blockLength, shortBlocks, firstBand;
        const char* bandLine;
    };
    const Case cases[] = {
        {"44100 half-rate stereo", 44100, 2, "", 22050, 576, 0, 0,
         "2 audio channels, Tessor bands 0..6 ~= bandwidth 11025..20671 Hz\n"},
        {"44100 full-rate -b 3", 44100, 1, "-b 3", 44100, 576, 0, 3,
         "1 audio channel, Tessor bands 3..6 ~= bandwidth 15159..20671 Hz\n"},
        {"32000 full-rate -b 0", 32000, 1, "-b 0", 32000, 384, 1, 0,
         "1 audio channel, Tessor bands 0..6 ~= bandwidth 8000..15000 Hz\n"},
        {"48000 half-rate -B 5", 48000, 1, "-B 5", 24000, 576, 0, 0,
         "1 audio channel, Tessor bands 0..4 ~= bandwidth 12000..19500 Hz\n"},
        {"22050 coded at 11025", 22050, 1, "", 11025, 576, 0, 0,
         "1 audio channel, Tessor bands 0..6 ~= bandwidth 5512..10335 Hz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t frames = 20000 + 7;  // an odd count: the half-rate output drops the last frame
        WriteWav(in, c.rate, c.channels, std::vector<int16_t>(frames * c.channels, 0));
        const RunResult run = Run(c.options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.bandLine), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("is not in (32000, 44100, 48000)") != std::string::npos, c.rate == 22050);
        const Wav w = ReadWav(low);
        EXPECT_EQ(w.rate, c.outRate);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.frames(), c.outRate == c.rate ? frames : frames / 2);
        const std::vector<Block> blocks = ReadSideStream(side);
        ASSERT_EQ(blocks.size(), frames / c.blockLength);
        EXPECT_EQ(blocks[0].r.shortBlocks, c.shortBlocks);
        EXPECT_EQ(blocks[0].r.channels, c.channels);
        for (const Block& b : blocks) {
            for (int ch = 0; ch < c.channels; ch++) {
                for (int k = 0; k < c.firstBand; k++) EXPECT_EQ(b.r.bandEnergy[ch][k], 0);
            }
        }
    }
}

// Converted to 32000 Hz: 384-sample blocks, 16000 Hz output, and a 12000 Hz tone on bin 192.
TEST_F(Encode, ResamplingCodesAt32000Hz) {
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const size_t frames = size_t(rate) * 3 / 2;
        WriteWav(in, rate, 1, Frames({Sine(frames, 12000.0 / rate, 4000.0)}));
        const RunResult run = Run("-r");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Output file is 16 linear bits @ 16000 Hz\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("~= bandwidth 8000..15000 Hz\n"), std::string::npos) << run.err;
        const Wav w = ReadWav(low);
        EXPECT_EQ(w.rate, 16000);
        const double analysisFrames = frames * 32000.0 / rate;
        EXPECT_NEAR(double(w.frames()), analysisFrames / 2, 2.0);
        const std::vector<Block> blocks = ReadSideStream(side);
        EXPECT_EQ(blocks.size(), 2 * w.frames() / 384);
        for (size_t i = 2; i < blocks.size(); i++) {
            SCOPED_TRACE(i);
            const TessorFrame& r = blocks[i].r;
            EXPECT_EQ(r.shortBlocks, 1);
            ASSERT_EQ(r.sinOn[0], 1);
            EXPECT_EQ(r.sinFreq[0], 64);
            // The converter's own images lie far below the tone.
            for (int s = 1; s < 4; s++) EXPECT_LT(r.sinAmp[0][s], r.sinAmp[0][0] - 30);
        }
    }
}

// ---------------------------------------------------------------- sinusoids

// Tones on whole bins of the 512-point window at 44100 Hz.
double BinFrequency(int bin) { return bin / 512.0; }

TEST_F(Encode, SteadySineIsOneTrackInOneSlot) {
    WriteWav(in, 44100, 1, Frames({Sine(88200, BinFrequency(163), 4000.0)}));
    const RunResult run = Run();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Block> blocks = ReadSideStream(side);
    ASSERT_EQ(blocks.size(), 153u);
    const int amp = blocks[1].r.sinAmp[0][0];
    EXPECT_GT(amp, 30);
    for (size_t i = 1; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        ASSERT_EQ(SinusoidCount(r), 1);
        EXPECT_EQ(r.sinOn[0], 1);
        EXPECT_EQ(r.sinFreq[0], 35);
        EXPECT_EQ(r.sinAmp[0][0], amp);
        // The sine's bins are taken out: its band carries nothing else.
        EXPECT_EQ(r.bandEnergy[0][2], 0);
    }
}

TEST_F(Encode, TwoSinesMakeTwoStableTracks) {
    // 2 kHz apart: bins 150 and 173. Stereo, each channel a different mix.
    const size_t frames = 88200;
    const auto a = Sine(frames, BinFrequency(150), 3000.0), b = Sine(frames, BinFrequency(173), 6000.0, 1.0);
    WriteWav(in, 44100, 2, Frames({Add(a, b), b}));
    const RunResult run = Run("-q 2");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Block> blocks = ReadSideStream(side);
    ASSERT_GT(blocks.size(), 100u);
    int slotOf150 = -1, slotOf173 = -1;
    for (size_t i = 1; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        ASSERT_EQ(SinusoidCount(r), 2);
        for (int s = 0; s < 4; s++) {
            if (!r.sinOn[s]) continue;
            int& slot = r.sinFreq[s] == 22 ? slotOf150 : slotOf173;
            if (slot < 0) slot = s;
            EXPECT_EQ(s, slot) << "frequency " << r.sinFreq[s];
            EXPECT_TRUE(r.sinFreq[s] == 22 || r.sinFreq[s] == 45) << r.sinFreq[s];
        }
        // The 150-bin tone is absent from channel 1; the 173-bin tone is equal in both.
        EXPECT_EQ(r.sinAmp[1][slotOf150], 0);
        EXPECT_EQ(r.sinAmp[0][slotOf173], r.sinAmp[1][slotOf173]);
        EXPECT_GT(r.sinAmp[0][slotOf173], r.sinAmp[0][slotOf150]);
    }
    EXPECT_NE(slotOf150, slotOf173);
}

TEST_F(Encode, GlidingSineKeepsItsSlotAndJumpsMoveToAFreeOne) {
    const size_t frames = 88200;
    // From bin 140 to bin 152 over two seconds: a step of at most one index per block.
    std::vector<double> glide(frames);
    double phase = 0.0;
    for (size_t n = 0; n < frames; n++) {
        glide[n] = 4000.0 * std::cos(phase);
        phase += 2 * pi * BinFrequency(140) + 2 * pi * (12.0 / 512) * n / frames;
    }
    // Bin 150, then bin 170: a jump of 20 indexes. It happens in the first 64 samples of block 76,
    // which no analysis window covers, so that no block sees both tones.
    const size_t switchBlock = 76, switchAt = switchBlock * 576 + 32;
    std::vector<double> jump = Sine(frames, BinFrequency(150), 4000.0);
    const auto high = Sine(frames, BinFrequency(170), 4000.0);
    std::copy(high.begin() + switchAt, high.end(), jump.begin() + switchAt);

    WriteWav(in, 44100, 1, Frames({glide}));
    ASSERT_EQ(Run().status, 0);
    std::vector<Block> blocks = ReadSideStream(side);
    int last = blocks[1].r.sinFreq[0];
    for (size_t i = 1; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        ASSERT_EQ(SinusoidCount(r), 1);
        ASSERT_EQ(r.sinOn[0], 1);
        EXPECT_LE(std::abs(r.sinFreq[0] - last), 1);
        last = r.sinFreq[0];
    }
    EXPECT_EQ(blocks[1].r.sinFreq[0], 12);
    EXPECT_EQ(last, 24);

    WriteWav(in, 44100, 1, Frames({jump}));
    ASSERT_EQ(Run().status, 0);
    blocks = ReadSideStream(side);
    for (size_t i = 1; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        ASSERT_EQ(SinusoidCount(r), 1);
        if (i < switchBlock) {
            EXPECT_EQ(r.sinOn[0], 1);
            EXPECT_EQ(r.sinFreq[0], 22);
        } else {
            // Nearest to the old track's slot, the new tone does not continue it: it starts in the
            // first slot silent before and stays there.
            EXPECT_EQ(r.sinOn[1], 1);
            EXPECT_EQ(r.sinFreq[1], 42);
        }
    }
}

// ---------------------------------------------------------------- band levels

TEST_F(Encode, WhiteNoiseGivesSteadyBandLevelsAtItsPower) {
    const size_t frames = 88200;
    const double sigma[2] = {1000.0, 3000.0};
    WriteWav(in, 44100, 2, Frames({Noise(frames, sigma[0], 7), Noise(frames, sigma[1], 8)}));
    const RunResult run = Run("-q 1");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Block> blocks = ReadSideStream(side);
    ASSERT_EQ(blocks.size(), 153u);
    for (int c = 0; c < 2; c++) {
        const double want = NoiseBandLevel(sigma[c]);
        for (int b = 0; b < 7; b++) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " band " << b);
            double sum = 0.0, sumSq = 0.0;
            for (size_t i = 1; i < blocks.size(); i++) {
                const double v = blocks[i].r.bandEnergy[c][b];
                sum += v;
                sumSq += v * v;
                // A block's band is 16 correlated bins of noise, less any bins a sinusoid took.
                EXPECT_NEAR(v, want, 10.0) << "block " << i;
            }
            const double n = double(blocks.size() - 1);
            const double mean = sum / n;
            EXPECT_NEAR(mean, want, 1.0);
            EXPECT_LT(std::sqrt(sumSq / n - mean * mean), 2.5);
        }
    }
    // Now and then a noise bin stands out as a sinusoid; quarters never differ enough for a
    // transient, but the first block rises from silence.
    EXPECT_EQ(blocks[0].r.transient, 1);
    EXPECT_EQ(blocks[0].r.transientQuarter, 0);
    for (size_t i = 1; i < blocks.size(); i++) EXPECT_EQ(blocks[i].r.transient, 0) << i;
}

TEST_F(Encode, BandLimitedNoiseLightsOnlyItsBands) {
    // Many tones between bins 178 and 205: the inner part of bands 3 and 4.
    const size_t frames = 88200;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> bin(178.0, 205.0), phase(0.0, 2 * pi);
    std::vector<double> v(frames, 0.0);
    for (int t = 0; t < 300; t++) v = Add(v, Sine(frames, bin(gen) / 512, 250.0, phase(gen)));
    WriteWav(in, 44100, 1, Frames({v}));
    const RunResult run = Run("-q 1");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Block> blocks = ReadSideStream(side);
    for (size_t i = 1; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        for (int b = 0; b < 7; b++) {
            // The window's leakage reaches the neighbouring bands only now and then, faintly.
            if (b == 3 || b == 4) {
                EXPECT_GT(r.bandEnergy[0][b], 60) << "band " << b;
            } else if (b == 2 || b == 5) {
                EXPECT_LT(r.bandEnergy[0][b], 10) << "band " << b;
            } else {
                EXPECT_EQ(r.bandEnergy[0][b], 0) << "band " << b;
            }
        }
    }
}

// ---------------------------------------------------------------- transients

// Silence, then loud noise from 20 samples into quarter 2 of block 40 to 20 samples into quarter 1
// of block 100. The filter's energy lags the onset by up to 84 samples: inside the same quarter.
TEST_F(Encode, BurstRisesInItsOnsetQuarterAndFallsAfterItsEnd) {
    const size_t frames = 120 * 576;
    const size_t onset = 40 * 576 + 2 * 144 + 20, end = 100 * 576 + 144 + 20;
    std::vector<double> v(frames, 0.0);
    const auto noise = Noise(frames, 5000.0, 3);
    std::copy(noise.begin() + onset, noise.begin() + end, v.begin() + onset);
    WriteWav(in, 44100, 1, Frames({v}));
    const RunResult run = Run();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Block> blocks = ReadSideStream(side);
    ASSERT_EQ(blocks.size(), 120u);
    for (size_t i = 0; i < blocks.size(); i++) {
        SCOPED_TRACE(i);
        const TessorFrame& r = blocks[i].r;
        if (i == 40) {
            EXPECT_EQ(r.transient, 1);
            EXPECT_EQ(r.transientQuarter, 2);
        } else if (i == 100) {
            // The first quiet quarter; the stream's one bit does not tell a fall from a rise.
            EXPECT_EQ(r.transient, 1);
            EXPECT_EQ(r.transientQuarter, 2);
        } else {
            EXPECT_EQ(r.transient, 0);
        }
        if (i > 40 && i < 100) {
            EXPECT_GT(r.bandEnergy[0][3], 30);
        }
        if (i < 40 || i > 101) {
            EXPECT_EQ(r.bandEnergy[0][3], 0);
        }
    }
}

// ---------------------------------------------------------------- the low band

TEST_F(Encode, HalfRateLowBandHasNothingAboveTheQuarterRate) {
    // 5000 Hz passes; 12000, 16000 and 20000 Hz would alias to 10050, 6050 and 2050 Hz.
    const size_t frames = 44100;
    std::vector<double> v = Sine(frames, 5000.0 / 44100, 8000.0);
    for (double f : {12000.0, 16000.0, 20000.0}) v = Add(v, Sine(frames, f / 44100, 8000.0));
    WriteWav(in, 44100, 1, Frames({v}));
    ASSERT_EQ(Run().status, 0);
    const Wav w = ReadWav(low);
    ASSERT_EQ(w.rate, 22050);
    const double pass = Amplitude(w, 0, 5000.0 / 22050);
    EXPECT_NEAR(pass, 8000.0, 8000.0 * 0.002);
    for (double alias : {10050.0, 6050.0, 2050.0}) {
        EXPECT_LT(20 * std::log10(Amplitude(w, 0, alias / 22050) / pass), -70.0) << alias;
    }
}

TEST_F(Encode, FullRateLowBandIsCutAtTheLowBandEdge) {
    // -b 3 cuts at 11/32 of 44100 = 15159 Hz.
    const size_t frames = 44100;
    std::vector<double> v = Sine(frames, 5000.0 / 44100, 8000.0);
    v = Add(v, Sine(frames, 13000.0 / 44100, 8000.0));
    v = Add(v, Sine(frames, 17640.0 / 44100, 8000.0));
    WriteWav(in, 44100, 1, Frames({v}));
    ASSERT_EQ(Run("-b 3").status, 0);
    const Wav w = ReadWav(low);
    ASSERT_EQ(w.rate, 44100);
    ASSERT_EQ(w.frames(), frames);
    const double pass = Amplitude(w, 0, 5000.0 / 44100);
    EXPECT_NEAR(pass, 8000.0, 8000.0 * 0.012);
    EXPECT_NEAR(Amplitude(w, 0, 13000.0 / 44100), 8000.0, 8000.0 * 0.012);
    EXPECT_LT(20 * std::log10(Amplitude(w, 0, 17640.0 / 44100) / pass), -70.0);
}

// ---------------------------------------------------------------- delay

// The analysis of a run with -D n equals that of a run without it on the input delayed by n
// output samples, block for block and byte for byte.
TEST_F(Encode, DelayLagsTheAnalysisByWholeOutputSamples) {
    const size_t frames = 40000;
    std::vector<double> v = Add(Noise(frames, 2000.0, 5), Sine(frames, BinFrequency(190), 5000.0));
    for (size_t n = 0; n < 15000; n++) v[n] *= 0.01;  // a rise in the middle
    struct Case {
        const char* options;
        int delay;
        int analysisPerOutput;
    };
    const Case cases[] = {{"", 300, 2}, {"-b 2", 300, 1}, {"", 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.options << " -D " << c.delay);
        const std::vector<int16_t> x = Frames({v});
        std::vector<int16_t> shifted(size_t(c.delay) * c.analysisPerOutput, 0);
        shifted.insert(shifted.end(), x.begin(), x.end());

        WriteWav(in, 44100, 1, x);
        ASSERT_EQ(Run(c.options + std::string(" -D ") + std::to_string(c.delay)).status, 0);
        const std::vector<Block> delayed = ReadSideStream(side);
        const std::string delayedStream = ReadFile(side);
        const Wav delayedLow = ReadWav(low);
        ASSERT_EQ(Run(c.options).status, 0);
        const Wav plainLow = ReadWav(low);
        WriteWav(in, 44100, 1, shifted);
        ASSERT_EQ(Run(c.options).status, 0);
        const std::vector<Block> reference = ReadSideStream(side);

        ASSERT_EQ(delayed.size(), frames / 576);
        ASSERT_GE(reference.size(), delayed.size());
        size_t bytes = 0;
        for (size_t i = 0; i < delayed.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(delayed[i].length, reference[i].length);
            ASSERT_EQ(std::memcmp(&delayed[i].r, &reference[i].r, sizeof(TessorFrame)), 0);
            bytes += delayed[i].length;
        }
        EXPECT_EQ(delayedStream.substr(0, bytes), ReadFile(side).substr(0, bytes));
        // The low band itself is not delayed.
        EXPECT_EQ(delayedLow.samples, plainLow.samples);
    }
}

// ---------------------------------------------------------------- refusals and failures

TEST_F(Encode, SettingsOutOfRangeAreRefusedBeforeAnyFileIsOpened) {
    WriteWav(in, 44100, 1, std::vector<int16_t>(2000, 0));
    struct Case {
        const char* options;
        const char* message;
    };
    const Case cases[] = {
        {"-q 3", "Quantisation index 3 is out of range (0..2)\n"},
        {"-q -1", "Quantisation index -1 is out of range (0..2)\n"},
        {"-b 8", "Low band 8 is out of range (0..7, or negative for half-rate coding)\n"},
        {"-B 0", "High band 0 is out of range (1..7)\n"},
        {"-B 8", "High band 8 is out of range (1..7)\n"},
        {"-D -1", "Delay -1 is out of range (0..536870911)\n"},
        {"-D 2147483647", "Delay 2147483647 is out of range (0..536870911)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const RunResult run = Run(c.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(std::filesystem::exists(low));
        EXPECT_FALSE(std::filesystem::exists(side));
    }
}

// A header rate of 0 or less would leave the run without an output rate.
TEST_F(Encode, SampleRateBelowFourIsRefused) {
    for (int rate : {0, -44100, 3}) {
        SCOPED_TRACE(rate);
        WriteWav(in, rate, 1, std::vector<int16_t>(2000, 0));
        const RunResult run = Run();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("Sample rate " + std::to_string(rate) + " is out of range (4 Hz or more)\n"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(low));
    }
}

TEST_F(Encode, FilesThatCannotBeOpenedEndTheRun) {
    WriteWav(in, 44100, 1, std::vector<int16_t>(5000, 0));
    RunResult run = Tessor(dir, dir / "missing.wav " + low + " " + side);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Couldn't open \"" + dir / "missing.wav" + "\" for reading\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(low));

    // The output is opened first and stays empty; no statistic is printed.
    run = Tessor(dir, in + " " + low + " " + dir / "no/such/dir.ts");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Couldn't open \"" + dir / "no/such/dir.ts" + "\" for writing\n"), std::string::npos);
    EXPECT_EQ(run.err.find("Wrote"), std::string::npos);
    EXPECT_EQ(FileSize(low), 0);

    std::ofstream(dir / "junk.wav") << "this is not a sound file";
    run = Tessor(dir, dir / "junk.wav " + low + " " + side);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Couldn't read sample header\n"), std::string::npos) << run.err;

    WriteWav(in, 44100, 3, std::vector<int16_t>(3000, 0));
    run = Run();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Must not have more than 2 channels "), std::string::npos) << run.err;
}

// A full disk: each output that cannot take everything ends the run with a message and status 1.
TEST_F(Encode, WriteFailuresEndTheRunWithStatusOne) {
    WriteWav(in, 44100, 2, Frames({Noise(44100, 3000.0, 1), Noise(44100, 3000.0, 2)}));
    struct Case {
        const char* what;
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"low band", in + " /dev/full " + side, "Couldn't write \"/dev/full\" completely\n"},
        {"side stream", in + " " + low + " /dev/full", "Couldn't write \"/dev/full\" completely\n"},
        {"side stream on standard output", in + " " + low + " >/dev/full",
         "Couldn't write \"standard output\" completely\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = Tessor(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // A short input fits the stream buffers: the failure shows when they are flushed.
    WriteWav(in, 44100, 1, std::vector<int16_t>(100, 0));
    const RunResult run = Tessor(dir, in + " /dev/full " + side);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Couldn't write \"/dev/full\" completely\n"), std::string::npos) << run.err;
}

// The bit rate comes from the bytes handed to the stream, so a pipe gets the right figure too.
TEST_F(Encode, BitRateOfAPipedStreamAndOfAnEmptyOne) {
    WriteWav(in, 44100, 1, Frames({Noise(44100, 2000.0, 4)}));
    const std::string piped = dir / "piped.ts";
    RunResult run = Tessor(dir, in + " " + low + " | cat >" + piped);
    ASSERT_EQ(run.status, 0) << run.err;
    const long bytes = FileSize(piped);
    ASSERT_GT(bytes, 0);
    const double seconds = 76 * 576 / 44100.0;
    char want[100];
    std::snprintf(want, sizeof want, "Wrote %2.1f seconds (76 blocks) at %d bits/s\n", seconds,
                  int(8.0 * bytes / seconds + 0.5));
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    EXPECT_EQ(ReadSideStream(piped).size(), 76u);

    // Shorter than one block: the whole low band, no block, 0 bits/s.
    WriteWav(in, 44100, 1, std::vector<int16_t>(575, 100));
    run = Run();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Wrote 0.0 seconds (0 blocks) at 0 bits/s\n"), std::string::npos) << run.err;
    EXPECT_EQ(FileSize(side), 0);
    EXPECT_EQ(ReadWav(low).frames(), 287u);
}

// Sound files from sox in other containers and codings are read alike; the output coding follows
// the options.
TEST_F(Encode, SoxInputsInOtherFormats) {
    struct Case {
        const char* name;
        const char* soxCoding;
        const char* options;
        const char* inputLine;
        const char* outputLine;
    };
    const Case cases[] = {
        {"in.au", "-b 16 -e signed", "", " Input file is 16 linear bits @ 48000 Hz\n",
         "Output file is 16 linear bits @ 24000 Hz\n"},
        {"in8.wav", "-b 8 -e unsigned", "-l", " Input file is 8 linear bits @ 48000 Hz\n",
         "Output file is 32 linear bits @ 24000 Hz\n"},
        {"inu.wav", "-e u-law", "-u", " Input file is 8  u-law bits @ 48000 Hz\n",
         "Output file is 8  u-law bits @ 24000 Hz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir / c.name;
        const std::string sox = std::string("sox -n -r 48000 -c 2 ") + c.soxCoding + " " + name +
                                " synth 1 sine 15000 gain -6 2>/dev/null";
        ASSERT_EQ(std::system(sox.c_str()), 0);
        const RunResult run = Tessor(dir, std::string(c.options) + " " + name + " " + low + " " + side);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(std::string(c.inputLine) + c.outputLine), std::string::npos) << run.err;
        const std::vector<Block> blocks = ReadSideStream(side);
        ASSERT_EQ(blocks.size(), 48000u / 576);
        // 15000 Hz at 48000 Hz lies at bin 160. The 8-bit codings may add weaker lines of their own.
        for (size_t i = 1; i < blocks.size(); i++) {
            ASSERT_EQ(blocks[i].r.sinOn[0], 1) << i;
            EXPECT_EQ(blocks[i].r.sinFreq[0], 32) << i;
        }
    }
}

// A delay line the system cannot give ends the run with status 1 before any file is opened.
TEST_F(Encode, DelayLinesThatCannotBeAllocatedEndTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    WriteWav(in, 44100, 1, std::vector<int16_t>(2000, 0));
    // 4 x 100000000 doubles for the two channel slots: far beyond 1 GB of address space.
    const RunResult run = Tessor(dir, "-D 100000000 " + in + " " + low + " " + side, "ulimit -v 1000000; ");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Couldn't allocate memory for eED array.\n");
    EXPECT_FALSE(std::filesystem::exists(low));
}

}  // namespace
