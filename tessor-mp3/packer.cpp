#include "packer.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>

struct FramePacker::Pending {
    Mp3Header head;
    uint8_t sideInfo[32];
    uint32_t mainLength;
    uint32_t sideLength;
    uint32_t blocks;  // blocks given to it
    uint8_t side[3 * tsMaxBlock];
    uint8_t mainData[mp3MaxAncillary];
};

uint32_t ReadFullLength(const uint8_t* tag, uint32_t length) {
    if (length < fullLengthOffset + fullLengthBytes || tag[fullLengthOffset] != 'T') return 0;
    const uint8_t* p = tag + fullLengthOffset + 1;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

namespace {

void PutFullLength(XingWriter* x, uint32_t frames) {
    if (frames == 0 || x->tagOffset + fullLengthOffset + fullLengthBytes > x->frameLength) return;
    uint8_t* p = x->frame + x->tagOffset + fullLengthOffset;
    p[0] = 'T';
    p[1] = uint8_t(frames >> 24), p[2] = uint8_t(frames >> 16), p[3] = uint8_t(frames >> 8), p[4] = uint8_t(frames);
}

// The frames of a planned stream as if they were all of one length: the seek table then points
// at each percent of the planned bytes (a table of no frames sends every percent to the end).
void PlanOffsets(XingWriter* x, const FramePacker::Plan& plan) {
    constexpr uint32_t capacity = sizeof x->offsets / sizeof x->offsets[0];
    x->frames = plan.frames;
    x->stride = 1;
    while (plan.frames > capacity * x->stride) x->stride *= 2;
    x->offsetCount = (plan.frames + x->stride - 1) / x->stride;
    for (uint32_t i = 0; i < x->offsetCount; ++i)
        x->offsets[i] = x->frameLength + uint32_t(uint64_t(plan.bytes) * i * x->stride / plan.frames);
}

}  // namespace

FramePacker::FramePacker(FILE* out, bool seekable, uint32_t blocksPerFrame, const uint8_t lameExtension[36],
                         uint32_t quality, Plan plan)
    : out_(out), seekable_(seekable), plan_(plan), blocksPerFrame_(blocksPerFrame) {
    walker_ = new Mp3Walker;
    frame_ = new Mp3WalkFrame;
    xing_ = new XingWriter;
    pending_ = new Pending[lookAhead];
    mp3WalkerInit(walker_);
    std::memset(&input_, 0, sizeof input_);
    input_.hasTagFrame = input_.hasLameTag = true;
    std::memcpy(input_.lame, lameExtension, sizeof input_.lame);
    input_.quality = quality;
    xing_->active = false;
}

FramePacker::~FramePacker() {
    delete walker_;
    delete frame_;
    delete xing_;
    delete[] pending_;
}

FramePacker::Pending& FramePacker::At(uint32_t i) const { return pending_[(first_ + i) % lookAhead]; }

bool FramePacker::PushMp3(const uint8_t* bytes, uint32_t length) {
    while (length > 0 && !broken_) {
        uint32_t taken = mp3WalkerFeed(walker_, bytes, length);
        bytes += taken, length -= taken;
        if (!Walk(false)) return false;
    }
    return !broken_;
}

// Takes every frame the walker has given out into the pending ring.
bool FramePacker::Walk(bool finishing) {
    for (;;) {
        int r = mp3WalkerNext(walker_, frame_);
        if (r == mp3WalkFrame) {
            Queue(*frame_);
            continue;
        }
        if (r == mp3WalkMore || r == mp3WalkEnd) return true;
        // libmp3lame's own stream does not walk: nothing sound can be written from it.
        if (!(finishing && r == mp3WalkCut)) broken_ = true;
        return !broken_;
    }
}

void FramePacker::Queue(const Mp3WalkFrame& f) {
    if (count_ == lookAhead) WriteOldest();
    Pending& p = At(count_);
    p.head = f.header;
    samplerate_ = f.header.samplerate;
    std::memcpy(p.sideInfo, f.sideInfo, f.header.sideInfoLength);
    // The frame's main data lies in the walker's reservoir ring, ahead of its ancillary span.
    constexpr uint64_t ring = sizeof walker_->ring;
    p.mainLength = std::min<uint32_t>(f.mainLength, sizeof p.mainData);
    for (uint32_t i = 0; i < p.mainLength; ++i) p.mainData[i] = walker_->ring[(f.mainStart + i) % ring];
    p.sideLength = 0;
    p.blocks = 0;
    ++count_;
    Deal();
}

void FramePacker::PushBlock(const uint8_t* block, int length) {
    if (blockCount_ == blockQueue) {
        ++blocksDropped_;
        return;
    }
    uint32_t slot = (blockFirst_ + blockCount_) % blockQueue;
    std::memcpy(blocks_[slot], block, size_t(length));
    blockLength_[slot] = uint8_t(length);
    ++blockCount_;
    Deal();
}

// Gives the waiting blocks, in order, to the frames that lack theirs.
void FramePacker::Deal() {
    while (dealt_ < count_ && blockCount_ > 0) {
        Pending& p = At(dealt_);
        std::memcpy(p.side + p.sideLength, blocks_[blockFirst_], blockLength_[blockFirst_]);
        p.sideLength += blockLength_[blockFirst_];
        blockFirst_ = (blockFirst_ + 1) % blockQueue;
        --blockCount_;
        if (++p.blocks == blocksPerFrame_) ++dealt_;
    }
}

FrameShape FramePacker::Shape(const Pending& f) {
    return {f.head.version, f.head.samplerate, f.head.sideInfoLength, f.mainLength, f.sideLength};
}

// Room the oldest pending frame must leave free so that the frames behind it fit at their
// largest bit rate (see requiredFrameRoom).
FrameRoom FramePacker::RequiredRoom() const {
    return requiredFrameRoom(count_, [this](uint32_t i) { return Shape(At(i)); });
}

void FramePacker::WriteOldest() {
    const Pending& f = At(0);
    if (written_ == 0) BeginTagFrame(f.head.bytes);
    // The frame's header follows the bytes that fill the end of the frame before.
    xingFrame(xing_, std::ftell(out_) + long(carry_));
    carry_ = WriteFrame(f, RequiredRoom());
    ++written_;
    first_ = (first_ + 1) % lookAhead;
    --count_;
    if (dealt_ > 0) --dealt_;
}

// A file gets the tag frame now and its counts at the end. A stream cannot be patched: it gets
// the frame of the plan, made in memory where the Xing writer can seek, or one that says nothing.
void FramePacker::BeginTagFrame(const uint8_t header[4]) {
    BeginTagFrameBytes(header);
    bytes_ += xing_->frameLength;
}

void FramePacker::BeginTagFrameBytes(const uint8_t header[4]) {
    if (seekable_ || plan_.frames == 0) {
        xingBegin(xing_, out_, header, seekable_ ? &input_ : nullptr);
        return;
    }
    char* bytes = nullptr;
    size_t length = 0;
    FILE* memory = open_memstream(&bytes, &length);
    if (!memory) {
        xingBegin(xing_, out_, header, nullptr);
        return;
    }
    xingBegin(xing_, memory, header, &input_);
    PlanOffsets(xing_, plan_);
    PutFullLength(xing_, plan_.fullFrames);
    xingFinish(xing_, memory, long(xing_->frameLength + plan_.bytes));
    std::fclose(memory);
    std::fwrite(bytes, 1, xing_->frameLength, out_);
    std::free(bytes);
    xing_->active = false;
}

// One combined frame, laid out by the frame writer; the counts take what became of its bytes.
uint32_t FramePacker::WriteFrame(const Pending& f, FrameRoom room) {
    const FrameShape shape = Shape(f);
    const FramePlan plan = planFrame(shape, carry_, room);
    if (plan.sideDropped) blocksDropped_ += f.blocks;
    mainDropped_ += plan.mainDropped;
    sideBytes_ += plan.sideCarried + plan.side;
    bytes_ += plan.frame;  // the bytes carried into it from the next frame included
    FrameBytes bytes(out_);
    writePlannedFrame(bytes, plan, f.head.bytes, f.sideInfo, shape, f.mainData, f.side);
    return plan.next;
}

bool FramePacker::Finish() {
    mp3WalkerFinish(walker_);
    bool whole = Walk(true) && !walker_->cut;
    while (count_ > 0) WriteOldest();
    FrameBytes last(out_);  // the free end of the last frame is fill
    last.fill(carry_);
    last.flush();
    carry_ = 0;
    // Blocks behind the last frame have no frame to go into.
    blocksDropped_ += blockCount_;
    blockCount_ = 0;
    return whole && !broken_;
}

void FramePacker::Close(const uint8_t lameExtension[36], uint32_t fullFrames, const uint8_t* id3v1,
                        uint32_t id3v1Length) {
    const long audioEnd = std::ftell(out_);
    if (id3v1Length) std::fwrite(id3v1, 1, id3v1Length, out_);
    bytes_ += id3v1Length;
    if (xing_->active && xing_->withLame) {
        std::memcpy(xing_->frame + xing_->tagOffset + 120, lameExtension, 36);
        PutFullLength(xing_, fullFrames);
    }
    xingFinish(xing_, out_, audioEnd);
}
