// The C face of the engines: each handle owns one engine, every call is a thin forward, and no
// exception crosses into C. Results are TessorResult's values unchanged.
#include <tessor/tessor.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "../codec/bitstream.h"
#include "../codec/engine.h"
#include "../interleaver/ilmp3.h"

namespace {

// The two enums are separate types, so their numbers are compared as int. ToC and
// tessor_result_name convert by a bare cast, which holds only while these numbers agree;
// renumbering either side stops the build here.
constexpr bool SameValue(tessor_result c, TessorResult cpp) { return int(c) == int(cpp); }
static_assert(SameValue(TESSOR_OK, TessorResult::ok));
static_assert(SameValue(TESSOR_NEED_BLOCK, TessorResult::needBlock));
static_assert(SameValue(TESSOR_OUTPUT_WAITING, TessorResult::outputWaiting));
static_assert(SameValue(TESSOR_BLOCK_NOT_READ, TessorResult::blockNotRead));
static_assert(SameValue(TESSOR_BLOCK_TRUNCATED, TessorResult::blockTruncated));
static_assert(SameValue(TESSOR_BLOCK_WRONG_CHANNELS, TessorResult::blockWrongChannels));
static_assert(SameValue(TESSOR_BLOCK_MISSING, TessorResult::blockMissing));
static_assert(SameValue(TESSOR_MORE_BYTES, TessorResult::moreBytes));
static_assert(SameValue(TESSOR_BLOCK_AFTER_LOSS, TessorResult::blockAfterLoss));
static_assert(SameValue(TESSOR_BAD_QUANT, TessorResult::badQuant));
static_assert(SameValue(TESSOR_BAD_LOW_BAND, TessorResult::badLowBand));
static_assert(SameValue(TESSOR_BAD_HIGH_BAND, TessorResult::badHighBand));
static_assert(SameValue(TESSOR_BAD_DELAY, TessorResult::badDelay));
static_assert(SameValue(TESSOR_BAD_RATE, TessorResult::badRate));
static_assert(SameValue(TESSOR_BAD_CHANNELS, TessorResult::badChannels));
static_assert(SameValue(TESSOR_NO_MEMORY_FOR_DELAY, TessorResult::noMemoryForDelay));
static_assert(SameValue(TESSOR_NO_MEMORY_FOR_ENERGY_DELAY, TessorResult::noMemoryForEnergyDelay));
static_assert(SameValue(TESSOR_NO_MEMORY, TessorResult::noMemory));
static_assert(SameValue(TESSOR_BAD_STATE, TessorResult::badState));
static_assert(SameValue(TESSOR_QUEUE_FULL, TessorResult::queueFull));
static_assert(SameValue(TESSOR_BUFFER_TOO_SMALL, TessorResult::bufferTooSmall));
static_assert(SameValue(TESSOR_BAD_ARGUMENT, TessorResult::badArgument));

// Callers size their buffers and check their ranges by the C constants, while the code below uses
// the C++ ones. If the two drifted apart, a buffer of TESSOR_MAX_BLOCK bytes might no longer hold
// every block.
static_assert(TESSOR_MAX_QUANT == tessorMaxQuant && TESSOR_MAX_BAND == tessorMaxBand);
static_assert(TESSOR_MAX_BLOCK == tsMaxBlock && TESSOR_BLOCK_QUEUE == tessorBlockQueue);
static_assert(TESSOR_ENCODER_LOW_BAND_CAPACITY == TessorEncoder::lowBandCapacity);
static_assert(TESSOR_DECODER_OUTPUT_CAPACITY == TessorDecoder::outputCapacity);

// The same guard for the walker's results: tessor_walker_next casts the number it gets from
// mp3WalkerNext straight to tessor_walk_result.
constexpr bool SameWalk(tessor_walk_result c, Mp3WalkResult cpp) { return int(c) == int(cpp); }
static_assert(SameWalk(TESSOR_WALK_FRAME, mp3WalkFrame) && SameWalk(TESSOR_WALK_MORE, mp3WalkMore));
static_assert(SameWalk(TESSOR_WALK_END, mp3WalkEnd) && SameWalk(TESSOR_WALK_CUT, mp3WalkCut));
static_assert(SameWalk(TESSOR_WALK_BAD_HEADER, mp3WalkBadHeader));
static_assert(SameWalk(TESSOR_WALK_REACH_BACK, mp3WalkReachBack));
static_assert(SameWalk(TESSOR_WALK_OVERRUN, mp3WalkOverrun));
// Mp3WalkResult has no counterpart for this one, so it borrows the number of TESSOR_BAD_ARGUMENT,
// and tessor_walk_result_name has to name it itself.
static_assert(int(TESSOR_WALK_BAD_ARGUMENT) == int(TESSOR_BAD_ARGUMENT));

tessor_result ToC(TessorResult r) { return static_cast<tessor_result>(r); }

// The ancillary bytes are not copied, only pointed to, so f must outlive the result. That is why
// tessor_walker_next passes the frame kept in the handle and not a local one.
tessor_walk_frame ToC(const Mp3WalkFrame& f) {
    const Mp3Header& h = f.header;
    tessor_walk_frame c{};
    c.index = f.index;
    c.offset = f.offset;
    std::copy(h.bytes, h.bytes + 4, c.header);
    c.version = int(h.version);
    c.bitrate = h.bitrate;
    c.samplerate = int(h.samplerate);
    c.channels = int(h.channels);
    c.crc = h.crc;
    c.padding = h.padding;
    c.frame_length = h.frameLength;
    c.side_info_length = h.sideInfoLength;
    std::copy(f.sideInfo, f.sideInfo + sizeof f.sideInfo, c.side_info);
    c.side_info_valid = f.sideInfoValid;
    c.main_data_begin = f.side.main_data_begin;
    c.area_start = f.areaStart;
    c.main_area = h.mainArea;
    c.main_start = f.mainStart;
    c.main_bits = f.mainBits;
    c.main_length = f.mainLength;
    c.ancillary_start = f.ancillaryStart;
    c.ancillary_length = f.ancillaryLength;
    c.ancillary_to_end = f.ancillaryToEnd;
    c.ancillary = f.ancillary;
    return c;
}

// The block's values into the record's current fields; the writer's references stay.
void ToRecord(const tessor_block& b, TessorFrame* f) {
    f->transient = b.transient;
    f->transientQuarter = b.transient_quarter;
    f->channels = b.channels;
    f->bands = b.bands;
    f->quant = b.quant;
    f->shortBlocks = b.short_blocks;
    f->syncCount = b.sync_count;
    std::copy(b.sin_on, b.sin_on + 4, f->sinOn);
    std::copy(b.sin_freq, b.sin_freq + 4, f->sinFreq);
    for (int ch = 0; ch < 2; ch++) {
        std::copy(b.sin_amp[ch], b.sin_amp[ch] + 4, f->sinAmp[ch]);
        std::copy(b.band_energy[ch], b.band_energy[ch] + 8, f->bandEnergy[ch]);
    }
}

// The reader's record keeps the frequency of a sinusoid that went off (a lean block codes its
// return against it) and the last transient's quarter; the caller sees 0 for both.
void FromRecord(const TessorFrame& f, tessor_block* b) {
    b->transient = f.transient;
    b->transient_quarter = f.transient ? f.transientQuarter : 0;
    b->channels = f.channels;
    b->bands = f.bands;
    b->quant = f.quant;
    b->short_blocks = f.shortBlocks;
    b->sync_count = f.syncCount;
    for (int k = 0; k < 4; k++) {
        b->sin_on[k] = f.sinOn[k];
        // With sinOn {1, 0, 1, 0} and sinFreq {12, 40, 7, 90} the caller gets {12, 0, 7, 0}, while
        // the record keeps 40 and 90.
        b->sin_freq[k] = f.sinOn[k] ? f.sinFreq[k] : 0;
    }
    for (int ch = 0; ch < 2; ch++) {
        std::copy(f.sinAmp[ch], f.sinAmp[ch] + 4, b->sin_amp[ch]);
        std::copy(f.bandEnergy[ch], f.bandEnergy[ch] + 8, b->band_energy[ch]);
    }
}

// Both ends belong to the range.
bool Within(int v, int low, int high) { return v >= low && v <= high; }

// What the block format cannot carry, checked before the writer sees it: the writer itself only
// refuses the settings, and would write any other value's low bits.
tessor_result CheckBlock(const tessor_block& b) {
    // The three settings have result codes of their own and are tested first, in this order; a
    // block with several bad values reports the first one met. Everything after them shares
    // TESSOR_BAD_ARGUMENT.
    if (!Within(b.quant, 0, tessorMaxQuant)) return TESSOR_BAD_QUANT;
    if (!Within(b.bands, 0, tessorMaxBand)) return TESSOR_BAD_HIGH_BAND;
    if (!Within(b.channels, 0, 2)) return TESSOR_BAD_CHANNELS;
    // 0 to 3 is what two bits hold, and 0 to 127 what seven hold; a 4 cut to its low two bits
    // would turn into 0 without notice.
    bool fits = Within(b.transient_quarter, 0, 3) && Within(b.short_blocks, 0, 3) &&
                Within(b.sync_count, 0, 3);
    // A sinusoid that is off is checked too: a frequency of 200 refuses the block even where
    // sin_on is 0.
    for (int k = 0; k < 4; k++) fits = fits && Within(b.sin_freq[k], 0, 127);
    // Both channels are checked whatever b.channels says, so a negative value left in the second
    // channel refuses a mono block as well. Amplitudes and energies have no upper limit here.
    for (int ch = 0; ch < 2; ch++) {
        for (int v : b.sin_amp[ch]) fits = fits && v >= 0;
        for (int v : b.band_energy[ch]) fits = fits && v >= 0;
    }
    return fits ? TESSOR_OK : TESSOR_BAD_ARGUMENT;
}

// Runs one engine call; an allocation failure (the only thing the engines throw) comes back as
// TESSOR_NO_MEMORY instead of unwinding through C frames.
template <typename Call>
tessor_result Guarded(Call call) noexcept {
    // Only what runs inside this try is caught, so the engine call belongs in the lambda and not
    // in an argument worked out beforehand. As the function is noexcept, an exception that got
    // past it would end the program.
    try {
        return ToC(call());
    } catch (...) {
        return TESSOR_NO_MEMORY;
    }
}

// A handle around an engine that make creates; null, with *result the reason, when either the
// handle or the engine cannot be made.
template <typename Handle, typename Make>
Handle* NewHandle(Make make, tessor_result* result) {
    // Starting from noMemory covers the case where the handle itself cannot be allocated: make
    // never runs, r stays as it is, and the caller gets TESSOR_NO_MEMORY.
    TessorResult r = TessorResult::noMemory;
    // The handle comes before the engine, so that an engine, once made, has an owner at once and
    // cannot leak through a failed handle allocation.
    Handle* handle = new (std::nothrow) Handle;
    if (handle) {
        try {
            handle->engine = make(&r);
        } catch (...) {
            // Replaces whatever make may have stored in r before it threw. The engine pointer is
            // still null then, from its initializer, so the test below frees the handle.
            r = TessorResult::noMemory;
        }
        // Reached both when make returned null, with its reason in r, and when it threw. No handle
        // without an engine leaves this function.
        if (!handle->engine) {
            delete handle;
            handle = nullptr;
        }
    }
    // Success is read from the handle and not from r, so it does not matter whether make writes r
    // when it succeeds.
    if (result) *result = handle ? TESSOR_OK : ToC(r);
    return handle;
}

}  // namespace

// The handles: the engine and whether Start succeeded, which the facts need.
struct tessor_encoder {
    // Owned by the handle and freed in tessor_encoder_destroy. NewHandle hands out no handle with
    // a null engine, so the calls below test the handle alone.
    TessorEncoder* engine = nullptr;
    // Set by the first Start that succeeds and never cleared, so the facts stay readable after a
    // later Start that fails.
    bool started = false;
};
struct tessor_decoder {
    TessorDecoder* engine = nullptr;
    bool started = false;
};
// The writer's record holds its references (the values the next lean block codes changes
// against) and the lean blocks' counter; the reader's holds what the blocks read so far made.
struct tessor_block_writer {
    TessorFrame record{};
    // False until the first block is written, which has to be a fat one; until then record holds
    // no settings that a lean block could take over.
    bool fatWritten = false;
};
struct tessor_block_reader {
    // Passed on from one read to the next, so a reader serves one side stream and must be given
    // its blocks in order.
    TessorFrame record{};
};
// The walker and the last frame it gave out, whose ancillary bytes the caller's frame points to.
struct tessor_walker {
    // Not ready for use until tessor_walker_create has run mp3WalkerInit on it.
    Mp3Walker walker;
    Mp3WalkFrame frame;
};

extern "C" {

// ---------------------------------------------------------------- results

const char* tessor_result_name(tessor_result result) {
    return TessorResultName(static_cast<TessorResult>(result));
}

int tessor_block_lost(tessor_result result) {
    return TessorBlockLost(static_cast<TessorResult>(result));
}

// ---------------------------------------------------------------- encoder

void tessor_encoder_settings_default(tessor_encoder_settings* settings) {
    if (!settings) return;
    // The defaults are the C++ struct's own, the same ones tessor_encoder_create falls back on
    // when it gets no settings. The list below fills the C struct by position, so the field order
    // of both has to match.
    const TessorEncoderSettings d;
    *settings = {d.resample, d.lowBand, d.highBand, d.quant, d.delay};
}

tessor_encoder* tessor_encoder_create(const tessor_encoder_settings* settings,
                                      tessor_result* result) {
    // Keeps its defaults when settings is null; otherwise all five values are replaced, again by
    // position.
    TessorEncoderSettings s;
    if (settings) {
        s = {settings->resample, settings->low_band, settings->high_band, settings->quant,
             settings->delay};
    }
    return NewHandle<tessor_encoder>([&](TessorResult* r) { return TessorEncoder::Create(s, r); }, result);
}

void tessor_encoder_destroy(tessor_encoder* encoder) {
    if (!encoder) return;
    // The engine goes first, since its pointer is lost with the handle.
    TessorEncoder::Destroy(encoder->engine);
    delete encoder;
}

tessor_result tessor_encoder_start(tessor_encoder* encoder, int sample_rate, int channels) {
    if (!encoder) return TESSOR_BAD_ARGUMENT;
    tessor_result r = Guarded([&] { return encoder->engine->Start(sample_rate, channels); });
    if (r == TESSOR_OK) encoder->started = true;
    return r;
}

tessor_result tessor_encoder_push(tessor_encoder* encoder, const int16_t* pcm, int frames,
                                  int* taken) {
    // Set before anything can fail, so that a caller who steps on by this count does not move by a
    // stale one. The other calls with counts do the same.
    if (taken) *taken = 0;
    if (!encoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return encoder->engine->Push(pcm, frames, taken); });
}

tessor_result tessor_encoder_flush(tessor_encoder* encoder) {
    if (!encoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return encoder->engine->Flush(); });
}

int tessor_encoder_low_band_waiting(const tessor_encoder* encoder) {
    return encoder ? encoder->engine->LowBandWaiting() : 0;
}

tessor_result tessor_encoder_pull_low_band(tessor_encoder* encoder, int16_t* out, int capacity,
                                           int* frames) {
    if (frames) *frames = 0;
    if (!encoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return encoder->engine->PullLowBand(out, capacity, frames); });
}

int tessor_encoder_block_waiting(const tessor_encoder* encoder) {
    return encoder ? encoder->engine->BlockWaiting() : 0;
}

tessor_result tessor_encoder_pull_block(tessor_encoder* encoder, uint8_t* out, int capacity,
                                        int* length) {
    if (length) *length = 0;
    if (!encoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return encoder->engine->PullBlock(out, capacity, length); });
}

tessor_result tessor_encoder_get_facts(const tessor_encoder* encoder, tessor_encoder_facts* facts) {
    if (!encoder || !facts) return TESSOR_BAD_ARGUMENT;
    // Rates, channels and block length follow from Start, so before a successful one there is
    // nothing to report.
    if (!encoder->started) return TESSOR_BAD_STATE;
    // The facts are filled by position: the order of the accessors below must be the field order
    // of tessor_encoder_facts.
    const TessorEncoder& e = *encoder->engine;
    *facts = {e.RateListed(), e.OutputRate(), e.AnalysisRate(), e.BlockLength(), e.Channels(),
              e.AnalysisFrames(), e.Blocks(), e.BlockBytes()};
    return TESSOR_OK;
}

// ---------------------------------------------------------------- decoder

tessor_decoder* tessor_decoder_create(tessor_result* result) {
    return NewHandle<tessor_decoder>([](TessorResult* r) { return TessorDecoder::Create(r); }, result);
}

void tessor_decoder_destroy(tessor_decoder* decoder) {
    if (!decoder) return;
    TessorDecoder::Destroy(decoder->engine);
    delete decoder;
}

tessor_result tessor_decoder_start(tessor_decoder* decoder, int low_rate, int channels) {
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    tessor_result r = Guarded([&] { return decoder->engine->Start(low_rate, channels); });
    if (r == TESSOR_OK) decoder->started = true;
    return r;
}

tessor_result tessor_decoder_set_gap_fill(tessor_decoder* decoder, int on) {
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return decoder->engine->SetGapFill(on != 0); });
}

tessor_result tessor_decoder_push_block(tessor_decoder* decoder, const uint8_t* bytes, int length) {
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return decoder->engine->PushBlock(bytes, length); });
}

// Takes the place of one lost block, so that later blocks keep their time. A frame that lost all
// its blocks needs one call for each, two where a frame of 1152 samples has blocks of 576.
tessor_result tessor_decoder_push_missing_block(tessor_decoder* decoder) {
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return decoder->engine->PushMissingBlock(); });
}

tessor_result tessor_decoder_push_ancillary(tessor_decoder* decoder, const uint8_t* bytes,
                                            int length, int* blocks) {
    if (blocks) *blocks = 0;
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] { return decoder->engine->PushAncillary(bytes, length, blocks); });
}

tessor_result tessor_decoder_read_stream_block(tessor_decoder* decoder, const uint8_t* bytes,
                                               int length, int ended, int* taken) {
    if (taken) *taken = 0;
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] {
        return decoder->engine->ReadStreamBlock(bytes, length, ended != 0, taken);
    });
}

tessor_result tessor_decoder_decode(tessor_decoder* decoder, const int16_t* low, int frames,
                                    int* taken, int16_t* out, int capacity, int* made) {
    // A call may take part of the input and still return TESSOR_NEED_BLOCK. The caller then keeps
    // the output made, pushes a block or a missing one, and calls again from the first frame not
    // taken.
    if (taken) *taken = 0;
    if (made) *made = 0;
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] {
        return decoder->engine->Decode(low, frames, taken, out, capacity, made);
    });
}

tessor_result tessor_decoder_finish(tessor_decoder* decoder, const int16_t* partial, int samples,
                                    int16_t* out, int capacity, int* made) {
    // The end of the output comes over several calls, repeated until none is made; the 0 set here
    // also ends such a loop when the handle is null.
    if (made) *made = 0;
    if (!decoder) return TESSOR_BAD_ARGUMENT;
    return Guarded([&] {
        return decoder->engine->Finish(partial, samples, out, capacity, made);
    });
}

tessor_result tessor_decoder_get_facts(const tessor_decoder* decoder, tessor_decoder_facts* facts) {
    if (!decoder || !facts) return TESSOR_BAD_ARGUMENT;
    if (!decoder->started) return TESSOR_BAD_STATE;
    const TessorDecoder& d = *decoder->engine;
    *facts = {d.OutputRate(), d.Doubling(), d.BlocksLost()};
    return TESSOR_OK;
}

// ---------------------------------------------------------------- side-stream blocks

tessor_block_writer* tessor_block_writer_create(tessor_result* result) {
    // There is no engine behind this handle, so the allocation is the one thing that can fail and
    // NewHandle is not needed.
    tessor_block_writer* handle = new (std::nothrow) tessor_block_writer;
    if (result) *result = handle ? TESSOR_OK : TESSOR_NO_MEMORY;
    return handle;
}

void tessor_block_writer_destroy(tessor_block_writer* writer) { delete writer; }

tessor_block_reader* tessor_block_reader_create(tessor_result* result) {
    tessor_block_reader* handle = new (std::nothrow) tessor_block_reader;
    if (result) *result = handle ? TESSOR_OK : TESSOR_NO_MEMORY;
    return handle;
}

void tessor_block_reader_destroy(tessor_block_reader* reader) { delete reader; }

tessor_result tessor_block_writer_write(tessor_block_writer* writer, const tessor_block* block,
                                        int fat, uint8_t* out, int capacity, int* length) {
    if (length) *length = 0;
    // A capacity of 0 passes here and ends as TESSOR_BUFFER_TOO_SMALL once the block's length is
    // known.
    if (!writer || !block || !out || capacity < 0) return TESSOR_BAD_ARGUMENT;
    if (!fat && !writer->fatWritten) return TESSOR_BAD_STATE;
    // A copy, because the caller's block is const and a lean block has its settings replaced.
    tessor_block b = *block;
    if (!fat) {  // the settings of the last fat block
        // The caller's own four settings are ignored for a lean block: after a fat block for 2
        // channels, a lean one that says 1 is still written for 2.
        const TessorFrame& last = writer->record;
        b.channels = last.channels;
        b.bands = last.bands;
        b.quant = last.quant;
        b.short_blocks = last.shortBlocks;
    }
    // Comes after the settings are replaced, so that out-of-range values in the ignored fields of
    // a lean block do not refuse it.
    if (const tessor_result r = CheckBlock(b); r != TESSOR_OK) return r;
    // Written into a scratch record first, so that a refused block leaves the references as they
    // were.
    TessorFrame record = writer->record;
    ToRecord(b, &record);
    // Room for the largest block, so the writer never works in the caller's buffer, whose size is
    // compared only when n is known.
    uint8_t bytes[tsMaxBlock];
    int n = 0;
    if (WriteTessorBlock(&record, fat, bytes, &n) != BlockResult::ok) return TESSOR_BAD_ARGUMENT;
    // Nothing is committed yet, so the same block can be written again into a larger buffer with
    // the same result. The length stays 0 and does not tell the size needed; TESSOR_MAX_BLOCK
    // bytes are enough.
    if (n > capacity) return TESSOR_BUFFER_TOO_SMALL;
    // Past the last refusal. Committed any earlier, a block that the caller never received would
    // become the reference for the next lean block, and a reader's values would drift from the
    // writer's.
    writer->record = record;
    writer->fatWritten = true;
    std::copy(bytes, bytes + n, out);
    if (length) *length = n;
    return TESSOR_OK;
}

tessor_result tessor_block_reader_read(tessor_block_reader* reader, const uint8_t* bytes,
                                       size_t size, int* taken, tessor_block* block) {
    if (taken) *taken = 0;
    if (!reader || !block || (size > 0 && !bytes)) return TESSOR_BAD_ARGUMENT;
    // Read straight into the kept record, since a lean block codes changes against what the
    // earlier blocks left there.
    const BlockRead r = ReadTessorBlock(bytes, size, &reader->record);
    // Reported before the result is looked at, so the caller learns how far the reader went even
    // when the block could not be read.
    if (taken) *taken = r.taken;
    // The caller's block is left untouched in this case.
    if (r.result != BlockResult::ok) return TESSOR_BLOCK_NOT_READ;
    FromRecord(reader->record, block);
    // A truncated block still fills the caller's struct, unlike one that was not read; the code
    // tells that its bytes ran out before its end.
    return r.pastEnd ? TESSOR_BLOCK_TRUNCATED : TESSOR_OK;
}

// ---------------------------------------------------------------- frame walker

const char* tessor_walk_result_name(tessor_walk_result result) {
    return result == TESSOR_WALK_BAD_ARGUMENT ? "bad argument" : mp3WalkResultName(result);
}

tessor_walker* tessor_walker_create(tessor_result* result) {
    tessor_walker* handle = new (std::nothrow) tessor_walker;
    if (handle) mp3WalkerInit(&handle->walker);
    if (result) *result = handle ? TESSOR_OK : TESSOR_NO_MEMORY;
    return handle;
}

void tessor_walker_destroy(tessor_walker* walker) { delete walker; }

size_t tessor_walker_feed(tessor_walker* walker, const uint8_t* data, size_t length) {
    if (!walker || !data) return 0;
    // The walker counts in 32 bits; a longer piece is taken in parts like any other.
    size_t taken = 0;
    while (taken < length) {
        // For a length of 5000000000 the first part is 4294967295 bytes and the second 705032705.
        // The minimum is taken in size_t, so the cast loses no bits.
        const uint32_t part = uint32_t(std::min<size_t>(length - taken, UINT32_MAX));
        const uint32_t n = mp3WalkerFeed(&walker->walker, data + taken, part);
        taken += n;
        // A short count means the walker takes no more for now; without the break a count of 0
        // would loop forever. The caller fetches frames with tessor_walker_next and feeds the rest
        // from data plus the returned count.
        if (n < part) break;
    }
    return taken;
}

uint32_t tessor_walker_want(const tessor_walker* walker) {
    return walker ? mp3WalkerWant(&walker->walker) : 0;
}

int tessor_walker_between_frames(const tessor_walker* walker) {
    return walker && mp3WalkerBetweenFrames(&walker->walker);
}

void tessor_walker_finish(tessor_walker* walker) {
    // To be called after the last byte, followed by tessor_walker_next until the end: a frame is
    // given out only after the next one's side information, so the last would otherwise stay
    // inside.
    if (walker) mp3WalkerFinish(&walker->walker);
}

void tessor_walker_skip_header(tessor_walker* walker) {
    // Meant for use after TESSOR_WALK_BAD_HEADER. To search on byte by byte, the caller feeds the
    // last three of the four refused bytes again; the walker counts them twice, so later frame
    // offsets run 3 too high for each such step.
    if (walker) mp3WalkerSkipHeader(&walker->walker);
}

tessor_walk_result tessor_walker_next(tessor_walker* walker, tessor_walk_frame* frame) {
    if (!walker || !frame) return TESSOR_WALK_BAD_ARGUMENT;
    // Every call hands the walker the same stored frame, so the ancillary bytes of one frame
    // should be used or copied before the next is asked for.
    const int r = mp3WalkerNext(&walker->walker, &walker->frame);
    // On every other result the caller's frame keeps its old contents.
    if (r == mp3WalkFrame) *frame = ToC(walker->frame);
    return static_cast<tessor_walk_result>(r);
}

}  // extern "C"
