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

// The encoder's analysis state, one instance. Spectra are stored channel after channel.
struct EncoderAnalysis {
    double fftIn[2 * 512];       // per channel the last 512 delayed analysis samples, oldest first
    double fftOut[2 * 512];      // windowed copy, then its packed spectrum
    double blackman[512];        // analysis window, mean 1
    double binPower[2 * 256];    // power of bins 0..255; bins below 128 stay 0
    double quarterEnergy[5];     // 0: last quarter of the previous block; 1..4: this block's quarters
    int lastUsedSinFreq[256];    // bins within two bins of a sinusoid of the previous block
} enc;

// The 24 orderings of four slots; ties in SortSinusoids go to the earlier row.
constexpr int perms[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {1, 2, 3, 0}, {1, 3, 2, 0},
    {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 3, 1, 0}, {2, 3, 0, 1},
    {3, 0, 2, 1}, {3, 0, 1, 2}, {3, 2, 0, 1}, {3, 1, 0, 2}, {3, 2, 1, 0}, {3, 1, 2, 0},
};

// Gains of the first eight upper-half bins in full-rate coding, where the low-pass edge lies.
constexpr double edgeWeights[8] = {0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0};

// Settings the analysis cannot honour: the sinusoid search and the band table end at band 7, and
// the side stream has code tables for quantisation indexes 0..2 only.
constexpr int maxQuant = 2;
constexpr int maxBand = 7;
// The delay lines hold two frames of two channels per delayed output sample.
constexpr int maxDelay = INT_MAX / 4;

int ChannelRows(const TessorFrame* t) { return t->channels < 2 ? t->channels : 2; }

// Level of an amplitude in sixths of an octave; scale is 0.707/256 for sinusoids and 0.7071/256
// for bands (the two measurements were tuned apart and stay so).
double PowerLevel(double power, double scale) {
    return (20.0 * std::log10(std::sqrt(power) * scale) + 94.0) * 0.9965784284662094;
}

}  // namespace

void ClearEncoderAnalysis() {
    std::memset(&enc, 0, sizeof enc);
    for (double& e : enc.quarterEnergy) e = 1.0;
    BlackmanWindow(enc.blackman, 512);
}

double Expand(double x) {
    if (x >= 40.0) return x;
    const double y = 2.0 * x - 40.0;
    return y < 0.0 ? 0.0 : y;
}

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

void BlockSpectrum(TessorFrame* t, double* fftIn, double* quarterEnergy, double* binPower,
                   int channels, int blockLength, int fullRate) {
    DetectTransient(t, quarterEnergy);
    double total = 0.0;
    for (int c = 0; c < channels; c++) {
        double* in = fftIn + 512 * c;
        double* out = enc.fftOut + 512 * c;
        double* power = binPower + 256 * c;
        for (int n = 0; n < 512; n++) out[n] = in[n] * enc.blackman[n] * 0.0001220703125;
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

void FindSinusoids(TessorFrame* t, double* binPower, int channels, int lowBand, int highBand) {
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
            if (enc.lastUsedSinFreq[k]) value *= 2.0;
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
            double l = power > 0.0001 ? PowerLevel(power, 0.00276171875) : 0.0;
            level[found][c] = l < 0.2 ? 0.0 : l;
        }
        for (int k = bin - 2; k <= bin + 2; k++) binTaken[k] = 1;
    }
    for (int k = 128; k < 256; k++) enc.lastUsedSinFreq[k] = binTaken[k];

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
            t->sinAmp[c][i] = i < kept && c < channels ? RoundEnergy(Expand(level[i][c]), t->quant) : 0;
        }
    }
    SortSinusoids(t);
}

void FindBandEnergies(TessorFrame* t, const double* binPower, int channels, int lowBand, int quant) {
    const int first = lowBand > 0 ? std::min(lowBand, 8) : 0;
    for (int c = 0; c < channels; c++) {
        for (int b = 0; b < first; b++) t->bandEnergy[c][b] = 0;
        for (int b = first; b < 8; b++) {
            const double* bins = binPower + 256 * c + 128 + 16 * b;
            double s = 0.0;
            for (int j = 0; j < 16; j++) s += bins[j];
            double level = s > 0.001 ? PowerLevel(s, 0.002762109375) : 0.0;
            if (level < 0.0) level = 0.0;
            t->bandEnergy[c][b] = RoundEnergy(Expand(level), quant);
        }
    }
}

namespace {

// The sound streams of the encoder and the decoder get buffers of 64 KiB instead of stdio's 4 KiB:
// a sixteenth of the system calls for the same bytes.
constexpr size_t soundStreamBuffer = 1 << 16;

// The streams of one encode run; the closing steps release whatever is open.
struct EncodeRun {
    char inBuffer[soundStreamBuffer];   // the streams' buffers, which outlive them
    char outBuffer[soundStreamBuffer];
    FILE* in = nullptr;
    FILE* out = nullptr;
    FILE* ts = nullptr;
    const char* oName = nullptr;
    const char* tsName = nullptr;
    bool headerWritten = false;
    bool outFailed = false;
    bool tsFailed = false;
    long blocks = 0;
    long tsBytes = 0;   // bytes handed to the side stream: a pipe has no position to ask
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

void CloseEncodeRun(EncodeRun& r, int analysisRate, int blockLength) {
    if (r.ts) {
        CheckSideStream(r);
        if (!r.tsFailed) {
            const double seconds = analysisRate > 0 ? double(r.blocks) * blockLength / analysisRate : 0.0;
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
}

// Refuses settings the analysis and the side stream cannot honour, naming the valid range.
bool EncoderSettingsValid(int lowBand, int highBand, int quant, int delay) {
    if (quant < 0 || quant > maxQuant) {
        std::fprintf(stderr, "Quantisation index %d is out of range (0..%d)\n", quant, maxQuant);
        return false;
    }
    if (lowBand > maxBand) {
        std::fprintf(stderr, "Low band %d is out of range (0..%d, or negative for half-rate coding)\n", lowBand, maxBand);
        return false;
    }
    if (highBand < 1 || highBand > maxBand) {
        std::fprintf(stderr, "High band %d is out of range (1..%d)\n", highBand, maxBand);
        return false;
    }
    if (delay < 0 || delay > maxDelay) {
        std::fprintf(stderr, "Delay %d is out of range (0..%d)\n", delay, maxDelay);
        return false;
    }
    return true;
}

// Frees the encoder's delay lines on every path out of the run.
struct EncoderDelays {
    DelayLine* eED = nullptr;                  // both channel slots, interleaved
    DelayLine* highPassEnergyDelay = nullptr;
    ~EncoderDelays() {
        FreeFilterDelay(eED);
        FreeFilterDelay(highPassEnergyDelay);
    }
};

// The encoder reads its input and writes its low band in runs of frames, one call each.
constexpr int inputRun = 1024;   // input frames a read asks for
constexpr int outputRun = 576;   // the most output frames of one block

// Input frames read but not yet taken. A read that returns less than it asked for ends the
// input, as a short frame read does.
struct InputRun {
    int16_t samples[2 * inputRun];
    int have = 0;  // samples in samples[]
    int next = 0;  // first sample of the next frame
    bool ended = false;
};

// Makes at least one whole frame ready in the run; false at the end of the input.
bool FrameReady(InputRun& in, int channels) {
    if (in.next + channels <= in.have) return true;
    if (in.ended) return false;
    in.have = ReadSamples(in.samples, inputRun * channels);
    in.next = 0;
    in.ended = in.have < inputRun * channels;
    return in.have >= channels;
}

// Reads the next frame of the analysis-rate signal into x; false at the end of the input. A
// converter takes input frames until it has an output frame at 32000 Hz. A last frame the data
// ends inside is dropped.
bool ReadAnalysisFrame(InputRun& in, int (*converter)(int, double*), int channels, double* x) {
    do {
        if (!FrameReady(in, channels)) return false;
        for (int c = 0; c < channels; c++) x[c] = in.samples[in.next + c];
        in.next += channels;
    } while (converter && !converter(channels, x));
    return true;
}

// Reads up to n frames of the analysis-rate signal, channel c of frame f to x[c * stride + f];
// returns the number read, fewer than n at the end of the input.
int ReadAnalysisRun(InputRun& in, int (*converter)(int, double*), int channels, int n, int stride, double* x) {
    int f = 0;
    if (converter) {
        double frame[2];
        for (; f < n && ReadAnalysisFrame(in, converter, channels, frame); f++) {
            for (int c = 0; c < channels; c++) x[c * stride + f] = frame[c];
        }
        return f;
    }
    while (f < n && FrameReady(in, channels)) {
        const int ready = (in.have - in.next) / channels;
        const int take = ready < n - f ? ready : n - f;
        const int16_t* s = in.samples + in.next;
        if (channels == 2) {
            for (int k = 0; k < take; k++) {
                x[f + k] = s[2 * k];
                x[stride + f + k] = s[2 * k + 1];
            }
        } else {
            for (int k = 0; k < take; k++) x[f + k] = s[k];
        }
        in.next += channels * take;
        f += take;
    }
    return f;
}

// Low-band frames made but not yet written.
struct OutputRun {
    int16_t samples[2 * outputRun];
    int have = 0;  // samples in samples[]
};

// Writes what the run holds; false (after the message) when the output did not take it.
bool WriteOutputRun(OutputRun& out, EncodeRun& run) {
    const int n = out.have;
    out.have = 0;
    if (n == 0 || WriteSamples(out.samples, n)) return true;
    std::fprintf(stderr, "Couldn't write \"%s\" completely\n", run.oName);
    run.outFailed = true;
    return false;
}

}  // namespace

int EncodeFile(const char* iName, const char* oName, const char* tsName, int outType,
               int resample, int lowBand, int highBand, int quant, int delay) {
    if (!EncoderSettingsValid(lowBand, highBand, quant, delay)) return -1;
    const bool fullRate = lowBand >= 0;

    // The analysis lags the low band by `delay` output samples: two analysis frames per output
    // sample in half-rate coding, one in full-rate coding. The energy lags by `delay` outputs.
    EncoderDelays delays;
    if (delay > 0) {
        delays.eED = InitDelay(2, fullRate ? delay : 2 * delay);
        if (!delays.eED) {
            std::fprintf(stderr, "Couldn't allocate memory for eED array.\n");
            return 1;
        }
        delays.highPassEnergyDelay = InitDelay(1, delay);
        if (!delays.highPassEnergyDelay) {
            std::fprintf(stderr, "Couldn't allocate memory for highPassEnergyDelay array.\n");
            return 1;
        }
    }

    std::memset(&tessor, 0, sizeof tessor);
    std::fprintf(stderr, "Encode\n");
    ClearEncoderAnalysis();
    ClearDecimationFilter();
    ClearLpFilter(lowBand);

    EncodeRun run;
    run.oName = oName;
    run.tsName = tsName;
    int analysisRate = 0, blockLength = 576;

    run.in = std::fopen(iName, "rb");
    if (!run.in) {
        std::fprintf(stderr, "Couldn't open \"%s\" for reading\n", iName);
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }
    std::setvbuf(run.in, run.inBuffer, _IOFBF, soundStreamBuffer);
    const SampleHeader* inHeader = ReadSampleHeader(run.in);
    if (!inHeader) {
        std::fprintf(stderr, "Couldn't read sample header\n");
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }
    const int inputRate = inHeader->sampleRate;
    const int channels = inHeader->channels;
    const int inputBits = inHeader->sampleBits;
    // Below 4 Hz the half rate would be 0 or 1: no output rate and no block duration.
    if (inputRate < 4) {
        std::fprintf(stderr, "Sample rate %d is out of range (4 Hz or more)\n", inputRate);
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }

    const int halfRate = resample ? 16000 : inputRate / 2;
    int (*converter)(int, double*) = nullptr;
    if (halfRate == 16000) {
        tessor.shortBlocks = 1;
        if (inputRate == 44100) converter = Resample44to32;
        if (inputRate == 48000) converter = Resample48to32;
    } else if (halfRate != 22050 && halfRate != 24000) {
        std::fprintf(stderr, "Sample rate %d is not in (32000, 44100, 48000)\n", inputRate);
    }
    if (channels > 2) {
        std::fprintf(stderr, "Must not have more than 2 channels ");
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }

    run.out = std::fopen(oName, "wb");
    if (!run.out) {
        std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", oName);
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }
    std::setvbuf(run.out, run.outBuffer, _IOFBF, soundStreamBuffer);
    if (tsName) {
        run.ts = std::fopen(tsName, "wb");
        if (!run.ts) {
            std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", tsName);
            CloseEncodeRun(run, analysisRate, blockLength);
            return -1;
        }
    } else {
        run.ts = stdout;
    }

    const int outputRate = fullRate ? 2 * halfRate : halfRate;
    analysisRate = 2 * halfRate;
    const SampleHeader* outHeader = WriteSampleHeader(run.out, outType, channels, outputRate, -1);
    if (!outHeader) {
        CloseEncodeRun(run, analysisRate, blockLength);
        return -1;
    }
    run.headerWritten = true;

    std::fprintf(stderr, " Input file is %d %s bits @ %d Hz\n", std::abs(inputBits), Coding(inputBits), inputRate);
    std::fprintf(stderr, "Output file is %d %s bits @ %d Hz\n", std::abs(outHeader->sampleBits),
                 Coding(outHeader->sampleBits), outHeader->sampleRate);
    const long long edgeDivisor = fullRate ? 32 : 16;
    const long long lowerEdge = (fullRate ? (lowBand + 8LL) * outputRate : 8LL * outputRate) / edgeDivisor;
    const long long upperEdge = (highBand + 8LL) * outputRate / edgeDivisor;
    std::fprintf(stderr, "%d audio channel%s, Tessor bands %d..%d ~= bandwidth %d..%d Hz\n", channels,
                 channels == 1 ? "" : "s", fullRate ? lowBand : 0, highBand - 1, int(lowerEdge),
                 int(upperEdge));

    blockLength = halfRate == 16000 ? 384 : 576;
    const int quarterLength = blockLength / 4;
    tessor.quant = quant;
    tessor.bands = highBand;
    tessor.syncCount = 0;
    tessor.channels = channels;

    InputRun input;
    OutputRun output;
    // The frames of one run, channel after channel.
    constexpr int runMax = 2 * decimationRunMax;  // a quarter of a 576-sample block
    double frames[2 * runMax];
    double low[2 * runMax], energies[runMax];
    int position = 0, quarter = 0, fatCounter = 0;
    const double inputSeconds = inHeader->length > 0 ? double(inHeader->length) / inputRate : -1.0;
    long analysisFrames = 0;
    ProgressBegin("tessor");
    for (;;) {
        // A run takes the frames of a quarter; a shorter one ends the input. The quarters have
        // even lengths, so a run begins with the first frame of a decimator pair.
        const int want = quarterLength;
        const int n = ReadAnalysisRun(input, converter, channels, want, want, frames);
        analysisFrames += n;

        // The analysis window takes the last 512 frames of the block, delayed when asked.
        const int windowStart = blockLength - 512;
        const int firstInWindow = position >= windowStart ? 0 : windowStart - position;
        if (delays.eED) {
            for (int f = 0; f < n; f++) {
                double y[2] = {frames[f], channels > 1 ? frames[want + f] : 0.0};
                FilterDelay(delays.eED, y, channels);
                if (f >= firstInWindow) {
                    for (int c = 0; c < channels; c++) enc.fftIn[512 * c + position + f - windowStart] = y[c];
                }
            }
        } else if (firstInWindow < n) {
            for (int c = 0; c < channels; c++) {
                std::memcpy(enc.fftIn + 512 * c + position + firstInWindow - windowStart, frames + c * want + firstInWindow,
                            (n - firstInWindow) * sizeof(double));
            }
        }

        // Half-rate coding makes one output of each pair of frames; a last frame without its
        // partner is only stored.
        const int outputs = fullRate ? n : n / 2;
        const int used = fullRate ? n : 2 * outputs;
        if (used < n) {
            double last[2] = {frames[n - 1], channels > 1 ? frames[want + n - 1] : 0.0};
            DecimationFilterStore(channels, last);
        }
        // A short last run: its frames close up, channel after channel.
        if (channels > 1 && used < want) std::memmove(frames + used, frames + want, used * sizeof(double));
        if (outputs > 0) {
            if (fullRate) {
                LpFilterRun(channels, outputs, frames, low, energies);
            } else {
                DecimationRun(channels, outputs, frames, low, energies);
            }
        }
        for (int t = 0; t < outputs; t++) {
            if (delays.highPassEnergyDelay) FilterDelay(delays.highPassEnergyDelay, &energies[t], 1);
            enc.quarterEnergy[quarter + 1] += energies[t];
        }
        int16_t* out = output.samples + output.have;
        if (channels == 2) {
            int16_t rounded[2 * runMax];
            RoundSamples(2 * outputs, low, rounded);
            for (int t = 0; t < outputs; t++) {
                out[2 * t] = rounded[t];
                out[2 * t + 1] = rounded[outputs + t];
            }
        } else {
            RoundSamples(outputs, low, out);
        }
        output.have += channels * outputs;

        // The low band goes out once a block, and the rest when the input ends. A failure shows in
        // the run of the block it happened in, and that block's side record is not written.
        if (n < want) {
            WriteOutputRun(output, run);
            break;
        }
        position += n;
        if (++quarter < 4) continue;
        position = quarter = 0;
        if (!WriteOutputRun(output, run)) break;
        // Once a block: two divisions a frame cost more than the line is worth.
        const double seconds = double(analysisFrames) / analysisRate;
        ProgressShow(seconds, inputSeconds > 0 ? seconds / inputSeconds : -1.0);
        BlockSpectrum(&tessor, enc.fftIn, enc.quarterEnergy, enc.binPower, channels, blockLength, fullRate);
        FindSinusoids(&tessor, enc.binPower, channels, lowBand, highBand);
        FindBandEnergies(&tessor, enc.binPower, channels, lowBand, quant);
        WriteTessorBlock(run.ts, &tessor, fatCounter == 0);
        run.tsBytes += (BPos() + 7) / 8;
        fatCounter = fatCounter == 65 ? 0 : fatCounter + 1;
        run.blocks++;
        if (std::ferror(run.ts)) {
            CheckSideStream(run);
            break;
        }
    }
    // A read error ends the samples as the end of the file does; it must not pass for one.
    const bool inFailed = std::ferror(run.in) != 0;
    ProgressEnd();
    if (inFailed) std::fprintf(stderr, "Couldn't read \"%s\" completely\n", iName);
    CloseEncodeRun(run, analysisRate, blockLength);
    return run.outFailed || run.tsFailed || inFailed ? -1 : outputRate;
}

// ---------------------------------------------------------------- decoder

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "bitstream.h"
#include "filter.h"
#include "sndread.h"
#include "sndwrite.h"
#include "tsrandom.h"

SynthState aM;

namespace {

// What the block start leaves for the synthesis steps besides aM: whether the glides move in
// each quarter of the block.
struct SynthBlock {
    int glide[4];
};
SynthBlock synthBlock;

// The sine of every 16-bit oscillator phase, built on the first block start by the very
// expression a step would evaluate, so a look-up gives the same bits as the call.
struct SineTable {
    bool built = false;
    double value[65536];
};
SineTable sineTable;

void BuildSineTable() {
    for (int p = 0; p < 65536; p++) sineTable.value[p] = std::sin(p * 9.587379924285257e-05);
    sineTable.built = true;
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

void StartSynthBlock(const TessorFrame* r, int blockLength, int channels) {
    if (!sineTable.built) BuildSineTable();
    const int passes = blockLength / 2;
    for (int q = 0; q < 4; q++) synthBlock.glide[q] = r->transient == 0 || r->transientQuarter == q;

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

void SynthesisStep(int quarter, int channels, double* high) {
    SynthesisRun(quarter, channels, 1, high);
}

// The passes of a run are independent but for the oscillator phases: the glides are linear in
// the pass (16.16 values wrap as they would step by step), so each term is taken for all passes
// at once, and every pass still adds its terms in the written order.
TESSOR_CLONES void SynthesisRun(int quarter, int channels, int n, double* high) {
    const bool glide = synthBlock.glide[quarter];

    // Uniform noise of -31750 .. 31749 from the low 16 bits, split into the eight bands.
    int random[bankRunMax];
    tsrandomRun(random, n);
    double noise[bankRunMax];
    for (int t = 0; t < n; t++) {
        const int r = random[t] & 0xFFFF;
        noise[t] = static_cast<double>(static_cast<int64_t>(r) * 63500 - 2080768000) / 65536.0;
    }
    double bands[8 * bankRunMax];
    EightBandRun(n, noise, bands);

    // The phase moves before its sine is taken; only the upper 16 bits of the step reach it.
    // The four oscillators step side by side, in one vector (phases kept in 32 bits, cut to 16).
    uint32_t phases[bankRunMax][4];
    uint32_t phase[4], step[4], inc[4];
    for (int k = 0; k < 4; k++) {
        phase[k] = aM.phase[k];
        step[k] = aM.freqCur[k];
        inc[k] = glide ? static_cast<uint32_t>(aM.freqInc[k]) : 0;
    }
    for (int t = 0; t < n; t++) {
        for (int k = 0; k < 4; k++) {
            phase[k] = (phase[k] + (step[k] >> 16)) & 0xFFFF;
            step[k] += inc[k];
            phases[t][k] = phase[k];
        }
    }
    for (int k = 0; k < 4; k++) {
        aM.phase[k] = static_cast<uint16_t>(phase[k]);
        aM.freqCur[k] = step[k];
    }
    // An oscillator whose amplitude is 0 in every channel throughout the run adds only zeros, which
    // change no sum (a sum that starts at +0 never becomes -0): its sines are not looked up.
    bool sounding[4];
    double sine[4][bankRunMax];
    for (int k = 0; k < 4; k++) {
        sounding[k] = false;
        for (int ch = 0; ch < channels; ch++)
            sounding[k] = sounding[k] || aM.ampCur[ch][k] != 0 || (glide && aM.ampInc[ch][k] != 0);
        if (sounding[k])
            for (int t = 0; t < n; t++) sine[k][t] = sineTable.value[phases[t][k]];
    }

    for (int ch = 0; ch < channels; ch++) {
        double* sum = high + ch * n;
        for (int t = 0; t < n; t++) sum[t] = 0.0;
        // Band b of the side stream is the bank's band 7 - b: the mirroring turns the band round.
        for (int b = 0; b < 8; b++) {
            const uint32_t cur = aM.bandCur[ch][b];
            const uint32_t inc = glide ? static_cast<uint32_t>(aM.bandInc[ch][b]) : 0;
            const double* x = bands + (7 - b) * n;
            for (int t = 0; t < n; t++) {
                const int32_t gain = static_cast<int32_t>((cur + static_cast<uint32_t>(t) * inc) >> 16);
                sum[t] += static_cast<double>(gain) * x[t] / 65536.0;
            }
            aM.bandCur[ch][b] = cur + static_cast<uint32_t>(n) * inc;
        }
        for (int k = 0; k < 4; k++) {
            if (!sounding[k]) continue;
            const uint32_t cur = static_cast<uint32_t>(aM.ampCur[ch][k]);
            const uint32_t inc = glide ? static_cast<uint32_t>(aM.ampInc[ch][k]) : 0;
            for (int t = 0; t < n; t++) {
                const int32_t amp = static_cast<int32_t>(cur + static_cast<uint32_t>(t) * inc) >> 16;
                sum[t] += sine[k][t] * amp;
            }
            aM.ampCur[ch][k] = static_cast<int32_t>(cur + static_cast<uint32_t>(n) * inc);
        }
    }
}

namespace {

// The files and the delay line of one decode run; the clean-up releases whatever is set.
struct DecodeRun {
    FILE* in = nullptr;
    FILE* side = nullptr;
    FILE* out = nullptr;
    DelayLine* delay = nullptr;
    bool headerWritten = false;
    bool writeFailed = false;
};

// A failed block read plays as a block without sinusoids and with silent bands; the per-stream
// settings stay for the next lean block.
void ResetTessorContent(TessorFrame* r) {
    for (int k = 0; k < 4; k++) {
        r->sinOn[k] = 0;
        r->sinFreq[k] = 0;
        for (int ch = 0; ch < 2; ch++) r->sinAmp[ch][k] = 0;
    }
    for (int ch = 0; ch < 2; ch++)
        for (int b = 0; b < 8; b++) r->bandEnergy[ch][b] = 0;
    r->shortBlocks = 0;
}

// A quarter of a long block: the most passes the decoder runs at once.
constexpr int quarterPasses = 72;

// The samples of one quarter on their way through the decoder; the bands run channel after
// channel, at the half rate and then at the output rate.
struct DecodeBuffers {
    int16_t in[quarterPasses * 2 * 2];   // input frames: one a pass, two in the full-rate path
    double low[2 * quarterPasses];
    double high[2 * quarterPasses];
    double lowOut[2 * 2 * quarterPasses];   // per channel the even output frames, then the odd ones
    double highOut[2 * 2 * quarterPasses];
    int16_t out[quarterPasses * 2 * 2];  // output frames, two a pass
} decodeBuffers;

// The stream buffer of the decoder's output: a few large writes instead of one a page (the output
// is twice the input at the half rate).
char decodeOutBuffer[soundStreamBuffer];

// Runs n passes of one quarter from the input frames in decodeBuffers.in and writes their output
// frames; false when the writer failed.
TESSOR_CLONES bool DecodeQuarter(DecodeRun& run, int quarter, int n, int channels, bool doubling) {
    if (n == 0) return true;
    DecodeBuffers& b = decodeBuffers;
    const int frames = 2 * n;
    SynthesisRun(quarter, channels, n, b.high);
    UpperHalfIntRun(channels, n, b.high, b.highOut);
    if (doubling) {
        // Written out for each channel count, so that the stride is known and the copy runs in vectors.
        if (channels == 2) {
            for (int t = 0; t < n; t++) {
                b.low[t] = b.in[2 * t];
                b.low[n + t] = b.in[2 * t + 1];
            }
        } else {
            for (int t = 0; t < n; t++) b.low[t] = b.in[t];
        }
        InterpolationRun(channels, n, b.low, b.lowOut);
    } else {
        for (int f = 0; f < frames; f++) {
            double low[2];
            for (int c = 0; c < channels; c++) low[c] = b.in[f * channels + c];
            FilterDelay(run.delay, low, channels);
            for (int c = 0; c < channels; c++) b.lowOut[c * frames + (f & 1) * n + f / 2] = low[c];
        }
    }
    // Output frame 2t + phase of channel c: the bands hold the phases apart.
    for (int c = 0; c < channels; c++) {
        for (int phase = 0; phase < 2; phase++) {
            const double* low = b.lowOut + c * frames + phase * n;
            const double* high = b.highOut + c * frames + phase * n;
            int16_t* out = b.out + phase * channels + c;
            for (int t = 0; t < n; t++) out[2 * t * channels] = static_cast<int16_t>(RoundSample(low[t] + high[t]));
        }
    }
    return WriteSamples(b.out, frames * channels) != 0;
}

// Start-up, main loop and nothing else: every return leaves the clean-up to DecodeFile.
void RunDecode(DecodeRun& run, const char* iName, const char* oName, const char* tsName, int outType) {
    std::fprintf(stderr, "Decode\n");
    const int delayFrames = ClearInterpolationFilter();
    run.delay = InitDelay(2, delayFrames);
    if (!run.delay) {
        std::fprintf(stderr, "Out of memory!\n");
        return;
    }
    ClearUpperHalfIntFilter();
    ClearEightBandFilter();
    aM = SynthState{};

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
    const bool doubling = rate <= 24000;
    // Rates below 1 are refused below; doubling one must not overflow first.
    const int outRate = doubling && rate > 0 ? 2 * rate : rate;
    if (channels > 2) {
        std::fprintf(stderr, "must not have more than 2 channels ");
        return;
    }
    // Without a channel the loop would never see the input end; stop before an output exists.
    if (channels < 1) {
        std::fprintf(stderr, "%d is not a proper number of channels\n", channels);
        return;
    }
    // A rate field read as negative would make no output file and could not be doubled.
    if (rate < 1) {
        std::fprintf(stderr, "Sample rate %d is out of range (1 Hz or more)\n", rate);
        return;
    }

    if (tsName) {
        run.side = std::fopen(tsName, "rb");
        if (!run.side) {
            std::fprintf(stderr, "Couldn't open \"%s\" for reading\n", tsName);
            return;
        }
    } else {
        run.side = stdin;
    }
    run.out = std::fopen(oName, "wb");
    if (!run.out) {
        std::fprintf(stderr, "Couldn't open \"%s\" for writing\n", oName);
        return;
    }
    std::setvbuf(run.out, decodeOutBuffer, _IOFBF, sizeof decodeOutBuffer);
    const SampleHeader* outHeader = WriteSampleHeader(run.out, outType, channels, outRate, -1);
    if (!outHeader) return;
    run.headerWritten = true;

    std::fprintf(stderr, " Input file is %d %s bits @ %d Hz\n", std::abs(inBits), Coding(inBits), rate);
    std::fprintf(stderr, "Output file is %d %s bits @ %d Hz\n", std::abs(outHeader->sampleBits),
                 Coding(outHeader->sampleBits), outHeader->sampleRate);
    std::fprintf(stderr, "%d audio channel%s\n", channels, channels == 1 ? "" : "s");

    // One quarter of a block at a time: the glides change only at quarter starts. The input is
    // read and the output written a quarter at a time.
    const int perPass = (doubling ? 1 : 2) * channels;  // input samples a pass takes
    int blockLength = 576;
    int quarter = 4;  // the quarter after the last: the next pass starts a block
    long passes = 0;
    const double inputSeconds = inHeader->length > 0 ? double(inHeader->length) / rate : -1.0;
    ProgressBegin("tessor");
    for (bool more = true; more;) {
        // A block starts only once its first frame is there.
        int got = 0;
        if (quarter == 4) {
            got = ReadSamples(decodeBuffers.in, channels);
            if (got < channels) break;
            // Once a block, as in the encoder.
            const double seconds = double(passes + 1) * (doubling ? 1 : 2) / rate;
            ProgressShow(seconds, inputSeconds > 0 ? seconds / inputSeconds : -1.0);
            // A block that ran into the end of the stream was filled up with one bits: refuse it.
            const bool read = ReadTessorBlock(run.side, &tessor) == 0 && !std::feof(run.side);
            if (!read || tessor.channels != channels) {
                std::fprintf(stderr, "Cannot read auxilliary data\n");
                ResetTessorContent(&tessor);
            }
            blockLength = tessor.shortBlocks ? 384 : 576;
            quarter = 0;
            StartSynthBlock(&tessor, blockLength, channels);
        }
        const int want = blockLength / 8 * perPass;
        const int added = ReadSamples(decodeBuffers.in + got, want - got);
        got += added < 0 ? 0 : added;
        // A pass needs its first frame; in the full-rate path a missing second frame is silence.
        int n = got / perPass;
        if (got < want) {
            more = false;
            if (!doubling && got - n * perPass >= channels) {
                for (int i = got; i < (n + 1) * perPass; i++) decodeBuffers.in[i] = 0;
                n++;
            }
        }
        passes += n;
        if (!DecodeQuarter(run, quarter, n, channels, doubling)) {
            ProgressEnd();
            std::fprintf(stderr, "Couldn't write \"%s\" completely\n", oName);
            run.writeFailed = true;
            return;
        }
        quarter++;
    }
    ProgressEnd();
}

}  // namespace

int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType) {
    DecodeRun run;
    RunDecode(run, iName, oName, tsName, outType);

    FreeFilterDelay(run.delay);
    // A read error ends the input or the blocks as their end does; it must not pass for one.
    bool readFailed = false;
    if (run.headerWritten && std::ferror(run.in)) {
        std::fprintf(stderr, "Couldn't read \"%s\" completely\n", iName);
        readFailed = true;
    }
    if (run.headerWritten && std::ferror(run.side)) {
        std::fprintf(stderr, "Couldn't read \"%s\" completely\n", tsName ? tsName : "standard input");
        readFailed = true;
    }
    if (run.out) run.writeFailed = !FinishSoundOutput(run.out, oName, run.headerWritten, run.writeFailed);
    if (run.in) std::fclose(run.in);
    if (run.side) std::fclose(run.side);
    return run.headerWritten && !run.writeFailed && !readFailed ? 0 : 1;
}
