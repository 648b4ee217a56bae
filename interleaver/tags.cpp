#include "tags.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ilmp3.h"
#include "interleave.h"

bool xingWanted = false;

namespace {

constexpr uint32_t id3HeaderLength = 10;
constexpr uint32_t xingLength = 120;  // "Xing", flags, frames, bytes, 100-byte seek table, quality
constexpr uint32_t lameLength = 36;
constexpr uint32_t lameMusicLength = 28;  // offsets within the LAME extension
constexpr uint32_t lameMusicCrc = 32;
constexpr uint32_t lameTagCrc = 34;
constexpr uint32_t vbriOffset = 36;  // "VBRI" sits behind 32 bytes of side information

uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// Tops the held bytes up to `length` from the file; false when the file ends first.
bool holdUpTo(Mp3Input* in, uint32_t length) {
    if (in->heldLength < length)
        in->heldLength += uint32_t(std::fread(in->held + in->heldLength, 1, length - in->heldLength, in->file));
    return in->heldLength >= length;
}

// ID3v2: "ID3", version (not 0xFF), flags, and a size in four 7-bit bytes; a footer flag adds 10.
uint32_t id3v2Length(const uint8_t* h) {
    if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF) return 0;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
    uint32_t size = uint32_t(h[6]) << 21 | h[7] << 14 | h[8] << 7 | h[9];
    return id3HeaderLength + size + ((h[5] & 0x10) ? 10 : 0);
}

}  // namespace

uint32_t mp3TagOffset(const uint8_t h[4]) { return mp3HeaderValid(h) ? 4 + mp3SideInfoLength(h) : 0; }

namespace {

// 1 for a Xing / Info frame, 2 for a VBRI frame, else 0; `length` bytes of the frame are at h.
int tagFrameKind(const uint8_t* h, uint32_t length) {
    uint32_t tag = mp3TagOffset(h);
    if (tag + 8 <= length && (std::memcmp(h + tag, "Xing", 4) == 0 || std::memcmp(h + tag, "Info", 4) == 0))
        return 1;
    return vbriOffset + 4 <= length && std::memcmp(h + vbriOffset, "VBRI", 4) == 0 ? 2 : 0;
}

// Takes a Xing / Info / VBRI frame held from the start of the held bytes apart.
bool readTagFrame(Mp3Input* in) {
    const uint8_t* h = in->held;
    if (in->heldLength < 4 || !mp3HeaderValid(h)) return false;
    uint32_t length = mp3FrameLength(h);
    if (length > sizeof in->held || !holdUpTo(in, length)) return false;
    uint32_t tag = mp3TagOffset(h);
    int kind = tagFrameKind(h, length);
    bool xing = kind == 1;
    if (kind == 0) return false;
    in->hasTagFrame = true;
    in->heldPos = length;
    if (!xing) return true;
    uint32_t flags = be32(h + tag + 4);
    uint32_t p = tag + 8;
    if (flags & 1) in->xingFrames = be32(h + p), p += 4;
    if (flags & 2) p += 4;
    if (flags & 4) p += 100;
    if ((flags & 8) && p + 4 <= length) {
        in->quality = be32(h + p);
        p += 4;
    }
    if (p + lameLength > length) return true;
    // Encoders other than LAME write the same extension under their own name (ffmpeg: "Lavc...",
    // with its CRC where an MPEG-1 stereo frame has it): a name of printable characters, or else
    // the CRC, tells it from stray bytes.
    uint16_t stored = uint16_t(h[p + lameTagCrc] << 8 | h[p + lameTagCrc + 1]);
    bool named = std::all_of(h + p, h + p + 4, [](uint8_t c) { return c > ' ' && c < 0x7F; });
    if (named || crc16(h, p + lameTagCrc) == stored) {
        std::memcpy(in->lame, h + p, lameLength);
        in->hasLameTag = true;
    }
    return true;
}

}  // namespace

bool passBytes(Mp3Input* in, FILE* out, uint64_t count, uint64_t* left) {
    uint8_t buffer[4096];
    bool ok = true;
    while (count > 0) {
        uint32_t n = mp3InputRequest(in, buffer, uint32_t(std::min<uint64_t>(count, sizeof buffer)));
        if (n == 0) break;
        if (out && std::fwrite(buffer, 1, n, out) != n) ok = false;
        count -= n;
    }
    if (left) *left = count;
    return ok;
}

uint16_t crc16(const uint8_t* data, uint32_t length, uint16_t crc) {
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

bool mp3InputOpen(Mp3Input* in, FILE* file, FILE* copyTo) {
    std::memset(in, 0, sizeof *in);
    in->file = file;
    bool ok = true;
    for (;;) {
        holdUpTo(in, id3HeaderLength);
        uint32_t tagLength = in->heldLength >= id3HeaderLength ? id3v2Length(in->held) : 0;
        if (tagLength == 0) break;
        // In a regular file a tag that does not fit is known before anything is copied.
        struct stat st;
        long start = std::ftell(file) - long(in->heldLength);
        if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && start >= 0 &&
            uint64_t(st.st_size) - uint64_t(start) < tagLength) {
            in->tagCut = true;
            return ok;
        }
        uint64_t left = 0;
        ok = passBytes(in, copyTo, tagLength, &left) && ok;
        if (left > 0) {
            in->tagCut = true;
            return ok;
        }
        in->heldLength = in->heldPos = 0;
    }
    readTagFrame(in);
    return ok;
}

uint64_t mp3InputSkipToFirstFrame(Mp3Input* in) {
    if (!holdUpTo(in, in->heldPos + 4)) return 0;
    const uint8_t* h = in->held + in->heldPos;
    if (mp3HeaderValid(h) || isTrailingTag(h)) return 0;
    uint8_t bytes[4];
    mp3InputRequest(in, bytes, 4);
    bool found = false;
    return mp3InputResync(in, bytes, true, &found);
}

uint32_t mp3InputRequest(void* handle, uint8_t* buffer, uint32_t count) {
    Mp3Input* in = static_cast<Mp3Input*>(handle);
    if (in->tape && !buffer) {
        // A skip is read, so that the tape keeps its bytes; it reports count as skips do.
        uint8_t chunk[256];
        for (uint32_t left = count; left > 0;) {
            const uint32_t n = mp3InputRequest(handle, chunk, std::min<uint32_t>(left, sizeof chunk));
            if (n == 0) break;
            left -= n;
        }
        return count;
    }
    uint32_t fromHeld = std::min(count, in->heldLength - in->heldPos);
    if (buffer && fromHeld) std::memcpy(buffer, in->held + in->heldPos, fromHeld);
    in->heldPos += fromHeld;
    uint32_t got = count;
    if (fromHeld < count) {
        uint32_t rest = request(in->file, buffer ? buffer + fromHeld : nullptr, count - fromHeld);
        got = buffer ? fromHeld + rest : count;
    }
    if (in->tape) {
        for (uint32_t i = 0; i < got; ++i) in->tape[(in->served + i) & (in->tapeSize - 1)] = buffer[i];
        in->served += got;
    }
    return got;
}

bool isTrailingTag(const uint8_t b[4]) {
    return std::memcmp(b, "TAG", 3) == 0 || std::memcmp(b, "APET", 4) == 0 || std::memcmp(b, "ID3", 3) == 0 ||
           std::memcmp(b, "LYRI", 4) == 0;
}

namespace {

// The stream's position in the file: the bytes still held (read ahead by a search for the first
// frame) lie just before the file's own position.
long streamPosition(const Mp3Input* in, long filePos) { return filePos - long(in->heldLength - in->heldPos); }

}  // namespace

bool isTrailingTag(const uint8_t b[4], Mp3Input* in) {
    if (isTrailingTag(b)) return true;
    struct stat st;
    FILE* f = in->file;
    const long filePos = std::ftell(f), here = streamPosition(in, filePos);
    if (here < 4 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const long start = here - 4, end = long(st.st_size);
    constexpr long footerLength = 32, id3v1Length = 128;
    bool found = false;
    for (long tail : {0L, id3v1Length}) {
        uint8_t footer[footerLength], id3[3];
        long at = end - tail - footerLength;
        if (at < start) break;
        if (tail && (std::fseek(f, end - tail, SEEK_SET) != 0 || std::fread(id3, 1, 3, f) != 3 ||
                     std::memcmp(id3, "TAG", 3) != 0))
            continue;
        if (std::fseek(f, at, SEEK_SET) != 0 || std::fread(footer, 1, footerLength, f) != footerLength ||
            std::memcmp(footer, "APETAGEX", 8) != 0)
            continue;
        // The size counts the items and the footer; a header, when flagged, comes on top.
        uint64_t size = le32(footer + 12) + ((le32(footer + 20) & 0x80000000u) ? footerLength : 0);
        if (size == uint64_t(end - tail - start)) {
            found = true;
            break;
        }
    }
    std::fseek(f, filePos, SEEK_SET);
    return found;
}

namespace {

// True when header b continues the stream of header a: the same version, layer, sampling rate and
// single-channel mode.
bool sameStream(const uint8_t* a, const uint8_t* b) {
    return mp3HeaderValid(b) && (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C) &&
           ((a[3] >> 6) == 3) == ((b[3] >> 6) == 3);
}

// Bytes of the frame an MPEG audio header of any layer at h starts, 0 when h starts none: what a
// decoder that takes stray bytes for a frame reads as one.
uint32_t anyLayerFrameLength(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int layer = layers[(h[1] >> 1) & 3];
    const uint32_t index = h[2] >> 4, freq = (h[2] >> 2) & 3, versionBits = (h[1] >> 3) & 3;
    if (layer == 0 || index == 0 || index == 15 || freq == 3 || versionBits == 1) return 0;
    const bool mpeg1 = versionBits == 3;
    const uint32_t rate = frequencies[freq] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
    const uint32_t kbps = uint32_t(bitrates[mpeg1 ? 0 : 1][layer][index]);
    const uint32_t padding = (h[2] >> 1) & 1;
    if (layer == 1) return (12000 * kbps / rate + padding) * 4;
    return (layer == 3 && !mpeg1 ? 72000 : 144000) * kbps / rate + padding;
}

// Drops the first n held bytes; those from `keepFrom` on go to keepDropped when it is set.
void dropHeld(Mp3Input* in, uint32_t n, uint32_t keepFrom = 0) {
    if (in->keepDropped && n > keepFrom) std::fwrite(in->held + keepFrom, 1, n - keepFrom, in->keepDropped);
    std::memmove(in->held, in->held + n, in->heldLength - n);
    in->heldLength -= n;
    in->heldPos = 0;
}

}  // namespace

uint64_t mp3InputResync(Mp3Input* in, const uint8_t bytes[4], bool atStart, bool* found, uint32_t* reach) {
    // The window: the 4 bytes, then what is held, then the file. The 4 bytes came from the held
    // bytes or, once those were used up, from the file, so they fit in front of the rest.
    const uint32_t rest = in->heldLength - in->heldPos;
    std::memmove(in->held + 4, in->held + in->heldPos, rest);
    std::memcpy(in->held, bytes, 4);
    in->heldLength = 4 + rest;
    in->heldPos = 0;
    constexpr uint32_t largestFrame = 1441;
    // A regular file ends; a pipe or a device may not (/dev/zero): there the search gives up
    // after more bytes than any gap between the frames of a real stream.
    constexpr uint64_t streamSearchLimit = 4u << 20;
    struct stat st;
    const bool bounded = fstat(fileno(in->file), &st) == 0 && S_ISREG(st.st_mode);
    uint64_t dropped = 0;
    *found = false;
    // The 4 bytes are the caller's: they are not written to keepDropped.
    auto given = [&] { return dropped == 0 ? 4u : 0u; };
    uint64_t farthest = anyLayerFrameLength(in->held);  // the end of the frames headers there claim
    if (reach) *reach = 0;
    for (uint32_t at = 1;; ++at) {
        if (!bounded && dropped + at > streamSearchLimit) break;
        if (at + largestFrame + 4 > sizeof in->held) {
            dropHeld(in, at, given());
            dropped += at;
            at = 0;
        }
        if (!holdUpTo(in, at + 4)) break;
        const uint8_t* h = in->held + at;
        // A header that is not confirmed claims its frame's bytes all the same.
        const uint64_t claims = dropped + at + anyLayerFrameLength(h);
        if (!mp3HeaderValid(h)) {
            farthest = std::max(farthest, claims);
            continue;
        }
        const uint32_t length = mp3FrameLength(h);
        // Confirmed by the header behind it, a tag there, or the end of the input right there.
        const bool confirmed = holdUpTo(in, at + length + 4)
                                   ? sameStream(h, h + length) || isTrailingTag(h + length)
                                   : in->heldLength == at + length;
        if (!confirmed) {
            farthest = std::max(farthest, claims);
            continue;
        }
        dropHeld(in, at, given());
        dropped += at;
        *found = true;
        if (reach && farthest > dropped) *reach = uint32_t(std::min<uint64_t>(farthest - dropped, UINT32_MAX));
        if (atStart) readTagFrame(in);
        return dropped;
    }
    const uint32_t left = in->heldLength;
    dropHeld(in, left, given());
    return dropped + left;
}

uint64_t mp3FrameClaim(const Mp3Input* in, uint64_t frameAt, uint32_t frameLength, uint64_t until) {
    const uint64_t from = frameAt + 1, to = frameAt + frameLength;
    if (!in->tape || to > in->served || from + 3 > to || in->served - from > in->tapeSize) return until;
    const uint32_t mask = in->tapeSize - 1;
    for (uint64_t at = from; at + 3 <= to; ++at) {
        if (in->tape[at & mask] != 0xFF) continue;
        const uint8_t h[3] = {0xFF, in->tape[(at + 1) & mask], in->tape[(at + 2) & mask]};
        if (const uint32_t frame = anyLayerFrameLength(h)) until = std::max(until, at + frame);
    }
    return until;
}

namespace {

// How far from `start` an MPEG audio header of any layer among the `length` bytes of file f there
// claims a frame to run, 0 when none does. A header's length lies in its first 3 bytes: one whose
// 4th byte lies behind them claims its frame too. The bytes are read in chunks, each behind the
// last 2 bytes of the one before.
uint32_t strayClaim(FILE* f, long start, uint32_t length) {
    uint8_t window[2 + 4096];
    uint32_t kept = 0, at = 0, claim = 0;  // at: offset of window[0] from start
    if (std::fseek(f, start, SEEK_SET) != 0) return 0;
    for (uint32_t left = length; left > 0;) {
        const uint32_t got = uint32_t(std::fread(window + kept, 1, std::min<uint32_t>(left, 4096), f));
        left = got ? left - got : 0;
        const uint32_t n = kept + got;
        for (uint32_t i = 0; i + 3 <= n && (left == 0 || i + 2 < n); ++i)
            if (const uint32_t frame = anyLayerFrameLength(window + i)) claim = std::max(claim, at + i + frame);
        if (n < 2) break;
        std::memmove(window, window + n - 2, 2);
        at += n - 2;
        kept = 2;
    }
    return claim;
}

}  // namespace

uint32_t innerTagLength(const uint8_t b[4], Mp3Input* in, uint32_t* tagFrame, uint32_t* claim) {
    if (tagFrame) *tagFrame = 0;
    if (claim) *claim = 0;
    const bool v1 = std::memcmp(b, "TAG", 3) == 0;
    if (!v1 && std::memcmp(b, "ID3", 3) != 0) return 0;
    struct stat st;
    FILE* f = in->file;
    const long filePos = std::ftell(f), here = streamPosition(in, filePos);
    if (here < 4 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    uint8_t h[48];
    std::memcpy(h, b, 4);
    uint32_t length = 0;
    if (v1 || (std::fseek(f, here, SEEK_SET) == 0 && std::fread(h + 4, 1, id3HeaderLength - 4, f) == id3HeaderLength - 4)) {
        // An ID3v1 tag is 128 bytes long.
        uint32_t tag = v1 ? 128 : id3v2Length(h);
        long next = here - 4 + long(tag), end = long(st.st_size);
        size_t got = 0;
        if (tag && next + 4 <= end && std::fseek(f, next, SEEK_SET) == 0) got = std::fread(h, 1, sizeof h, f);
        if (got >= 4 && mp3HeaderValid(h)) {
            length = tag;
            if (claim) *claim = strayClaim(f, here - 4, tag);
            uint32_t frame = mp3FrameLength(h);
            if (next + long(frame) <= end && tagFrameKind(h, std::min(frame, uint32_t(got))) != 0) {
                length += frame;
                if (tagFrame) *tagFrame = frame;
            }
        }
    }
    std::fseek(f, filePos, SEEK_SET);
    return length;
}

void copyTrailingTags(const uint8_t bytes[4], Mp3Input* in, FILE* out) {
    if (out) std::fwrite(bytes, 1, 4, out);
    passBytes(in, out, UINT64_MAX);
}

void xingBegin(XingWriter* x, FILE* out, const uint8_t h[4], const Mp3Input* in) {
    std::memset(x, 0, sizeof *x);
    x->active = true;
    x->stride = 1;
    x->start = std::ftell(out);
    x->withLame = in && in->hasLameTag && x->start >= 0;
    x->announced = in ? in->xingFrames : 0;
    x->announcedEnd = -1;
    uint32_t si = mp3SideInfoLength(h);
    uint32_t need = 4 + si + xingLength + (x->withLame ? lameLength : 0);
    // The smallest bit rate whose frame holds the tag; no padding, no CRC.
    uint8_t header[4] = {h[0], uint8_t(h[1] | 1), 0, h[3]};
    for (int i = 1; i <= 14; ++i) {
        header[2] = uint8_t(i << 4 | (h[2] & 0x0C));
        if (mp3FrameLength(header) >= need) break;
    }
    x->frameLength = mp3FrameLength(header);
    std::memcpy(x->frame, header, 4);
    x->tagOffset = 4 + si;
    uint8_t* tag = x->frame + x->tagOffset;
    std::memcpy(tag, "Xing", 4);
    // Unpatched (an output that cannot seek) the frame says nothing and is skipped as silence.
    if (x->start >= 0) putBe32(tag + 4, 0x0F);
    putBe32(tag + 116, in ? in->quality : 0);
    if (x->withLame) std::memcpy(tag + xingLength, in->lame, lameLength);
    std::fwrite(x->frame, 1, x->frameLength, out);
}

void xingFrame(XingWriter* x, long position) {
    if (!x->active) return;
    if (x->announced > 0 && x->frames == x->announced) x->announcedEnd = position;
    if (x->frames % x->stride == 0) {
        constexpr uint32_t capacity = sizeof x->offsets / sizeof x->offsets[0];
        if (x->offsetCount == capacity) {
            for (uint32_t i = 0; i < capacity / 2; ++i) x->offsets[i] = x->offsets[2 * i];
            x->offsetCount = capacity / 2;
            x->stride *= 2;
        }
        if (x->frames % x->stride == 0) x->offsets[x->offsetCount++] = uint32_t(position - x->start);
    }
    ++x->frames;
}

void xingFinish(XingWriter* x, FILE* out, long end) {
    if (!x->active || x->start < 0 || end <= x->start) return;
    uint32_t bytes = uint32_t(end - x->start);
    uint8_t* tag = x->frame + x->tagOffset;
    // More frames than the input announced: the first track ends where it did.
    const bool joined = x->announcedEnd > x->start;
    const uint32_t announcedBytes = joined ? uint32_t(x->announcedEnd - x->start) : bytes;
    putBe32(tag + 8, joined ? x->announced : x->frames);
    putBe32(tag + 12, announcedBytes);
    // Seek table: the byte position, in 256ths of the stream, of each percent of its frames.
    for (int i = 0; i < 100; ++i) {
        double frame = double(i) * x->frames / 100.0;
        uint32_t j = uint32_t(frame / x->stride);
        double offset = bytes;
        if (j < x->offsetCount) {
            double next = j + 1 < x->offsetCount ? x->offsets[j + 1] : bytes;
            offset = x->offsets[j] + (next - x->offsets[j]) * (frame / x->stride - j);
        }
        tag[16 + i] = uint8_t(std::min(255.0, offset * 256.0 / bytes));
    }
    if (x->withLame) {
        uint8_t* lame = tag + xingLength;
        putBe32(lame + lameMusicLength, announcedBytes);
        putBe16(lame + lameMusicCrc, 0);  // the audio changed; no reader checks this field
        putBe16(lame + lameTagCrc, crc16(x->frame, x->tagOffset + xingLength + lameTagCrc));
    }
    if (std::fseek(out, x->start, SEEK_SET) == 0) std::fwrite(x->frame, 1, x->frameLength, out);
    std::fseek(out, 0, SEEK_END);
}

void reportResync(uint64_t skipped, uint32_t places, uint32_t copiedFrames, uint32_t copiedBlocks) {
    if (skipped > 0)
        std::fprintf(stderr, "Warning! %llu bytes of the MP3 skipped in %u places: no frames there\n",
                     static_cast<unsigned long long>(skipped), places);
    if (copiedFrames > 0)
        std::fprintf(stderr, "Warning! %u MP3 frames around %s copied as they are, without their %u Tessor blocks\n",
                     copiedFrames, skipped > 0 ? "them" : "a tag between joined streams", copiedBlocks);
}
