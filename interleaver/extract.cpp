#include "extract.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "ilmp3.h"
#include "tags.h"
#include "tsblock.h"

namespace {

struct Extraction {
    Mp3Input input;
    Mp3Walker walker;        // the frames, their main data and the bytes behind it
    Mp3WalkFrame frame;      // the frame given out last
    int32_t counter;         // counter the next lean block must carry; -1 before a fat block
    uint32_t blocksPerFrame;
    uint64_t blocks;         // blocks written
    uint32_t frames;         // frames read in full
    bool gap;                // a frame after a block carried none: the next lean block may
                             // carry any counter (twinet drops a frame's blocks when none fit)
    uint64_t skipped;        // bytes dropped while searching for frames
    uint32_t skips;          // ... in that many places
    uint32_t sinceGap;       // frames fed since the start or the last bytes skipped
    uint32_t broken;         // frames there whose main data is missing, dropped
    // Around bytes skipped in the middle of the stream twinet copies the frames as the input has
    // them, without blocks: from the last frame before those bytes up to the first frame behind
    // them (and behind copyUntil, where a stray header among them claims bytes up to) whose main
    // data starts behind them, at `base` (the area of the first frame behind copyUntil). A tag
    // at copyStop ends a copy.
    bool copying;
    bool baseSet;
    uint64_t copyUntil;      // fed bytes
    uint64_t copyStop;
    uint64_t base;           // reservoir position
    uint32_t copied;         // frames copied
    FILE* ts;
};

// While copying: true when frame f is one of the frames copied.
bool copiedFrame(Extraction& ex, const Mp3WalkFrame& f) {
    if (f.offset >= ex.copyStop || (ex.baseSet && f.mainStart >= ex.base)) return ex.copying = false;
    if (f.offset < ex.copyUntil) return true;
    if (!ex.baseSet) ex.baseSet = true, ex.base = f.areaStart;
    if (f.mainStart >= ex.base) return ex.copying = false;
    return true;
}

// Why the blocks of a frame's ancillary bytes ended.
enum class BlocksEnd {
    group,   // a frame's group of blocks was taken
    told,    // the bytes said so: fill, or a byte that starts no block of the stream
    ranOut,  // the bytes ended, before the group or inside a block
};

BlocksEnd takeFrameBlocks(Extraction& ex, const Mp3WalkFrame& f);

// Cuts the ancillary bytes of one frame into blocks by their length fields, as many as a frame
// carries; what does not read as a block is fill.
BlocksEnd takeBlocks(Extraction& ex, const Mp3WalkFrame& f) {
    const uint64_t before = ex.blocks;
    const BlocksEnd end = takeFrameBlocks(ex, f);
    if (ex.blocks == before) ex.gap = true;
    return end;
}

BlocksEnd takeFrameBlocks(Extraction& ex, const Mp3WalkFrame& f) {
    const uint8_t* p = f.ancillary;
    uint32_t left = f.ancillaryLength;
    for (uint32_t taken = 0; taken < ex.blocksPerFrame; ++taken) {
        if (left == 0) return BlocksEnd::ranOut;
        uint32_t length = p[0] & tsLengthMask;
        if (p[0] == tsSync[0]) {
            if (left < tsFatHeader) return BlocksEnd::ranOut;
            if (std::memcmp(p, tsSync, 4) != 0) return BlocksEnd::told;
            length = p[4];
            if (length > tsMaxBlock || length < tsFatHeader) return BlocksEnd::told;
            if (left < length) return BlocksEnd::ranOut;
            if (length > tsShortBlocksByte) ex.blocksPerFrame = tsBlocksPerFrame(p[tsShortBlocksByte]);
            ex.counter = tsFirstCounter;
        } else {
            const bool counted = tsCounterOf(p[0]) == ex.counter || (ex.gap && ex.counter >= 0 && p[0] < 0xC0);
            if (!counted || length < tsMinLean) return BlocksEnd::told;
            // Fill reads as a lean block of tsFillRun bytes with counter 1: all of them fill (as
            // far as they go, where the input ended inside them).
            bool fill = true;
            for (uint32_t i = 0; fill && i < std::min(length, left); ++i) fill = p[i] == tsFillByte;
            if (fill) return BlocksEnd::told;
            if (left < length) return BlocksEnd::ranOut;
            ex.counter = tsNextCounter(int32_t(tsCounterOf(p[0])));
        }
        ex.gap = false;
        std::fwrite(p, 1, length, ex.ts);
        ++ex.blocks;
        p += length;
        left -= length;
    }
    return BlocksEnd::group;
}

// Takes the blocks of every frame the walker gives out; false after a result that ends the
// extraction (a frame that cannot be placed, or a stream cut inside a frame).
// Frames behind the start or a gap that can reach back before it (main_data_begin reaches at most
// 511 bytes).
constexpr uint32_t gapReach = 10;

bool drainFrames(Extraction& ex) {
    for (;;) {
        int result = mp3WalkerNext(&ex.walker, &ex.frame);
        // At the start (a stream cut there) and behind skipped bytes a frame can reach back into
        // main data that is not there; it carries nothing then (twinet dropped it), and its area
        // stays for the frames behind it.
        if (result == mp3WalkReachBack && ex.sinceGap <= gapReach) {
            ++(ex.copying ? ex.copied : ex.broken);
            continue;
        }
        if (result != mp3WalkFrame) return result >= 0;
        if (ex.copying && copiedFrame(ex, ex.frame)) {
            // Its blocks were lost: the next frame's lean block may carry any counter.
            ++ex.copied;
            ex.gap = true;
            continue;
        }
        takeBlocks(ex, ex.frame);
    }
}

// Feeds the rest of a frame whose header the walker holds; false when the input ends inside it or
// the frame cannot be placed.
bool feedFrame(Extraction& ex) {
    uint8_t chunk[512];
    while (!mp3WalkerBetweenFrames(&ex.walker)) {
        if (!drainFrames(ex)) return false;
        uint32_t want = std::min<uint32_t>(mp3WalkerWant(&ex.walker), sizeof chunk);
        if (want == 0) continue;
        uint32_t n = mp3InputRequest(&ex.input, chunk, want);
        mp3WalkerFeed(&ex.walker, chunk, n);
        if (n < want) return false;
    }
    return drainFrames(ex);
}

// Bytes where a frame header should be that start none. An ID3v2 tag with frames behind it joins
// two streams: the side stream goes on there. Trailing tags end the stream. Other bytes are
// searched through for the next frame, as decoders go on; behind frames, twinet copied the frames
// around them (see copiedFrame). True when the stream goes on.
bool passNonFrame(Extraction& ex, const uint8_t h[4]) {
    if (uint32_t inner = innerTagLength(h, &ex.input)) {
        mp3InputRequest(&ex.input, nullptr, inner - 4);
        ex.copyStop = ex.walker.fed;
        return true;
    }
    if (isTrailingTag(h, &ex.input)) {
        copyTrailingTags(h, &ex.input, nullptr);
        return false;
    }
    bool found = false;
    uint32_t reach = 0;
    ex.skipped += mp3InputResync(&ex.input, h, ex.frames == 0, &found, &reach);
    ++ex.skips;
    ex.sinceGap = 0;
    if (ex.frames > 0) {
        ex.copying = true;
        ex.baseSet = false;
        ex.copyUntil = ex.walker.fed + reach;
        ex.copyStop = UINT64_MAX;
    }
    return found;
}

}  // namespace

int extractSideStream(FILE* mp3, FILE* ts, const char* name) {
    Extraction ex;  // about 14 KB
    std::memset(&ex, 0, sizeof ex);
    ex.ts = ts;
    ex.counter = -1;
    ex.copyStop = UINT64_MAX;
    mp3InputOpen(&ex.input, mp3, nullptr);
    mp3WalkerInit(&ex.walker);

    bool damaged = false;
    bool cutBehindMainData = false;
    for (;;) {
        uint8_t h[4];
        uint32_t got = mp3InputRequest(&ex.input, h, 4);
        if (got == 0) break;
        if (got == 4 && !mp3HeaderValid(h)) {
            if (passNonFrame(ex, h)) continue;
            break;
        }
        if (got < 4) {
            damaged = true;
            break;
        }
        if (ex.frames == 0) {
            Mp3Header head;
            mp3ParseHeader(h, &head);
            ex.blocksPerFrame = tsBlocksPerFrameAt(head.samplerate);
        }
        mp3WalkerFeed(&ex.walker, h, 4);
        ++ex.sinceGap;
        if (!feedFrame(ex)) {
            // A last frame cut behind its main data (shine's, and twinet's copy of it, which
            // carries fill there) can hold all it carried; its bytes tell below.
            damaged = !mp3WalkerMainDataIn(&ex.walker) || !std::feof(mp3);
            cutBehindMainData = !damaged;
            break;
        }
        ++ex.frames;
    }
    // The last frame's blocks run to the end of its area, also when the stream broke after it.
    mp3WalkerFinish(&ex.walker);
    drainFrames(ex);
    // A frame cut behind its main data loses its blocks unless its bytes end them: bytes that
    // end where a group or a block should go on may have carried more.
    if (cutBehindMainData && mp3WalkerCutFrame(&ex.walker, &ex.frame))
        damaged = takeBlocks(ex, ex.frame) == BlocksEnd::ranOut;
    // A read error ends the input as its end does; it must not pass for one, nor for damage.
    if (std::ferror(mp3)) {
        std::fprintf(stderr, "Error reading the input files!\n");
        return 1;
    }
    if (ex.frames == 0) {
        std::fprintf(stderr, "Error: \"%s\" is not an MP3 stream\n", name);
        return 1;
    }
    if (damaged) {
        std::fprintf(stderr, "Error: \"%s\" is damaged or cut short after frame %u\n", name, ex.frames);
        return 1;
    }
    if (ex.skipped > 0)
        std::fprintf(stderr, "Warning! %llu bytes of the MP3 skipped in %u places: no frames there\n",
                     static_cast<unsigned long long>(ex.skipped), ex.skips);
    if (ex.copied > 0)
        std::fprintf(stderr, "Warning! %u MP3 frames around them copied as they are, without Tessor blocks\n", ex.copied);
    if (ex.broken > 0)
        std::fprintf(stderr, "Warning! %u MP3 frames dropped: their main data lay in bytes that are missing\n", ex.broken);
    if (ex.blocks == 0) {
        std::fprintf(stderr, "Error: \"%s\" carries no Tessor side stream\n", name);
        return 1;
    }
    return 0;
}
