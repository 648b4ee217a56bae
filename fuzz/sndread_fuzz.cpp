// Feeds arbitrary bytes to the sample-file reader. The first byte picks the way in: 0..13 open the
// stream as that type code (the next four bytes are the magic the caller already read), anything
// else detects the format from the stream itself. Every header the reader accepts must describe
// samples it can deliver, and the samples must come to an end with the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sndread.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned way = data[0];
    FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (!in) return 0;

    SampleHeader* h = nullptr;
    if (way < fileTypeDetect) {
        uint32_t magic = 0;
        for (int i = 0; i < 4; i++) {
            int c = std::getc(in);
            magic = magic << 8 | static_cast<uint32_t>(c == EOF ? 0 : c);
        }
        h = ReadSampleHeaderMagic(in, way, magic);
    } else {
        h = ReadSampleHeader(in);
    }

    if (h) {
        Check(h->channels >= 1);
        Check(h->sampleBits == 8 || h->sampleBits == 16 || h->sampleBits == 32 || h->sampleBits == -8);
        Check(h->fileType >= 0 && h->fileType < fileTypeDetect);
        // A whole file of one-byte samples plus the four magic bytes is the most there can be.
        const size_t most = size + 4;
        size_t got = 0;
        int16_t shorts[64];
        int32_t words[64];
        for (int call = 0;; call++) {
            const int n = call & 1 ? ReadLSamples(words, 64) : ReadSamples(shorts, 64);
            Check(n >= 0 && n <= 64);
            got += static_cast<size_t>(n);
            Check(got <= most);
            if (call & 1)
                for (int i = 0; i < n; i++) Check(words[i] != sampleEnd);
            if (n < 64) break;
        }
        // Once the data is exhausted it stays so.
        Check(ReadSamples(shorts, 1) == 0);
    }
    std::fclose(in);
    return 0;
}
