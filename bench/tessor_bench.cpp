// The encoder's block analysis: one iteration analyses one stereo block of noise with two tones
// (spectrum, sinusoids, band levels), as the encoder does after every 576 samples.
#include "tessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream.h"

namespace {

void BM_BlockAnalysis(benchmark::State& state) {
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0.0, 1000.0);
    std::vector<double> signal(2 * 512);
    for (int n = 0; n < 512; n++) {
        const double tones = 4000.0 * std::cos(0.3 * n) + 3000.0 * std::cos(0.41 * n);
        signal[n] = tones + noise(gen);
        signal[512 + n] = tones + noise(gen);
    }
    ClearEncoderAnalysis();
    TessorFrame t;
    std::memset(&t, 0, sizeof t);
    t.channels = 2;
    t.bands = 7;
    std::vector<double> fftIn(2 * 512), binPower(2 * 256);
    for (auto _ : state) {
        fftIn = signal;
        double quarterEnergy[5] = {1e6, 1e6, 1e6, 1e6, 1e6};
        BlockSpectrum(&t, fftIn.data(), quarterEnergy, binPower.data(), 2, 576, 0);
        FindSinusoids(&t, binPower.data(), 2, -1, 7);
        FindBandEnergies(&t, binPower.data(), 2, -1, 0);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_BlockAnalysis);

}  // namespace
