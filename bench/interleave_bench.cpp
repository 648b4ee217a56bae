// Time per frame of the combined-frame writer and per block of the side-stream scanner.
#include "interleave.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// One MPEG-2 22050 Hz stereo frame with main data of varying length and two side-stream blocks,
// written to /dev/null with the carry passed on as in a run.
void BM_writemp3ts(benchmark::State& state) {
    static Mp3Stream stream;
    stream = Mp3Stream{};
    const uint8_t header[4] = {0xFF, 0xF3, 0x40, 0x44};
    std::memcpy(stream.header, header, 4);
    stream.version = 20;
    stream.samplerate = 22050;
    stream.sideInfoLength = 17;
    std::vector<uint8_t> mainData(2048, 0x3C), side(128, 0x41);
    FILE* out = std::fopen("/dev/null", "wb");
    uint32_t carry = 0;
    uint32_t frame = 0;
    for (auto _ : state) {
        uint32_t mainLength = 60 + (frame * 37) % 140;
        carry = writemp3ts(&stream, out, mainData.data(), mainLength, side.data(), 40, carry);
        ++frame;
    }
    benchmark::DoNotOptimize(carry);
    std::fclose(out);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_writemp3ts);

// A side stream of one fat block and 65 lean blocks, scanned again and again from memory.
void BM_readts(benchmark::State& state) {
    std::vector<uint8_t> ts = {214, 83, 214, 253, 20};
    ts.resize(20, 0x11);
    for (int i = 1; i < 66; ++i) {
        ts.push_back(uint8_t((i % 3) << 6 | 12));
        ts.resize(ts.size() + 11, 0x22);
    }
    FILE* in = fmemopen(ts.data(), ts.size(), "rb");
    uint8_t block[tsMaxBlock];
    uint32_t perFrame = 2;
    for (auto _ : state) {
        int length = readts(in, block, &perFrame);
        if (length == 0) {
            std::rewind(in);
            length = readts(in, block, &perFrame);
        }
        benchmark::DoNotOptimize(length);
    }
    std::fclose(in);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_readts);

}  // namespace
