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

// One stage of groups of `half` butterflies. Group g takes a = in[2 g half + j] and
// b = in[(2 g + 1) half + j] with the twiddle w of index g half, t = w b, and writes
// out[g half + j] = a + t and out[256 + g half + j] = a - t. The stage reads one pair of buffers
// and writes the other, so the pointers never overlap; with half fixed at compile time the
// compiler runs short groups as well as long ones in vectors. Always inlined, so that each
// version of fft512 below gets its own copy for its instruction set.
template <int half>
[[gnu::always_inline]] inline void Stage(const Twiddles& w, const double* __restrict inR,
                                         const double* __restrict inI, double* __restrict outR,
                                         double* __restrict outI) {
    for (int g = 0; g < 256 / half; g++) {
        const double wr = w.cos[g * half];
        const double wi = w.sin[g * half];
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
            oR[256 + j] = ar - tr;
            oI[256 + j] = ai - ti;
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
    Stage<256>(w, re[0], im[0], re[1], im[1]);
    Stage<128>(w, re[1], im[1], re[0], im[0]);
    Stage<64>(w, re[0], im[0], re[1], im[1]);
    Stage<32>(w, re[1], im[1], re[0], im[0]);
    Stage<16>(w, re[0], im[0], re[1], im[1]);
    Stage<8>(w, re[1], im[1], re[0], im[0]);
    Stage<4>(w, re[0], im[0], re[1], im[1]);
    Stage<2>(w, re[1], im[1], re[0], im[0]);
    Stage<1>(w, re[0], im[0], re[1], im[1]);
    for (int k = 0; k < 256; k++) {
        x[2 * k] = re[1][k];
        x[2 * k + 1] = im[1][k];
    }
    x[1] = re[1][256];  // the Nyquist term; Im X[0] and Im X[256] are zero for real input
}
