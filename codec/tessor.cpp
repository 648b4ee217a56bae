#include "tessor.h"

#include <cmath>
#include <cstdio>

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

int EncodeFile(const char*, const char*, const char*, int, int, int, int, int, int) {
    std::fprintf(stderr, "tessor: the encoder is not built yet\n");
    return -1;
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
    const bool glide = synthBlock.glide[quarter];

    // Uniform noise of -31750 .. 31749 from the low 16 bits, split into the eight bands.
    const int r = tsrandom() & 0xFFFF;
    double bands[8] = {static_cast<double>(static_cast<int64_t>(r) * 63500 - 2080768000) / 65536.0};
    EightBandFilter(bands);

    // The phase moves before its sine is taken; only the upper 16 bits of the step reach it.
    double sine[4];
    for (int k = 0; k < 4; k++) {
        aM.phase[k] = static_cast<uint16_t>(aM.phase[k] + (aM.freqCur[k] >> 16));
        if (glide) aM.freqCur[k] += static_cast<uint32_t>(aM.freqInc[k]);
        sine[k] = std::sin(aM.phase[k] * 9.587379924285257e-05);
    }

    for (int ch = 0; ch < channels; ch++) {
        double sum = 0.0;
        // Band b of the side stream is the bank's band 7 - b: the mirroring turns the band round.
        for (int b = 0; b < 8; b++) {
            sum += static_cast<double>(aM.bandCur[ch][b] >> 16) * bands[7 - b] / 65536.0;
            if (glide) aM.bandCur[ch][b] += static_cast<uint32_t>(aM.bandInc[ch][b]);
        }
        for (int k = 0; k < 4; k++) {
            sum += sine[k] * (aM.ampCur[ch][k] >> 16);
            if (glide) aM.ampCur[ch][k] += aM.ampInc[ch][k];
        }
        high[ch] = sum;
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

const char* Coding(int sampleBits) {
    return sampleBits < 0 ? " u-law" : "linear";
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
    const int outRate = doubling ? 2 * rate : rate;
    if (channels > 2) {
        std::fprintf(stderr, "must not have more than 2 channels ");
        return;
    }
    // Without a channel the loop would never see the input end; stop before an output exists.
    if (channels < 1) {
        std::fprintf(stderr, "%d is not a proper number of channels\n", channels);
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
    const SampleHeader* outHeader = WriteSampleHeader(run.out, outType, channels, outRate, -1);
    if (!outHeader) return;
    run.headerWritten = true;

    std::fprintf(stderr, " Input file is %d %s bits @ %d Hz\n", std::abs(inBits), Coding(inBits), rate);
    std::fprintf(stderr, "Output file is %d %s bits @ %d Hz\n", std::abs(outHeader->sampleBits),
                 Coding(outHeader->sampleBits), outHeader->sampleRate);
    std::fprintf(stderr, "%d audio channel%s\n", channels, channels == 1 ? "" : "s");

    int16_t frame[2] = {0, 0};
    double low[2] = {0.0, 0.0};
    double high[2] = {0.0, 0.0};
    int blockLength = 576;
    int blockPos = 0;      // output samples into the block, 2 per pass
    int quarter = 0;
    int quarterPos = 0;
    while (ReadSamples(frame, channels) == channels) {
        for (int c = 0; c < channels; c++) low[c] = frame[c];

        if (blockPos == 0) {
            if (ReadTessorBlock(run.side, &tessor) != 0 || tessor.channels != channels) {
                std::fprintf(stderr, "Cannot read auxilliary data\n");
                ResetTessorContent(&tessor);
            }
            blockLength = tessor.shortBlocks ? 384 : 576;
            quarter = 0;
            quarterPos = 0;
            StartSynthBlock(&tessor, blockLength, channels);
        }
        SynthesisStep(quarter, channels, high);

        for (int phase = 0; phase < 2; phase++) {
            if (doubling) {
                InterpolationFilter(channels, low, phase);
            } else {
                // A pass takes two full-rate frames; a missing second frame at the end is silence.
                if (phase == 1) {
                    if (ReadSamples(frame, channels) != channels) frame[0] = frame[1] = 0;
                    for (int c = 0; c < channels; c++) low[c] = frame[c];
                }
                FilterDelay(run.delay, low, channels);
            }
            UpperHalfIntFilter(channels, high, phase);
            for (int c = 0; c < channels; c++) frame[c] = static_cast<int16_t>(RoundSample(low[c] + high[c]));
            if (!WriteSamples(frame, channels)) {
                std::fprintf(stderr, "Couldn't write \"%s\"\n", oName);
                run.writeFailed = true;
                return;
            }
        }

        blockPos += 2;
        if (blockPos >= blockLength) blockPos = 0;
        quarterPos += 2;
        if (quarterPos >= blockLength / 4) {
            quarterPos = 0;
            quarter++;
        }
    }
}

}  // namespace

int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType) {
    DecodeRun run;
    RunDecode(run, iName, oName, tsName, outType);

    FreeFilterDelay(run.delay);
    if (run.out) {
        // A full disk shows first when the buffered samples go out: check before the footer seeks.
        if (run.headerWritten && !run.writeFailed && (std::fflush(run.out) != 0 || std::ferror(run.out))) {
            std::fprintf(stderr, "Couldn't write \"%s\"\n", oName);
            run.writeFailed = true;
        }
        if (run.headerWritten && !run.writeFailed) WriteSampleFooter();
        if (std::fclose(run.out) != 0 && !run.writeFailed) {
            std::fprintf(stderr, "Couldn't write \"%s\"\n", oName);
            run.writeFailed = true;
        }
    }
    if (run.in) std::fclose(run.in);
    if (run.side) std::fclose(run.side);
    return run.headerWritten && !run.writeFailed ? 0 : 1;
}
