// Time per frame of the sample-file reader: ReadSamples of one frame, as the decoder calls it, and
// of a run of 1024 frames, as the encoder does, from files of every coding tessor detects, held
// in memory so that no disk is timed.
#include "sndread.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "sndwrite.h"

namespace {

constexpr int frames = 1 << 16;

// A file of the given type and channels, written by our writer into memory.
std::vector<char> MakeFile(int fileType, int channels) {
    std::vector<char> bytes;
    FILE* f = std::tmpfile();
    if (!f) return bytes;
    WriteSampleHeader(f, fileType, channels, 44100, -1);
    uint32_t x = 12345;
    for (int i = 0; i < frames; i++) {
        int16_t frame[2];
        for (int c = 0; c < channels; c++) {
            x = x * 1664525u + 1013904223u;
            frame[c] = int16_t(x >> 16);
        }
        WriteSamples(frame, channels);
    }
    WriteSampleFooter();
    bytes.resize(size_t(std::ftell(f)));
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

void BM_ReadFrame(benchmark::State& state) {
    const int fileType = int(state.range(0));
    const int channels = int(state.range(1));
    std::vector<char> bytes = MakeFile(fileType, channels);
    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!in || !ReadSampleHeader(in)) {
        state.SkipWithError("no file");
        return;
    }
    int16_t frame[2];
    int left = frames;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadSamples(frame, unsigned(channels)));
        if (--left == 0) {  // start the file again, header and all
            state.PauseTiming();
            std::rewind(in);
            ReadSampleHeader(in);
            left = frames;
            state.ResumeTiming();
        }
    }
    std::fclose(in);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFrame)
    ->ArgNames({"type", "ch"})
    ->Args({fileTypeWav16, 2})
    ->Args({fileTypeWav16, 1})
    ->Args({fileTypeWav32, 2})
    ->Args({fileTypeWav8, 2})
    ->Args({fileTypeWavUlaw, 2})
    ->Args({fileTypeAu16, 2})
    ->Args({fileTypeAuUlaw, 1})
    ->Args({fileType8SVX, 1})
    ->Args({fileTypeLB16, 2});

// One iteration reads a run of 1024 frames; items are frames.
void BM_ReadRun(benchmark::State& state) {
    const int fileType = int(state.range(0));
    const int channels = int(state.range(1));
    constexpr int run = 1024;
    std::vector<char> bytes = MakeFile(fileType, channels);
    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!in || !ReadSampleHeader(in)) {
        state.SkipWithError("no file");
        return;
    }
    std::vector<int16_t> buf(run * channels);
    int left = frames / run;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadSamples(buf.data(), unsigned(run * channels)));
        benchmark::ClobberMemory();
        if (--left == 0) {
            state.PauseTiming();
            std::rewind(in);
            ReadSampleHeader(in);
            left = frames / run;
            state.ResumeTiming();
        }
    }
    std::fclose(in);
    state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_ReadRun)
    ->ArgNames({"type", "ch"})
    ->Args({fileTypeWav16, 2})
    ->Args({fileTypeWav16, 1})
    ->Args({fileTypeWav32, 2})
    ->Args({fileTypeWav8, 2})
    ->Args({fileTypeWavUlaw, 2})
    ->Args({fileTypeAu16, 2})
    ->Args({fileType8SVX, 1});

}  // namespace
