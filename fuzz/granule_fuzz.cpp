// Arbitrary bytes as one granule's Huffman data, read once for its values and once for its length
// alone (as the interleaver reads it): both must end with the same result and the same reader. The
// first bytes choose the tables, big_values, part2_3_length, the bits read before and the ring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "ilmp3.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

uint32_t fuzzCallback(void* handle, uint8_t* buffer, uint32_t count) {
    auto* s = static_cast<Source*>(handle);
    const size_t n = std::min<size_t>(count, s->size - s->pos);
    if (buffer) std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return uint32_t(n);
}

struct Outcome {
    int result;
    uint32_t avail, cacheCount, cacheHigh, cacheLow, buffered, ringIndex, taken;
};

constexpr size_t settingBytes = 8;

Outcome decode(const uint8_t* data, size_t size, int32_t* values) {
    Source src{data + settingBytes, size - settingBytes, 0};
    Mp3Stream s{};
    s.magic = mp3Magic;
    s.version = data[0] & 1 ? 10 : 20;
    s.channels = 1;
    s.header[2] = uint8_t((data[0] >> 1) & 0x0C);  // sampling-frequency index 0..2 (3 is refused)
    s.big_values[0][0] = (uint32_t(data[1]) << 1 | (data[2] & 1)) % 300;
    for (int r = 0; r < 3; ++r) s.table_select[0][0][r] = (data[2 + r] >> 1) & 31;
    s.region_count[0][0][0] = data[5] & 15;
    s.region_count[0][0][1] = data[5] >> 5;
    s.count1table_select[0][0] = data[6] & 1;
    s.part2_3_length[0][0] = (uint32_t(data[6] >> 1) << 5 | (data[7] & 31)) % 4096;
    const uint32_t lead = data[7] >> 5;
    static uint8_t ring[1024];
    const uint32_t ringSize = data[0] & 0x40 ? 64 : 1024;
    bitsInit(&s.mainData, ringSize, ring, fuzzCallback, &src);
    bitsReserve(&s.mainData, uint32_t(src.size));
    if (data[0] & 0x80) bitsUpdate(&s.mainData);
    int32_t sf = 0;
    bitsRead(&s.mainData, lead * 3, &sf);
    const uint32_t a0 = bitsAvail(&s.mainData);
    const int result = l3DecodeHuffman(&s, 0, 0, values, a0);
    const BitReader& br = s.mainData;
    return {result, bitsAvail(&s.mainData), br.cacheCount, br.cacheHigh, br.cacheLow, br.buffered, br.ringIndex, br.taken};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < settingBytes) return 0;
    int32_t values[576];
    const Outcome kept = decode(data, size, values);
    const Outcome length = decode(data, size, nullptr);
    if (std::memcmp(&kept, &length, sizeof kept) != 0) std::abort();
    return 0;
}
