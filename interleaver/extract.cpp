#include "extract.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "bitstream.h"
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
    // Where the bytes skipped end: the frames copied from there to copyUntil are searched for
    // stray headers in turn (see mp3FrameClaim), off the input's tape, whose positions lie
    // tapeDelta ahead of the fed ones (tags are read, not fed).
    uint64_t copyStart;
    uint64_t tapeDelta;
    uint8_t tape[1u << 13];
    uint64_t copyStop;
    uint64_t base;           // reservoir position
    uint32_t copied;         // frames copied
    // Every block time keeps its place in the stream written. A block time whose block is lost,
    // and a lean block behind it (it carries changes against the lost one), are written as silent
    // stand-ins up to the next fat block: a reader plays them as a decoder plays a lost block (no
    // sinusoids, silent bands, the transient and the settings kept). They wait as a count until a
    // block follows, so the stream's end goes without them.
    TessorFrame record;      // what a reader of the stream written holds
    bool fatWritten;         // a fat block was written: the record has the stream's settings
    bool afterLoss;          // a block was lost since the last fat block written
    uint64_t pendingLost;    // block times waiting for their stand-ins: blocks lost
    uint64_t pendingBehind;  // ... lean blocks behind a loss
    uint64_t lostStood;      // stand-ins written for blocks lost
    uint64_t behindStood;    // ... for lean blocks behind a loss
    uint32_t copiedBlocks;   // block times of the frames copied
    bool inputEnded;         // the input ended inside a frame
    FILE* ts;
};

// The block times of a frame (or the rest of them) without their blocks.
void loseBlocks(Extraction& ex, uint32_t n) {
    ex.pendingLost += n;
    if (n > 0) ex.afterLoss = true;
}

// A silent block for the next block time. Before the first fat block the reader has no settings:
// the stand-in is a fat block with those of `fat`, the fat block about to be written; after it a
// lean block that takes every band of the record to silence and keeps its transient.
void writeStandIn(Extraction& ex, const TessorFrame& fat) {
    const TessorFrame& from = ex.fatWritten ? ex.record : fat;
    TessorFrame w{};
    w.channels = from.channels;
    w.bands = from.bands;
    w.quant = from.quant;
    w.shortBlocks = from.shortBlocks;
    uint8_t block[tsMaxBlock];
    int length = 0;
    if (!ex.fatWritten) {
        WriteFatTessorBlock(&w, block, &length);
        ex.record = TessorFrame{};
    } else {
        w.transient = from.transient;
        w.transientQuarter = from.transientQuarter;
        w.blockCount = from.blockCount;
        for (int ch = 0; ch < 2; ++ch)
            for (int b = 0; b < 8; ++b) w.prevBandEnergy[ch][b] = from.bandEnergy[ch][b] / std::max(from.quantStep, 1);
        WriteLeanTessorBlock(&w, block, &length);
    }
    if (length == 0) return;
    ReadTessorBlock(block, size_t(length), &ex.record);
    std::fwrite(block, 1, size_t(length), ex.ts);
}

// Writes one block of a frame, read as the stream's reader reads it: a lean block behind a loss
// becomes a stand-in, a block the reader refuses is lost; the stand-ins waiting go before a fat
// block.
void putBlock(Extraction& ex, const uint8_t* p, uint32_t length) {
    const bool fat = p[0] == tsSync[0];
    if (!fat && ex.afterLoss) {
        ++ex.pendingBehind;
        return;
    }
    TessorFrame next = ex.fatWritten ? ex.record : TessorFrame{};
    const BlockRead r = ReadTessorBlock(p, length, &next);
    if (r.result != BlockResult::ok || r.pastEnd) return loseBlocks(ex, 1);
    for (uint64_t i = ex.pendingLost + ex.pendingBehind; i > 0; --i) writeStandIn(ex, next);
    ex.lostStood += ex.pendingLost;
    ex.behindStood += ex.pendingBehind;
    ex.pendingLost = ex.pendingBehind = 0;
    std::fwrite(p, 1, length, ex.ts);
    ex.record = next;
    ex.fatWritten = true;
    if (fat) ex.afterLoss = false;
}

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
    const uint64_t taken = ex.blocks - before;
    if (taken == 0) ex.gap = true;
    if (taken < ex.blocksPerFrame) loseBlocks(ex, uint32_t(ex.blocksPerFrame - taken));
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
        putBlock(ex, p, length);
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
            if (ex.copying) ex.copiedBlocks += ex.blocksPerFrame;
            ++(ex.copying ? ex.copied : ex.broken);
            loseBlocks(ex, ex.blocksPerFrame);
            continue;
        }
        if (result != mp3WalkFrame) return result >= 0;
        const Mp3WalkFrame& f = ex.frame;
        const bool claimed = f.offset >= ex.copyStart && f.offset < ex.copyUntil && f.offset < ex.copyStop;
        if (ex.copying && copiedFrame(ex, f)) {
            if (claimed)
                ex.copyUntil = mp3FrameClaim(&ex.input, f.offset + ex.tapeDelta, f.header.frameLength,
                                             ex.copyUntil + ex.tapeDelta) -
                               ex.tapeDelta;
            // Its blocks were lost: the next frame's lean block may carry any counter.
            ++ex.copied;
            ex.copiedBlocks += ex.blocksPerFrame;
            ex.gap = true;
            loseBlocks(ex, ex.blocksPerFrame);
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
        if (n < want) {
            ex.inputEnded = true;
            return false;
        }
    }
    return drainFrames(ex);
}

// From the frame before the bytes just passed on, frames are copied (see copiedFrame), as far as
// `reach` bytes behind them at least.
void startCopy(Extraction& ex, uint32_t reach) {
    ex.copying = true;
    ex.baseSet = false;
    ex.copyStart = ex.walker.fed;
    ex.tapeDelta = ex.input.served - ex.walker.fed;
    ex.copyUntil = ex.copyStart + reach;
    ex.copyStop = UINT64_MAX;
}

// Bytes where a frame header should be that start none. An ID3v2 tag with frames behind it joins
// two streams: the side stream goes on there. Trailing tags end the stream. Other bytes are
// searched through for the next frame, as decoders go on; behind frames, twinet copied the frames
// around them (see copiedFrame). True when the stream goes on.
bool passNonFrame(Extraction& ex, const uint8_t h[4]) {
    uint32_t tagFrame = 0, claim = 0;
    if (uint32_t inner = innerTagLength(h, &ex.input, &tagFrame, &claim)) {
        mp3InputRequest(&ex.input, nullptr, inner - 4);
        ex.copyStop = ex.walker.fed;
        // A stray header in the tag claims bytes past it: twinet copied the frames around the tag
        // as around bytes skipped, and kept its tag frame in place (`inner` holds it).
        if (ex.frames > 0 && claim > inner - tagFrame) startCopy(ex, claim > inner ? claim - inner : 0);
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
    if (ex.frames > 0) startCopy(ex, reach);
    return found;
}

// The warnings about what the frames did not bring.
void reportLosses(const Extraction& ex) {
    reportResync(ex.skipped, ex.skips, ex.copied, ex.copiedBlocks);
    if (ex.broken > 0)
        std::fprintf(stderr, "Warning! %u MP3 frames dropped: their main data lay in bytes that are missing\n", ex.broken);
    if (ex.lostStood > 0)
        std::fprintf(stderr,
                     "Warning! %llu Tessor blocks missing, and %llu behind them that build on them: silent blocks "
                     "stand in their place\n",
                     static_cast<unsigned long long>(ex.lostStood), static_cast<unsigned long long>(ex.behindStood));
}

}  // namespace

int extractSideStream(FILE* mp3, FILE* ts, const char* name) {
    Extraction ex;  // about 22 KB
    std::memset(&ex, 0, sizeof ex);
    ex.ts = ts;
    ex.counter = -1;
    ex.copyStop = UINT64_MAX;
    mp3InputOpen(&ex.input, mp3, nullptr);
    ex.input.tape = ex.tape;
    ex.input.tapeSize = sizeof ex.tape;
    mp3WalkerInit(&ex.walker);

    bool damaged = false;
    bool cutBehindMainData = false;
    bool cutInMainData = false;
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
        Mp3Header head;
        mp3ParseHeader(h, &head);
        // A frame whose side information no decoder takes (a granule that switches windows with
        // block_type 0), whose main data runs past its area, or that reaches back into main data
        // that is not there away from the start (or a gap) is no frame to twinet either: it
        // searched on for the next frame behind that side information, and kept its bytes in
        // place. So does the extraction.
        uint8_t si[2 + 32];
        const uint32_t siWanted = head.areaOffset - 4;
        const uint32_t siGot = mp3InputRequest(&ex.input, si, siWanted);
        Mp3SideInfo side;
        if (siGot == siWanted) {
            const bool refused = mp3ParseSideInfo(&head, si + (head.crc ? 2 : 0), &side) != 0;
            const Mp3Placement place = mp3PlaceMainData(&head, &side, mp3WalkerUnread(&ex.walker));
            if (refused || place == Mp3Placement::runsPast ||
                (place == Mp3Placement::reachesBack && ex.sinceGap >= gapReach)) {
                if (passNonFrame(ex, h)) continue;
                break;
            }
        }
        if (ex.frames == 0) ex.blocksPerFrame = tsBlocksPerFrameAt(head.samplerate);
        mp3WalkerFeed(&ex.walker, h, 4);
        mp3WalkerFeed(&ex.walker, si, siGot);
        ++ex.sinceGap;
        if (!feedFrame(ex)) {
            // A last frame cut behind its main data (shine's, and twinet's copy of it, which
            // carries fill there) can hold all it carried; its bytes tell below. One cut inside
            // its main data carries no blocks: twinet copies such a frame of its input as it
            // came, without them (shine's short last frame), and decoders drop it. The frames
            // before it have all their bytes.
            cutBehindMainData = ex.inputEnded && mp3WalkerMainDataIn(&ex.walker);
            cutInMainData = ex.inputEnded && !cutBehindMainData && mp3WalkerSideInfoIn(&ex.walker);
            damaged = !cutBehindMainData && !cutInMainData;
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
    reportLosses(ex);
    if (cutInMainData)
        std::fprintf(stderr, "Warning! MP3 frame %u, the last, is cut short inside its main data: no Tessor blocks are taken from it\n",
                     ex.frames + 1);
    if (ex.blocks == 0) {
        std::fprintf(stderr, "Error: \"%s\" carries no Tessor side stream\n", name);
        return 1;
    }
    return 0;
}
