// The combined stream out of libmp3lame's frames and the side-stream blocks: each frame is split
// off by the frame walker, gets its blocks behind its main data and is written at the smallest
// bit rate that holds both, in a stream that starts with a tag frame with the gapless fields.
#pragma once

#include <cstdint>
#include <cstdio>

#include "framewriter.h"
#include "ilmp3.h"
#include "tags.h"
#include "tsblock.h"

// The full band's length rides in the tag frame behind the LAME extension, where decoders look
// no further: "T" and a 32-bit big-endian count of full-rate frames. The low band alone (at half
// the rate) cannot tell an odd length. The smallest tag frame has 5 bytes left there; a reader
// takes the count only when it agrees with the low band to a frame.
constexpr uint32_t fullLengthOffset = 120 + 36;  // from "Xing": the Xing fields, the LAME extension
constexpr uint32_t fullLengthBytes = 5;
// The count behind a tag frame's "Xing" at `tag`, frame length `length` (0 when not there).
uint32_t ReadFullLength(const uint8_t* tag, uint32_t length);

class FramePacker {
public:
    // blocksPerFrame: 2 blocks of 576, or 3 of 384, to a frame of 1152 samples of the full rate.
    // An output that cannot seek gets its tag frame once, from the plan: the frames and bytes
    // expected and the full band's length (0 when not known: the tag frame then says nothing).
    struct Plan {
        uint32_t frames = 0, bytes = 0, fullFrames = 0;
    };
    FramePacker(FILE* out, bool seekable, uint32_t blocksPerFrame, const uint8_t lameExtension[36],
                uint32_t quality, Plan plan);
    ~FramePacker();
    FramePacker(const FramePacker&) = delete;
    FramePacker& operator=(const FramePacker&) = delete;

    // libmp3lame's bytes, any amount; false when they do not walk as Layer III frames.
    bool PushMp3(const uint8_t* bytes, uint32_t length);
    // The next block of the side stream.
    void PushBlock(const uint8_t* block, int length);
    // No block follows: the frames still waiting go out with what they have.
    // The MP3 has ended: writes every frame left. False when it ended inside a frame.
    bool Finish();
    // Writes the ID3v1 tag (when given) and the tag frame's counts; the final LAME extension
    // replaces the first one.
    void Close(const uint8_t lameExtension[36], uint32_t fullFrames, const uint8_t* id3v1, uint32_t id3v1Length);

    uint64_t Frames() const { return written_; }
    uint64_t BlocksDropped() const { return blocksDropped_; }
    uint64_t MainBytesDropped() const { return mainDropped_; }
    uint64_t SideBytes() const { return sideBytes_; }
    uint64_t Bytes() const { return bytes_; }  // written: the tag frame, the frames, an ID3v1 tag
    uint32_t Samplerate() const { return samplerate_; }

private:
    struct Pending;
    bool Walk(bool finishing);
    void Queue(const Mp3WalkFrame& f);
    void Deal();
    void WriteOldest();
    void BeginTagFrame(const uint8_t header[4]);
    void BeginTagFrameBytes(const uint8_t header[4]);
    static FrameShape Shape(const Pending& f);
    FrameRoom RequiredRoom() const;
    uint32_t WriteFrame(const Pending& f, FrameRoom room);
    Pending& At(uint32_t i) const;

    FILE* out_;
    bool seekable_;
    Plan plan_;
    uint32_t blocksPerFrame_;
    Mp3Walker* walker_;
    Mp3WalkFrame* frame_;
    Mp3Input input_;  // the tag frame's fields as the Xing writer takes them
    XingWriter* xing_;
    // Frames held before they are written, so that a frame can leave room for large ones behind it.
    static constexpr uint32_t lookAhead = 64;
    Pending* pending_;
    uint32_t first_ = 0, count_ = 0;
    uint32_t dealt_ = 0;  // pending frames (from the oldest) that have all their blocks
    uint32_t carry_ = 0;
    // Blocks waiting for the frame they belong to: a frame's group of blocks arrives before the
    // frame comes out of libmp3lame, which holds up to 256 frame headers before it gives out
    // their bytes (at the lowest rates it does: a quiet low band at -b 8 comes out at the flush).
    static constexpr uint32_t blockQueue = 3 * 256 + 64;
    uint8_t blocks_[blockQueue][tsMaxBlock];
    uint8_t blockLength_[blockQueue];
    uint32_t blockFirst_ = 0, blockCount_ = 0;
    uint64_t written_ = 0, blocksDropped_ = 0, mainDropped_ = 0, sideBytes_ = 0, bytes_ = 0;
    uint32_t samplerate_ = 0;
    bool broken_ = false;
};
