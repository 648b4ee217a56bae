// The engines over memory: instances that share nothing, the ways blocks reach the decoder, and
// what a lost or damaged block costs.
#include "engine.h"

#include "bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Block = std::vector<uint8_t>;

// What an encoder made: the low band and the side stream's blocks.
struct Encoded {
    std::vector<int16_t> low;
    std::vector<Block> blocks;
    int lowRate = 0;
    int channels = 0;
};

// Two steady tones in the upper band over a quieter one in the low band, at `rate`: the sinusoid
// tracks keep their frequencies from block to block.
std::vector<int16_t> Tones(int rate, int channels, int frames) {
    std::vector<int16_t> pcm;
    for (int n = 0; n < frames; n++) {
        const double t = double(n) / rate;
        for (int c = 0; c < channels; c++) {
            const double v = 3000.0 * std::sin(2 * M_PI * 440.0 * t) + 4000.0 * std::sin(2 * M_PI * 13000.0 * t + c) +
                             2500.0 * std::sin(2 * M_PI * 17500.0 * t);
            pcm.push_back(static_cast<int16_t>(std::lround(v)));
        }
    }
    return pcm;
}

// An encoder fed in pieces whose sizes the caller chooses, collecting what it gives.
class EncoderRun {
public:
    EncoderRun(const TessorEncoderSettings& settings, int rate, int channels, const std::vector<int16_t>& pcm)
        : pcm_(pcm), channels_(channels) {
        TessorResult r;
        e_ = TessorEncoder::Create(settings, &r);
        EXPECT_EQ(r, TessorResult::ok);
        EXPECT_EQ(e_->Start(rate, channels), TessorResult::ok);
        out_.lowRate = e_->OutputRate();
        out_.channels = channels;
    }
    ~EncoderRun() { TessorEncoder::Destroy(e_); }

    bool Done() const { return at_ == static_cast<int>(pcm_.size()) / channels_; }

    // Pushes up to `frames` more frames, pulling what waits.
    void Push(int frames) {
        frames = std::min(frames, static_cast<int>(pcm_.size()) / channels_ - at_);
        for (int pushed = 0; pushed < frames || e_->BlockWaiting();) {
            int taken = 0;
            const TessorResult r = e_->Push(pcm_.data() + (at_ + pushed) * channels_, frames - pushed, &taken);
            ASSERT_TRUE(r == TessorResult::ok || r == TessorResult::outputWaiting) << TessorResultName(r);
            pushed += taken;
            Pull();
        }
        at_ += frames;
    }

    const Encoded& Finish() {
        EXPECT_EQ(e_->Flush(), TessorResult::ok);
        Pull();
        EXPECT_EQ(e_->Push(pcm_.data(), 1, nullptr), TessorResult::badState);
        return out_;
    }

private:
    void Pull() {
        int16_t low[2 * TessorEncoder::lowBandCapacity];
        int frames = 0;
        EXPECT_EQ(e_->PullLowBand(low, TessorEncoder::lowBandCapacity, &frames), TessorResult::ok);
        out_.low.insert(out_.low.end(), low, low + frames * channels_);
        // Two blocks wait after the end of a run with a lead.
        for (int length = 1; length > 0;) {
            uint8_t block[tsMaxBlock];
            EXPECT_EQ(e_->PullBlock(block, sizeof block, &length), TessorResult::ok);
            if (length > 0) out_.blocks.emplace_back(block, block + length);
        }
    }

    TessorEncoder* e_ = nullptr;
    const std::vector<int16_t>& pcm_;
    int channels_;
    int at_ = 0;
    Encoded out_;
};

// How a decoder takes its blocks.
enum class Way { blocks, stream, ancillary };

// A decoder fed the low band in pieces and the blocks in one of the ways, collecting its output.
// damage(b, bytes) may change the bytes of block b or report it missing (returning false).
class DecoderRun {
public:
    using Damage = bool (*)(int block, Block& bytes);

    DecoderRun(const Encoded& in, Way way, Damage damage = nullptr, bool gapFill = false)
        : in_(in), way_(way), damage_(damage) {
        d_ = TessorDecoder::Create(nullptr);
        EXPECT_EQ(d_->SetGapFill(gapFill), TessorResult::ok);
        EXPECT_EQ(d_->Start(in.lowRate, in.channels), TessorResult::ok);
        // The stream as a file holds it: damaged blocks as they are, missing ones left out.
        for (int b = 0; b < static_cast<int>(in.blocks.size()); b++) {
            Block bytes;
            if (BlockBytes(b, bytes)) stream_.insert(stream_.end(), bytes.begin(), bytes.end());
        }
    }
    ~DecoderRun() { TessorDecoder::Destroy(d_); }

    bool Done() const { return at_ == static_cast<int>(in_.low.size()) / in_.channels; }

    void Decode(int frames) {
        frames = std::min(frames, static_cast<int>(in_.low.size()) / in_.channels - at_);
        for (int done = 0; done < frames;) {
            int taken = 0, made = 0;
            int16_t out[2 * 100];
            const TessorResult r =
                d_->Decode(in_.low.data() + (at_ + done) * in_.channels, frames - done, &taken, out, 100, &made);
            done += taken;
            pcm.insert(pcm.end(), out, out + made * in_.channels);
            if (r == TessorResult::needBlock) {
                Feed();
            } else {
                ASSERT_EQ(r, TessorResult::ok) << TessorResultName(r);
            }
        }
        at_ += frames;
    }

    void Finish() {
        for (int made = 1; made > 0;) {
            int16_t out[2 * 100];
            ASSERT_EQ(d_->Finish(nullptr, 0, out, 100, &made), TessorResult::ok);
            pcm.insert(pcm.end(), out, out + made * in_.channels);
        }
        lost = d_->BlocksLost();
        gapFilled = d_->GapFramesFilled();
    }

    std::vector<int16_t> pcm;
    std::vector<TessorResult> results;  // per block time
    long lost = 0;
    long gapFilled = 0;

private:
    // The bytes of block b, after any damage; false when the block is missing.
    bool BlockBytes(int b, Block& bytes) {
        if (b >= static_cast<int>(in_.blocks.size())) return false;
        bytes = in_.blocks[b];
        return !damage_ || damage_(b, bytes);
    }

    void Feed() {
        if (way_ == Way::stream) {
            int taken = 0;
            const int left = static_cast<int>(stream_.size() - streamAt_);
            results.push_back(d_->ReadStreamBlock(stream_.data() + streamAt_, left, true, &taken));
            streamAt_ += taken;
        } else if (way_ == Way::blocks) {
            Block bytes;
            results.push_back(BlockBytes(next_, bytes) ? d_->PushBlock(bytes.data(), static_cast<int>(bytes.size()))
                                                        : d_->PushMissingBlock());
            next_++;
        } else {
            // A frame's two or three blocks and fill behind them; a block the interleaver could
            // not carry leaves its space to the fill.
            const int perFrame = static_cast<int>(tsBlocksPerFrameAt(static_cast<uint32_t>(in_.lowRate)));
            Block space;
            for (int k = 0; k < perFrame; k++) {
                Block bytes;
                if (BlockBytes(next_ + k, bytes)) space.insert(space.end(), bytes.begin(), bytes.end());
            }
            space.resize(space.size() + 30, tsFillByte);
            int fed = 0;
            results.push_back(d_->PushAncillary(space.data(), static_cast<int>(space.size()), &fed));
            EXPECT_EQ(fed, perFrame);
            next_ += fed;
        }
    }

    const Encoded& in_;
    Way way_;
    Damage damage_;
    TessorDecoder* d_ = nullptr;
    Block stream_;
    size_t streamAt_ = 0;
    int next_ = 0;
    int at_ = 0;
};

// Two settings far apart: stereo at 44100 Hz in half-rate coding, mono at 48000 Hz converted to
// 32000 Hz in full-rate coding with a delay.
struct Stream {
    int rate, channels;
    TessorEncoderSettings settings;
};
const Stream streams[2] = {{44100, 2, {0, -1, 7, 0, 0}}, {48000, 1, {1, 3, 7, 2, 100}}};

std::vector<int16_t> Input(const Stream& s) { return Tones(s.rate, s.channels, 2 * s.rate); }

Encoded EncodeAlone(const Stream& s, const std::vector<int16_t>& pcm) {
    EncoderRun run(s.settings, s.rate, s.channels, pcm);
    while (!run.Done()) run.Push(1000);
    return run.Finish();
}

std::vector<int16_t> DecodeAlone(const Encoded& e, Way way) {
    DecoderRun run(e, way);
    while (!run.Done()) run.Decode(1000);
    run.Finish();
    return run.pcm;
}

// White noise from a fixed seed, over the whole band.
std::vector<int16_t> Noise(int frames, int channels) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    uint32_t state = 12345;
    for (int16_t& v : pcm) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768) / 4;
    }
    return pcm;
}

// Gap filling on: frames counted as filled, and the output.
std::vector<int16_t> DecodeFilled(const Encoded& e, long* filled) {
    DecoderRun run(e, Way::blocks, nullptr, true);
    while (!run.Done()) run.Decode(1000);
    run.Finish();
    *filled = run.gapFilled;
    return run.pcm;
}

// Pieces of every size from one frame to a few blocks, in a fixed order.
int Piece(int i) {
    static const int sizes[] = {1, 7, 333, 4096, 2, 576, 999, 50};
    return sizes[i % 8];
}

TEST(Engines, TwoEncodersAndTwoDecodersInterleavedGiveWhatEachGivesAlone) {
    const std::vector<int16_t> pcm[2] = {Input(streams[0]), Input(streams[1])};
    const Encoded alone[2] = {EncodeAlone(streams[0], pcm[0]), EncodeAlone(streams[1], pcm[1])};
    for (const Encoded& e : alone) {
        ASSERT_GT(e.blocks.size(), 100u);
        ASSERT_FALSE(e.low.empty());
    }

    EncoderRun a(streams[0].settings, streams[0].rate, streams[0].channels, pcm[0]);
    EncoderRun b(streams[1].settings, streams[1].rate, streams[1].channels, pcm[1]);
    for (int i = 0; !a.Done() || !b.Done(); i++) {
        a.Push(Piece(i));
        b.Push(Piece(i + 3));
    }
    const Encoded& ea = a.Finish();
    const Encoded& eb = b.Finish();
    EXPECT_EQ(ea.low, alone[0].low);
    EXPECT_EQ(ea.blocks, alone[0].blocks);
    EXPECT_EQ(eb.low, alone[1].low);
    EXPECT_EQ(eb.blocks, alone[1].blocks);

    const std::vector<int16_t> decodedAlone[2] = {DecodeAlone(alone[0], Way::blocks),
                                                  DecodeAlone(alone[1], Way::blocks)};
    DecoderRun da(alone[0], Way::blocks), db(alone[1], Way::stream);
    for (int i = 0; !da.Done() || !db.Done(); i++) {
        da.Decode(Piece(i + 5));
        db.Decode(Piece(i));
    }
    da.Finish();
    db.Finish();
    EXPECT_EQ(da.pcm, decodedAlone[0]);
    EXPECT_EQ(db.pcm, decodedAlone[1]);
    // The unfinished block at the end has its block too.
    EXPECT_EQ(da.lost, 0);
    EXPECT_EQ(db.lost, 0);
    // Twice the half-rate low band; the full-rate one is only delayed.
    EXPECT_EQ(decodedAlone[0].size(), 2 * alone[0].low.size());
    EXPECT_EQ(decodedAlone[1].size(), alone[1].low.size());
}

// The levels of every block read from its bytes, in order.
std::vector<TessorFrame> Records(const Encoded& e) {
    std::vector<TessorFrame> records;
    TessorFrame r{};
    for (const Block& b : e.blocks) {
        EXPECT_EQ(ReadTessorBlock(b.data(), b.size(), &r).result, BlockResult::ok);
        records.push_back(r);
    }
    return records;
}

// A lead moves the analysis window, not the low band: the low band is the one without a lead, the
// blocks still cover it (one more block of silence closes the stream), whatever the pieces the
// input comes in. Block k then measures what block k + 1 of a stream whose analysis lags by a
// block less the lead measures: the window `lead` output samples past its block's end. (The tones
// are steady, so no transient, whose quarters keep the block time, tells the two apart.)
TEST(Engines, ALeadMovesTheWindowAndTheBlocksStillCoverTheLowBand) {
    struct Case {
        const char* name;
        Stream stream;  // with a lead
        int frames;
        int blockOutputs;
    };
    const Case cases[] = {
        {"44100 Hz stereo, half rate", {44100, 2, {0, -1, 7, 0, 0, 128, false}}, 44100, 288},
        {"44100 Hz, ends on a block", {44100, 2, {0, -1, 7, 0, 0, 128}}, 576 * 40, 288},
        {"44100 Hz, shorter than a block", {44100, 1, {0, -1, 7, 0, 0, 128}}, 300, 288},
        {"32000 Hz mono, half rate, odd length", {32000, 1, {0, -1, 7, 1, 0, 128}}, 32001, 192},
        {"48000 Hz to 32000 Hz, full rate above band 3", {48000, 1, {1, 3, 7, 2, 0, 192}}, 48000, 384},
        {"44100 Hz, full rate above band 2, half the window", {44100, 2, {0, 2, 7, 0, 0, 256}}, 44100, 576},
    };
    for (const Case& c : cases) {
        const std::vector<int16_t> pcm = Tones(c.stream.rate, c.stream.channels, c.frames);
        const Encoded led = EncodeAlone(c.stream, pcm);
        Stream plain = c.stream, lagging = c.stream;
        plain.settings.lead = lagging.settings.lead = 0;
        lagging.settings.delay = c.blockOutputs - c.stream.settings.lead;
        const Encoded without = EncodeAlone(plain, pcm), lag = EncodeAlone(lagging, pcm);
        EXPECT_EQ(led.low, without.low) << c.name;
        const size_t lowFrames = led.low.size() / c.stream.channels;
        EXPECT_EQ(led.blocks.size(), (lowFrames + c.blockOutputs - 1) / c.blockOutputs) << c.name;
        EXPECT_EQ(led.blocks.size(), without.blocks.size()) << c.name;

        EncoderRun pieces(c.stream.settings, c.stream.rate, c.stream.channels, pcm);
        for (int i = 0; !pieces.Done(); i++) pieces.Push(Piece(i));
        EXPECT_EQ(pieces.Finish().blocks, led.blocks) << c.name;

        const std::vector<TessorFrame> a = Records(led), b = Records(lag);
        for (size_t k = 4; k + 2 < a.size(); k++) {
            ASSERT_EQ(a[k].transient, 0) << c.name << ", block " << k;
            for (int ch = 0; ch < c.stream.channels; ch++)
                EXPECT_TRUE(std::equal(a[k].bandEnergy[ch], a[k].bandEnergy[ch] + 8, b[k + 1].bandEnergy[ch]))
                    << c.name << ", block " << k;
        }
        DecoderRun run(led, Way::stream);
        while (!run.Done()) run.Decode(1000);
        run.Finish();
        EXPECT_EQ(run.lost, 0) << c.name;
    }
}

// Gap filling adds nothing where the low band has no empty top: a low band straight from the
// encoder keeps its content up to a quarter of the rate; the tones have nothing in the top of the
// low band, but nothing in the side stream's lowest band either. Either way the output is the
// one without gap filling, bit for bit.
TEST(Engines, GapFillingAddsNothingToALowBandThatKeepsItsTopOrToAnEmptyBandAboveIt) {
    struct Case {
        const char* name;
        Stream stream;
        bool noise;
    };
    const Case cases[] = {
        {"noise, 44100 Hz stereo", {44100, 2, {0, -1, 7, 0, 0}}, true},
        {"noise, 48000 Hz mono", {48000, 1, {0, -1, 7, 0, 0}}, true},
        {"noise, 32000 Hz stereo", {32000, 2, {0, -1, 7, 1, 0}}, true},
        {"tones, 44100 Hz stereo", {44100, 2, {0, -1, 7, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        const Stream& s = c.stream;
        const std::vector<int16_t> pcm = c.noise ? Noise(2 * s.rate, s.channels) : Input(s);
        const Encoded e = EncodeAlone(s, pcm);
        long filled = -1;
        EXPECT_EQ(DecodeFilled(e, &filled), DecodeAlone(e, Way::blocks)) << c.name;
        EXPECT_EQ(filled, 0) << c.name;
    }
}

// The blocks one by one, the stream walked by the engine and the frames' ancillary spaces cut
// into blocks by the engine all play the same.
TEST(Engines, EveryWayOfFeedingBlocksPlaysTheSame) {
    const Encoded e = EncodeAlone(streams[0], Input(streams[0]));
    const std::vector<int16_t> byBlocks = DecodeAlone(e, Way::blocks);
    EXPECT_EQ(DecodeAlone(e, Way::stream), byBlocks);
    EXPECT_EQ(DecodeAlone(e, Way::ancillary), byBlocks);
}

// A block lost or damaged where the next one is fat costs that block time and the glide back in
// the next one, and nothing else. Lost earlier, the lean blocks behind it carry changes against
// it and are lost as well, up to the fat block 66, which plays at its own time: a stream walked
// by the engine finds it behind the gap, and so do frames whose ancillary spaces lack blocks.
// Lost blocks last as long as the stream's blocks, 576 or 384 output frames.
TEST(Engines, ALostOrDamagedBlockCostsOnlyItsTime) {
    struct Case {
        const char* what;
        int block;
        Way way;
        DecoderRun::Damage damage;
        TessorResult first;  // of the first lost block time
        long lost;
        int stream = 0;      // in streams[]
    };
    static int target;
    const auto missing = [](int b, Block&) { return b != target; };
    const auto counter = [](int b, Block& bytes) {
        if (b == target) bytes[0] ^= 0xC0;
        return true;
    };
    // Blocks the interleaver could not carry: a frame's whole group, or its second block.
    const auto frameEmpty = [](int b, Block&) { return b != target && b != target + 1; };
    const auto frameEmpty3 = [](int b, Block&) { return b < target || b > target + 2; };
    const Case cases[] = {
        {"reported missing", 65, Way::blocks, [](int b, Block&) { return b != target; }, TessorResult::blockMissing, 1},
        {"counter bits damaged", 65, Way::blocks,
         [](int b, Block& bytes) {
             if (b == target) bytes[0] ^= 0xC0;
             return true;
         },
         TessorResult::blockNotRead, 1},
        {"cut short", 65, Way::blocks,
         [](int b, Block& bytes) {
             if (b == target) bytes.resize(bytes.size() - 2);
             return true;
         },
         TessorResult::blockTruncated, 1},
        {"fill in its place", 65, Way::blocks,
         [](int b, Block& bytes) {
             if (b == target) bytes.assign(21, tsFillByte);
             return true;
         },
         TessorResult::blockNotRead, 1},
        {"damaged in a frame's ancillary space", 65, Way::ancillary,
         [](int b, Block& bytes) {
             if (b == target) bytes[0] ^= 0xC0;
             return true;
         },
         TessorResult::blockNotRead, 1},
        {"missing far before a fat block", 30, Way::blocks, missing, TessorResult::blockMissing, 66 - 30},
        {"missing from a stream far before a fat block", 30, Way::stream, missing, TessorResult::blockNotRead,
         66 - 30},
        {"damaged in a stream far before a fat block", 30, Way::stream, counter, TessorResult::blockNotRead,
         66 - 30},
        {"damaged in a stream where the next one is fat", 65, Way::stream, counter, TessorResult::blockNotRead, 1},
        {"a frame without its blocks", 40, Way::ancillary, frameEmpty, TessorResult::blockNotRead, 66 - 40},
        {"a frame without its blocks just before a fat block", 64, Way::ancillary, frameEmpty,
         TessorResult::blockNotRead, 2},
        // The 384-sample stream: mono, full-rate, three blocks to a frame.
        {"missing, blocks of 384", 30, Way::blocks, missing, TessorResult::blockMissing, 66 - 30, 1},
        {"missing from a stream, blocks of 384", 30, Way::stream, missing, TessorResult::blockNotRead, 66 - 30, 1},
        {"a frame without its blocks, blocks of 384", 30, Way::ancillary, frameEmpty3, TessorResult::blockNotRead,
         66 - 30, 1},
    };
    const Encoded encoded[2] = {EncodeAlone(streams[0], Input(streams[0])), EncodeAlone(streams[1], Input(streams[1]))};
    const std::vector<int16_t> cleans[2] = {DecodeAlone(encoded[0], Way::blocks), DecodeAlone(encoded[1], Way::blocks)};
    // Block times without a block in an undamaged decode: the unfinished block at the end, and
    // in ancillary spaces the rest of the last frame's group.
    const auto cleanLost = [&encoded](int stream, Way way) {
        DecoderRun run(encoded[stream], way);
        while (!run.Done()) run.Decode(1000);
        run.Finish();
        return run.lost;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        target = c.block;
        const Encoded& e = encoded[c.stream];
        const std::vector<int16_t>& clean = cleans[c.stream];
        const int channels = e.channels;
        const int perFrame = static_cast<int>(tsBlocksPerFrameAt(static_cast<uint32_t>(e.lowRate)));
        const size_t blockFrames = perFrame == 3 ? 384 : 576;
        DecoderRun run(e, c.way, c.damage);
        while (!run.Done()) run.Decode(777);
        run.Finish();
        ASSERT_EQ(run.pcm.size(), clean.size());
        EXPECT_EQ(run.lost, c.lost + cleanLost(c.stream, c.way));
        const int firstLost = c.way == Way::ancillary ? c.block / perFrame : c.block;
        ASSERT_GT(run.results.size(), size_t(firstLost));
        EXPECT_EQ(run.results[firstLost], c.first) << TessorResultName(run.results[firstLost]);
        // The upper-half interpolator holds 68 half-rate samples: 136 output frames.
        const size_t from = size_t(c.block) * blockFrames * channels;
        const size_t to = (size_t(c.block + c.lost) + 1) * blockFrames * channels + 136 * channels;
        EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + from, run.pcm.begin())) << "before the loss";
        EXPECT_FALSE(std::equal(clean.begin() + from, clean.begin() + to, run.pcm.begin() + from)) << "the loss";
        EXPECT_TRUE(std::equal(clean.begin() + to, clean.end(), run.pcm.begin() + to)) << "after the resync";
    }
}

TEST(Engines, CallsOutOfOrderAndBadSettingsAreRefused) {
    struct Case {
        TessorEncoderSettings settings;
        TessorResult result;
    };
    const Case cases[] = {
        {{0, -1, 7, 3, 0}, TessorResult::badQuant},  {{0, 8, 7, 0, 0}, TessorResult::badLowBand},
        {{0, -1, 0, 0, 0}, TessorResult::badHighBand}, {{0, -1, 8, 0, 0}, TessorResult::badHighBand},
        {{0, -1, 7, 0, -1}, TessorResult::badDelay},  {{0, -1, 7, 0, 0, -1}, TessorResult::badDelay},
        {{0, -1, 7, 0, 0, tessorMaxLead + 1}, TessorResult::badDelay},
        {{0, 3, 7, 0, 0, 2 * tessorMaxLead + 1}, TessorResult::badDelay},
        {{0, -1, 7, 0, tessorMaxDelay - 500, 1}, TessorResult::badDelay},
    };
    for (const Case& c : cases) {
        TessorResult r = TessorResult::ok;
        EXPECT_EQ(TessorEncoder::Create(c.settings, &r), nullptr);
        EXPECT_EQ(r, c.result) << TessorResultName(r);
    }
    TessorEncoder* e = TessorEncoder::Create(TessorEncoderSettings{}, nullptr);
    int16_t pcm[2] = {};
    EXPECT_EQ(e->Push(pcm, 1, nullptr), TessorResult::badState);
    EXPECT_EQ(e->Start(3, 1), TessorResult::badRate);
    EXPECT_EQ(e->Start(44100, 3), TessorResult::badChannels);
    EXPECT_EQ(e->Start(44100, 1), TessorResult::ok);
    EXPECT_EQ(e->Start(44100, 1), TessorResult::badState);
    TessorEncoder::Destroy(e);

    TessorDecoder* d = TessorDecoder::Create(nullptr);
    EXPECT_EQ(d->PushMissingBlock(), TessorResult::badState);
    EXPECT_EQ(d->Start(22050, 0), TessorResult::badChannels);
    EXPECT_EQ(d->Start(0, 1), TessorResult::badRate);
    EXPECT_EQ(d->Start(22050, 1), TessorResult::ok);
    EXPECT_EQ(d->SetGapFill(true), TessorResult::badState);
    for (int i = 0; i < tessorBlockQueue; i++) EXPECT_EQ(d->PushMissingBlock(), TessorResult::blockMissing);
    EXPECT_EQ(d->PushMissingBlock(), TessorResult::queueFull);
    TessorDecoder::Destroy(d);
    EXPECT_STREQ(TessorResultName(TessorResult::needBlock), "needBlock");
    EXPECT_STREQ(TessorResultName(static_cast<TessorResult>(99)), "unknown");
}

}  // namespace
