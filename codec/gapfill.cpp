#include "gapfill.h"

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

// In-place radix-2 transform of gapFrame complex values; sign -1 forward, +1 backward (unscaled).
void Transform(const GapFillState& g, double* re, double* im, int sign) {
    for (int i = 0; i < gapFrame; i++) {
        const int j = g.bitReverse[i];
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int half = 1; half < gapFrame; half *= 2) {
        const int stride = gapFrame / (2 * half);
        for (int start = 0; start < gapFrame; start += 2 * half) {
            for (int j = 0; j < half; j++) {
                const double wr = g.cosT[j * stride];
                const double wi = sign * g.sinT[j * stride];
                const int a = start + j, b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

// The lowest bin of an empty top in the power spectrum p, or gapBins when there is none; *below
// is then the mean power of the belowBins bins under it.
int FindGap(const double* p, double floor, double* below) {
    double above[gapBins + 1];  // above[k]: the sum of p[k .. gapBins - 1]
    above[gapBins] = 0;
    for (int k = gapBins - 1; k >= 0; k--) above[k] = above[k + 1] + p[k];
    for (int k = firstGapBin; k + edgeBins + judgedBins <= gapBins; k++) {
        const double level = (above[k - belowBins] - above[k]) / belowBins;
        const double gapMean = above[k + edgeBins] / (gapBins - k - edgeBins);
        if (level > floor && gapMean < emptyRatio * level) {
            *below = level;
            return k;
        }
    }
    return gapBins;
}

// The fill of one channel for the frame just analysed (spectrum p), windowed, added to pending.
void MakeFill(GapFillState& g, const double* p, double gain, double* pending) {
    const double upper = upperNoisePower * gain * gain * g.windowPower;
    double below = 0;
    const double floor = levelFloorPerWindowPower * g.windowPower;
    const int gap = upper > upperFloorPerWindowPower * g.windowPower ? FindGap(p, floor, &below) : gapBins;
    if (gap == gapBins) return;
    g.framesFilled++;
    double re[gapFrame] = {}, im[gapFrame] = {};
    // Level in dB on a straight line from the centre of the bins under the gap to the band's.
    const double from = gap - (belowBins + 1) / 2.0;
    // A low band under the gap that lies below the side stream's band is taken to be starved of
    // bits rather than falling off: the fill then stays at the band's level.
    const double logBelow = std::log(std::max(below, upper)), logUpper = std::log(upper);
    int phases[gapBins];
    tsrandomRun(&g.noise, phases, gapBins - gap);
    for (int k = gap; k < gapBins; k++) {
        const double u = (k - from) / (upperBandCentre - from);
        const double target = std::exp((1 - u) * logBelow + u * logUpper);
        // A backward transform of |X|^2 = gapFrame * density gives that density per sample.
        const double deficit = std::max(0.0, target - p[k]);
        const double magnitude = std::sqrt(gapFrame * deficit / g.windowPower);
        const int j = phases[k - gap] & (gapFrame - 1);
        re[k] = magnitude * g.cosT[j];
        im[k] = magnitude * g.sinT[j];
        re[gapFrame - k] = re[k];
        im[gapFrame - k] = -im[k];
    }
    Transform(g, re, im, 1);
    for (int i = 0; i < gapFrame; i++) pending[i] += re[i] / gapFrame * g.synthesisWindow[i];
}

// A hop is complete: analyse each channel's last frame, move the lines on by a hop, add the fill.
void EndHop(GapFillState& g, int channels, const double* bandGain) {
    for (int c = 0; c < channels; c++) {
        double re[gapFrame], im[gapFrame] = {};
        for (int i = 0; i < gapFrame; i++) re[i] = g.history[c][i] * g.analysisWindow[i];
        Transform(g, re, im, -1);
        double p[gapBins];
        for (int k = 0; k < gapBins; k++) p[k] = re[k] * re[k] + im[k] * im[k];
        double* pending = g.pending[c];
        std::memmove(pending, pending + gapHop, (gapFrame - gapHop) * sizeof(double));
        std::memset(pending + gapFrame - gapHop, 0, gapHop * sizeof(double));
        MakeFill(g, p, bandGain[c], pending);
        std::memmove(g.history[c], g.history[c] + gapHop, (gapFrame - gapHop) * sizeof(double));
    }
    g.taken = 0;
}

}  // namespace

void ClearGapFill(GapFillState* g) {
    int bits = 0;
    while ((1 << bits) < gapFrame) bits++;
    g->windowPower = 0;
    for (int i = 0; i < gapFrame; i++) {
        const double a = 2.0 * std::numbers::pi * i / gapFrame;
        g->cosT[i] = std::cos(a);
        g->sinT[i] = std::sin(a);
        int r = 0;
        for (int b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b);
        g->bitReverse[i] = r;
        g->analysisWindow[i] = 0.5 - 0.5 * std::cos(a);
        g->synthesisWindow[i] = std::sin(std::numbers::pi * (i + 0.5) / gapFrame);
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
