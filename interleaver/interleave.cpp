#include "interleave.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "framewriter.h"
#include "progress.h"
#include "tags.h"

uint32_t bruse[16];

namespace {

// Bytes of one frame's buffers: more than a frame's main data can be (511 bytes reached back plus
// the largest frame, 1441 bytes, less its header and side information: 1931); three side-stream
// blocks of at most 63 bytes. The capture buffer is cleared for every frame, so it is kept small.
constexpr uint32_t mainBufferSize = 2048;
constexpr uint32_t sideBufferSize = 3 * tsMaxBlock;

// Frames held back before they are written, so that a frame can leave room for large ones that
// follow (see requiredRoom). An MP3 at its largest bit rate chains its reservoir over many frames:
// 16 frames were too few for white noise at 320 kbit/s, 64 for some pink noise at 44100 Hz;
// 256 (6.7 s at 44100 Hz, about 1.1 MB) held every such stream tried.
constexpr uint32_t lookAhead = 256;

// Side-stream scanner state: the counter the next lean block must carry; -1 until a fat block has
// been read, so that a stream must start with one.
struct Scanner {
    int32_t counter = -1;
} scan;

// What the writer needs of a parsed frame besides its data.
struct FrameHead {
    uint8_t header[4];
    uint8_t sideInfo[32];
    uint32_t sideInfoLength;
    uint32_t version;
    uint32_t samplerate;
};

// Frames parsed but not yet written, oldest first, in a ring of lookAhead slots. The ring is
// larger than a core's cache, so a frame's bytes lie together at the start of its slot.
struct PendingFrame {
    FrameHead head;
    uint32_t mainLength;
    uint32_t sideLength;
    uint32_t blocks;  // side-stream blocks in `side`
    uint32_t cut;     // bytes this frame lacks: the input ended inside it
    bool afterTag;    // the first frame behind a tag between joined streams
    bool resumed;     // the first frame written again behind frames copied from the input: the
                      // bytes it reaches back into are out already (see copyFrame)
    bool firstBehind; // ... and the first frame behind the bytes skipped
    uint64_t rawAt;   // input position of its header (on the tape)
    uint8_t side[sideBufferSize];
    uint8_t mainData[mainBufferSize];
};

struct Run {
    Mp3Input input;   // the MP3 input behind its leading tags
    XingWriter xing;  // the header frame of the output, when one is written
    // The capture of the frame being parsed, cleared for every frame: one buffer that stays in
    // the cache, of which only the bytes captured are copied into the frame's slot.
    uint8_t capture[mainBufferSize];
    PendingFrame pending[lookAhead];
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t carry = 0;   // bytes left free at the end of the last frame written
    uint32_t frames = 0;  // frames written
    uint32_t droppedBlocks = 0;  // side-stream blocks no frame had room for
    uint32_t droppedFrames = 0;  // ... in that many frames
    uint32_t cutBlocks = 0;      // blocks read for a frame cut short, which carries none
    bool tagPassed = false;      // the next frame parsed is the first behind a tag
    uint64_t tagBytes = 0;       // bytes of the tags written between frames
    // The input's bytes behind the main data of the last frame before a tag, up to the end of its
    // area (the last 511 of them at most).
    uint8_t tail[512];
    uint32_t tailLength = 0;
    // Around bytes skipped in the middle of the stream, frames go out as the input has them (see
    // copyFrame): from the last frame before those bytes up to the first frame behind them whose
    // main data lies behind them and reaches into its own area.
    bool copying = false;
    // Frames whose header lies before this input position are copied: the bytes skipped claim
    // them (see mp3InputResync's reach).
    uint64_t copyUntil = 0;
    // Where those bytes end: the frames from there to copyUntil are searched for stray headers in
    // turn, each once all its bytes are in (see mp3FrameClaim), before the next frame is judged.
    uint64_t copyStart = 0;
    bool scanPending = false;
    uint64_t scanAt = 0;     // the header of the frame to search
    uint32_t scanLength = 0;
    bool areasCounted = false;    // a frame parsed behind copyUntil started the count:
    uint32_t areasSinceSkip = 0;  // main-data areas from that frame's on
    // The frames copied behind the bytes skipped wait on the tape, input positions copyAt to
    // copyEnd, for the frame that ends the copy (see flushCopied).
    bool copyHeld = false;
    uint64_t copyAt = 0, copyEnd = 0;
    uint32_t copiedFrames = 0;    // frames copied
    uint32_t copiedBlocks = 0;    // ... whose blocks are lost
    uint64_t headerAt = 0;        // input position of the header of the frame parsed last
    bool skippedLast = false;     // bytes were skipped right before the frame parsed next
    // The input's newest bytes (Mp3Input::tape): more than the frames held can span (up to 10
    // frames refused behind the bytes skipped, and those whose main data reaches across them).
    uint8_t tape[1u << 15];
    // The frames held, taken off the tape when a frame ends the copy: it may be written long
    // after (see writeOldest).
    uint8_t copied[1u << 15];
    uint32_t copiedLength = 0;
    bool copiedTaken = false;
} run;

// One scanner for the run and for counting what is left after it; `report` says whether the
// failures are printed.
int scanBlock(FILE* ts, uint8_t* buf, uint32_t* blocksPerFrame, bool report) {
    int first = std::fgetc(ts);
    if (first == EOF) return 0;
    if (first == tsSync[0]) {
        buf[0] = tsSync[0];
        size_t got = std::fread(buf + 1, 1, tsFatHeader - 1, ts);
        // The bits above the length (syncCount) are 0 in every stream the encoder writes.
        int length = got == tsFatHeader - 1 ? buf[4] & tsLengthMask : 0;
        if (length < tsFatHeader || std::memcmp(buf + 1, tsSync + 1, 3) != 0 || (buf[4] & ~tsLengthMask) != 0) {
            if (report) std::fprintf(stderr, "Error in the Tessor bitstream\n");
            return 0;
        }
        size_t body = std::fread(buf + tsFatHeader, 1, length - tsFatHeader, ts);
        // A block too short to hold the shortBlocks byte leaves the count as it was.
        if (tsFatHeader + body > tsShortBlocksByte) *blocksPerFrame = tsBlocksPerFrame(buf[tsShortBlocksByte]);
        if (body < size_t(length - tsFatHeader)) {
            if (report) std::fprintf(stderr, "Error in the Tessor bitstream\n");
            return 0;
        }
        scan.counter = tsFirstCounter;
        return length;
    }
    int length = first & tsLengthMask;
    if (tsCounterOf(uint8_t(first)) != scan.counter || length < tsMinLean) {
        if (report)
            std::fprintf(stderr, "Error in the Tessor bitstream (%02x, %u)\n", unsigned(first),
                         unsigned(scan.counter));
        return 0;
    }
    buf[0] = uint8_t(first);
    if (std::fread(buf + 1, 1, length - 1, ts) < size_t(length - 1)) {
        if (report) std::fprintf(stderr, "Error in the Tessor bitstream\n");
        return 0;
    }
    scan.counter = tsNextCounter(scan.counter);
    return length;
}

FrameHead headOf(const Mp3Stream* stream) {
    FrameHead head;
    std::memcpy(head.header, stream->header, 4);
    std::memcpy(head.sideInfo, stream->sideInfo, sizeof head.sideInfo);
    head.sideInfoLength = uint32_t(stream->sideInfoLength);
    head.version = stream->version;
    head.samplerate = stream->samplerate;
    return head;
}

// Bytes of a Layer III frame at bit-rate index i, without padding.
uint32_t frameSize(const FrameHead& head, int i) { return mp3FrameSize(head.version, head.samplerate, uint32_t(i)); }

FrameShape shapeOf(const FrameHead& head, uint32_t mainLength, uint32_t sideLength) {
    return {head.version, head.samplerate, head.sideInfoLength, mainLength, sideLength};
}

// Bytes of a frame cut short that arrived, header included, at its bit rate (*frame bytes in all).
uint32_t cutFramePresent(const FrameHead& head, uint32_t missing, uint32_t* frame) {
    const uint32_t index = head.header[2] >> 4;
    const bool padding = (head.header[2] >> 1) & 1;
    *frame = frameSize(head, int(index)) + (padding ? 1 : 0);
    const uint32_t fixed = 4 + head.sideInfoLength;
    return *frame > fixed + missing ? *frame - missing : fixed;
}

// The input's main_data_begin of a frame.
uint32_t inputMainDataBegin(const FrameHead& head) {
    const uint8_t* si = head.sideInfo;
    return head.version > 19 ? si[0] : uint32_t(si[0]) << 1 | si[1] >> 7;
}

// Bytes of a cut frame's main data to put before it, in the free space of the frames before: what
// the bytes there cannot hold, as far as the input's main data lay before it, so that as much of
// the main data is missing as in the input.
uint32_t cutFrameReach(const FrameHead& head, uint32_t mainLength, uint32_t missing) {
    uint32_t frame;
    const uint32_t room = cutFramePresent(head, missing, &frame) - 4 - head.sideInfoLength;
    return std::min(mainLength > room ? mainLength - room : 0, inputMainDataBegin(head));
}

// A frame that the end of the input cut short goes out as it came: at its bit rate, lacking as
// many bytes, and without side bytes, so that players take it as they take the input's (mpg123 and
// madplay drop it, ffmpeg reads it to its end, with the main data the input has there). What of
// its main data the bytes there cannot hold starts in the free space before it, which the frame
// before leaves for it, as far as the input's did (see cutFrameReach); the rest of that space is
// fill. Returns 0: nothing follows.
uint32_t writeCutFrame(const FrameHead& head, FILE* out, const uint8_t* mainData, uint32_t mainLength,
                       uint32_t carry, uint32_t missing) {
    FrameBytes bytes(out);
    const uint32_t back = std::min(carry, cutFrameReach(head, mainLength, missing));
    bytes.fill(carry - back);
    bytes.put(mainData, back);
    uint32_t frame;
    uint32_t present = cutFramePresent(head, missing, &frame);
    const uint32_t fixed = 4 + head.sideInfoLength;
    // Main data that reaches the end of the bytes there gets one fill byte behind it where the
    // frame still lacks bytes then: it tells a reader that the frame carries no blocks. Decoders
    // take the frame as before: it is still cut short, and its main data is whole.
    if (mainLength - back == present - fixed && present + 1 < frame) ++present;
    const uint32_t m = std::min(mainLength - back, present - fixed);
    const uint32_t index = head.header[2] >> 4;
    ++bruse[index];
    uint8_t header[4];
    combinedHeader(head.header, index, (head.header[2] >> 1) & 1, header);
    putFrameStart(bytes, header, head.sideInfo, shapeOf(head, mainLength, 0), back);
    bytes.put(mainData + back, m);
    bytes.fill(present - fixed - m);
    bytes.flush();
    return 0;
}

// What became of a frame's side bytes and how the frame ends.
struct FrameFate {
    uint32_t cut = 0;          // in: bytes the input's frame lacks, cut short by the end of the file
    bool carriedOut = false;   // in: the bytes it carries into the frame before are out already
    bool sideDropped = false;  // out: no bit rate held its side bytes; all of them were dropped
    bool mainDropped = false;  // out: not even all of the main data fitted
};

// One combined frame, laid out by the frame writer; returns the bytes it leaves free.
uint32_t writeFrame(const FrameHead& head, FILE* out, const uint8_t* mainData, uint32_t mainLength,
                    const uint8_t* side, uint32_t sideLength, uint32_t carry, FrameRoom room, FrameFate* fate) {
    if (fate->cut) return writeCutFrame(head, out, mainData, mainLength, carry, fate->cut);
    const FrameShape shape = shapeOf(head, mainLength, sideLength);
    const FramePlan plan = planFrame(shape, carry, room);
    fate->sideDropped = plan.sideDropped;
    fate->mainDropped = plan.mainDropped > 0;
    if (plan.mainDropped > 0) std::fprintf(stderr, "WARNING! Dropping MP3 bits (too big bitrate)\n");
    ++bruse[plan.index];
    FrameBytes bytes(out);
    if (fate->carriedOut) bytes.skip = plan.outOfReach + plan.carry;
    writePlannedFrame(bytes, plan, head.header, head.sideInfo, shape, mainData, side);
    return plan.next;
}

PendingFrame& pendingAt(uint32_t i) { return run.pending[(run.first + i) % lookAhead]; }

// Bytes the oldest pending frame must leave free so that the frames held behind it fit without
// losing data (see requiredFrameRoom).
FrameRoom requiredRoom() {
    return requiredFrameRoom(run.count, [](uint32_t i) {
        const PendingFrame& f = pendingAt(i);
        return shapeOf(f.head, f.mainLength, f.sideLength);
    });
}

void flushCopied(FILE* out, uint32_t carried = 0, const uint8_t* tail = nullptr, uint32_t tailLength = 0);

// Before the frame that ends a copy: the frames copied go out, the bytes behind its main data in
// their areas taken by its side bytes and fill, as the frame carries them.
void flushBeforeResumed(FILE* out, const PendingFrame& f, FrameRoom room) {
    const FramePlan plan = planFrame(shapeOf(f.head, f.mainLength, f.sideLength), run.carry, room);
    uint8_t tail[512];
    const uint32_t length = plan.carry - plan.mainCarried;
    std::memcpy(tail, f.side, plan.sideCarried);
    std::memset(tail + plan.sideCarried, tsFillByte, length - plan.sideCarried);
    flushCopied(out, plan.carry, tail, length);
}

// Writes the oldest frame held back, leaving at least `wanted` bytes free at its end where the
// largest bit rate allows that besides the room the frames behind it need.
void writeOldest(FILE* out, uint32_t wanted = 0) {
    const PendingFrame& f = pendingAt(0);
    FrameRoom room = requiredRoom();
    // A decoder that drops the tag in front of this frame together with the frame (ffmpeg takes
    // them for one packet) reads the next frame's main data from where the input had it: the
    // next frame reaches back exactly as far as in the input, into the bytes before the tag
    // where this one does not hold it (see writeInnerTag). So does one that reads bytes skipped
    // as the end of the frame before them: it fails on the first frame behind them, keeps nothing
    // of its area, and reads the next frame's main data from what it held before. Not where the
    // frames behind need more room.
    uint32_t exactly = UINT32_MAX;
    if ((f.afterTag || f.firstBehind) && run.count > 1 && room.full <= inputMainDataBegin(pendingAt(1).head)) {
        exactly = inputMainDataBegin(pendingAt(1).head);
        wanted = std::max(wanted, exactly);
    }
    // A frame cut short behind this one holds only part of its main data itself.
    if (run.count > 1 && pendingAt(1).cut) {
        const PendingFrame& cut = pendingAt(1);
        wanted = std::max(wanted, cutFrameReach(cut.head, cut.mainLength, cut.cut));
    }
    room.full = std::max(room.full, wanted);
    if (f.resumed) flushBeforeResumed(out, f, room);
    if (run.frames == 0 && (xingWanted || run.input.hasTagFrame))
        xingBegin(&run.xing, out, f.head.header, &run.input);
    // The frame's header follows the bytes that fill the end of the previous frame.
    // The header frame counts audio bytes only: tags between the frames are not counted.
    const long ahead = f.resumed ? 0 : long(run.carry);
    if (run.xing.active) xingFrame(&run.xing, std::ftell(out) + ahead - long(run.tagBytes));
    FrameFate fate;
    fate.cut = f.cut;
    fate.carriedOut = f.resumed;
    run.carry = writeFrame(f.head, out, f.mainData, f.mainLength, f.side, f.sideLength, run.carry, room, &fate);
    if (run.carry > exactly) {
        flushmp3ts(out, run.carry - exactly);
        run.carry = exactly;
    }
    if (fate.sideDropped) run.droppedBlocks += f.blocks, ++run.droppedFrames;
    if (f.cut) run.cutBlocks += f.blocks;
    ++run.frames;
    run.first = (run.first + 1) % lookAhead;
    --run.count;
}

// Writes a frame as the input has it: `length` bytes (fewer where the input ended inside it).
void writeRawFrame(FILE* out, const uint8_t* bytes, uint32_t length) {
    if (run.frames == 0 && (xingWanted || run.input.hasTagFrame)) xingBegin(&run.xing, out, bytes, &run.input);
    if (run.xing.active) xingFrame(&run.xing, std::ftell(out) - long(run.tagBytes));
    std::fwrite(bytes, 1, length, out);
    ++bruse[bytes[2] >> 4];
    ++run.frames;
    ++run.copiedFrames;
}

// Takes bytes from input position `at` off the tape; returns how many it still held.
uint32_t fromTape(uint64_t at, uint32_t length, uint8_t* to) {
    const Mp3Input& in = run.input;
    if (at > in.served || in.served - at > in.tapeSize) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, in.served - at));
    for (uint32_t i = 0; i < n; ++i) to[i] = in.tape[(at + i) & (in.tapeSize - 1)];
    return n;
}

// Takes the frames held off the tape.
void takeCopiedOffTape() {
    run.copiedLength = fromTape(run.copyAt, uint32_t(run.copyEnd - run.copyAt), run.copied);
    run.copiedTaken = true;
}

// Puts `length` bytes at the end of the main-data areas of the `count` frames at `starts` in
// `bytes` (n bytes in all), the last area last.
void patchAreas(uint8_t* bytes, uint32_t n, const uint32_t* starts, uint32_t count, const uint8_t* tail,
                uint32_t length) {
    for (uint32_t i = count; i-- > 0 && length > 0;) {
        Mp3Header head;
        if (!mp3ParseHeader(bytes + starts[i], &head)) return;
        const uint32_t end = std::min(starts[i] + head.frameLength, n);
        const uint32_t area = starts[i] + head.areaOffset;
        const uint32_t k = area < end ? std::min(length, end - area) : 0;
        std::memcpy(bytes + end - k, tail + length - k, k);
        length -= k;
    }
}

// The frames copied and held go out. When a frame ends the copy, the last `carried` bytes of
// their areas are what it reaches back into: its main data, which they hold as in the input, and
// behind it `tail` (its side bytes and fill, the last tailLength of those bytes) instead of what
// the input had there, which no decoder reads (the frames behind are written anew).
void flushCopied(FILE* out, uint32_t carried, const uint8_t* tail, uint32_t tailLength) {
    if (!run.copyHeld) return;
    run.copyHeld = false;
    uint8_t* bytes = run.copied;
    if (!run.copiedTaken) takeCopiedOffTape();
    run.copiedTaken = false;
    const uint32_t n = run.copiedLength;
    uint32_t starts[64];
    uint32_t count = 0;
    for (uint32_t pos = 0; pos + 4 <= n && count < 64;) {
        const uint32_t length = mp3FrameLength(bytes + pos);
        if (length == 0) break;
        starts[count++] = pos;
        pos += length;
    }
    if (tail && tailLength <= carried) patchAreas(bytes, n, starts, count, tail, tailLength);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t end = i + 1 < count ? starts[i + 1] : n;
        writeRawFrame(out, bytes + starts[i], end - starts[i]);
    }
}

// The parser stopped at bytes that are no frame, behind `parsed` frames: those bytes stay where
// they are, and so does every frame whose main data a decoder may read across them, so that
// decoders meet them as in the input, whatever they make of them. The last frame before them goes
// out as it came, and the frame before that leaves exactly the room it reaches back into, holding
// the input's bytes there (its main data and what lay behind it). The bytes of the header that
// failed follow; the search for the next frame writes the rest.
// The last frame pending goes out as it came, the frames before it first; the one before it
// leaves exactly the room it reaches back into, holding the input's bytes there.
void copyLastPending(FILE* out) {
    const PendingFrame& last = pendingAt(run.count - 1);
    if (last.resumed) {
        // It ended a copy and is the only frame pending: the frames copied before it go out as
        // they came too, and it reaches back into them as in the input.
        flushCopied(out);
        run.carry = 0;
    }
    const uint32_t back = last.resumed ? 0 : inputMainDataBegin(last.head);
    while (run.count > 2) writeOldest(out);
    if (run.count == 2) writeOldest(out, back);
    const uint32_t kept = std::min(run.carry, back);
    flushmp3ts(out, run.carry - kept);
    // The reservoir up to the end of its area: its main data, then the input's bytes behind it.
    uint8_t before[512];
    const uint32_t m = std::min(last.mainLength, back);
    std::memcpy(before, last.mainData, m);
    const uint32_t t = std::min(back - m, run.tailLength);
    std::memcpy(before + m, run.tail, t);
    std::memset(before + m + t, tsFillByte, back - m - t);
    std::fwrite(before + back - kept, 1, kept, out);
    run.carry = 0;
    uint8_t raw[2048];
    const uint32_t n = fromTape(last.rawAt, mp3FrameLength(last.head.header), raw);
    if (n >= 4) writeRawFrame(out, raw, n);
    run.copiedBlocks += last.blocks;
    run.first = (run.first + 1) % lookAhead;
    --run.count;
}

void beginCopy(FILE* out, uint64_t failedAt) {
    if (run.copying) flushCopied(out);
    if (!run.copying && run.count > 0) copyLastPending(out);
    uint8_t failed[4 + 2 + 32];  // header, CRC and side information at most
    const uint32_t n = fromTape(failedAt, uint32_t(std::min<uint64_t>(run.input.served - failedAt, sizeof failed)), failed);
    std::fwrite(failed, 1, n, out);
    run.tagBytes += n;
    run.copying = true;
    run.areasCounted = false;
    run.areasSinceSkip = 0;
}

// While copying: true when the frame just parsed ends the copy: its main data lies behind the
// bytes skipped, so that it goes out reaching back into the copied bytes as in the input, with
// its side bytes behind its main data there (see flushCopied).
bool resumesAfterCopy(const Mp3Stream* stream) {
    if (run.headerAt < run.copyUntil) return false;
    if (!run.areasCounted) run.areasCounted = true, run.areasSinceSkip = 0;
    return stream->main_data_begin <= run.areasSinceSkip;
}

}  // namespace

void readtsReset() { scan = Scanner{}; }

int readts(FILE* ts, uint8_t* buf, uint32_t* blocksPerFrame) {
    return scanBlock(ts, buf, blocksPerFrame, true);
}

uint32_t request(void* handle, uint8_t* buffer, uint32_t count) {
    FILE* f = static_cast<FILE*>(handle);
    if (buffer) return uint32_t(std::fread(buffer, 1, count, f));
    if (std::fseek(f, long(count), SEEK_CUR) != 0) {
        // A pipe cannot seek: read the bytes and drop them.
        uint8_t junk[256];
        for (uint32_t left = count; left > 0;) {
            size_t n = std::fread(junk, 1, std::min<uint32_t>(left, sizeof junk), f);
            if (n == 0) break;
            left -= uint32_t(n);
        }
    }
    return count;
}

void flushmp3ts(FILE* out, uint32_t count) {
    FrameBytes bytes(out);
    bytes.fill(count);
    bytes.flush();
}

uint32_t writemp3ts(Mp3Stream* stream, FILE* out, const uint8_t* mainData, uint32_t mainLength,
                    const uint8_t* side, uint32_t sideLength, uint32_t carry) {
    FrameFate fate;
    uint32_t next = writeFrame(headOf(stream), out, mainData, mainLength, side, sideLength, carry, FrameRoom{}, &fate);
    if (fate.sideDropped && !fate.mainDropped) std::fprintf(stderr, "Warning! Dropping Tessor bits (too big bitrate)\n");
    return next;
}

void printBitrateHistogram(FILE* out, uint32_t version, uint32_t frames) {
    const int* kbps = bitrates[version > 19 ? 1 : 0][3];
    uint32_t max = 0;
    uint64_t total = 0;
    for (int i = 1; i <= 14; ++i) {
        max = std::max(max, bruse[i]);
        total += uint64_t(bruse[i]) * uint64_t(kbps[i]);
    }
    int width = 1;
    for (uint32_t threshold : {9u, 99u, 999u, 9999u, 99999u, 999999u})
        if (max > threshold) ++width;
    char bar[80];
    for (int i = 1; i <= 14; ++i) {
        // No frame written: every bar is empty.
        uint64_t length = max ? uint64_t(72 - width) * bruse[i] / max : 0;
        std::memset(bar, '*', length);
        bar[length] = '\0';
        std::fprintf(out, "%3i [%*i] %s\n", kbps[i], width, int(bruse[i]), bar);
    }
    std::fprintf(out, "average: %.1f kbps\n", frames ? double(total) / double(frames) : 0.0);
}

namespace {

// Where the parsing of the MP3 stopped, besides its plain end.
struct Stops {
    uint8_t trailer[4];
    bool hasTrailer = false;
    bool unreadable = false;  // a frame whose main data the parser refused
    uint64_t skipped = 0;     // bytes dropped while searching for frames
    uint32_t skips = 0;       // ... in that many places
    uint32_t sinceGap = 0;    // frames parsed or dropped since the start or the last bytes skipped
    uint32_t brokenFrames = 0;  // frames there whose main data is missing, dropped
};

// Frames behind the start or a gap that can reach back before it: main_data_begin reaches at most 511 bytes, and
// the smallest main-data area of a frame that carries any holds more than 60.
constexpr uint32_t gapReach = 10;

// An ID3 tag between two joined streams goes out where it stood: the frames before it are
// written, their free space is filled, and the frame behind it starts a new reservoir, as it did in
// the input. A decoder that stumbles over the tag, as ffmpeg does, drops it with the frame behind
// it and reads the main data of the next frame from what it holds of the last frame before the
// tag: so that frame's area ends in the input's bytes there, behind its side bytes and, unless
// they are a frame's whole group (a reader takes that many blocks and stops), behind fill enough
// to tell a reader that no block follows.
void writeInnerTag(const uint8_t bytes[4], uint32_t length, FILE* out, uint32_t blocksPerFrame) {
    while (run.count > 1) writeOldest(out);
    const bool complete = run.count == 1 && pendingAt(0).blocks == blocksPerFrame;
    const uint32_t fence = complete ? 0 : tsFillRun;
    if (run.count == 1) writeOldest(out, run.tailLength + fence);
    const uint32_t kept = run.carry > fence ? std::min(run.carry - fence, run.tailLength) : 0;
    flushmp3ts(out, run.carry - kept);
    std::fwrite(run.tail + run.tailLength - kept, 1, kept, out);
    run.carry = 0;
    std::fwrite(bytes, 1, 4, out);
    uint64_t missing = 0;
    passBytes(&run.input, out, length - 4, &missing);
    run.tagBytes += length - missing;
    run.tagPassed = true;
}

// The tag frame of the second of two joined files stays where it is: players meet it as a frame
// (mpg123 plays it as one), and the header frame counts it.
void writeTagFrame(uint32_t length, FILE* out) {
    if (length == 0) return;
    // A decoder that drops the tag with the frame behind it drops this frame: the audio frames
    // behind it are read as any others.
    run.tagPassed = false;
    if (run.xing.active) xingFrame(&run.xing, std::ftell(out) - long(run.tagBytes));
    passBytes(&run.input, out, length);
}

// A stray header in an inner tag of `inner` bytes (its tag frame included) claims `claim` bytes
// from the tag's start, past the tag: a decoder that takes it for a frame reads on into what
// follows, and meets the frames there as the input has them only where they keep their place.
// The tag is passed as bytes skipped are (see beginCopy): the last frame before it goes out as it
// came, the tag and its tag frame stay in place, and the frames behind go out as the input has
// them as far as the claim reaches, and on up to the first frame whose main data lies behind
// them (see resumesAfterCopy).
void copyAcrossTag(const uint8_t bytes[4], uint32_t inner, uint32_t tagFrame, uint32_t claim, FILE* out) {
    if (run.count > 0) copyLastPending(out);
    std::fwrite(bytes, 1, 4, out);
    passBytes(&run.input, out, inner - tagFrame - 4);
    run.tagBytes += inner - tagFrame;
    writeTagFrame(tagFrame, out);
    run.copying = true;
    run.skippedLast = true;
    run.copyStart = run.input.served;
    run.copyUntil = run.copyStart + (claim > inner ? claim - inner : 0);
    run.scanPending = false;
    run.areasCounted = false;
    run.areasSinceSkip = 0;
}

// The parser stopped at bytes that are no frame. An ID3 tag with frames behind it joins two
// streams: the tag is kept in place and the frames behind it are read on; trailing tags end the
// stream; other bytes are searched through for the next frame. True when the parsing goes on.
bool passNonFrame(Mp3Stream* stream, uint32_t parsed, Stops* stops, FILE* out, uint32_t blocksPerFrame) {
    if (run.copying) flushCopied(out);
    uint32_t tagFrame = 0, claim = 0;
    if (uint32_t inner = innerTagLength(stream->header, &run.input, &tagFrame, &claim)) {
        run.copying = false;
        const uint32_t reach = mp3MaxMainDataBegin(stream->version);
        run.tailLength = parsed > 0 ? bitsCopyUnread(&stream->mainData, run.tail, reach) : 0;
        if (parsed > 0 && claim > inner - tagFrame) {
            copyAcrossTag(stream->header, inner, tagFrame, claim, out);
            stream->state = mp3StateHeader;
            return true;
        }
        writeInnerTag(stream->header, inner - tagFrame, out, blocksPerFrame);
        writeTagFrame(tagFrame, out);
        stream->state = mp3StateHeader;
        return true;
    }
    if (isTrailingTag(stream->header, &run.input)) {
        stops->hasTrailer = true;
        std::memcpy(stops->trailer, stream->header, 4);
        return false;
    }
    bool found = false;
    // Bytes before the first frame are dropped; between frames they are kept (see beginCopy).
    if (parsed > 0) {
        run.tailLength = bitsCopyUnread(&stream->mainData, run.tail, mp3MaxMainDataBegin(stream->version));
        beginCopy(out, run.headerAt);
    }
    run.input.keepDropped = parsed > 0 ? out : nullptr;
    uint32_t reach = 0;
    const uint64_t dropped = mp3InputResync(&run.input, stream->header, parsed == 0, &found, &reach);
    run.input.keepDropped = nullptr;
    run.copyStart = run.input.served;
    run.copyUntil = run.copyStart + reach;
    run.scanPending = false;
    run.skippedLast = parsed > 0;
    if (parsed > 0) run.tagBytes += dropped - 4;
    stops->skipped += dropped;
    ++stops->skips;
    stream->state = mp3StateHeader;
    return found;
}

// Takes the side-stream blocks of one frame into f; false once the side stream gave it none.
bool takeSideBlocks(FILE* ts, PendingFrame& f, uint32_t samplerate, uint32_t* blocksPerFrame) {
    if (std::feof(ts)) return false;
    if (*blocksPerFrame == 0) *blocksPerFrame = tsBlocksPerFrameAt(samplerate);
    // A fat block read here decides for this frame already.
    for (uint32_t calls = 0; calls < *blocksPerFrame; ++calls) {
        int length = readts(ts, f.side + f.sideLength, blocksPerFrame);
        f.sideLength += uint32_t(length);
        if (length > 0) ++f.blocks;
    }
    return f.sideLength > 0;
}

// The side stream left after the last frame: blocks counted, not written.
void reportLeftOver(FILE* ts) {
    uint32_t leftOver = run.cutBlocks;
    uint32_t ignored = 0;
    uint8_t block[tsMaxBlock];
    // Each try takes at least one byte; the count gives up after a million of them, so that an
    // endless side stream (/dev/zero) cannot keep the run going.
    constexpr uint32_t maxTries = 1u << 20;
    uint32_t tries = 0;
    while (!std::feof(ts) && !std::ferror(ts) && tries < maxTries) {
        ++tries;
        if (scanBlock(ts, block, &ignored, false) > 0) ++leftOver;
    }
    if (leftOver > 0 && tries == maxTries)
        std::fprintf(stderr, "Warning! %u Tessor blocks or more left over after the last MP3 frame\n",
                     leftOver);
    else if (leftOver > 0)
        std::fprintf(stderr, "Warning! %u Tessor blocks left over after the last MP3 frame\n",
                     leftOver);
}

// The frame loop's state besides `run`.
struct Reading {
    Mp3Stream* stream;
    FILE* ts;
    FILE* out;
    long mp3Size;               // bytes of the MP3 input, -1 when it is no regular file
    Stops stops;
    uint32_t parsed = 0;        // frames parsed, for the progress line
    uint32_t blocksPerFrame = 0;  // 0 until a fat block or the first frame's rate decides
    uint32_t version = 0;
    bool sideOpen = true;       // false once the side stream gave a frame nothing
};

// A frame parsed goes out with its main data and side-stream blocks (held back, see writeOldest).
void takeFrame(Reading& r, PendingFrame& f, uint32_t cut) {
    Mp3Stream* stream = r.stream;
    f.head = headOf(stream);
    f.cut = cut;
    f.afterTag = run.tagPassed;
    run.tagPassed = false;
    ++r.stops.sinceGap;
    r.version = stream->version;
    ++r.parsed;
    const double seconds = double(r.parsed) * (r.version == 10 ? 1152 : 576) / stream->samplerate;
    if (ProgressDue(seconds))
        ProgressShow(seconds, r.mp3Size > 0 ? double(std::ftell(run.input.file)) / double(r.mp3Size) : -1.0);
    f.sideLength = 0;
    f.blocks = 0;
    // From the first frame without side-stream bytes on, the rest of the MP3 goes out without
    // any, so that no audio is lost.
    if (r.sideOpen) r.sideOpen = takeSideBlocks(r.ts, f, stream->samplerate, &r.blocksPerFrame);
    ++run.count;
}

// At the start of the input (a stream cut at its start) a frame can reach back into main data that
// is not there: decoders play it as silence. It goes out as a silent frame (side information all
// zero, no main data) with its side-stream blocks, and its area stays in the reservoir for the
// frames behind it.
void takeSilentFrame(Reading& r, PendingFrame& f) {
    ++r.stops.sinceGap;
    ++r.stops.brokenFrames;
    f.head = headOf(r.stream);
    std::memset(f.head.sideInfo, 0, sizeof f.head.sideInfo);
    f.mainLength = 0;
    f.cut = 0;
    f.afterTag = false;
    run.tagPassed = false;
    ++r.parsed;
    f.sideLength = 0;
    f.blocks = 0;
    if (r.sideOpen) r.sideOpen = takeSideBlocks(r.ts, f, r.stream->samplerate, &r.blocksPerFrame);
    ++run.count;
}

// While copying (see beginCopy), the frame read goes out as it came, once its bytes are all in;
// its side-stream blocks are taken and lost, so that the frames behind carry theirs.
void takeCopiedFrame(Reading& r, PendingFrame& f) {
    Mp3Stream* stream = r.stream;
    // The frames copied lie one behind the other, as far as the tape holds them.
    const uint64_t end = run.headerAt + mp3FrameLength(stream->header);
    if (run.copyHeld && end - run.copyAt > sizeof run.tape / 2) flushCopied(r.out);
    if (!run.copyHeld) run.copyAt = run.headerAt;
    run.copyHeld = true;
    run.copyEnd = end;
    Mp3Header head;
    if (run.areasCounted && mp3ParseHeader(stream->header, &head)) run.areasSinceSkip += head.mainArea;
    ++r.stops.sinceGap;
    ++r.parsed;
    r.version = stream->version;
    f.sideLength = 0;
    f.blocks = 0;
    if (r.sideOpen) r.sideOpen = takeSideBlocks(r.ts, f, stream->samplerate, &r.blocksPerFrame);
    run.copiedBlocks += f.blocks;
}

// Reads one frame and takes it; false when the loop ends.
bool readFrame(Reading& r) {
    if (run.count == lookAhead) writeOldest(r.out);
    Mp3Stream* stream = r.stream;
    PendingFrame& f = pendingAt(run.count);
    // A frame follows the one before right behind its bytes, else where the input goes on.
    const uint64_t headerAt =
        stream->state == mp3StateFrame ? run.headerAt + mp3FrameLength(stream->header) : run.input.served;
    bitsStartCopy(&stream->mainData, run.capture, mainBufferSize);
    const uint32_t padded = stream->mainData.padded;
    const int result = mp3DecodeFrame(stream);
    f.mainLength = bitsEndCopy(&stream->mainData);
    std::memcpy(f.mainData, run.capture, f.mainLength);
    run.headerAt = f.rawAt = headerAt;
    f.resumed = false;
    // Zeros read for missing bytes: the input ended inside this frame, or, when no frame
    // followed, in the rest of the one before.
    const uint32_t cut = stream->mainData.padded - padded;
    const bool behindSkip = run.skippedLast;
    run.skippedLast = false;
    if (result == 0 && run.copying && run.scanPending) {
        run.scanPending = false;
        run.copyUntil = mp3FrameClaim(&run.input, run.scanAt, run.scanLength, run.copyUntil);
    }
    if (result == 0 && run.copying && !resumesAfterCopy(stream)) {
        if (run.headerAt >= run.copyStart && run.headerAt < run.copyUntil) {
            run.scanPending = true;
            run.scanAt = run.headerAt;
            run.scanLength = mp3FrameLength(stream->header);
        }
        takeCopiedFrame(r, f);
        return true;
    }
    f.firstBehind = false;
    if (result == 0) {
        if (run.copying) {
            if (run.copyHeld) takeCopiedOffTape();
            f.resumed = true;
            f.firstBehind = behindSkip;
            run.carry = stream->main_data_begin;
            run.copying = false;
        }
        takeFrame(r, f, cut);
        return true;
    }
    if (cut && run.count > 0) pendingAt(run.count - 1).cut = cut;
    if (result == 1) return false;
    if (stream->state == mp3StateFailed) {
        if (!passNonFrame(stream, r.parsed, &r.stops, r.out, r.blocksPerFrame)) return false;
        r.stops.sinceGap = 0;
        return true;
    }
    // A frame that reaches back into main data that is not there, near the start or behind
    // bytes skipped. (A frame the end of the input cut short is no such frame.)
    if (stream->state == mp3StateFrame && r.stops.sinceGap < gapReach && cut == 0) {
        if (run.copying)
            takeCopiedFrame(r, f);
        else
            takeSilentFrame(r, f);
        return true;
    }
    // Further on, such a frame is damage (its main_data_begin changed): its bytes stay in place
    // and the search for the next frame goes on behind its side information, as for bytes that
    // start no frame.
    if (stream->state == mp3StateFrame && stream->reachedBack && cut == 0) {
        mp3DropFrameArea(stream);
        if (!passNonFrame(stream, r.parsed, &r.stops, r.out, r.blocksPerFrame)) return false;
        r.stops.sinceGap = 0;
        return true;
    }
    r.stops.unreadable = true;
    return false;
}

// The warnings of a run, after its last frame.
void reportStops(const Stops& stops) {
    reportResync(stops.skipped, stops.skips, run.copiedFrames, run.copiedBlocks);
    if (stops.brokenFrames > 0)
        std::fprintf(stderr, "Warning! %u MP3 frames written silent: their main data lay in bytes that are missing\n",
                     stops.brokenFrames);
    if (run.droppedBlocks > 0)
        std::fprintf(stderr, "Warning! Dropping Tessor bits (too big bitrate): %u blocks in %u frames\n",
                     run.droppedBlocks, run.droppedFrames);
    // The frames after a damaged one cannot be written; that must not pass unsaid.
    if (stops.unreadable)
        std::fprintf(stderr, "Warning! MP3 frame %u cannot be read; it and the rest of the MP3 are not written\n",
                     run.frames + 1);
}

// Puts the run's state back to its start.
void resetRun() {
    std::fill(std::begin(bruse), std::end(bruse), 0u);
    readtsReset();
    run.first = run.count = run.carry = run.frames = 0;
    run.droppedBlocks = run.droppedFrames = run.cutBlocks = 0;
    run.tagPassed = false;
    run.tagBytes = 0;
    run.tailLength = 0;
    run.copying = run.copyHeld = run.copiedTaken = run.scanPending = false;
    run.areasSinceSkip = run.copiedFrames = run.copiedBlocks = 0;
    run.headerAt = 0;
    run.skippedLast = false;
    run.xing.active = false;
}

}  // namespace

bool interleave(FILE* mp3, FILE* ts, FILE* out, FILE* histogram, const char* name) {
    resetRun();
    // Leading tags go out first, unchanged; a tag frame of the input is no audio.
    mp3InputOpen(&run.input, mp3, out);
    if (run.input.tagCut) {
        std::fprintf(stderr, "Error: the ID3v2 tag of the MP3 is longer than the file; nothing is interleaved\n");
        return false;
    }
    run.input.tape = run.tape;
    run.input.tapeSize = sizeof run.tape;

    mp3InitDecoder(std::malloc, std::free);
    Reading r;
    r.stream = mp3OpenStream(mp3InputRequest, &run.input);
    r.ts = ts;
    r.out = out;
    // A frame cut short by the end of the file is read with zeros for its missing bytes, as
    // decoders read it.
    if (r.stream) r.stream->mainData.padZeros = 1;
    struct stat st;
    r.mp3Size = fstat(fileno(mp3), &st) == 0 && S_ISREG(st.st_mode) ? long(st.st_size) : -1;
    ProgressBegin("twinet");
    while (r.stream && readFrame(r)) {
    }
    ProgressEnd();
    // A read error is said by the caller, not taken for a stream without frames.
    if (r.stream && r.parsed == 0 && !std::ferror(mp3)) {
        mp3CloseStream(r.stream);
        std::fprintf(stderr, "Error: \"%s\" is not an MP3 stream\n", name);
        return false;
    }
    if (run.copying) flushCopied(out);
    while (run.count > 0) writeOldest(out);
    flushmp3ts(out, run.carry);
    reportStops(r.stops);
    long audioEnd = std::ftell(out) - long(run.tagBytes);
    if (r.stops.hasTrailer) copyTrailingTags(r.stops.trailer, &run.input, out);
    xingFinish(&run.xing, out, audioEnd);
    if (r.stream) mp3CloseStream(r.stream);
    reportLeftOver(ts);
    printBitrateHistogram(histogram, r.version, run.frames);
    return true;
}
