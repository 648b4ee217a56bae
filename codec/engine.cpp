#include "engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "filter.h"
#include "gapfill.h"
#include "tessor.h"

const char* TessorResultName(TessorResult result) {
    switch (result) {
        case TessorResult::ok: return "ok";
        case TessorResult::needBlock: return "needBlock";
        case TessorResult::outputWaiting: return "outputWaiting";
        case TessorResult::blockNotRead: return "blockNotRead";
        case TessorResult::blockTruncated: return "blockTruncated";
        case TessorResult::blockWrongChannels: return "blockWrongChannels";
        case TessorResult::blockMissing: return "blockMissing";
        case TessorResult::moreBytes: return "moreBytes";
        case TessorResult::blockAfterLoss: return "blockAfterLoss";
        case TessorResult::badQuant: return "badQuant";
        case TessorResult::badLowBand: return "badLowBand";
        case TessorResult::badHighBand: return "badHighBand";
        case TessorResult::badDelay: return "badDelay";
        case TessorResult::badRate: return "badRate";
        case TessorResult::badChannels: return "badChannels";
        case TessorResult::noMemoryForDelay: return "noMemoryForDelay";
        case TessorResult::noMemoryForEnergyDelay: return "noMemoryForEnergyDelay";
        case TessorResult::noMemory: return "noMemory";
        case TessorResult::badState: return "badState";
        case TessorResult::queueFull: return "queueFull";
        case TessorResult::bufferTooSmall: return "bufferTooSmall";
        case TessorResult::badArgument: return "badArgument";
    }
    return "unknown";
}

namespace {

void SetResult(TessorResult* to, TessorResult r) {
    if (to) *to = r;
}

void SetCount(int* to, int n) {
    if (to) *to = n;
}

}  // namespace

// ---------------------------------------------------------------- encoder

namespace {

// The frames of one quarter: a quarter of a 576-sample block at most.
constexpr int quarterMax = 2 * decimationRunMax;

enum class Converter { none, from44, from48 };

}  // namespace

struct TessorEncoder::State {
    TessorEncoderSettings settings;
    bool fullRate = false;
    // The analysis lags the low band by `delay` output samples: two analysis frames per output
    // sample in half-rate coding, one in full-rate coding. The energy lags by `delay` outputs.
    DelayLine* eED = nullptr;  // both channel slots, interleaved
    DelayLine* highPassEnergyDelay = nullptr;

    bool started = false;
    bool ended = false;
    int channels = 0;
    int halfRate = 0;
    int outputRate = 0;
    int analysisRate = 0;
    int blockLength = 576;
    int quarterLength = 144;
    bool listed = false;
    Converter converter = Converter::none;

    TessorFrame tessor{};
    EncoderAnalysis enc;
    DecimationState bufD;
    LpFilterState bufLp;
    Resample44State resample44;
    Resample48State resample48;

    // The analysis frames of the quarter being collected, channel after channel.
    double frames[2 * quarterMax];
    int have = 0;
    int position = 0;  // of the quarter in its block
    int quarter = 0;
    int fatCounter = 0;

    int16_t low[2 * lowBandCapacity];  // low-band frames made, interleaved
    int lowHave = 0;
    uint8_t block[tsMaxBlock];
    int blockBytes = 0;  // of the block waiting, 0 when none
    // With a lead: the first block's analysis is dropped, and at the end the block behind the last
    // one waits here until that one is pulled.
    int dropBlocks = 0;
    uint8_t lastBlock[tsMaxBlock];
    int lastBlockBytes = 0;

    long analysisFrames = 0;
    long blocks = 0;
    long bytes = 0;
};

namespace {

using EncoderState = TessorEncoder::State;

TessorResult CheckSettings(const TessorEncoderSettings& s) {
    if (s.quant < 0 || s.quant > tessorMaxQuant) return TessorResult::badQuant;
    if (s.lowBand > tessorMaxBand) return TessorResult::badLowBand;
    if (s.highBand < 1 || s.highBand > tessorMaxBand) return TessorResult::badHighBand;
    if (s.delay < 0 || s.delay > tessorMaxDelay) return TessorResult::badDelay;
    // A lead lengthens the delay lines by up to a block of 576 outputs.
    const int maxLead = s.lowBand >= 0 ? 2 * tessorMaxLead : tessorMaxLead;
    if (s.lead < 0 || s.lead > maxLead || (s.lead > 0 && s.delay > tessorMaxDelay - 576))
        return TessorResult::badDelay;
    return TessorResult::ok;
}

// The analysis lags the low band by `delay` output samples and the quarter energies by
// `energyDelay`: two analysis frames per output sample in half-rate coding, one in full-rate coding.
TessorResult MakeDelayLines(EncoderState& e, int delay, int energyDelay) {
    if (delay > 0) {
        e.eED = InitDelay(2, e.fullRate ? delay : 2 * delay);
        if (!e.eED) return TessorResult::noMemoryForDelay;
    }
    if (energyDelay > 0) {
        e.highPassEnergyDelay = InitDelay(1, energyDelay);
        if (!e.highPassEnergyDelay) return TessorResult::noMemoryForEnergyDelay;
    }
    return TessorResult::ok;
}

// One input frame on its way to the analysis rate; false when the converter has no frame yet.
bool Convert(EncoderState& e, double* x) {
    switch (e.converter) {
        case Converter::from44: return Resample44to32(&e.resample44, e.channels, x) != 0;
        case Converter::from48: return Resample48to32(&e.resample48, e.channels, x) != 0;
        case Converter::none: break;
    }
    return true;
}

// The analysis window takes the last 512 frames of the block, delayed when asked.
void CollectWindow(EncoderState& e, int n) {
    const int want = e.quarterLength;
    const int windowStart = e.blockLength - 512;
    const int firstInWindow = e.position >= windowStart ? 0 : windowStart - e.position;
    double* fftIn = e.enc.fftIn;
    if (e.eED) {
        for (int f = 0; f < n; f++) {
            double y[2] = {e.frames[f], e.channels > 1 ? e.frames[want + f] : 0.0};
            FilterDelay(e.eED, y, e.channels);
            if (f >= firstInWindow) {
                for (int c = 0; c < e.channels; c++) fftIn[512 * c + e.position + f - windowStart] = y[c];
            }
        }
    } else if (firstInWindow < n) {
        for (int c = 0; c < e.channels; c++) {
            std::memcpy(fftIn + 512 * c + e.position + firstInWindow - windowStart,
                        e.frames + c * want + firstInWindow, (n - firstInWindow) * sizeof(double));
        }
    }
}

// Halves the rate or low-passes the quarter's n frames, adds the removed energy to the quarter
// and rounds the low band into the frames waiting.
void FilterQuarter(EncoderState& e, int n) {
    const int want = e.quarterLength;
    const int channels = e.channels;
    double low[2 * quarterMax], energies[quarterMax];
    // Half-rate coding makes one output of each pair of frames; a last frame without its
    // partner is only stored.
    const int outputs = e.fullRate ? n : n / 2;
    const int used = e.fullRate ? n : 2 * outputs;
    if (used < n) {
        double last[2] = {e.frames[n - 1], channels > 1 ? e.frames[want + n - 1] : 0.0};
        DecimationFilterStore(&e.bufD, channels, last);
    }
    // A short last quarter: its frames close up, channel after channel.
    if (channels > 1 && used < want) std::memmove(e.frames + used, e.frames + want, used * sizeof(double));
    if (outputs > 0) {
        if (e.fullRate) {
            LpFilterRun(&e.bufLp, channels, outputs, e.frames, low, energies);
        } else {
            DecimationRun(&e.bufD, channels, outputs, e.frames, low, energies);
        }
    }
    for (int t = 0; t < outputs; t++) {
        if (e.highPassEnergyDelay) FilterDelay(e.highPassEnergyDelay, &energies[t], 1);
        e.enc.quarterEnergy[e.quarter + 1] += energies[t];
    }
    int16_t* out = e.low + channels * e.lowHave;
    if (channels == 2) {
        int16_t rounded[2 * quarterMax];
        RoundSamples(2 * outputs, low, rounded);
        for (int t = 0; t < outputs; t++) {
            out[2 * t] = rounded[t];
            out[2 * t + 1] = rounded[outputs + t];
        }
    } else {
        RoundSamples(outputs, low, out);
    }
    e.lowHave += outputs;
}

// The block steps: spectrum and transient, sinusoids, band levels, and the block itself; the
// first block and every 66th after it are fat.
void AnalyseBlock(EncoderState& e) {
    EncoderAnalysis& a = e.enc;
    const int lowBand = e.settings.lowBand;
    BlockSpectrum(&a, &e.tessor, a.fftIn, a.quarterEnergy, a.binPower, e.channels, e.blockLength, e.fullRate);
    // A dropped block still moves the window and the quarter energies on.
    if (e.dropBlocks > 0) {
        e.dropBlocks--;
        return;
    }
    FindSinusoids(&a, &e.tessor, a.binPower, e.channels, lowBand, e.settings.highBand, e.settings.expand,
                  e.settings.sinusoidOffsetDb);
    FindBandEnergies(&e.tessor, a.binPower, e.channels, lowBand, e.settings.quant, e.settings.expand,
                     e.settings.bandOffsetDb);
    int length = 0;
    WriteTessorBlock(&e.tessor, e.fatCounter == 0, e.block, &length);
    e.blockBytes = length;
    e.bytes += length;
    e.fatCounter = e.fatCounter == 65 ? 0 : e.fatCounter + 1;
    e.blocks++;
}

// Runs the quarter collected so far (n frames; fewer than a quarter only at the end).
void RunQuarter(EncoderState& e) {
    const int n = e.have;
    CollectWindow(e, n);
    FilterQuarter(e, n);
    e.have = 0;
    if (n < e.quarterLength) return;
    e.position += n;
    if (++e.quarter < 4) return;
    e.position = e.quarter = 0;
    AnalyseBlock(e);
}

// The unfinished block at the end: silence fills it up for the analysis, which makes its block;
// the low band made from the silence is dropped (keep: the frames the input makes), so the low
// band keeps the input's length and the block covers the end of it.
void PadLastBlock(EncoderState& e, int keep) {
    const int want = e.quarterLength;
    do {
        for (int c = 0; c < e.channels; c++) std::fill(e.frames + c * want + e.have, e.frames + (c + 1) * want, 0.0);
        e.have = want;
        RunQuarter(e);
        e.lowHave = std::min(e.lowHave, keep);
    } while (e.blockBytes == 0);
}

// With a lead the blocks made end one block short of the low band, the first block's analysis
// having been dropped: one more block of silence closes the stream, waiting behind a block that
// waits already.
void CloseLead(EncoderState& e, int keep) {
    const long lowFrames = e.fullRate ? e.analysisFrames : e.analysisFrames / 2;
    const int blockOutputs = e.fullRate ? e.blockLength : e.blockLength / 2;
    if (e.settings.lead == 0 || e.blocks * blockOutputs >= lowFrames) return;
    const bool waiting = e.blockBytes > 0;
    if (waiting) {
        std::memcpy(e.lastBlock, e.block, e.blockBytes);
        e.lastBlockBytes = e.blockBytes;
        e.blockBytes = 0;
    }
    PadLastBlock(e, keep);
    if (waiting) {
        std::swap_ranges(e.block, e.block + tsMaxBlock, e.lastBlock);
        std::swap(e.blockBytes, e.lastBlockBytes);
    }
}

}  // namespace

TessorEncoder* TessorEncoder::Create(const TessorEncoderSettings& settings, TessorResult* result) {
    const TessorResult check = CheckSettings(settings);
    if (check != TessorResult::ok) {
        SetResult(result, check);
        return nullptr;
    }
    TessorEncoder* encoder = new (std::nothrow) TessorEncoder;
    State* s = encoder ? new (std::nothrow) State() : nullptr;
    if (!s) {
        delete encoder;
        SetResult(result, TessorResult::noMemory);
        return nullptr;
    }
    encoder->s = s;
    s->settings = settings;
    s->fullRate = settings.lowBand >= 0;
    // A lead's lines depend on the block length, which Start learns.
    const TessorResult lines =
        settings.lead > 0 ? TessorResult::ok : MakeDelayLines(*s, settings.delay, settings.delay);
    if (lines != TessorResult::ok) {
        SetResult(result, lines);
        Destroy(encoder);
        return nullptr;
    }
    ClearEncoderAnalysis(&s->enc);
    ClearDecimationFilter(&s->bufD);
    ClearLpFilter(&s->bufLp, settings.lowBand);
    SetResult(result, TessorResult::ok);
    return encoder;
}

void TessorEncoder::Destroy(TessorEncoder* encoder) { delete encoder; }

TessorEncoder::~TessorEncoder() {
    if (!s) return;
    FreeFilterDelay(s->eED);
    FreeFilterDelay(s->highPassEnergyDelay);
    delete s;
}

TessorResult TessorEncoder::Start(int sampleRate, int channels) {
    State& e = *s;
    if (e.started) return TessorResult::badState;
    // Below 4 Hz the half rate would be 0 or 1: no output rate and no block duration.
    if (sampleRate < 4) return TessorResult::badRate;
    e.halfRate = e.settings.resample ? 16000 : sampleRate / 2;
    if (e.halfRate == 16000) {
        // Any other input rate is coded as if it were at 32000 Hz.
        e.tessor.shortBlocks = 1;
        if (sampleRate == 44100) e.converter = Converter::from44;
        if (sampleRate == 48000) e.converter = Converter::from48;
    }
    e.listed = e.halfRate == 16000 || e.halfRate == 22050 || e.halfRate == 24000;
    if (channels < 1 || channels > 2) return TessorResult::badChannels;
    e.channels = channels;
    e.outputRate = e.fullRate ? 2 * e.halfRate : e.halfRate;
    e.analysisRate = 2 * e.halfRate;
    e.blockLength = e.halfRate == 16000 ? 384 : 576;
    e.quarterLength = e.blockLength / 4;
    e.tessor.quant = e.settings.quant;
    e.tessor.bands = e.settings.highBand;
    e.tessor.syncCount = 0;
    e.tessor.channels = channels;
    if (e.settings.lead > 0) {
        // The window lags by a block less the lead and the block of the first window is dropped,
        // so each window ends `lead` after its block time. The quarter energies, which place a
        // transient's glide within its block, lag by the whole block and stay in step with it.
        const int blockOutputs = e.fullRate ? e.blockLength : e.blockLength / 2;
        const int delay = e.settings.delay + blockOutputs;
        const TessorResult lines = MakeDelayLines(e, delay - e.settings.lead, delay);
        if (lines != TessorResult::ok) return lines;
        e.dropBlocks = 1;
    }
    e.started = true;
    return TessorResult::ok;
}

TessorResult TessorEncoder::Push(const int16_t* pcm, int frames, int* taken) {
    SetCount(taken, 0);
    State& e = *s;
    if (!e.started || e.ended) return TessorResult::badState;
    if (frames < 0 || (frames > 0 && !pcm)) return TessorResult::badArgument;
    const int channels = e.channels;
    // A quarter starts only when the low band it makes has room.
    const int quarterOutputs = e.fullRate ? e.quarterLength : e.quarterLength / 2;
    int f = 0;
    for (; f < frames; f++) {
        if (e.blockBytes > 0 || (e.have == 0 && e.lowHave + quarterOutputs > lowBandCapacity)) {
            SetCount(taken, f);
            return TessorResult::outputWaiting;
        }
        if (e.converter == Converter::none) {
            // Frames that need no conversion go into the quarter as a run: only a finished
            // quarter changes what the test above sees.
            const int run = std::min(frames - f, e.quarterLength - e.have);
            for (int c = 0; c < channels; c++) {
                double* to = e.frames + c * e.quarterLength + e.have;
                const int16_t* from = pcm + f * channels + c;
                for (int t = 0; t < run; t++) to[t] = from[t * channels];
            }
            e.have += run;
            e.analysisFrames += run;
            f += run - 1;
            if (e.have == e.quarterLength) RunQuarter(e);
            continue;
        }
        double x[2];
        for (int c = 0; c < channels; c++) x[c] = pcm[f * channels + c];
        if (!Convert(e, x)) continue;
        for (int c = 0; c < channels; c++) e.frames[c * e.quarterLength + e.have] = x[c];
        e.have++;
        e.analysisFrames++;
        if (e.have == e.quarterLength) RunQuarter(e);
    }
    SetCount(taken, f);
    return e.blockBytes > 0 ? TessorResult::outputWaiting : TessorResult::ok;
}

TessorResult TessorEncoder::Flush() {
    State& e = *s;
    if (!e.started || e.ended || e.blockBytes > 0) return TessorResult::badState;
    const int quarterOutputs = e.fullRate ? e.quarterLength : e.quarterLength / 2;
    // Half-rate coding makes one low-band frame of each pair of analysis frames.
    const int keep = e.lowHave + (e.fullRate ? e.have : e.have / 2);
    if (keep + quarterOutputs > lowBandCapacity) return TessorResult::outputWaiting;
    if (e.position > 0 || keep > e.lowHave) {
        PadLastBlock(e, keep);
    } else if (e.have > 0) {
        RunQuarter(e);  // a last frame without its partner: only stored, no low band, no block
    }
    CloseLead(e, keep);
    e.ended = true;
    return TessorResult::ok;
}

int TessorEncoder::LowBandWaiting() const { return s->lowHave; }

TessorResult TessorEncoder::PullLowBand(int16_t* out, int capacity, int* frames) {
    SetCount(frames, 0);
    State& e = *s;
    if (capacity < 0 || (capacity > 0 && !out)) return TessorResult::badArgument;
    const int n = std::min(capacity, e.lowHave);
    const int channels = std::max(e.channels, 1);
    std::memcpy(out, e.low, sizeof(int16_t) * n * channels);
    std::memmove(e.low, e.low + n * channels, sizeof(int16_t) * (e.lowHave - n) * channels);
    e.lowHave -= n;
    SetCount(frames, n);
    return TessorResult::ok;
}

bool TessorEncoder::BlockWaiting() const { return s->blockBytes > 0; }

TessorResult TessorEncoder::PullBlock(uint8_t* out, int capacity, int* length) {
    SetCount(length, 0);
    State& e = *s;
    if (e.blockBytes == 0) return TessorResult::ok;
    if (!out || capacity < e.blockBytes) return TessorResult::bufferTooSmall;
    std::memcpy(out, e.block, e.blockBytes);
    SetCount(length, e.blockBytes);
    e.blockBytes = 0;
    if (e.lastBlockBytes > 0) {
        std::memcpy(e.block, e.lastBlock, e.lastBlockBytes);
        std::swap(e.blockBytes, e.lastBlockBytes);
    }
    return TessorResult::ok;
}

bool TessorEncoder::RateListed() const { return s->listed; }
int TessorEncoder::OutputRate() const { return s->outputRate; }
int TessorEncoder::AnalysisRate() const { return s->analysisRate; }
int TessorEncoder::BlockLength() const { return s->blockLength; }
int TessorEncoder::Channels() const { return s->channels; }
long TessorEncoder::AnalysisFrames() const { return s->analysisFrames; }
long TessorEncoder::Blocks() const { return s->blocks; }
long TessorEncoder::BlockBytes() const { return s->bytes; }

// ---------------------------------------------------------------- decoder

namespace {

// A quarter of a long block: the most passes the decoder runs at once.
constexpr int quarterPasses = 72;
static_assert(TessorDecoder::outputCapacity == 2 * quarterPasses);

enum class StreamWalk { reading, searching, waiting };

// The encoder writes a fat block every 66 blocks.
constexpr int fatEvery = 66;

}  // namespace

struct TessorDecoder::State {
    bool started = false;
    bool finished = false;
    int channels = 0;
    int outRate = 0;
    bool doubling = false;
    int perPass = 0;  // input samples a pass takes: one frame, or two without doubling
    uint32_t blocksPerFrame = 2;  // for the ancillary bytes of an MP3 frame

    // The record blocks are read into; the lean blocks change it from block to block.
    TessorFrame tessor{};
    // The blocks read for the block times to come, as the synthesis will take them.
    TessorFrame queue[tessorBlockQueue];
    int queueFirst = 0;
    int queueCount = 0;
    long lost = 0;
    long blockTimes = 0;     // block times given a block or a lost block so far
    bool afterLoss = false;  // a block given whole was lost: lean blocks wait for a fat one

    // What the blocks taken so far tell about the stream: the block time of the last fat block
    // and its settings, and the bytes of the blocks read, by which a gap is measured in blocks.
    long lastFatTime = -1;
    TessorFrame lastFat{};
    long readBytes = 0;
    long readBlocks = 0;
    // The walk through a side stream (ReadStreamBlock): after a failed read it searches for the
    // next fat block the stream can take, then waits for that block's time.
    StreamWalk walk = StreamWalk::reading;
    long searchTime = 0;  // the block time whose read failed
    long searched = 0;    // bytes passed since the start of that read
    long fatTime = 0;     // waiting: the block time of the fat block at the front of the stream

    Synthesizer synth;
    BandPairState bands;  // both bands when doubling; without, the upper band's interpolator
    DelayLine* delay = nullptr;  // the low band, without doubling
    bool gapFill = false;        // fill the empty top of a doubled low band
    GapFillState gap;

    int blockLength = 576;
    int quarter = 4;  // the quarter after the last: the next pass starts a block

    // The samples of one quarter on their way through; the bands run channel after channel, at the
    // half rate and then at the output rate.
    int16_t in[quarterPasses * 2 * 2];  // input frames: one a pass, two without doubling
    int inHave = 0;                     // samples
    double low[2 * quarterPasses];
    double high[2 * quarterPasses];
    double lowOut[2 * 2 * quarterPasses];   // per channel the even output frames, then the odd ones
    double highOut[2 * 2 * quarterPasses];
    int16_t out[quarterPasses * 2 * 2];  // output frames, two a pass
    int outHave = 0;                     // frames
    int outNext = 0;
};

namespace {

using DecoderState = TessorDecoder::State;

// A failed block read plays as a block without sinusoids and with silent bands; the per-stream
// settings stay for the next lean block. It keeps the stream's block length, so that the blocks
// after it start where the encoder placed them.
void ResetTessorContent(TessorFrame* r) {
    for (int k = 0; k < 4; k++) {
        r->sinOn[k] = 0;
        r->sinFreq[k] = 0;
        for (int ch = 0; ch < 2; ch++) r->sinAmp[ch][k] = 0;
    }
    for (int ch = 0; ch < 2; ch++)
        for (int b = 0; b < 8; b++) r->bandEnergy[ch][b] = 0;
}

// Queues the record for the next block time; a block that was not read, or is for another
// channel count, is lost: the record is reset and queued as such.
TessorResult QueueBlock(DecoderState& d, TessorResult read) {
    if (read == TessorResult::ok && d.tessor.channels != d.channels) read = TessorResult::blockWrongChannels;
    if (read != TessorResult::ok) {
        ResetTessorContent(&d.tessor);
        d.lost++;
    }
    d.queue[(d.queueFirst + d.queueCount) % tessorBlockQueue] = d.tessor;
    d.queueCount++;
    d.blockTimes++;
    return read;
}

TessorResult CanQueue(const DecoderState& d) {
    if (!d.started) return TessorResult::badState;
    if (d.queueCount == tessorBlockQueue) return TessorResult::queueFull;
    return TessorResult::ok;
}

// Reads the block at the front of the bytes into the record, without queueing it. Unless the
// bytes end the stream, a block running past them is not read at all (moreBytes).
TessorResult ReadRecord(DecoderState& d, const uint8_t* bytes, int length, bool ended, int* taken) {
    SetCount(taken, 0);
    TessorFrame record = d.tessor;
    const BlockRead r = ReadTessorBlock(bytes, static_cast<size_t>(length), &record);
    if (r.pastEnd && !ended) return TessorResult::moreBytes;
    // A block that ran into the end of the stream was filled up with one bits: it is refused,
    // but what it made of the record stays, as a reader walking the stream leaves it.
    d.tessor = record;
    SetCount(taken, r.taken);
    if (r.result != BlockResult::ok) return TessorResult::blockNotRead;
    if (r.pastEnd) return TessorResult::blockTruncated;
    if (record.channels != d.channels) return TessorResult::blockWrongChannels;
    d.readBytes += r.taken;
    d.readBlocks++;
    if (bytes[0] == tsSync[0]) {
        d.lastFatTime = d.blockTimes;
        d.lastFat = record;
    }
    return TessorResult::ok;
}

// Reads the block at the front of the bytes and queues it for the next block time.
TessorResult ReadBlock(DecoderState& d, const uint8_t* bytes, int length, bool ended, int* taken) {
    const TessorResult r = ReadRecord(d, bytes, length, ended, taken);
    return r == TessorResult::moreBytes ? r : QueueBlock(d, r);
}

// ---------------------------------------------------------------- finding the stream again

// A fat block that the stream can take: as the writer makes it, for the decoder's channel count,
// and with the settings of the fat blocks before it, which a stream keeps from start to end.
bool FitsStream(const DecoderState& d, const uint8_t* bytes, int length) {
    TessorFrame f;
    if (!WriterMadeFatBlock(bytes, static_cast<size_t>(length), &f) || f.channels != d.channels) return false;
    if (d.lastFatTime < 0) return true;
    return f.bands == d.lastFat.bands && f.quant == d.lastFat.quant && f.shortBlocks == d.lastFat.shortBlocks;
}

// The blocks in the first `passed` bytes, by following their length fields: exact as long as
// none of them is damaged; for a stream of which no block has been read yet.
long ChainedBlocks(const uint8_t* bytes, int passed) {
    long blocks = 0;
    for (int at = 0; at < passed; blocks++) {
        const int n = bytes[at] == tsSync[0] && at + tsFatHeader <= passed ? bytes[at + 4] & tsLengthMask
                                                                           : bytes[at] & tsLengthMask;
        at += std::max(n, 1);
    }
    return blocks;
}

// The block time of a fat block found `passed` bytes after the start of the read that failed.
// Fat blocks come every 66 blocks after the last one taken (or after the start of the stream);
// of those times the one nearest to where the bytes passed reach, in blocks of the mean size
// read so far, is taken, but none that has already been played.
long FatBlockTime(const DecoderState& d, long passed, long chained) {
    const long anchor = std::max(d.lastFatTime, 0L);
    const double blocks = d.readBlocks > 0 ? double(passed) * d.readBlocks / d.readBytes : double(chained);
    const double reach = double(d.searchTime - anchor) + blocks;
    long time = anchor + fatEvery * std::max(0L, std::lround(reach / fatEvery));
    while (time < d.blockTimes) time += fatEvery;
    return time;
}

// Searches bytes[from ..] for a fat block the stream can take. Found, the walk waits for its
// block time and the bytes before it are passed; else every byte is passed but those from a
// sync byte on that may start a block running past bytes still to come. Returns the bytes passed.
int SearchFatBlock(DecoderState& d, const uint8_t* bytes, int length, bool ended, int from) {
    int at = std::min(from, length);
    for (; at < length; at++) {
        if (bytes[at] != tsSync[0]) continue;
        if (!ended && length - at < tsMaxBlock) break;
        if (!FitsStream(d, bytes + at, length - at)) continue;
        const long chained = d.searched == 0 ? ChainedBlocks(bytes, at) : 0;
        d.walk = StreamWalk::waiting;
        d.fatTime = FatBlockTime(d, d.searched + at, chained);
        break;
    }
    d.searched += at;
    return at;
}

// The bytes of the block at the front of an MP3 frame's ancillary space by its length field, or
// 0 when there is no block: too few bytes, a length that does not fit, or fill.
int PieceLength(const uint8_t* bytes, int length) {
    if (length < 1) return 0;
    const uint8_t first = bytes[0];
    if (first == tsSync[0]) {
        if (length < tsFatHeader || std::memcmp(bytes, tsSync, sizeof tsSync) != 0) return 0;
        const int n = bytes[4] & tsLengthMask;
        return n >= tsFatHeader && n <= length ? n : 0;
    }
    const int n = first & tsLengthMask;
    if (n < tsMinLean || n > length) return 0;
    // Fill reads as a lean block of 21 bytes with counter 1: all of them the fill byte.
    bool fill = true;
    for (int i = 0; fill && i < n; i++) fill = bytes[i] == tsFillByte;
    return fill ? 0 : n;
}

// Fills the empty top of the quarter's low band (d.low, n samples a channel) up to where the
// side stream's lowest band takes over, at that band's present gain: where its glide stands at
// the quarter's end, not the block's target, which a stream whose analysis runs ahead of the low
// band places half a window later (on the speech clip of bench/kbps_sweep.sh the gap band came
// back 4.4 dB weak so at 48 and 64 kbit/s, 1.2 to 1.8 dB at the glide's gain).
void FillGap(DecoderState& d, int n) {
    double gain[2];
    for (int c = 0; c < d.channels; c++) gain[c] = (d.synth.aM.bandCur[c][0] >> 16) / 65536.0;
    GapFillRun(&d.gap, d.channels, n, d.low, gain);
}

// The low band of n passes without doubling: the 2n input frames through the delay line, into
// d.lowOut as the interpolators leave theirs (per channel the even frames, then the odd ones).
// Written for each channel count, so that the strides are known.
template <int channels>
TESSOR_CLONES void DelayLowBand(DecoderState& d, int n) {
    const int frames = 2 * n;
    double low[2 * 2 * quarterPasses];
    for (int i = 0; i < frames * channels; i++) low[i] = d.in[i];
    FilterDelayRun(d.delay, low, channels, frames);
    for (int c = 0; c < channels; c++) {
        double* even = d.lowOut + c * frames;
        double* odd = even + n;
        for (int t = 0; t < n; t++) {
            even[t] = low[2 * t * channels + c];
            odd[t] = low[(2 * t + 1) * channels + c];
        }
    }
}

// The output frames from the sums, which hold per channel the even frames, then the odd ones:
// rounded in vectors, then frame 2t + phase of channel c taken from where they hold it.
void RoundOutput(DecoderState& d, int n) {
    const int frames = 2 * n;
    int16_t rounded[sizeof d.out / sizeof d.out[0]];
    RoundSamples(d.channels * frames, d.lowOut, rounded);
    // Written out for each channel count, so that the strides are known and the stores pair up.
    if (d.channels == 2) {
        const int16_t* c0 = rounded;
        const int16_t* c1 = rounded + frames;
        for (int t = 0; t < n; t++) {
            d.out[4 * t] = c0[t];
            d.out[4 * t + 1] = c1[t];
            d.out[4 * t + 2] = c0[n + t];
            d.out[4 * t + 3] = c1[n + t];
        }
    } else {
        for (int t = 0; t < n; t++) {
            d.out[2 * t] = rounded[t];
            d.out[2 * t + 1] = rounded[n + t];
        }
    }
}

// Runs n passes of one quarter from the input samples and leaves their 2n output frames waiting.
TESSOR_CLONES void DecodeQuarter(DecoderState& d, int n) {
    if (n == 0) return;
    const int channels = d.channels;
    const int frames = 2 * n;
    SynthesisRun(&d.synth, d.quarter, channels, n, d.high);
    if (d.doubling) {
        // Written out for each channel count, so that the stride is known and the copy runs in vectors.
        if (channels == 2) {
            for (int t = 0; t < n; t++) {
                d.low[t] = d.in[2 * t];
                d.low[n + t] = d.in[2 * t + 1];
            }
        } else {
            for (int t = 0; t < n; t++) d.low[t] = d.in[t];
        }
        if (d.gapFill) FillGap(d, n);
        BandPairRun(&d.bands, channels, n, d.low, d.high, d.lowOut);
    } else {
        UpperHalfIntRun(&d.bands.upper, channels, n, d.high, d.highOut);
        if (channels == 2) {
            DelayLowBand<2>(d, n);
        } else {
            DelayLowBand<1>(d, n);
        }
        for (int i = 0; i < channels * frames; i++) d.lowOut[i] += d.highOut[i];
    }
    RoundOutput(d, n);
    d.outHave = frames;
    d.outNext = 0;
}

// Copies waiting output frames to out[made ..]; returns the new count made.
int HandOut(DecoderState& d, int16_t* out, int capacity, int made) {
    const int n = std::min(d.outHave - d.outNext, capacity - made);
    if (n <= 0) return made;
    std::memcpy(out + made * d.channels, d.out + d.outNext * d.channels, sizeof(int16_t) * n * d.channels);
    d.outNext += n;
    if (d.outNext == d.outHave) d.outHave = d.outNext = 0;
    return made + n;
}

// Takes the next block from the queue and starts its block time.
void StartBlock(DecoderState& d) {
    const TessorFrame& r = d.queue[d.queueFirst];
    d.queueFirst = (d.queueFirst + 1) % tessorBlockQueue;
    d.queueCount--;
    d.blockLength = r.shortBlocks ? 384 : 576;
    d.quarter = 0;
    StartSynthBlock(&d.synth, &r, d.blockLength, d.channels);
}

}  // namespace

TessorDecoder* TessorDecoder::Create(TessorResult* result) {
    TessorDecoder* decoder = new (std::nothrow) TessorDecoder;
    State* s = decoder ? new (std::nothrow) State() : nullptr;
    DelayLine* delay = s ? InitDelay(2, ClearBandPair(&s->bands)) : nullptr;
    if (!delay) {
        delete s;
        delete decoder;
        SetResult(result, TessorResult::noMemory);
        return nullptr;
    }
    decoder->s = s;
    s->delay = delay;
    ClearEightBandFilter(&s->synth.bank);
    ClearGapFill(&s->gap);
    SetResult(result, TessorResult::ok);
    return decoder;
}

void TessorDecoder::Destroy(TessorDecoder* decoder) { delete decoder; }

TessorDecoder::~TessorDecoder() {
    if (!s) return;
    FreeFilterDelay(s->delay);
    delete s;
}

TessorResult TessorDecoder::Start(int lowRate, int channels) {
    State& d = *s;
    if (d.started) return TessorResult::badState;
    if (channels < 1 || channels > 2) return TessorResult::badChannels;
    if (lowRate < 1) return TessorResult::badRate;
    d.channels = channels;
    d.doubling = lowRate <= 24000;
    d.outRate = d.doubling ? 2 * lowRate : lowRate;
    d.perPass = (d.doubling ? 1 : 2) * channels;
    d.blocksPerFrame = tsBlocksPerFrameAt(static_cast<uint32_t>(lowRate));
    // Before a fat block tells, the block times lost last as long as the rate's blocks.
    d.tessor.shortBlocks = d.blocksPerFrame == 3;
    d.started = true;
    return TessorResult::ok;
}

int TessorDecoder::OutputRate() const { return s->outRate; }
bool TessorDecoder::Doubling() const { return s->doubling; }
long TessorDecoder::BlocksLost() const { return s->lost; }
long TessorDecoder::BlockTimes() const { return s->blockTimes; }

TessorResult TessorDecoder::SetGapFill(bool on) {
    if (s->started) return TessorResult::badState;
    s->gapFill = on;
    return TessorResult::ok;
}

long TessorDecoder::GapFramesFilled() const { return s->gap.framesFilled; }

namespace {

// A block given whole: after a loss only a fat block is taken.
TessorResult TakeWholeBlock(DecoderState& d, const uint8_t* bytes, int length) {
    if (d.afterLoss && (length < 1 || bytes[0] != tsSync[0])) return QueueBlock(d, TessorResult::blockAfterLoss);
    const TessorResult r = ReadBlock(d, bytes, length, true, nullptr);
    d.afterLoss = TessorBlockLost(r);
    return r;
}

}  // namespace

TessorResult TessorDecoder::PushBlock(const uint8_t* bytes, int length) {
    if (const TessorResult r = CanQueue(*s); r != TessorResult::ok) return r;
    if (length < 0 || (length > 0 && !bytes)) return TessorResult::badArgument;
    return TakeWholeBlock(*s, bytes, length);
}

TessorResult TessorDecoder::PushMissingBlock() {
    if (const TessorResult r = CanQueue(*s); r != TessorResult::ok) return r;
    s->afterLoss = true;
    return QueueBlock(*s, TessorResult::blockMissing);
}

TessorResult TessorDecoder::PushAncillary(const uint8_t* bytes, int length, int* blocks) {
    SetCount(blocks, 0);
    State& d = *s;
    if (length < 0 || (length > 0 && !bytes)) return TessorResult::badArgument;
    TessorResult first = TessorResult::ok;
    int at = 0;
    for (uint32_t fed = 0; fed < d.blocksPerFrame; fed++) {
        if (const TessorResult r = CanQueue(d); r != TessorResult::ok) return r;
        const int n = PieceLength(bytes + at, length - at);
        TessorResult r;
        if (n == 0) {
            // Nothing more reads as a block: the frame's remaining block times are lost.
            r = QueueBlock(d, at < length ? TessorResult::blockNotRead : TessorResult::blockMissing);
            d.afterLoss = true;
        } else {
            // A fat block opens the frame's group and tells how many blocks the frames carry.
            if (bytes[at] == tsSync[0] && n > tsShortBlocksByte)
                d.blocksPerFrame = tsBlocksPerFrame(bytes[at + tsShortBlocksByte]);
            r = TakeWholeBlock(d, bytes + at, n);
            at += n;
        }
        if (first == TessorResult::ok) first = r;
        SetCount(blocks, static_cast<int>(fed) + 1);
    }
    return first;
}

TessorResult TessorDecoder::ReadStreamBlock(const uint8_t* bytes, int length, bool ended, int* taken) {
    SetCount(taken, 0);
    if (const TessorResult r = CanQueue(*s); r != TessorResult::ok) return r;
    if (length < 0 || (length > 0 && !bytes)) return TessorResult::badArgument;
    State& d = *s;
    // Between a gap and the fat block found behind it, the block times pass without a block.
    if (d.walk == StreamWalk::waiting && d.blockTimes < d.fatTime) return QueueBlock(d, TessorResult::blockNotRead);
    TessorResult lost = TessorResult::blockNotRead;
    int from = 0;
    if (d.walk != StreamWalk::searching) {
        d.walk = StreamWalk::reading;
        int n = 0;
        const TessorResult r = ReadRecord(d, bytes, length, ended, &n);
        if (r == TessorResult::moreBytes) return r;
        if (r == TessorResult::ok) {
            SetCount(taken, n);
            return QueueBlock(d, r);
        }
        // The search starts at the byte after the one the failed read started at: whatever that
        // read took may hide the block to find.
        d.walk = StreamWalk::searching;
        d.searchTime = d.blockTimes;
        d.searched = 0;
        lost = r;
        from = 1;
    }
    const int passed = SearchFatBlock(d, bytes, length, ended, from);
    SetCount(taken, passed);
    if (d.walk == StreamWalk::waiting && d.fatTime == d.blockTimes) {
        d.walk = StreamWalk::reading;
        int n = 0;
        const TessorResult r = ReadBlock(d, bytes + passed, length - passed, ended, &n);
        SetCount(taken, passed + n);
        return r;
    }
    return QueueBlock(d, lost);
}

TessorResult TessorDecoder::Decode(const int16_t* low, int frames, int* taken, int16_t* out, int capacity,
                                   int* made) {
    SetCount(taken, 0);
    SetCount(made, 0);
    State& d = *s;
    if (!d.started || d.finished) return TessorResult::badState;
    if (frames < 0 || capacity < 0 || (frames > 0 && !low) || (capacity > 0 && !out))
        return TessorResult::badArgument;
    const int channels = d.channels;
    int f = 0, m = 0;
    TessorResult result = TessorResult::ok;
    for (;;) {
        m = HandOut(d, out, capacity, m);
        if (d.outHave > 0 || f == frames) break;
        // A block time starts only once its first frame is there.
        if (d.quarter == 4 && d.inHave == 0) {
            if (d.queueCount == 0) {
                result = TessorResult::needBlock;
                break;
            }
            StartBlock(d);
        }
        const int want = d.blockLength / 8 * d.perPass;
        const int n = std::min((want - d.inHave) / channels, frames - f);
        std::memcpy(d.in + d.inHave, low + f * channels, sizeof(int16_t) * n * channels);
        d.inHave += n * channels;
        f += n;
        if (d.inHave == want) {
            DecodeQuarter(d, want / d.perPass);
            d.inHave = 0;
            d.quarter++;
        }
    }
    SetCount(taken, f);
    SetCount(made, m);
    return result;
}

TessorResult TessorDecoder::Finish(const int16_t* partial, int samples, int16_t* out, int capacity, int* made) {
    SetCount(made, 0);
    State& d = *s;
    if (!d.started) return TessorResult::badState;
    if (capacity < 0 || (capacity > 0 && !out) || samples < 0 || samples >= d.channels ||
        (samples > 0 && !partial))
        return TessorResult::badArgument;
    if (!d.finished) {
        d.finished = true;
        // A pass needs its first frame; without doubling a missing second frame is silence, but
        // for the samples of it that came.
        int n = d.inHave / d.perPass;
        if (!d.doubling && d.inHave - n * d.perPass >= d.channels) {
            for (int i = 0; i < samples; i++) d.in[d.inHave + i] = partial[i];
            for (int i = d.inHave + samples; i < (n + 1) * d.perPass; i++) d.in[i] = 0;
            n++;
        }
        if (d.inHave > 0) DecodeQuarter(d, n);
        d.inHave = 0;
    }
    SetCount(made, HandOut(d, out, capacity, 0));
    return TessorResult::ok;
}
