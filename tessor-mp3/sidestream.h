// How tessor-mp3 has the encoder engine analyse the upper band. The side stream's format and its
// decoder are the same as for tessor; only the encoder's choices differ from tessor's defaults.
#pragma once

#include "calibration.h"
#include "engine.h"

// Half the encoder's 512-sample analysis window, in samples of the half-rate low band.
constexpr int halfWindowLead = 128;

// The window runs half its length ahead of the low band, so that the decoder's glides reach each
// block's levels at the time the window was centred on instead of half a window late; faint bands
// and sinusoids are coded at their level instead of being expanded down (a band 70 dB under full
// scale would come back 8 dB weak, one at 80 dB not at all), and every level is calibrated for
// what the decoder's bands and interpolator give back (calibration.h). Delay 0: decoders that take the tag
// frame's gapless fields give back the low band exactly as the engine made it.
inline TessorEncoderSettings Mp3EncoderSettings() {
    TessorEncoderSettings settings;
    settings.lead = halfWindowLead;
    settings.expand = false;
    for (int b = 0; b < 8; b++) settings.bandOffsetDb[b] = bandLevelCalibrationDb[b];
    for (int i = 0; i < 128; i++)
        settings.sinusoidOffsetDb[i] = i < 16 ? lowSinusoidCalibrationDb[i] : sinusoidLevelCalibrationDb;
    return settings;
}
