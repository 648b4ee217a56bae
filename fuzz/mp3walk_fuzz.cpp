// Arbitrary bytes through the frame walker, once whole and once in pieces whose sizes the first
// byte picks: both walks must give the same frames and results, every ancillary span must fit its
// buffer and lie behind its frame's main data, and the walk must end.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "ilmp3.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Seen {
    uint64_t offset, mainStart, ancillaryStart;
    uint32_t ancillaryLength, mainLength;
    bool toEnd;
    uint32_t firstAncillary;  // the first ancillary bytes, to compare the two walks
};

struct Walk {
    std::vector<Seen> frames;
    std::vector<int> results;
};

// The walker of the run and its frame, kept from run to run (about 11 KB).
Mp3Walker walker;
Mp3WalkFrame frame;

void drain(Walk& out) {
    for (int guard = 0;; ++guard) {
        Check(guard < 1000000);
        int r = mp3WalkerNext(&walker, &frame);
        if (r == mp3WalkMore || r == mp3WalkEnd) {
            if (r == mp3WalkEnd) out.results.push_back(r);
            return;
        }
        if (r != mp3WalkFrame) {
            Check(std::strcmp(mp3WalkResultName(r), "unknown result") != 0);
            out.results.push_back(r);
            if (r == mp3WalkBadHeader) mp3WalkerSkipHeader(&walker);
            continue;
        }
        Check(frame.index == out.frames.size());
        Check(frame.ancillaryLength <= mp3MaxAncillary);
        Check(frame.mainStart + frame.side.main_data_begin == frame.areaStart);
        Check(frame.ancillaryStart == frame.mainStart + frame.mainLength);
        Check(frame.mainLength == (frame.mainBits + 7) / 8);
        Check(frame.header.areaOffset + frame.header.mainArea == frame.header.frameLength);
        uint32_t first = 0;
        std::memcpy(&first, frame.ancillary, std::min<uint32_t>(4, frame.ancillaryLength));
        out.frames.push_back({frame.offset, frame.mainStart, frame.ancillaryStart, frame.ancillaryLength,
                              frame.mainLength, frame.ancillaryToEnd, first});
    }
}

Walk walk(const uint8_t* data, size_t size, uint32_t step) {
    Walk out;
    mp3WalkerInit(&walker);
    size_t pos = 0;
    for (int guard = 0; pos < size; ++guard) {
        Check(guard < 10000000);
        uint32_t n = uint32_t(std::min<size_t>(step ? 1 + (pos * 7 + step) % step : size, size - pos));
        uint32_t taken = mp3WalkerFeed(&walker, data + pos, n);
        Check(taken <= n);
        // The walker stops early only while something waits for Next.
        if (taken < n) Check(mp3WalkerWant(&walker) == 0);
        pos += taken;
        drain(out);
    }
    // A frame the end cut behind its main data: the bytes that arrived behind it, inside its area.
    if (mp3WalkerCutFrame(&walker, &frame)) {
        Check(frame.ancillaryStart == frame.mainStart + frame.mainLength);
        Check(frame.ancillaryLength <= mp3MaxAncillary && frame.ancillaryToEnd);
        Check(frame.ancillaryStart + frame.ancillaryLength <= frame.areaStart + frame.header.mainArea);
        Check(frame.mainStart + frame.side.main_data_begin == frame.areaStart);
    }
    mp3WalkerFinish(&walker);
    drain(out);
    Check(!out.results.empty() && out.results.back() == mp3WalkEnd);
    return out;
}

bool same(const Seen& a, const Seen& b) {
    return a.offset == b.offset && a.mainStart == b.mainStart && a.ancillaryStart == b.ancillaryStart &&
           a.ancillaryLength == b.ancillaryLength && a.mainLength == b.mainLength && a.toEnd == b.toEnd &&
           a.firstAncillary == b.firstAncillary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t step = 1 + data[0] % 64;
    const Walk whole = walk(data + 1, size - 1, 0);
    const Walk pieces = walk(data + 1, size - 1, step);
    Check(whole.results == pieces.results);
    Check(whole.frames.size() == pieces.frames.size());
    for (size_t k = 0; k < whole.frames.size(); ++k) Check(same(whole.frames[k], pieces.frames[k]));
    // In a stream without breaks the spans follow each other: a frame's ancillary bytes end where
    // the next frame's main data starts, and only the last runs to the end of its area.
    if (whole.results.size() == 1)
        for (size_t k = 0; k < whole.frames.size(); ++k) {
            const Seen& f = whole.frames[k];
            const bool last = k + 1 == whole.frames.size();
            Check(f.toEnd == last);
            if (!last) Check(f.ancillaryStart + f.ancillaryLength == whole.frames[k + 1].mainStart);
        }
    return 0;
}
