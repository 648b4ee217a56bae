// The encoder and decoder drivers of the codec tool, with their block analysis and synthesis.
#pragma once

// ---------------------------------------------------------------- encoder

struct TessorFrame;

// Encodes iName into the low band oName and the side stream tsName (standard output when null).
// Returns the output sample rate once the run succeeded, -1 when it failed before or after the
// output header was written, 1 when a delay buffer cannot be allocated. main exits 0 only for a
// result above 1.
int EncodeFile(const char* iName, const char* oName, const char* tsName, int outType,
               int resample, int lowBand, int highBand, int quant, int delay);

// Fills values[0..n-1] with a periodic Blackman window scaled to a mean of exactly 1.
void BlackmanWindow(double* values, int n);

// The block analysis, in the order the encoder runs it after every block. The spectra are
// binPower[channel * 256 + bin]; only bins 128..255 (the upper half) carry power.

// Sets transient (1 rise, 3 fall, 0 none) and transientQuarter from the five quarter energies
// (entry 0: the last quarter of the previous block; 1..4: this block's quarters).
void DetectTransient(TessorFrame* t, const double* quarterEnergy);

// Windows and transforms the last 512 analysis samples of each channel (fftIn[channel * 512 + n])
// into binPower, rescales the spectrum of a transient block to its quarter energy, moves the
// quarter energies on to the next block and, in full-rate coding, weights the bins at the band
// edge. With 384-sample blocks the window's last 128 samples move to its start for the next block.
void BlockSpectrum(TessorFrame* t, double* fftIn, double* quarterEnergy, double* binPower,
                   int channels, int blockLength, int fullRate);

// Picks up to four peaks of bands max(lowBand, 0)..highBand-1, takes their bins out of binPower,
// sets sinOn, sinFreq and sinAmp and orders the slots against the block written last.
void FindSinusoids(TessorFrame* t, double* binPower, int channels, int lowBand, int highBand);

// Starts the analysis afresh: window filled, window input and tracks cleared, quarter energies
// 1.0. The encoder calls it at the start of every run.
void ClearEncoderAnalysis();

// Sets bandEnergy of bands max(lowBand, 0)..7 from what is left in binPower; bands below the
// low band (full-rate coding) are 0.
void FindBandEnergies(TessorFrame* t, const double* binPower, int channels, int lowBand, int quant);

// x for x >= 40, else 2x - 40, but never below 0: levels under 40 are stretched and cut at 20.
double Expand(double x);

// Exchanges presence, frequency and every channel's amplitude of slots a and b.
void SwapSines(TessorFrame* t, int a, int b);

// Reorders the four slots so that each continues the track of the same slot in the block written
// last; a sinusoid that jumps more than 5 indexes moves to a slot silent in both blocks, or is
// dropped when there is none.
void SortSinusoids(TessorFrame* t);

// ---------------------------------------------------------------- decoder

// Decodes the low band iName and the side stream tsName (standard input when null) into oName.
// Returns 0 when the run succeeded, 1 otherwise.
int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType);
