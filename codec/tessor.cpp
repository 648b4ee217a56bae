#include "tessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bitstream.h"
#include "engine.h"
#include "fft0512.h"
#include "filter.h"
#include "progress.h"
#include "sndread.h"
#include "sndwrite.h"

// ---------------------------------------------------------------- output sound files

namespace {

// How the drivers name a sample coding in their lines.
const char* Coding(int sampleBits) {
    return sampleBits < 0 ? " u-law" : "linear";
}

// Finishes an output sound file and closes it; false when any of it was lost. A full disk shows
// first when the buffered samples go out, so they are flushed before the footer seeks back; a
// stream that already lost data gets no footer (the footer ends the process when it cannot patch
// the sizes), only the message.
bool FinishSoundOutput(FILE* out, const char* name, bool headerWritten, bool failed) {
    if (headerWritten && !failed && (std::fflush(out) != 0 || std::ferror(out))) {
        std::fprintf(stderr, "Couldn't write \"%s\" completely\n", name);
        failed = true;
    }
    if (headerWritten && !failed) WriteSampleFooter();
    if (std::fclose(out) != 0 && !failed) {
        std::fprintf(stderr, "Couldn't write \"%s\" completely\n", name);
        failed = true;
    }
    return !failed;
}

}  // namespace

// ---------------------------------------------------------------- encoder

// Periodic form (divided by n, not n - 1); the raw window's mean (0.42 for n = 512) is divided out.
void BlackmanWindow(double* values, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        values[i] = (0.42 - 0.5 * std::cos(i * 6.283185307179586 / n)) +
                    0.08 * std::cos(i * 12.566370614359172 / n);
        sum += values[i];
    }
    const double mean = sum / n;
    for (int i = 0; i < n; i++) values[i] /= mean;
}

namespace {

// The 24 orderings of four slots; ties in SortSinusoids go to the earlier row.
constexpr int perms[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {1, 2, 3, 0}, {1, 3, 2, 0},
    {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 3, 1, 0}, {2, 3, 0, 1},
    {3, 0, 2, 1}, {3, 0, 1, 2}, {3, 2, 0, 1}, {3, 1, 0, 2}, {3, 2, 1, 0}, {3, 1, 2, 0},
};

// Gains of the first eight upper-half bins in full-rate coding, where the low-pass edge lies.
constexpr double edgeWeights[8] = {0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0};

int ChannelRows(const TessorFrame* t) { return t->channels < 2 ? t->channels : 2; }

// Level of an amplitude in sixths of an octave; scale is 0.707/256 for sinusoids and 0.7071/256
// for bands (the two measurements were tuned apart and stay so).
double PowerLevel(double power, double scale) {
    return (20.0 * std::log10(std::sqrt(power) * scale) + 94.0) * 0.9965784284662094;
}

}  // namespace

void ClearEncoderAnalysis(EncoderAnalysis* a) {
    std::memset(a, 0, sizeof *a);
    for (double& e : a->quarterEnergy) e = 1.0;
    BlackmanWindow(a->blackman, 512);
}

double Expand(double x) {
    if (x >= 40.0) return x;
    const double y = 2.0 * x - 40.0;
    return y < 0.0 ? 0.0 : y;
}

namespace {

// Decibels as level steps (a step is a sixth of an octave in amplitude).
double DbToLevel(double db) {
    return db * 0.9965784284662094;
}

// The level a code is made from: stretched by Expand, or as measured (never negative here).
double CodedLevel(double level, bool expand) {
    return expand ? Expand(level) : level;
}

}  // namespace

void DetectTransient(TessorFrame* t, const double* quarterEnergy) {
    double largest = -1.0, smallest = 100000000.0;
    int riseQuarter = 0, fallQuarter = 0;
    for (int i = 1; i <= 4; i++) {
        const double ratio = quarterEnergy[i] / quarterEnergy[i - 1];
        if (ratio > largest) {
            largest = ratio;
            riseQuarter = i - 1;
        }
        if (ratio < smallest) {
            smallest = ratio;
            fallQuarter = i - 1;
        }
    }
    if (largest > 4.0 && smallest > 0.25 && quarterEnergy[riseQuarter + 1] > 10000.0) {
        t->transient = 1;
        t->transientQuarter = riseQuarter;
    } else if (smallest < 0.125 && largest < 2.0 && quarterEnergy[fallQuarter] > 10000.0) {
        t->transient = 3;
        t->transientQuarter = fallQuarter;
    } else {
        t->transient = 0;
    }
}

void BlockSpectrum(EncoderAnalysis* a, TessorFrame* t, double* fftIn, double* quarterEnergy, double* binPower,
                   int channels, int blockLength, int fullRate) {
    DetectTransient(t, quarterEnergy);
    double total = 0.0;
    for (int c = 0; c < channels; c++) {
        double* in = fftIn + 512 * c;
        double* out = a->fftOut + 512 * c;
        double* power = binPower + 256 * c;
        for (int n = 0; n < 512; n++) out[n] = in[n] * a->blackman[n] * 0.0001220703125;
        fft512(out);
        // Short blocks: the next window starts with the last 128 samples of this one.
        if (blockLength < 512) std::memmove(in, in + 384, 128 * sizeof(double));
        for (int k = 0; k < 128; k++) power[k] = 0.0;
        for (int k = 128; k < 256; k++) {
            power[k] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
            total += power[k];
        }
    }
    // A transient block's window misses part of the change: bring its spectrum to the energy
    // measured in the quarter after it, upwards for a rise and downwards for a fall. A window
    // without power has nothing to scale.
    if (t->transient != 0 && total > 0.0) {
        const double g = quarterEnergy[t->transientQuarter + 1] / (21600.0 * total);
        if ((t->transient == 1 && g > 1.0) || (t->transient == 3 && g < 1.0)) {
            for (int i = 0; i < 256 * channels; i++) binPower[i] *= g;
        }
    }
    quarterEnergy[0] = quarterEnergy[4];
    for (int i = 1; i <= 4; i++) quarterEnergy[i] = 1.0;
    if (fullRate) {
        for (int c = 0; c < channels; c++) {
            for (int k = 0; k < 8; k++) binPower[256 * c + 128 + k] *= edgeWeights[k];
        }
    }
}

void SwapSines(TessorFrame* t, int a, int b) {
    std::swap(t->sinOn[a], t->sinOn[b]);
    std::swap(t->sinFreq[a], t->sinFreq[b]);
    for (int c = 0; c < ChannelRows(t); c++) std::swap(t->sinAmp[c][a], t->sinAmp[c][b]);
}

void SortSinusoids(TessorFrame* t) {
    const int rows = ChannelRows(t);
    double bestCost = 1e20;
    int bestMatches = 0, best = 0;
    for (int p = 0; p < 24; p++) {
        double cost = 0.0;
        int matches = 0;
        for (int s = 0; s < 4; s++) {
            const int j = perms[p][s];
            int ampSum = 0;
            for (int c = 0; c < rows; c++) ampSum += std::abs(t->prevSinAmp[c][s] - t->sinAmp[c][j]);
            // Halved as a double: a stereo sum of 3 weighs 1.5.
            const double amp = 1.0 + (t->channels > 1 ? ampSum * 0.5 : ampSum);
            const int d = std::abs(t->prevSinFreq[s] - t->sinFreq[j]);
            cost += d * d * amp;
            if (t->sinOn[j] && d < 3) matches++;
        }
        if ((cost < bestCost && matches >= bestMatches) || matches > bestMatches) {
            bestCost = cost;
            bestMatches = matches;
            best = p;
        }
    }
    // Move the slots into the chosen order by exchanges; at[s] is the sinusoid now in slot s.
    int at[4] = {0, 1, 2, 3};
    for (int s = 0; s < 4; s++) {
        int u = s;
        while (at[u] != perms[best][s]) u++;
        if (u != s) {
            SwapSines(t, s, u);
            std::swap(at[s], at[u]);
        }
    }
    // A track that jumps is not glided: it starts afresh in a slot silent in both blocks.
    for (int s = 0; s < 4; s++) {
        if (!t->prevSinOn[s] || !t->sinOn[s] || std::abs(t->prevSinFreq[s] - t->sinFreq[s]) <= 5) continue;
        for (int u = 0; u < 4; u++) {
            if (!t->sinOn[u] && !t->prevSinOn[u]) {
                SwapSines(t, s, u);
                break;
            }
        }
        t->sinOn[s] = 0;
    }
}

void FindSinusoids(EncoderAnalysis* a, TessorFrame* t, double* binPower, int channels, int lowBand, int highBand,
                   bool expand, const double* offsetDb) {
    // sum[5 + k] is bin k summed over the channels; five silent bins pad either end.
    double sum[5 + 256 + 5] = {};
    double binPowerCopy[2][256];
    int binTaken[256] = {};
    for (int k = 0; k < 256; k++) {
        double s = 0.0;
        for (int c = 0; c < channels; c++) {
            binPowerCopy[c][k] = binPower[256 * c + k];
            s += binPowerCopy[c][k];
        }
        sum[5 + k] = s;
    }
    const double* binPowerSum = sum + 5;
    // The five-bin window of a peak must stay inside the spectrum.
    const int first = 128 + 16 * (lowBand > 0 ? lowBand : 0);
    const int end = std::min(128 + 16 * highBand, 254);

    int found = 0;
    int bins[4];
    double level[4][2];
    for (; found < 4; found++) {
        double bestValue = -1.0;
        int bin = -1;
        for (int k = first; k < end; k++) {
            const double around = (binPowerSum[k - 3] + binPowerSum[k + 3] + binPowerSum[k - 4] +
                                   binPowerSum[k + 4] + binPowerSum[k - 5] + binPowerSum[k + 5]) *
                                  0.16666666666666666;
            double value = binPowerSum[k];
            if (a->lastUsedSinFreq[k]) value *= 2.0;
            if (value > bestValue && value > 16.0 * around && !binTaken[k]) {
                bestValue = value;
                bin = k;
            }
        }
        if (bin < 0) break;
        bins[found] = bin;
        for (int c = 0; c < channels; c++) {
            double power = 0.0;
            for (int k = bin - 2; k <= bin + 2; k++) {
                power += binPowerCopy[c][k];
                binPower[256 * c + k] = 0.0;
            }
            double l = 0.0;
            if (power > 0.0001) {
                l = PowerLevel(power, 0.00276171875);
                if (offsetDb) l += DbToLevel(offsetDb[bin - 128]);
            }
            level[found][c] = l < 0.2 ? 0.0 : l;
        }
        for (int k = bin - 2; k <= bin + 2; k++) binTaken[k] = 1;
    }
    for (int k = 128; k < 256; k++) a->lastUsedSinFreq[k] = binTaken[k];

    // The first candidate too quiet in every channel ends the list.
    int kept = 0;
    for (; kept < found; kept++) {
        double loudest = -1.0;
        for (int c = 0; c < channels; c++) loudest = std::max(loudest, level[kept][c]);
        if (loudest < 0.2) break;
    }
    for (int i = 0; i < 4; i++) {
        t->sinOn[i] = i < kept;
        // An empty slot keeps its frequency: the ordering compares it with the next block.
        if (i < kept) t->sinFreq[i] = bins[i] - 128;
        for (int c = 0; c < 2; c++) {
            t->sinAmp[c][i] = i < kept && c < channels ? RoundEnergy(CodedLevel(level[i][c], expand), t->quant) : 0;
        }
    }
    SortSinusoids(t);
}

void FindBandEnergies(TessorFrame* t, const double* binPower, int channels, int lowBand, int quant, bool expand,
                      const double* offsetDb) {
    const int first = lowBand > 0 ? std::min(lowBand, 8) : 0;
    for (int c = 0; c < channels; c++) {
        for (int b = 0; b < first; b++) t->bandEnergy[c][b] = 0;
        for (int b = first; b < 8; b++) {
            const double* bins = binPower + 256 * c + 128 + 16 * b;
            double s = 0.0;
            for (int j = 0; j < 16; j++) s += bins[j];
            double level = 0.0;
            if (s > 0.001) {
                level = PowerLevel(s, 0.002762109375);
                if (offsetDb) level += DbToLevel(offsetDb[b]);
            }
            if (level < 0.0) level = 0.0;
            t->bandEnergy[c][b] = RoundEnergy(CodedLevel(level, expand), quant);
        }
    }
}

// ---------------------------------------------------------------- decoder

namespace {

// The sine of every 16-bit oscillator phase, built once by the very expression a step would
// evaluate, so a look-up gives the same bits as the call. It never changes after it is built,
// so all synthesizers share it.
const double* SineTable() {
    static double value[65536];
    static const bool built = [] {
        for (int p = 0; p < 65536; p++) value[p] = std::sin(p * 9.587379924285257e-05);
        return true;
    }();
    (void)built;
    return value;
}

// Levels are twelfths of an octave with 188 as unity; the constant is 20 log10(2) / 6, so that
// 10^(x / 40 * c) is 2^(x / 12).
double LevelFactor(int level) {
    return std::pow(10.0, (level - 188) / 40.0 * 1.0034333188799367);
}

// A damaged fat block can carry codes above the level range; they play as the loudest level.
int ClampLevel(int level) {
    return std::clamp(level, 0, 191);
}

int SinusoidTarget(int level) {
    return static_cast<int>(LevelFactor(ClampLevel(level)) * 8192.0);
}

int BandTarget(int level) {
    level = ClampLevel(level);
    if (level == 0) return 0;
    return static_cast<int>(std::min(LevelFactor(level), 0.999) * 65536.0);
}

// Steps are truncated toward zero and four times as large when the change happens within one
// quarter; a falling step is made 1 smaller in magnitude so that the value never passes its target.
int32_t GlideStep(int32_t difference, int passes, int transient) {
    int32_t step = difference / passes;
    if (transient) step *= 4;
    if (step < 0) step += 1;
    return step;
}

}  // namespace

void StartSynthBlock(Synthesizer* s, const TessorFrame* r, int blockLength, int channels) {
    SynthState& aM = s->aM;
    const int passes = blockLength / 2;
    for (int q = 0; q < 4; q++) s->glide[q] = r->transient == 0 || r->transientQuarter == q;

    // The amplitudes reach their targets first: a sinusoid that was silent in channel 0 starts at
    // its new frequency instead of gliding to it.
    for (int ch = 0; ch < channels; ch++)
        for (int k = 0; k < 4; k++) aM.ampCur[ch][k] = aM.ampTarget[ch][k] * 65536;

    for (int k = 0; k < 4; k++) {
        aM.freqCur[k] = static_cast<uint32_t>(aM.freqTarget[k]) << 16;
        if (r->sinOn[k]) {
            aM.freqTarget[k] = (128 - (r->sinFreq[k] & 127)) * 256;
            if (aM.ampCur[0][k] == 0) aM.freqCur[k] = static_cast<uint32_t>(aM.freqTarget[k]) << 16;
            if (aM.freqTarget[k] == 32768) aM.phase[k] = 16384;
        }
        // The 16.16 step of index 0 is 2^31: the difference is taken modulo 2^32 as a signed value.
        const int32_t difference =
            static_cast<int32_t>((static_cast<uint32_t>(aM.freqTarget[k]) << 16) - aM.freqCur[k]);
        aM.freqInc[k] = GlideStep(difference, passes, r->transient);
    }

    for (int ch = 0; ch < channels; ch++) {
        for (int b = 0; b < 8; b++) {
            aM.bandCur[ch][b] = static_cast<uint32_t>(aM.bandTarget[ch][b]) << 16;
            aM.bandTarget[ch][b] = BandTarget(r->bandEnergy[ch][b]);
            // Half the step over a quarter of the passes: the full difference does not fit 32 bits.
            const int32_t difference = static_cast<int32_t>(
                (static_cast<uint32_t>(aM.bandTarget[ch][b]) << 15) - aM.bandCur[ch][b] / 2);
            aM.bandInc[ch][b] = GlideStep(difference, blockLength / 4, r->transient);
        }
        for (int k = 0; k < 4; k++) {
            aM.ampTarget[ch][k] = r->sinOn[k] ? SinusoidTarget(r->sinAmp[ch][k]) : 0;
            aM.ampInc[ch][k] = GlideStep(aM.ampTarget[ch][k] * 65536 - aM.ampCur[ch][k], passes, r->transient);
        }
    }
}

// A single step is the run of one pass.
void SynthesisStep(Synthesizer* s, int quarter, int channels, double* high) {
    SynthesisRun(s, quarter, channels, 1, high);
}

namespace {

// One channel's terms of a run: the noise bands, then the oscillators, each a line of values and
// a 16.16 gain that glides by a step per pass. A gain that wraps modulo 2^32 does so as it would
// step by step.
struct ChannelTerms {
    int bands = 0;
    const double* band[8];
    uint32_t bandCur[8], bandInc[8];
    int oscillators = 0;
    const double* sine[4];
    uint32_t ampCur[4], ampInc[4];
};

// A band gain that is 0 at every pass of the run (its line then adds only zeros): the 16.16 value
// lies under 1 at the first and the last pass, and so, being linear, at every pass between.
bool SilentBand(uint32_t cur, uint32_t inc, int n) {
    const int64_t last = int64_t(cur) + int64_t(n - 1) * int64_t(static_cast<int32_t>(inc));
    return cur < 65536u && last >= 0 && last < 65536;
}

// The bank's bands (bit 1 << band) of which some channel's gain is not 0 throughout the run;
// band b of the side stream is the bank's band 7 - b.
unsigned WantedBands(const SynthState& aM, bool glide, int channels, int n) {
    unsigned wanted = 0;
    for (int ch = 0; ch < channels; ch++)
        for (int b = 0; b < 8; b++)
            if (!SilentBand(aM.bandCur[ch][b], glide ? static_cast<uint32_t>(aM.bandInc[ch][b]) : 0, n))
                wanted |= 1u << (7 - b);
    return wanted;
}

using SumVector = double __attribute__((vector_size(32)));
using WordVector = uint32_t __attribute__((vector_size(16)));
using SignedWordVector = int32_t __attribute__((vector_size(16)));
constexpr int sumWidth = 4;

// sum[t] for the n passes of one channel: from 0, each band's gain (in units of 1/65536) times its
// value, then each oscillator's sine times its amplitude, in that order. Four passes at a time
// keep their sums in one register across all terms; the passes left take the same terms one by
// one. The gain's scale is exact (a whole number under 2^16 times 2^-16), and the product is the
// one of the gain and the band's value scaled by 2^-16: both round the same exact product.
[[gnu::always_inline]] inline void SumTerms(const ChannelTerms& c, int n, double* sum) {
    constexpr double unit = 1.0 / 65536.0;
    int t = 0;
    WordVector pass = {0, 1, 2, 3};
    for (; t + sumWidth <= n; t += sumWidth, pass += sumWidth) {
        SumVector a = {};
        for (int i = 0; i < c.bands; i++) {
            const WordVector gain = (c.bandCur[i] + pass * c.bandInc[i]) >> 16;
            SumVector x;
            std::memcpy(&x, c.band[i] + t, sizeof x);
            a += __builtin_convertvector(reinterpret_cast<const SignedWordVector&>(gain), SumVector) * unit * x;
        }
        for (int k = 0; k < c.oscillators; k++) {
            const WordVector amp = c.ampCur[k] + pass * c.ampInc[k];
            SumVector sine;
            std::memcpy(&sine, c.sine[k] + t, sizeof sine);
            a += sine * __builtin_convertvector(reinterpret_cast<const SignedWordVector&>(amp) >> 16, SumVector);
        }
        std::memcpy(sum + t, &a, sizeof a);
    }
    for (; t < n; t++) {
        double a = 0.0;
        const uint32_t at = static_cast<uint32_t>(t);
        for (int i = 0; i < c.bands; i++)
            a += static_cast<double>(static_cast<int32_t>((c.bandCur[i] + at * c.bandInc[i]) >> 16)) * unit * c.band[i][t];
        for (int k = 0; k < c.oscillators; k++)
            a += c.sine[k][t] * (static_cast<int32_t>(c.ampCur[k] + at * c.ampInc[k]) >> 16);
        sum[t] = a;
    }
}

}  // namespace

// The passes of a run are independent but for the oscillator phases: the glides are linear in
// the pass (16.16 values wrap as they would step by step), so each term is taken for all passes
// at once, and every pass still adds its terms in the written order.
TESSOR_CLONES void SynthesisRun(Synthesizer* s, int quarter, int channels, int n, double* high) {
    SynthState& aM = s->aM;
    const bool glide = s->glide[quarter];

    // Uniform noise of -31750 .. 31749 from the low 16 bits, split into the eight bands.
    int random[bankRunMax];
    tsrandomRun(&s->noise, random, n);
    double noise[bankRunMax];
    for (int t = 0; t < n; t++) {
        const int r = random[t] & 0xFFFF;
        noise[t] = static_cast<double>((r - 32768) * 63500) / 65536.0;  // fits 32 bits
    }
    // Only the bank's bands that some channel's gain lets through are needed.
    double bands[8 * bankRunMax];
    EightBandRun(&s->bank, n, noise, bands, WantedBands(aM, glide, channels, n));

    // The phase moves before its sine is taken; only the upper 16 bits of the step reach it. The
    // four oscillators step side by side in one vector, whose phases run on in 32 bits (a whole
    // number of cycles) and are cut to 16 where they are looked up: one addition a pass.
    using Lanes = uint32_t __attribute__((vector_size(16)));
    Lanes phase, step, inc;
    for (int k = 0; k < 4; k++) {
        phase[k] = aM.phase[k];
        step[k] = aM.freqCur[k];
        inc[k] = glide ? static_cast<uint32_t>(aM.freqInc[k]) : 0;
    }
    Lanes phases[bankRunMax];
    for (int t = 0; t < n; t++) {
        phase += step >> 16;
        step += inc;
        phases[t] = phase;
    }
    for (int k = 0; k < 4; k++) {
        aM.phase[k] = static_cast<uint16_t>(phase[k]);
        aM.freqCur[k] = step[k];
    }
    // A term that is 0 in every pass adds only zeros, which change no sum (a sum that starts at +0
    // never becomes -0): an oscillator whose amplitude is 0 in every channel throughout the run is
    // not looked up, and a band whose gain stays 0 is left out of its channel's sums.
    bool sounding[4];
    double sine[4][bankRunMax];
    const double* sineTable = SineTable();
    for (int k = 0; k < 4; k++) {
        sounding[k] = false;
        for (int ch = 0; ch < channels; ch++)
            sounding[k] = sounding[k] || aM.ampCur[ch][k] != 0 || (glide && aM.ampInc[ch][k] != 0);
        if (sounding[k])
            for (int t = 0; t < n; t++) sine[k][t] = sineTable[phases[t][k] & 0xFFFF];
    }

    for (int ch = 0; ch < channels; ch++) {
        ChannelTerms c;
        // Band b of the side stream is the bank's band 7 - b: the mirroring turns the band round.
        for (int b = 0; b < 8; b++) {
            const uint32_t cur = aM.bandCur[ch][b];
            const uint32_t inc = glide ? static_cast<uint32_t>(aM.bandInc[ch][b]) : 0;
            aM.bandCur[ch][b] = cur + static_cast<uint32_t>(n) * inc;
            if (SilentBand(cur, inc, n)) continue;
            c.band[c.bands] = bands + (7 - b) * n;
            c.bandCur[c.bands] = cur;
            c.bandInc[c.bands++] = inc;
        }
        for (int k = 0; k < 4; k++) {
            if (!sounding[k]) continue;
            const uint32_t cur = static_cast<uint32_t>(aM.ampCur[ch][k]);
            const uint32_t inc = glide ? static_cast<uint32_t>(aM.ampInc[ch][k]) : 0;
            aM.ampCur[ch][k] = static_cast<int32_t>(cur + static_cast<uint32_t>(n) * inc);
            c.sine[c.oscillators] = sine[k];
            c.ampCur[c.oscillators] = cur;
            c.ampInc[c.oscillators++] = inc;
        }
        SumTerms(c, n, high + ch * n);
    }
}


// ---------------------------------------------------------------- encoder driver

namespace {

// The sound streams of the encoder and the decoder get buffers of 64 KiB instead of stdio's 4 KiB:
// a sixteenth of the system calls for the same bytes.
constexpr size_t soundStreamBuffer = 1 << 16;
// The encoder reads its input in runs of frames, one call each.
constexpr int inputRun = 1024;

// The streams and the engine of one encode run; CloseEncodeRun releases whatever is set.
struct EncodeRun {
    char inBuffer[soundStreamBuffer];   // the streams' buffers, which outlive them
    char outBuffer[soundStreamBuffer];
    const char* iName = nullptr;
    const char* oName = nullptr;
    const char* tsName = nullptr;
    TessorEncoder* encoder = nullptr;
    FILE* in = nullptr;
    FILE* out = nullptr;
    FILE* ts = nullptr;
    bool noMemory = false;
    bool headerWritten = false;
    bool inFailed = false;
    bool outFailed = false;
    bool tsFailed = false;
    long blocks = 0;    // blocks handed to the side stream
    long tsBytes = 0;   // their bytes: a pipe has no position to ask
    int16_t samples[2 * inputRun];
    int16_t low[2 * TessorEncoder::lowBandCapacity];
};

const char* SideStreamName(const EncodeRun& r) { return r.tsName ? r.tsName : "standard output"; }

// Flushes the side stream and reports a stream that did not take everything.
void CheckSideStream(EncodeRun& r) {
    if (r.tsFailed) return;
    if (std::fflush(r.ts) != 0 || std::ferror(r.ts)) {
        std::fprintf(stderr, "Couldn't write \"%s\" completely\n", SideStreamName(r));
        r.tsFailed = true;
    }
}

void CloseEncodeRun(EncodeRun& r) {
    if (r.ts) {
        CheckSideStream(r);
        if (!r.tsFailed) {
            // The side stream is opened only after the engine has started.
            const int analysisRate = r.encoder->AnalysisRate();
            const double seconds = analysisRate > 0 ? double(r.blocks) * r.encoder->BlockLength() / analysisRate : 0.0;
            const int bitRate = r.blocks > 0 ? int(8.0 * r.tsBytes / seconds + 0.5) : 0;
            std::fprintf(stderr, "Wrote %2.1f seconds (%ld blocks) at %d bits/s\n", seconds, r.blocks, bitRate);
        }
        if (r.ts != stdout && std::fclose(r.ts) != 0 && !r.tsFailed) {
            std::fprintf(stderr, "Couldn't write \"%s\" completely\n", SideStreamName(r));
            r.tsFailed = true;
        }
    }
    if (r.out) r.outFailed = !FinishSoundOutput(r.out, r.oName, r.headerWritten, r.outFailed);
    if (r.in) std::fclose(r.in);
    TessorEncoder::Destroy(r.encoder);
}

// Makes the engine, or says why the settings or the memory do not allow one.
bool CreateEncoder(EncodeRun& run, const TessorEncoderSettings& settings) {
    TessorResult result;
    run.encoder = TessorEncoder::Create(settings, &result);
    switch (result) {
        case TessorResult::ok: return true;
        case TessorResult::badQuant:
            std::fprintf(stderr, "Quantisation index %d is out of range (0..%d)\n", settings.quant, tessorMaxQuant);
            break;
        case TessorResult::badLowBand:
            std::fprintf(stderr, "Low band %d is out of range (0..%d, or negative for half-rate coding)\n",
                         settings.lowBand, tessorMaxBand);
            break;
        case TessorResult::badHighBand:
            std::fprintf(stderr, "High band %d is out of range (1..%d)\n", settings.highBand, tessorMaxBand);
            break;
        case TessorResult::badDelay:
            std::fprintf(stderr, "Delay %d is out of range (0..%d)\n", settings.delay, tessorMaxDelay);
            break;
        case TessorResult::noMemoryForDelay:
            std::fprintf(stderr, "Couldn't allocate memory for eED array.\n");
            run.noMemory = true;
            break;
        case TessorResult::noMemoryForEnergyDelay:
            std::fprintf(stderr, "Couldn't allocate memory for highPassEnergyDelay array.\n");
            run.noMemory = true;
            break;
        default:
            std::fprintf(stderr, "Out of memory!\n");
            run.noMemory = true;
            break;
    }
    return false;
}

// Writes the low band waiting in the engine; false (after the message) when the output did not
// take it.
bool WriteLowBand(EncodeRun& run) {
    TessorEncoder& e = *run.encoder;
    int frames = 0;
    e.PullLowBand(run.low, TessorEncoder::lowBandCapacity, &frames);
    if (frames == 0 || WriteSamples(run.low, frames * e.Channels())) return true;
    std::fprintf(stderr, "Couldn't write \"%s\" completely\n", run.oName);
    run.outFailed = true;
    return false;
}

// A block is done: its low band goes out, then the block. A failure shows in the block it
// happened in, and that block's side record is not written.
bool WriteBlock(EncodeRun& run, double inputSeconds) {
    TessorEncoder& e = *run.encoder;
    if (!WriteLowBand(run)) return false;
    if (!e.BlockWaiting()) return true;
    const double seconds = double(e.AnalysisFrames()) / e.AnalysisRate();
    ProgressShow(seconds, inputSeconds > 0 ? seconds / inputSeconds : -1.0);
    uint8_t block[tsMaxBlock];
    int length = 0;
    e.PullBlock(block, sizeof block, &length);
    if (length > 0) std::fwrite(block, 1, length, run.ts);
    run.tsBytes += length;
    run.blocks++;
    if (std::ferror(run.ts)) {
        CheckSideStream(run);
        return false;
    }
    return true;
}

// Reads the input a run of frames at a time into the engine, writing each block as it is done; a
// read that returns less than it asked for ends the input (a frame the data ends inside is
// dropped). Then the rest of the low band goes out, with the last block.
void EncodeLoop(EncodeRun& run, double inputSeconds) {
    TessorEncoder& e = *run.encoder;
    const int channels = e.Channels();
    bool failed = false;
    ProgressBegin("tessor");
    for (bool more = true; more && !failed;) {
        const int got = ReadSamples(run.samples, inputRun * channels);
        more = got == inputRun * channels;
        const int frames = got > 0 ? got / channels : 0;
        for (int at = 0; !failed && (at < frames || e.BlockWaiting());) {
            int taken = 0;
            const TessorResult r = e.Push(run.samples + at * channels, frames - at, &taken);
            at += taken;
            if (r == TessorResult::outputWaiting) failed = !WriteBlock(run, inputSeconds);
        }
    }
    // The end of the input: the unfinished block's low band, and its block filled up with silence.
    TessorResult flushed = failed ? TessorResult::badState : e.Flush();
    while (flushed == TessorResult::outputWaiting && e.LowBandWaiting() > 0 && WriteLowBand(run)) flushed = e.Flush();
    if (flushed == TessorResult::ok) WriteBlock(run, inputSeconds);
    // A read error ends the samples as the end of the file does; it must not pass for one.
    run.inFailed = std::ferror(run.in) != 0;
    ProgressEnd();
    if (run.inFailed) std::fprintf(stderr, "Couldn't read \"%s\" completely\n", run.iName);
}

// Opens the sound output and the side stream (standard output without a name).
bool OpenEncodeOutputs(EncodeRun& run) {
    run.out = std::fopen(run.oName, "wb");
    if (!run.out) {
        std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", run.oName);
        return false;
    }
    std::setvbuf(run.out, run.outBuffer, _IOFBF, soundStreamBuffer);
    if (!run.tsName) {
        run.ts = stdout;
        return true;
    }
    run.ts = std::fopen(run.tsName, "wb");
    if (!run.ts) std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", run.tsName);
    return run.ts != nullptr;
}

// Start-up and the loop; every return leaves the clean-up to EncodeFile.
void RunEncode(EncodeRun& run, const TessorEncoderSettings& settings, int outType) {
    if (!CreateEncoder(run, settings)) return;
    TessorEncoder& e = *run.encoder;
    std::fprintf(stderr, "Encode\n");
    run.in = std::fopen(run.iName, "rb");
    if (!run.in) {
        std::fprintf(stderr, "Couldn't open \"%s\" for reading\n", run.iName);
        return;
    }
    std::setvbuf(run.in, run.inBuffer, _IOFBF, soundStreamBuffer);
    const SampleHeader* inHeader = ReadSampleHeader(run.in);
    if (!inHeader) {
        std::fprintf(stderr, "Couldn't read sample header\n");
        return;
    }
    const int inputRate = inHeader->sampleRate;
    const int channels = inHeader->channels;
    const int inputBits = inHeader->sampleBits;
    const TessorResult started = e.Start(inputRate, channels);
    if (started == TessorResult::badRate) {
        std::fprintf(stderr, "Sample rate %d is out of range (4 Hz or more)\n", inputRate);
        return;
    }
    if (!e.RateListed()) std::fprintf(stderr, "Sample rate %d is not in (32000, 44100, 48000)\n", inputRate);
    if (started != TessorResult::ok) {
        std::fprintf(stderr, "Must not have more than 2 channels ");
        return;
    }
    if (!OpenEncodeOutputs(run)) return;

    const int outputRate = e.OutputRate();
    const SampleHeader* outHeader = WriteSampleHeader(run.out, outType, channels, outputRate, -1);
    if (!outHeader) return;
    run.headerWritten = true;

    std::fprintf(stderr, " Input file is %d %s bits @ %d Hz\n", std::abs(inputBits), Coding(inputBits), inputRate);
    std::fprintf(stderr, "Output file is %d %s bits @ %d Hz\n", std::abs(outHeader->sampleBits),
                 Coding(outHeader->sampleBits), outHeader->sampleRate);
    const bool fullRate = settings.lowBand >= 0;
    const long long edgeDivisor = fullRate ? 32 : 16;
    const long long lowerEdge = (fullRate ? (settings.lowBand + 8LL) * outputRate : 8LL * outputRate) / edgeDivisor;
    const long long upperEdge = (settings.highBand + 8LL) * outputRate / edgeDivisor;
    std::fprintf(stderr, "%d audio channel%s, Tessor bands %d..%d ~= bandwidth %d..%d Hz\n", channels,
                 channels == 1 ? "" : "s", fullRate ? settings.lowBand : 0, settings.highBand - 1, int(lowerEdge),
                 int(upperEdge));

    EncodeLoop(run, inHeader->length > 0 ? double(inHeader->length) / inputRate : -1.0);
}

}  // namespace

int EncodeFile(const char* iName, const char* oName, const char* tsName, int outType,
               int resample, int lowBand, int highBand, int quant, int delay) {
    EncodeRun run;
    run.iName = iName;
    run.oName = oName;
    run.tsName = tsName;
    TessorEncoderSettings settings;
    settings.resample = resample;
    settings.lowBand = lowBand;
    settings.highBand = highBand;
    settings.quant = quant;
    settings.delay = delay;
    RunEncode(run, settings, outType);
    const int outputRate = run.encoder ? run.encoder->OutputRate() : 0;
    CloseEncodeRun(run);
    if (run.noMemory) return 1;
    return run.headerWritten && !run.outFailed && !run.tsFailed && !run.inFailed ? outputRate : -1;
}

// ---------------------------------------------------------------- decoder driver

namespace {

// The side stream as the decoder walks it: bytes read ahead from the file, so that the engine
// always sees a whole block unless the file has ended.
struct SideStream {
    FILE* file = nullptr;
    uint8_t bytes[4096];
    int at = 0;
    int have = 0;
    bool ended = false;
};

void Refill(SideStream& side) {
    if (side.ended || side.have - side.at >= tsMaxBlock) return;
    std::memmove(side.bytes, side.bytes + side.at, side.have - side.at);
    side.have -= side.at;
    side.at = 0;
    while (!side.ended && side.have < tsMaxBlock) {
        const size_t got = std::fread(side.bytes + side.have, 1, sizeof side.bytes - side.have, side.file);
        side.have += static_cast<int>(got);
        if (got == 0) side.ended = true;
    }
}

// The decoder reads its input in runs of frames; a run of output is a few quarters' worth.
constexpr int decodeInputRun = 1024;
constexpr int decodeOutputRun = 4 * TessorDecoder::outputCapacity;

// The files and the engine of one decode run; the clean-up releases whatever is set.
struct DecodeRun {
    const char* oName = nullptr;
    TessorDecoder* decoder = nullptr;
    FILE* in = nullptr;
    FILE* out = nullptr;
    SideStream side;
    bool headerWritten = false;
    bool writeFailed = false;
    int16_t samples[2 * decodeInputRun];
    int16_t output[2 * decodeOutputRun];
};

// The stream buffer of the decoder's output: a few large writes instead of one a page (the output
// is twice the input at the half rate).
char decodeOutBuffer[soundStreamBuffer];

// Feeds the block of the next block time from the side stream; a block that cannot be read, or
// is for another channel count, costs its block time, counted by the engine for the closing
// warning.
void ReadSideBlock(DecodeRun& run) {
    Refill(run.side);
    int taken = 0;
    run.decoder->ReadStreamBlock(run.side.bytes + run.side.at, run.side.have - run.side.at, run.side.ended, &taken);
    run.side.at += taken;
}

// Writes `frames` output frames; false (after the message) when the writer failed.
bool WriteDecoded(DecodeRun& run, int frames, int channels) {
    if (frames == 0 || WriteSamples(run.output, frames * channels) != 0) return true;
    ProgressEnd();
    std::fprintf(stderr, "Couldn't write \"%s\" completely\n", run.oName);
    run.writeFailed = true;
    return false;
}

// Decodes `frames` input frames, feeding a block whenever a block time starts; false when the
// output could not be written.
bool DecodeFrames(DecodeRun& run, int frames, int channels) {
    TessorDecoder& d = *run.decoder;
    for (int at = 0, made = decodeOutputRun; at < frames || made == decodeOutputRun;) {
        int taken = 0;
        const TessorResult r = d.Decode(run.samples + at * channels, frames - at, &taken, run.output,
                                        decodeOutputRun, &made);
        at += taken;
        if (!WriteDecoded(run, made, channels)) return false;
        if (r == TessorResult::needBlock) ReadSideBlock(run);
    }
    return true;
}

// The main loop: the input a run of frames at a time; its end plays what is left, including a
// last frame the data ends inside.
void DecodeLoop(DecodeRun& run, int channels, int rate, double inputSeconds) {
    TessorDecoder& d = *run.decoder;
    long frames = 0;
    ProgressBegin("tessor");
    for (;;) {
        const int got = ReadSamples(run.samples, decodeInputRun * channels);
        const int whole = got > 0 ? got / channels : 0;
        if (!DecodeFrames(run, whole, channels)) return;
        frames += whole;
        const double seconds = double(frames) / rate;
        ProgressShow(seconds, inputSeconds > 0 ? seconds / inputSeconds : -1.0);
        if (got == decodeInputRun * channels) continue;
        for (int made = 1; made > 0;) {
            d.Finish(run.samples + whole * channels, got - whole * channels, run.output, decodeOutputRun, &made);
            if (!WriteDecoded(run, made, channels)) return;
        }
        break;
    }
    ProgressEnd();
}

// Start-up and main loop and nothing else: every return leaves the clean-up to DecodeFile.
void RunDecode(DecodeRun& run, const char* iName, const char* tsName, int outType, bool gapFill) {
    std::fprintf(stderr, "Decode\n");
    run.decoder = TessorDecoder::Create(nullptr);
    if (!run.decoder) {
        std::fprintf(stderr, "Out of memory!\n");
        return;
    }
    run.decoder->SetGapFill(gapFill);  // before Start, so it cannot be refused
    run.in = std::fopen(iName, "rb");
    if (!run.in) {
        std::fprintf(stderr, "Couldn't open \"%s\" for reading\n", iName);
        return;
    }
    const SampleHeader* inHeader = ReadSampleHeader(run.in);
    if (!inHeader) {
        std::fprintf(stderr, "Couldn't read sample header\n");
        return;
    }
    const int rate = inHeader->sampleRate;
    const int channels = inHeader->channels;
    const int inBits = inHeader->sampleBits;
    switch (run.decoder->Start(rate, channels)) {
        case TessorResult::ok: break;
        case TessorResult::badChannels:
            // Without a channel the loop would never see the input end; stop before an output exists.
            if (channels > 2) {
                std::fprintf(stderr, "must not have more than 2 channels ");
            } else {
                std::fprintf(stderr, "%d is not a proper number of channels\n", channels);
            }
            return;
        default:
            // A rate field read as negative would make no output file and could not be doubled.
            std::fprintf(stderr, "Sample rate %d is out of range (1 Hz or more)\n", rate);
            return;
    }

    run.side.file = tsName ? std::fopen(tsName, "rb") : stdin;
    if (!run.side.file) {
        std::fprintf(stderr, "Couldn't open \"%s\" for reading\n", tsName);
        return;
    }
    run.out = std::fopen(run.oName, "wb");
    if (!run.out) {
        std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", run.oName);
        return;
    }
    std::setvbuf(run.out, decodeOutBuffer, _IOFBF, sizeof decodeOutBuffer);
    const SampleHeader* outHeader = WriteSampleHeader(run.out, outType, channels, run.decoder->OutputRate(), -1);
    if (!outHeader) return;
    run.headerWritten = true;

    std::fprintf(stderr, " Input file is %d %s bits @ %d Hz\n", std::abs(inBits), Coding(inBits), rate);
    std::fprintf(stderr, "Output file is %d %s bits @ %d Hz\n", std::abs(outHeader->sampleBits),
                 Coding(outHeader->sampleBits), outHeader->sampleRate);
    std::fprintf(stderr, "%d audio channel%s\n", channels, channels == 1 ? "" : "s");
    DecodeLoop(run, channels, rate, inHeader->length > 0 ? double(inHeader->length) / rate : -1.0);
}

}  // namespace

int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType, bool gapFill) {
    DecodeRun run;
    run.oName = oName;
    RunDecode(run, iName, tsName, outType, gapFill);

    if (run.headerWritten && run.decoder->BlocksLost() > 0) {
        std::fprintf(stderr, "Cannot read auxilliary data for %ld of %ld blocks; their upper band is silent\n",
                     run.decoder->BlocksLost(), run.decoder->BlockTimes());
    }
    TessorDecoder::Destroy(run.decoder);
    // A read error ends the input or the blocks as their end does; it must not pass for one.
    bool readFailed = false;
    if (run.headerWritten && std::ferror(run.in)) {
        std::fprintf(stderr, "Couldn't read \"%s\" completely\n", iName);
        readFailed = true;
    }
    if (run.headerWritten && std::ferror(run.side.file)) {
        std::fprintf(stderr, "Couldn't read \"%s\" completely\n", tsName ? tsName : "standard input");
        readFailed = true;
    }
    if (run.out) run.writeFailed = !FinishSoundOutput(run.out, oName, run.headerWritten, run.writeFailed);
    if (run.in) std::fclose(run.in);
    if (run.side.file) std::fclose(run.side.file);
    return run.headerWritten && !run.writeFailed && !readFailed ? 0 : 1;
}
