#include "filter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// ---------------------------------------------------------------- doubled circular delay line

// Every filter keeps its history in doubled lines: a line of length n is an array of 2n values, a
// value is written at its slot and n slots further on, and the write position (shared by all
// lines of a filter) then moves on. From the advanced position the last n values lie in one run,
// oldest first (the window w[0..n-1], w[n-1] the newest), so no read needs a wrap test.

// Moves pos on by k (0 after n - k) and returns the slot to write: the position before the move.
// A filter that writes k values at once takes a length n that k divides, so that its slots at,
// ..., at + k - 1 never wrap; the window after the write of slot at + j starts at at + j + 1.
inline int LineAdvance(int& pos, int n, int k = 1) {
    const int at = pos;
    pos = at + k == n ? 0 : at + k;
    return at;
}

inline void LineStore(double* line, int n, int at, double x) {
    line[at] = x;
    line[at + n] = x;
}

// The slots of count steps of LineAdvance from pos (count <= n) run up to n and on from 0: LineStoreRun
// stores x[0..count-1] there as count LineStore calls would, in two stretches without a wrap test,
// and LineSkip moves pos past them.
inline void LineStoreRun(double* line, int n, int pos, const double* x, int count) {
    const int head = count < n - pos ? count : n - pos;
    for (int t = 0; t < head; t++) LineStore(line, n, pos + t, x[t]);
    for (int t = head; t < count; t++) LineStore(line, n, pos + t - n, x[t]);
}

inline void LineSkip(int& pos, int n, int count) {
    pos = pos + count >= n ? pos + count - n : pos + count;
}

// A converter's long symmetric filters also keep a reversed copy of their line: the value written
// at slot `at` goes to n - 1 - at and n further on, so that from n - 1 - at the window lies in
// one run newest first, r[i] = w[n - 1 - i], and the mirrored half of a folded sum reads forwards.
inline void LineStoreReversed(double* line, int n, int at, double x) {
    line[n - 1 - at] = x;
    line[2 * n - 1 - at] = x;
}

// A line of frames keeps the two channels of a frame side by side, value k of channel c at
// w[k][c], so that one vector serves both (a mono filter carries a second channel of zeros). It is
// a doubled line like the others, of frames. Both lanes are written out, which the compiler pairs.
inline void LineStoreFrame(double (*line)[2], int n, int at, const double* x) {
    const double x0 = x[0], x1 = x[1];  // x may be a frame of the line itself
    line[at][0] = x0;
    line[at][1] = x1;
    line[at + n][0] = x0;
    line[at + n][1] = x1;
}

// ---------------------------------------------------------------- sums

// Every sum of products is split the same way: term k goes to accumulator k mod 8, each
// accumulator adds its terms in increasing k, and the eight are added as
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)). The split is fixed here, so results are the
// same bits on every build, and its independent chains let the compiler pair them into vectors.
constexpr int lanes = 8;

inline double Combine(const double (&a)[lanes]) {
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Sum over k < n of c[k] * w[k * stride].
template <int n, int stride>
inline double Dot(const double* c, const double* w) {
    double a[lanes] = {};
    int k = 0;
    for (; k + lanes <= n; k += lanes) {
        for (int j = 0; j < lanes; j++) a[j] += c[k + j] * w[(k + j) * stride];
    }
    for (int j = 0; k + j < n; j++) a[j] += c[k + j] * w[(k + j) * stride];
    return Combine(a);
}

// Dot<n, stride> for m consecutive windows, out[t] the sum over w + t: each output keeps its own
// eight accumulators in the order of Dot, so it has the same bits. A block of four outputs takes
// each term as one short loop over its outputs, which the compiler turns into one vector
// operation; the terms are spelled out one by one (not a loop over k), so that no build turns
// the loop over the blocks into vectors of blocks instead. Always inlined, so that they take the
// instruction set of the clone that calls them.
template <int width>
[[gnu::always_inline]] inline void AddTerm(double* a, double ck, const double* w) {
#pragma GCC unroll 1
    for (int i = 0; i < width; i++) a[i] += ck * w[i];
}

template <int stride, int width, int... k>
[[gnu::always_inline]] inline void AddTerms(const double* c, const double* w, double (&a)[lanes][width],
                                            std::integer_sequence<int, k...>) {
    (AddTerm<width>(a[k % lanes], c[k], w + k * stride), ...);
}

template <int n, int stride, int width>
[[gnu::always_inline]] inline void DotBlock(const double* c, const double* w, double* out) {
    double a[lanes][width] = {};
    AddTerms<stride, width>(c, w, a, std::make_integer_sequence<int, n>{});
    for (int i = 0; i < width; i++) {
        const double column[lanes] = {a[0][i], a[1][i], a[2][i], a[3][i], a[4][i], a[5][i], a[6][i], a[7][i]};
        out[i] = Combine(column);
    }
}

template <int n, int stride>
[[gnu::always_inline]] inline void DotRun(const double* c, const double* w, int m, double* out) {
    int t = 0;
    for (; t + 4 <= m; t += 4) DotBlock<n, stride, 4>(c, w + t, out + t);
    for (; t < m; t++) DotBlock<n, stride, 1>(c, w + t, out + t);
}

// The decoder's filters (interpolators and bank) sum in another order. Their tables are symmetric,
// so the two window values under one coefficient are added first and multiplied once: term k is
// c[k] * (w[k] + w[n - 1 - k]) for k < n / 2. Each output adds its terms one after the other in
// increasing k, starting from its first product. No two terms of one output meet in one operation
// before their turn, so a build may compute any number of outputs side by side and every output
// keeps its bits: a vector of outputs (four, two machine vectors in the SSE2 build and one in the
// AVX2 one; eight in the AVX-512 one) and a block of six vectors, as many independent chains,
// which hide the adder's latency.
using Outputs4 = double __attribute__((vector_size(32)));
using Outputs8 = double __attribute__((vector_size(64)));

// A vector from anywhere in a line (no alignment); a reference, not a return value, so that the
// plain build's calling convention never meets the vector type.
template <class V>
[[gnu::always_inline]] inline void LoadOutputs(V& v, const double* w) { std::memcpy(&v, w, sizeof v); }

// For each of `windows` windows w + j * apart: out[j * apart + i] for i < vectors * (outputs of
// V), the folded sum over k < n / 2 of c[k] * (w[i + k * stride] + w[i + (n - 1 - k) * stride])
// (window j's values) in that order. The windows share each coefficient; every output keeps its
// own chain.
template <class V, int n, int stride, int vectors, int windows = 1>
[[gnu::always_inline]] inline void ChainBlock(const double* c, const double* w, double* out, long apart = 0) {
    static_assert(n % 2 == 0, "the folded tables have an even number of taps");
    constexpr int width = sizeof(V) / sizeof(double);
    constexpr int mirror = (n - 1) * stride;  // from term k's first value to its second, at k = 0
    V a[windows][vectors];
#pragma GCC unroll 8
    for (int j = 0; j < windows; j++) {
#pragma GCC unroll 8
        for (int v = 0; v < vectors; v++) {
            V x, y;
            LoadOutputs(x, w + j * apart + width * v);
            LoadOutputs(y, w + j * apart + width * v + mirror);
            a[j][v] = c[0] * (x + y);
        }
    }
    for (int k = 1; k < n / 2; k++) {
        const double ck = c[k];
        const double* wk = w + k * stride;
        const double* mk = w + (n - 1 - k) * stride;
#pragma GCC unroll 8
        for (int j = 0; j < windows; j++) {
#pragma GCC unroll 8
            for (int v = 0; v < vectors; v++) {
                V x, y;
                LoadOutputs(x, wk + j * apart + width * v);
                LoadOutputs(y, mk + j * apart + width * v);
                a[j][v] += ck * (x + y);
            }
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < windows; j++) {
#pragma GCC unroll 8
        for (int v = 0; v < vectors; v++) std::memcpy(out + j * apart + width * v, &a[j][v], sizeof a[j][v]);
    }
}

// The same folded sum for one output.
template <int n, int stride>
[[gnu::always_inline]] inline double ChainOne(const double* c, const double* w) {
    double a = c[0] * (w[0] + w[(n - 1) * stride]);
    for (int k = 1; k < n / 2; k++) a += c[k] * (w[k * stride] + w[(n - 1 - k) * stride]);
    return a;
}

// The vectors left behind the full blocks, all in one block, so that their chains still run side
// by side (one vector alone waits on its adder at every term).
template <class V, int n, int stride, int windows>
[[gnu::always_inline]] inline void ChainTail(int vectors, const double* c, const double* w, double* out, long apart) {
    switch (vectors) {
    case 1: ChainBlock<V, n, stride, 1, windows>(c, w, out, apart); break;
    case 2: ChainBlock<V, n, stride, 2, windows>(c, w, out, apart); break;
    case 3: ChainBlock<V, n, stride, 3, windows>(c, w, out, apart); break;
    case 4: ChainBlock<V, n, stride, 4, windows>(c, w, out, apart); break;
    case 5: ChainBlock<V, n, stride, 5, windows>(c, w, out, apart); break;
    default: break;
    }
}

// out[j * apart + t] for t < m of each of `windows` windows (one or two) w + j * apart, each in
// the order of ChainBlock: blocks of six vectors in all, then the vectors left, then single
// outputs.
template <class V, int n, int stride, int windows = 1>
[[gnu::always_inline]] inline void ChainRun(const double* c, const double* w, int m, double* out, long apart = 0) {
    constexpr int width = sizeof(V) / sizeof(double);
    constexpr int vectors = 6 / windows;
    int t = 0;
    for (; t + vectors * width <= m; t += vectors * width)
        ChainBlock<V, n, stride, vectors, windows>(c, w + t, out + t, apart);
    if (t + width <= m) {
        const int left = (m - t) / width;
        ChainTail<V, n, stride, windows>(left, c, w + t, out + t, apart);
        t += left * width;
    }
    for (; t < m; t++)
        for (int j = 0; j < windows; j++) out[j * apart + t] = ChainOne<n, stride>(c, w + j * apart + t);
}

// The decoder's filters come in two versions of one body: vectors of four (the plain build and its
// AVX2 clone) and, where the processor has AVX-512, of eight, chosen once at run time. Same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TESSOR_WIDE 1
#define TESSOR_WIDE_TARGET __attribute__((target("avx512f")))
inline bool WideOutputs() {
    static const bool wide = __builtin_cpu_supports("avx512f");
    return wide;
}
#else
#define TESSOR_WIDE 0
#endif

// Dot<n, 1> with the newest value w[n - 1] taken from the register it was just stored from, so that
// no vector load waits on that fresh store. The same terms in the same accumulators.
template <int n>
inline double DotNewest(const double* c, const double* w, double newest) {
    double a[lanes] = {};
    int k = 0;
    for (; k + lanes <= n - 1; k += lanes) {
        for (int j = 0; j < lanes; j++) a[j] += c[k + j] * w[k + j];
    }
    for (int j = 0; k + j < n - 1; j++) a[j] += c[k + j] * w[k + j];
    a[(n - 1) % lanes] += c[n - 1] * newest;
    return Combine(a);
}

// Sum over k < n of c[k] * (w[k] + w[last - k]): a symmetric filter folded on its centre.
template <int n, int last>
inline double FoldedDot(const double* c, const double* w) {
    double a[lanes] = {};
    int k = 0;
    for (; k + lanes <= n; k += lanes) {
        for (int j = 0; j < lanes; j++) a[j] += c[k + j] * (w[k + j] + w[last - k - j]);
    }
    for (int j = 0; k + j < n; j++) a[j] += c[k + j] * (w[k + j] + w[last - k - j]);
    return Combine(a);
}

// FoldedDot<n, last> with the mirrored half taken from the reversed window (r[k] = w[last - k]):
// the same terms in the same accumulators, read in one direction so that they run in vectors.
// r[0] is the value just stored: it is taken from the register it was stored from (newest), so
// that no vector load waits on that store.
template <int n>
inline double FoldedDotReversed(const double* c, const double* w, const double* r, double newest) {
    static_assert(n >= lanes);
    double a[lanes] = {};
    a[0] += c[0] * (w[0] + newest);
    for (int j = 1; j < lanes; j++) a[j] += c[j] * (w[j] + r[j]);
    int k = lanes;
    for (; k + lanes <= n; k += lanes) {
        for (int j = 0; j < lanes; j++) a[j] += c[k + j] * (w[k + j] + r[k + j]);
    }
    for (int j = 0; k + j < n; j++) a[j] += c[k + j] * (w[k + j] + r[k + j]);
    return Combine(a);
}

// FoldedDot<n, last> of both channels of a window of frames: each channel's terms go to its own
// accumulators as in FoldedDot, so the two run side by side in one vector.
// newest is the frame w[last], passed apart so that a frame just stored comes from the registers it
// was stored from: no load then waits on that store.
template <int n, int last>
inline void FoldedDotFrames(const double* c, const double (*w)[2], const double* newest, double* out) {
    double a[2][lanes] = {};
    a[0][0] += c[0] * (w[0][0] + newest[0]);
    a[1][0] += c[0] * (w[0][1] + newest[1]);
    for (int k = 1; k < n; k++) {
        a[0][k % lanes] += c[k] * (w[k][0] + w[last - k][0]);
        a[1][k % lanes] += c[k] * (w[k][1] + w[last - k][1]);
    }
    out[0] = Combine(a[0]);
    out[1] = Combine(a[1]);
}

// ---------------------------------------------------------------- coefficient halves

// Builds a symmetric table of n entries from its first half.
template <int n, int h>
constexpr std::array<double, n> Mirror(const double (&half)[h]) {
    static_assert(n == 2 * h);
    std::array<double, n> t{};
    for (int k = 0; k < h; k++) t[k] = t[n - 1 - k] = half[k];
    return t;
}

// Odd-distance taps of the 167-tap decimating half-band, in units of 2^-24.
constexpr int coeffDHalf[42] = {
    -14,     28,     -57,     104,     -177,    286,     -444,   667,     -974,   1389,    -1940,
    2661,    -3589,  4768,    -6251,   8092,    -10358,  13120,  -16458,  20463,  -25233,  30880,
    -37529,  45321,  -54419,  65010,   -77320,  91620,   -108250, 127645, -150378, 177233, -209315,
    248246,  -296517, 358159, -440157, 555734,  -733286, 1046723, -1767233, 5336046};

constexpr std::array<double, 84> MirrorD() {
    double half[42] = {};
    for (int k = 0; k < 42; k++) half[k] = coeffDHalf[k] / 16777216.0;
    return Mirror<84>(half);
}

constexpr double coeffIHalf[34] = {
    -3.03181204e-06,   8.55238214e-06,    -1.88533613e-05,  3.64286687e-05,  -6.458363434e-05,
    0.00010757851996,  -0.00017077428496, 0.00026077723988, -0.0003855797905, 0.00055469563598,
    -0.00077928969714, 0.00107230591162,  -0.00144860011064, 0.00192509088194, -0.00252094923978,
    0.00325785905396,  -0.0041603961727,  0.00525659778314, -0.00657882959364, 0.00816511542482,
    -0.01006118734054, 0.012323673921,    -0.01502512728774, 0.01826211409092, -0.02216861671368,
    0.02693909315512,  -0.03287016975886, 0.04044097334554, -0.05048119785118, 0.06456327101462,
    -0.08606667388436, 0.12379623777472,  -0.21007266413318, 0.63590555927254};

constexpr double coeffH1Half[16] = {
    -0.00042326445386, 0.00083466335324, -0.00143110260036, 0.00225842724316,
    -0.00337003887783, 0.00483001305052, -0.00671888784543, 0.00914435458391,
    -0.01226139209936, 0.01631189617987, -0.02170839053713, 0.02923002851475,
    -0.04055492392977, 0.06006971982759, -0.10391549874577, 0.3175751467395};
constexpr double coeffH2Half[8] = {-0.00128892684993, 0.00373238263074, -0.00823979571574,
                                   0.01586471736979,  -0.0284491671052, 0.05038763691571,
                                   -0.09765491963105, 0.31540909743952};
constexpr double coeffH3Half[4] = {-0.00534379863435, 0.02433513835211, -0.07663919461068,
                                   0.30730649122714};

// The 20-tap half-sample interpolator shared by both converters.
constexpr double u4832_2Half[10] = {
    -0.0001709977311677102, 0.0008556692326709371, -0.002730328654601261, 0.006888024299557793,
    -0.01494658568236473,   0.02929140724277827,   -0.05393022378119336,  0.09790068848072166,
    -0.1932213174625285,    0.6300544025743022};

}  // namespace

// ---------------------------------------------------------------- tables

constexpr std::array<double, 84> coeffD = MirrorD();
constexpr std::array<double, 68> coeffI = Mirror<68>(coeffIHalf);
constexpr std::array<double, 32> coeffH1 = Mirror<32>(coeffH1Half);
constexpr std::array<double, 16> coeffH2 = Mirror<16>(coeffH2Half);
constexpr std::array<double, 8> coeffH3 = Mirror<8>(coeffH3Half);
constexpr std::array<int, 8> order = {0, 1, 3, 2, 7, 6, 4, 5};
constexpr std::array<double, 20> u4832_2 = Mirror<20>(u4832_2Half);
constexpr std::array<double, 10> u4432_1 = [] {
    std::array<double, 10> t{};
    for (int k = 0; k < 10; k++) t[k] = u4832_2Half[k];
    return t;
}();
constexpr std::array<double, 4> u4432_2 = {-0.003902241700237506, 0.03026302371865444,
                                           -0.1300662069917914, 0.6036998351805697};
constexpr std::array<double, 3> u4432_3 = {0.01259181286574098, -0.1002021817930741,
                                           0.5876112368636888};

namespace {

// Taps of the low-pass used when no row is selected: a pure 50-sample delay.
constexpr double lpDelayOnly[101] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

// ---------------------------------------------------------------- clipping and rounding

// In two passes, each of which runs in vectors: in one loop the compiler moves the addition of
// the rounding into the branches of the clip, which then stay branches. AVX2 version as for the
// filters; both give the same samples.
TESSOR_CLONES void RoundSamples(int n, const double* y, int16_t* out) {
    constexpr int piece = 256;
    for (int at = 0; at < n; at += piece) {
        const int m = n - at < piece ? n - at : piece;
        double clipped[piece];
        for (int t = 0; t < m; t++) clipped[t] = ClipSample(y[at + t]);
        for (int t = 0; t < m; t++) out[at + t] = static_cast<int16_t>(RoundClipped(clipped[t]));
    }
}

// ---------------------------------------------------------------- half-band decimation

int ClearDecimationFilter(DecimationState* f) {
    std::memset(f->bufD, 0, sizeof f->bufD);
    f->bufDPos = 0;
    return 168;
}

int DecimationFilterStore(DecimationState* f, int ch, double* x) {
    const int at = LineAdvance(f->bufDPos, 2 * decimationLine);
    for (int c = 0; c < ch; c++) LineStore(f->bufD[c][at & 1], decimationLine, at >> 1, x[c]);
    return ch;
}

namespace {

// The low-band value and the removed energy of one channel from its sum s over the even window
// positions and its centre sample.
inline double DecimationOutput(double s, double centreSample, double& y) {
    const double centre = 0.5 * centreSample;
    const double high = centre - s;
    y = centre + s;
    return high * high;
}

// The outputs of the last n pairs, which stand in the lines with the decimator at the start of the
// next pair: the first frames in line 0, the second ones in line 1. From the position the last
// decimationLine values of each line lie in one run: the even window of output t starts 83 values
// before its pair, the centre lies 42 pairs back in line 1; the newest frame takes no part.
// single (n = 1) reads the newest even value alone, which then comes from its store instead of
// one vector load waiting on it; a run takes four outputs to a vector. The same bits either way.
template <bool single>
[[gnu::always_inline]] inline void DecimationOutputs(const DecimationState* f, int ch, int n, double* y,
                                                     double* energy) {
    const int window = (f->bufDPos >> 1) + decimationLine - 84 - (n - 1);
    for (int t = 0; t < n; t++) energy[t] = 0.0;
    for (int c = 0; c < ch; c++) {
        const double* even = f->bufD[c][0] + window;  // w[0], w[2], ..., w[166]
        double s[single ? 1 : decimationRunMax];
        if constexpr (single) {
            s[0] = DotNewest<84>(coeffD.data(), even, even[83]);
        } else {
            DotRun<84, 1>(coeffD.data(), even, n, s);
        }
        const double* centre = f->bufD[c][1] + window + 41;
        for (int t = 0; t < n; t++) energy[t] += DecimationOutput(s[t], centre[t], y[c * n + t]);
    }
    if (ch == 1) {
        for (int t = 0; t < n; t++) energy[t] *= 2.0;  // mono on the scale of stereo
    }
}

}  // namespace

// The AVX2 versions run the same multiplications and additions in the same lanes four at a time
// (no fused multiply-add), so both versions give the same bits.
TESSOR_CLONES double DecimationFilter(DecimationState* f, int ch, double* x) {
    DecimationFilterStore(f, ch, x);
    double energy;
    DecimationOutputs<true>(f, ch, 1, x, &energy);
    return energy;
}

// A run stores all its pairs first, the first frames in line 0 and the second ones in line 1,
// and then reads every window from one run of each line.
TESSOR_CLONES void DecimationRun(DecimationState* f, int ch, int n, const double* x, double* y, double* energy) {
    int pos = f->bufDPos >> 1;
    for (int c = 0; c < ch; c++) {
        double pair[2][decimationRunMax];
        for (int t = 0; t < n; t++) {
            pair[0][t] = x[c * 2 * n + 2 * t];
            pair[1][t] = x[c * 2 * n + 2 * t + 1];
        }
        for (int p = 0; p < 2; p++) LineStoreRun(f->bufD[c][p], decimationLine, pos, pair[p], n);
    }
    LineSkip(pos, decimationLine, n);
    f->bufDPos = 2 * pos;
    DecimationOutputs<false>(f, ch, n, y, energy);
}

// ---------------------------------------------------------------- half-band interpolation

namespace {

// Phase 0 computes only the polyphase branch between two stored samples; phase 1 hands out the
// stored sample itself. A run stores its frames first and then reads every window from one run
// of the line.

// Stores a run of frames (x[c * n + t]) and returns where the window of its first frame starts.
inline int InterpolatorStore(InterpolatorState* f, int ch, int n, const double* x) {
    for (int c = 0; c < ch; c++) LineStoreRun(f->line[c], interpolationLine, f->pos, x + c * n, n);
    LineSkip(f->pos, interpolationLine, n);
    // From pos the last interpolationLine values lie in one run; the window of frame t starts there.
    return f->pos + interpolationLine - 68 - (n - 1);
}

// Both channels' windows lie one doubled line apart and share every coefficient load.
constexpr long interpolatorApart = 2 * interpolationLine;

// The phase 0 sums of a run whose first window starts at w (channel 0's line) into
// s[c * interpolatorApart + t].
template <class V>
[[gnu::always_inline]] inline void InterpolatorSums(const double* w, int ch, int n, double* s) {
    if (ch == 2) {
        ChainRun<V, 68, 1, 2>(coeffI.data(), w, n, s, interpolatorApart);
    } else {
        ChainRun<V, 68, 1>(coeffI.data(), w, n, s);
    }
}

template <class V>
[[gnu::always_inline]] inline void InterpolateBody(InterpolatorState* f, int ch, int n, const double* x, double* y,
                                                   double sign) {
    if (n > interpolationRunMax) __builtin_unreachable();  // tells the compiler that the run fits its buffers
    const int window = InterpolatorStore(f, ch, n, x);
    double s[2 * interpolatorApart];
    InterpolatorSums<V>(f->line[0] + window, ch, n, s);
    for (int c = 0; c < ch; c++) {
        const double* w = f->line[c] + window;
        double* out = y + c * 2 * n;
        for (int t = 0; t < n; t++) out[t] = ClipSample(sign * s[c * interpolatorApart + t]);
        for (int t = 0; t < n; t++) out[n + t] = w[t + 34];
    }
}

TESSOR_CLONES void InterpolateNarrow(InterpolatorState* f, int ch, int n, const double* x, double* y, double sign) {
    InterpolateBody<Outputs4>(f, ch, n, x, y, sign);
}

#if TESSOR_WIDE
TESSOR_WIDE_TARGET void InterpolateWide(InterpolatorState* f, int ch, int n, const double* x, double* y,
                                        double sign) {
    InterpolateBody<Outputs8>(f, ch, n, x, y, sign);
}
#endif

int InterpolateRun(InterpolatorState* f, int ch, int n, const double* x, double* y, double sign) {
#if TESSOR_WIDE
    if (WideOutputs()) {
        InterpolateWide(f, ch, n, x, y, sign);
        return ch;
    }
#endif
    InterpolateNarrow(f, ch, n, x, y, sign);
    return ch;
}

// A single phase 0 call is the run of one frame.
int Interpolate(InterpolatorState* f, int ch, double* x, int phase, double sign) {
    if (phase == 0) {
        double y[2 * 2];
        InterpolateRun(f, ch, 1, x, y, sign);
        for (int c = 0; c < ch; c++) x[c] = y[2 * c];
    } else {
        for (int c = 0; c < ch; c++) x[c] = f->line[c][f->pos + interpolationLine - 68 + 34];
    }
    return ch;
}

}  // namespace

int ClearInterpolationFilter(InterpolatorState* f) {
    std::memset(f->line, 0, sizeof f->line);
    f->pos = 0;
    return 68;
}

int ClearUpperHalfIntFilter(InterpolatorState* f) { return ClearInterpolationFilter(f); }

int InterpolationFilter(InterpolatorState* f, int ch, double* x, int phase) {
    return Interpolate(f, ch, x, phase, 1.0);
}

// Negating the first member of every pair multiplies the doubled signal by -1, +1, ..., which
// turns its spectrum round the quarter of the output rate.
int UpperHalfIntFilter(InterpolatorState* f, int ch, double* x, int phase) {
    return Interpolate(f, ch, x, phase, -1.0);
}

int InterpolationRun(InterpolatorState* f, int ch, int n, const double* x, double* y) {
    return InterpolateRun(f, ch, n, x, y, 1.0);
}

int UpperHalfIntRun(InterpolatorState* f, int ch, int n, const double* x, double* y) {
    return InterpolateRun(f, ch, n, x, y, -1.0);
}

// ---------------------------------------------------------------- the two bands of a doubling decoder

namespace {

// A phase 0 sum is its eight middle terms (taps 30 .. 37) and the rest, which is no larger in
// magnitude than the window's largest value times the sum of the magnitudes of the other taps.
constexpr int coeffIMiddle = 30;
constexpr double coeffIOuterReach = [] {
    double a = 0.0;
    for (int k = 0; k < 68; k++)
        if (k < coeffIMiddle || k >= 68 - coeffIMiddle) a += coeffI[k] < 0.0 ? -coeffI[k] : coeffI[k];
    return a;
}();

// The largest magnitude of v[0..count-1], in vectors of V.
template <class V>
[[gnu::always_inline]] inline double Largest(const double* v, int count) {
    constexpr int width = sizeof(V) / sizeof(double);
    V m = {};
    int i = 0;
    for (; i + width <= count; i += width) {
        V x;
        LoadOutputs(x, v + i);
        const V a = x < 0.0 ? -x : x;
        m = m < a ? a : m;
    }
    double r = 0.0;
    for (int j = 0; j < width; j++) r = r < m[j] ? m[j] : r;
    for (; i < count; i++) {
        const double a = v[i] < 0.0 ? -v[i] : v[i];
        r = r < a ? a : r;
    }
    return r;
}

// The sum of the two interpolators' phase 0 outputs is the sum over the line of differences as
// long as neither output is clipped. The upper band's sums are bounded by their middle terms and
// the bound of the rest, and the low band's then by the sums of the differences; the low band can
// reach the clip, the upper one hardly ever does. A run in which the bounds leave room for a clip
// (a margin of 1 covers their rounding) takes the two bands' sums apart and clips each as its
// interpolator does.
template <class V>
[[gnu::always_inline]] inline void BandPairBody(BandPairState* f, int ch, int n, const double* low,
                                                const double* upper, double* y) {
    if (n > interpolationRunMax) __builtin_unreachable();  // tells the compiler that the run fits its buffers
    double difference[2 * interpolationRunMax];
    for (int i = 0; i < ch * n; i++) difference[i] = low[i] - upper[i];
    for (int c = 0; c < ch; c++)
        LineStoreRun(f->difference[c], interpolationLine, f->low.pos, difference + c * n, n);
    const int window = InterpolatorStore(&f->low, ch, n, low);
    InterpolatorStore(&f->upper, ch, n, upper);
    double s[2 * interpolatorApart], u[2 * interpolatorApart];
    InterpolatorSums<V>(f->difference[0] + window, ch, n, s);
    constexpr int middle = 68 - 2 * coeffIMiddle;
    if (ch == 2) {
        ChainRun<V, middle, 1, 2>(coeffI.data() + coeffIMiddle, f->upper.line[0] + window + coeffIMiddle, n, u,
                                  interpolatorApart);
    } else {
        ChainRun<V, middle, 1>(coeffI.data() + coeffIMiddle, f->upper.line[0] + window + coeffIMiddle, n, u);
    }
    double outer = 0.0, largest = 0.0;
    for (int c = 0; c < ch; c++) {
        outer = std::max(outer, Largest<V>(f->upper.line[c] + window, 68 + n - 1));
        double bound[interpolationRunMax];
        for (int t = 0; t < n; t++)
            bound[t] = std::fabs(s[c * interpolatorApart + t]) + std::fabs(u[c * interpolatorApart + t]);
        largest = std::max(largest, Largest<V>(bound, n));
    }
    if (largest + outer * coeffIOuterReach < 32766.0) {
        for (int c = 0; c < ch; c++)
            for (int t = 0; t < n; t++) y[c * 2 * n + t] = s[c * interpolatorApart + t];
    } else {
        InterpolatorSums<V>(f->low.line[0] + window, ch, n, s);
        InterpolatorSums<V>(f->upper.line[0] + window, ch, n, u);
        for (int c = 0; c < ch; c++)
            for (int t = 0; t < n; t++)
                y[c * 2 * n + t] = ClipSample(s[c * interpolatorApart + t]) + ClipSample(-u[c * interpolatorApart + t]);
    }
    for (int c = 0; c < ch; c++) {
        const double* wl = f->low.line[c] + window + 34;
        const double* wu = f->upper.line[c] + window + 34;
        for (int t = 0; t < n; t++) y[c * 2 * n + n + t] = wl[t] + wu[t];
    }
}

TESSOR_CLONES void BandPairNarrow(BandPairState* f, int ch, int n, const double* low, const double* upper,
                                  double* y) {
    BandPairBody<Outputs4>(f, ch, n, low, upper, y);
}

#if TESSOR_WIDE
TESSOR_WIDE_TARGET void BandPairWide(BandPairState* f, int ch, int n, const double* low, const double* upper,
                                     double* y) {
    BandPairBody<Outputs8>(f, ch, n, low, upper, y);
}
#endif

}  // namespace

int ClearBandPair(BandPairState* f) {
    std::memset(f->difference, 0, sizeof f->difference);
    ClearUpperHalfIntFilter(&f->upper);
    return ClearInterpolationFilter(&f->low);
}

int BandPairRun(BandPairState* f, int ch, int n, const double* low, const double* upper, double* y) {
#if TESSOR_WIDE
    if (WideOutputs()) {
        BandPairWide(f, ch, n, low, upper, y);
        return ch;
    }
#endif
    BandPairNarrow(f, ch, n, low, upper, y);
    return ch;
}

// ---------------------------------------------------------------- eight-band bank

int ClearEightBandFilter(EightBandState* f) {
    std::memset(f->bufH, 0, sizeof f->bufH);
    f->bufHPos = 0;
    return 64;
}

// Three levels of half-band pairs in the undecimated form: level 2 spreads its taps two samples
// apart and level 3 four, so every level halves its input band without changing the rate. Only
// the bands handed out are clipped; the lines keep the exact values for the next level.
// A run is taken level by level: its input goes into line 0 first, then each level computes all
// of its outputs from the lines of the level before. No tap reaches the newest window value, so
// every output depends only on values of the level before stored for its own or earlier samples.
namespace {

template <class V>
[[gnu::always_inline]] inline void EightBandBody(EightBandState* f, int n, const double* in, double* out,
                                                 unsigned wanted) {
    if (n > bankRunMax) __builtin_unreachable();  // tells the compiler that the run fits its buffers
    double (*bufH)[2 * bankLine] = f->bufH;
    const int first = f->bufHPos;  // slot of the run's first sample; each level stores its outputs from there
    LineStoreRun(bufH[0], bankLine, first, in, n);
    LineSkip(f->bufHPos, bankLine, n);
    // From bufHPos the last bankLine values lie in one run; the window of sample t starts there.
    const int window = f->bufHPos + bankLine - 64 - (n - 1);
    const auto store = [first, n](double* line, const double* y) { LineStoreRun(line, bankLine, first, y, n); };
    double s[bankRunMax], plus[bankRunMax], minus[bankRunMax];
    {
        const double* w = bufH[0] + window;
        ChainRun<V, 32, 2>(coeffH1.data(), w, n, s);
        for (int t = 0; t < n; t++) {
            const double centre = 0.5 * w[t + 31];
            plus[t] = centre + s[t];
            minus[t] = centre - s[t];
        }
        store(bufH[1], plus);
        store(bufH[2], minus);
    }
    for (int j = 0; j < 2; j++) {
        const double* w = bufH[1 + j] + window;
        ChainRun<V, 16, 4>(coeffH2.data(), w, n, s);
        for (int t = 0; t < n; t++) {
            const double centre = 0.5 * w[t + 30];
            plus[t] = centre + s[t];
            minus[t] = centre - s[t];
        }
        store(bufH[3 + 2 * j], plus);
        store(bufH[4 + 2 * j], minus);
    }
    for (int j = 0; j < 4; j++) {
        if (!(wanted & ((1u << order[2 * j]) | (1u << order[2 * j + 1])))) continue;
        const double* w = bufH[3 + j] + window;
        ChainRun<V, 8, 8>(coeffH3.data(), w, n, s);
        double* upper = out + order[2 * j] * n;
        double* lower = out + order[2 * j + 1] * n;
        for (int t = 0; t < n; t++) {
            const double centre = 0.5 * w[t + 28];
            upper[t] = ClipSample(centre + s[t]);
            lower[t] = ClipSample(centre - s[t]);
        }
    }
}

TESSOR_CLONES void EightBandNarrow(EightBandState* f, int n, const double* in, double* out, unsigned wanted) {
    EightBandBody<Outputs4>(f, n, in, out, wanted);
}

#if TESSOR_WIDE
TESSOR_WIDE_TARGET void EightBandWide(EightBandState* f, int n, const double* in, double* out, unsigned wanted) {
    EightBandBody<Outputs8>(f, n, in, out, wanted);
}
#endif

}  // namespace

void EightBandRun(EightBandState* f, int n, const double* in, double* out, unsigned wanted) {
#if TESSOR_WIDE
    if (WideOutputs()) return EightBandWide(f, n, in, out, wanted);
#endif
    EightBandNarrow(f, n, in, out, wanted);
}

// A single sample is the run of one.
void EightBandFilter(EightBandState* f, double* v) {
    const double in = v[0];
    EightBandRun(f, 1, &in, v);
}

// ---------------------------------------------------------------- converters to 32000 Hz

namespace {

// Written for a fixed channel count, so that the loops over the channels unroll.
template <int ch>
TESSOR_CLONES int Resample48to32Channels(Resample48State* st, double* x) {
    const int atF = LineAdvance(st->fPos, 101);
    const int atD = LineAdvance(st->dPos, 20);
#pragma GCC unroll 2
    for (int c = 0; c < ch; c++) {
        LineStore(st->fBuf[c], 101, atF, x[c]);
        LineStoreReversed(st->fRev[c], 101, atF, x[c]);
        const double* w = st->fBuf[c] + st->fPos;
        const double y = u4832_1[50] * w[50] + FoldedDotReversed<50>(u4832_1, w, st->fRev[c] + 100 - atF, x[c]);
        LineStore(st->dBuf[c], 20, atD, y);
        x[c] = y;
    }
    // Outputs fall 1.5 low-pass samples apart: one midway between two samples, the next on one.
    st->phase++;
    if (st->phase == 1) {
        for (int c = 0; c < ch; c++) x[c] = st->dBuf[c][st->dPos + 10];
        return 1;
    }
    if (st->phase == 2) return 0;
    st->phase = 0;
    for (int c = 0; c < ch; c++) x[c] = Dot<20, 1>(u4832_2.data(), st->dBuf[c] + st->dPos);
    return 1;
}

}  // namespace

int Resample48to32(Resample48State* f, int ch, double* x) {
    return ch == 2 ? Resample48to32Channels<2>(f, x) : Resample48to32Channels<1>(f, x);
}

// Climbs to eight times the input rate in three half-sample doublings, each stage computed only at
// its own rate and the top one only for the two samples around an output instant, which is then
// placed between them by linear interpolation under the 16.16 phase. Every input gives two 88200 Hz
// samples, four at 176400 Hz and eight at 352800 Hz in a fixed pattern, written out in order;
// only the top stage depends on the phase. Above the low-pass the lines hold frames.
namespace {

// Makes this input's two 88200 Hz samples (slots at2, at2 + 1) and four 176400 Hz samples (slots
// at3 .. at3 + 3) from the 44100 Hz line with its newest frame y stored: 88200 Hz: b[9],
// then the point midway between b[9] and b[10]; after each, 176400 Hz: e[3], then the midpoint of
// e[3] and e[4], with e the window of the last eight. Both channels run side by side; kept out of
// line, where the compiler pairs them (inlined into the converter, it leaves them apart).
TESSOR_CLONES __attribute__((noinline)) void Resample44Doublings(Resample44State* st, int at2, int at3, const double* y) {
    const double(*b)[2] = st->uBuf1 + st->uPos1;
    double(*line2)[2] = st->uBuf2;
    double(*line3)[2] = st->uBuf3;
    double v[2];
    LineStoreFrame(line2, 8, at2, b[9]);
    LineStoreFrame(line3, 12, at3, line2[at2 + 4]);
    FoldedDotFrames<4, 7>(u4432_2.data(), line2 + at2 + 1, b[9], v);
    LineStoreFrame(line3, 12, at3 + 1, v);
    double mid[2];
    FoldedDotFrames<10, 19>(u4432_1.data(), b, y, mid);
    LineStoreFrame(line2, 8, at2 + 1, mid);
    LineStoreFrame(line3, 12, at3 + 2, line2[at2 + 5]);
    FoldedDotFrames<4, 7>(u4432_2.data(), line2 + at2 + 2, mid, v);
    LineStoreFrame(line3, 12, at3 + 3, v);
}

// Written for a fixed channel count, so that the low-pass loop over the channels unrolls.
template <int ch>
TESSOR_CLONES int Resample44to32Channels(Resample44State* st, double* x) {
    const int at0 = LineAdvance(st->uPos0, 81);
    const int at1 = LineAdvance(st->uPos1, 20);
    const int at2 = LineAdvance(st->uPos2, 8, 2);
    const int at3 = LineAdvance(st->uPos3, 12, 4);
    double in[2] = {}, y[2] = {};
    for (int c = 0; c < ch; c++) in[c] = x[c];  // read before any store, which could alias x
#pragma GCC unroll 2
    for (int c = 0; c < ch; c++) {
        LineStore(st->uBuf0[c], 81, at0, in[c]);
        LineStoreReversed(st->uRev0[c], 81, at0, in[c]);
        const double* a = st->uBuf0[c] + st->uPos0;
        y[c] = u4432_0[40] * a[40] + FoldedDotReversed<40>(u4432_0, a, st->uRev0[c] + 80 - at0, in[c]);
        x[c] = y[c];
    }
    LineStoreFrame(st->uBuf1, 20, at1, y);
    Resample44Doublings(st, at2, at3, y);
    const double(*line3)[2] = st->uBuf3;

    // 352800 Hz: sample i of this input (0..7) lies at phase p + (i + 1) * 65536, and the first at or
    // past 0 and the one after it are the two around the output instant. An even sample is f[2], an
    // odd one the midpoint of f[2] and f[3], with f the last six 176400 Hz samples when sample i
    // would have been made: those up to store i / 2 of this input, from at3 + 7 + i / 2.
    const int32_t p = st->phasePos;
    st->phasePos = p + 8 * 65536;
    if (st->phasePos < 0) return 0;
    // A phase at or past 0 on entry means that the first sample came with the last input (k = -1).
    const int k = p >= 0 ? -1 : (-p - 1) >> 16;
    if (k == 7) {
        FoldedDotFrames<3, 5>(u4432_3.data(), line3 + at3 + 10, line3[at3 + 15], st->uHeld);
        return 0;
    }
    double s0[2], s1[2];
    if (k < 0) {
        s0[0] = st->uHeld[0];
        s0[1] = st->uHeld[1];
        s1[0] = line3[at3 + 9][0];
        s1[1] = line3[at3 + 9][1];
    } else {
        // One of the two is a midpoint, the other the f[2] of the same window (k even) or of the
        // next one (k odd).
        const int d = k >> 1;
        const bool odd = k & 1;
        double mid[2];
        FoldedDotFrames<3, 5>(u4432_3.data(), line3 + at3 + 7 + d, line3[at3 + 12 + d], mid);
        const double* copy = line3[at3 + 9 + d + odd];
        s0[0] = odd ? mid[0] : copy[0];
        s0[1] = odd ? mid[1] : copy[1];
        s1[0] = odd ? copy[0] : mid[0];
        s1[1] = odd ? copy[1] : mid[1];
    }
    const double h = (p + (k + 1) * 65536) / 65536.0;
    for (int c = 0; c < ch; c++) x[c] = s0[c] * h + s1[c] * (1.0 - h);
    st->phasePos -= 722534;  // 11.025 high-rate samples per output, rounded down
    return 1;
}

}  // namespace

int Resample44to32(Resample44State* f, int ch, double* x) {
    return ch == 2 ? Resample44to32Channels<2>(f, x) : Resample44to32Channels<1>(f, x);
}

// ---------------------------------------------------------------- full-rate low-pass

int ClearLpFilter(LpFilterState* f, int lowBand) {
    f->bufLpLowBand = lowBand;
    std::memset(f->bufLp, 0, sizeof f->bufLp);
    f->bufLpPos = 0;
    return 50;
}

namespace {

// A band outside the table leaves nothing to remove: the filter then only delays.
inline const double* LpRow(const LpFilterState* f) {
    const int band = f->bufLpLowBand;
    return band >= 0 && band < 8 ? coeffLp[band] : lpDelayOnly;
}

// The removed energy is kept in a 32-bit whole number as the design has it, truncated after every
// addition; it saturates at the top instead of overflowing.
inline int32_t AddEnergy(int32_t acc, double e) {
    const double t = acc + e;
    if (!(t < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(t);
}

// A run stores its frames first and then reads every window from one run of the line, four
// outputs to a vector; the energies add up frame by frame in the order of the single calls.
// single (n = 1) takes the newest value from the register it was stored from, so that no vector
// load waits on that store; the same bits either way. y may be x.
template <bool single>
[[gnu::always_inline]] inline void LpFilterBody(LpFilterState* f, int ch, int n, const double* x, double* y,
                                                double* energy) {
    double newest[2] = {};
    if constexpr (single) {
        const int at = LineAdvance(f->bufLpPos, lpLine);
        for (int c = 0; c < ch; c++) {
            newest[c] = x[c];
            LineStore(f->bufLp[c], lpLine, at, newest[c]);
        }
    } else {
        for (int c = 0; c < ch; c++) LineStoreRun(f->bufLp[c], lpLine, f->bufLpPos, x + c * n, n);
        LineSkip(f->bufLpPos, lpLine, n);
    }
    // From bufLpPos the last lpLine values lie in one run; the window of frame t starts there.
    const int window = f->bufLpPos + lpLine - 101 - (n - 1);
    const double* row = LpRow(f);
    int32_t acc[single ? 1 : lpRunMax] = {};
    for (int c = 0; c < ch; c++) {
        const double* w = f->bufLp[c] + window;
        double s[single ? 1 : lpRunMax];
        if constexpr (single) {
            s[0] = DotNewest<101>(row, w, newest[c]);
        } else {
            DotRun<101, 1>(row, w, n, s);
        }
        for (int t = 0; t < n; t++) {
            const double d = s[t] - w[t + 50];
            y[c * n + t] = s[t];
            acc[t] = AddEnergy(acc[t], d * d);
        }
    }
    for (int t = 0; t < n; t++) energy[t] = ch == 1 ? AddEnergy(acc[t], acc[t]) : acc[t];
}

}  // namespace

TESSOR_CLONES double LpFilter(LpFilterState* f, int ch, double* x) {
    double energy;
    LpFilterBody<true>(f, ch, 1, x, x, &energy);
    return energy;
}

TESSOR_CLONES void LpFilterRun(LpFilterState* f, int ch, int n, const double* x, double* y, double* energy) {
    LpFilterBody<false>(f, ch, n, x, y, energy);
}

// ---------------------------------------------------------------- delay line

DelayLine* InitDelay(int channels, int delay) {
    if (channels < 1 || delay < 1 || delay > INT_MAX / channels) return nullptr;
    DelayLine* line = static_cast<DelayLine*>(std::calloc(1, sizeof(DelayLine)));
    if (!line) return nullptr;
    line->buffer = static_cast<double*>(std::calloc(static_cast<size_t>(channels) * delay, sizeof(double)));
    if (!line->buffer) {
        std::free(line);
        return nullptr;
    }
    line->total = channels * delay;
    line->channels = channels;
    line->position = 0;
    return line;
}

int FilterDelay(DelayLine* line, double* x, int count) {
    if (count > line->channels) count = line->channels;  // never reach into the next frame
    double* oldest = line->buffer + line->position;
    for (int i = 0; i < count; i++) {
        const double t = x[i];
        x[i] = oldest[i];
        oldest[i] = t;
    }
    line->position += line->channels;
    if (line->position == line->total) line->position = 0;
    return count;
}

namespace {

// The frames up to the end of the buffer at a time, each stretch one loop whose strides are known.
template <int count>
[[gnu::always_inline]] inline void DelayFrames(DelayLine* line, double* x, int frames) {
    const int step = line->channels;
    for (int f = 0; f < frames;) {
        const int stretch = std::min(frames - f, (line->total - line->position) / step);
        double* stored = line->buffer + line->position;
        double* y = x + f * count;
        for (int j = 0; j < stretch; j++) {
            for (int i = 0; i < count; i++) {
                const double t = y[j * count + i];
                y[j * count + i] = stored[j * step + i];
                stored[j * step + i] = t;
            }
        }
        f += stretch;
        line->position += stretch * step;
        if (line->position == line->total) line->position = 0;
    }
}

}  // namespace

TESSOR_CLONES void FilterDelayRun(DelayLine* line, double* x, int count, int frames) {
    if (count == 2 && line->channels >= 2) return DelayFrames<2>(line, x, frames);
    if (count == 1) return DelayFrames<1>(line, x, frames);
    for (int f = 0; f < frames; f++) FilterDelay(line, x + f * count, count);
}

void FreeFilterDelay(DelayLine* line) {
    if (!line) return;
    std::free(line->buffer);
    std::free(line);
}
