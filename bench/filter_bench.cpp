// Time per frame of every filter, stereo where the filter takes channels: one benchmark iteration
// produces one output frame (the converters: consume one input frame).
#include "filter.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// The filters the benchmarks drive.
DecimationState dec;
InterpolatorState interp;
EightBandState bank;
LpFilterState lp;

const std::vector<double>& Noise() {
    static const std::vector<double> noise = [] {
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> dist(-20000.0, 20000.0);
        std::vector<double> v(4096);
        for (double& e : v) e = dist(gen);
        return v;
    }();
    return noise;
}

// Two input frames in, one half-rate frame out.
void BM_Decimation(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearDecimationFilter(&dec);
    size_t i = 0;
    double energy = 0;
    for (auto _ : state) {
        double x[2] = {in[i], in[i + 1]};
        DecimationFilterStore(&dec, 2, x);
        x[0] = in[i + 2];
        x[1] = in[i + 3];
        energy += DecimationFilter(&dec, 2, x);
        benchmark::DoNotOptimize(x);
        i = (i + 4) & 4095;
    }
    benchmark::DoNotOptimize(energy);
}
BENCHMARK(BM_Decimation);

// A run of a quarter block: 144 input frames in, 72 half-rate frames out; items are output frames.
void BM_DecimationRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearDecimationFilter(&dec);
    constexpr int n = decimationRunMax;
    std::vector<double> x(2 * 2 * n), y(2 * n), energy(n);
    size_t i = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < x.size(); k++) x[k] = in[(i + k) & 4095];
        DecimationRun(&dec, 2, n, x.data(), y.data(), energy.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(energy.data());
        i = (i + 4 * n) & 4095;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecimationRun);

// One iteration is one output frame: phase 0 and phase 1 alternate.
template <int (*filter)(InterpolatorState*, int, double*, int), int (*clear)(InterpolatorState*)>
void BM_Interpolator(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    clear(&interp);
    size_t i = 0;
    int phase = 0;
    for (auto _ : state) {
        double x[2] = {in[i], in[i + 1]};
        filter(&interp, 2, x, phase);
        benchmark::DoNotOptimize(x);
        phase ^= 1;
        i = (i + 2) & 4095;
    }
}
BENCHMARK(BM_Interpolator<InterpolationFilter, ClearInterpolationFilter>)->Name("BM_InterpolationFilter");
BENCHMARK(BM_Interpolator<UpperHalfIntFilter, ClearUpperHalfIntFilter>)->Name("BM_UpperHalfIntFilter");

// One iteration is the run of a quarter block as the decoder takes it: 72 stereo frames at the low
// rate in, 144 out (items are output frames).
template <int (*run)(InterpolatorState*, int, int, const double*, double*), int (*clear)(InterpolatorState*)>
void BM_InterpolatorRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    clear(&interp);
    double y[2 * 2 * interpolationRunMax];
    size_t i = 0;
    for (auto _ : state) {
        run(&interp, 2, interpolationRunMax, in.data() + i, y);
        benchmark::DoNotOptimize(y);
        i = (i + 2 * interpolationRunMax) & 2047;
    }
    state.SetItemsProcessed(state.iterations() * 2 * interpolationRunMax);
}
BENCHMARK(BM_InterpolatorRun<InterpolationRun, ClearInterpolationFilter>)->Name("BM_InterpolationRun");
BENCHMARK(BM_InterpolatorRun<UpperHalfIntRun, ClearUpperHalfIntFilter>)->Name("BM_UpperHalfIntRun");

void BM_EightBandFilter(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearEightBandFilter(&bank);
    size_t i = 0;
    for (auto _ : state) {
        double v[8] = {in[i]};
        EightBandFilter(&bank, v);
        benchmark::DoNotOptimize(v);
        i = (i + 1) & 4095;
    }
}
BENCHMARK(BM_EightBandFilter);

// One iteration is a run of 72 samples, as the decoder takes a quarter block (items are samples).
void BM_EightBandRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearEightBandFilter(&bank);
    double bands[8 * bankRunMax];
    size_t i = 0;
    for (auto _ : state) {
        EightBandRun(&bank, bankRunMax, in.data() + i, bands);
        benchmark::DoNotOptimize(bands);
        i = (i + bankRunMax) & 2047;
    }
    state.SetItemsProcessed(state.iterations() * bankRunMax);
}
BENCHMARK(BM_EightBandRun);

// One iteration is one input frame; outputs come with two of three (48 kHz) or 320 of 441.
template <class State, int (*convert)(State*, int, double*)>
void BM_Converter(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    State converter;
    size_t i = 0;
    long outputs = 0;
    for (auto _ : state) {
        double x[2] = {in[i], in[i + 1]};
        outputs += convert(&converter, 2, x);
        benchmark::DoNotOptimize(x);
        i = (i + 2) & 4095;
    }
    state.counters["outputs"] = benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Converter<Resample48State, Resample48to32>)->Name("BM_Resample48to32");
BENCHMARK(BM_Converter<Resample44State, Resample44to32>)->Name("BM_Resample44to32");

void BM_LpFilter(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearLpFilter(&lp, static_cast<int>(state.range(0)));
    size_t i = 0;
    double energy = 0;
    for (auto _ : state) {
        double x[2] = {in[i], in[i + 1]};
        energy += LpFilter(&lp, 2, x);
        benchmark::DoNotOptimize(x);
        i = (i + 2) & 4095;
    }
    benchmark::DoNotOptimize(energy);
}
BENCHMARK(BM_LpFilter)->Arg(0)->Arg(7);

// A run of a quarter block, 144 stereo frames; items are frames.
void BM_LpFilterRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    ClearLpFilter(&lp, static_cast<int>(state.range(0)));
    constexpr int n = lpRunMax;
    std::vector<double> x(2 * n), y(2 * n), energy(n);
    size_t i = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < x.size(); k++) x[k] = in[(i + k) & 4095];
        LpFilterRun(&lp, 2, n, x.data(), y.data(), energy.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(energy.data());
        i = (i + 2 * n) & 4095;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LpFilterRun)->Arg(0)->Arg(7);

// Both bands of a doubling decoder, a quarter block at once: the low band at half the noise's
// level and the upper band at a tenth of it, where no run can clip, or both at the noise's level,
// where most runs may clip and take the two sums apart.
void BM_BandPairRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    const double lowScale = state.range(0) ? 1.0 : 0.5, upperScale = state.range(0) ? 1.0 : 0.1;
    static BandPairState pair;
    ClearBandPair(&pair);
    double low[2 * interpolationRunMax], upper[2 * interpolationRunMax], y[2 * 2 * interpolationRunMax];
    size_t i = 0;
    for (auto _ : state) {
        for (int t = 0; t < 2 * interpolationRunMax; t++) {
            low[t] = lowScale * in[i + t];
            upper[t] = upperScale * in[(i + 1024 + t) & 4095];
        }
        BandPairRun(&pair, 2, interpolationRunMax, low, upper, y);
        benchmark::DoNotOptimize(y);
        i = (i + 2 * interpolationRunMax) & 2047;
    }
    state.SetItemsProcessed(state.iterations() * 2 * interpolationRunMax);
}
BENCHMARK(BM_BandPairRun)->Arg(0)->Arg(1);

// A quarter block of stereo frames through the delay line at once.
void BM_FilterDelayRun(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    DelayLine* line = InitDelay(2, 68);
    double x[2 * 2 * interpolationRunMax];
    size_t i = 0;
    for (auto _ : state) {
        for (int t = 0; t < 2 * 2 * interpolationRunMax; t++) x[t] = in[(i + t) & 4095];
        FilterDelayRun(line, x, 2, 2 * interpolationRunMax);
        benchmark::DoNotOptimize(x);
        i = (i + 2) & 4095;
    }
    FreeFilterDelay(line);
    state.SetItemsProcessed(state.iterations() * 2 * interpolationRunMax);
}
BENCHMARK(BM_FilterDelayRun);

void BM_FilterDelay(benchmark::State& state) {
    const std::vector<double>& in = Noise();
    DelayLine* line = InitDelay(2, 68);
    size_t i = 0;
    for (auto _ : state) {
        double x[2] = {in[i], in[i + 1]};
        FilterDelay(line, x, 2);
        benchmark::DoNotOptimize(x);
        i = (i + 2) & 4095;
    }
    FreeFilterDelay(line);
}
BENCHMARK(BM_FilterDelay);

}  // namespace
