// Arbitrary bytes as a Layer III stream: every frame is parsed with a capture running, the way the
// interleaver walks its input. Odd-sized inputs arrive in small, uneven pieces.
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
    bool pieces;
};

uint32_t fuzzCallback(void* handle, uint8_t* buffer, uint32_t count) {
    auto* s = static_cast<Source*>(handle);
    size_t n = std::min<size_t>(count, s->size - s->pos);
    if (s->pieces) n = std::min<size_t>(n, 1 + s->pos % 61);
    if (buffer) std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return uint32_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mp3InitDecoder(std::malloc, std::free);
    Source src{data, size, 0, (size & 1) != 0};
    Mp3Stream* stream = mp3OpenStream(fuzzCallback, &src);
    if (!stream) return 0;
    static uint8_t capture[4096];
    for (int frame = 0; frame < 4000; ++frame) {
        bitsStartCopy(&stream->mainData, capture, sizeof capture);
        int result = mp3DecodeFrame(stream);
        uint32_t used = bitsEndCopy(&stream->mainData);
        if (used > sizeof capture) std::abort();
        int info[6];
        mp3GetStreamInfo(stream, info);
        if (result == 1 || result == -1 || stream->state == mp3StateFailed) break;
    }
    mp3CloseStream(stream);
    return 0;
}
