// The combined-frame writer that twinet and tessor-mp3 share: the room a frame leaves for the
// large frames behind it, and the bit rate it then takes. (The layout of a frame without room,
// byte by byte, is tested through twinet's writemp3ts in interleave_test.)
#include "framewriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// MPEG-1 32000 Hz stereo: frames of 144, 180, ... 1440 bytes (4.5 per kbit/s), 1441 padded at
// 320 kbit/s; 36 bytes of header and side information; main_data_begin reaches 511 bytes.
FrameShape mpeg1(uint32_t main, uint32_t side) { return {10, 32000, 32, main, side}; }
// MPEG-2 24000 Hz stereo: 481 bytes at 160 kbit/s padded, 21 of header and side information,
// a reach of 255 bytes.
FrameShape mpeg2(uint32_t main, uint32_t side) { return {20, 24000, 17, main, side}; }

TEST(FrameWriter, RoomForTheFramesHeldBehind) {
    struct Case {
        const char* name;
        std::vector<FrameShape> frames;  // oldest first
        uint32_t full, main;
    };
    const Case cases[] = {
        {"one frame held", {mpeg1(1435, 20)}, 0, 0},
        {"every frame fits on its own", {mpeg1(100, 20), mpeg1(1000, 189), mpeg1(1300, 100)}, 0, 0},
        // 36 + 1435 is 30 bytes above 1441, 50 with its side bytes.
        {"the next frame is too large", {mpeg1(100, 20), mpeg1(1435, 20)}, 50, 30},
        // The last frame asks 50 and 30 of the one before, which passes on 70 and 30.
        {"two large frames in a row", {mpeg1(100, 20), mpeg1(1405, 20), mpeg1(1435, 20)}, 70, 30},
        {"the room is what main_data_begin reaches", {mpeg1(100, 20), mpeg1(2000, 20)}, 511, 511},
        {"MPEG-2 reaches 255 bytes", {mpeg2(100, 20), mpeg2(800, 0)}, 255, 255},
        // 36 + 100 + 511 fit into 1441: what frame 1 asks of frame 0 no longer depends on frame 2.
        {"a frame that holds its own ends the chain", {mpeg1(100, 20), mpeg1(100, 20), mpeg1(2000, 20)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameRoom room = requiredFrameRoom(uint32_t(c.frames.size()), [&](uint32_t i) { return c.frames[i]; });
        EXPECT_EQ(room.full, c.full);
        EXPECT_EQ(room.main, c.main);
    }
}

TEST(FrameWriter, RateLeavesTheRoomAskedForOrDropsTheSideBytes) {
    struct Case {
        const char* name;
        FrameShape frame;
        uint32_t carry;
        FrameRoom room;
        uint32_t index;
        bool padding;
        uint32_t next;  // bytes left free for the next frame
        bool sideDropped;
        uint32_t mainDropped;
    };
    const Case cases[] = {
        // need 156: with 100 free, 288 bytes (64 kbit/s).
        {"full room", mpeg1(100, 20), 0, {100, 50}, 5, false, 132, false, 0},
        // need 1436: 100 more do not fit into any frame, 5 more fill the padded 320 kbit/s one.
        {"main room only", mpeg1(1300, 100), 0, {100, 5}, 14, true, 5, false, 0},
        // Not even 20 more fit: the side bytes go, and the main data leaves 105 free.
        {"side bytes give way", mpeg1(1300, 100), 0, {100, 20}, 14, true, 105, true, 0},
        {"main data cut", mpeg1(1500, 100), 0, {0, 0}, 14, true, 0, true, 95},
        // 45 of the 300 bytes left free lie beyond the reach of an 8-bit main_data_begin; the other
        // 255 take main data, and the 86 bytes left need 96 (32 kbit/s).
        {"carry beyond the reach", mpeg2(300, 20), 300, {0, 0}, 4, false, 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePlan p = planFrame(c.frame, c.carry, c.room);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.padding, c.padding);
        EXPECT_EQ(p.next, c.next);
        EXPECT_EQ(p.sideDropped, c.sideDropped);
        EXPECT_EQ(p.mainDropped, c.mainDropped);
        // Every byte of the carry and the frame is accounted for, and the side bytes are whole or none.
        EXPECT_EQ(p.outOfReach + p.carry, c.carry);
        const uint32_t written = p.mainCarried + p.sideCarried + p.main + p.side;
        EXPECT_EQ(written + c.frame.sideInfoLength + 4 + p.next + p.fill, p.carry + p.frame);
        EXPECT_EQ(p.sideCarried + p.side, c.sideDropped ? 0u : c.frame.sideLength);
        EXPECT_EQ(p.mainCarried + p.main + p.mainDropped, c.frame.mainLength);
    }
}

}  // namespace
