// The writer of combined frames, for every program that puts side-stream blocks behind a Layer III
// frame's main data: the smallest bit rate that holds a frame's bytes behind what the frame before
// carries for it, the room a frame leaves for large frames behind it, the header and side
// information with main_data_begin, and the fill. Plain functions over the caller's bytes; no
// state of its own and no C++ runtime library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ilmp3.h"
#include "tsblock.h"

// What the writer needs to know of a frame besides its bytes.
struct FrameShape {
    uint32_t version;         // 10, 20 or 25, as in Mp3Header
    uint32_t samplerate;      // as in Mp3Header
    uint32_t sideInfoLength;  // 32, 17 or 9
    uint32_t mainLength;      // bytes of its main data
    uint32_t sideLength;      // bytes of its side-stream blocks
};

// Room a frame should leave free for the frames behind it: `full` keeps their main data and side
// bytes, `main` at least their main data. Both 0 when every frame fits on its own.
struct FrameRoom {
    uint32_t full = 0;
    uint32_t main = 0;
};

// The largest frame of f's stream: 14 (320 or 160 kbit/s), padded.
inline uint32_t largestFrame(const FrameShape& f) { return mp3FrameSize(f.version, f.samplerate, 14) + 1; }

// True when a frame holds its own bytes at its largest bit rate plus `asked` bytes carried for
// the frame behind it. (Inline, as roomBefore: requiredFrameRoom asks it of every frame held.)
inline bool frameHoldsOwn(const FrameShape& f, uint32_t asked) {
    return f.sideInfoLength + 4 + f.mainLength + f.sideLength + asked <= largestFrame(f);
}

// The room the frame before f must leave, given the room f itself must leave (`behind`).
inline FrameRoom roomBefore(const FrameShape& f, FrameRoom behind) {
    const uint32_t largest = largestFrame(f);
    const uint32_t reach = mp3MaxMainDataBegin(f.version);
    const uint32_t fixed = f.sideInfoLength + 4 + f.mainLength;
    const uint32_t full = fixed + f.sideLength + behind.full;
    const uint32_t main = fixed + behind.main;
    FrameRoom room;
    room.full = full > largest ? std::min(full - largest, reach) : 0;
    room.main = main > largest ? std::min(main - largest, reach) : 0;
    return room;
}

// The room the oldest of `count` frames held back must leave so that the frames behind it fit
// without losing data, each at its largest bit rate; shapeAt(i) gives frame i, 0 the oldest. A
// frame that holds its own bytes plus the most the next frame can ask of it needs no room from
// the frame before, whatever follows: the frames behind the first such one do not count.
template <class ShapeAt>
FrameRoom requiredFrameRoom(uint32_t count, ShapeAt shapeAt) {
    uint32_t last = 1;
    for (; last < count; ++last) {
        const uint32_t asked = last + 1 < count ? mp3MaxMainDataBegin(shapeAt(last + 1).version) : 0;
        if (frameHoldsOwn(shapeAt(last), asked)) break;
    }
    FrameRoom room;
    for (uint32_t i = last < count ? last : count; i-- > 1;) room = roomBefore(shapeAt(i), room);
    return room;
}

// How one combined frame is laid out.
struct FramePlan {
    uint32_t outOfReach;   // fill before the carried bytes: free space main_data_begin cannot reach
    uint32_t carry;        // bytes carried into the frame before: main_data_begin
    uint32_t mainCarried;  // ... of which main data
    uint32_t sideCarried;  // ... and side bytes; the rest of the carry is fill
    uint32_t main;         // main data in the frame itself
    uint32_t side;         // side bytes in the frame itself
    uint32_t index;        // bit-rate index, 1..14
    bool padding;
    uint32_t frame;        // bytes of the frame, padding included
    uint32_t next;         // bytes it leaves free for the next frame
    uint32_t fill;         // fill at its end: free bytes the next main_data_begin cannot reach
    bool sideDropped;      // no bit rate held the side bytes: all of them are dropped
    uint32_t mainDropped;  // bytes cut off the end of the main data: not even it fitted
};

// The layout of frame f behind `carry` free bytes: the smallest bit rate whose frame holds the rest
// of its bytes and leaves `room.full` free, else `room.main`; when even the largest cannot leave
// that, the frame's side bytes give way, all of them (a reader finds whole blocks or none), and
// when its main data alone does not fit, the end of it.
FramePlan planFrame(const FrameShape& f, uint32_t carry, FrameRoom room);

// A frame's bytes with the bytes carried into the frame before, gathered so that they reach the
// stream in one write (a frame and what it carries are at most about 2.2 KB). `flush` ends it (no
// destructor: twinet needs no C++ runtime library).
struct FrameBytes {
    FILE* out;
    uint32_t length = 0;
    // Bytes to pass over before anything is kept: they are out already (the carried part of a
    // frame whose bytes before it were copied from the input).
    uint32_t skip = 0;
    uint8_t bytes[4096];

    explicit FrameBytes(FILE* f) : out(f) {}
    void put(const uint8_t* p, uint32_t n);
    void fill(uint32_t n);  // n fill bytes
    void flush();
};

// The header of an output frame at bit-rate index `index`, from the input's `in`: no CRC follows
// (the frame changed), the rest as in the input.
void combinedHeader(const uint8_t in[4], uint32_t index, bool padding, uint8_t out[4]);
// Puts the header and the side information with main_data_begin `carry`.
void putFrameStart(FrameBytes& bytes, const uint8_t header[4], const uint8_t* sideInfo, const FrameShape& f,
                   uint32_t carry);

// Writes frame f with its input header and side information, main data and side bytes as planned
// by planFrame (the carried part first, into the space the frame before left), and flushes.
void writePlannedFrame(FrameBytes& bytes, const FramePlan& plan, const uint8_t header[4], const uint8_t* sideInfo,
                       const FrameShape& f, const uint8_t* mainData, const uint8_t* side);
