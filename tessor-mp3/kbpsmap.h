// What --kbps N gives libmp3lame for the low band: one row per range of totals, from the row's
// total up to the next row's. Measured by bench/kbps_sweep.sh on music and speech; re-run it after
// a lame update and copy its choices here.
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
    {24, {LameMode::abr, 20, 0, maxLowKbps, -1, 0}},
    {28, {LameMode::abr, 24, 0, maxLowKbps, -1, 0}},
};
