// Gap filling: the decoder's optional fill of the span a low-rate MP3 leaves empty between its top
// coded frequency and the upper edge of the low band, where the side stream's lowest band begins.
//
// The filler works on the low band at its own rate, in frames of gapFrame samples that overlap by
// half. Each frame of the decoded low band is analysed (Hann window); the two channels of a stereo
// low band share one complex transform as its real and imaginary parts, and their fills share one
// backward transform the same way. A channel whose side-stream band is too weak for any fill is
// not analysed. A frame's top counts as empty from the lowest bin above 3/8 of the band where
// everything above (past the window's spill) holds less than 1 % of the power of the bins just
// under it, and those bins stand 20 dB above rounding noise. Then the empty bins get noise whose
// level runs in dB in a straight line from the bins under the gap to the side stream's lowest
// band, less what the bins hold already. Bins under the gap weaker than that band are taken as
// starved of bits: the fill then keeps the band's level. A side-stream band within 25 dB of 16-bit
// rounding noise gets no fill. The noise is made with random phases, shaped with a sine window and
// added to the next two hops: the fill lags its analysis by one hop and never looks ahead, so the
// low band keeps its timing. Bins the MP3 kept get nothing. Everything is deterministic: the
// filler's own generator at a fixed seed.
#pragma once

#include "tsrandom.h"

constexpr int gapFrame = 256;           // samples per analysis and fill frame
constexpr int gapHop = gapFrame / 2;    // frames overlap by half
constexpr int gapBins = gapFrame / 2;   // bins 0 .. gapBins - 1 cover 0 to half the low band's rate

struct GapFillState {
    double cosT[gapFrame];         // cos and sin of 2 pi j / gapFrame, for the fill's phases
    double sinT[gapFrame];
    double analysisWindow[gapFrame];   // Hann
    // Sine, whose squares overlapped by half sum to 1, over gapFrame: it also scales the unscaled
    // backward transform.
    double synthesisWindow[gapFrame];
    double windowPower;                // sum of the analysis window's squares
    double history[2][gapFrame];  // per channel the last frame of the decoded low band, oldest first
    double pending[2][gapFrame];  // per channel the fill still to be added, from the next sample on
    int taken = 0;                // samples of the current hop taken so far
    long framesFilled = 0;        // analysis frames (per channel) that got a fill
    TsRandom noise;
};

// Fills the tables and clears the lines; the generator starts at its own seed.
void ClearGapFill(GapFillState* g);

// Adds the fill to n samples of each of `channels` channels of the low band (x[c * n + t]), in
// place. bandGain[c] is channel c's gain (0 .. 1) of the side stream's lowest noise band now.
void GapFillRun(GapFillState* g, int channels, int n, double* x, const double* bandGain);
