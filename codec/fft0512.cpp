#include "fft0512.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Twiddles e^(-2 pi i k / 512), filled on the first transform; only k < 256 is used.
int tableinit = 0;
double costbl[512];
double sintbl[512];

void InitTables() {
    tableinit = 1;
    for (int k = 0; k < 512; k++) {
        const double a = k * -2.0 * std::numbers::pi / 512.0;
        costbl[k] = std::cos(a);
        sintbl[k] = std::sin(a);
    }
}

}  // namespace

// Radix 2 in self-sorting (Stockham) order: every stage reads one pair of buffers and writes the
// other, so the result comes out in natural order without a bit-reversal pass. Within a group all
// butterflies share one twiddle and run over consecutive indexes.
void fft512(double* x) {
    if (!tableinit) InitTables();
    double re[2][512];
    double im[2][512];
    std::memcpy(re[0], x, sizeof re[0]);
    std::memset(im[0], 0, sizeof im[0]);
    int from = 0;
    for (int half = 256, groups = 1; half >= 1; half /= 2, groups *= 2) {
        const double* ir = re[from];
        const double* ii = im[from];
        double* outr = re[1 - from];
        double* outi = im[1 - from];
        // One butterfly: a = in[r + start], b = in[r + end], t = w b; out[r] = a + t, out[r + 256] = a - t.
        const auto butterfly = [&](int r, int start, double wr, double wi) {
            const int end = start + half;
            const double ar = ir[r + start];
            const double ai = ii[r + start];
            const double br = ir[r + end];
            const double bi = ii[r + end];
            const double tr = br * wr - bi * wi;
            const double ti = br * wi + bi * wr;
            outr[r] = ar + tr;
            outi[r] = ai + ti;
            outr[r + 256] = ar - tr;
            outi[r + 256] = ai - ti;
        };
        if (half >= 4) {
            for (int g = 0; g < groups; g++) {
                const int start = g * half;
                for (int r = start; r < start + half; r++) butterfly(r, start, costbl[start], sintbl[start]);
            }
        } else {
            // Short groups: run across the groups instead, the same butterflies in another order.
            for (int j = 0; j < half; j++) {
                for (int g = 0; g < groups; g++) {
                    const int start = g * half;
                    butterfly(start + j, start, costbl[start], sintbl[start]);
                }
            }
        }
        from = 1 - from;
    }
    for (int k = 0; k < 256; k++) {
        x[2 * k] = re[from][k];
        x[2 * k + 1] = im[from][k];
    }
    x[1] = re[from][256];  // the Nyquist term; Im X[0] and Im X[256] are zero for real input
}
