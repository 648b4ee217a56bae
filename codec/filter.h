// The codec's fixed filters: half-band decimation and interpolation, the eight-band bank, the
// 44.1/48 kHz to 32 kHz converters, the full-rate low-pass and the plain delay line; and the one
// rule by which the codec clips and rounds samples.
//
// Samples are doubles scaled like 16-bit PCM; a frame is one sample per channel (ch is 1 or 2 and
// must not change between calls of one filter). Every filter keeps its lines in a state record
// that its caller owns and passes to every call; the single-frame calls change x in place.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

// Hot DSP functions get an AVX2 version picked at run time; both versions run the same operations
// in the same order (no fused multiply-add), so they give the same bits. clang 14 leaves clones
// called from other files unresolved at link time, so its builds (the fuzz targets) keep the
// plain version.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TESSOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TESSOR_CLONES
#endif

// ---------------------------------------------------------------- clipping and rounding

// A value with |y| >= 32767 becomes 32767 when y >= 32767, else -32768; smaller values pass
// unchanged. NaN counts as out of range (it becomes -32768), so no caller ever converts it.
// Written as two selects, which compile without branches.
inline double ClipSample(double y) {
    const double high = y >= 32767.0 ? 32767.0 : y;
    return y > -32767.0 ? high : -32768.0;
}

// floor(c + 0.5) for a value c that ClipSample gave. The floor is written out: after clipping
// |c + 0.5| < 32768, so the conversion toward zero is exact and only negative fractions need one
// less.
inline int RoundClipped(double c) {
    const double v = c + 0.5;
    const int t = static_cast<int>(v);
    return t - (t > v ? 1 : 0);
}

// The 16-bit sample for y: clipped as ClipSample, then floor(y + 0.5) (the clipped values are
// whole numbers already).
inline int RoundSample(double y) { return RoundClipped(ClipSample(y)); }

// RoundSample of y[0..n-1] into out[0..n-1].
void RoundSamples(int n, const double* y, int16_t* out);

// ---------------------------------------------------------------- coefficient tables

// Half-band tables hold the taps at odd distances from a centre tap of 0.5 (decimator, bank) or 1
// (interpolators); all tables are symmetric.
extern const std::array<double, 84> coeffD;   // decimator, 167 taps at the input rate
extern const std::array<double, 68> coeffI;   // both interpolators, 135 taps at the output rate
extern const std::array<double, 32> coeffH1;  // bank level 1
extern const std::array<double, 16> coeffH2;  // bank level 2 (taps two samples apart)
extern const std::array<double, 8> coeffH3;   // bank level 3 (taps four samples apart)
extern const std::array<int, 8> order;        // band carried by bank output 4a + 2b + r
// Converters: anti-alias low-passes (taps 0..m, centre m last) and half-sample interpolators.
extern const double u4832_1[51];
extern const std::array<double, 20> u4832_2;
extern const double u4432_0[41];
extern const std::array<double, 10> u4432_1;  // first half of u4832_2
extern const std::array<double, 4> u4432_2;
extern const std::array<double, 3> u4432_3;
// Full-rate low-passes: row r cuts at (8 + r) / 32 of the sample rate.
extern const double coeffLp[8][101];

// ---------------------------------------------------------------- half-band rate halving and doubling

// The most frame pairs a run of the decimator takes: a quarter of a 576-sample block.
constexpr int decimationRunMax = 72;
// Each of the decimator's two lines holds its 84 taps' values and a run of pairs behind them.
constexpr int decimationLine = 84 + decimationRunMax;

// The decimator's line of length 168, split by the parity of the slot: bufD[c][p] is the doubled
// line of the slots 2i + p. The taps lie on every second window position, so each output reads
// one run of 84 values from one of the two instead of every second value of one long line.
struct DecimationState {
    double bufD[2][2][2 * decimationLine] = {};
    int bufDPos = 0;
};

// Zeroes the decimator; returns its line length, 168.
int ClearDecimationFilter(DecimationState* f);
// Stores one input frame (the first of each pair); x is unchanged. Returns ch.
int DecimationFilterStore(DecimationState* f, int ch, double* x);
// Stores one input frame (the second of each pair) and replaces x by one low-band frame at half the
// rate, unclipped. Returns the energy of the removed upper half band (doubled for mono).
double DecimationFilter(DecimationState* f, int ch, double* x);
// n (1 .. decimationRunMax) pairs of input frames at once, the same bits as DecimationFilterStore
// and DecimationFilter for each pair in turn; the decimator must stand at the start of a pair.
// x holds the 2n frames channel after channel (x[c * 2n + f]); low-band frame t goes to
// y[c * n + t] and its energy to energy[t].
void DecimationRun(DecimationState* f, int ch, int n, const double* x, double* y, double* energy);

// The most low-rate frames a run of an interpolator takes.
constexpr int interpolationRunMax = 72;
// The interpolators' lines hold their 68-value window and a run behind it.
constexpr int interpolationLine = 68 + interpolationRunMax;

// One interpolator's doubled lines and their shared position; the decoder keeps two, bufI for the
// low band and bufU for the upper-half filter.
struct InterpolatorState {
    double line[2][2 * interpolationLine] = {};
    int pos = 0;
};

// Zero an interpolator; both return 68, its window.
int ClearInterpolationFilter(InterpolatorState* f);
int ClearUpperHalfIntFilter(InterpolatorState* f);
// Phase 0 stores the low-rate frame x and returns in x the clipped value half an input sample
// before the stored midpoint; phase 1 returns the midpoint frame itself and changes no state.
// The upper-half filter negates every phase 0 value, mirroring the spectrum. Both return ch.
int InterpolationFilter(InterpolatorState* f, int ch, double* x, int phase);
int UpperHalfIntFilter(InterpolatorState* f, int ch, double* x, int phase);
// Both phases for n (1 .. interpolationRunMax) low-rate frames at once, the same bits as the calls
// with phase 0 and 1 for each frame in turn. x holds the frames channel after channel
// (x[c * n + t]); output frame 2t + phase goes to y[c * 2n + phase * n + t]. Return ch.
int InterpolationRun(InterpolatorState* f, int ch, int n, const double* x, double* y);
int UpperHalfIntRun(InterpolatorState* f, int ch, int n, const double* x, double* y);

// A doubling decoder's two interpolators, the low band's and the upper band's, with a third line
// of their difference. Where neither band can reach the clip, an output frame of the two bands
// added is one sum over that line instead of one over each band's.
struct BandPairState {
    InterpolatorState low;
    InterpolatorState upper;
    double difference[2][2 * interpolationLine] = {};
};

// Zeroes all three lines; returns 68.
int ClearBandPair(BandPairState* f);
// Both phases of n (1 .. interpolationRunMax) frames of each band (low[c * n + t], upper[c * n + t])
// at once, added: output frame 2t + phase of channel c goes to y[c * 2n + phase * n + t], the value
// of the InterpolationRun and UpperHalfIntRun outputs added, to within the rounding of the last
// bits. Every frame of a run in which either band may clip is those two outputs added exactly.
// Returns ch.
int BandPairRun(BandPairState* f, int ch, int n, const double* low, const double* upper, double* y);

// ---------------------------------------------------------------- eight-band bank

// The most samples EightBandRun takes at once.
constexpr int bankRunMax = 72;
// The bank's lines: seven doubled lines with one shared write position, each long enough for the
// 64-value window and a run behind it.
constexpr int bankLine = 64 + bankRunMax;
struct EightBandState {
    double bufH[7][2 * bankLine] = {};
    int bufHPos = 0;
};

// Zeroes the bank; returns 64, its window.
int ClearEightBandFilter(EightBandState* f);
// v[0] holds the input sample; on return v[b] holds band b (b/16 .. (b+1)/16 of the rate), clipped.
// Every band lags the input by 100 samples.
void EightBandFilter(EightBandState* f, double* v);
// n (1 .. bankRunMax) samples in[0..n-1] at once: band b of sample t goes to out[b * n + t], the same
// bits as n calls of EightBandFilter. Only the bands whose bit (1 << b) is set in `wanted` need be
// written: the last level skips a pair of bands of which neither is wanted, which changes nothing
// the bank keeps (that level stores no line).
void EightBandRun(EightBandState* f, int n, const double* in, double* out, unsigned wanted = 0xFF);

// ---------------------------------------------------------------- converters to 32000 Hz

// The converters have no reset: a new state record starts where the design starts them.
struct Resample48State {
    double fBuf[2][202] = {};  // input samples at 48000 Hz, length 101
    double fRev[2][202] = {};  // the same, reversed
    int fPos = 0;
    double dBuf[2][40] = {};  // low-pass outputs, length 20
    int dPos = 0;
    int phase = 1;  // place in the three-input cycle
};

struct Resample44State {
    double uBuf0[2][162] = {};  // input samples at 44100 Hz, length 81
    double uRev0[2][162] = {};  // the same, reversed
    int uPos0 = 0;
    // The higher stages keep lines of frames.
    double uBuf1[40][2] = {};  // low-pass outputs at 44100 Hz, length 20
    int uPos1 = 0;
    double uBuf2[16][2] = {};  // 88200 Hz, length 8
    int uPos2 = 0;
    double uBuf3[24][2] = {};  // 176400 Hz, length 12: an input's four, after the six before them
    int uPos3 = 0;
    double uHeld[2] = {};  // the first 352800 Hz sample of an output instant, when the last input made it
    int32_t phasePos = -707784;  // 16.16: the next output instant, in 352800 Hz samples from now
};

// Push one input frame; returns 1 when x now holds an output frame at 32000 Hz, else 0 (x then
// holds values the caller must not use).
int Resample48to32(Resample48State* f, int ch, double* x);
int Resample44to32(Resample44State* f, int ch, double* x);

// ---------------------------------------------------------------- full-rate low-pass

// The most frames a run of the low-pass takes: a quarter of a 576-sample block.
constexpr int lpRunMax = 144;
// The low-pass line holds its 101-value window and a run behind it.
constexpr int lpLine = 101 + lpRunMax;

struct LpFilterState {
    double bufLp[2][2 * lpLine] = {};  // doubled line of length 101 per channel
    int bufLpPos = 0;
    int bufLpLowBand = -1;  // the row of coeffLp; outside 0..7 the filter only delays
};

// Selects row lowBand (0..7; -1 when the filter is unused) and zeroes the line; returns the
// filter's delay, 50.
int ClearLpFilter(LpFilterState* f, int lowBand);
// Low-passes one frame in place (unclipped) and returns the removed energy as a whole number,
// doubled for mono. The 32-bit accumulator saturates at 2147483647 instead of overflowing.
double LpFilter(LpFilterState* f, int ch, double* x);
// n (1 .. lpRunMax) frames at once, the same bits as LpFilter for each frame in turn. x holds the
// frames channel after channel (x[c * n + t]); low-passed frame t goes to y[c * n + t] and its
// removed energy to energy[t].
void LpFilterRun(LpFilterState* f, int ch, int n, const double* x, double* y, double* energy);

// ---------------------------------------------------------------- delay line

// A FIFO of `total` values (channels x delay) handed out `delay` calls after they went in.
struct DelayLine {
    int total;      // channels x delay
    int channels;   // position step per call
    int position;   // index of the oldest frame
    double* buffer; // total values, zero at the start
};

// Returns a zeroed line, or null when memory runs out (nothing stays allocated then) or when the
// sizes are not positive.
DelayLine* InitDelay(int channels, int delay);
// Exchanges x[0..count-1] with the oldest stored frame; count may be below the line's channels.
int FilterDelay(DelayLine* line, double* x, int count);
// FilterDelay(line, x + f * count, count) for f = 0 .. frames - 1 in turn, in one call.
void FilterDelayRun(DelayLine* line, double* x, int count, int frames);
// Frees the line; null is ignored.
void FreeFilterDelay(DelayLine* line);
