// Decibels that tessor-mp3's encoder adds to the levels it measures, so that steady signals come
// back through enc and dec at their level. Measured with bench/level_bias.sh (44100 Hz stereo, the
// rebuilt band's mean block level against the original's, as tessor-compare reads it):
// - Noise bands: on white and pink noise at -23 to -63 dB the bands came back 0.15 to 0.3 dB weak,
//   the two outer coded bands 0.7 to 1.0 dB. Each noise band's filter spreads about a quarter of
//   its power over its neighbours; in the inner bands the neighbours give back as much, band 6
//   loses what lands in band 7 (not coded), band 0 what lands under a quarter of the rate, where
//   the decoder's mirroring interpolator also begins to fall. Measured with every band sounding,
//   as in music; a band that sounds alone comes back 1.0 to 1.3 dB weak even so.
// - Sinusoids: 0.9 dB weak over the levels of a code step (2 dB, within which a steady tone's
//   error runs from -1 to +1 dB as its code rounds), more within 16 bins of a quarter of the rate,
//   where the interpolator falls (5.5 dB at index 1); the same on an analysis bin and half a bin
//   off it, at -29 and at -49 dB. The analysis measures tones and noise on one scale, but the
//   decoder's oscillator of amplitude 8192 at a level has an RMS of 5793, a noise band at that
//   level (uniform noise of +-31750 split eight ways) one of 6481: 0.97 dB more.
#pragma once

// Per band, 0 (lowest) to 7; band 7 is not coded at tessor-mp3's high band.
constexpr double bandLevelCalibrationDb[8] = {1.04, 0.32, 0.22, 0.16, 0.17, 0.15, 0.68, 0.0};

// Per sinusoid frequency index 0..15 (band 0); the indexes above take sinusoidLevelCalibrationDb.
constexpr double lowSinusoidCalibrationDb[16] = {2.01, 5.48, 4.17, 3.05, 2.40, 1.88, 1.53, 1.26,
                                                 1.14, 1.15, 1.08, 1.03, 1.02, 1.02, 1.02, 1.02};
constexpr double sinusoidLevelCalibrationDb = 1.02;
