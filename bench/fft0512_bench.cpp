/*
 * Times fft512 on one block of uniform noise, the same in every run because the seed is fixed.
 */
#include "fft0512.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

void BM_fft512(benchmark::State& state) {
    double block[512], x[512];
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (double& e : block) e = dist(gen);
    for (auto _ : state) {
        // Every pass starts from the same input, whatever fft512 left in x; the copy is timed too.
        std::memcpy(x, block, sizeof x);
        fft512(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fft512);

}  // namespace
