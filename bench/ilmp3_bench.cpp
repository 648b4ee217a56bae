// Layer III parsing speed: whole frames per second on lame-made files (capture running, as in the
// interleaver), and Huffman decoding of one granule per table kind.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ilmp3.h"

namespace fs = std::filesystem;

namespace {

struct MemSource {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

uint32_t memCallback(void* handle, uint8_t* buffer, uint32_t count) {
    auto* m = static_cast<MemSource*>(handle);
    uint32_t n = uint32_t(std::min<size_t>(count, m->bytes->size() - m->pos));
    if (buffer) std::memcpy(buffer, m->bytes->data() + m->pos, n);
    m->pos += n;
    return n;
}

// Ten seconds of tones and noise through sox and lame; the bytes are kept for all runs.
std::vector<uint8_t> lameFile(const std::string& options) {
    char tmpl[] = "/tmp/ilmp3_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    fs::path dir = tmpl;
    std::string wav = (dir / "in.wav").string(), mp3 = (dir / "out.mp3").string();
    std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 10 pinknoise sine 440 sine 5000 vol 0.5 && lame --quiet -t " +
                      options + " " + wav + " " + mp3;
    std::vector<uint8_t> bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(mp3, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove_all(dir);
    return bytes;
}

void parseAll(benchmark::State& state, const std::vector<uint8_t>& file) {
    if (file.empty()) {
        state.SkipWithError("sox or lame failed");
        return;
    }
    mp3InitDecoder(std::malloc, std::free);
    static uint8_t capture[4096];
    int64_t frames = 0, granules = 0;
    for (auto _ : state) {
        MemSource src{&file, 0};
        Mp3Stream* s = mp3OpenStream(memCallback, &src);
        for (;;) {
            bitsStartCopy(&s->mainData, capture, sizeof capture);
            int r = mp3DecodeFrame(s);
            benchmark::DoNotOptimize(bitsEndCopy(&s->mainData));
            if (r != 0) break;
            ++frames;
            granules += (s->version == 10 ? 2 : 1) * int64_t(s->channels);
        }
        mp3CloseStream(s);
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["granules/s"] = benchmark::Counter(double(granules), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_ParseFramesCbr128(benchmark::State& state) {
    static const std::vector<uint8_t> file = lameFile("-b 128");
    parseAll(state, file);
}
BENCHMARK(BM_ParseFramesCbr128)->Unit(benchmark::kMillisecond);

void BM_ParseFramesVbr0(benchmark::State& state) {
    static const std::vector<uint8_t> file = lameFile("-V 0");
    parseAll(state, file);
}
BENCHMARK(BM_ParseFramesVbr0)->Unit(benchmark::kMillisecond);

// One granule of 288 pairs (then quadruples up to part2_3_length) from random bits, per table;
// with its values kept, or (range 1 = 0) for its length alone, as the interleaver reads it.
void BM_HuffmanGranule(benchmark::State& state) {
    const uint32_t table = uint32_t(state.range(0));
    const bool keep = state.range(1) != 0;
    std::vector<uint8_t> bits(1024);
    uint32_t x = 2463534242u;
    for (auto& b : bits) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    MemSource src{&bits, 0};
    Mp3Stream s{};
    s.magic = mp3Magic;
    s.version = 10;
    s.channels = 1;
    s.header[2] = 0;
    s.big_values[0][0] = 288;
    s.part2_3_length[0][0] = 4095;
    for (int r = 0; r < 3; ++r) s.table_select[0][0][r] = table;
    uint8_t ring[1024];
    int32_t values[576];
    int64_t consumed = 0;
    for (auto _ : state) {
        src.pos = 0;
        bitsInit(&s.mainData, sizeof ring, ring, memCallback, &src);
        bitsReserve(&s.mainData, uint32_t(bits.size()));
        uint32_t a0 = bitsAvail(&s.mainData);
        benchmark::DoNotOptimize(l3DecodeHuffman(&s, 0, 0, keep ? values : nullptr, a0));
        consumed += a0 - bitsAvail(&s.mainData);
        benchmark::ClobberMemory();
    }
    state.counters["granules/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bits/granule"] = double(consumed) / double(state.iterations());
}
// Lookup tables small and large, the tree of tables 16..23, the escape table 24.
BENCHMARK(BM_HuffmanGranule)
    ->ArgsProduct({{1, 7, 15, 16, 24}, {1, 0}})
    ->ArgNames({"table", "values"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
