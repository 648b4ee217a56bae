// The encoder's block analysis: transient decision, block spectrum, sinusoid picking and ordering,
// band levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitstream.h"
#include "tessor.h"

namespace {

constexpr double pi = 3.141592653589793;

// A record as the encoder holds it during a run.
TessorFrame Record(int channels, int quant) {
    TessorFrame t;
    std::memset(&t, 0, sizeof t);
    t.channels = channels;
    t.quant = quant;
    t.bands = 7;
    return t;
}

// Power for which a five-bin sum gives the sinusoid level 94 * 0.9965784284662094 = 93.678.
const double unitSinePower = 1.0 / (0.00276171875 * 0.00276171875);

class Analysis : public ::testing::Test {
protected:
    void SetUp() override { ClearEncoderAnalysis(&analysis); }
    EncoderAnalysis analysis;
    std::vector<double> power = std::vector<double>(2 * 256, 0.0);
};

// ---------------------------------------------------------------- transient decision

TEST(Transient, DecisionFromQuarterEnergies) {
    struct Case {
        const char* what;
        double quarterEnergy[5];
        int transient;
        int quarter;
    };
    const Case cases[] = {
        {"silence", {1, 1, 1, 1, 1}, 0, -1},
        {"rise into quarter 1", {1, 1, 50001, 50001, 50001}, 1, 1},
        {"rise needs more than 10000 after it", {1, 1, 10000, 10000, 10000}, 0, -1},
        {"rise ratio must exceed 4", {20000, 20000, 80000, 80000, 80000}, 0, -1},
        {"rise refused when a ratio is 0.25 or below", {1, 50001, 50001, 12500.25, 12500.25}, 0, -1},
        {"equal largest ratios take the earlier quarter", {2000, 20000, 20000, 200000, 200000}, 1, 0},
        {"fall into quarter 2", {50000, 50000, 50000, 5000, 5000}, 3, 2},
        {"fall needs more than 10000 before it", {10000, 10000, 10000, 1000, 1000}, 0, -1},
        {"fall refused when a ratio reaches 2", {50000, 50000, 100000, 5000, 5000}, 0, -1},
        {"fall into quarter 0 from the previous block", {80000, 1000, 1000, 1000, 1000}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TessorFrame t = Record(1, 0);
        t.transientQuarter = 3;
        DetectTransient(&t, c.quarterEnergy);
        EXPECT_EQ(t.transient, c.transient);
        // Without a transient the quarter keeps its previous value.
        EXPECT_EQ(t.transientQuarter, c.transient ? c.quarter : 3);
    }
}

// ---------------------------------------------------------------- block spectrum

TEST_F(Analysis, SilenceGivesNoPowerAndMovesTheQuarters) {
    std::vector<double> in(2 * 512, 0.0);
    double qe[5] = {1, 1, 1, 1, 7};
    TessorFrame t = Record(2, 0);
    BlockSpectrum(&analysis, &t, in.data(), qe, power.data(), 2, 576, 0);
    EXPECT_EQ(t.transient, 0);
    for (double p : power) EXPECT_EQ(p, 0.0);
    EXPECT_EQ(qe[0], 7.0);
    for (int i = 1; i <= 4; i++) EXPECT_EQ(qe[i], 1.0);
}

// A cosine on bin 160 of amplitude A: the window has mean 1, so |X[160]| = A * 512 / 2 / 8192.
TEST_F(Analysis, CosineLandsOnItsBinAndNothingBelowTheHalf) {
    std::vector<double> in(2 * 512, 0.0);
    for (int n = 0; n < 512; n++) {
        in[n] = 10000.0 * std::cos(2 * pi * 160 * n / 512);
        in[512 + n] = 10000.0 * std::cos(2 * pi * 100 * n / 512);  // lower half: not kept
    }
    double qe[5] = {1, 1, 1, 1, 1};
    TessorFrame t = Record(2, 0);
    BlockSpectrum(&analysis, &t, in.data(), qe, power.data(), 2, 576, 0);
    const double peak = (10000.0 / 32) * (10000.0 / 32);
    EXPECT_NEAR(power[160], peak, peak * 1e-9);
    // Blackman main lobe: neighbours at (0.25 / 0.42)^2, nothing from the third bin on.
    EXPECT_NEAR(power[159], peak * (0.25 / 0.42) * (0.25 / 0.42), peak * 1e-9);
    EXPECT_NEAR(power[163], 0.0, peak * 1e-12);
    for (int k = 0; k < 128; k++) EXPECT_EQ(power[k], 0.0);
    for (int k = 0; k < 256; k++) EXPECT_NEAR(power[256 + k], 0.0, peak * 1e-12);
    // 576-sample blocks leave the window input alone.
    EXPECT_EQ(in[0], 10000.0);
}

TEST_F(Analysis, ShortBlocksCarryTheWindowTailToItsStart) {
    std::vector<double> in(2 * 512);
    for (int n = 0; n < 1024; n++) in[n] = n;
    double qe[5] = {1, 1, 1, 1, 1};
    TessorFrame t = Record(2, 0);
    BlockSpectrum(&analysis, &t, in.data(), qe, power.data(), 2, 384, 0);
    for (int c = 0; c < 2; c++) {
        for (int n = 0; n < 128; n++) EXPECT_EQ(in[512 * c + n], 512 * c + 384 + n);
        EXPECT_EQ(in[512 * c + 128], 512 * c + 128);
    }
}

// Noise in the window; a transient block is scaled to the energy of the quarter after the change
// only in the direction of the change.
TEST_F(Analysis, TransientBlocksAreScaledTowardsTheirQuarterEnergy) {
    std::vector<double> in(512);
    unsigned seed = 1;
    for (double& v : in) {
        seed = seed * 1103515245u + 12345u;
        v = double(int(seed >> 16) % 2001 - 1000);
    }
    std::vector<double> plain(2 * 256);
    double qe0[5] = {1, 1, 1, 1, 1};
    TessorFrame t = Record(1, 0);
    std::vector<double> work = in;
    BlockSpectrum(&analysis, &t, work.data(), qe0, plain.data(), 1, 576, 0);
    double total = 0;
    for (int k = 128; k < 256; k++) total += plain[k];
    ASSERT_GT(total, 0.0);
    const double e = 21600.0 * total;

    struct Case {
        const char* what;
        double quarterEnergy[5];
        double gain;
    };
    const Case cases[] = {
        {"rise, window too quiet: raised", {1, 1, 4 * e, 4 * e, 4 * e}, 4.0},
        {"rise, window loud enough: kept", {1e3, 1e3, 0.5 * e, 0.5 * e, 0.5 * e}, 1.0},
        {"fall, window too loud: lowered", {8e12, 8e12, 8e12, 0.5 * e, 0.5 * e}, 0.5},
        {"fall, window quiet enough: kept", {8e12, 8e12, 8e12, 2 * e, 2 * e}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double qe[5];
        std::memcpy(qe, c.quarterEnergy, sizeof qe);
        work = in;
        BlockSpectrum(&analysis, &t, work.data(), qe, power.data(), 1, 576, 0);
        ASSERT_NE(t.transient, 0);
        for (int k = 128; k < 256; k++) EXPECT_NEAR(power[k], plain[k] * c.gain, plain[k] * 1e-12);
    }
}

TEST_F(Analysis, FullRateWeightsTheBandEdge) {
    std::vector<double> in(512);
    for (int n = 0; n < 512; n++) in[n] = (n * 7919 % 2001) - 1000.0;
    double qe[5] = {1, 1, 1, 1, 1};
    TessorFrame t = Record(1, 0);
    std::vector<double> half(2 * 256), work = in;
    BlockSpectrum(&analysis, &t, work.data(), qe, half.data(), 1, 576, 0);
    work = in;
    BlockSpectrum(&analysis, &t, work.data(), qe, power.data(), 1, 576, 1);
    const double weights[8] = {0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0};
    for (int k = 128; k < 256; k++) {
        EXPECT_DOUBLE_EQ(power[k], half[k] * (k < 136 ? weights[k - 128] : 1.0)) << "bin " << k;
    }
}

// ---------------------------------------------------------------- Expand and SwapSines

TEST(Expand, StretchesLevelsBelowFortyAndCutsAtTwenty) {
    const double cases[][2] = {{40, 40}, {93.5, 93.5}, {30, 20}, {25, 10}, {20, 0}, {10, 0}, {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(Expand(c[0]), c[1]) << c[0];
}

TEST(SwapSines, MovesOnlyTheRecordsChannelRows) {
    TessorFrame t = Record(1, 0);
    t.sinOn[0] = 1;
    t.sinFreq[0] = 10;
    t.sinFreq[2] = 20;
    t.sinAmp[0][0] = 5;
    t.sinAmp[1][0] = 9;  // not a row of a mono record
    SwapSines(&t, 0, 2);
    EXPECT_EQ(t.sinOn[0], 0);
    EXPECT_EQ(t.sinOn[2], 1);
    EXPECT_EQ(t.sinFreq[0], 20);
    EXPECT_EQ(t.sinFreq[2], 10);
    EXPECT_EQ(t.sinAmp[0][2], 5);
    EXPECT_EQ(t.sinAmp[1][0], 9);
    EXPECT_EQ(t.sinAmp[1][2], 0);
}

// ---------------------------------------------------------------- SortSinusoids

struct Slots {
    int on[4];
    int freq[4];
    int amp[4];
};

TessorFrame Tracks(const Slots& prev, const Slots& cur) {
    TessorFrame t = Record(1, 0);
    for (int s = 0; s < 4; s++) {
        t.prevSinOn[s] = prev.on[s];
        t.prevSinFreq[s] = prev.freq[s];
        t.prevSinAmp[0][s] = prev.amp[s];
        t.sinOn[s] = cur.on[s];
        t.sinFreq[s] = cur.freq[s];
        t.sinAmp[0][s] = cur.amp[s];
    }
    return t;
}

TEST(SortSinusoids, SlotsFollowTheirTracks) {
    struct Case {
        const char* what;
        Slots prev, cur, want;
    };
    const Case cases[] = {
        {"identical blocks keep the identity",
         {{1, 1, 1, 1}, {10, 40, 70, 100}, {30, 20, 10, 5}},
         {{1, 1, 1, 1}, {10, 40, 70, 100}, {30, 20, 10, 5}},
         {{1, 1, 1, 1}, {10, 40, 70, 100}, {30, 20, 10, 5}}},
        {"a new block's peaks go back to their slots",
         {{0, 1, 0, 1}, {0, 40, 0, 100}, {0, 20, 0, 5}},
         {{1, 1, 0, 0}, {101, 41, 0, 0}, {6, 21, 0, 0}},
         {{0, 1, 0, 1}, {0, 41, 0, 101}, {0, 21, 0, 6}}},
        {"a glide of 5 keeps its slot",
         {{1, 0, 0, 0}, {10, 50, 80, 110}, {30, 0, 0, 0}},
         {{1, 0, 0, 0}, {15, 50, 80, 110}, {30, 0, 0, 0}},
         {{1, 0, 0, 0}, {15, 50, 80, 110}, {30, 0, 0, 0}}},
        {"a jump of 6 starts a new track in the first slot silent in both blocks",
         {{1, 1, 0, 0}, {10, 50, 80, 110}, {30, 20, 0, 0}},
         {{1, 1, 0, 0}, {16, 50, 80, 110}, {30, 20, 0, 0}},
         {{0, 1, 1, 0}, {80, 50, 16, 110}, {0, 20, 30, 0}}},
        {"a jump without a free slot is dropped",
         {{1, 1, 1, 1}, {10, 50, 80, 110}, {30, 20, 10, 5}},
         {{1, 1, 1, 1}, {16, 50, 80, 110}, {30, 20, 10, 5}},
         {{0, 1, 1, 1}, {16, 50, 80, 110}, {30, 20, 10, 5}}},
        {"more matches beat a lower cost",
         // Identity: one match (d 1 at slot 0) at cost 51 + 816; exchanging slots 0 and 1 would
         // cost 0 + 9 but match nothing.
         {{1, 1, 0, 0}, {20, 24, 0, 0}, {0, 50, 0, 0}},
         {{1, 0, 0, 0}, {21, 20, 0, 0}, {50, 0, 0, 0}},
         {{1, 0, 0, 0}, {21, 20, 0, 0}, {50, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TessorFrame t = Tracks(c.prev, c.cur);
        SortSinusoids(&t);
        for (int s = 0; s < 4; s++) {
            EXPECT_EQ(t.sinOn[s], c.want.on[s]) << "slot " << s;
            EXPECT_EQ(t.sinFreq[s], c.want.freq[s]) << "slot " << s;
            EXPECT_EQ(t.sinAmp[0][s], c.want.amp[s]) << "slot " << s;
        }
    }
}

// Slots 2 and 3 both lie one index from either previous slot; their amplitudes have traded places
// in the second channel. Halving the stereo sum as an integer would make the two orderings tie
// (and keep the identity); halved as a double the swap costs less.
TEST(SortSinusoids, StereoAmplitudeSumIsHalvedExactly) {
    TessorFrame t = Record(2, 0);
    const int prevFreq[4] = {60, 100, 0, 2}, curFreq[4] = {60, 100, 1, 1};
    for (int s = 0; s < 4; s++) {
        t.prevSinOn[s] = t.sinOn[s] = 1;
        t.prevSinFreq[s] = prevFreq[s];
        t.sinFreq[s] = curFreq[s];
    }
    t.prevSinAmp[1][3] = 1;
    t.sinAmp[1][2] = 1;
    SortSinusoids(&t);
    EXPECT_EQ(t.sinAmp[1][2], 0);
    EXPECT_EQ(t.sinAmp[1][3], 1);

}

// ---------------------------------------------------------------- sinusoid picking

TEST_F(Analysis, ZeroSpectrumGivesNoSinusoid) {
    TessorFrame t = Record(2, 0);
    FindSinusoids(&analysis, &t, power.data(), 2, -1, 7);
    for (int s = 0; s < 4; s++) EXPECT_EQ(t.sinOn[s], 0);
}

TEST_F(Analysis, SinglePeakIsTakenOutOfTheSpectrum) {
    for (int k = 128; k < 256; k++) power[k] = 1e-6;  // a floor far below the peak
    power[200] = unitSinePower;
    const int wantCode[3] = {47, 94, 187};  // level 93.678 in the units of each index
    for (int quant = 0; quant <= 2; quant++) {
        SCOPED_TRACE(quant);
        ClearEncoderAnalysis(&analysis);
        std::vector<double> p = power;
        TessorFrame t = Record(1, quant);
        FindSinusoids(&analysis, &t, p.data(), 1, -1, 7);
        EXPECT_EQ(t.sinOn[0], 1);
        EXPECT_EQ(t.sinFreq[0], 72);
        EXPECT_EQ(t.sinAmp[0][0], wantCode[quant]);
        for (int s = 1; s < 4; s++) EXPECT_EQ(t.sinOn[s], 0);
        for (int k = 198; k <= 202; k++) EXPECT_EQ(p[k], 0.0) << k;
        EXPECT_EQ(p[197], 1e-6);
        EXPECT_EQ(p[203], 1e-6);
    }
}

// Each of two equal peaks three to five bins apart lies in the other's neighbourhood, whose mean
// is then a sixth of the peak: neither stands 16 times above it. Six bins apart both do.
TEST_F(Analysis, PeaksCloserThanSixBinsMaskEachOther) {
    struct Case {
        int distance;
        int sinusoids;
    };
    const Case cases[] = {{3, 0}, {4, 0}, {5, 0}, {6, 2}, {9, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        ClearEncoderAnalysis(&analysis);
        std::fill(power.begin(), power.end(), 0.0);
        power[170] = power[170 + c.distance] = unitSinePower;
        TessorFrame t = Record(1, 0);
        FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
        EXPECT_EQ(t.sinOn[0] + t.sinOn[1] + t.sinOn[2] + t.sinOn[3], c.sinusoids);
    }
}

TEST_F(Analysis, AtMostFourPeaksStrongestFirst) {
    const int bins[6] = {140, 150, 160, 170, 180, 190};
    for (int i = 0; i < 6; i++) power[bins[i]] = unitSinePower * (i + 1);
    TessorFrame t = Record(1, 2);
    FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
    const int wantFreq[4] = {62, 52, 42, 32};
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(t.sinOn[s], 1);
        EXPECT_EQ(t.sinFreq[s], wantFreq[s]);
    }
    // The two weakest stay in the spectrum for the band levels.
    EXPECT_EQ(power[140], unitSinePower);
    EXPECT_EQ(power[150], 2 * unitSinePower);
}

TEST_F(Analysis, SearchCoversTheCodedBandsOnly) {
    struct Case {
        const char* what;
        int lowBand, highBand, bin;
        bool found;
    };
    const Case cases[] = {
        {"half-rate, band 0", -1, 7, 130, true},
        {"half-rate, last bin of band 6", -1, 7, 239, true},
        {"half-rate, band 7 is never searched", -1, 7, 245, false},
        {"high band 3 ends at bin 175", -1, 3, 175, true},
        {"high band 3 excludes bin 176", -1, 3, 176, false},
        {"full-rate low band 2 starts at bin 160", 2, 7, 160, true},
        {"full-rate low band 2 excludes bin 159", 2, 7, 159, false},
        {"low band at the high band: empty range", 5, 5, 215, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearEncoderAnalysis(&analysis);
        std::fill(power.begin(), power.end(), 0.0);
        power[c.bin] = unitSinePower;
        TessorFrame t = Record(1, 0);
        FindSinusoids(&analysis, &t, power.data(), 1, c.lowBand, c.highBand);
        EXPECT_EQ(t.sinOn[0], c.found ? 1 : 0);
    }
}

// A bin used in the previous block counts double. Here that lets a peak below the level floor
// win the first place, and its silence ends the list before the louder peak that follows.
TEST_F(Analysis, QuietFirstCandidateEndsTheList) {
    TessorFrame t = Record(1, 0);
    power[150] = unitSinePower;
    FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
    ASSERT_EQ(t.sinFreq[0], 22);

    std::fill(power.begin(), power.end(), 0.0);
    power[150] = 5.4e-5;   // level 0
    power[200] = 1.05e-4;  // louder than that, but not than twice that
    FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
    for (int s = 0; s < 4; s++) EXPECT_EQ(t.sinOn[s], 0);

    // Without the history the louder peak is taken.
    ClearEncoderAnalysis(&analysis);
    power[150] = 5.4e-5;
    power[200] = 1.05e-4;
    FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
    EXPECT_EQ(t.sinOn[0] + t.sinOn[1] + t.sinOn[2] + t.sinOn[3], 1);
}

// A peak 60 dB under the unit sine, level 33.884: expanded to 27.767, or kept as measured.
TEST_F(Analysis, FaintPeakIsExpandedOrKeptAtItsLevel) {
    const int expanded[3] = {14, 28, 56}, measured[3] = {17, 34, 68};
    for (int quant = 0; quant <= 2; quant++) {
        for (bool expand : {true, false}) {
            SCOPED_TRACE(testing::Message() << "quant " << quant << " expand " << expand);
            ClearEncoderAnalysis(&analysis);
            std::fill(power.begin(), power.end(), 0.0);
            power[200] = unitSinePower * 1e-6;
            TessorFrame t = Record(1, quant);
            FindSinusoids(&analysis, &t, power.data(), 1, -1, 7, expand);
            EXPECT_EQ(t.sinOn[0], 1);
            EXPECT_EQ(t.sinAmp[0][0], expand ? expanded[quant] : measured[quant]);
        }
    }
}

// A peak in one channel only: measured per channel, present because one channel is loud.
TEST_F(Analysis, StereoPeakIsMeasuredPerChannel) {
    power[180] = unitSinePower;
    TessorFrame t = Record(2, 1);
    FindSinusoids(&analysis, &t, power.data(), 2, -1, 7);
    EXPECT_EQ(t.sinOn[0], 1);
    EXPECT_EQ(t.sinFreq[0], 52);
    EXPECT_EQ(t.sinAmp[0][0], 94);
    EXPECT_EQ(t.sinAmp[1][0], 0);
}

// ---------------------------------------------------------------- band levels

// Expanded as the format's own rule has it, and as measured (the encoder setting without
// expansion), which keeps a faint band at its level down to the floor.
TEST_F(Analysis, BandLevelsInCodeUnits) {
    struct Case {
        double bandPower;
        int code[3];
        int measured[3];
    };
    const Case cases[] = {
        {1.0, {21, 43, 85}, {21, 43, 85}},   // level 42.678
        {0.01, {3, 5, 11}, {11, 23, 45}},    // level 22.747, expanded to 5.493
        {0.0052, {0, 0, 0}, {10, 20, 40}},   // level 19.916, expanded to 0
        {0.0011, {0, 0, 0}, {7, 13, 26}},    // level 13.193, just above the floor
        {0.001, {0, 0, 0}, {6, 13, 26}},     // at the floor: the sixteen bins' sum lies a hair above it
        {0.0009, {0, 0, 0}, {0, 0, 0}},      // under the floor
        {0.0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (int quant = 0; quant <= 2; quant++) {
            for (bool expand : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.bandPower << " quant " << quant << " expand " << expand);
                std::fill(power.begin(), power.end(), 0.0);
                for (int j = 0; j < 16; j++) power[128 + 16 * 3 + j] = c.bandPower / 16;
                TessorFrame t = Record(1, quant);
                FindBandEnergies(&t, power.data(), 1, -1, quant, expand);
                EXPECT_EQ(t.bandEnergy[0][3], expand ? c.code[quant] : c.measured[quant]);
                EXPECT_EQ(t.bandEnergy[0][2], 0);
            }
        }
    }
}

// Decibels added to the measured levels (the encoder's calibration) move the codes by as many
// level steps, in the band or at the frequency index they are given for only; a band without
// power stays silent, and a peak pushed under the lowest level is dropped.
TEST_F(Analysis, LevelOffsetsMoveTheCodesWhereTheyAreGiven) {
    struct Case {
        double db;
        int band3, sinusoid;  // codes at quantisation index 1, without expansion
    };
    const Case cases[] = {
        {0.0, 43, 34}, {2.0, 45, 36}, {-3.0, 40, 31}, {0.4, 43, 34}, {-40.0, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        double bandDb[8] = {}, sinusoidDb[128] = {};
        bandDb[2] = bandDb[3] = c.db;
        sinusoidDb[72] = c.db;
        sinusoidDb[40] = 10.0;  // no peak there
        std::fill(power.begin(), power.end(), 0.0);
        for (int j = 0; j < 16; j++) power[128 + 16 * 3 + j] = 1.0 / 16;  // level 42.678
        TessorFrame t = Record(1, 1);
        FindBandEnergies(&t, power.data(), 1, -1, 1, false, bandDb);
        EXPECT_EQ(t.bandEnergy[0][3], c.band3);
        EXPECT_EQ(t.bandEnergy[0][2], 0);

        ClearEncoderAnalysis(&analysis);
        std::fill(power.begin(), power.end(), 0.0);
        power[200] = unitSinePower * 1e-6;  // index 72, level 33.884
        t = Record(1, 1);
        FindSinusoids(&analysis, &t, power.data(), 1, -1, 7, false, sinusoidDb);
        EXPECT_EQ(t.sinOn[0], c.sinusoid >= 0);
        if (c.sinusoid >= 0) {
            EXPECT_EQ(t.sinAmp[0][0], c.sinusoid);
        }
    }
}

TEST_F(Analysis, BandsBelowTheLowBandAreSilentAndAllUpToSevenAreMeasured) {
    for (int k = 128; k < 256; k++) power[k] = power[256 + k] = 1.0 / 16;
    power[256 + 128 + 16 * 7] = 100.0;  // band 7 of channel 1 louder
    for (int lowBand : {-1, 0, 3, 7}) {
        SCOPED_TRACE(lowBand);
        TessorFrame t = Record(2, 1);
        for (auto& row : t.bandEnergy) {
            for (int& e : row) e = 99;
        }
        FindBandEnergies(&t, power.data(), 2, lowBand, 1);
        for (int b = 0; b < 8; b++) EXPECT_EQ(t.bandEnergy[0][b], b >= lowBand ? 43 : 0) << b;
        for (int b = 0; b < 7; b++) EXPECT_EQ(t.bandEnergy[1][b], b >= lowBand ? 43 : 0) << b;
        EXPECT_GT(t.bandEnergy[1][7], 43);
    }
}

// After a sinusoid is picked, a band that held only the sinusoid has nothing left.
TEST_F(Analysis, BandOfASinusoidAloneIsSilent) {
    power[200] = unitSinePower;
    TessorFrame t = Record(1, 0);
    FindSinusoids(&analysis, &t, power.data(), 1, -1, 7);
    FindBandEnergies(&t, power.data(), 1, -1, 0);
    for (int b = 0; b < 8; b++) EXPECT_EQ(t.bandEnergy[0][b], 0) << b;
}

}  // namespace
