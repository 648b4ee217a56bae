// What --kbps N gives libmp3lame for the low band: one row per range of totals, from the row's
// total up to the next row's. Chosen by bench/kbps_sweep.sh (libmp3lame 3.100, tracker music and
// speech, totals 40 to 96): the low band's frames at most the largest half-rate MP3 rate at or
// under N - 8, with joint stereo. From 64 up CBR at that rate with lame's own algorithm quality:
// in mean full-band log-spectral distance it beat ABR held to the same largest frame by 0.1 to
// 0.5 dB, VBR by 0.1 to 1.8 dB, stereo by 0.4 to 2.6 dB, and -q 0, 2, 5 and 7 by 0.0 to 1.3 dB.
// At 48 and 56 VBR -V 0 held to that frame with -q 7 beat CBR by 0.37 and 0.36 dB (8.19 against
// 8.56, 7.74 against 8.10), every clip at most 46.0 and 54.0 kbit/s in all. Either way the low
// band takes at most its largest frame's rate, and the side stream 3 to 7 kbit/s of the 8 left
// over on music. The rows under 40 and over 96 follow the CBR rule unmeasured. Re-run the sweep
// after a lame update and copy its choices here.
#pragma once

#include "options.h"

struct LowBandSetting {
    LameMode mode;
    int kbps;           // CBR rate, or ABR target
    double vbrQuality;  // -V, for VBR
    int maxKbps;        // the largest frame of ABR and VBR
    int quality;        // libmp3lame's algorithm quality; -1: its own
    char stereoMode;    // 's' stereo, 'j' joint stereo; 0: libmp3lame's choice
};

struct KbpsRange {
    int fromKbps;  // the smallest total of the range
    LowBandSetting setting;
};

constexpr KbpsRange kbpsMap[] = {
    {24, {LameMode::cbr, 16, 0, maxLowKbps, -1, 0}},  {32, {LameMode::cbr, 24, 0, maxLowKbps, -1, 0}},
    {40, {LameMode::cbr, 32, 0, maxLowKbps, -1, 0}},  {48, {LameMode::vbr, 40, 0, 40, 7, 0}},
    {56, {LameMode::vbr, 48, 0, 48, 7, 0}},  {64, {LameMode::cbr, 56, 0, maxLowKbps, -1, 0}},
    {72, {LameMode::cbr, 64, 0, maxLowKbps, -1, 0}},  {88, {LameMode::cbr, 80, 0, maxLowKbps, -1, 0}},
    {104, {LameMode::cbr, 96, 0, maxLowKbps, -1, 0}}, {120, {LameMode::cbr, 112, 0, maxLowKbps, -1, 0}},
    {136, {LameMode::cbr, 128, 0, maxLowKbps, -1, 0}},
};
