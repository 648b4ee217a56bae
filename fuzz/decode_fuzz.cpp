// Runs the decoder engine on a low band in memory and arbitrary side-stream bytes. The first byte
// picks the low band (mono or stereo, half rate or full rate) and the way the blocks come in: as
// a side stream the engine walks, as single blocks whose lengths the bytes give (255 reports a
// block missing), or as MP3 frames' ancillary spaces of lengths the bytes give. Whatever the
// bytes hold, every block time must take a block, every result must be one of the designed ones,
// and the output must have the expected number of frames.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct LowBand {
    int channels;
    int rate;
};
// 16000 Hz is the half rate of a 32000 Hz input (blocks of 384), 44100 Hz a full-rate low band.
constexpr LowBand lowBands[4] = {{1, 22050}, {2, 22050}, {1, 16000}, {2, 44100}};
constexpr int lowFrames = 1500;  // a little over five blocks at half rate

enum Way { stream, blocks, ancillary };

const std::vector<int16_t>& Low(int i) {
    static std::vector<int16_t> low[4];
    if (low[i].empty()) {
        const LowBand& b = lowBands[i];
        for (int n = 0; n < lowFrames; n++)
            for (int c = 0; c < b.channels; c++)
                low[i].push_back(static_cast<int16_t>(8000.0 * std::sin(0.05 * n * (c + 1))));
    }
    return low[i];
}

// Feeds the next block time from the side bytes in the chosen way.
void Feed(TessorDecoder* d, Way way, const uint8_t* side, size_t size, size_t& at) {
    const int left = static_cast<int>(std::min<size_t>(size - at, 1 << 20));
    TessorResult r;
    int taken = 0;
    if (way == stream) {
        r = d->ReadStreamBlock(side + at, left, left < tsMaxBlock, &taken);
        Check(taken <= left && (taken >= 1 || left == 0));
    } else if (left == 0) {
        r = d->PushMissingBlock();
    } else {
        const int length = side[at++];
        const int n = std::min(length, left - 1);
        if (way == blocks) {
            r = length == 255 ? d->PushMissingBlock() : d->PushBlock(side + at, n);
        } else {
            int fed = 0;
            r = d->PushAncillary(side + at, n, &fed);
            Check(fed == 2 || fed == 3);
        }
        taken = length == 255 && way == blocks ? 0 : n;
    }
    Check(r == TessorResult::ok || TessorBlockLost(r));
    at += static_cast<size_t>(taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int band = data[0] & 3;
    const Way way = static_cast<Way>(((data[0] >> 2) & 3) % 3);
    const uint8_t* side = data + 1;
    const size_t sideSize = size - 1;
    const LowBand& b = lowBands[band];
    const std::vector<int16_t>& low = Low(band);

    TessorResult created;
    TessorDecoder* d = TessorDecoder::Create(&created);
    Check(d != nullptr && created == TessorResult::ok);
    Check(d->Start(b.rate, b.channels) == TessorResult::ok);
    std::vector<int16_t> out(2 * TessorDecoder::outputCapacity);
    long made = 0;
    size_t at = 0;
    // Input in uneven pieces, output into a buffer of one quarter's worth.
    for (int f = 0, piece = 1; f < lowFrames; piece = piece % 500 + 37) {
        int taken = 0, got = 0;
        const int n = std::min(piece, lowFrames - f);
        const TessorResult r = d->Decode(low.data() + f * b.channels, n, &taken, out.data(),
                                         TessorDecoder::outputCapacity, &got);
        Check(r == TessorResult::ok || r == TessorResult::needBlock);
        Check(taken >= 0 && taken <= n && got >= 0 && got <= TessorDecoder::outputCapacity);
        f += taken;
        made += got;
        if (r == TessorResult::needBlock) Feed(d, way, side, sideSize, at);
    }
    for (int got = 1; got > 0; made += got) Check(d->Finish(nullptr, 0, out.data(), TessorDecoder::outputCapacity, &got) == TessorResult::ok);
    TessorDecoder::Destroy(d);

    // Two output frames per pass; a pass takes one half-rate frame or two full-rate frames.
    const long frames = b.rate <= 24000 ? 2L * lowFrames : (lowFrames + 1) / 2 * 2;
    Check(made == frames);
    return 0;
}
