// tessor-mp3 from end to end with real peers: sox makes the inputs, mpg123, ffmpeg, ffprobe and
// mp3val read the MP3s, lame makes plain MP3s, tessor-compare measures the rebuilt band.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ilmp3.h"
#include "sound_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Figure;
using fixture::ReadFile;
using fixture::TempDir;
using fixture::WriteFile;

const std::string program = TESSOR_MP3_BIN;

using Result = fixture::Captured;
constexpr auto Sh = fixture::Capture;
constexpr auto Q = fixture::Quote;

Result Mp3(const std::string& args) { return Sh(Q(program) + " " + args); }

long Samples(const std::string& wav) {
    std::string n = fixture::Output("soxi -s " + Q(wav) + " 2>/dev/null");
    return n.empty() ? -1 : std::atol(n.c_str());
}

// The MP3's frames as the walker gives them out (an ID3v2 tag in front is not looked past):
// where each starts, and its first ancillary byte (-1 for none).
struct WalkedAt {
    size_t offset;
    int firstAncillary;
};
std::vector<WalkedAt> WalkFrames(const Bytes& mp3) {
    std::vector<WalkedAt> frames;
    auto w = std::make_unique<Mp3Walker>();
    auto frame = std::make_unique<Mp3WalkFrame>();
    mp3WalkerInit(w.get());
    for (size_t pos = 0; pos < mp3.size();) {
        pos += mp3WalkerFeed(w.get(), mp3.data() + pos, uint32_t(mp3.size() - pos));
        for (int r; (r = mp3WalkerNext(w.get(), frame.get())) != mp3WalkMore;) {
            if (r != mp3WalkFrame) return frames;
            frames.push_back({size_t(frame->offset), frame->ancillaryLength ? frame->ancillary[0] : -1});
        }
    }
    return frames;
}

// Frames of the MP3 as mpg123 and as ffmpeg decode it.
long Mpg123Frames(const std::string& mp3, const std::string& wav) {
    return Sh("mpg123 -q -w " + Q(wav) + " " + Q(mp3)).status == 0 ? Samples(wav) : -1;
}
long FfmpegFrames(const std::string& mp3) {
    std::string n = fixture::Output("ffmpeg -v error -i " + Q(mp3) + " -f s16le -ac 1 - | wc -c");
    return std::atol(n.c_str()) / 2;
}

Result Compare(const std::string& original, const std::string& decoded) {
    return Sh(std::string(COMPARE_BIN) + " " + Q(original) + " " + Q(decoded));
}

// Files in a folder but the ones named: temporary names left behind show up here.
std::vector<std::string> Others(const std::string& folder, std::vector<std::string> known) {
    std::vector<std::string> others;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        bool isKnown = false;
        for (const std::string& k : known) isKnown = isKnown || k == name;
        if (!isKnown) others.push_back(name);
    }
    return others;
}

// Steady noise up to near the top: the side stream codes the whole upper half.
std::string Noise(int rate, int channels, const std::string& path, double seconds = 3) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "sox -R -n -r %d -c %d -b 16 %s synth %g whitenoise gain -12 sinc -%d", rate,
                  channels, Q(path).c_str(), seconds, rate * 465 / 1000);
    return cmd;
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    int rate;
    int channels;
    const char* format;  // of the input: wav or flac
    const char* options;
};

const RoundTrip roundTrips[] = {
    {32000, 1, "wav", "-b 48"},  {32000, 2, "flac", "--abr 56"}, {32000, 2, "wav", "-V 6"},
    {44100, 1, "flac", "-b 48"}, {44100, 2, "wav", "--abr 56"},  {44100, 2, "flac", "-V 6"},
    {44100, 2, "wav", ""},       {48000, 1, "wav", "-V 6"},      {48000, 2, "flac", "-b 48"},
    {48000, 2, "wav", "--abr 56"}, {44100, 2, "wav", "-V 2 -B 48"},
};

class RoundTrips : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTrips, ExactLengthNoLagUpperBandWithinThreeDecibelsAndPeersAgree) {
    const RoundTrip& c = GetParam();
    TempDir dir;
    const std::string in = dir / (std::string("in.") + c.format), ref = dir / "ref.wav", mp3 = dir / "out.mp3",
                      out = dir / "out.wav";
    ASSERT_EQ(Sh(Noise(c.rate, c.channels, in)).status, 0);
    ASSERT_EQ(Sh("sox " + Q(in) + " " + Q(ref)).status, 0);
    const long length = Samples(ref);
    Result r = Mp3("enc " + Q(in) + " " + Q(mp3) + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("side stream "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" bit/s, total "), std::string::npos) << r.out;
    r = Mp3("dec " + Q(mp3) + " " + Q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Samples(out), length);

    Result report = Compare(ref, out);
    ASSERT_EQ(report.status, 0) << report.out;
    EXPECT_EQ(Figure(report.out, "delay of the decoded file: "), 0) << report.out;
    EXPECT_LE(Figure(report.out, "upper band envelope error: "), 3.0) << report.out;

    // Players give back the low band at half the rate, exactly as long as the input.
    EXPECT_EQ(2 * Mpg123Frames(mp3, dir / "mpg123.wav"), length);
    EXPECT_EQ(2 * FfmpegFrames(mp3), length);
    Result check = Sh("mp3val " + Q(mp3));
    std::istringstream lines(check.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARNING") != std::string::npos) {
            EXPECT_NE(line.find("No supported tags"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TessorMp3, RoundTrips, testing::ValuesIn(roundTrips));

// ---------------------------------------------------------------- gap filling

// The demo's music-like signal: plucked chords, a cymbal-like burst every second and a sibilant.
std::string MusicLike(const TempDir& dir, const std::string& path) {
    std::string cmd, parts;
    const char* chords[] = {"220 277.18 329.63", "196 246.94 293.66", "174.61 220 261.63", "164.81 207.65 246.94"};
    for (int i = 0; i < 4; i++) {
        const std::string part = dir / ("chord" + std::to_string(i) + ".wav");
        std::string notes;
        for (std::istringstream words(chords[i]); words;) {
            std::string f;
            if (words >> f) notes += " pluck " + f;
        }
        cmd += "sox -n -r 44100 -c 2 -b 16 " + Q(part) + " synth 2" + notes + " gain -n -6 && ";
        parts += ' ';
        parts += Q(part);
    }
    const std::string chordsWav = dir / "chords.wav", cymbals = dir / "cymbals.wav", sibilant = dir / "sibilant.wav";
    cmd += "sox" + parts + " " + Q(chordsWav) + " && sox -n -r 44100 -c 2 -b 16 " + Q(cymbals) +
           " synth 1 whitenoise gain -14 highpass 5000 fade l 0.002 1 0.99 repeat 7 pad 0.4 0 && "
           "sox -n -r 44100 -c 2 -b 16 " + Q(sibilant) +
           " synth 0.35 whitenoise bandpass 8000 5000 fade h 0.06 0.35 0.12 gain -16 pad 3.2 4.45 && sox -m " +
           Q(chordsWav) + " " + Q(cymbals) + " " + Q(sibilant) + " -b 16 " + Q(path) + " trim 0 8 gain -n -3";
    return cmd;
}

// A half-rate MP3 codes nothing above its last scale-factor band, and a starved one stops lower
// still: gap filling brings the band under the side stream (0.227 to 0.25 of the rate) back to
// within 2 dB of the original, where without it the band reads more than 6 dB low; the full-band
// log-spectral distance drops with it.
TEST(TessorMp3, GapFillingBringsTheBandUnderTheSideStreamBack) {
    struct Case {
        const char* signal;
        int kbps;
    };
    const Case cases[] = {{"noise", 48}, {"noise", 64}, {"music", 48}, {"music", 64}};
    TempDir dir;
    const std::string noise = dir / "noise.wav", music = dir / "music.wav";
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 " + Q(noise) + " synth 6 pinknoise gain -8").status, 0);
    ASSERT_EQ(Sh(MusicLike(dir, music)).status, 0);
    for (const Case& c : cases) {
        const std::string in = c.signal == std::string("noise") ? noise : music;
        const std::string mp3 = dir / "a.mp3", filled = dir / "filled.wav", unfilled = dir / "unfilled.wav";
        const std::string name = std::string(c.signal) + " at " + std::to_string(c.kbps) + " kbit/s";
        ASSERT_EQ(Mp3("enc --kbps " + std::to_string(c.kbps) + " " + Q(in) + " " + Q(mp3)).status, 0) << name;
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(filled)).status, 0) << name;
        ASSERT_EQ(Mp3("dec --no-gap-fill " + Q(mp3) + " " + Q(unfilled)).status, 0) << name;
        const Result with = Compare(in, filled), without = Compare(in, unfilled);
        const double gap = Figure(with.out, "gap band 10010..11025 Hz energy: ");
        EXPECT_LE(std::fabs(gap), 2.0) << name << "\n" << with.out;
        EXPECT_LT(Figure(without.out, "gap band 10010..11025 Hz energy: "), -6.0) << name << "\n" << without.out;
        EXPECT_LT(Figure(with.out, "full-band log-spectral distance: "),
                  Figure(without.out, "full-band log-spectral distance: "))
            << name << "\n" << with.out << without.out;
    }
}

// Gap filling adds nothing where the side stream's lowest band holds next to nothing: a signal
// with nothing above 8 kHz (7 kHz; 6 kHz at 32000 Hz, where a quarter of the rate is 8 kHz)
// decodes bit for bit as without gap filling.
TEST(TessorMp3, GapFillingAddsNothingToASignalWithNothingAboveEightKilohertz) {
    struct Case {
        int rate, channels, cutHz, kbps;
    };
    const Case cases[] = {{44100, 2, 8000, 48}, {44100, 2, 8000, 64}, {48000, 1, 7000, 48}, {32000, 2, 6000, 64}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", filled = dir / "filled.wav",
                          unfilled = dir / "unfilled.wav";
        const std::string name = std::to_string(c.rate) + " Hz below " + std::to_string(c.cutHz) + " Hz at " +
                                 std::to_string(c.kbps) + " kbit/s";
        ASSERT_EQ(Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + Q(in) +
                     " synth 4 pinknoise gain -6 sinc -" + std::to_string(c.cutHz))
                      .status,
                  0);
        ASSERT_EQ(Mp3("enc --kbps " + std::to_string(c.kbps) + " " + Q(in) + " " + Q(mp3)).status, 0) << name;
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(filled)).status, 0) << name;
        ASSERT_EQ(Mp3("dec --no-gap-fill " + Q(mp3) + " " + Q(unfilled)).status, 0) << name;
        // The last block's analysis ends in the silence the encoder pads the unfinished block
        // with, and the cut to silence gives the side stream's lowest band a level there; the
        // last two blocks are left out.
        const Bytes a = ReadFile(filled), b = ReadFile(unfilled);
        ASSERT_EQ(a.size(), b.size()) << name;
        const size_t tail = 2 * size_t(c.rate == 32000 ? 384 : 576) * size_t(c.channels) * 2;
        ASSERT_GT(a.size(), tail) << name;
        EXPECT_TRUE(std::equal(a.begin(), a.end() - tail, b.begin())) << name;
    }
}

// The mean dB by which tessor-compare finds upper band b rebuilt too strong (+) or too weak (-),
// and the original's mean level there.
double BandBias(const std::string& report, int b, double* level) {
    const size_t line = report.find("  band " + std::to_string(b) + " ");
    const size_t at = line == std::string::npos ? line : report.find("rebuilt ", line);
    if (at == std::string::npos) return NAN;
    *level = Figure(report.substr(at), " dB at ");
    return std::atof(report.c_str() + at + 8);
}

// Faint upper bands under loud bass (a 100 Hz sine 3 dB under full scale) come back at their
// level: noise 70 to 83 dB under full scale per band, and a tone 76 dB under, within 2 dB at
// every rate. The format's own level rule expands such levels down: 8 dB weak at 70 dB under,
// 22 dB weak at 80 dB under.
TEST(TessorMp3, FaintUpperBandsUnderLoudBassComeBackAtTheirLevel) {
    struct Case {
        const char* name;
        int rate, channels;
        std::string upper;  // sox's synth of the faint part
        int firstBand, lastBand;
    };
    const Case cases[] = {
        {"noise 80 dB under, 44100 Hz stereo", 44100, 2, "whitenoise sinc 11466 gain -60", 1, 5},
        {"noise 73 dB under, 48000 Hz mono", 48000, 1, "whitenoise sinc 12480 gain -50", 1, 5},
        {"noise 82 dB under, 32000 Hz stereo", 32000, 2, "whitenoise sinc 8320 gain -60", 1, 5},
        {"a tone 76 dB under, 44100 Hz stereo", 44100, 2, "sine 14500 gain -70", 2, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", out = dir / "out.wav";
        ASSERT_EQ(Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + Q(in) +
                     " synth 3 " + c.upper + " synth 3 sine mix 100 gain -3")
                      .status,
                  0)
            << c.name;
        ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0) << c.name;
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0) << c.name;
        const Result report = Sh(std::string(COMPARE_BIN) + " -floor -100 " + Q(in) + " " + Q(out));
        for (int b = c.firstBand; b <= c.lastBand; b++) {
            double level = NAN;
            const double bias = BandBias(report.out, b, &level);
            EXPECT_LT(level, -65.0) << c.name << ", band " << b << "\n" << report.out;
            EXPECT_LE(std::fabs(bias), 2.0) << c.name << ", band " << b << "\n" << report.out;
        }
    }
}

// Steady signals come back at their level: the encoder's levels are calibrated for what the
// decoder's noise bands and interpolator give back. Noise in every band at once (white and pink,
// 23 to 63 dB under full scale, 44100 and 48000 Hz) within 0.3 dB in every coded band; tones, on
// an analysis bin and between two, near a quarter of the rate (where the interpolator falls) and
// higher up, within 0.3 dB on average over the levels of a level code's 2 dB step, each within
// 1.3 dB. Uncalibrated, bands 0 and 6 came back 0.7 to 1.0 dB weak and the tones 0.9 dB, 3 to
// 5 dB within a few bins of a quarter of the rate.
TEST(TessorMp3, SteadyNoiseAndTonesComeBackAtTheirLevel) {
    struct Case {
        const char* name;
        int rate, channels;
        std::string signal;  // sox's synth
        int firstBand, lastBand;  // the bands judged
    };
    const Case noises[] = {
        {"white noise 23 dB under, 44100 Hz stereo", 44100, 2, "whitenoise vol 0.5", 0, 6},
        {"white noise 63 dB under, 44100 Hz stereo", 44100, 2, "whitenoise vol 0.005", 0, 6},
        {"pink noise 58 dB under per band, 44100 Hz stereo", 44100, 2, "pinknoise vol 0.05", 0, 6},
        {"white noise 43 dB under, 48000 Hz mono", 48000, 1, "whitenoise vol 0.05", 0, 6},
    };
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", out = dir / "out.wav";
    // tessor-compare's report on the signal through enc and dec.
    auto report = [&](const Case& c) -> std::string {
        if (Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + Q(in) +
               " synth 6 " + c.signal)
                    .status != 0 ||
            Mp3("enc " + Q(in) + " " + Q(mp3)).status != 0 || Mp3("dec " + Q(mp3) + " " + Q(out)).status != 0)
            return "";
        return Sh(std::string(COMPARE_BIN) + " -floor -100 " + Q(in) + " " + Q(out)).out;
    };
    for (const Case& c : noises) {
        const std::string r = report(c);
        for (int b = c.firstBand; b <= c.lastBand; b++) {
            double level = NAN;
            EXPECT_LE(std::fabs(BandBias(r, b, &level)), 0.3) << c.name << ", band " << b << "\n" << r;
        }
    }
    // Tones at 44100 Hz, in analysis bins (44100 / 512 Hz) from a quarter of the rate: the bin's
    // index and the tone's offset from it.
    const double tones[][2] = {{2, 0.0}, {6, 0.5}, {9, 0.0}, {38, 0.5}, {62, 0.0}};
    for (const auto& tone : tones) {
        const double hz = (128 + tone[0] + tone[1]) * 44100.0 / 512.0;
        double sum = 0;
        const int steps = 5;
        for (int step = 0; step < steps; step++) {
            // 29 dB under full scale and a fifth of a code's step more at each step.
            const double vol = 0.05 * std::pow(10.0, -0.4 * step / 20.0);
            const Case c = {"tone", 44100, 2, "sine " + std::to_string(hz) + " vol " + std::to_string(vol), 0, 0};
            const std::string r = report(c);
            double level = NAN;
            const double rebuilt = BandBias(r, int(tone[0]) / 16, &level);
            EXPECT_LE(std::fabs(rebuilt), 1.3) << hz << " Hz at " << level << " dB\n" << r;
            sum += rebuilt;
        }
        EXPECT_LE(std::fabs(sum / steps), 0.3) << hz << " Hz";
    }
}

// An upper band that swells and fades (noise under a 5 Hz tremolo, over a steady low tone) is
// rebuilt in time with the original: the side stream's analysis runs half a window ahead of the
// low band, so its envelope follows within a quarter block, and the envelope error stays low. At
// the format's own timing the rebuilt envelope trails by 150 to 170 samples and the error is 0.4
// to 0.5 dB higher (2.65, 3.19 and 2.59 dB).
TEST(TessorMp3, AnUpperBandThatSwellsAndFadesIsRebuiltInTime) {
    struct Case {
        int rate, channels, fromHz;
        double error;
    };
    const Case cases[] = {{44100, 2, 11500, 2.4}, {48000, 1, 12500, 3.0}, {32000, 2, 8400, 2.4}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", out = dir / "out.wav";
        const std::string name = std::to_string(c.rate) + " Hz";
        ASSERT_EQ(Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + Q(in) +
                     " synth 4 whitenoise sinc " + std::to_string(c.fromHz) +
                     " gain -12 tremolo 5 100 synth 4 sine mix 300 gain -6")
                      .status,
                  0)
            << name;
        ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0) << name;
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0) << name;
        const Result report = Compare(in, out);
        EXPECT_LT(std::fabs(Figure(report.out, "upper band envelope lag: ")), 144) << name << "\n" << report.out;
        EXPECT_LE(Figure(report.out, "upper band envelope error: "), c.error) << name << "\n" << report.out;
    }
}

// The tools one by one fill the same gap: `tessor -d -g` on the low band as mpg123 decodes the
// MP3 (gapless) and the side stream twinet extracts from it gives what tessor-mp3 dec gives, sample
// for sample behind the filters' lag, which tessor-mp3 trims and tessor keeps; without -g it
// gives the plain decode, which differs.
TEST(TessorMp3, TessorDashGFillsTheGapAsTessorMp3DecDoes) {
    struct Case {
        int rate, channels;
    };
    const Case cases[] = {{44100, 2}, {48000, 1}, {32000, 2}};  // 32000 Hz: blocks of 384
    constexpr long lag = 150;  // output frames of the engine's filters
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", low = dir / "low.wav", side = dir / "side.ts",
                      filled = dir / "filled.wav", plain = dir / "plain.wav", dec = dir / "dec.wav";
    const std::string tessor = Q(TESSOR_BIN) + " -d ";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        ASSERT_EQ(Sh("sox -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " +
                     Q(in) + " synth 3 pinknoise gain -8")
                      .status,
                  0);
        ASSERT_EQ(Mp3("enc --kbps 48 " + Q(in) + " " + Q(mp3)).status, 0);
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(dec)).status, 0);
        ASSERT_EQ(Sh("mpg123 -q -w " + Q(low) + " " + Q(mp3)).status, 0);
        ASSERT_EQ(Sh(Q(TWINET_BIN) + " -inmp3 " + Q(mp3) + " -xts " + Q(side)).status, 0);
        ASSERT_EQ(Sh(tessor + "-g " + Q(low) + " " + Q(filled) + " " + Q(side)).status, 0);
        ASSERT_EQ(Sh(tessor + Q(low) + " " + Q(plain) + " " + Q(side)).status, 0);
        const auto pcm = [&](const std::string& wav) {
            EXPECT_EQ(Sh("sox " + Q(wav) + " -t s16 " + Q(wav + ".raw")).status, 0);
            return ReadFile(wav + ".raw");
        };
        const Bytes f = pcm(filled), p = pcm(plain), d = pcm(dec);
        const size_t skip = size_t(lag) * 2 * size_t(c.channels);
        ASSERT_EQ(f.size(), p.size());
        ASSERT_GT(f.size(), skip + d.size() / 2);
        const size_t n = std::min(f.size() - skip, d.size());
        EXPECT_TRUE(std::equal(f.begin() + long(skip), f.begin() + long(skip + n), d.begin()));
        EXPECT_NE(f, p);
    }
}

// ---------------------------------------------------------------- bit rates

// --kbps N is a budget for the whole file, side stream and tags included: at most N + 0.5 kbit/s,
// and most of it used, at every rate family and channel count. Four tones sweeping over pulsing
// noise make a side stream of 11 kbit/s, more than the 8 the low band's rate leaves it: a file is
// coded again with the low band a rate lower, and a pipe, which cannot be read again, goes over
// the budget and says so.
TEST(TessorMp3, KbpsBoundsTheTotalBitRate) {
    struct Case {
        const char* signal;
        int rate, channels, kbps;
        bool piped;
    };
    const Case cases[] = {
        {"music", 44100, 2, 40, false}, {"music", 44100, 2, 64, false}, {"music", 48000, 2, 96, false},
        {"music", 32000, 1, 48, false}, {"music", 48000, 2, 56, true},  {"tones", 48000, 2, 64, false},
        {"tones", 44100, 2, 48, false}, {"tones", 48000, 2, 64, true},
    };
    TempDir dir;
    const std::string music = dir / "music.wav", tones = dir / "tones.wav", in = dir / "in.wav", mp3 = dir / "a.mp3";
    ASSERT_EQ(Sh(MusicLike(dir, music)).status, 0);
    ASSERT_EQ(Sh("sox -n -r 48000 -c 2 -b 16 " + Q(tones) +
                 " synth 4 sine 12000-23000 sine 23000-13000 sine 14000-18000 sine 16000-21000 whitenoise"
                 " tremolo 13 100 vol 0.3")
                  .status,
              0);
    for (const Case& c : cases) {
        const std::string name = std::string(c.signal) + " at " + std::to_string(c.rate) + " Hz, " +
                                 std::to_string(c.channels) + " channels, --kbps " + std::to_string(c.kbps) +
                                 (c.piped ? ", piped" : "");
        const std::string source = c.signal == std::string("music") ? music : tones;
        ASSERT_EQ(Sh("sox " + Q(source) + " -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " +
                     Q(in))
                      .status,
                  0)
            << name;
        const std::string enc = Q(program) + " enc --kbps " + std::to_string(c.kbps);
        Result r = Sh(c.piped ? "cat " + Q(in) + " | " + enc + " - " + Q(mp3) : enc + " " + Q(in) + " " + Q(mp3));
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
        const double seconds = double(Samples(in)) / c.rate;
        const double kbps = double(ReadFile(mp3).size()) * 8 / seconds / 1000;
        const bool over = c.piped && source == tones;
        EXPECT_EQ(kbps <= c.kbps + 0.5, !over) << name << ": " << kbps << " kbit/s\n" << r.out;
        EXPECT_EQ(r.out.find("over --kbps") != std::string::npos, over) << name << "\n" << r.out;
        const bool again = r.out.find("coded again with the low band at") != std::string::npos;
        EXPECT_EQ(again, source == tones && !c.piped) << name << "\n" << r.out;
        EXPECT_GT(kbps, 0.75 * c.kbps) << name << "\n" << r.out;
    }
}

// The low band keeps its whole band up to the side stream's edge, so the band below it is not a
// hole; and an odd length, other rates and sample formats come back as they went in.
TEST(TessorMp3, BandBelowOddLengthsAndOtherRates) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", out = dir / "a.wav";
    ASSERT_EQ(Sh(Noise(44100, 2, in)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3) + " --kbps 48").status, 0);
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0);
    Result report = Compare(in, out);
    EXPECT_LE(Figure(report.out, "band below 7497..11025 Hz: "), 3.0) << report.out;

    struct Case {
        const char* sox;  // output options of sox for the input
        int rate;         // the rate coded
        const char* closing;
    } cases[] = {
        {"-r 44100 -b 24", 44100, ""},
        {"-r 44100 -e floating-point -b 32", 44100, ""},
        {"-r 22050", 44100, ", converted from 22050 Hz to 44100 Hz"},
        {"-r 96000", 48000, ", converted from 96000 Hz to 48000 Hz"},
        {"-r 8000", 48000, ", converted from 8000 Hz to 48000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sox);
        const std::string src = dir / "src.wav", conv = dir / "conv.wav";
        ASSERT_EQ(Sh("sox -R -n " + std::string(c.sox) + " -c 2 " + Q(src) + " synth 1.0 pinknoise gain -8").status, 0);
        Result r = Mp3("enc " + Q(src) + " " + Q(mp3));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string(c.closing) + "\n"), std::string::npos) << r.out;
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0);
        EXPECT_EQ(std::atoi(fixture::Output("soxi -r " + Q(out)).c_str()), c.rate);
        if (std::string(c.closing).empty()) {
            EXPECT_EQ(Samples(out), Samples(src));
        }
    }
    ASSERT_EQ(Sh("sox -R -n -r 44100 -c 1 -b 16 " + Q(in) + " synth 1.0000227 pinknoise gain -8").status, 0);
    ASSERT_EQ(Samples(in) % 2, 1);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0);
    EXPECT_EQ(Samples(out), Samples(in));
}

// 16-bit samples are read as they are; in wider or other containers the same values code the
// same MP3 (sox widens them without changing a value; its comment would become a tag).
TEST(TessorMp3, SameSamplesInOtherContainersCodeTheSame) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "in.mp3";
    ASSERT_EQ(Sh(Noise(44100, 2, in, 1.5)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    const Bytes want = ReadFile(mp3);
    struct Case {
        const char* sox;  // output options
        const char* name;
    } cases[] = {{"-b 24", "x24.wav"}, {"-e floating-point -b 32", "xf.wav"}, {"--comment ''", "x.flac"}, {"", "x.aiff"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string other = dir / c.name;
        ASSERT_EQ(Sh("sox " + Q(in) + " " + c.sox + " " + Q(other)).status, 0);
        ASSERT_EQ(Mp3("enc " + Q(other) + " " + Q(dir / "x.mp3")).status, 0);
        EXPECT_TRUE(ReadFile(dir / "x.mp3") == want);
    }
}

// ---------------------------------------------------------------- tags, formats out

TEST(TessorMp3, TagsFromTheInputAndTheOptionsAreReadByFfprobe) {
    TempDir dir;
    const std::string in = dir / "in.flac", mp3 = dir / "t.mp3";
    ASSERT_EQ(Sh("sox -R -n -r 44100 -c 2 " + Q(in) +
                 " synth 1 pinknoise gain -8 && metaflac --set-tag=TITLE=Own --set-tag=ARTIST=Band "
                 "--set-tag=ALBUM=Record " + Q(in) + " 2>/dev/null || sox -R -n -r 44100 -c 2 --comment "
                 "'TITLE=Own' " + Q(in) + " synth 1 pinknoise gain -8")
                  .status,
              0);
    Result r = Mp3("enc " + Q(in) + " " + Q(mp3) + " --tt Given --ty 2024 --tn 3 --tg Rock --tc hello");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string tags = fixture::Output("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(mp3));
    for (const char* expected : {"TAG:title=Given", "TAG:date=2024", "TAG:track=3", "TAG:genre=Rock", "TAG:comment=hello"})
        EXPECT_NE(tags.find(expected), std::string::npos) << expected << "\n" << tags;
    if (fixture::Shell("command -v metaflac >/dev/null") == 0) {
        EXPECT_NE(tags.find("TAG:artist=Band"), std::string::npos) << tags;
    }
    Result check = Sh("mp3val " + Q(mp3));
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    // The tags do not move the audio: the decode is as long as the input.
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(dir / "t.wav")).status, 0);
    EXPECT_EQ(Samples(dir / "t.wav"), 44100);
}

TEST(TessorMp3, DecodeFormats) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3";
    ASSERT_EQ(Sh(Noise(48000, 2, in, 1)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(dir / "16.wav")).status, 0);
    struct Case {
        const char* option;
        const char* encoding;  // as soxi names it
    } cases[] = {{"-l", "Signed Integer PCM"}, {"--float", "Floating Point PCM"}};
    for (const Case& c : cases) {
        const std::string out = dir / (std::string(c.option + 1) + ".wav");
        ASSERT_EQ(Mp3("dec " + std::string(c.option) + " " + Q(mp3) + " " + Q(out)).status, 0);
        EXPECT_EQ(fixture::Output("soxi -e " + Q(out)), std::string(c.encoding) + "\n") << c.option;
        EXPECT_EQ(std::atoi(fixture::Output("soxi -b " + Q(out)).c_str()), 32) << c.option;
        EXPECT_EQ(Samples(out), 48000) << c.option;
        // The same samples, in other words.
        EXPECT_EQ(fixture::Output("sox -D " + Q(out) + " -b 16 -t raw - | md5sum"),
                  fixture::Output("sox " + Q(dir / "16.wav") + " -t raw - | md5sum"))
            << c.option;
    }
    ASSERT_EQ(Mp3("dec --raw " + Q(mp3) + " " + Q(dir / "a.raw")).status, 0);
    EXPECT_EQ(ReadFile(dir / "a.raw").size(), 48000u * 4);
}

// ---------------------------------------------------------------- refusals

// Settings that would change the low band's rate or channels, or leave no room for the side
// stream, are refused before anything is written.
TEST(TessorMp3, RefusedSettingsSayWhyAndWriteNothing) {
    TempDir dir;
    const std::string stereo = dir / "stereo.wav", mono = dir / "mono.wav", six = dir / "six.wav",
                      text = dir / "text.wav";
    ASSERT_EQ(Sh(Noise(48000, 2, stereo, 0.5)).status, 0);
    ASSERT_EQ(Sh(Noise(44100, 1, mono, 0.5)).status, 0);
    ASSERT_EQ(Sh("sox -R -n -r 44100 -c 6 " + Q(six) + " synth 0.2 pinknoise").status, 0);
    WriteFile(text, Bytes{'n', 'o', ' ', 'a', 'u', 'd', 'i', 'o', '\n'});
    struct Case {
        std::string args;
        const char* message;
        int status;
    } cases[] = {
        {"enc " + Q(stereo) + " OUT -m m", "only -m s (stereo) and -m j (joint stereo)", 2},
        {"enc " + Q(stereo) + " OUT --resample 16", "--resample would resample the low band", 2},
        {"enc " + Q(stereo) + " OUT -V 9 --lowpass 9", "--lowpass would cut the low band", 2},
        {"enc " + Q(stereo) + " OUT -s 16", "-s would set the low band's rate", 2},
        {"enc " + Q(stereo) + " OUT -a", "-a would code a stereo input as a mono MP3", 2},
        {"enc " + Q(stereo) + " OUT -b 160", "-b 160 would leave frames no room for the side stream", 2},
        {"enc " + Q(stereo) + " OUT -b 320", "-b 320 would leave frames no room for the side stream", 2},
        {"enc " + Q(stereo) + " OUT --abr 144", "use --abr 128 or less", 2},
        {"enc " + Q(stereo) + " OUT -b 50", "whose frames have 8, 16, 24", 2},
        {"enc " + Q(stereo) + " OUT -V 4 -B 50", "the largest frame of ABR or VBR is one of", 2},
        {"enc " + Q(stereo) + " OUT --abr 64 -B 160", "-B 160 would leave frames no room", 2},
        {"enc " + Q(stereo) + " OUT --kbps 400", "--kbps takes the total bit rate", 2},
        {"enc " + Q(stereo) + " OUT -V 10", "-V takes a VBR quality", 2},
        {"enc " + Q(stereo) + " OUT --nores", "--nores would leave frames no reservoir", 2},
        {"enc " + Q(mono) + " OUT -m q", "only -m s (stereo) and -m j", 2},
        {"enc " + Q(six) + " OUT", "has 6 channels; tessor-mp3 codes mono or stereo", 1},
        {"enc " + Q(text) + " OUT", "cannot read", 1},
        {"enc " + Q(dir / "missing.wav") + " OUT", "cannot read", 1},
        {"dec " + Q(text) + " OUT", "holds no MP3 frame", 1},
        {"dec " + Q(dir / "missing.mp3") + " OUT", "cannot read", 1},
        {"dec OUT -e", "unknown dec option \"-e\"", 2},
        {"enc " + Q(stereo) + " " + Q(stereo), "is the input", 1},
        {"enc " + Q(stereo) + " " + Q(dir / ""), "is a folder", 1},
    };
    const std::vector<std::string> inputs = {"stereo.wav", "mono.wav", "six.wav", "text.wav"};
    for (Case c : cases) {
        const std::string out = dir / "out.mp3";
        for (size_t at; (at = c.args.find("OUT")) != std::string::npos;) c.args.replace(at, 3, Q(out));
        Result r = Mp3(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_TRUE(Others(dir / "", inputs).empty()) << c.args;
    }
    EXPECT_EQ(Samples(stereo), 24000);  // the input named as output is untouched
    EXPECT_EQ(Mp3("-h").status, 0);
    EXPECT_NE(Mp3("enc -h").out.find("Usage: tessor-mp3 enc"), std::string::npos);
}

// ---------------------------------------------------------------- streams

TEST(TessorMp3, PipedEncodeAndDecodeGiveTheFileFormsOutputAndStartNoProgram) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", out = dir / "a.wav", piped = dir / "p.wav";
    ASSERT_EQ(Sh(Noise(44100, 2, in, 2.5)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(out)).status, 0);
    Result r = Sh("(cat " + Q(in) + " | " + Q(program) + " enc - - | " + Q(program) + " dec - - > " + Q(piped) + ")");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(piped), ReadFile(out));
    // The piped MP3 alone: its tag frame was planned from the WAV header's length.
    r = Sh("cat " + Q(in) + " | " + Q(program) + " enc - - | cat > " + Q(dir / "p.mp3"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(2 * FfmpegFrames(dir / "p.mp3"), Samples(in));
    // ... and its byte count and seek table from the low band's own rate, so that players give the
    // file form's duration and seek where they should.
    for (const char* setting : {"", "-b 128", "--abr 96", "-b 24"}) {
        const std::string p = dir / "p.mp3", f = dir / "f.mp3";
        ASSERT_EQ(Sh("cat " + Q(in) + " | " + Q(program) + " enc " + setting + " - - | cat > " + Q(p)).status, 0);
        ASSERT_EQ(Mp3("enc " + std::string(setting) + " " + Q(in) + " " + Q(f)).status, 0);
        // The Xing fields: flags, frames, bytes, then the seek table of 100 steps.
        auto xing = [](const Bytes& bytes) {
            const std::string text(bytes.begin(), bytes.end());
            const size_t tag = std::min(text.find("Info"), text.find("Xing"));
            return tag + 116 < bytes.size() ? Bytes(bytes.begin() + long(tag) + 12, bytes.begin() + long(tag) + 116)
                                            : Bytes();
        };
        const Bytes piped = ReadFile(p), fields = xing(piped), fileFields = xing(ReadFile(f));
        ASSERT_EQ(fields.size(), 104u) << setting;
        ASSERT_EQ(fileFields.size(), 104u) << setting;
        const double planned = double(fields[0]) * (1 << 24) + fields[1] * (1 << 16) + fields[2] * 256 + fields[3];
        EXPECT_NEAR(planned, double(piped.size()), 0.1 * double(piped.size())) << setting;
        int worst = 0;  // steps of the seek table, in 256ths of the stream
        for (int i = 4; i < 104; ++i) worst = std::max(worst, std::abs(int(fields[i]) - int(fileFields[i])));
        EXPECT_LE(worst, 8) << setting;
        const std::string duration = "ffprobe -v error -show_entries format=duration -of csv=p=0 ";
        EXPECT_NEAR(std::atof(fixture::Output(duration + Q(p)).c_str()),
                    std::atof(fixture::Output(duration + Q(f)).c_str()), 0.03)
            << setting;
    }
    // dec writes while its input still arrives: a header and the first samples are out before the
    // input ends (the writer half of the pipe is held open by sleep).
    r = Sh("(cat " + Q(mp3) + "; sleep 3) | " + Q(program) + " dec - - | head -c 4096 | wc -c");
    EXPECT_EQ(std::atoi(r.out.c_str()), 4096) << r.out;

    if (fixture::Shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
    for (const std::string& args : {"enc " + Q(in) + " " + Q(dir / "s.mp3"), "dec " + Q(mp3) + " " + Q(dir / "s.wav")}) {
        // LeakSanitizer cannot run under ptrace: a sanitizer build is traced without it.
        r = Sh("ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=execve -o " + Q(dir / "trace") + " " + Q(program) +
               " " + args);
        ASSERT_EQ(r.status, 0) << r.out;
        Bytes trace = ReadFile(dir / "trace");
        std::string text(trace.begin(), trace.end());
        size_t calls = 0;
        for (size_t at = 0; (at = text.find("execve(", at)) != std::string::npos; ++at) ++calls;
        EXPECT_EQ(calls, 1u) << text;  // the program itself
    }
}

// An output named through a symbolic link replaces the file it points at and keeps the link; a
// named pipe (or a device, such as /dev/stdout) is written directly, not replaced by a file renamed
// onto its name, and gets what standard output gets.
TEST(TessorMp3, OutputsThroughLinksAndPipesKeepWhatTheNameIs) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3";
    ASSERT_EQ(Sh(Noise(44100, 2, in, 1.5)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    struct Case {
        const char *mode, *input, *ending;
    };
    const Case cases[] = {{"enc", "in.wav", ".mp3"}, {"dec", "a.mp3", ".wav"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string source = dir / c.input, fileForm = dir / (std::string("file") + c.ending),
                          pipeForm = dir / (std::string("pipe") + c.ending), real = dir / (std::string("real") + c.ending),
                          link = dir / (std::string("link") + c.ending), fifo = dir / "fifo", got = dir / "got";
        const std::string run = Q(program) + " " + c.mode + " " + Q(source) + " ";
        ASSERT_EQ(Sh(run + Q(fileForm)).status, 0);
        ASSERT_EQ(Sh(run + "- | cat > " + Q(pipeForm)).status, 0);

        WriteFile(real, Bytes{'o', 'l', 'd'});
        std::filesystem::remove(link);
        std::filesystem::create_symlink(real, link);
        ASSERT_EQ(Sh(run + Q(link)).status, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(ReadFile(real), ReadFile(fileForm));

        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // A reader that gives up after a while, so that a fifo replaced by a file fails the test
        // instead of hanging it.
        Result r = Sh("timeout 30 cat " + Q(fifo) + " > " + Q(got) + " & " + run + Q(fifo) + "; s=$?; wait; exit $s");
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(ReadFile(got), ReadFile(pipeForm));
    }
}

// ---------------------------------------------------------------- damaged and other inputs

// A length at which an MP3 ends inside a frame, near `at`: 20 bytes past the header of the frame
// (behind an ID3v2 tag) that holds byte `at`. A cut at a frame's end leaves a whole, shorter file.
size_t InsideAFrame(const Bytes& mp3, size_t at) {
    size_t start = 0;
    if (mp3.size() >= 10 && mp3[0] == 'I' && mp3[1] == 'D' && mp3[2] == '3')
        start = 10 + (size_t(mp3[6]) << 21 | size_t(mp3[7]) << 14 | size_t(mp3[8]) << 7 | mp3[9]);
    auto w = std::make_unique<Mp3Walker>();
    auto frame = std::make_unique<Mp3WalkFrame>();
    mp3WalkerInit(w.get());
    size_t header = start;
    for (size_t pos = start; pos < mp3.size() && header + 20 <= at;) {
        pos += mp3WalkerFeed(w.get(), mp3.data() + pos, uint32_t(mp3.size() - pos));
        for (int r; (r = mp3WalkerNext(w.get(), frame.get())) != mp3WalkMore;) {
            if (r != mp3WalkFrame) return at;
            if (start + frame->offset <= at) header = start + size_t(frame->offset);
        }
    }
    return header + 20;
}

TEST(TessorMp3, CutDamagedJoinedPlainAndForeignInputs) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "a.mp3", full = dir / "full.wav", mono = dir / "mono.wav";
    ASSERT_EQ(Sh(Noise(44100, 2, in, 4)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3) + " -b 48").status, 0);
    ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(full)).status, 0);
    const Bytes bytes = ReadFile(mp3);
    Bytes cut(bytes.begin(), bytes.begin() + long(InsideAFrame(bytes, bytes.size() / 2)));
    Bytes damaged = bytes;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) damaged[i] ^= 0xA5;
    Bytes joined = bytes;
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    WriteFile(dir / "cut.mp3", cut);
    WriteFile(dir / "damaged.mp3", damaged);
    WriteFile(dir / "joined.mp3", joined);
    // Junk or zeros before the first frame: the tag frame behind them is a tag frame all the same
    // (before, it went to the decoders as a frame, and the file decoded as a plain MP3).
    for (const char* lead : {"leadjunk", "leadzeros"}) {
        Bytes led(300, 0);
        if (lead[4] == 'j')
            for (size_t i = 0; i < led.size(); ++i) led[i] = uint8_t((i * 53 + 7) % 255);
        led.insert(led.end(), bytes.begin(), bytes.end());
        WriteFile(dir / (std::string(lead) + ".mp3"), led);
    }
    // Junk after the third frame holding a header that libmpg123 decodes as a frame of MPEG-2
    // Layer II at 24000 Hz in mono, before the stream is known to carry a side stream (before,
    // its format was taken for the stream's, and the stream's own refused as a change).
    Bytes stray;
    for (int i = 0; i < 300; ++i) stray.push_back(uint8_t((i * 71 + 3) % 255));
    const Bytes strayHeader = {0xFF, 0xF5, 0x84, 0xC0};
    std::copy(strayHeader.begin(), strayHeader.end(), stray.begin() + 50);
    ASSERT_EQ(Sh("lame --quiet -b 128 " + Q(in) + " " + Q(dir / "plain.mp3")).status, 0);
    // With CRCs: lame's tag frame holds "Info" behind the side information all the same.
    ASSERT_EQ(Sh("lame --quiet -b 128 -p " + Q(in) + " " + Q(dir / "crc.mp3")).status, 0);
    // A mono side stream in a stereo MP3.
    ASSERT_EQ(Sh(Noise(44100, 1, mono, 4)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(mono) + " " + Q(dir / "mono.mp3")).status, 0);
    ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -inmp3 " + Q(dir / "mono.mp3") + " -xts " + Q(dir / "mono.ts")).status, 0);
    ASSERT_EQ(Sh("lame --quiet -b 48 --resample 22.05 " + Q(in) + " " + Q(dir / "st.mp3")).status, 0);
    ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -ints " + Q(dir / "mono.ts") + " -inmp3 " + Q(dir / "st.mp3") + " -of " +
                 Q(dir / "foreign.mp3"))
                  .status,
              0);
    // A side stream of blocks of 384 (made at 32000 Hz) in a 22050 Hz MP3.
    ASSERT_EQ(Sh(Noise(32000, 2, dir / "in32.wav", 4)).status, 0);
    ASSERT_EQ(Sh(std::string(TESSOR_BIN) + " " + Q(dir / "in32.wav") + " " + Q(dir / "low32.wav") + " " +
                 Q(dir / "short.ts"))
                  .status != 255,
              true);
    ASSERT_EQ(Sh(std::string(TWINET_BIN) + " -ints " + Q(dir / "short.ts") + " -inmp3 " + Q(dir / "st.mp3") + " -of " +
                 Q(dir / "otherblocks.mp3"))
                  .status,
              0);
    // Cut at its start: the first quarter of the bytes gone, the stream starts inside a frame, and
    // its first fat block is gone with them.
    WriteFile(dir / "headcut.mp3", Bytes(bytes.begin() + long(bytes.size() / 4), bytes.end()));
    // Without a tag frame the low band is taken to have libmp3lame's delay, which the decoder's
    // synthesis delay adds to.
    // Garbage between two frames in the middle (no 0xFF in it, so that no decoder takes a header
    // from it): mpg123 plays every frame, and so must the full band.
    const std::vector<WalkedAt> frames = WalkFrames(bytes);
    ASSERT_GT(frames.size(), 40u);
    Bytes garbage;
    for (int i = 0; i < 300; ++i) garbage.push_back(uint8_t((i * 37 + 11) % 255));
    for (size_t k : {size_t(0), size_t(3)}) {
        Bytes between = bytes;
        between.insert(between.begin() + long(frames[frames.size() / 2 + k].offset), garbage.begin(), garbage.end());
        WriteFile(dir / ("between" + std::to_string(k) + ".mp3"), between);
    }
    Bytes early = bytes;
    early.insert(early.begin() + long(frames[3].offset), stray.begin(), stray.end());
    WriteFile(dir / "strayearly.mp3", early);
    const long betweenLength[] = {2 * Mpg123Frames(dir / "between0.mp3", dir / "between.mpg123.wav"),
                                  2 * Mpg123Frames(dir / "between3.mp3", dir / "between.mpg123.wav")};
    // A cut start that ends before the next fat block: no block can be read, the low band plays.
    WriteFile(dir / "headtiny.mp3", Bytes(bytes.begin() + long(bytes.size() / 4), bytes.begin() + long(bytes.size() / 3)));
    const long headtinyLength = Mpg123Frames(dir / "headtiny.mp3", dir / "headtiny.mpg123.wav");
    const long headcutLength = 2 * (Mpg123Frames(dir / "headcut.mp3", dir / "headcut.mpg123.wav") - 576 - 529);
    const long length = Samples(in);
    struct Case {
        const char* name;
        int status;
        const char* message;
        long low, high;  // the output's length in frames
    } cases[] = {
        {"headcut.mp3", 0, "full band, ", headcutLength, headcutLength},
        {"headtiny.mp3", 0, "carries no side stream: decoded as a plain MP3", headtinyLength, headtinyLength},
        {"between0.mp3", 0, "damage: ", betweenLength[0], betweenLength[0]},
        {"between3.mp3", 0, "damage: ", betweenLength[1], betweenLength[1]},
        {"cut.mp3", 0, "the input is cut short", length / 2 - 6000, length / 2 + 6000},
        {"damaged.mp3", 0, "damage: ", length - 6000, length},
        {"joined.mp3", 0, "full band", 2 * length, 2 * length + 6000},
        {"leadjunk.mp3", 0, "full band, 4.0 s at 44100 Hz; damage: 1 frames", length, length},
        {"leadzeros.mp3", 0, "full band, 4.0 s at 44100 Hz; damage: 1 frames", length, length},
        {"strayearly.mp3", 0, "full band, ", length - 3 * 1152, length},
        {"plain.mp3", 0, "carries no side stream: decoded as a plain MP3", length, length},
        {"crc.mp3", 0, "carries no side stream: decoded as a plain MP3", length, length},
        {"foreign.mp3", 1, "the side stream is not for the MP3's 2 channels", -1, -1},
        {"otherblocks.mp3", 1, "the side stream has blocks of 384 samples, which do not belong to a 22050 Hz MP3", -1,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string(c.name) + ".wav");
        Result r = Mp3("dec " + Q(dir / c.name) + " " + Q(out));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        if (c.low < 0) {
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        const long got = Samples(out);
        EXPECT_GE(got, c.low);
        EXPECT_LE(got, c.high);
    }
    // The part before the cut is the file form's, sample for sample; after the damage the upper
    // band is back in step: the second half of the damaged decode matches the whole decode's.
    std::string first = fixture::Output("sox " + Q(dir / "cut.mp3.wav") + " -t raw - trim 0 40000s | md5sum");
    EXPECT_EQ(first, fixture::Output("sox " + Q(full) + " -t raw - trim 0 40000s | md5sum"));
    ASSERT_EQ(Sh("sox " + Q(in) + " " + Q(dir / "tail.wav") + " trim 3.0").status, 0);
    ASSERT_EQ(Sh("sox " + Q(dir / "damaged.mp3.wav") + " " + Q(dir / "dtail.wav") + " trim " +
                 std::to_string(3.0 - double(length - Samples(dir / "damaged.mp3.wav")) / 44100))
                  .status,
              0);
    Result report = Compare(dir / "tail.wav", dir / "dtail.wav");
    EXPECT_LE(Figure(report.out, "upper band envelope error: "), 3.0) << report.out;
    // Behind the garbage between frames the upper band stays in step with the whole decode's.
    ASSERT_EQ(Sh("sox " + Q(full) + " " + Q(dir / "wtail.wav") + " trim 2.5").status, 0);
    ASSERT_EQ(Sh("sox " + Q(dir / "between0.mp3.wav") + " " + Q(dir / "btail.wav") + " trim 2.5").status, 0);
    report = Compare(dir / "wtail.wav", dir / "btail.wav");
    EXPECT_LE(Figure(report.out, "upper band envelope error: "), 1.0) << report.out;
    // Behind the first fat block met after the cut, the upper band is back in step with the
    // whole decode's: the cut decode starts as many output frames later as twice the low-band
    // frames that mpg123 no longer gives.
    ASSERT_EQ(Sh("mpg123 -q --no-gapless -w " + Q(dir / "nogapless.wav") + " " + Q(mp3)).status, 0);
    const long gone = Samples(dir / "nogapless.wav") - Samples(dir / "headcut.mpg123.wav");
    ASSERT_EQ(Sh("sox " + Q(full) + " " + Q(dir / "ftail.wav") + " trim " + std::to_string(2 * gone + 66150) + "s 44100s")
                  .status,
              0);
    ASSERT_EQ(Sh("sox " + Q(dir / "headcut.mp3.wav") + " " + Q(dir / "htail.wav") + " trim 66150s 44100s").status, 0);
    report = Compare(dir / "ftail.wav", dir / "htail.wav");
    EXPECT_LE(Figure(report.out, "upper band envelope error: "), 3.0) << report.out;
}

// The first audio frames of a combined file dropped behind its tag frame, which still tells the
// full band's length: the side stream starts with lean blocks. Some of them (counter 0) read as
// blocks for no channels before a fat block has told the stream's; they are lost blocks, and the
// file decodes with its upper band from the next fat block on.
TEST(TessorMp3, LeanBlocksBeforeTheFirstFatBlock) {
    TempDir dir;
    struct Case {
        int channels;
    } cases[] = {{1}, {2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string in = dir / "in.wav", mp3 = dir / "a.mp3";
        ASSERT_EQ(Sh(Noise(44100, c.channels, in, 4)).status, 0);
        ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3) + " -b 48").status, 0);
        const Bytes bytes = ReadFile(mp3);
        const std::vector<WalkedAt> frames = WalkFrames(bytes);
        ASSERT_GT(frames.size(), 40u);
        int tried = 0;
        // Frame 0 is the tag frame; a fat block opens frame 1 and comes back 33 frames later.
        for (size_t k = 2; k < 34; ++k) {
            if (frames[k].firstAncillary < 0 || frames[k].firstAncillary >> 6 != 0) continue;
            ++tried;
            Bytes dropped(bytes.begin(), bytes.begin() + long(frames[1].offset));
            dropped.insert(dropped.end(), bytes.begin() + long(frames[k].offset), bytes.end());
            WriteFile(dir / "dropped.mp3", dropped);
            Result r = Mp3("dec " + Q(dir / "dropped.mp3") + " " + Q(dir / "out.wav"));
            EXPECT_EQ(r.status, 0) << "from frame " << k << ": " << r.out;
            EXPECT_NE(r.out.find("full band, "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" blocks lost"), std::string::npos) << r.out;
        }
        EXPECT_GT(tried, 5);
    }
}

// ---------------------------------------------------------------- many files, failures

TEST(TessorMp3, ManyInputsIntoAFolderWithJobs) {
    TempDir dir;
    const std::string folder = dir / "mp3";
    mkdir(folder.c_str(), 0755);
    std::string inputs;
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_EQ(Sh(Noise(44100, 2, dir / (std::string(name) + ".wav"), 0.7)).status, 0);
        inputs += " " + Q(dir / (std::string(name) + ".wav"));
    }
    Result r = Mp3("enc -j 2 -o " + Q(folder) + inputs + " " + Q(dir / "missing.wav"));
    EXPECT_EQ(r.status, 1) << r.out;  // one input failed; the others are done
    EXPECT_NE(r.out.find("missing.wav"), std::string::npos) << r.out;
    for (const char* name : {"a", "b", "c"}) {
        std::string mp3 = folder + "/" + name + ".mp3";
        ASSERT_EQ(Mp3("dec " + Q(mp3) + " " + Q(dir / "x.wav")).status, 0) << name;
        EXPECT_EQ(Samples(dir / "x.wav"), Samples(dir / (std::string(name) + ".wav")));
    }
    EXPECT_TRUE(Others(folder, {"a.mp3", "b.mp3", "c.mp3"}).empty());
}

// Interrupted, the program removes its temporary file and leaves no output; an input that ends
// in the middle leaves no output either.
TEST(TessorMp3, SignalsAndFailuresLeaveNoOutputAndNoTemporaryFile) {
    TempDir dir;
    const std::string in = dir / "in.wav", mp3 = dir / "in.mp3";
    ASSERT_EQ(Sh(Noise(44100, 2, in, 1)).status, 0);
    ASSERT_EQ(Mp3("enc " + Q(in) + " " + Q(mp3)).status, 0);
    const std::vector<std::string> known = {"in.wav", "in.mp3", "fifo"};
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const char* command : {"enc", "dec"}) {
            SCOPED_TRACE(std::string(command) + " " + strsignal(sig));
            // Half an input on a pipe that stays open: the program waits for the rest.
            const std::string fifo = dir / "fifo";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                std::string out = dir / "out";
                int fd = open(fifo.c_str(), O_RDONLY);
                dup2(fd, 0);
                execl(program.c_str(), "tessor-mp3", command, "-", out.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int fd = open(fifo.c_str(), O_WRONLY);
            Bytes b = ReadFile(std::string(command) == "enc" ? in : mp3);
            ASSERT_GT(write(fd, b.data(), b.size() / 2), 0);
            usleep(300000);
            kill(pid, sig);
            int st = 0;
            waitpid(pid, &st, 0);
            close(fd);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
            EXPECT_TRUE(Others(dir / "", known).empty());
            std::remove(fifo.c_str());
        }
    }
    // Names that look like options are names after "--".
    ASSERT_EQ(Sh("cd " + Q(dir / "") + " && cp in.wav ./-d && " + Q(program) + " enc -- -d -h && " + Q(program) +
                 " dec -- -h -e")
                  .status,
              0);
    EXPECT_EQ(Samples(dir / "-e"), Samples(in));
}

}  // namespace

namespace {

// Both commands stream in fixed memory: the peak resident size does not grow with the input.
TEST(TessorMp3, PeakMemoryIsFlatInTheInputsLength) {
    if (fixture::Shell("test -x /usr/bin/time") != 0) GTEST_SKIP() << "no GNU time";
    TempDir dir;
    // The peak of tessor-mp3 alone: a producer before it runs in the pipe, outside the timing.
    auto peak = [&](const std::string& producer, const std::string& args) {
        const std::string cmd = producer + "/usr/bin/time -f 'peak %M' -o " + Q(dir / "m") + " " + Q(program) + " " + args;
        Result r = Sh(cmd);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
        Bytes b = ReadFile(dir / "m");
        std::string text(b.begin(), b.end());
        return std::atof(text.c_str() + text.find("peak ") + 5);
    };
    double enc[2], dec[2];
    const int seconds[2] = {30, 600};
    for (int i = 0; i < 2; ++i) {
        const std::string mp3 = dir / "a.mp3";
        enc[i] = peak("sox -R -n -r 44100 -c 2 -b 16 -t wav - synth " + std::to_string(seconds[i]) +
                          " pinknoise sine 9000-15000 gain -8 | ",
                      "enc - " + Q(mp3));
        dec[i] = peak("", "dec " + Q(mp3) + " " + Q(dir / "a.wav"));
    }
    EXPECT_LT(enc[1], enc[0] * 1.1) << enc[0] << " KiB, " << enc[1] << " KiB";
    EXPECT_LT(dec[1], dec[0] * 1.1) << dec[0] << " KiB, " << dec[1] << " KiB";
}

}  // namespace
