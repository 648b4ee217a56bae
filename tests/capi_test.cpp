// The C API of libtessor.so, called as a C program calls it: results and their names, refusals of
// bad arguments and settings, encoding and decoding that give the bytes of the tessor program,
// engines that run interleaved as they run alone, and the frame walker over an MP3 from twinet.
#include <tessor/tessor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sound_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Shell;
using fixture::TempDir;
using Pcm = std::vector<int16_t>;

Pcm Samples16(const Bytes& b) {
    Pcm p(b.size() / 2);
    for (size_t i = 0; i < p.size(); i++) p[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
    return p;
}

// The raw little-endian samples of a sound file, as sox reads it.
Pcm ReadPcm(const TempDir& dir, const std::string& name) {
    if (Shell("sox " + dir / name + " -t raw -e signed-integer -b 16 -L " + dir / "pcm.raw") != 0)
        return {};
    return Samples16(fixture::ReadFile(dir / "pcm.raw"));
}

// What an encoder gave: the low band and the side stream, its blocks back to back.
struct Encoded {
    Pcm low;
    Bytes side;
    int blocks = 0;
};

// An encoder run in steps: each Step pushes up to `chunk` frames and pulls what waits.
struct EncoderRun {
    tessor_encoder* enc = nullptr;
    const Pcm* pcm = nullptr;
    int channels = 2;
    size_t pos = 0;  // frames pushed
    bool flushed = false;
    Encoded out;

    EncoderRun(const tessor_encoder_settings& settings, const Pcm& input, int rate, int ch)
        : pcm(&input), channels(ch) {
        tessor_result r;
        enc = tessor_encoder_create(&settings, &r);
        EXPECT_EQ(r, TESSOR_OK);
        EXPECT_EQ(tessor_encoder_start(enc, rate, ch), TESSOR_OK);
    }
    ~EncoderRun() { tessor_encoder_destroy(enc); }

    void Pull() {
        int16_t low[TESSOR_ENCODER_LOW_BAND_CAPACITY * 2];
        int frames = 0;
        ASSERT_EQ(tessor_encoder_pull_low_band(enc, low, TESSOR_ENCODER_LOW_BAND_CAPACITY, &frames), TESSOR_OK);
        out.low.insert(out.low.end(), low, low + frames * channels);
        uint8_t block[TESSOR_MAX_BLOCK];
        int length = 0;
        ASSERT_EQ(tessor_encoder_pull_block(enc, block, sizeof block, &length), TESSOR_OK);
        out.side.insert(out.side.end(), block, block + length);
        out.blocks += length > 0;
    }
    // False once the input is pushed, flushed and pulled.
    bool Step(int chunk) {
        const size_t frames = pcm->size() / channels;
        if (pos < frames) {
            int taken = 0;
            const int n = int(std::min<size_t>(chunk, frames - pos));
            const tessor_result r = tessor_encoder_push(enc, pcm->data() + pos * channels, n, &taken);
            EXPECT_TRUE(r == TESSOR_OK || r == TESSOR_OUTPUT_WAITING) << tessor_result_name(r);
            pos += taken;
        } else if (!flushed) {
            EXPECT_EQ(tessor_encoder_flush(enc), TESSOR_OK);
            flushed = true;
        } else {
            return false;
        }
        Pull();
        return true;
    }
};

// A decoder run in steps over a low band and its side stream, fed the way the tessor program feeds
// it: at each block time the next block from the front of the side stream, a missing block once
// the stream is used up. Or, with `frames` set, one MP3 frame's ancillary bytes at a time.
struct DecoderRun {
    tessor_decoder* dec = nullptr;
    const Pcm* low = nullptr;
    const Bytes* side = nullptr;
    const std::vector<Bytes>* frames = nullptr;
    int channels = 2;
    size_t lowPos = 0, sidePos = 0, frame = 0;
    bool finished = false;
    Pcm out;

    DecoderRun(const Pcm& l, const Bytes& s, int lowRate, int ch, bool gapFill = false)
        : low(&l), side(&s), channels(ch) {
        tessor_result r;
        dec = tessor_decoder_create(&r);
        EXPECT_EQ(r, TESSOR_OK);
        EXPECT_EQ(tessor_decoder_set_gap_fill(dec, gapFill), TESSOR_OK);
        EXPECT_EQ(tessor_decoder_start(dec, lowRate, ch), TESSOR_OK);
    }
    ~DecoderRun() { tessor_decoder_destroy(dec); }

    void FeedBlock() {
        tessor_result r;
        if (frames) {
            const bool more = frame < frames->size();
            r = more ? tessor_decoder_push_ancillary(dec, (*frames)[frame].data(), int((*frames)[frame].size()), nullptr)
                     : tessor_decoder_push_missing_block(dec);
            frame += more;
        } else if (sidePos < side->size()) {
            int taken = 0;
            const int left = int(side->size() - sidePos);
            r = tessor_decoder_read_stream_block(dec, side->data() + sidePos, left, 1, &taken);
            EXPECT_GT(taken, 0);
            sidePos += taken;
        } else {
            r = tessor_decoder_push_missing_block(dec);
        }
        EXPECT_TRUE(r >= 0) << tessor_result_name(r);
    }
    // Decodes up to `chunk` low-band frames into an output buffer of `room` frames; false at the end.
    bool Step(int chunk, int room) {
        if (finished) return false;
        std::vector<int16_t> buf(size_t(room) * channels);
        int taken = 0, made = 0;
        const size_t left = low->size() / channels - lowPos;
        if (left > 0) {
            const int n = int(std::min<size_t>(chunk, left));
            const tessor_result r = tessor_decoder_decode(dec, low->data() + lowPos * channels, n,
                                                          &taken, buf.data(), room, &made);
            EXPECT_TRUE(r == TESSOR_OK || r == TESSOR_NEED_BLOCK) << tessor_result_name(r);
            if (r == TESSOR_NEED_BLOCK) FeedBlock();
            if (r < 0) finished = true;
        } else {
            EXPECT_EQ(tessor_decoder_finish(dec, nullptr, 0, buf.data(), room, &made), TESSOR_OK);
            finished = made == 0;
        }
        lowPos += taken;
        out.insert(out.end(), buf.begin(), buf.begin() + made * channels);
        return true;
    }
};

tessor_encoder_settings Settings(int lowBand, int quant) {
    tessor_encoder_settings s;
    tessor_encoder_settings_default(&s);
    s.low_band = lowBand;
    s.quant = quant;
    return s;
}

Encoded EncodeAlone(const tessor_encoder_settings& s, const Pcm& pcm, int rate, int ch, int chunk) {
    EncoderRun run(s, pcm, rate, ch);
    while (run.Step(chunk)) {
    }
    return run.out;
}

Pcm DecodeAlone(const Encoded& e, int lowRate, int ch, int chunk, int room, bool gapFill = false) {
    DecoderRun run(e.low, e.side, lowRate, ch, gapFill);
    while (run.Step(chunk, room)) {
    }
    return run.out;
}

// Two seconds of music-like sound made by sox, as WAV and as the samples in it.
class CApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(Shell("sox -R -n -r 44100 -c 2 -b 16 " + dir / "in.wav" +
                        " synth 2 sine 440 sine 3000-9000 pinknoise tremolo 3 50 gain -n -3"), 0);
        pcm = ReadPcm(dir, "in.wav");
        ASSERT_EQ(pcm.size(), 2u * 88200);
    }
    TempDir dir;
    Pcm pcm;
};

// ---------------------------------------------------------------- results

TEST(CApiResults, EveryResultHasItsName) {
    struct Case {
        tessor_result result;
        const char* name;
        bool lost;
    };
    const Case cases[] = {
        {TESSOR_OK, "ok", false},
        {TESSOR_NEED_BLOCK, "needBlock", false},
        {TESSOR_OUTPUT_WAITING, "outputWaiting", false},
        {TESSOR_BLOCK_NOT_READ, "blockNotRead", true},
        {TESSOR_BLOCK_TRUNCATED, "blockTruncated", true},
        {TESSOR_BLOCK_WRONG_CHANNELS, "blockWrongChannels", true},
        {TESSOR_BLOCK_MISSING, "blockMissing", true},
        {TESSOR_MORE_BYTES, "moreBytes", false},
        {TESSOR_BLOCK_AFTER_LOSS, "blockAfterLoss", true},
        {TESSOR_BAD_QUANT, "badQuant", false},
        {TESSOR_BAD_LOW_BAND, "badLowBand", false},
        {TESSOR_BAD_HIGH_BAND, "badHighBand", false},
        {TESSOR_BAD_DELAY, "badDelay", false},
        {TESSOR_BAD_RATE, "badRate", false},
        {TESSOR_BAD_CHANNELS, "badChannels", false},
        {TESSOR_NO_MEMORY_FOR_DELAY, "noMemoryForDelay", false},
        {TESSOR_NO_MEMORY_FOR_ENERGY_DELAY, "noMemoryForEnergyDelay", false},
        {TESSOR_NO_MEMORY, "noMemory", false},
        {TESSOR_BAD_STATE, "badState", false},
        {TESSOR_QUEUE_FULL, "queueFull", false},
        {TESSOR_BUFFER_TOO_SMALL, "bufferTooSmall", false},
        {TESSOR_BAD_ARGUMENT, "badArgument", false},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(tessor_result_name(c.result), c.name) << int(c.result);
        EXPECT_EQ(tessor_block_lost(c.result) != 0, c.lost) << c.name;
    }
    // Every value the library names is in the table above, so a new result cannot slip past the
    // header's enum (-16..15: the values the enum's type holds in C++).
    for (int v = -16; v <= 15; v++) {
        const auto listed = [v](const Case& c) { return int(c.result) == v; };
        if (std::none_of(std::begin(cases), std::end(cases), listed)) {
            EXPECT_STREQ(tessor_result_name(tessor_result(v)), "unknown") << v;
        }
    }
    // The walker's results name themselves in words of their own.
    const tessor_walk_result walk[] = {TESSOR_WALK_FRAME, TESSOR_WALK_MORE, TESSOR_WALK_END,
                                       TESSOR_WALK_BAD_HEADER, TESSOR_WALK_REACH_BACK,
                                       TESSOR_WALK_OVERRUN, TESSOR_WALK_CUT, TESSOR_WALK_BAD_ARGUMENT};
    std::vector<std::string> names;
    for (tessor_walk_result w : walk) names.push_back(tessor_walk_result_name(w));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(std::count(names.begin(), names.end(), "unknown result"), 0);
}

// ---------------------------------------------------------------- refusals

TEST(CApiRefusals, BadSettingsMakeNoEncoder) {
    struct Case {
        int resample, lowBand, highBand, quant, delay;
        tessor_result expected;
    };
    const Case cases[] = {
        {0, -1, 7, 3, 0, TESSOR_BAD_QUANT},     {0, -1, 7, -1, 0, TESSOR_BAD_QUANT},
        {0, 8, 7, 0, 0, TESSOR_BAD_LOW_BAND},   {0, -1, 0, 0, 0, TESSOR_BAD_HIGH_BAND},
        {0, -1, 8, 0, 0, TESSOR_BAD_HIGH_BAND}, {0, -1, 7, 0, -1, TESSOR_BAD_DELAY},
        {1, 7, 1, 2, 1000, TESSOR_OK},
    };
    for (const Case& c : cases) {
        const tessor_encoder_settings s{c.resample, c.lowBand, c.highBand, c.quant, c.delay};
        tessor_result r = TESSOR_BAD_STATE;
        tessor_encoder* enc = tessor_encoder_create(&s, &r);
        EXPECT_EQ(r, c.expected) << tessor_result_name(r);
        EXPECT_EQ(enc != nullptr, c.expected == TESSOR_OK);
        tessor_encoder_destroy(enc);
    }
    // Without settings the encoder takes the defaults; without a result variable it still works.
    tessor_encoder* enc = tessor_encoder_create(nullptr, nullptr);
    ASSERT_NE(enc, nullptr);
    tessor_encoder_destroy(enc);
}

TEST(CApiRefusals, NullHandlesAndCallsOutOfOrder) {
    int16_t pcm[4] = {};
    uint8_t bytes[TESSOR_MAX_BLOCK] = {};
    int n = -1;
    tessor_encoder_facts ef;
    tessor_decoder_facts df;
    tessor_walk_frame wf;
    EXPECT_EQ(tessor_encoder_start(nullptr, 44100, 2), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_push(nullptr, pcm, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tessor_encoder_flush(nullptr), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_pull_low_band(nullptr, pcm, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_pull_block(nullptr, bytes, sizeof bytes, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_get_facts(nullptr, &ef), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_low_band_waiting(nullptr), 0);
    EXPECT_EQ(tessor_encoder_block_waiting(nullptr), 0);
    EXPECT_EQ(tessor_decoder_start(nullptr, 22050, 2), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_set_gap_fill(nullptr, 1), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_push_block(nullptr, bytes, 5), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_push_missing_block(nullptr), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_push_ancillary(nullptr, bytes, 5, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_read_stream_block(nullptr, bytes, 5, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_decode(nullptr, pcm, 1, &n, pcm, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_finish(nullptr, nullptr, 0, pcm, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_get_facts(nullptr, &df), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_walker_feed(nullptr, bytes, sizeof bytes), 0u);
    EXPECT_EQ(tessor_walker_next(nullptr, &wf), TESSOR_WALK_BAD_ARGUMENT);
    EXPECT_EQ(tessor_walker_want(nullptr), 0u);
    EXPECT_EQ(tessor_walker_between_frames(nullptr), 0);
    tessor_walker_finish(nullptr);
    tessor_walker_skip_header(nullptr);
    tessor_encoder_destroy(nullptr);
    tessor_decoder_destroy(nullptr);
    tessor_walker_destroy(nullptr);

    tessor_encoder* enc = tessor_encoder_create(nullptr, nullptr);
    tessor_decoder* dec = tessor_decoder_create(nullptr);
    tessor_walker* walker = tessor_walker_create(nullptr);
    ASSERT_TRUE(enc && dec && walker);
    // Before start: no facts, no input; a bad format leaves the object unstarted.
    EXPECT_EQ(tessor_encoder_get_facts(enc, &ef), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_encoder_push(enc, pcm, 1, &n), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_encoder_start(enc, 3, 2), TESSOR_BAD_RATE);
    EXPECT_EQ(tessor_encoder_start(enc, 44100, 3), TESSOR_BAD_CHANNELS);
    EXPECT_EQ(tessor_encoder_get_facts(enc, &ef), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_decoder_get_facts(dec, &df), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_decoder_push_missing_block(dec), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_decoder_start(dec, 0, 2), TESSOR_BAD_RATE);
    EXPECT_EQ(tessor_decoder_start(dec, 22050, 0), TESSOR_BAD_CHANNELS);
    EXPECT_EQ(tessor_decoder_set_gap_fill(dec, 1), TESSOR_OK);
    // Started: facts, and a second start is refused; null buffers with a count are refused.
    EXPECT_EQ(tessor_encoder_start(enc, 44100, 2), TESSOR_OK);
    EXPECT_EQ(tessor_encoder_start(enc, 44100, 2), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_encoder_get_facts(enc, nullptr), TESSOR_BAD_ARGUMENT);
    ASSERT_EQ(tessor_encoder_get_facts(enc, &ef), TESSOR_OK);
    EXPECT_EQ(ef.rate_listed, 1);
    EXPECT_EQ(ef.output_rate, 22050);
    EXPECT_EQ(ef.block_length, 576);
    EXPECT_EQ(ef.channels, 2);
    EXPECT_EQ(tessor_encoder_push(enc, nullptr, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_encoder_push(enc, pcm, -1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_start(dec, 22050, 2), TESSOR_OK);
    EXPECT_EQ(tessor_decoder_start(dec, 22050, 2), TESSOR_BAD_STATE);
    EXPECT_EQ(tessor_decoder_set_gap_fill(dec, 0), TESSOR_BAD_STATE);
    ASSERT_EQ(tessor_decoder_get_facts(dec, &df), TESSOR_OK);
    EXPECT_EQ(df.output_rate, 44100);
    EXPECT_EQ(df.doubling, 1);
    EXPECT_EQ(tessor_decoder_push_block(dec, nullptr, 5), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_decoder_decode(dec, nullptr, 1, &n, pcm, 1, &n), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_walker_next(walker, nullptr), TESSOR_WALK_BAD_ARGUMENT);
    EXPECT_EQ(tessor_walker_next(walker, &wf), TESSOR_WALK_MORE);
    tessor_walker_finish(walker);
    EXPECT_EQ(tessor_walker_next(walker, &wf), TESSOR_WALK_END);
    tessor_encoder_destroy(enc);
    tessor_decoder_destroy(dec);
    tessor_walker_destroy(walker);
}

// ---------------------------------------------------------------- side-stream blocks

tessor_block MakeBlock(int quant, int bands, int channels, int seed) {
    tessor_block b{};
    b.quant = quant;
    b.bands = bands;
    b.channels = channels;
    b.short_blocks = seed & 1;
    b.sync_count = seed & 3;
    b.transient = seed % 3 == 0;
    b.transient_quarter = b.transient ? seed % 4 : 0;
    const int top = 48 << quant;
    for (int k = 0; k < 4; k++) {
        b.sin_on[k] = (seed >> k & 1) || k == 0;
        b.sin_freq[k] = b.sin_on[k] ? (seed * 37 + k * 29) % 128 : 0;
        for (int ch = 0; ch < channels; ch++)
            b.sin_amp[ch][k] = b.sin_on[k] ? (seed * 11 + k * 7 + ch) % top : 0;
    }
    for (int ch = 0; ch < channels; ch++)
        for (int band = 0; band < bands; band++) b.band_energy[ch][band] = (seed * 13 + band * 5 + ch) % top;
    return b;
}

// A run of fat and lean blocks written and read back: the reader gives every value, levels in
// level units (code units times 4, 2 or 1), and the settings of the fat block for the lean ones.
TEST(CApiBlocks, WrittenBlocksReadBack) {
    struct Case {
        int quant, bands, channels;
    };
    const Case cases[] = {{0, 7, 2}, {1, 3, 1}, {2, 0, 2}, {2, 7, 1}};
    for (const Case& c : cases) {
        tessor_block_writer* w = tessor_block_writer_create(nullptr);
        tessor_block_reader* r = tessor_block_reader_create(nullptr);
        ASSERT_TRUE(w && r);
        Bytes stream;
        std::vector<tessor_block> written;
        for (int i = 0; i < 12; i++) {
            tessor_block b = MakeBlock(c.quant, c.bands, c.channels, i * 5 + 1);
            uint8_t out[TESSOR_MAX_BLOCK];
            int length = 0;
            ASSERT_EQ(tessor_block_writer_write(w, &b, i % 6 == 0, out, sizeof out, &length), TESSOR_OK);
            ASSERT_GT(length, 0);
            stream.insert(stream.end(), out, out + length);
            if (i % 6 != 0) b.short_blocks = written.back().short_blocks;
            written.push_back(b);
        }
        size_t at = 0;
        const int step = c.quant == 0 ? 4 : c.quant == 1 ? 2 : 1;
        for (const tessor_block& b : written) {
            tessor_block got{};
            int taken = 0;
            ASSERT_EQ(tessor_block_reader_read(r, stream.data() + at, stream.size() - at, &taken, &got), TESSOR_OK);
            at += taken;
            EXPECT_EQ(got.quant, b.quant);
            EXPECT_EQ(got.bands, b.bands);
            EXPECT_EQ(got.channels, b.channels);
            EXPECT_EQ(got.short_blocks, b.short_blocks);
            EXPECT_EQ(got.transient, b.transient);
            EXPECT_EQ(got.transient_quarter, b.transient_quarter);
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(got.sin_on[k], b.sin_on[k]);
                EXPECT_EQ(got.sin_freq[k], b.sin_freq[k]);
                for (int ch = 0; ch < c.channels; ch++) EXPECT_EQ(got.sin_amp[ch][k], b.sin_amp[ch][k] * step);
            }
            for (int ch = 0; ch < c.channels; ch++)
                for (int band = 0; band < 8; band++) EXPECT_EQ(got.band_energy[ch][band], b.band_energy[ch][band] * step);
        }
        EXPECT_EQ(at, stream.size());
        tessor_block_writer_destroy(w);
        tessor_block_reader_destroy(r);
    }
}

// The writer refuses what the format cannot carry and keeps its references; the reader refuses
// a lean block out of turn and tells a block cut short.
TEST(CApiBlocks, RefusalsAndDamage) {
    struct Case {
        void (*change)(tessor_block*);
        tessor_result expected;
    };
    const Case cases[] = {
        {[](tessor_block* b) { b->quant = 3; }, TESSOR_BAD_QUANT},
        {[](tessor_block* b) { b->bands = 8; }, TESSOR_BAD_HIGH_BAND},
        {[](tessor_block* b) { b->channels = 3; }, TESSOR_BAD_CHANNELS},
        {[](tessor_block* b) { b->sin_freq[1] = 128; }, TESSOR_BAD_ARGUMENT},
        {[](tessor_block* b) { b->band_energy[1][2] = -1; }, TESSOR_BAD_ARGUMENT},
        {[](tessor_block* b) { b->transient_quarter = 4; }, TESSOR_BAD_ARGUMENT},
    };
    tessor_block_writer* w = tessor_block_writer_create(nullptr);
    ASSERT_NE(w, nullptr);
    const tessor_block good = MakeBlock(1, 5, 2, 3);
    uint8_t out[TESSOR_MAX_BLOCK];
    int length = -1;
    EXPECT_EQ(tessor_block_writer_write(w, &good, 0, out, sizeof out, &length), TESSOR_BAD_STATE);
    EXPECT_EQ(length, 0);
    for (const Case& c : cases) {
        tessor_block b = good;
        c.change(&b);
        EXPECT_EQ(tessor_block_writer_write(w, &b, 1, out, sizeof out, &length), c.expected);
        EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(tessor_block_writer_write(w, &good, 1, out, 3, &length), TESSOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tessor_block_writer_write(nullptr, &good, 1, out, sizeof out, &length), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_block_writer_write(w, nullptr, 1, out, sizeof out, &length), TESSOR_BAD_ARGUMENT);

    // Fat, lean, lean: the refusals above changed nothing, so the blocks are those of a fresh writer.
    Bytes stream, fresh;
    tessor_block_writer* w2 = tessor_block_writer_create(nullptr);
    std::vector<int> lengths;
    for (int i = 0; i < 3; i++) {
        const tessor_block b = MakeBlock(1, 5, 2, 3 + i);
        ASSERT_EQ(tessor_block_writer_write(w, &b, i == 0, out, sizeof out, &length), TESSOR_OK);
        stream.insert(stream.end(), out, out + length);
        lengths.push_back(length);
        ASSERT_EQ(tessor_block_writer_write(w2, &b, i == 0, out, sizeof out, &length), TESSOR_OK);
        fresh.insert(fresh.end(), out, out + length);
    }
    EXPECT_EQ(stream, fresh);
    tessor_block_writer_destroy(w);
    tessor_block_writer_destroy(w2);

    tessor_block got{};
    int taken = 0;
    tessor_block_reader* r = tessor_block_reader_create(nullptr);
    ASSERT_EQ(tessor_block_reader_read(r, stream.data(), stream.size(), &taken, &got), TESSOR_OK);
    EXPECT_EQ(taken, lengths[0]);
    // The second block skipped: the third's counter is out of turn.
    const size_t third = size_t(lengths[0] + lengths[1]);
    const tessor_block before = got;
    EXPECT_EQ(tessor_block_reader_read(r, stream.data() + third, stream.size() - third, &taken, &got),
              TESSOR_BLOCK_NOT_READ);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
    // The second block with its last byte missing.
    EXPECT_EQ(tessor_block_reader_read(r, stream.data() + lengths[0], size_t(lengths[1] - 1), &taken, &got),
              TESSOR_BLOCK_TRUNCATED);
    EXPECT_EQ(tessor_block_reader_read(nullptr, stream.data(), stream.size(), &taken, &got), TESSOR_BAD_ARGUMENT);
    EXPECT_EQ(tessor_block_reader_read(r, nullptr, 5, &taken, &got), TESSOR_BAD_ARGUMENT);
    tessor_block_reader_destroy(r);
}

// ---------------------------------------------------------------- the engines

// Through the C functions, encoding gives the low band and side stream of `tessor in low side`,
// and decoding the side stream gives the output of `tessor -d low full side`.
TEST_F(CApi, RoundTripGivesTheProgramsBytes) {
    ASSERT_EQ(Shell(std::string(TESSOR_BIN) + " " + dir / "in.wav" + " " + dir / "low.wav" + " " +
                    dir / "side.ts" + " 2>/dev/null"),
              0);
    ASSERT_EQ(Shell(std::string(TESSOR_BIN) + " -d " + dir / "low.wav" + " " + dir / "full.wav" +
                    " " + dir / "side.ts" + " 2>/dev/null"),
              0);
    const Encoded e = EncodeAlone(Settings(-1, 0), pcm, 44100, 2, 4096);
    EXPECT_EQ(e.low, ReadPcm(dir, "low.wav"));
    EXPECT_EQ(e.side, fixture::ReadFile(dir / "side.ts"));
    EXPECT_GT(e.blocks, 88200 / 576 - 2);
    // The block reader walks the encoder's side stream block by block to its end.
    tessor_block_reader* reader = tessor_block_reader_create(nullptr);
    int read = 0;
    for (size_t at = 0; at < e.side.size(); read++) {
        tessor_block b;
        int taken = 0;
        ASSERT_EQ(tessor_block_reader_read(reader, e.side.data() + at, e.side.size() - at, &taken, &b), TESSOR_OK);
        ASSERT_EQ(b.channels, 2);
        at += taken;
    }
    tessor_block_reader_destroy(reader);
    EXPECT_EQ(read, e.blocks);
    const Pcm full = DecodeAlone(e, 22050, 2, 4096, 4096);
    EXPECT_EQ(full, ReadPcm(dir, "full.wav"));
}

// Gap filling switched on through the C function gives the output of `tessor -d -g`, on a low band
// whose top lame left empty (decoded by mpg123, gapless), and fills: the output differs from the
// plain decode.
TEST_F(CApi, GapFillingGivesTheProgramsBytes) {
    const std::string t = std::string(TESSOR_BIN) + " ";
    ASSERT_EQ(Shell(t + dir / "in.wav" + " " + dir / "low.wav" + " " + dir / "side.ts" + " 2>/dev/null"), 0);
    ASSERT_EQ(Shell("lame --quiet -b 32 " + dir / "low.wav" + " " + dir / "low.mp3" + " && mpg123 -q -w " +
                    dir / "dec.wav" + " " + dir / "low.mp3"),
              0);
    ASSERT_EQ(Shell(t + "-d -g " + dir / "dec.wav" + " " + dir / "full.wav" + " " + dir / "side.ts" + " 2>/dev/null"), 0);
    Encoded e;
    e.low = ReadPcm(dir, "dec.wav");
    e.side = fixture::ReadFile(dir / "side.ts");
    const Pcm filled = DecodeAlone(e, 22050, 2, 4096, 4096, true);
    EXPECT_EQ(filled, ReadPcm(dir, "full.wav"));
    EXPECT_NE(filled, DecodeAlone(e, 22050, 2, 4096, 4096));
}

// Two encoders and two decoders with other inputs, settings and call sizes, called in turn, give
// exactly what each gives alone.
TEST_F(CApi, InterleavedInstancesGiveWhatEachGivesAlone) {
    Pcm other(pcm.size() / 2);  // the left channel alone, as mono
    for (size_t i = 0; i < other.size(); i++) other[i] = pcm[2 * i];
    const tessor_encoder_settings sa = Settings(-1, 0), sb = Settings(3, 2);
    const Encoded aloneA = EncodeAlone(sa, pcm, 44100, 2, 1000);
    const Encoded aloneB = EncodeAlone(sb, other, 44100, 1, 333);
    {
        EncoderRun a(sa, pcm, 44100, 2), b(sb, other, 44100, 1);
        for (bool more = true; more;) {
            const bool ma = a.Step(1000), mb = b.Step(333);
            more = ma || mb;
        }
        EXPECT_EQ(a.out.low, aloneA.low);
        EXPECT_EQ(a.out.side, aloneA.side);
        EXPECT_EQ(b.out.low, aloneB.low);
        EXPECT_EQ(b.out.side, aloneB.side);
    }
    // B codes at the full rate above band 3: its low band is at 44100 Hz and only delayed.
    const Pcm fullA = DecodeAlone(aloneA, 22050, 2, 500, 100);
    const Pcm fullB = DecodeAlone(aloneB, 44100, 1, 777, 144);
    DecoderRun a(aloneA.low, aloneA.side, 22050, 2), b(aloneB.low, aloneB.side, 44100, 1);
    for (bool more = true; more;) {
        const bool ma = a.Step(500, 100), mb = b.Step(777, 144);
        more = ma || mb;
    }
    EXPECT_EQ(a.out, fullA);
    EXPECT_EQ(b.out, fullB);
    EXPECT_GT(fullA.size(), pcm.size() - 2 * 1152);
}

// ---------------------------------------------------------------- the frame walker

struct Walked {
    std::vector<tessor_walk_frame> frames;  // their ancillary pointers are not kept
    std::vector<Bytes> ancillary;
    tessor_walk_result last = TESSOR_WALK_MORE;
};

// A frame's facts, to compare frames by.
std::vector<uint64_t> Facts(const tessor_walk_frame& f) {
    std::vector<uint64_t> v = {f.index, f.offset, uint64_t(f.version), uint64_t(f.bitrate),
                               uint64_t(f.samplerate), uint64_t(f.channels), uint64_t(f.crc),
                               uint64_t(f.padding), f.frame_length, f.side_info_length,
                               uint64_t(f.side_info_valid), f.main_data_begin, f.area_start,
                               f.main_area, f.main_start, f.main_bits, f.main_length,
                               f.ancillary_start, f.ancillary_length, uint64_t(f.ancillary_to_end)};
    v.insert(v.end(), f.header, f.header + 4);
    v.insert(v.end(), f.side_info, f.side_info + f.side_info_length);
    return v;
}

// Walks an MP3 fed in pieces of `piece` bytes to its end.
Walked Walk(const Bytes& mp3, size_t piece) {
    Walked out;
    tessor_walker* w = tessor_walker_create(nullptr);
    size_t at = 0;
    for (;;) {
        tessor_walk_frame f;
        const tessor_walk_result r = tessor_walker_next(w, &f);
        if (r == TESSOR_WALK_FRAME) {
            out.ancillary.emplace_back(f.ancillary, f.ancillary + f.ancillary_length);
            f.ancillary = nullptr;
            out.frames.push_back(f);
        } else if (r == TESSOR_WALK_MORE && at < mp3.size()) {
            at += tessor_walker_feed(w, mp3.data() + at, std::min(piece, mp3.size() - at));
        } else if (r == TESSOR_WALK_MORE) {
            tessor_walker_finish(w);
        } else {
            out.last = r;
            break;
        }
    }
    tessor_walker_destroy(w);
    return out;
}

// The walker over twinet's MP3 in pieces of any size finds every frame back to back, and their
// ancillary bytes fed to a decoder give what the side stream itself gives.
TEST_F(CApi, WalkerCarriesTheSideStreamOutOfTwinetsFrames) {
    const std::string ts = dir / "side.ts", mp3 = dir / "combined.mp3";
    ASSERT_EQ(Shell(std::string(TESSOR_BIN) + " " + dir / "in.wav" + " " + dir / "low.wav" + " " + ts +
                    " 2>/dev/null"),
              0);
    if (Shell("command -v lame >/dev/null") != 0) GTEST_SKIP() << "lame is not installed";
    ASSERT_EQ(Shell("lame -t --quiet -b 48 " + dir / "low.wav" + " " + dir / "low.mp3"), 0);
    ASSERT_EQ(Shell(std::string(TWINET_BIN) + " -ints " + ts + " -inmp3 " + dir / "low.mp3" + " -of " +
                    mp3 + " >/dev/null"),
              0);
    const Bytes bytes = fixture::ReadFile(mp3);
    const Walked whole = Walk(bytes, bytes.size());
    EXPECT_EQ(whole.last, TESSOR_WALK_END);
    ASSERT_GT(whole.frames.size(), 88200u / 1152);
    uint64_t next = 0;
    for (const tessor_walk_frame& f : whole.frames) {
        EXPECT_EQ(f.offset, next);
        EXPECT_EQ(f.samplerate, 22050);
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.ancillary_start, f.main_start + f.main_length);
        next = f.offset + f.frame_length;
    }
    EXPECT_EQ(next, bytes.size());
    for (size_t piece : {size_t(1), size_t(7), size_t(418)}) {
        const Walked w = Walk(bytes, piece);
        ASSERT_EQ(w.frames.size(), whole.frames.size()) << piece;
        EXPECT_EQ(w.ancillary, whole.ancillary) << piece;
        for (size_t i = 0; i < w.frames.size(); i++) EXPECT_EQ(Facts(w.frames[i]), Facts(whole.frames[i])) << piece;
    }

    const Encoded e = EncodeAlone(Settings(-1, 0), pcm, 44100, 2, 4096);
    DecoderRun fromFrames(e.low, e.side, 22050, 2);
    fromFrames.frames = &whole.ancillary;
    while (fromFrames.Step(4096, 4096)) {
    }
    EXPECT_EQ(fromFrames.out, DecodeAlone(e, 22050, 2, 4096, 4096));
    // Only the low band's tail behind the last block plays without one.
    tessor_decoder_facts facts;
    ASSERT_EQ(tessor_decoder_get_facts(fromFrames.dec, &facts), TESSOR_OK);
    EXPECT_LE(facts.blocks_lost, 2);
    EXPECT_GE(fromFrames.frame, size_t(e.blocks / 2));
}

}  // namespace
