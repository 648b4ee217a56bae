#include "extract.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "ilmp3.h"
#include "interleave.h"
#include "tags.h"

namespace {

// The bit reservoir as one byte sequence: the main-data areas of all frames back to back, of
// which the ring keeps the last few kilobytes (main data reaches back at most 511 bytes).
constexpr uint32_t ringSize = 8192;
constexpr uint8_t fillByte = 0x55;
constexpr uint8_t tsSync[4] = {214, 83, 214, 253};

struct Extraction {
    Mp3Input input;
    uint8_t ring[ringSize];
    uint64_t areaEnd;        // reservoir bytes read so far
    int32_t counter;         // counter the next lean block must carry; -1 before a fat block
    uint32_t blocksPerFrame;
    uint64_t blocks;         // blocks written
    FILE* ts;
} ex;

uint8_t at(uint64_t pos) { return ex.ring[pos % ringSize]; }

// Reads n bits from a byte array, most significant first.
uint32_t bitsAt(const uint8_t* data, uint32_t& bit, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++bit) v = v << 1 | ((data[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
}

// main_data_begin and the main data's length in bits, from the raw side information.
void readSideInfo(const uint8_t h[4], const uint8_t* si, uint32_t& mainDataBegin, uint32_t& mainBits) {
    bool mpeg1 = (h[1] & 0x18) == 0x18;
    uint32_t channels = (h[3] >> 6) == 3 ? 1 : 2;
    uint32_t bit = 0;
    mainDataBegin = bitsAt(si, bit, mpeg1 ? 9 : 8);
    bit += mpeg1 ? (channels == 1 ? 5 : 3) + 4 * channels : (channels == 1 ? 1 : 2);
    mainBits = 0;
    for (uint32_t gr = 0; gr < (mpeg1 ? 2u : 1u); ++gr)
        for (uint32_t ch = 0; ch < channels; ++ch) {
            mainBits += bitsAt(si, bit, 12);  // part2_3_length
            bit += mpeg1 ? 47 : 51;           // the rest of the granule's fields
        }
}

void writeBlock(uint64_t pos, uint32_t length) {
    uint8_t block[tsMaxBlock];
    for (uint32_t i = 0; i < length; ++i) block[i] = at(pos + i);
    std::fwrite(block, 1, length, ex.ts);
    ++ex.blocks;
}

// Cuts the bytes behind one frame's main data into blocks by their length fields, as many as a
// frame carries; what does not read as a block is fill.
void takeBlocks(uint64_t pos, uint64_t end) {
    for (uint32_t taken = 0; taken < ex.blocksPerFrame && pos < end; ++taken) {
        uint8_t first = at(pos);
        uint32_t length = first & 63;
        if (first == tsSync[0]) {
            if (end - pos < 5 || at(pos + 1) != tsSync[1] || at(pos + 2) != tsSync[2] || at(pos + 3) != tsSync[3])
                return;
            length = at(pos + 4);
            if (length > 63 || length < 5 || end - pos < length) return;
            if (length > 6) ex.blocksPerFrame = (at(pos + 6) & 0x40) ? 3 : 2;
            ex.counter = 1;
        } else {
            if (int32_t(first >> 6) != ex.counter || length < 2 || end - pos < length) return;
            // Fill reads as a lean block of 21 bytes with counter 1: all of them 0x55.
            bool fill = first == fillByte;
            for (uint32_t i = 1; fill && i < length; ++i) fill = at(pos + i) == fillByte;
            if (fill) return;
            ex.counter = ex.counter == 2 ? 0 : ex.counter + 1;
        }
        writeBlock(pos, length);
        pos += length;
    }
}

uint32_t sampleRate(const uint8_t h[4]) {
    uint32_t rate = frequencies[(h[2] >> 2) & 3];
    return !(h[1] & 0x10) ? rate / 4 : (h[1] & 0x08) ? rate : rate / 2;
}

}  // namespace

int extractSideStream(FILE* mp3, FILE* ts, const char* name) {
    std::memset(&ex, 0, sizeof ex);
    ex.ts = ts;
    ex.counter = -1;
    mp3InputOpen(&ex.input, mp3, nullptr);

    uint32_t frames = 0;
    bool damaged = false;
    bool havePrevious = false;
    uint64_t previousEnd = 0;  // reservoir position behind the last frame's main data
    for (;;) {
        uint8_t h[4];
        uint32_t got = mp3InputRequest(&ex.input, h, 4);
        if (got == 0) break;
        // An ID3v2 tag with frames behind it joins two streams; the side stream goes on there.
        if (uint32_t inner = got == 4 && !mp3HeaderValid(h) ? innerTagLength(h, &ex.input) : 0) {
            mp3InputRequest(&ex.input, nullptr, inner - 4);
            continue;
        }
        if (got == 4 && !mp3HeaderValid(h) && isTrailingTag(h, &ex.input)) {
            copyTrailingTags(h, &ex.input, nullptr);
            break;
        }
        if (got < 4 || !mp3HeaderValid(h)) {
            damaged = true;
            break;
        }
        if (frames == 0) ex.blocksPerFrame = sampleRate(h) == 32000 || sampleRate(h) == 16000 ? 3 : 2;
        bool crc = (h[1] & 1) == 0;
        if (crc) mp3InputRequest(&ex.input, nullptr, 2);
        uint32_t siLength = mp3SideInfoLength(h);
        uint8_t si[32];
        uint32_t area = mp3FrameLength(h) - 4 - siLength - (crc ? 2 : 0);
        if (mp3InputRequest(&ex.input, si, siLength) < siLength) {
            damaged = true;
            break;
        }
        uint32_t mainDataBegin, mainBits;
        readSideInfo(h, si, mainDataBegin, mainBits);
        // This frame's main data starts main_data_begin bytes before its own area; the bytes
        // between the previous frame's main data and there are the previous frame's blocks.
        if (mainDataBegin > ex.areaEnd || ex.areaEnd - mainDataBegin < previousEnd) {
            damaged = true;
            break;
        }
        uint64_t start = ex.areaEnd - mainDataBegin;
        if (havePrevious) takeBlocks(previousEnd, start);
        uint32_t readBytes = 0;
        while (readBytes < area) {
            uint8_t chunk[512];
            uint32_t want = std::min<uint32_t>(area - readBytes, sizeof chunk);
            uint32_t n = mp3InputRequest(&ex.input, chunk, want);
            for (uint32_t j = 0; j < n; ++j) ex.ring[(ex.areaEnd + readBytes + j) % ringSize] = chunk[j];
            readBytes += n;
            if (n < want) break;
        }
        previousEnd = start + (mainBits + 7) / 8;
        // A frame cut short by the end of the file, or main data longer than its room.
        if (readBytes < area || previousEnd > ex.areaEnd + area) {
            damaged = true;
            havePrevious = false;
            break;
        }
        ex.areaEnd += area;
        havePrevious = true;
        ++frames;
    }
    if (havePrevious) takeBlocks(previousEnd, ex.areaEnd);
    // A read error ends the input as its end does; it must not pass for one, nor for damage.
    if (std::ferror(mp3)) {
        std::fprintf(stderr, "Error reading the input files!\n");
        return 1;
    }
    if (frames == 0) {
        std::fprintf(stderr, "Error: \"%s\" is not an MP3 stream\n", name);
        return 1;
    }
    if (damaged) {
        std::fprintf(stderr, "Error: \"%s\" is damaged or cut short after frame %u\n", name, frames);
        return 1;
    }
    if (ex.blocks == 0) {
        std::fprintf(stderr, "Error: \"%s\" carries no Tessor side stream\n", name);
        return 1;
    }
    return 0;
}
