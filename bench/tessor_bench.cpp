// The encoder's block analysis: one iteration analyses one stereo block of noise with two tones
// (spectrum, sinusoids, band levels), as the encoder does after every 576 samples. The decoder's
// synthesis: one step (one upper-band sample per channel), a quarter block of steps at once, and
// one block start.
#include "tessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream.h"
#include "filter.h"

namespace {

// The synthesizer the benchmarks drive.
Synthesizer synth;
SynthState& aM = synth.aM;

void BM_BlockAnalysis(benchmark::State& state) {
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0.0, 1000.0);
    std::vector<double> signal(2 * 512);
    for (int n = 0; n < 512; n++) {
        const double tones = 4000.0 * std::cos(0.3 * n) + 3000.0 * std::cos(0.41 * n);
        signal[n] = tones + noise(gen);
        signal[512 + n] = tones + noise(gen);
    }
    static EncoderAnalysis analysis;
    ClearEncoderAnalysis(&analysis);
    TessorFrame t;
    std::memset(&t, 0, sizeof t);
    t.channels = 2;
    t.bands = 7;
    std::vector<double> fftIn(2 * 512), binPower(2 * 256);
    for (auto _ : state) {
        fftIn = signal;
        double quarterEnergy[5] = {1e6, 1e6, 1e6, 1e6, 1e6};
        BlockSpectrum(&analysis, &t, fftIn.data(), quarterEnergy, binPower.data(), 2, 576, 0);
        FindSinusoids(&analysis, &t, binPower.data(), 2, -1, 7);
        FindBandEnergies(&t, binPower.data(), 2, -1, 0);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_BlockAnalysis);

// A stereo block with four sinusoids and every band sounding, gliding in every quarter.
TessorFrame SynthesisBlock(int transient) {
    TessorFrame t;
    std::memset(&t, 0, sizeof t);
    t.channels = 2;
    t.bands = 7;
    t.transient = transient;
    t.transientQuarter = 1;
    for (int k = 0; k < 4; k++) {
        t.sinOn[k] = 1;
        t.sinFreq[k] = 10 + 29 * k;
        for (int c = 0; c < 2; c++) t.sinAmp[c][k] = 150 + 7 * k + c;
    }
    for (int c = 0; c < 2; c++)
        for (int b = 0; b < 8; b++) t.bandEnergy[c][b] = 120 + 5 * b + c;
    return t;
}

// One pass of the decoder: noise through the eight-band bank, four oscillators, both channels.
void BM_SynthesisStep(benchmark::State& state) {
    const int channels = int(state.range(0));
    ClearEightBandFilter(&synth.bank);
    aM = SynthState{};
    const TessorFrame t = SynthesisBlock(0);
    StartSynthBlock(&synth, &t, 576, channels);
    double high[2];
    int pass = 0;
    for (auto _ : state) {
        SynthesisStep(&synth, pass / 72, channels, high);
        benchmark::DoNotOptimize(high);
        if (++pass == 288) {
            pass = 0;
            StartSynthBlock(&synth, &t, 576, channels);
        }
    }
}
BENCHMARK(BM_SynthesisStep)->Arg(1)->Arg(2);

// The decoder's way: one iteration is a quarter block of 72 passes at once (items are passes).
void BM_SynthesisRun(benchmark::State& state) {
    const int channels = int(state.range(0));
    ClearEightBandFilter(&synth.bank);
    aM = SynthState{};
    const TessorFrame t = SynthesisBlock(0);
    StartSynthBlock(&synth, &t, 576, channels);
    double high[2 * 72];
    int quarter = 0;
    for (auto _ : state) {
        SynthesisRun(&synth, quarter, channels, 72, high);
        benchmark::DoNotOptimize(high);
        if (++quarter == 4) {
            quarter = 0;
            StartSynthBlock(&synth, &t, 576, channels);
        }
    }
    state.SetItemsProcessed(state.iterations() * 72);
}
BENCHMARK(BM_SynthesisRun)->Arg(1)->Arg(2);

// The glide set-up at every block start, alternating plain and transient blocks.
void BM_StartSynthBlock(benchmark::State& state) {
    aM = SynthState{};
    const TessorFrame blocks[2] = {SynthesisBlock(0), SynthesisBlock(1)};
    int i = 0;
    for (auto _ : state) {
        StartSynthBlock(&synth, &blocks[i], 576, 2);
        benchmark::DoNotOptimize(aM);
        i ^= 1;
    }
}
BENCHMARK(BM_StartSynthBlock);

}  // namespace
