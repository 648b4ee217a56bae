// Feeds arbitrary bytes to the side-stream reader over memory: the first two bytes set the
// record's settings before the first block (so lean blocks also meet odd or impossible settings),
// the rest is the stream. Every block read must leave the record within its ranges, take at least
// one byte while bytes are left and never more than there are.
#include <cstddef>
#include <cstdint>

#include "bitstream.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckRecord(const TessorFrame& f) {
    Check(f.channels >= 0 && f.channels <= 2);
    Check(f.bands >= 0 && f.bands <= 7);
    Check(f.quant >= 0 && f.quant <= 2);
    Check(f.blockCount >= 0 && f.blockCount <= 2);
    for (int k = 0; k < 4; ++k) {
        Check(f.sinOn[k] == 0 || f.sinOn[k] == 1);
        Check(f.sinFreq[k] >= 0 && f.sinFreq[k] <= 127);
    }
    for (int ch = 0; ch < 2; ++ch) {
        for (int k = 0; k < 4; ++k) Check(f.sinAmp[ch][k] >= 0 && f.sinAmp[ch][k] <= 191);
        for (int b = 0; b < 8; ++b) Check(f.bandEnergy[ch][b] >= 0 && f.bandEnergy[ch][b] <= 191);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    TessorFrame f{};
    f.quant = data[0] & 3;
    f.quantStep = f.quant == 0 ? 4 : f.quant == 1 ? 2 : 1;
    f.channels = (data[0] >> 2) & 7;
    f.bands = (data[0] >> 5) & 7;
    f.blockCount = data[1] % 3;  // the reader itself only ever leaves 0..2

    const uint8_t* stream = data + 2;
    const size_t length = size - 2;
    size_t at = 0;
    // Each call takes at least one byte until the end, where every call is refused and takes none.
    for (size_t calls = 0; calls < length + 2; ++calls) {
        const BlockRead r = ReadTessorBlock(stream + at, length - at, &f);
        Check(r.result == BlockResult::ok || r.result == BlockResult::noBlock);
        Check(r.taken >= 0 && static_cast<size_t>(r.taken) <= length - at);
        if (r.result == BlockResult::ok) CheckRecord(f);
        if (at == length) {
            Check(r.result == BlockResult::noBlock && r.taken == 0 && r.pastEnd);
            break;
        }
        Check(r.taken >= 1);
        at += static_cast<size_t>(r.taken);
    }
    return 0;
}
