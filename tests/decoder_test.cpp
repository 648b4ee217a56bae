// The decoder's block start and synthesis step: targets, 16.16 glides and the oscillators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "bitstream.h"
#include "filter.h"
#include "tessor.h"
#include "tsrandom.h"

namespace {

// The synthesizer the tests drive, and its state.
Synthesizer synth;
// A reference into synth, so assigning SynthState{} to it resets the synthesizer's own state in
// place.
SynthState& aM = synth.aM;

class Synthesis : public ::testing::Test {
protected:
    // synth is shared by the tests, so the glide state and the filter bank are cleared before each
    // one. The noise generator is not reseeded here; a test that depends on the exact noise calls
    // tssrandom itself.
    void SetUp() override {
        aM = SynthState{};
        ClearEightBandFilter(&synth.bank);
    }

    // A record with nothing present; the tests switch on what they need.
    static TessorFrame Silent(int channels = 1) {
        // Value-initialisation zeroes the record: sinusoids off, levels 0, no transient.
        TessorFrame r{};
        r.channels = channels;
        return r;
    }

    // Runs the block start and every pass of one block; each pass reports its index and output.
    static void RunBlock(const TessorFrame& r, int blockLength, int channels,
                         const std::function<void(int, const double*)>& pass = nullptr) {
        StartSynthBlock(&synth, &r, blockLength, channels);
        // One pass covers two samples of the block, so 576 gives 288 passes and 384 gives 192.
        const int passes = blockLength / 2;
        double high[2] = {0.0, 0.0};
        for (int n = 0; n < passes; n++) {
            // The second argument is the quarter of the block, 0 to 3: with 288 passes a quarter
            // is 72 long, so pass 143 is in quarter 1 and pass 144 in quarter 2.
            SynthesisStep(&synth, n / (passes / 4), channels, high);
            if (pass) pass(n, high);
        }
    }
};

// Twelve levels double the amplitude: 176 gives 4096, 188 gives 8192, and 191 gives 8192 *
// 2^(3/12), cut to 9741. The gain doubles likewise but is capped at 65470, which keeps it below
// 65536 so that it still fits the upper 16 bits of a 32-bit glide value.
TEST_F(Synthesis, LevelsGiveAmplitudeAndGainTargets) {
    struct Case {
        int level;
        int32_t amp;
        int32_t gain;
    };
    // 252 can only come from a damaged fat block; it plays as the loudest level.
    const Case cases[] = {{0, 0, 0}, {176, 4096, 32768}, {188, 8192, 65470}, {191, 9741, 65470}, {252, 9741, 65470}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        aM = SynthState{};
        TessorFrame r = Silent();
        r.sinOn[0] = 1;
        r.sinAmp[0][0] = c.level;
        r.bandEnergy[0][3] = c.level;
        StartSynthBlock(&synth, &r, 576, 1);
        EXPECT_EQ(aM.ampTarget[0][0], c.amp);
        EXPECT_EQ(aM.bandTarget[0][3], c.gain);
    }
}

TEST_F(Synthesis, AbsentSinusoidHasNoAmplitudeWhateverItsLevel) {
    TessorFrame r = Silent();
    r.sinAmp[0][1] = 188;
    StartSynthBlock(&synth, &r, 576, 1);
    EXPECT_EQ(aM.ampTarget[0][1], 0);
}

TEST_F(Synthesis, AmplitudeGlidesOverTheBlockOrWithinTheTransientQuarter) {
    struct Case {
        int transient;
        int32_t step;
    };
    // The whole rise is 8192 * 65536 = 536870912. Spread over 288 passes it is 1864135 a pass;
    // squeezed into one quarter of 72 passes it is 7456540, both rounded down.
    const Case cases[] = {{0, 1864135}, {1, 7456540}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transient);
        aM = SynthState{};
        TessorFrame r = Silent();
        r.transient = c.transient;
        r.transientQuarter = 2;
        r.sinOn[0] = 1;
        r.sinAmp[0][0] = 188;
        int32_t before = 0;
        RunBlock(r, 576, 1, [&](int n, const double*) {
            // The increment is already set at the block start, even when the glide waits for a
            // later quarter.
            if (n == 0) {
                EXPECT_EQ(aM.ampInc[0][0], c.step);
            }
            const int32_t now = aM.ampCur[0][0];
            // With transientQuarter 2 the amplitude may move only in passes 144 to 215 and must
            // hold still before and after.
            const bool moves = !c.transient || n / 72 == 2;
            EXPECT_EQ(now - before, moves ? c.step : 0) << "pass " << n;
            before = now;
        });
        EXPECT_LE(aM.ampCur[0][0], 8192 * 65536);
        // Rounding the increment down loses less than one unit a pass, so the glide ends at most
        // 288 units short; here 288 * 1864135 = 536870880 is short by 32.
        EXPECT_GE(aM.ampCur[0][0], 8192 * 65536 - 288);
    }
}

TEST_F(Synthesis, FallingGlidesStopShortOfTheirTargets) {
    TessorFrame r = Silent();
    r.sinOn[0] = 1;
    r.sinAmp[0][0] = 191;
    for (int b = 0; b < 8; b++) r.bandEnergy[0][b] = 191;
    RunBlock(r, 576, 1);
    for (int transient : {0, 1}) {
        SCOPED_TRACE(transient);
        TessorFrame quiet = Silent();
        quiet.transient = transient;
        quiet.transientQuarter = 3;
        RunBlock(quiet, 576, 1);
        // bandCur is unsigned, so a glide that overshot zero would show up as a value near 2^32
        // and fail this bound. Below 65536 the integer part is 0 and only a fraction is left.
        for (int b = 0; b < 8; b++) EXPECT_LT(aM.bandCur[0][b], 65536u) << "band " << b;  // no wrap below 0
        EXPECT_GE(aM.ampCur[0][0], 0);
        EXPECT_LT(aM.ampCur[0][0], 65536);
        RunBlock(r, 576, 1);  // loud again for the next case
    }
}

TEST_F(Synthesis, PhaseStepGlidesThroughTheWrap) {
    TessorFrame r = Silent();
    r.sinOn[0] = 1;
    r.sinFreq[0] = 0;
    r.sinAmp[0][0] = 188;
    // A sinusoid that comes in from silence starts at its own step.
    RunBlock(r, 576, 1, [](int n, const double*) {
        if (n == 0) {
            EXPECT_EQ(aM.freqInc[0], 0);
        }
    });
    // 32768 << 16 is 2^31, which a signed 32-bit integer can't hold, hence the unsigned literal.
    // Index 0 is the largest step, half a turn of the 16-bit phase per pass.
    EXPECT_EQ(aM.freqCur[0], 32768u << 16);

    // The sinusoid is sounding now, so the new index makes its step glide down instead of starting
    // afresh.
    r.sinFreq[0] = 127;
    uint16_t lastPhase = 0;
    int lastStep = 32768;
    StartSynthBlock(&synth, &r, 576, 1);
    EXPECT_EQ(aM.freqInc[0], -7398285);
    lastPhase = aM.phase[0];
    double high[2];
    for (int n = 0; n < 288; n++) {
        SynthesisStep(&synth, n / 72, 1, high);
        // The phase wraps at 65536; casting the difference back to 16 bits recovers the step
        // across the wrap. For example, from 60000 to 24464 the step is 30000.
        const int step = static_cast<uint16_t>(aM.phase[0] - lastPhase);
        lastPhase = aM.phase[0];
        EXPECT_LE(step, lastStep) << "pass " << n;
        EXPECT_GE(step, 256) << "pass " << n;
        lastStep = step;
    }
    // 288 increments of -7398285 take 2^31 down to 16777568, whose upper half is 256.
    EXPECT_EQ(aM.freqCur[0] >> 16, 256u);
}

TEST_F(Synthesis, IndexZeroAlternatesAtTheQuarterRate) {
    TessorFrame r = Silent();
    r.sinOn[0] = 1;
    r.sinFreq[0] = 0;
    r.sinAmp[0][0] = 188;
    RunBlock(r, 576, 1);
    // An arbitrary phase, which the next block start must replace with 16384, a quarter turn,
    // because the index is 0.
    aM.phase[0] = 1234;
    RunBlock(r, 576, 1, [](int n, const double* high) {
        if (n == 0) {
            EXPECT_EQ(aM.phase[0], static_cast<uint16_t>(16384 + 32768));
        }
        // The first pass adds half a turn to 16384 and lands on 49152, where the sine is -1; the
        // next returns to 16384 and +1. The full 8192 also requires the block to start from the
        // exact amplitude target, since the previous glide stopped 32 units short and would give
        // 8191.
        EXPECT_NEAR(high[0], n % 2 ? 8192.0 : -8192.0, 1e-6) << "pass " << n;
    });
}

TEST_F(Synthesis, BandRisesInEqualSteps) {
    TessorFrame r = Silent();
    r.bandEnergy[0][5] = 188;
    uint32_t before = 0;
    RunBlock(r, 576, 1, [&](int n, const double*) {
        // 65470 * 65536 / 288, rounded down. The running value passes 2^31 on its way up, so it
        // has to be unsigned.
        EXPECT_EQ(aM.bandCur[0][5] - before, 14898062u) << "pass " << n;
        before = aM.bandCur[0][5];
    });
    EXPECT_EQ(aM.bandInc[0][5], 14898062);
    EXPECT_LE(aM.bandCur[0][5], 65470u << 16);
    EXPECT_GE(aM.bandCur[0][5], (65470u << 16) - 288u);
}

TEST_F(Synthesis, ShortBlocksGlideOverTheirOwnLength) {
    TessorFrame r = Silent();
    r.sinOn[0] = 1;
    r.sinAmp[0][0] = 188;
    r.bandEnergy[0][0] = 188;
    RunBlock(r, 384, 1);
    EXPECT_EQ(aM.ampInc[0][0], 8192 * 65536 / 192);
    // Both factors of 65536 / 192 are halved to 32768 / 96: 65470 * 32768 still fits an int, while
    // 65470 * 65536 would overflow.
    EXPECT_EQ(aM.bandInc[0][0], 65470 * 32768 / 96);
    EXPECT_GE(aM.ampCur[0][0], 8192 * 65536 - 192);
    EXPECT_GE(aM.bandCur[0][0], (65470u << 16) - 192u);
}

// The record carries loud levels for both channels, so only the channel count passed to the calls
// keeps row 1 untouched.
TEST_F(Synthesis, MonoTouchesRowZeroOnly) {
    TessorFrame r = Silent(2);
    for (int k = 0; k < 4; k++) {
        r.sinOn[k] = 1;
        r.sinFreq[k] = 10 * k;
        r.sinAmp[0][k] = r.sinAmp[1][k] = 180;
    }
    for (int b = 0; b < 8; b++) r.bandEnergy[0][b] = r.bandEnergy[1][b] = 170;
    const SynthState zero{};
    // The second block matters because its start works on state left by the first, giving another
    // chance for a stray write to row 1.
    for (int block = 0; block < 2; block++) {
        StartSynthBlock(&synth, &r, 576, 1);
        // 12345 is a marker: if it survives, nothing was written to the second output.
        double high[2] = {0.0, 12345.0};
        for (int n = 0; n < 288; n++) SynthesisStep(&synth, n / 72, 1, high);
        EXPECT_EQ(high[1], 12345.0);
    }
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(aM.ampTarget[1][k], zero.ampTarget[1][k]);
        EXPECT_EQ(aM.ampCur[1][k], 0);
        EXPECT_EQ(aM.ampInc[1][k], 0);
    }
    for (int b = 0; b < 8; b++) {
        EXPECT_EQ(aM.bandTarget[1][b], 0);
        EXPECT_EQ(aM.bandCur[1][b], 0u);
        EXPECT_EQ(aM.bandInc[1][b], 0);
    }
    // Guards against passing for the wrong reason: channel 0 must really have been driven.
    EXPECT_NE(aM.ampTarget[0][0], 0);
}

TEST_F(Synthesis, ChannelsShareFrequencyAndPhaseButNotAmplitude) {
    TessorFrame r = Silent(2);
    r.sinOn[1] = 1;
    r.sinFreq[1] = 50;
    r.sinAmp[0][1] = 188;
    r.sinAmp[1][1] = 176;  // half the amplitude
    // A run-in block. During the glide the integer parts of the two amplitudes need not be in an
    // exact 2 to 1 ratio; once settled they are 8192 and 4096.
    RunBlock(r, 576, 2);
    RunBlock(r, 576, 2, [](int n, const double* high) {
        EXPECT_NEAR(high[1], high[0] / 2.0, 1e-9) << "pass " << n;
    });
}

TEST_F(Synthesis, SecondSilentBlockIsExactlyZero) {
    TessorFrame loud = Silent(2);
    loud.sinOn[2] = 1;
    loud.sinFreq[2] = 77;
    loud.sinAmp[0][2] = loud.sinAmp[1][2] = 185;
    for (int b = 0; b < 8; b++) loud.bandEnergy[0][b] = loud.bandEnergy[1][b] = 180;
    RunBlock(loud, 576, 2);
    const TessorFrame quiet = Silent(2);
    bool sounding = false;
    RunBlock(quiet, 576, 2, [&](int, const double* high) { sounding |= high[0] != 0.0; });
    EXPECT_TRUE(sounding);  // the first silent block fades out
    RunBlock(quiet, 576, 2, [](int n, const double* high) {
        EXPECT_EQ(high[0], 0.0) << "pass " << n;
        EXPECT_EQ(high[1], 0.0) << "pass " << n;
        // -0.0 compares equal to 0.0, so the sign needs its own check. A negative sine times a
        // zero amplitude gives -0.0, and adding it to a sum that began at +0.0 turns it back into
        // +0.0.
        EXPECT_FALSE(std::signbit(high[0]));
    });
}

// Side-stream band b plays the bank's band 7 - b: band 0 sits just above the mirror, at the
// half-rate signal's top, so its neighbouring samples are nearly opposite; band 7 the other way.
TEST_F(Synthesis, SideStreamBandsAreTheBankBandsTurnedRound) {
    struct Case {
        int band;
        double minCorrelation;
        double maxCorrelation;
    };
    // lag1 / lag0 estimates the correlation of neighbouring outputs: close to -1 when the signal
    // flips sign at each pass, close to 1 when it changes slowly.
    const Case cases[] = {{0, -1.0, -0.9}, {7, 0.9, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.band);
        aM = SynthState{};
        ClearEightBandFilter(&synth.bank);
        TessorFrame r = Silent();
        r.bandEnergy[0][c.band] = 188;
        // Lets the gain reach its target and the bank fill before anything is measured.
        RunBlock(r, 576, 1);
        double last = 0.0, lag0 = 0.0, lag1 = 0.0;
        for (int block = 0; block < 4; block++)
            RunBlock(r, 576, 1, [&](int, const double* high) {
                lag0 += high[0] * high[0];
                lag1 += high[0] * last;
                last = high[0];
            });
        EXPECT_GT(lag1 / lag0, c.minCorrelation);
        EXPECT_LT(lag1 / lag0, c.maxCorrelation);
    }
}

// With the bands silent a pass is the sum of its oscillators' sines at their stepped phases times
// their amplitudes, to the bit: in stereo, as they glide in from silence, change pitch and fade
// out again, in plain and transient blocks, and while they stay silent.
TEST_F(Synthesis, OscillatorsGiveTheirSinesTimesTheirAmplitudes) {
    // Blocks 0 and 4 stay silent; 1 to 3 sound, with block 2 as the transient one.
    std::vector<TessorFrame> blocks(5, Silent(2));
    for (int i = 1; i < 4; i++) {
        TessorFrame& r = blocks[i];
        r.transient = i == 2;
        r.transientQuarter = 1;
        for (int k = 0; k < 4; k++) {
            // Oscillators 0 and 1 sound through blocks 1 to 3, oscillator 2 only in block 2, so it
            // glides in and out, and oscillator 3 never, although it has a level.
            r.sinOn[k] = k != 3 && (k != 2 || i == 2);
            r.sinFreq[k] = 20 + 30 * k + i;
            r.sinAmp[0][k] = 150 + 10 * k;
            r.sinAmp[1][k] = k == 1 ? 0 : 170 - 5 * k;
        }
    }
    for (const TessorFrame& r : blocks) {
        StartSynthBlock(&synth, &r, 576, 2);
        for (int n = 0; n < 288; n++) {
            double expected[2] = {0.0, 0.0};
            for (int ch = 0; ch < 2; ch++) {
                for (int k = 0; k < 4; k++) {
                    // The expected values are taken before the step runs, which fixes its order:
                    // the phase advances by the current step first, and the sine is scaled by the
                    // amplitude as it was before this pass's increment.
                    const uint16_t phase = static_cast<uint16_t>(aM.phase[k] + (aM.freqCur[k] >> 16));
                    // The constant is 2 pi / 65536, turning a 16-bit phase into radians. Exact
                    // equality also depends on adding the oscillators in rising order from 0.0, as
                    // floating-point sums change with order.
                    expected[ch] += std::sin(phase * 9.587379924285257e-05) * (aM.ampCur[ch][k] >> 16);
                }
            }
            double high[2];
            SynthesisStep(&synth, n / 72, 2, high);
            ASSERT_EQ(high[0], expected[0]) << "pass " << n;
            ASSERT_EQ(high[1], expected[1]) << "pass " << n;
        }
    }
}

// Runs of any length inside a quarter give the bits and the state of single steps: plain and
// transient blocks, long and short, mono and stereo, sinusoids gliding in and out and through the
// step's wrap, bands rising and falling.
TEST_F(Synthesis, RunsGiveTheBitsOfSingleSteps) {
    struct Case {
        int channels;
        int blockLength;
        int transient;
    };
    const Case cases[] = {{1, 576, 0}, {2, 576, 0}, {2, 576, 1}, {2, 384, 3}, {1, 384, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, blocks of " << c.blockLength
                                        << ", transient " << c.transient);
        std::vector<TessorFrame> blocks(4, Silent(c.channels));
        for (int i = 0; i < 4; i++) {
            TessorFrame& r = blocks[i];
            // Only odd blocks are transient, in quarters 1 and 3, so plain and transient glides
            // follow each other.
            r.transient = i % 2 ? c.transient : 0;
            r.transientQuarter = i;
            for (int k = 0; k < 4; k++) {
                r.sinOn[k] = (i + k) % 3 != 0;
                r.sinFreq[k] = (37 * i + 29 * k) % 128;
                for (int ch = 0; ch < 2; ch++) r.sinAmp[ch][k] = 120 + 17 * ((i + k + ch) % 4);
            }
            for (int ch = 0; ch < 2; ch++)
                for (int b = 0; b < 8; b++) r.bandEnergy[ch][b] = (i + b + ch) % 4 == 0 ? 0 : 100 + 11 * ((i * b + ch) % 8);
        }
        const int passes = c.blockLength / 2;
        const int quarter = passes / 4;
        std::vector<double> steps, runs;
        aM = SynthState{};
        ClearEightBandFilter(&synth.bank);
        // Both ways of running start from the same seed, state and empty bank; otherwise the noise
        // alone would make them differ.
        tssrandom(&synth.noise, 77);
        for (const TessorFrame& r : blocks) {
            StartSynthBlock(&synth, &r, c.blockLength, c.channels);
            double high[2];
            for (int n = 0; n < passes; n++) {
                SynthesisStep(&synth, n / quarter, c.channels, high);
                steps.insert(steps.end(), high, high + c.channels);
            }
        }
        // A copy, because aM is reset for the second way just below.
        const SynthState afterSteps = aM;
        aM = SynthState{};
        ClearEightBandFilter(&synth.bank);
        tssrandom(&synth.noise, 77);
        // The length is carried across quarters and blocks, so quarters are cut at different
        // places. With 72 passes the first is cut into 1, 2, up to 11, which makes 66, then 12
        // clipped to 6; the next quarter begins with 13.
        int length = 1;
        for (const TessorFrame& r : blocks) {
            StartSynthBlock(&synth, &r, c.blockLength, c.channels);
            for (int q = 0; q < 4; q++) {
                for (int done = 0; done < quarter; length = length % quarter + 1) {
                    // A run takes a single quarter index, so it must not cross into the next
                    // quarter.
                    const int n = std::min(length, quarter - done);
                    std::vector<double> high(2 * n);
                    SynthesisRun(&synth, q, c.channels, n, high.data());
                    // A run stores its output channel after channel: with n = 6, channel 1 begins
                    // at high[6]. The loops reorder it pass by pass to match the steps.
                    for (int t = 0; t < n; t++)
                        for (int ch = 0; ch < c.channels; ch++) runs.push_back(high[ch * n + t]);
                    done += n;
                }
            }
        }
        ASSERT_EQ(runs.size(), steps.size());
        for (size_t i = 0; i < runs.size(); i++) ASSERT_EQ(runs[i], steps[i]) << "value " << i;
        EXPECT_EQ(std::memcmp(&aM, &afterSteps, sizeof aM), 0);
    }
}

// With every band at one gain the bank's bands add up to its input, 100 passes late: the upper
// band is then the noise itself, r - 32768 scaled by 63500 / 65536 for the low 16 bits r.
TEST_F(Synthesis, AllBandsAtOneGainGiveTheNoiseBack) {
    TessorFrame r = Silent();
    for (int b = 0; b < 8; b++) r.bandEnergy[0][b] = 188;
    // Brings the gains to their common target first; they would still be rising during this block.
    RunBlock(r, 576, 1);
    const int seed = 4711;
    // Seeded after the run-in block, so the first draw of the measured block is known.
    tssrandom(&synth.noise, seed);
    std::vector<double> noise;
    uint64_t state = seed;
    RunBlock(r, 576, 1, [&](int n, const double* high) {
        // One draw per pass, from the generator x * 16807 mod 2^31 - 1; 64 bits keep the product
        // from overflowing. Seed 4711 gives 79177777, whose low 16 bits are 10289, so the first
        // noise value is (10289 - 32768) * 63500 / 65536, about -21780.65.
        state = state * 16807 % 2147483647;
        noise.push_back((static_cast<double>(state & 0xFFFF) - 32768.0) * 63500.0 / 65536.0);
        // The first 100 outputs still stem from noise drawn before the reseeding, which the list
        // doesn't hold.
        if (n >= 100) {
            EXPECT_NEAR(high[0], noise[n - 100] * 65470.0 / 65536.0, 1e-6) << "pass " << n;
        }
    });
}

}  // namespace
