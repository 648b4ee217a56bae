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

// A frame that the end of the input cut short goes out as it came: at its bit rate, lacking as
// many bytes, whole in itself (no reaching back) and without side bytes, so that players take it
// as they take the input's (mpg123 and madplay drop it, ffmpeg reads it to its end). The free
// space before it is fill. Returns 0: nothing follows.
uint32_t writeCutFrame(const FrameHead& head, FILE* out, const uint8_t* mainData, uint32_t mainLength,
                       uint32_t carry, uint32_t missing) {
    FrameBytes bytes(out);
    bytes.fill(carry);
    const uint8_t* in = head.header;
    const uint32_t index = in[2] >> 4;
    const bool padding = (in[2] >> 1) & 1;
    const uint32_t frame = frameSize(head, int(index)) + (padding ? 1 : 0);
    const uint32_t fixed = 4 + head.sideInfoLength;
    const uint32_t present = frame > fixed + missing ? frame - missing : fixed;
    const uint32_t m = std::min(mainLength, present - fixed);
    ++bruse[index];
    uint8_t header[4];
    combinedHeader(in, index, padding, header);
    putFrameStart(bytes, header, head.sideInfo, shapeOf(head, mainLength, 0), 0);
    bytes.put(mainData, m);
    bytes.fill(present - fixed - m);
    bytes.flush();
    return 0;
}

// What became of a frame's side bytes and how the frame ends.
struct FrameFate {
    uint32_t cut = 0;          // in: bytes the input's frame lacks, cut short by the end of the file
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

void writeOldest(FILE* out) {
    const PendingFrame& f = pendingAt(0);
    if (run.frames == 0 && (xingWanted || run.input.hasTagFrame))
        xingBegin(&run.xing, out, f.head.header, &run.input);
    // The frame's header follows the bytes that fill the end of the previous frame.
    if (run.xing.active) xingFrame(&run.xing, std::ftell(out) + long(run.carry));
    FrameFate fate;
    fate.cut = f.cut;
    run.carry = writeFrame(f.head, out, f.mainData, f.mainLength, f.side, f.sideLength, run.carry,
                           requiredRoom(), &fate);
    if (fate.sideDropped) run.droppedBlocks += f.blocks, ++run.droppedFrames;
    if (f.cut) run.cutBlocks += f.blocks;
    ++run.frames;
    run.first = (run.first + 1) % lookAhead;
    --run.count;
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

// An ID3v1 tag between two joined streams goes out where it stood: the frames before it are
// written, their free space is filled, and the frame behind it starts a new reservoir, as it did in
// the input (decoders that stumble over the tag, as ffmpeg does, then stumble the same way).
void writeInnerId3v1(const uint8_t bytes[4], FILE* out) {
    while (run.count > 0) writeOldest(out);
    flushmp3ts(out, run.carry);
    run.carry = 0;
    uint8_t tag[128];
    std::memcpy(tag, bytes, 4);
    const uint32_t got = mp3InputRequest(&run.input, tag + 4, sizeof tag - 4);
    std::fwrite(tag, 1, 4 + got, out);
}

// The parser stopped at bytes that are no frame. An ID3 tag with frames behind it joins two
// streams: an ID3v1 tag is kept in place, an ID3v2 tag dropped, and the frames behind it are read
// on; trailing tags end the stream; other bytes are searched through for the next frame. True
// when the parsing goes on.
bool passNonFrame(Mp3Stream* stream, uint32_t parsed, Stops* stops, FILE* out) {
    if (uint32_t inner = innerTagLength(stream->header, &run.input)) {
        uint32_t passed = 4;
        if (std::memcmp(stream->header, "TAG", 3) == 0) {
            writeInnerId3v1(stream->header, out);
            passed = 128;
        } else {
            std::fprintf(stderr, "Warning! ID3v2 tag after MP3 frame %u dropped; the frames behind it are kept\n",
                         parsed);
        }
        mp3InputRequest(&run.input, nullptr, inner - passed);
        stream->state = mp3StateHeader;
        return true;
    }
    if (isTrailingTag(stream->header, &run.input)) {
        stops->hasTrailer = true;
        std::memcpy(stops->trailer, stream->header, 4);
        return false;
    }
    bool found = false;
    stops->skipped += mp3InputResync(&run.input, stream->header, parsed == 0, &found);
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

}  // namespace

bool interleave(FILE* mp3, FILE* ts, FILE* out, FILE* histogram, const char* name) {
    std::fill(std::begin(bruse), std::end(bruse), 0u);
    readtsReset();
    run.first = run.count = run.carry = run.frames = 0;
    run.droppedBlocks = run.droppedFrames = run.cutBlocks = 0;
    uint32_t blocksPerFrame = 0;  // 0 until a fat block or the first frame's rate decides
    uint32_t version = 0;
    bool sideOpen = true;  // false once the side stream gave a frame nothing

    // Leading tags go out first, unchanged; a tag frame of the input is no audio.
    run.xing.active = false;
    mp3InputOpen(&run.input, mp3, out);
    if (run.input.tagCut) {
        std::fprintf(stderr, "Error: the ID3v2 tag of the MP3 is longer than the file; nothing is interleaved\n");
        return false;
    }
    Stops stops;

    mp3InitDecoder(std::malloc, std::free);
    Mp3Stream* stream = mp3OpenStream(mp3InputRequest, &run.input);
    // A frame cut short by the end of the file is read with zeros for its missing bytes, as
    // decoders read it.
    if (stream) stream->mainData.padZeros = 1;
    uint32_t parsed = 0;  // frames parsed, for the progress line
    struct stat st;
    const long mp3Size = fstat(fileno(mp3), &st) == 0 && S_ISREG(st.st_mode) ? long(st.st_size) : -1;
    ProgressBegin("twinet");
    while (stream) {
        if (run.count == lookAhead) writeOldest(out);
        PendingFrame& f = pendingAt(run.count);
        bitsStartCopy(&stream->mainData, run.capture, mainBufferSize);
        const uint32_t padded = stream->mainData.padded;
        int result = mp3DecodeFrame(stream);
        f.mainLength = bitsEndCopy(&stream->mainData);
        std::memcpy(f.mainData, run.capture, f.mainLength);
        // Zeros read for missing bytes: the input ended inside this frame, or, when no frame
        // followed, in the rest of the one before.
        const uint32_t cut = stream->mainData.padded - padded;
        if (result != 0) {
            if (cut && run.count > 0) pendingAt(run.count - 1).cut = cut;
            if (result == 1) break;
            if (stream->state == mp3StateFailed && passNonFrame(stream, parsed, &stops, out)) {
                stops.sinceGap = 0;
                continue;
            }
            // At the start of the input (a stream cut at its start) and behind bytes that were
            // skipped, a frame can reach back into main data that is not there: decoders play it
            // as silence. It goes out as a silent frame (side information all zero, no main data)
            // with its side-stream blocks, and its area stays in the reservoir for the frames
            // behind it. (A frame the end of the input cut short is no such frame.)
            if (stream->state == mp3StateFrame && stops.sinceGap < gapReach && cut == 0) {
                ++stops.sinceGap;
                ++stops.brokenFrames;
                f.head = headOf(stream);
                std::memset(f.head.sideInfo, 0, sizeof f.head.sideInfo);
                f.mainLength = 0;
                f.cut = 0;
                ++parsed;
                f.sideLength = 0;
                f.blocks = 0;
                if (sideOpen) sideOpen = takeSideBlocks(ts, f, stream->samplerate, &blocksPerFrame);
                ++run.count;
                continue;
            }
            stops.unreadable = stream->state != mp3StateFailed;
            break;
        }
        f.head = headOf(stream);
        f.cut = cut;
        ++stops.sinceGap;
        version = stream->version;
        ++parsed;
        const double seconds = double(parsed) * (version == 10 ? 1152 : 576) / stream->samplerate;
        if (ProgressDue(seconds)) ProgressShow(seconds, mp3Size > 0 ? double(std::ftell(mp3)) / double(mp3Size) : -1.0);

        f.sideLength = 0;
        f.blocks = 0;
        // From the first frame without side-stream bytes on, the rest of the MP3 goes out
        // without any, so that no audio is lost.
        if (sideOpen) sideOpen = takeSideBlocks(ts, f, stream->samplerate, &blocksPerFrame);
        ++run.count;
    }
    ProgressEnd();
    // A read error is said by the caller, not taken for a stream without frames.
    if (stream && parsed == 0 && !std::ferror(mp3)) {
        mp3CloseStream(stream);
        std::fprintf(stderr, "Error: \"%s\" is not an MP3 stream\n", name);
        return false;
    }
    while (run.count > 0) writeOldest(out);
    flushmp3ts(out, run.carry);
    if (stops.skipped > 0)
        std::fprintf(stderr, "Warning! %llu bytes of the MP3 skipped in %u places: no frames there\n",
                     static_cast<unsigned long long>(stops.skipped), stops.skips);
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
    long audioEnd = std::ftell(out);
    if (stops.hasTrailer) copyTrailingTags(stops.trailer, &run.input, out);
    xingFinish(&run.xing, out, audioEnd);
    if (stream) mp3CloseStream(stream);
    reportLeftOver(ts);
    printBitrateHistogram(histogram, version, run.frames);
    return true;
}
