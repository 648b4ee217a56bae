/*
 * Lays out and writes combined frames one at a time. planFrame settles the bit rate and how main
 * data, side bytes and fill split between the space the frame before left and the frame itself;
 * writePlannedFrame then puts the bytes out in stream order through a FrameBytes buffer. Frames
 * chain through the plan's `next`: those bytes are not written with their frame, so the next plan
 * must take them as its `carry`.
 */
#include "framewriter.h"

#include <algorithm>
#include <cstring>

namespace {

// The smallest bit rate whose frame holds `need` bytes and leaves `wanted` free; 0 when none does.
uint32_t chooseRate(const FrameShape& f, uint32_t need, uint32_t wanted, bool* padding) {
    // Padding is used only when a single byte is missing: with 417 bytes unpadded, a sum of 418 is
    // padded, 417 is not, and 419 moves on to the next index.
    for (uint32_t i = 1; i <= 14; ++i) {
        const uint32_t size = mp3FrameSize(f.version, f.samplerate, i);
        if (size + 1 >= need + wanted) {
            *padding = size + 1 == need + wanted;
            return i;
        }
    }
    return 0;
}

}  // namespace

FramePlan planFrame(const FrameShape& f, uint32_t carry, FrameRoom room) {
    FramePlan p{};
    // A stream that changes from MPEG-1 to a lower sampling rate can leave more free space than
    // this frame's main_data_begin reaches: what lies out of its reach is fill.
    const uint32_t reach = mp3MaxMainDataBegin(f.version);
    p.outOfReach = carry > reach ? carry - reach : 0;
    p.carry = carry - p.outOfReach;
    // The space the previous frame left takes main data first, then side bytes, then fill.
    auto needFor = [&](uint32_t sideBytes) {
        const uint32_t bytes = f.mainLength + sideBytes;
        return (bytes > p.carry ? bytes - p.carry : 0) + f.sideInfoLength + 4;
    };
    uint32_t sideLength = f.sideLength;
    uint32_t need = needFor(sideLength);
    p.index = chooseRate(f, need, room.full, &p.padding);
    if (p.index == 0) p.index = chooseRate(f, need, room.main, &p.padding);
    bool mainCut = false;
    if (p.index == 0) {
        p.index = 14;
        p.padding = true;
        // Side bytes can go even where they would fit: keeping them would take room that the
        // frames behind need for main data.
        if (need + room.main > largestFrame(f)) {
            p.sideDropped = sideLength > 0;
            sideLength = 0;
            need = needFor(0);
            mainCut = need > largestFrame(f);
        }
    }
    p.frame = mp3FrameSize(f.version, f.samplerate, p.index) + (p.padding ? 1 : 0);
    p.mainCarried = std::min(p.carry, f.mainLength);
    p.sideCarried = std::min(p.carry - p.mainCarried, sideLength);
    p.main = f.mainLength - p.mainCarried;
    p.side = sideLength - p.sideCarried;
    if (mainCut) {
        // The cut stays below p.main, as the largest frame still holds header and side
        // information. Setting `need` to the frame size then keeps the unsigned subtraction for
        // `free` from wrapping.
        p.mainDropped = need - p.frame;
        p.main -= p.mainDropped;
        need = p.frame;
    }
    const uint32_t free = p.frame - need;
    p.next = std::min(free, reach);
    p.fill = free - p.next;
    return p;
}

// `skip` runs on across put and fill calls until it is used up; flush leaves it alone.
void FrameBytes::put(const uint8_t* p, uint32_t n) {
    const uint32_t passed = std::min(skip, n);
    skip -= passed, p += passed, n -= passed;
    while (n > 0) {
        if (length == sizeof bytes) flush();
        const uint32_t k = std::min<uint32_t>(n, sizeof bytes - length);
        std::memcpy(bytes + length, p, k);
        length += k, p += k, n -= k;
    }
}

void FrameBytes::fill(uint32_t n) {
    const uint32_t passed = std::min(skip, n);
    skip -= passed, n -= passed;
    while (n > 0) {
        if (length == sizeof bytes) flush();
        const uint32_t k = std::min<uint32_t>(n, sizeof bytes - length);
        std::memset(bytes + length, tsFillByte, k);
        length += k, n -= k;
    }
}

void FrameBytes::flush() {
    if (length > 0) std::fwrite(bytes, 1, length, out);
    length = 0;
}

void combinedHeader(const uint8_t in[4], uint32_t index, bool padding, uint8_t out[4]) {
    out[0] = in[0];
    out[1] = uint8_t(in[1] | 0x01);  // protection bit 1: the CRC is not carried over
    // 0x0D keeps the sampling rate and private bits and clears the old rate and padding: 0x90 with
    // index 5 and padding becomes 0x52.
    out[2] = uint8_t((index << 4) | (padding ? 0x02 : 0) | (in[2] & 0x0D));
    out[3] = in[3];
}

void putFrameStart(FrameBytes& bytes, const uint8_t header[4], const uint8_t* sideInfo, const FrameShape& f,
                   uint32_t carry) {
    uint8_t si[32];
    std::memcpy(si, sideInfo, f.sideInfoLength);
    mp3SetMainDataBegin(si, f.version, carry);
    bytes.put(header, 4);
    bytes.put(si, f.sideInfoLength);
}

void writePlannedFrame(FrameBytes& bytes, const FramePlan& plan, const uint8_t header[4], const uint8_t* sideInfo,
                       const FrameShape& f, const uint8_t* mainData, const uint8_t* side) {
    bytes.fill(plan.outOfReach);
    bytes.put(mainData, plan.mainCarried);
    bytes.put(side, plan.sideCarried);
    bytes.fill(plan.carry - plan.mainCarried - plan.sideCarried);
    uint8_t out[4];
    combinedHeader(header, plan.index, plan.padding, out);
    // main_data_begin is the whole carry, its trailing fill included, since it counts back to
    // where the main data starts.
    putFrameStart(bytes, out, sideInfo, f, plan.carry);
    bytes.put(mainData + plan.mainCarried, plan.main);
    bytes.put(side + plan.sideCarried, plan.side);
    bytes.fill(plan.fill);
    bytes.flush();
}
