// The encoder and decoder drivers of the codec tool, with their block analysis and synthesis.
// The analysis and the synthesis keep their state in records the engines own (engine.h); the
// drivers are thin file programs on those engines.
#pragma once

#include <cstdint>

#include "filter.h"
#include "tsrandom.h"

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

// The encoder's analysis state. Spectra are stored channel after channel.
struct EncoderAnalysis {
    double fftIn[2 * 512];       // per channel the last 512 delayed analysis samples, oldest first
    double fftOut[2 * 512];      // windowed copy, then its packed spectrum
    double blackman[512];        // analysis window, mean 1
    double binPower[2 * 256];    // power of bins 0..255; bins below 128 stay 0
    double quarterEnergy[5];     // 0: last quarter of the previous block; 1..4: this block's quarters
    int lastUsedSinFreq[256];    // bins within two bins of a sinusoid of the previous block
};

// Starts the analysis afresh: window filled, window input and tracks cleared, quarter energies
// 1.0. The encoder calls it at the start of every run.
void ClearEncoderAnalysis(EncoderAnalysis* a);

// The block analysis, in the order the encoder runs it after every block. The spectra are
// binPower[channel * 256 + bin]; only bins 128..255 (the upper half) carry power.

// Sets transient (1 rise, 3 fall, 0 none) and transientQuarter from the five quarter energies
// (entry 0: the last quarter of the previous block; 1..4: this block's quarters).
void DetectTransient(TessorFrame* t, const double* quarterEnergy);

// Windows and transforms the last 512 analysis samples of each channel (fftIn[channel * 512 + n])
// into binPower, rescales the spectrum of a transient block to its quarter energy, moves the
// quarter energies on to the next block and, in full-rate coding, weights the bins at the band
// edge. With 384-sample blocks the window's last 128 samples move to its start for the next block.
// The transform works in a's fftOut with a's window.
void BlockSpectrum(EncoderAnalysis* a, TessorFrame* t, double* fftIn, double* quarterEnergy, double* binPower,
                   int channels, int blockLength, int fullRate);

// Picks up to four peaks of bands max(lowBand, 0)..highBand-1, takes their bins out of binPower,
// sets sinOn, sinFreq and sinAmp and orders the slots against the block written last. The bins
// taken stay in a for the next block, whose search prefers them. Without expand the amplitudes
// are coded as measured instead of through Expand. offsetDb (may be null: none), indexed by the
// frequency index 0..127, holds decibels added to each measured amplitude before it is coded.
void FindSinusoids(EncoderAnalysis* a, TessorFrame* t, double* binPower, int channels, int lowBand, int highBand,
                   bool expand = true, const double* offsetDb = nullptr);

// Sets bandEnergy of bands max(lowBand, 0)..7 from what is left in binPower; bands below the
// low band (full-rate coding) are 0. Without expand the levels are coded as measured instead of
// through Expand. offsetDb (may be null: none) holds decibels added to each band's measured level
// before it is coded; a band without power stays at 0.
void FindBandEnergies(TessorFrame* t, const double* binPower, int channels, int lowBand, int quant,
                      bool expand = true, const double* offsetDb = nullptr);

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
// Returns 0 when the run succeeded, 1 otherwise. With gapFill the decoder engine fills the span a
// low-rate MP3 left empty under the upper band (gapfill.h); the output is then no longer the
// plain decode of the format.
int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType, bool gapFill = false);

// The upper band is made at half the output rate from four oscillators and eight noise bands; each
// gain, amplitude and phase step glides in 16.16 fixed point from its value at the end of the last
// block to the target of the new one. Row ch of the per-channel fields belongs to channel ch.
struct SynthState {
    int32_t freqTarget[4];    // phase step at the block's end, 1/65536 cycle per half-rate sample
    uint32_t freqCur[4];      // current phase step, 16.16; wraps modulo 2^32 on purpose
    int32_t freqInc[4];       // change of freqCur per pass while the glide runs
    uint16_t phase[4];        // oscillator phase, 65536 = one cycle
    int32_t bandTarget[2][8]; // noise band gain at the block's end, times 65536 (0 .. 65470)
    uint32_t bandCur[2][8];   // current band gain times 65536, 16.16
    int32_t bandInc[2][8];
    int32_t ampTarget[2][4];  // oscillator amplitude at the block's end (8192 = level 188)
    int32_t ampCur[2][4];     // current amplitude, 16.16
    int32_t ampInc[2][4];
};

// Everything the synthesis keeps: the state aM, whether the glides move in each quarter of the
// current block, the bank that splits the noise and the noise generator. A new one is silent, with
// the generator at its seed.
struct Synthesizer {
    SynthState aM{};
    int glide[4] = {};
    EightBandState bank;
    TsRandom noise;
};

// Sets up the glides of a block of blockLength output samples (576 or 384) from the record r, as
// read or as reset after a failed read, for the first `channels` rows.
void StartSynthBlock(Synthesizer* s, const TessorFrame* r, int blockLength, int channels);
// Makes one upper-band sample per channel into high[0..channels-1]; quarter (0..3) is the quarter
// of the block the pass lies in, which decides whether the glides move.
void SynthesisStep(Synthesizer* s, int quarter, int channels, double* high);
// n (1 .. 72) passes of one quarter at once, the same bits as n SynthesisStep calls: channel ch of
// pass t goes to high[ch * n + t].
void SynthesisRun(Synthesizer* s, int quarter, int channels, int n, double* high);

