// The fixed facts of a side-stream block, for every program that writes, reads, scans or carries
// blocks. A fat block starts with the sync pattern and a length byte; a lean block's first byte
// holds a two-bit counter and the length. Both lengths count the whole block in bytes.
#pragma once

#include <cstdint>

constexpr uint8_t tsSync[4] = {214, 83, 214, 253};
constexpr int tsFatHeader = 5;        // the sync pattern and the length byte
constexpr int tsLengthMask = 63;      // length bits of a lean block's first byte and a fat block's byte 4
constexpr int tsMaxBlock = 63;        // the largest block a length field allows
constexpr int tsMinLean = 2;          // a lean block's first byte and at least one byte of values
constexpr uint8_t tsFillByte = 0x55;  // fills the space behind the blocks of a frame
// Fill reads as the first byte of a lean block of this length: a reader that finds so many fill
// bytes behind a frame's blocks knows that no block follows.
constexpr uint32_t tsFillRun = tsFillByte & tsLengthMask;

// Lean blocks count 1, 2, 0, 1, ... behind the fat block that starts a run of them.
constexpr int tsFirstCounter = 1;
constexpr int tsCounterOf(uint8_t first) { return first >> 6; }
constexpr int tsNextCounter(int counter) { return counter == 2 ? 0 : counter + 1; }
constexpr uint8_t tsLeanFirst(int counter, int length) {
    return uint8_t(counter << 6 | (length & tsLengthMask));
}

// The low bit of a fat block's shortBlocks field is bit 0x40 of its byte 6: blocks of 384
// samples, three to an MP3 frame of 1152; otherwise two blocks of 576.
constexpr int tsShortBlocksByte = 6;
constexpr uint8_t tsShortBlocksBit = 0x40;
constexpr uint32_t tsBlocksPerFrame(uint8_t byte6) { return (byte6 & tsShortBlocksBit) ? 3 : 2; }
// Blocks per frame when no fat block has told: the 32000 Hz family (an MP3 at 32000 Hz, or
// 16000 Hz at half rate) has blocks of 384.
constexpr uint32_t tsBlocksPerFrameAt(uint32_t mp3Rate) {
    return mp3Rate == 32000 || mp3Rate == 16000 ? 3 : 2;
}
