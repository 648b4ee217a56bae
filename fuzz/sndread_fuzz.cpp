// Feeds arbitrary bytes to the sample-file reader: the first byte picks detection or one of the
// type codes, the rest is the file. A header that is accepted must describe a readable input,
// and reading must end within the bytes there are.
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
    if (size < 5) return 0;
    const unsigned code = data[0] % 16;  // 14 and 15 detect
    FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (!in) return 0;
    SampleHeader* h = nullptr;
    if (code >= fileTypeDetect) {
        h = ReadSampleHeader(in);
    } else {
        uint32_t magic = 0;
        for (int i = 0; i < 4; i++) magic = magic << 8 | static_cast<uint32_t>(std::getc(in));
        h = ReadSampleHeaderMagic(in, code, magic);
    }
    if (h != nullptr) {
        Check(h->channels >= 1);
        Check(h->sampleBits == 8 || h->sampleBits == 16 || h->sampleBits == 32 || h->sampleBits == -8);
        int32_t buf[256];
        size_t total = 0;
        int n;
        // Every sample takes at least one byte of the file (the raw codings' first four bytes
        // come from the magic, which was read from the file too).
        while ((n = ReadLSamples(buf, 256)) > 0) {
            total += static_cast<size_t>(n);
            Check(total <= size);
            if (n < 256) break;
        }
    }
    std::fclose(in);
    return 0;
}
