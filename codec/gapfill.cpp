#include "gapfill.h"

#include "fft0512.h"
#include "filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

constexpr int gapSeed = 20170;          // the filler's own noise, apart from the synthesis's
constexpr int belowBins = 6;            // the bins under a gap that give its lower level
constexpr int edgeBins = 2;             // the Hann window's main lobe spills this far past an edge
// A gap is judged on at least this many bins above that spill: the encoder's own half-band filter
// leaves the top bin or two 30 dB down, and one bin of noise may read 20 dB low by chance.
constexpr int judgedBins = 4;
// Gaps start above 3/8 of the low band: a starved MP3 at 48 kbit/s stops as low as 0.12 to 0.15 of
// the full rate in some frames.
constexpr int firstGapBin = gapBins * 3 / 8;
constexpr double emptyRatio = 1e-2;     // a gap holds less than -20 dB of the bins under it
// The bins under a gap must stand 20 dB above 16-bit rounding noise (variance 1/12), and the side
// stream's band above it 25 dB: a band that holds little more than the dither of a 16-bit file
// is not filled.
constexpr double levelFloorPerWindowPower = 100.0 / 12.0;
constexpr double upperFloorPerWindowPower = 316.0 / 12.0;
// The upper band's noise: uniform over +-31750, so its variance is 31750^2 / 3 in every band.
constexpr double upperNoisePower = 31750.0 * 31750.0 / 3.0;
// The side stream's lowest band, in bins of the low band's spectrum mirrored at its top: it covers
// gapBins .. gapBins + gapBins / 8.
constexpr double upperBandCentre = gapBins + gapBins / 16.0;

// The first bin any gap search looks at: the bins under the lowest gap.
constexpr int firstSeenBin = firstGapBin - belowBins;

// The power spectra of the channels from the transform of channel 0 + i channel 1 (zero for a
// channel not analysed), bins firstSeenBin .. gapBins - 1: X0[k] = (Z[k] + conj Z[N - k]) / 2 and
// X1[k] = (Z[k] - conj Z[N - k]) / 2i.
void SplitSpectra(const double* re, const double* im, double (*p)[gapBins]) {
    for (int k = firstSeenBin; k < gapBins; k++) {
        const int m = gapFrame - k;
        const double r0 = re[k] + re[m], i0 = im[k] - im[m];
        const double r1 = re[k] - re[m], i1 = im[k] + im[m];
        p[0][k] = 0.25 * (r0 * r0 + i0 * i0);
        p[1][k] = 0.25 * (r1 * r1 + i1 * i1);
    }
}

// The lowest bin of an empty top in the power spectrum p, or gapBins when there is none; *below
// is then the mean power of the belowBins bins under it.
int FindGap(const double* p, double floor, double* below) {
    double above[gapBins + 1];  // above[k]: the sum of p[k .. gapBins - 1]
    above[gapBins] = 0;
    for (int k = gapBins - 1; k >= firstSeenBin; k--) above[k] = above[k + 1] + p[k];
    // The means compared as sums, each times the other's count.
    for (int k = firstGapBin; k + edgeBins + judgedBins <= gapBins; k++) {
        const double under = above[k - belowBins] - above[k];
        const double gap = above[k + edgeBins] * belowBins;
        if (under > floor * belowBins && gap < emptyRatio * under * (gapBins - k - edgeBins)) {
            *below = under / belowBins;
            return k;
        }
    }
    return gapBins;
}

// The fill of one channel for the frame just analysed (spectrum p, the side stream's band at
// power `upper` per bin), added to the fill spectrum (re, im) as its real part (channel 0) or its
// imaginary part (channel 1), mirrored so that the channel's own fill is real. Returns whether
// there is a fill.
bool MakeFill(GapFillState& g, const double* p, double upper, int channel, double* re, double* im) {
    double below = 0;
    const int gap = FindGap(p, levelFloorPerWindowPower * g.windowPower, &below);
    if (gap == gapBins) return false;
    g.framesFilled++;
    // Level in dB on a straight line from the centre of the bins under the gap to the band's: a
    // geometric run from bin to bin. A low band under the gap that lies below the side stream's
    // band is taken to be starved of bits rather than falling off: the fill then stays at the
    // band's level.
    const double from = gap - (belowBins + 1) / 2.0;
    const double logBelow = std::log(std::max(below, upper)), logUpper = std::log(upper);
    const double slope = (logUpper - logBelow) / (upperBandCentre - from);
    const double ratio = std::exp(slope);
    double target = std::exp(logBelow + (gap - from) * slope);
    int phases[gapBins];
    tsrandomRun(&g.noise, phases, gapBins - gap);
    // A backward transform of |X|^2 = gapFrame * density gives that density per sample.
    const double scale = gapFrame / g.windowPower;
    for (int k = gap; k < gapBins; k++, target *= ratio) {
        const double magnitude = std::sqrt(scale * std::max(0.0, target - p[k]));
        const int j = phases[k - gap] & (gapFrame - 1);
        const double a = magnitude * g.cosT[j], b = magnitude * g.sinT[j];
        // Channel 0 puts a + ib at k and a - ib at N - k; channel 1 i times that.
        if (channel == 0) {
            re[k] += a, im[k] += b;
            re[gapFrame - k] += a, im[gapFrame - k] -= b;
        } else {
            re[k] -= b, im[k] += a;
            re[gapFrame - k] += b, im[gapFrame - k] += a;
        }
    }
    return true;
}

[[gnu::always_inline]] inline void Windowed(double* __restrict to, const double* __restrict from, const double* __restrict window) {
    for (int i = 0; i < gapFrame; i++) to[i] = from[i] * window[i];
}

[[gnu::always_inline]] inline void AddWindowed(double* __restrict to, const double* __restrict from, const double* __restrict window) {
    for (int i = 0; i < gapFrame; i++) to[i] += from[i] * window[i];
}

// A hop is complete (in a version for each instruction set, as the transform): move the fill on by a hop, analyse the channels whose side-stream band may
// call for a fill and add their fills, then move the lines on.
TESSOR_CLONES void EndHop(GapFillState& g, int channels, const double* bandGain) {
    double upper[2] = {};
    bool any = false;
    for (int c = 0; c < channels; c++) {
        double* pending = g.pending[c];
        std::memmove(pending, pending + gapHop, (gapFrame - gapHop) * sizeof(double));
        std::memset(pending + gapFrame - gapHop, 0, gapHop * sizeof(double));
        upper[c] = upperNoisePower * bandGain[c] * bandGain[c] * g.windowPower;
        if (!(upper[c] > upperFloorPerWindowPower * g.windowPower)) upper[c] = 0;
        any = any || upper[c] > 0;
    }
    if (any) {
        double re[gapFrame], im[gapFrame];
        Windowed(re, g.history[0], g.analysisWindow);
        if (upper[1] > 0) Windowed(im, g.history[1], g.analysisWindow);
        else std::memset(im, 0, sizeof im);
        fft256(re, im);
        double p[2][gapBins];
        SplitSpectra(re, im, p);
        std::memset(re, 0, sizeof re);
        std::memset(im, 0, sizeof im);
        bool filled = false;
        for (int c = 0; c < channels; c++)
            if (upper[c] > 0 && MakeFill(g, p[c], upper[c], c, re, im)) filled = true;
        if (filled) {
            fft256(im, re);  // backward: channel 0's fill in re, channel 1's in im
            AddWindowed(g.pending[0], re, g.synthesisWindow);
            if (channels == 2) AddWindowed(g.pending[1], im, g.synthesisWindow);
        }
    }
    for (int c = 0; c < channels; c++)
        std::memmove(g.history[c], g.history[c] + gapHop, (gapFrame - gapHop) * sizeof(double));
    g.taken = 0;
}

}  // namespace

void ClearGapFill(GapFillState* g) {
    g->windowPower = 0;
    for (int i = 0; i < gapFrame; i++) {
        const double a = 2.0 * std::numbers::pi * i / gapFrame;
        g->cosT[i] = std::cos(a);
        g->sinT[i] = std::sin(a);
        g->analysisWindow[i] = 0.5 - 0.5 * std::cos(a);
        g->synthesisWindow[i] = std::sin(std::numbers::pi * (i + 0.5) / gapFrame) / gapFrame;
        g->windowPower += g->analysisWindow[i] * g->analysisWindow[i];
    }
    std::memset(g->history, 0, sizeof g->history);
    std::memset(g->pending, 0, sizeof g->pending);
    g->taken = 0;
    g->framesFilled = 0;
    tssrandom(&g->noise, gapSeed);
}

void GapFillRun(GapFillState* g, int channels, int n, double* x, const double* bandGain) {
    for (int done = 0; done < n;) {
        const int m = std::min(n - done, gapHop - g->taken);
        for (int c = 0; c < channels; c++) {
            double* samples = x + c * n + done;
            std::memcpy(g->history[c] + gapFrame - gapHop + g->taken, samples, m * sizeof(double));
            const double* fill = g->pending[c] + g->taken;
            for (int t = 0; t < m; t++) samples[t] += fill[t];
        }
        g->taken += m;
        done += m;
        if (g->taken == gapHop) EndHop(*g, channels, bandGain);
    }
}
