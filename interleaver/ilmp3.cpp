#include "ilmp3.h"

#include <algorithm>
#include <array>
#include <cstring>

// ---- Parser state: the process-wide hooks ----------------------------------------------------------

int mp3initialized_g = 0;
Mp3MemAlloc mp3memalloc_g = nullptr;
Mp3MemFree mp3memfree_g = nullptr;

const char* const mp3StateNames[4] = {"header", "header read", "frame", "failed"};

namespace {

constexpr std::array<uint32_t, 33> makeBitmask() {
    std::array<uint32_t, 33> m{};
    for (uint32_t n = 1; n <= 32; ++n) m[n] = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    return m;
}
// bitmask[n]: the n lowest bits set.
constexpr std::array<uint32_t, 33> bitmask = makeBitmask();

// Count-1 values: quadValues[value << 4 | signs] are the four values (v w x y) of a quadruple whose
// bits are `value` (v the highest), the nonzero ones negative where `signs` says 1 (the first
// nonzero value's sign the highest of its bits).
using Quad = std::array<int32_t, 4>;
constexpr std::array<Quad, 256> makeQuadValues() {
    std::array<Quad, 256> t{};
    for (uint32_t value = 0; value < 16; ++value) {
        for (uint32_t signs = 0; signs < 16; ++signs) {
            uint32_t left = uint32_t(__builtin_popcount(value));
            for (int k = 0; k < 4; ++k) {
                const uint32_t q = (value >> (3 - k)) & 1;
                left -= q;
                t[value << 4 | signs][k] = int32_t(q) - 2 * int32_t((signs >> left) & q);
            }
        }
    }
    return t;
}
constexpr std::array<Quad, 256> quadValues = makeQuadValues();

// Ring positions are always below twice the ring size, so one subtraction wraps them.
inline uint32_t ringWrap(const BitReader* br, uint32_t i) { return i >= br->ringSize ? i - br->ringSize : i; }

// Fetches one contiguous piece of the reserve into the ring's free space; returns the bytes delivered.
uint32_t bitsFetch(BitReader* br) {
    if (br->ringSize == 0) return 0;
    const uint32_t start = ringWrap(br, br->ringIndex + br->buffered);
    uint32_t amount = std::min({br->ringSize - start, br->ringSize - br->buffered, br->reserve});
    if (amount == 0) return 0;
    uint32_t got = std::min(br->callback(br->handle, br->ring + start, amount), amount);
    if (got == 0 && br->padZeros) {
        std::memset(br->ring + start, 0, amount);
        got = amount;
        br->padded += amount;
    }
    br->buffered += got;
    br->reserve -= got;
    return got;
}

inline void cacheLoadByte(BitReader* br) {
    br->cacheHigh = (br->cacheHigh << 8) | (br->cacheLow >> 24);
    br->cacheLow = (br->cacheLow << 8) | br->ring[br->ringIndex];
    br->ringIndex = ringWrap(br, br->ringIndex + 1);
    --br->buffered;
    ++br->taken;
    br->cacheCount += 8;
}

inline uint32_t cacheTake(BitReader* br, uint32_t n) {
    br->cacheCount -= n;
    uint64_t reg = (uint64_t(br->cacheHigh) << 32) | br->cacheLow;
    return uint32_t(reg >> br->cacheCount) & bitmask[n];
}

// Appends the d low bits of v to the capture, most significant first. A position before the
// start of the buffer (bits given back that were read before the capture began) writes nothing.
void copyBitsSlow(BitReader* br, uint32_t v, uint32_t d) {
    while (d > 0 && br->copyBuffer) {
        uint32_t room = 8 - br->copyBit;
        uint32_t take = std::min(room, d);
        d -= take;
        if (br->copyByte < br->copyLength)
            br->copyBuffer[br->copyByte] |= uint8_t(((v >> d) & bitmask[take]) << (room - take));
        br->copyBit += take;
        if (br->copyBit == 8) {
            br->copyBit = 0;
            ++br->copyByte;
            if (br->copyByte == br->copyLength) br->copyBuffer = nullptr;
        }
    }
}

// ORs the d <= 32 low bits of v into the bytes from `at` on, from bit `bit` (0..7, counted from the
// most significant) on: one 64-bit big-endian OR, so the 8 bytes from `at` must lie in the buffer.
inline void orBits(uint8_t* at, uint32_t bit, uint32_t v, uint32_t d) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    word = __builtin_bswap64(word) | (uint64_t(v & bitmask[d]) << (64 - bit - d));
    word = __builtin_bswap64(word);
    std::memcpy(at, &word, 8);
}

// copyBitsSlow with at least 8 bytes of room behind the position (a position moved below the start
// wraps to a large index and takes the slow way).
inline void copyBits(BitReader* br, uint32_t v, uint32_t d) {
    if (br->copyLength < 8 || br->copyByte > br->copyLength - 8) return copyBitsSlow(br, v, d);
    orBits(br->copyBuffer + br->copyByte, br->copyBit, v, d);
    const uint32_t end = br->copyBit + d;  // at most 39: the position stays 4 bytes short of the end
    br->copyByte += end >> 3;
    br->copyBit = end & 7;
}

// A deferred capture: while a frame's main data is decoded the reads only count, and the bits
// they covered are written in one go from the register and the ring as they were when the
// deferral began. That needs the ring unchanged, so a fetch writes the capture first and defers
// anew. The capture must have room for everything readable without a fetch, so that its end
// (which stops it for good) cannot be reached while deferred; otherwise reads copy as they go.
void captureDefer(BitReader* br) {
    if (!br->copyBuffer || br->copyByte >= br->copyLength || br->copyLength - br->copyByte <= br->buffered + 32)
        return;
    br->deferring = 1;
    br->deferHigh = 0;
    br->deferTaken = br->taken;
    br->deferCount = br->cacheCount;
    br->deferRing = br->ringIndex;
    br->deferRegister = (uint64_t(br->cacheHigh) << 32) | br->cacheLow;
    br->deferCopyPos = int64_t(br->copyByte) * 8 + br->copyBit;
}

// Bits read since the deferral began, less those given back. Without a fetch fewer bytes than
// the ring holds are moved into the register, so the running count cannot wrap past it.
inline int32_t deferPositionAt(const BitReader* br, uint32_t cacheCount) {
    return int32_t((br->taken - br->deferTaken) * 8 + br->deferCount) - int32_t(cacheCount);
}
inline int32_t deferPosition(const BitReader* br) { return deferPositionAt(br, br->cacheCount); }

// Writes the bits from the deferral's start to the farthest point read and moves the capture
// position by what was read. Bits given back below the start were written before (or lie before
// the capture) and are the same bits, so only the span read forward is written.
void captureFlush(BitReader* br) {
    if (!br->deferring) return;
    br->deferring = 0;
    const int32_t position = deferPosition(br);
    const uint32_t high = uint32_t(std::max({br->deferHigh, position, 0}));
    uint32_t k = 0;
    const uint32_t fromRegister = std::min(br->deferCount, high);
    while (k < fromRegister) {
        const uint32_t t = std::min(32u, fromRegister - k);
        const uint32_t v = uint32_t(br->deferRegister >> (br->deferCount - k - t));
        const int64_t at = br->deferCopyPos + k;
        orBits(br->copyBuffer + (at >> 3), uint32_t(at & 7), v, t);
        k += t;
    }
    uint32_t ri = br->deferRing;
    if (k < high && ((br->deferCopyPos + k) & 7) == 0) {
        // The ring's bytes land on whole bytes of the capture (main data starts on a byte): ORed
        // byte by byte, in the ring's one or two contiguous pieces, the last started byte masked.
        uint8_t* to = br->copyBuffer + ((br->deferCopyPos + k) >> 3);
        for (uint32_t bytes = (high - k) / 8; bytes > 0;) {
            const uint32_t n = std::min(bytes, br->ringSize - ri);
            if (n == 0) break;
            const uint8_t* from = br->ring + ri;
            for (uint32_t j = 0; j < n; ++j) to[j] |= from[j];
            to += n, bytes -= n, k += 8 * n;
            ri = ringWrap(br, ri + n);
        }
        if (high - k < 8 && k < high) {
            *to |= uint8_t(br->ring[ri] & (0xFF00u >> (high - k)));
            k = high;
        }
    }
    while (k < high) {
        const uint32_t t = std::min(32u, high - k);
        uint32_t v = 0;
        for (uint32_t b = 0; b < (t + 7) / 8; ++b) {
            v |= uint32_t(br->ring[ri]) << (24 - 8 * b);
            ri = ringWrap(br, ri + 1);
        }
        const int64_t at = br->deferCopyPos + k;
        orBits(br->copyBuffer + (at >> 3), uint32_t(at & 7), v >> (32 - t), t);
        k += t;
    }
    const int64_t end = br->deferCopyPos + position;  // may lie below 0: the index wraps
    br->copyByte = uint32_t(end >> 3);
    br->copyBit = uint32_t(end & 7);
}

// bitsRewind and bitsRead, inlined into the Huffman decoders.
inline int rewindBits(BitReader* br, uint32_t n) {
    if (uint64_t(br->cacheCount) + n > 64) return 1;
    // Deferred, the farthest point read is the position before some give-back, or the last one.
    if (br->deferring) br->deferHigh = std::max(br->deferHigh, deferPosition(br));
    br->cacheCount += n;
    if (br->deferring) return 0;
    br->copyByte -= n / 8;  // may pass below 0 (wrapping); copyBits writes nothing there
    uint32_t bits = n % 8;
    if (br->copyBit < bits) {
        br->copyBit += 8 - bits;
        --br->copyByte;
    } else {
        br->copyBit -= bits;
    }
    return 0;
}

// bitsRead: from the register when it holds the bits.
inline uint32_t readBits(BitReader* br, uint32_t n, int32_t* shortfall) {
    if (n == 0) return 0;
    int32_t missing = 0;
    uint32_t v;
    if (br->cacheCount >= n) {
        v = cacheTake(br, n);
    } else {
        v = i_bitsRead(br, n, &missing);
        if (missing) *shortfall = missing;
    }
    if (br->copyBuffer && !br->deferring && uint32_t(missing) < n) copyBits(br, v >> missing, n - uint32_t(missing));
    return v;
}

// The Huffman decoders' fast way: when no capture is copied read by read and the register holds
// every bit a codeword and its extras can take, or the ring can refill it often enough, they read
// through a local copy of the reader's position and store it back once. Each read refills the
// register exactly when i_bitsRead would, so the reader ends in the same state.
struct LocalReader {
    const uint8_t* ring;
    uint32_t ringSize;
    uint64_t reg;  // cacheHigh and cacheLow
    uint32_t cacheCount, buffered, ringIndex, taken;

    explicit LocalReader(const BitReader* br)
        : ring(br->ring), ringSize(br->ringSize), reg((uint64_t(br->cacheHigh) << 32) | br->cacheLow),
          cacheCount(br->cacheCount), buffered(br->buffered), ringIndex(br->ringIndex), taken(br->taken) {}
    void store(BitReader* br) const {
        br->cacheHigh = uint32_t(reg >> 32), br->cacheLow = uint32_t(reg), br->cacheCount = cacheCount;
        br->buffered = buffered, br->ringIndex = ringIndex, br->taken = taken;
    }
    // Up to `bits` more can be taken, in at most two refills.
    // One branch for both tests: the first fails at random, the second hardly ever.
    bool holds(uint32_t bits) const { return (uint32_t(cacheCount >= bits) | uint32_t(buffered >= 8)) != 0; }
    // n = 0..32. Taking several reads' bits at once refills just as the reads one by one would:
    // both refill once exactly when fewer than their sum are left.
    uint32_t take(uint32_t n) {
        if (cacheCount < n) {
            uint32_t word;
            if (ringIndex + 4 <= ringSize) {
                std::memcpy(&word, ring + ringIndex, 4);
                word = __builtin_bswap32(word);
                ringIndex += 4;
                if (ringIndex == ringSize) ringIndex = 0;
            } else {
                word = 0;
                for (int k = 0; k < 4; ++k) {
                    word = (word << 8) | ring[ringIndex];
                    ringIndex = ringIndex + 1 == ringSize ? 0 : ringIndex + 1;
                }
            }
            reg = (reg << 32) | word;
            buffered -= 4;
            taken += 4;
            cacheCount += 32;
        }
        cacheCount -= n;
        return uint32_t(reg >> cacheCount) & bitmask[n];
    }
};
// A table lookup reads its whole width and gives back the bits past the codeword: a deferred
// capture must reach the farthest such point even if nothing later reads there. `end` is the
// point as taken * 8 - cacheCount (wrapping) right after the lookup.
inline void noteLookahead(BitReader* br, uint32_t end) {
    if (br->deferring) br->deferHigh = std::max(br->deferHigh, int32_t(end - br->deferTaken * 8 + br->deferCount));
}

// The fast decoders of one pair or quadruple, on a local reader with enough bits (fastReadable).
// `lookEnd` gets the point a lookup read to, for noteLookahead.
inline void pairFast(LocalReader& r, const HuffmanTableDesc* h, int32_t* x, int32_t* y, uint32_t& lookEnd) {
    uint32_t entry = h->data[r.take(uint32_t(h->width))];
    if (entry & huffmanSecondLevel) entry = h->data[((entry & ~huffmanSecondLevel) >> 8) + r.take(entry & 255)];
    lookEnd = r.taken * 8 - r.cacheCount;
    r.cacheCount += entry >> 8;  // the bits past the codeword
    int32_t vx = int32_t((entry >> 4) & 15), vy = int32_t(entry & 15);
    const uint32_t linbits = uint32_t(h->linbits);
    if (linbits) {
        if (vx == h->xsize - 1) vx += int32_t(r.take(linbits));
        if (vx && r.take(1)) vx = -vx;
        if (vy == h->ysize - 1) vy += int32_t(r.take(linbits));
        if (vy && r.take(1)) vy = -vy;
    } else {
        // Both signs in one read: x's first.
        const uint32_t nx = vx != 0, ny = vy != 0;
        const uint32_t signs = r.take(nx + ny);
        vx -= 2 * vx * int32_t((signs >> ny) & nx);
        vy -= 2 * vy * int32_t(signs & ny);
    }
    *x = vx;
    *y = vy;
}

// h == nullptr selects count-1 table B, else it is table A.
inline void quadFast(LocalReader& r, const HuffmanTableDesc* h, int32_t* out, uint32_t& lookEnd) {
    constexpr uint32_t signedWidth = 10;  // table A's code word with its signs
    if (h && r.cacheCount >= signedWidth) {
        // Code word and signs in one lookup: with that many bits in the register, the code word's
        // lookup and the signs' read would not refill it either.
        r.cacheCount -= signedWidth;
        const uint32_t entry = huffmantable_quadA_signs[uint32_t(r.reg >> r.cacheCount) & bitmask[signedWidth]];
        lookEnd = r.taken * 8 - r.cacheCount - (signedWidth - uint32_t(h->width));  // as the code word's lookup
        r.cacheCount += entry >> 8;
        std::memcpy(out, quadValues[entry & 255].data(), sizeof(Quad));
        return;
    }
    uint32_t value;
    if (!h) {
        value = ~r.take(4) & 15;  // table B: the codeword is the inverted value
    } else {
        const uint32_t entry = h->data[r.take(uint32_t(h->width))];
        lookEnd = r.taken * 8 - r.cacheCount;
        r.cacheCount += entry >> 8;
        value = entry & 15;
    }
    // The signs of the nonzero values in one read, the first value's first.
    const uint32_t count = uint32_t(0x4332322132212110ull >> (4 * value)) & 15;  // ones in value, a nibble each
    std::memcpy(out, quadValues[value << 4 | r.take(count)].data(), sizeof(Quad));
}

// ---- Length-only decoding ---------------------------------------------------------------------------
//
// The interleaver needs of a granule only where its Huffman data ends, not the values. The length
// decoders read the register's 64 bits and the next buffered bytes of the ring copied into one line,
// at any bit position by one unaligned load, and skip signs and escapes by their lengths. They do
// not refill a register, but track how far the reader's own reads (lookups of a whole table width,
// then the signs and escapes) would have reached: the reader refills 32 bits exactly when a read
// needs more than it holds, so its state after any series of reads follows from the bits read and
// that farthest point alone, and `store` sets it so.

inline uint64_t loadBig64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}

struct BitLine {
    static constexpr uint32_t capacity = 640;  // bytes of the ring: more than a granule's 4095 bits
    uint8_t bytes[8 + capacity + 16];          // the register, the ring's bytes, room for the last loads
    // The bits from pos() on, the next one highest; the first `have` of them are counted. A refill
    // ORs the bytes from `at` in behind them.
    uint64_t window;
    uint32_t at, have;
    uint32_t reach;  // the farthest bit the reader's own reads would have reached
    uint32_t limit;  // reads stay within the register and the whole 32-bit words copied

    // `want`: bytes of the ring worth copying.
    BitLine(const BitReader* br, uint32_t want) {
        const uint64_t reg = (uint64_t(br->cacheHigh) << 32) | br->cacheLow;
        const uint64_t big = __builtin_bswap64(reg);
        std::memcpy(bytes, &big, 8);
        const uint32_t n = std::min({br->buffered, want, capacity});
        const uint32_t first = std::min(n, br->ringSize - br->ringIndex);
        std::memcpy(bytes + 8, br->ring + br->ringIndex, first);
        std::memcpy(bytes + 8 + first, br->ring, n - first);
        std::memset(bytes + 8 + n, 0, 16);
        const uint32_t start = 64 - br->cacheCount;
        window = 0, at = start >> 3, have = 0;
        refill();
        skip(start & 7);
        reach = start;
        limit = 64 + 32 * (n / 4);
    }
    // Bits of the line read (the register's bits read before count as read).
    uint32_t pos() const { return at * 8 - have; }
    // At least 56 bits counted afterwards.
    void refill() {
        window |= loadBig64(bytes + at) >> have;
        at += (63 - have) >> 3;
        have |= 56;
    }
    void skip(uint32_t n) {  // n <= have
        window <<= n;
        have -= n;
    }
    // The reader's state after its own reads of the same bits: one 32-bit refill for each word
    // that the farthest read reached into.
    void store(BitReader* br) const {
        const uint32_t far = std::max(reach, pos()), words = far > 64 ? (far - 64 + 31) / 32 : 0;
        const uint64_t reg = loadBig64(bytes + 4 * words);
        br->cacheHigh = uint32_t(reg >> 32), br->cacheLow = uint32_t(reg);
        br->cacheCount = 64 + 32 * words - pos();
        br->ringIndex = ringWrap(br, br->ringIndex + 4 * words);
        br->buffered -= 4 * words;
        br->taken += 4 * words;
    }
    // The farthest point in the reader's terms (taken * 8 - cacheCount), for noteLookahead.
    uint32_t farthest(uint32_t takenAtStart) const { return takenAtStart * 8 + std::max(reach, pos()) - 64; }
};

// Pairs from i up to `end` while the line holds `need` bits, the most one pair reads, and while
// they start before line position `stop` (part2_3_length). A table's lookups reach no farther
// than a later code word's lookup, so the last one reaches farthest.
template <bool Escapes>
void linePairs(BitLine& l, const HuffmanTableDesc* h, uint32_t& i, uint32_t end, uint32_t need, int64_t stop) {
    const uint32_t width = uint32_t(h->width), linbits = uint32_t(h->linbits);
    const bool twoLevel = h->lookup == 2;
    uint32_t lookEnd = l.reach;
    const int64_t lastStart = std::min(int64_t(l.limit) - need, stop - 1);
    for (; i < end; i += 2) {
        const uint32_t pos = l.pos();
        if (int64_t(pos) > lastStart) break;
        l.refill();
        const uint64_t top = l.window;
        uint32_t index = uint32_t(top >> (64 - width)), looked = width;
        if (twoLevel && (h->data[index] & huffmanSecondLevel)) {
            const uint32_t lead = h->data[index], second = lead & 255;
            index = ((lead & ~huffmanSecondLevel) >> 8) + uint32_t((top << width) >> (64 - second));
            looked += second;
        }
        const uint32_t length = h->lengths[index];
        lookEnd = pos + looked;
        l.skip(Escapes ? (length & 31) + (length >> 5) * linbits : length & 31);
    }
    l.reach = std::max(l.reach, lookEnd);
}

// Quadruples from i while they start before line position `end` (part2_3_length).
void lineQuads(BitLine& l, bool tableB, uint32_t& i, int64_t end, bool& decoded) {
    const uint32_t first = i;
    if (tableB) {
        // The code word is 4 bits, a sign follows each of its zeros (zeros of 0..15, a nibble each).
        for (uint32_t pos; i <= 571 && (pos = l.pos()) < end && pos + 8 <= l.limit; i += 4) {
            l.refill();
            l.skip(4 + (uint32_t(0x0112122312232334ull >> (4 * (l.window >> 60))) & 15));
        }
    } else {
        // Runs of whole quadruples while all of them start in time (a run holds at most 12).
        for (uint32_t pos; i <= 571 - 4 * 11 && (pos = l.pos()) + 12 <= end && pos + 17 <= l.limit;) {
            l.refill();
            const uint32_t run = huffmantable_quadA_runs[l.window >> 52];
            l.reach = std::max(l.reach, pos + (run >> 8));
            l.skip((run >> 4) & 15);
            i += 4 * (run & 15);
        }
        for (uint32_t pos; i <= 571 && (pos = l.pos()) < end && pos + 10 <= l.limit; i += 4) {
            l.refill();
            l.reach = std::max(l.reach, pos + 6);
            l.skip(10 - (huffmantable_quadA_signs[l.window >> 54] >> 8));
        }
    }
    decoded = decoded || i > first;
}

uint32_t huffmanBandRow(const Mp3Stream* s) {
    uint32_t row = (s->header[2] >> 2) & 3;
    if (s->version == 20) row += 3;
    if (s->version == 25) row += 6;
    return row;
}

// Region starts are band boundaries; a count past the band table means the region runs to the end.
inline uint32_t regionStart(const uint32_t* bands, uint32_t band) { return band <= 22 ? bands[band] : 576; }

}  // namespace

// ---- Bit reader ----------------------------------------------------------------------------------

void bitsInit(BitReader* br, uint32_t ringSize, uint8_t* ring, Mp3Callback callback, void* handle) {
    std::memset(br, 0, sizeof *br);
    br->callback = callback;
    br->handle = handle;
    br->ringSize = (ringSize + 3) & ~3u;
    if (ring) {
        br->ring = ring;
        br->ownsRing = 0;
    } else {
        // Without a ring every read falls short; the opener checks for this.
        br->ring = mp3memalloc_g && br->ringSize ? static_cast<uint8_t*>(mp3memalloc_g(br->ringSize)) : nullptr;
        br->ownsRing = br->ring ? 1 : 0;
        if (!br->ring) br->ringSize = 0;
    }
}

void bitsFree(BitReader* br) {
    if (br->ownsRing && br->ring) mp3memfree_g(br->ring);
    br->ring = nullptr;
    br->ownsRing = 0;
    br->ringSize = 0;
    br->buffered = 0;
    br->ringIndex = 0;
}

uint32_t i_bitsRead(BitReader* br, uint32_t n, int32_t* shortfall) {
    if (n == 0) return 0;
    for (;;) {
        if (br->cacheCount >= n) return cacheTake(br, n);
        if (br->buffered >= 4) {
            // The cache holds fewer than n <= 32 unread bits here, so a 32-bit shift keeps them all.
            uint32_t word = 0;
            if (br->ringIndex + 4 <= br->ringSize) {
                std::memcpy(&word, br->ring + br->ringIndex, 4);
                word = __builtin_bswap32(word);
                br->ringIndex = ringWrap(br, br->ringIndex + 4);
            } else {
                for (int k = 0; k < 4; ++k) {
                    word = (word << 8) | br->ring[br->ringIndex];
                    br->ringIndex = ringWrap(br, br->ringIndex + 1);
                }
            }
            br->cacheHigh = br->cacheLow;
            br->cacheLow = word;
            br->buffered -= 4;
            br->taken += 4;
            br->cacheCount += 32;
            continue;
        }
        if (br->buffered * 8 + br->cacheCount < n) {
            const bool deferred = br->deferring;
            captureFlush(br);
            const uint32_t fetched = bitsFetch(br);
            if (deferred) captureDefer(br);
            if (fetched > 0) continue;
            // Exhausted: deliver the h bits left, the missing ones read as zeros at the low end.
            while (br->buffered > 0) cacheLoadByte(br);
            uint32_t h = br->cacheCount;
            uint32_t v = h ? cacheTake(br, h) : 0;
            *shortfall = int32_t(n - h);
            return uint32_t(uint64_t(v) << (n - h));
        }
        while (br->buffered > 0) cacheLoadByte(br);
    }
}

uint32_t bitsRead(BitReader* br, uint32_t n, int32_t* shortfall) { return readBits(br, n, shortfall); }

uint32_t bitsRead1(BitReader* br, int32_t* shortfall) { return bitsRead(br, 1, shortfall); }

uint32_t bitsPeek(BitReader* br, uint32_t n, int32_t* shortfall) {
    int32_t missing = 0;
    uint32_t v = bitsRead(br, n, &missing);
    if (missing) *shortfall = missing;
    bitsRewind(br, n - uint32_t(missing));
    return v;
}

void bitsDiscard(BitReader* br, uint32_t n, int32_t* shortfall) { bitsRead(br, n, shortfall); }

int bitsRewind(BitReader* br, uint32_t n) { return rewindBits(br, n); }

uint32_t bitsAvail(BitReader* br) { return (br->reserve + br->buffered) * 8 + br->cacheCount; }

uint32_t bitsReserve(BitReader* br, uint32_t n) { return br->reserve += n; }

int bitsSetPosition(BitReader* br, uint32_t n) {
    uint64_t readable = uint64_t(br->reserve) + br->buffered + br->cacheCount / 8;
    if (readable < n) return 1;
    if (br->reserve >= n) {
        br->cacheCount = 0;
        br->ringIndex = 0;
        br->buffered = 0;
        while (br->reserve > n) {
            uint32_t want = br->reserve - n;
            uint32_t got = std::min(br->callback(br->handle, nullptr, want), want);
            if (got == 0) return 1;
            br->reserve -= got;
        }
        return 0;
    }
    uint32_t m = n - br->reserve;
    if (br->buffered >= m) {
        br->cacheCount = 0;
        br->ringIndex = ringWrap(br, br->ringIndex + (br->buffered - m));
        br->buffered = m;
    } else {
        // The register's lowest bits are the last bytes moved into it, on byte boundaries.
        br->cacheCount = (m - br->buffered) * 8;
    }
    return 0;
}

uint32_t bitsCopyUnread(const BitReader* br, uint8_t* out, uint32_t max) {
    // The register's lowest bits are whole bytes moved into it; the ring's bytes follow them.
    const uint32_t inCache = br->cacheCount / 8;
    const uint32_t total = inCache + br->buffered;
    const uint32_t n = std::min(total, max);
    const uint64_t reg = (uint64_t(br->cacheHigh) << 32) | br->cacheLow;
    for (uint32_t j = total - n, k = 0; j < total; ++j, ++k)
        out[k] = j < inCache ? uint8_t(reg >> (8 * (inCache - 1 - j)))
                             : br->ring[ringWrap(br, br->ringIndex + (j - inCache))];
    return n;
}

int bitsUpdate(BitReader* br) {
    while (br->reserve > 0) {
        if (br->ringSize == 0) return 1;
        if (br->buffered == br->ringSize) {
            // Full ring: the oldest bytes make room, and with them the cache, which lies before
            // them. A later frame reaches back at most 511 bytes, so only the newest matter.
            uint32_t drop = std::min(br->reserve, br->buffered);
            br->ringIndex = ringWrap(br, br->ringIndex + drop);
            br->buffered -= drop;
            br->cacheCount = 0;
        }
        if (bitsFetch(br) == 0) return 1;
    }
    return 0;
}

void bitsAlignOctet(BitReader* br) { br->cacheCount &= ~7u; }

void bitsStartCopy(BitReader* br, uint8_t* buffer, uint32_t length) {
    captureFlush(br);
    br->copyBuffer = length ? buffer : nullptr;
    br->copyLength = br->copyBuffer ? length : 0;
    br->copyByte = 0;
    br->copyBit = 0;
    if (br->copyBuffer) std::memset(buffer, 0, length);
}

uint32_t bitsEndCopy(BitReader* br) {
    captureFlush(br);
    // The last byte is completed with the bits that follow in the input (read and given back):
    // a decoder that reads a few bits past a granule's end, as ffmpeg's does, sees what it saw
    // in the input as far as that byte goes.
    if (br->copyBuffer && br->copyBit && br->copyByte < br->copyLength) {
        int32_t shortfall = 0;
        bitsPeek(br, 8 - br->copyBit, &shortfall);
        captureFlush(br);
    }
    // A position past the length can only be one that was moved back below the start.
    uint32_t used = br->copyByte > br->copyLength ? 0 : br->copyByte + (br->copyBit ? 1 : 0);
    used = std::min(used, br->copyLength);
    br->copyBuffer = nullptr;
    br->copyLength = 0;
    return used;
}

// ---- Frame facts -----------------------------------------------------------------------------------

bool mp3HeaderValid(const uint8_t h[4]) {
    const uint32_t layerBits = (h[1] >> 1) & 3;
    const uint32_t rateIndex = h[2] >> 4;
    const uint32_t freqIndex = (h[2] >> 2) & 3;
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && layerBits == 1 && rateIndex != 0 && rateIndex != 15 &&
           freqIndex != 3;
}

uint32_t mp3SideInfoLength(const uint8_t h[4]) {
    const bool mono = (h[3] >> 6) == 3;
    return (h[1] & 0x18) == 0x18 ? (mono ? 17 : 32) : (mono ? 9 : 17);
}

bool mp3ParseHeader(const uint8_t h[4], Mp3Header* head) {
    if (!mp3HeaderValid(h)) return false;
    Mp3Header r;
    std::memcpy(r.bytes, h, 4);
    r.layer = layers[(h[1] >> 1) & 3];
    r.samplerate = frequencies[(h[2] >> 2) & 3];
    if (h[1] & 0x10) {
        r.version = (h[1] & 0x08) ? 10 : 20;
        if (r.version == 20) r.samplerate /= 2;
    } else {
        r.version = 25;  // also the reserved version bits 01
        r.samplerate /= 4;
    }
    r.channels = (h[3] >> 6) == 3 ? 1 : 2;
    r.bitrateIndex = h[2] >> 4;
    r.bitrate = bitrates[r.version > 19 ? 1 : 0][r.layer][r.bitrateIndex];
    r.crc = (h[1] & 1) == 0;
    r.padding = (h[2] >> 1) & 1;
    r.frameLength = mp3FrameSize(r.version, r.samplerate, r.bitrateIndex) + (r.padding ? 1 : 0);
    r.sideInfoLength = mp3SideInfoLength(h);
    // Never negative: the smallest frame (8 kbit/s at 24000 Hz, two channels, CRC) keeps 1 byte.
    r.areaOffset = 4 + (r.crc ? 2 : 0) + r.sideInfoLength;
    r.mainArea = r.frameLength - r.areaOffset;
    *head = r;
    return true;
}

uint32_t mp3FrameLength(const uint8_t h[4]) {
    Mp3Header head;
    return mp3ParseHeader(h, &head) ? head.frameLength : 0;
}

int mp3ReadSideInfoFields(Mp3SideInfo* s, uint32_t version, uint32_t channels, BitReader* si) {
    int32_t sf = 0;
    bool refused = false;  // no decoder takes the frame
    const uint32_t row = version == 10 ? 0 : 1;
    const uint32_t granules = row == 0 ? 2 : 1;
    s->main_data_begin = bitsRead(si, bitcount[row][0], &sf);
    bitsRead(si, channels == 1 ? bitcount[row][1] : bitcount[row][2], &sf);
    if (row == 0)
        for (uint32_t ch = 0; ch < channels; ++ch)
            for (int band = 0; band < 4; ++band) s->scfsi[ch][band] = bitsRead1(si, &sf);
    for (uint32_t gr = 0; gr < granules; ++gr) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            s->part2_3_length[gr][ch] = bitsRead(si, 12, &sf);
            s->big_values[gr][ch] = bitsRead(si, 9, &sf);
            // 576 values make 288 pairs at most.
            if (s->big_values[gr][ch] > 288) refused = true;
            s->global_gain[gr][ch] = bitsRead(si, 8, &sf);
            s->scalefac_compress[gr][ch] = bitsRead(si, bitcount[row][3], &sf);
            s->window_switching_flag[gr][ch] = bitsRead1(si, &sf);
            if (s->window_switching_flag[gr][ch]) {
                s->block_type[gr][ch] = bitsRead(si, 2, &sf);
                s->mixed_block_flag[gr][ch] = bitsRead1(si, &sf);
                s->table_select[gr][ch][0] = bitsRead(si, 5, &sf);
                s->table_select[gr][ch][1] = bitsRead(si, 5, &sf);
                for (int w = 0; w < 3; ++w) s->subblock_gain[gr][ch][w] = bitsRead(si, 3, &sf);
                if (s->block_type[gr][ch] == 0) refused = true;
                uint32_t r0 = version > 19 && s->block_type[gr][ch] == 2 ? 5 : 7;
                s->region_count[gr][ch][0] = r0;
                s->region_count[gr][ch][1] = 20 - r0;
            } else {
                for (int r = 0; r < 3; ++r) s->table_select[gr][ch][r] = bitsRead(si, 5, &sf);
                s->region_count[gr][ch][0] = bitsRead(si, 4, &sf);
                s->region_count[gr][ch][1] = bitsRead(si, 3, &sf);
                s->block_type[gr][ch] = 0;
                s->mixed_block_flag[gr][ch] = 0;
            }
            s->preflag[gr][ch] = row == 0 ? bitsRead1(si, &sf) : 0;
            s->scalefac_scale[gr][ch] = bitsRead1(si, &sf);
            s->count1table_select[gr][ch] = bitsRead1(si, &sf);
        }
    }
    return refused ? 1 : sf;
}

namespace {

// A byte source over memory for the side-information reader.
struct ByteSource {
    const uint8_t* bytes;
    uint32_t left;
};

uint32_t byteSourceRead(void* handle, uint8_t* buffer, uint32_t count) {
    auto* src = static_cast<ByteSource*>(handle);
    const uint32_t n = std::min(count, src->left);
    if (buffer) std::memcpy(buffer, src->bytes, n);
    src->bytes += n;
    src->left -= n;
    return n;
}

}  // namespace

int mp3ParseSideInfo(const Mp3Header* head, const uint8_t* bytes, Mp3SideInfo* out) {
    ByteSource src{bytes, head->sideInfoLength};
    uint8_t ring[32];
    BitReader si;
    bitsInit(&si, head->sideInfoLength, ring, byteSourceRead, &src);
    bitsReserve(&si, head->sideInfoLength);
    if (bitsUpdate(&si) != 0) return 1;
    *out = Mp3SideInfo{};
    return mp3ReadSideInfoFields(out, head->version, head->channels, &si);
}

uint32_t mp3MainDataBits(const Mp3Header* head, const Mp3SideInfo* si) {
    uint32_t bits = 0;
    for (uint32_t gr = 0; gr < (head->version == 10 ? 2u : 1u); ++gr)
        for (uint32_t ch = 0; ch < head->channels; ++ch) bits += si->part2_3_length[gr][ch];
    return bits;
}

Mp3Placement mp3PlaceMainData(const Mp3Header* head, const Mp3SideInfo* si, uint64_t unread) {
    const uint64_t mainLength = (uint64_t(mp3MainDataBits(head, si)) + 7) / 8;
    if (mainLength > uint64_t(si->main_data_begin) + head->mainArea) return Mp3Placement::runsPast;
    return si->main_data_begin > unread ? Mp3Placement::reachesBack : Mp3Placement::fits;
}

void mp3SetMainDataBegin(uint8_t* sideInfo, uint32_t version, uint32_t value) {
    if (version > 19) {
        sideInfo[0] = uint8_t(value);
    } else {
        sideInfo[0] = uint8_t(value >> 1);
        sideInfo[1] = uint8_t(((value & 1) << 7) | (sideInfo[1] & 0x7F));
    }
}

// ---- Stream --------------------------------------------------------------------------------------

void mp3InitDecoder(Mp3MemAlloc memalloc, Mp3MemFree memfree) {
    if (!memalloc || !memfree) return;
    mp3memalloc_g = memalloc;
    mp3memfree_g = memfree;
    mp3initialized_g = 1;
}

int mp3InitState(Mp3Stream* stream) {
    bitsInit(&stream->mainData, mp3RingSize, nullptr, stream->callback, stream->handle);
    stream->state = mp3StateHeader;
    return stream->mainData.ring ? 0 : 1;
}

void mp3FreeState(Mp3Stream* stream) { bitsFree(&stream->mainData); }

Mp3Stream* mp3OpenStream(Mp3Callback callback, void* handle) {
    if (!callback || !mp3initialized_g) return nullptr;
    auto* stream = static_cast<Mp3Stream*>(mp3memalloc_g(sizeof(Mp3Stream)));
    if (!stream) return nullptr;
    std::memset(stream, 0, sizeof *stream);
    stream->magic = mp3Magic;
    stream->callback = callback;
    stream->handle = handle;
    if (mp3InitState(stream) != 0) {
        stream->magic = 0;
        mp3memfree_g(stream);
        return nullptr;
    }
    return stream;
}

void mp3CloseStream(Mp3Stream* stream) {
    if (!stream || stream->magic != mp3Magic) return;
    mp3FreeState(stream);
    stream->magic = 0;
    mp3memfree_g(stream);
}

int mp3GetStreamInfo(Mp3Stream* stream, int* info) {
    if (!stream || stream->magic != mp3Magic || stream->state != mp3StateFrame) return -1;
    info[0] = int(stream->version);
    info[1] = stream->layer;
    info[2] = stream->bitrate;
    info[3] = int(stream->samplerate);
    info[4] = int(stream->channels);
    info[5] = stream->sixthInfo;
    return 0;
}

uint32_t requestData(Mp3Stream* stream, uint8_t* buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        uint32_t want = count - done;
        uint32_t got = std::min(stream->callback(stream->handle, buffer ? buffer + done : nullptr, want), want);
        if (got == 0) break;
        done += got;
    }
    return done;
}

int mp3ReadSideInfo(Mp3Stream* s, BitReader* si) { return mp3ReadSideInfoFields(s, s->version, s->channels, si); }

void mp3DropFrameArea(Mp3Stream* s) {
    Mp3Header head;
    if (s->reachedBack && mp3ParseHeader(s->header, &head)) s->mainData.reserve -= std::min(s->mainData.reserve, head.mainArea);
    s->reachedBack = false;
}

int mp3DecodeFrame(Mp3Stream* s) {
    if (!s || s->magic != mp3Magic) return -1;
    if (s->state == mp3StateFailed) return -2;
    if (s->state == mp3StateFrame && bitsUpdate(&s->mainData) != 0) return 1;
    if (s->state == mp3StateHeader || s->state == mp3StateFrame) {
        if (requestData(s, s->header, 4) < 4) return 1;
        s->state = mp3StateHeaderRead;
    }

    Mp3Header head;
    if (!mp3ParseHeader(s->header, &head)) {
        s->state = mp3StateFailed;
        return -2;
    }
    s->layer = head.layer;
    s->samplerate = head.samplerate;
    s->channels = head.channels;
    s->sixthInfo = -1;
    s->version = head.version;
    s->bitrate = head.bitrate;
    if (head.crc && requestData(s, nullptr, 2) < 2) return 1;
    s->state = mp3StateFrame;

    const uint32_t siLength = head.sideInfoLength;
    uint8_t siRing[32];
    BitReader si;
    bitsInit(&si, siLength, siRing, s->callback, s->handle);
    bitsReserve(&si, siLength);
    if (bitsUpdate(&si) != 0) return 1;
    std::memcpy(s->sideInfo, siRing, siLength);
    s->sideInfoLength = int32_t(siLength);

    // The area is reserved only for side information that reads and main data that ends inside
    // it: bytes reserved for a frame refused would be taken from the frames behind it once the
    // search for the next frame went on.
    s->reachedBack = false;
    if (mp3ReadSideInfo(s, &si) != 0) {
        s->state = mp3StateFailed;
        return -2;
    }
    const BitReader& md = s->mainData;
    const Mp3Placement place = mp3PlaceMainData(&head, s, uint64_t(md.reserve) + md.buffered + md.cacheCount / 8);
    if (place == Mp3Placement::runsPast) {
        s->state = mp3StateFailed;
        return -2;
    }
    const uint32_t mainBytes = head.mainArea;
    bitsReserve(&s->mainData, mainBytes);
    if (place == Mp3Placement::reachesBack || bitsSetPosition(&s->mainData, mainBytes + s->main_data_begin) != 0) {
        s->reachedBack = true;
        return -2;
    }
    return l3DecodeGranules(s);
}

// ---- Frame walker ----------------------------------------------------------------------------------

namespace {

enum WalkPhase : int32_t { walkHeader, walkSide, walkArea, walkBadHeader };

constexpr uint32_t walkRingSize = sizeof(Mp3Walker{}.ring);

Mp3WalkFrame& walkPending(Mp3Walker* w) { return w->slot[w->pendingSlot]; }
Mp3WalkFrame& walkCurrent(Mp3Walker* w) { return w->slot[1 - w->pendingSlot]; }
const Mp3WalkFrame& walkCurrent(const Mp3Walker* w) { return w->slot[1 - w->pendingSlot]; }

// Bytes of header, CRC and side information of the frame being read.
uint32_t walkHeldWanted(const Mp3Walker* w) {
    return w->phase == walkHeader ? 4 : walkCurrent(w).header.areaOffset;
}

// Gives the pending frame the reservoir bytes from the end of its main data up to `end`.
void walkClosePending(Mp3Walker* w, uint64_t end, bool toEnd) {
    Mp3WalkFrame& f = walkPending(w);
    f.ancillaryLength = uint32_t(end - f.ancillaryStart);
    f.ancillaryToEnd = toEnd;
    const uint32_t at = uint32_t(f.ancillaryStart % walkRingSize);
    const uint32_t first = std::min(f.ancillaryLength, walkRingSize - at);
    std::memcpy(f.ancillary, w->ring + at, first);
    std::memcpy(f.ancillary + first, w->ring, f.ancillaryLength - first);
    w->havePending = false;
    w->pendingReady = true;
}

// The side information is in: place the frame's main data in the reservoir. Its start closes the
// ancillary span of the frame before.
void walkPlace(Mp3Walker* w) {
    Mp3WalkFrame& c = walkCurrent(w);
    const uint8_t* si = w->held + 4 + (c.header.crc ? 2 : 0);
    std::memset(c.sideInfo, 0, sizeof c.sideInfo);
    std::memcpy(c.sideInfo, si, c.header.sideInfoLength);
    c.sideInfoValid = mp3ParseSideInfo(&c.header, si, &c.side) == 0;
    c.mainBits = mp3MainDataBits(&c.header, &c.side);
    c.mainLength = (c.mainBits + 7) / 8;
    c.areaStart = w->reservoirEnd;
    const uint32_t back = c.side.main_data_begin;
    w->phase = walkArea;
    w->areaRead = 0;
    if (back > c.areaStart || c.areaStart - back < w->mainEnd) {
        if (w->havePending) walkClosePending(w, w->reservoirEnd, true);
        w->error = mp3WalkReachBack;
        w->haveCurrent = false;
        return;
    }
    c.mainStart = c.areaStart - back;
    c.ancillaryStart = c.mainStart + c.mainLength;
    if (w->havePending) walkClosePending(w, c.mainStart, false);
    w->haveCurrent = true;
}

// The frame's area is in: its main data must end inside it; then it waits for the next frame.
void walkAreaDone(Mp3Walker* w) {
    w->phase = walkHeader;
    w->heldLength = 0;
    if (!w->haveCurrent) return;
    w->haveCurrent = false;
    const Mp3WalkFrame& c = walkCurrent(w);
    if (c.ancillaryStart > w->reservoirEnd) {
        w->error = mp3WalkOverrun;
        return;
    }
    w->mainEnd = c.ancillaryStart;
    w->pendingSlot = 1 - w->pendingSlot;
    w->havePending = true;
}

// Takes header, CRC or side-information bytes; returns how many.
uint32_t walkTakeHeld(Mp3Walker* w, const uint8_t* data, uint32_t length) {
    Mp3WalkFrame& c = walkCurrent(w);
    if (w->heldLength == 0) c.offset = w->fed;
    const uint32_t n = std::min(walkHeldWanted(w) - w->heldLength, length);
    std::memcpy(w->held + w->heldLength, data, n);
    w->heldLength += n;
    if (w->heldLength < walkHeldWanted(w)) return n;
    if (w->phase == walkSide) {
        walkPlace(w);
    } else if (mp3ParseHeader(w->held, &c.header)) {
        w->phase = walkSide;
    } else {
        w->phase = walkBadHeader;
        w->error = mp3WalkBadHeader;
    }
    return n;
}

// Takes bytes of the frame's main-data area into the reservoir; returns how many.
uint32_t walkTakeArea(Mp3Walker* w, const uint8_t* data, uint32_t length) {
    const uint32_t n = std::min(walkCurrent(w).header.mainArea - w->areaRead, length);
    for (uint32_t done = 0; done < n;) {
        const uint32_t at = uint32_t(w->reservoirEnd % walkRingSize);
        const uint32_t k = std::min(n - done, walkRingSize - at);
        std::memcpy(w->ring + at, data + done, k);
        done += k;
        w->reservoirEnd += k;
    }
    w->areaRead += n;
    if (w->areaRead == walkCurrent(w).header.mainArea) walkAreaDone(w);
    return n;
}

bool walkWaiting(const Mp3Walker* w) { return w->finished || w->pendingReady || w->error != 0; }

}  // namespace

const char* mp3WalkResultName(int result) {
    switch (result) {
        case mp3WalkFrame: return "frame";
        case mp3WalkMore: return "more bytes wanted";
        case mp3WalkEnd: return "end";
        case mp3WalkBadHeader: return "no Layer III header";
        case mp3WalkReachBack: return "main data reaches back too far";
        case mp3WalkOverrun: return "main data runs past its frame";
        case mp3WalkCut: return "stream cut inside a frame";
    }
    return "unknown result";
}

void mp3WalkerInit(Mp3Walker* w) {
    std::memset(w, 0, sizeof *w);
    w->phase = walkHeader;
}

uint32_t mp3WalkerFeed(Mp3Walker* w, const uint8_t* data, uint32_t length) {
    uint32_t taken = 0;
    while (taken < length && !walkWaiting(w) && w->phase != walkBadHeader) {
        const uint32_t n = w->phase == walkArea ? walkTakeArea(w, data + taken, length - taken)
                                                : walkTakeHeld(w, data + taken, length - taken);
        taken += n;
        w->fed += n;
    }
    return taken;
}

uint32_t mp3WalkerWant(const Mp3Walker* w) {
    if (walkWaiting(w) || w->phase == walkBadHeader) return 0;
    if (w->phase == walkArea) return walkCurrent(w).header.mainArea - w->areaRead;
    return walkHeldWanted(w) - w->heldLength;
}

bool mp3WalkerBetweenFrames(const Mp3Walker* w) { return w->phase == walkHeader && w->heldLength == 0; }

bool mp3WalkerMainDataIn(const Mp3Walker* w) {
    return w->phase == walkArea && w->haveCurrent && walkCurrent(w).ancillaryStart <= w->reservoirEnd;
}

bool mp3WalkerSideInfoIn(const Mp3Walker* w) { return w->phase == walkArea && w->haveCurrent; }

bool mp3WalkerCutFrame(const Mp3Walker* w, Mp3WalkFrame* frame) {
    if (!mp3WalkerMainDataIn(w)) return false;
    const Mp3WalkFrame& c = walkCurrent(w);
    *frame = c;
    frame->index = w->frames;
    frame->ancillaryLength = uint32_t(w->reservoirEnd - c.ancillaryStart);
    frame->ancillaryToEnd = true;
    const uint32_t at = uint32_t(c.ancillaryStart % walkRingSize);
    const uint32_t first = std::min(frame->ancillaryLength, walkRingSize - at);
    std::memcpy(frame->ancillary, w->ring + at, first);
    std::memcpy(frame->ancillary + first, w->ring, frame->ancillaryLength - first);
    return true;
}

void mp3WalkerFinish(Mp3Walker* w) {
    if (w->finished) return;
    w->finished = true;
    w->cut = !mp3WalkerBetweenFrames(w) && w->phase != walkBadHeader;
}

void mp3WalkerSkipHeader(Mp3Walker* w) {
    if (w->phase != walkBadHeader) return;
    if (w->error == mp3WalkBadHeader) w->error = 0;
    w->phase = walkHeader;
    w->heldLength = 0;
}

int mp3WalkerNext(Mp3Walker* w, Mp3WalkFrame* frame) {
    if (!w->pendingReady && w->error == 0 && w->finished && w->havePending)
        walkClosePending(w, w->reservoirEnd, true);
    if (w->pendingReady) {
        w->pendingReady = false;
        *frame = walkPending(w);
        frame->index = w->frames++;
        return mp3WalkFrame;
    }
    if (w->error != 0) {
        const int result = w->error;
        w->error = 0;
        return result;
    }
    if (!w->finished) return mp3WalkMore;
    if (w->cut) {
        w->cut = false;
        return mp3WalkCut;
    }
    return mp3WalkEnd;
}

// ---- Layer III granules ----------------------------------------------------------------------------

namespace {

// The scale factors of a granule, read for their bits alone while the ring holds them in whole
// words: reads of up to 32 bits that add up to the same bits leave the reader as the reads of the
// single values do. Else (the data runs short) they are read one by one. The shortfall.
int32_t skipScalefac(Mp3Stream* s, int gr, int ch) {
    BitReader* br = &s->mainData;
    const uint32_t bits = l3ScalefacBits(s, gr, ch);
    if (br->buffered < bits / 8 + 8) return s->version == 10 ? l3DecodeScalefac(s, gr, ch) : l3DecodeScalefac_20(s, ch);
    int32_t sf = 0;
    for (uint32_t left = bits; left > 0; left -= std::min(left, 32u)) bitsDiscard(br, std::min(left, 32u), &sf);
    return sf;
}

}  // namespace

namespace {
int alignGranuleEnd(BitReader* br, int64_t left, bool quadDecoded, uint32_t& i);
}  // namespace

int l3DecodeGranules(Mp3Stream* s) {
    const int granules = s->version == 10 ? 2 : 1;
    int result = 0;
    captureDefer(&s->mainData);
    for (int gr = 0; gr < granules && result == 0; ++gr) {
        for (int ch = 0; ch < int(s->channels) && result == 0; ++ch) {
            uint32_t availAtStart = bitsAvail(&s->mainData);
            // Only where the granule's data ends matters here, not its values. A granule whose
            // values cannot be read (big_values beyond 288, bits that are no code word) still
            // ends where part2_3_length says, inside the frame's reach: players decode what they
            // can of it, and the frames behind find their main data where it is.
            if (skipScalefac(s, gr, ch) != 0 || l3DecodeHuffman(s, gr, ch, nullptr, availAtStart) != 0) {
                uint32_t unused = 0;
                const int64_t left = int64_t(availAtStart) - s->part2_3_length[gr][ch];
                if (alignGranuleEnd(&s->mainData, left, false, unused) != 0) result = -2;
            }
        }
    }
    captureFlush(&s->mainData);
    return result;
}

int32_t l3DecodeScalefac(Mp3Stream* s, int gr, int ch) {
    BitReader* br = &s->mainData;
    int32_t sf = 0;
    const uint32_t c = s->scalefac_compress[gr][ch] & 15;
    const uint32_t len1 = slen1[c], len2 = slen2[c];
    uint32_t(&shortBands)[13][3] = s->scalefac_s[gr][ch];
    uint32_t* longBands = s->scalefac_l[ch];

    if (s->block_type[gr][ch] == 2) {
        int firstShort = 0;
        if (s->mixed_block_flag[gr][ch]) {
            for (int band = 0; band < 8; ++band) longBands[band] = readBits(br, len1, &sf);
            firstShort = 3;
        }
        for (int band = firstShort; band < 12; ++band)
            for (int w = 0; w < 3; ++w) shortBands[band][w] = readBits(br, band < 6 ? len1 : len2, &sf);
        for (int w = 0; w < 3; ++w) shortBands[12][w] = 0;
    } else {
        // Four groups of long bands; in granule 1 a group with scfsi set keeps granule 0's values.
        static constexpr int groupStart[5] = {0, 6, 11, 16, 21};
        for (int g = 0; g < 4; ++g) {
            if (gr != 0 && s->scfsi[ch][g]) continue;
            for (int band = groupStart[g]; band < groupStart[g + 1]; ++band)
                longBands[band] = readBits(br, g < 2 ? len1 : len2, &sf);
        }
        longBands[21] = longBands[22] = 0;
    }
    return sf;
}

namespace {

// The widths of the four partitions of MPEG-2 and 2.5 scale factors and the case of `stab`;
// scalefac_compress 500 or more sets preflag.
struct LsfScalefacLayout {
    uint32_t widths[4];
    int scfCase;
    int blockClass;  // 0 not short, 1 short, 2 mixed
};

LsfScalefacLayout lsfScalefacLayout(Mp3Stream* s, int ch) {
    LsfScalefacLayout l;
    uint32_t* widths = l.widths;
    const uint32_t c = s->scalefac_compress[0][ch];
    // Intensity stereo exists in joint-stereo frames only (mode 01); its right channel has own rules.
    const bool intensityRight = ch == 1 && s->channels == 2 && (s->header[3] >> 6) == 1 && (s->header[3] & 0x10);
    if (intensityRight) {
        uint32_t v = c >> 1;
        if (v < 180) {
            widths[0] = v / 36, widths[1] = (v % 36) / 6, widths[2] = v % 6, widths[3] = 0;
            l.scfCase = 3;
        } else if (v < 244) {
            v -= 180;
            widths[0] = v >> 4, widths[1] = (v >> 2) & 3, widths[2] = v & 3, widths[3] = 0;
            l.scfCase = 4;
        } else {
            v -= 244;
            widths[0] = v / 3, widths[1] = v % 3, widths[2] = 0, widths[3] = 0;
            l.scfCase = 5;
        }
    } else {
        uint32_t v = c;
        if (v < 400) {
            widths[0] = (v >> 4) / 5, widths[1] = (v >> 4) % 5, widths[2] = (v & 15) >> 2, widths[3] = v & 3;
            l.scfCase = 0;
        } else if (v < 500) {
            v -= 400;
            widths[0] = (v >> 2) / 5, widths[1] = (v >> 2) % 5, widths[2] = v & 3, widths[3] = 0;
            l.scfCase = 1;
        } else {
            v -= 500;
            widths[0] = v / 3, widths[1] = v % 3, widths[2] = 0, widths[3] = 0;
            l.scfCase = 2;
            s->preflag[0][ch] = 1;
        }
    }
    const bool isShort = s->block_type[0][ch] == 2;
    l.blockClass = isShort && s->mixed_block_flag[0][ch] ? 2 : isShort ? 1 : 0;
    return l;
}

}  // namespace

uint32_t l3ScalefacBits(Mp3Stream* s, int gr, int ch) {
    if (s->version != 10) {
        const LsfScalefacLayout l = lsfScalefacLayout(s, ch);
        uint32_t bits = 0;
        for (int p = 0; p < 4; ++p) bits += stab[l.blockClass][l.scfCase][p] * l.widths[p];
        return bits;
    }
    const uint32_t c = s->scalefac_compress[gr][ch] & 15;
    const uint32_t len1 = slen1[c], len2 = slen2[c];
    if (s->block_type[gr][ch] == 2) return (s->mixed_block_flag[gr][ch] ? 17 : 18) * len1 + 18 * len2;
    // Bands 0-5 and 6-10 of slen1, 11-15 and 16-20 of slen2; granule 1 skips the groups with scfsi.
    static constexpr uint32_t groupBands[4] = {6, 5, 5, 5};
    uint32_t bits = 0;
    for (int g = 0; g < 4; ++g)
        if (gr == 0 || !s->scfsi[ch][g]) bits += groupBands[g] * (g < 2 ? len1 : len2);
    return bits;
}

int32_t l3DecodeScalefac_20(Mp3Stream* s, int ch) {
    BitReader* br = &s->mainData;
    int32_t sf = 0;
    const LsfScalefacLayout layout = lsfScalefacLayout(s, ch);
    const uint32_t* widths = layout.widths;
    const int scfCase = layout.scfCase, blockClass = layout.blockClass;
    uint32_t* longBands = s->scalefac_l[ch];
    uint32_t(&shortBands)[13][3] = s->scalefac_s[0][ch];

    // The values of the four partitions, through a local reader while it holds the next one (no
    // capture copied read by read), else read by read. A read that fetches ends a deferred
    // capture, maybe for good: from there on the reads may have to copy.
    uint32_t read[36];  // at most 36 values (short blocks)
    int count = 0;
    bool local = br->deferring || br->copyLength == 0;
    // A partition's values of width w (at most 5 bits) are taken up to 32 / w at a time: taking
    // several reads' bits at once refills just as the reads one by one would.
    LocalReader r(br);
    for (int p = 0; p < 4; ++p) {
        const uint32_t width = widths[p], values = stab[blockClass][scfCase][p];
        if (width == 0) {
            for (uint32_t j = 0; j < values; ++j) read[count++] = 0;  // reads of no bits
            continue;
        }
        for (uint32_t j = 0; j < values;) {
            const uint32_t group = std::min(values - j, 32 / width), bits = group * width;
            if (local && r.holds(bits)) {
                const uint32_t v = r.take(bits);
                for (uint32_t q = group; q-- > 0;) read[count++] = (v >> (q * width)) & bitmask[width];
                j += group;
            } else {
                r.store(br);
                read[count++] = readBits(br, width, &sf);
                r = LocalReader(br);
                local = br->deferring || br->copyLength == 0;
                ++j;
            }
        }
    }
    r.store(br);

    // Values run through the long bands, or the short bands with the window varying fastest; a
    // mixed block takes 6 long bands first and continues with short band 3.
    const int longCount = std::min(count, blockClass == 0 ? 21 : blockClass == 2 ? 6 : 0);
    int k = 0;
    for (; k < longCount; ++k) longBands[k] = read[k];
    for (int band = blockClass == 2 ? 3 : 0, w = 0; k < count; ++k) {
        shortBands[band][w] = read[k];
        if (++w == 3) w = 0, ++band;
    }
    if (blockClass == 0) {
        longBands[21] = longBands[22] = 0;
    } else {
        for (int w = 0; w < 3; ++w) shortBands[12][w] = 0;
    }
    return sf;
}

namespace {

// The fast quadruples of a granule with values, while the reader has the bits. `left`: the bits
// available when part2_3_length bits of the granule have been read.
void quadsFast(BitReader* br, const HuffmanTableDesc* quad, int32_t* values, uint32_t& i, int64_t left,
               bool& quadDecoded) {
    LocalReader r(br);
    const uint32_t need = (quad ? uint32_t(quad->width) : 4) + 4;
    // Quadruples start while fewer than part23 bits of the granule are read, that is while more
    // than `left` bits are buffered (reads and give-backs never pass the granule's start).
    left -= int64_t(br->reserve) * 8;
    // With more than need + 63 bits buffered the reader holds `need` too (if the register has
    // fewer, more than 8 bytes are buffered): one comparison for both; the last few quadruples
    // test it on its own.
    const int64_t roomy = std::max<int64_t>(left, need + 63);
    const uint32_t first = i;
    uint32_t lookEnd = 0;
    for (; i <= 571 && int64_t(r.buffered) * 8 + r.cacheCount > roomy; i += 4) quadFast(r, quad, &values[i], lookEnd);
    for (; i <= 571 && int64_t(r.buffered) * 8 + r.cacheCount > left && r.holds(need); i += 4)
        quadFast(r, quad, &values[i], lookEnd);
    r.store(br);
    if (i > first) {
        quadDecoded = true;
        if (quad) noteLookahead(br, lookEnd);
    }
}

// Brings the reader to exactly part2_3_length bits past the granule's start, where `left` bits are
// available. A quadruple that ran past the end is dropped (i steps back).
int alignGranuleEnd(BitReader* br, int64_t left, bool quadDecoded, uint32_t& i) {
    const int64_t over = left - bitsAvail(br);
    if (over < 0) {
        int32_t sf = 0;
        for (int64_t rest = -over; rest > 0; rest -= 32) bitsDiscard(br, uint32_t(std::min<int64_t>(rest, 32)), &sf);
        return sf != 0;
    }
    if (over == 0) return 0;
    const int result = rewindBits(br, uint32_t(std::min<int64_t>(over, 65)));
    if (result == 0 && quadDecoded) i -= 4;
    return result;
}

}  // namespace

namespace {

// Where a granule's regions of pairs end.
struct GranuleRegions {
    uint32_t end[3];  // region ends, at most 576
    uint32_t bigEnd;  // 2 x big_values
};

GranuleRegions granuleRegions(const Mp3Stream* s, int gr, int ch) {
    const uint32_t* bands = bandIndex_long_g[huffmanBandRow(s)];
    const uint32_t r0 = s->region_count[gr][ch][0], r1 = s->region_count[gr][ch][1];
    return {{regionStart(bands, r0 + 1), regionStart(bands, r0 + r1 + 2), 576}, 2 * s->big_values[gr][ch]};
}

// The longest codeword (19 bits) or the lookup width, the escapes and the signs: the most bits
// one pair reads.
inline uint32_t pairNeed(const HuffmanTableDesc* h) {
    return (h->lookup == 1 ? uint32_t(h->width) : 19) + 2 * uint32_t(h->linbits) + 2;
}

// The length decoders over a granule's pairs and quadruples from i as far as the buffered bytes
// reach; the general decoders go on from there. Returns whether the quadruples ended, as the
// general ones would end them.
bool lineDecode(Mp3Stream* s, int gr, int ch, const GranuleRegions& g, uint32_t availAtStart, uint32_t& i,
                bool& quadDecoded) {
    BitReader* br = &s->mainData;
    const uint32_t part23 = s->part2_3_length[gr][ch];
    const uint32_t read = availAtStart - bitsAvail(br);  // scale factors
    // The granule's bytes, and some for the lookups past its end.
    BitLine l(br, part23 > read ? (part23 - read) / 8 + 16 : 16);
    const uint32_t takenAtStart = br->taken;
    // Pairs and quadruples start while fewer than part23 bits of the granule are read: the line
    // position where part2_3_length ends.
    const int64_t unread = int64_t(br->reserve + br->buffered) * 8 + 64;
    const int64_t granuleEnd = unread - (int64_t(availAtStart) - part23);
    bool pairsDone = true;
    for (int region = 0; region < 3 && pairsDone; ++region) {
        const HuffmanTableDesc* h = &huffmanTable_g[s->table_select[gr][ch][region] & 31];
        const uint32_t end = std::min(g.end[region], g.bigEnd);
        if (!h->data) {
            if (i < end) i += (end - i + 1) & ~1u;  // pairs of zeros, no bits
        } else if (h->linbits) {
            linePairs<true>(l, h, i, end, pairNeed(h), granuleEnd);
        } else {
            linePairs<false>(l, h, i, end, pairNeed(h), granuleEnd);
        }
        pairsDone = i >= end;
    }
    bool done = false;
    if (pairsDone) {
        lineQuads(l, s->count1table_select[gr][ch] != 0, i, granuleEnd, quadDecoded);
        done = i > 571 || l.pos() >= granuleEnd;
    }
    l.store(br);
    noteLookahead(br, l.farthest(takenAtStart));
    return done;
}

}  // namespace

int l3DecodeHuffman(Mp3Stream* s, int gr, int ch, int32_t* values, uint32_t availAtStart) {
    BitReader* br = &s->mainData;
    const uint32_t part23 = s->part2_3_length[gr][ch];
    // More than 576 values cannot belong to a granule: refuse it rather than write past the array.
    if (s->big_values[gr][ch] > 288) return 1;
    const GranuleRegions g = granuleRegions(s, gr, ch);
    // Without a value array the granule is read for its length alone (the general decoders below
    // write their values into `scratch`).
    const bool keep = values != nullptr;
    int32_t scratch[576];
    if (!keep) values = scratch;
    // A granule that lies wholly in the data but whose codes run past the data's end (shine's last
    // granules: a last quadruple across part2_3_length, or big values beyond it) is read as
    // players read it, up to part2_3_length. The data then ends behind the granule, so the bits
    // read past part2_3_length are the last ones read and lie in the window for the give-back.
    auto stopsAtEnd = [&] {
        return br->reserve == 0 && br->buffered == 0 && br->cacheCount == 0 && availAtStart >= part23;
    };
    bool stopped = false;

    // Each loop runs the fast decoders while the reader has the bits, then the general ones. The
    // lookups' farthest point is noted before a general decoder can fetch (and so restart a
    // deferred capture, or end it for good). A capture that filled its buffer still moves back
    // with every give-back, so it takes the general way.
    auto fast = [br] { return br->deferring || br->copyLength == 0; };
    uint32_t lookEnd = 0;
    uint32_t i = 0;
    bool quadDecoded = false;
    // For the length alone the line decoders go as far as the buffered bytes reach, and on after
    // each code word that the general decoders read (which fetch the frame's bytes as they come).
    // (Once the line stopped, a few bytes buffered mean the next bytes are still to be fetched.)
    auto lines = [&] {
        if (!keep && fast() && !stopped && br->buffered > 16) lineDecode(s, gr, ch, g, availAtStart, i, quadDecoded);
    };
    const bool done = !keep && fast() && lineDecode(s, gr, ch, g, availAtStart, i, quadDecoded);
    for (int region = 0; region < 3 && !done; ++region) {
        const HuffmanTableDesc* h = &huffmanTable_g[s->table_select[gr][ch][region] & 31];
        const uint32_t end = std::min(g.end[region], g.bigEnd);
        if (keep && fast() && h->data && !stopped) {
            LocalReader r(br);
            const uint32_t first = i, need = pairNeed(h);
            // Pairs start while more than `left` bits are buffered (see the quadruples); with more
            // than need + 63 the reader holds `need` too.
            const int64_t left = int64_t(availAtStart) - part23 - int64_t(br->reserve) * 8;
            const int64_t roomy = std::max<int64_t>(left, need + 63);
            for (; i < end && int64_t(r.buffered) * 8 + r.cacheCount > roomy; i += 2)
                pairFast(r, h, &values[i], &values[i + 1], lookEnd);
            for (; i < end && int64_t(r.buffered) * 8 + r.cacheCount > left && r.holds(need); i += 2)
                pairFast(r, h, &values[i], &values[i + 1], lookEnd);
            r.store(br);
            if (i > first) noteLookahead(br, lookEnd);
        }
        // No pair starts at or past part2_3_length (a granule whose regions claim more pairs than
        // its bits hold, as damage makes them, would read on into what follows).
        while (i < end && !stopped && availAtStart - bitsAvail(br) < part23) {
            if (huffmanDecode2(s, &values[i], &values[i + 1], h) != 0) {
                if (!stopsAtEnd()) return 1;
                stopped = true;
                break;
            }
            i += 2;
            lines();
        }
    }

    const HuffmanTableDesc* quad = s->count1table_select[gr][ch] ? nullptr : &huffmanTable_quadA_g;
    if (keep && fast() && !stopped) quadsFast(br, quad, values, i, availAtStart - part23, quadDecoded);
    while (!done && !stopped && i <= 571 && availAtStart - bitsAvail(br) < part23) {
        if (huffmanDecode4(s, &values[i], &values[i + 1], &values[i + 2], &values[i + 3], quad) != 0) {
            // A quadruple that starts inside part2_3_length may run past the end of the data
            // (shine writes such last quadruples): it is dropped, as players drop it.
            if (!stopsAtEnd()) return 1;
            i += 4;
            quadDecoded = true;
            break;
        }
        i += 4;
        quadDecoded = true;
        lines();
    }

    const int result = alignGranuleEnd(br, int64_t(availAtStart) - part23, quadDecoded, i);
    if (keep) std::fill(values + i, values + 576, 0);
    return result;
}

int huffmanDecode2(Mp3Stream* s, int32_t* x, int32_t* y, const HuffmanTableDesc* h) {
    if (!h->data) {
        *x = *y = 0;
        return 0;
    }
    if (huffmanDecodeI(s, x, y, h) != 0) return 1;
    BitReader* br = &s->mainData;
    int32_t sf = 0;
    if (h->linbits && *x == h->xsize - 1) *x += int32_t(readBits(br, uint32_t(h->linbits), &sf));
    if (*x && readBits(br, 1, &sf)) *x = -*x;
    if (h->linbits && *y == h->ysize - 1) *y += int32_t(readBits(br, uint32_t(h->linbits), &sf));
    if (*y && readBits(br, 1, &sf)) *y = -*y;
    return sf;
}

int huffmanDecode4(Mp3Stream* s, int32_t* v, int32_t* w, int32_t* x, int32_t* y, const HuffmanTableDesc* h) {
    BitReader* br = &s->mainData;
    int32_t sf = 0;
    uint32_t value = 0;
    if (!h) {
        value = ~readBits(br, 4, &sf) & 15;  // table B: the codeword is the inverted value
    } else if (h->data) {
        int32_t qx, qy;
        if (huffmanDecodeI(s, &qx, &qy, h) != 0) return 1;
        value = uint32_t(qy);
    }
    int32_t* out[4] = {v, w, x, y};
    for (int k = 0; k < 4; ++k) {
        int32_t q = int32_t((value >> (3 - k)) & 1);
        if (q && readBits(br, 1, &sf)) q = -1;
        *out[k] = q;
    }
    return sf;
}

int32_t huffmanDecodeI(Mp3Stream* s, int32_t* x, int32_t* y, const HuffmanTableDesc* h) {
    BitReader* br = &s->mainData;
    int32_t sf = 0;
    uint32_t entry = h->data[readBits(br, uint32_t(h->width), &sf)];
    if (entry & huffmanSecondLevel) {
        // The first level's bits all belong to the codeword. Missing bits lie at the end of what
        // was read, so a shortfall of the first read makes the second one wholly missing.
        int32_t more = 0;
        entry = h->data[((entry & ~huffmanSecondLevel) >> 8) + readBits(br, entry & 255, &more)];
        sf += more;
    }
    const int32_t unused = int32_t(entry >> 8);  // bits read beyond the codeword
    if (sf == 0) {
        rewindBits(br, uint32_t(unused));
    } else if (unused >= sf) {
        // The missing bits lay beyond the codeword.
        rewindBits(br, uint32_t(unused - sf));
        sf = 0;
    } else {
        sf -= unused;
    }
    *x = int32_t((entry >> 4) & 15);
    *y = int32_t(entry & 15);
    return sf;
}
