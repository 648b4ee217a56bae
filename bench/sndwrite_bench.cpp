// Time per frame of the sample-file writer: WriteSamples of one frame, as the decoder calls it, and
// of a block of 576 frames, as the encoder does, in every coding tessor writes and the other
// containers, into /dev/null.
#include "sndwrite.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

void BM_WriteFrame(benchmark::State& state) {
    const int fileType = int(state.range(0));
    const int channels = int(state.range(1));
    FILE* out = std::fopen("/dev/null", "wb");
    if (!out || !WriteSampleHeader(out, fileType, channels, 44100, -1)) {
        state.SkipWithError("no output");
        return;
    }
    int16_t frame[2] = {0, 0};
    for (auto _ : state) {
        frame[0] = int16_t(frame[0] + 12345);
        frame[1] = int16_t(frame[1] - 4321);
        benchmark::DoNotOptimize(WriteSamples(frame, channels));
    }
    WriteSampleFooter();
    std::fclose(out);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFrame)
    ->ArgNames({"type", "ch"})
    ->Args({fileTypeWav16, 2})
    ->Args({fileTypeWav16, 1})
    ->Args({fileTypeWav32, 2})
    ->Args({fileTypeWavUlaw, 2})
    ->Args({fileTypeWav8, 2})
    ->Args({fileTypeAu16, 2})
    ->Args({fileType8SVX, 1})
    ->Args({fileTypeLB16, 2});

// One iteration writes a run of 576 frames; items are frames.
void BM_WriteRun(benchmark::State& state) {
    const int fileType = int(state.range(0));
    const int channels = int(state.range(1));
    constexpr int run = 576;
    FILE* out = std::fopen("/dev/null", "wb");
    if (!out || !WriteSampleHeader(out, fileType, channels, 44100, -1)) {
        state.SkipWithError("no output");
        return;
    }
    std::vector<int16_t> buf(run * channels);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = int16_t(i * 12345);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteSamples(buf.data(), run * channels));
    }
    WriteSampleFooter();
    std::fclose(out);
    state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_WriteRun)
    ->ArgNames({"type", "ch"})
    ->Args({fileTypeWav16, 2})
    ->Args({fileTypeWav16, 1})
    ->Args({fileTypeWav32, 2})
    ->Args({fileTypeWavUlaw, 2})
    ->Args({fileTypeAu16, 2})
    ->Args({fileType8SVX, 1});

}  // namespace
