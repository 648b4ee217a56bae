#include "fft0512.h"

#include "filter.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Twiddles e^(-2 pi i k / 512) for k < 256, the only ones a stage uses.
struct Twiddles {
    double cos[256];
    double sin[256];
};

// Built on the first transform; a function-local static is built exactly once even when engines
// on several threads start at the same moment, and every later call sees the finished table.
const Twiddles& TwiddleTable() {
    static const Twiddles table = [] {
        Twiddles t;
        for (int k = 0; k < 256; k++) {
            const double a = k * -2.0 * std::numbers::pi / 512.0;
            t.cos[k] = std::cos(a);
            t.sin[k] = std::sin(a);
        }
        return t;
    }();
    return table;
}

// One stage of an n-point transform, in groups of `half` butterflies. Group g takes
// a = in[2 g half + j] and b = in[(2 g + 1) half + j] with the twiddle w = e^(-2 pi i g half / n),
// t = w b, and writes out[g half + j] = a + t and out[n / 2 + g half + j] = a - t. The stage reads
// one pair of buffers and writes the other, so the pointers never overlap; with half fixed at
// compile time the compiler runs short groups as well as long ones in vectors. Always inlined, so
// that each version of the transforms below gets its own copy for its instruction set.
template <int n, int half>
[[gnu::always_inline]] inline void Stage(const Twiddles& w, const double* __restrict inR,
                                         const double* __restrict inI, double* __restrict outR,
                                         double* __restrict outI) {
    static_assert(512 % n == 0 && half < n);
    constexpr int step = 512 / n;  // the table's twiddles are those of 512 points
    for (int g = 0; g < n / 2 / half; g++) {
        const double wr = w.cos[g * half * step];
        const double wi = w.sin[g * half * step];
        const double* aR = inR + 2 * g * half;
        const double* aI = inI + 2 * g * half;
        double* oR = outR + g * half;
        double* oI = outI + g * half;
        for (int j = 0; j < half; j++) {
            const double ar = aR[j];
            const double ai = aI[j];
            const double br = aR[half + j];
            const double bi = aI[half + j];
            const double tr = br * wr - bi * wi;
            const double ti = br * wi + bi * wr;
            oR[j] = ar + tr;
            oI[j] = ai + ti;
            oR[n / 2 + j] = ar - tr;
            oI[n / 2 + j] = ai - ti;
        }
    }
}

}  // namespace

// Radix 2 in self-sorting (Stockham) order: every stage reads one pair of buffers and writes the
// other, so the result comes out in natural order without a bit-reversal pass. Every butterfly is
// computed alone, so the order in which they run does not change a bit of the result. The AVX2
// version runs the same multiplications and additions four at a time (no fused multiply-add), so
// both versions give the same bits.
TESSOR_CLONES void fft512(double* x) {
    const Twiddles& w = TwiddleTable();
    double re[2][512];
    double im[2][512];
    std::memcpy(re[0], x, sizeof re[0]);
    std::memset(im[0], 0, sizeof im[0]);
    Stage<512, 256>(w, re[0], im[0], re[1], im[1]);
    Stage<512, 128>(w, re[1], im[1], re[0], im[0]);
    Stage<512, 64>(w, re[0], im[0], re[1], im[1]);
    Stage<512, 32>(w, re[1], im[1], re[0], im[0]);
    Stage<512, 16>(w, re[0], im[0], re[1], im[1]);
    Stage<512, 8>(w, re[1], im[1], re[0], im[0]);
    Stage<512, 4>(w, re[0], im[0], re[1], im[1]);
    Stage<512, 2>(w, re[1], im[1], re[0], im[0]);
    Stage<512, 1>(w, re[0], im[0], re[1], im[1]);
    for (int k = 0; k < 256; k++) {
        x[2 * k] = re[1][k];
        x[2 * k + 1] = im[1][k];
    }
    x[1] = re[1][256];  // the Nyquist term; Im X[0] and Im X[256] are zero for real input
}

// The same stages at 256 points on a pair of buffers of the caller's and one of its own; an even
// number of stages ends in the caller's.
TESSOR_CLONES void fft256(double* re, double* im) {
    const Twiddles& w = TwiddleTable();
    double r[256];
    double i[256];
    Stage<256, 128>(w, re, im, r, i);
    Stage<256, 64>(w, r, i, re, im);
    Stage<256, 32>(w, re, im, r, i);
    Stage<256, 16>(w, r, i, re, im);
    Stage<256, 8>(w, re, im, r, i);
    Stage<256, 4>(w, r, i, re, im);
    Stage<256, 2>(w, re, im, r, i);
    Stage<256, 1>(w, r, i, re, im);
}
