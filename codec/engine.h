// The codec's engines over memory: the encoder turns PCM frames into low-band frames and
// side-stream blocks, the decoder turns low-band frames and their blocks back into full-band PCM.
// Each engine is an object the caller creates and destroys; it holds all of its state (filters,
// analysis, synthesis, noise, the block record), so any number of them run side by side in one
// process. Engines never print and never end the process: every call returns a TessorResult and
// passes counts through the caller's variables; the programs turn results into their messages.
//
// Samples are interleaved 16-bit frames of one or two channels.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "../common/tsblock.h"

// ---------------------------------------------------------------- results

// 0 is success, positive values are notices a caller acts on, negative values are errors.
enum class TessorResult : int {
    ok = 0,
    needBlock = 1,           // decoder: the next frame starts a block time and no block is waiting
    outputWaiting = 2,       // encoder: a whole block's output waits to be pulled before more input
    blockNotRead = 3,        // the bytes do not read as a block the stream can take; that block is lost
    blockTruncated = 4,      // the block runs past the bytes given; that block is lost
    blockWrongChannels = 5,  // the block is for another channel count; that block is lost
    blockMissing = 6,        // the caller reported the block lost
    moreBytes = 7,           // the block runs past the bytes of a stream not yet ended: nothing taken
    blockAfterLoss = 8,      // a lean block behind a lost one, whose changes it carries: lost as well
    badQuant = -1,           // quantisation index outside 0..tessorMaxQuant
    badLowBand = -2,         // low band above tessorMaxBand
    badHighBand = -3,        // high band outside 1..tessorMaxBand
    badDelay = -4,           // delay outside 0..tessorMaxDelay, or lead outside 0..tessorMaxLead
    badRate = -5,            // sample rate the engine cannot run at
    badChannels = -6,        // channel count outside 1..2
    noMemoryForDelay = -7,   // the encoder's analysis delay line cannot be allocated
    noMemoryForEnergyDelay = -8,  // the encoder's energy delay line cannot be allocated
    noMemory = -9,           // the engine or its decoder delay line cannot be allocated
    badState = -10,          // a call out of order: before Start, after the end, or Start twice
    queueFull = -11,         // the decoder already holds tessorBlockQueue blocks
    bufferTooSmall = -12,    // the caller's buffer cannot take what waits
    badArgument = -13,       // a null buffer with a nonzero count, or a negative count
};

// The result's name as written above ("ok", "needBlock", ...); "unknown" for other values.
const char* TessorResultName(TessorResult result);

// True for a result that reports a lost block (blockNotRead .. blockMissing, blockAfterLoss).
constexpr bool TessorBlockLost(TessorResult r) {
    return (r >= TessorResult::blockNotRead && r <= TessorResult::blockMissing) || r == TessorResult::blockAfterLoss;
}

// ---------------------------------------------------------------- encoder

constexpr int tessorMaxQuant = 2;        // the side stream has code tables for indexes 0..2
constexpr int tessorMaxBand = 7;         // the sinusoid search and the band table end at band 7
constexpr int tessorMaxDelay = INT_MAX / 4;  // two frames of two channels per delayed output
// A lead reaches at most one block past its block: the output of the shortest block, 384
// analysis samples, at half rate; full-rate coding takes twice as much.
constexpr int tessorMaxLead = 192;

struct TessorEncoderSettings {
    int resample = 0;   // nonzero: code at 32000 Hz (44100 and 48000 Hz input are converted)
    int lowBand = -1;   // negative: half-rate coding; 0..7: full-rate coding above that band
    int highBand = 7;   // 1..7: the bands coded end below this one
    int quant = 0;      // 0..2: quantisation index of the levels
    int delay = 0;      // the analysis lags the low band by this many output samples
    // The analysis window runs this many output samples (0..tessorMaxLead at half rate, twice as
    // many at full rate) ahead of the low band:
    // a block's window ends that much after its block time, so that the levels the decoder's
    // glides reach at a block's end are those of the signal around it (half the 512-sample window:
    // 128 at half rate, 256 at full rate). Transients keep their quarters in the block time. The
    // first block's analysis is dropped and one more block of silence closes the stream. 0 is the
    // format's own timing, the window at the block's end.
    int lead = 0;
    // True: the format's own level rule, levels under 40 stretched down and cut at 20 (Expand), so
    // that bands and sinusoids fainter than about 60 dB under full scale come back weaker or not at
    // all. False: every level is coded as measured, down to the measurement's floor.
    bool expand = true;
    // Decibels added to the levels the analysis measures before they are coded: per band, and per
    // sinusoid frequency index (0..127, the sinusoid at (128 + index) / 512 of the analysis rate).
    // All 0 (the format's own levels): the measured level is coded.
    double bandOffsetDb[8] = {};
    double sinusoidOffsetDb[128] = {};
};

// Frames in, low-band frames and side-stream blocks out. Life: Create, Start once the input's
// format is known, Push any number of times (pulling what waits), Flush, Destroy.
class TessorEncoder {
public:
    // The most low-band frames that wait at once: one block's worth.
    static constexpr int lowBandCapacity = 576;

    // A new encoder for the settings, with its delay lines allocated; null (and *result the reason:
    // badQuant, badLowBand, badHighBand, badDelay, noMemoryForDelay, noMemoryForEnergyDelay,
    // noMemory) when it cannot be made. result may be null.
    static TessorEncoder* Create(const TessorEncoderSettings& settings, TessorResult* result);
    // Releases the encoder; null is ignored.
    static void Destroy(TessorEncoder* encoder);

    // Sets the input's rate and channel count: badRate below 4 Hz, badChannels outside 1..2
    // (RateListed is valid then too), badState when already started; with a lead, whose delay
    // lines are made here, noMemoryForDelay or noMemoryForEnergyDelay.
    TessorResult Start(int sampleRate, int channels);

    // Takes up to `frames` interleaved input frames; *taken (may be null) says how many. Stops
    // with outputWaiting as soon as a whole block is done and its low band and its block wait:
    // pull both, then push the rest. badState before Start or after Flush.
    TessorResult Push(const int16_t* pcm, int frames, int* taken);
    // Ends the input: the frames of the unfinished block give their low band and, filled up with
    // silence, their block (pull both), so that the blocks cover the whole low band; frames that
    // make no low-band frame make no block. Later pushes are refused. badState before Start or
    // while a block waits; outputWaiting (nothing done) when the low band waiting leaves no room
    // for the rest of the block: pull it and call again. With a lead two blocks can wait after it:
    // pull while BlockWaiting.
    TessorResult Flush();

    // Low-band frames waiting; PullLowBand copies up to `capacity` of them to out (interleaved)
    // and sets *frames (may be null) to the count copied.
    int LowBandWaiting() const;
    TessorResult PullLowBand(int16_t* out, int capacity, int* frames);
    // Whether a block waits; PullBlock copies it (at most tsMaxBlock bytes) and sets *length to its
    // bytes, 0 when none waits. bufferTooSmall (nothing taken) when capacity is below its length.
    bool BlockWaiting() const;
    TessorResult PullBlock(uint8_t* out, int capacity, int* length);

    // Facts of the run, valid after Start.
    bool RateListed() const;  // the input rate is one the format is made for (32, 44.1, 48 kHz)
    int OutputRate() const;   // of the low band
    int AnalysisRate() const; // of the signal analysed: the input after any conversion
    int BlockLength() const;  // analysis samples per block: 576, or 384 at 32000 Hz
    int Channels() const;
    long AnalysisFrames() const;  // analysis frames taken so far
    long Blocks() const;          // blocks made so far
    long BlockBytes() const;      // their bytes

    struct State;  // the engine's state, known only to its implementation

private:
    TessorEncoder() = default;
    ~TessorEncoder();
    State* s = nullptr;
};

// ---------------------------------------------------------------- decoder

// Blocks the decoder holds before their block times: a frame's ancillary space carries two or three.
constexpr int tessorBlockQueue = 8;

// Low-band frames and their blocks in, full-band frames out. A low band at 24000 Hz or less is at
// half the output rate and is interpolated; a faster one is only delayed. Block n drives the
// output of the low-band frames of block time n; each block time asks for the next block in
// order. Life: Create, Start, then Decode, feeding a block whenever it asks (needBlock), Finish,
// Destroy.
//
// A lost block (reported with PushMissingBlock, or bytes that do not read as a block) plays as a
// block without sinusoids and with silent bands, as long as the stream's blocks. The lean blocks
// behind it carry changes against it: PushBlock and PushAncillary refuse them (blockAfterLoss) up
// to the next fat block, which resynchronises. ReadStreamBlock walks a stream as the file decoder
// does: after a failed read it searches for the next fat block the stream can take and plays it
// at its own block time (fat blocks come every 66 blocks), the block times before it lost.
class TessorDecoder {
public:
    // The most output frames that wait inside the decoder at once.
    static constexpr int outputCapacity = 144;

    // A new decoder with its delay line allocated; null (and *result noMemory) otherwise.
    static TessorDecoder* Create(TessorResult* result);
    static void Destroy(TessorDecoder* decoder);

    // Sets the low band's rate and channel count: badChannels outside 1..2, badRate below 1 Hz,
    // badState when already started.
    TessorResult Start(int lowRate, int channels);
    int OutputRate() const;
    bool Doubling() const;  // the low band is at half the output rate
    long BlocksLost() const;  // block times that had no block
    long BlockTimes() const;  // block times fed so far, lost ones included
    // Gap filling (off in a new decoder): where a doubled low band is empty between its top coded
    // frequency and its upper edge, fill that span with noise that runs from the level under it
    // to the side stream's lowest band (gapfill.h). badState once started. Without doubling it
    // has no effect. GapFramesFilled counts the analysis frames (per channel) that got a fill.
    TessorResult SetGapFill(bool on);
    long GapFramesFilled() const;

    // The ways a block comes in; each is taken in order for the next block time that has none.
    // Every one returns ok for a block taken, a lost-block result (the block time still counts),
    // queueFull, or badState before Start.
    // One block's bytes; bytes behind its length are ignored.
    TessorResult PushBlock(const uint8_t* bytes, int length);
    // The caller knows the block of the next block time is lost.
    TessorResult PushMissingBlock();
    // The ancillary bytes of one MP3 frame: the frame's blocks one after the other, then fill.
    // They are cut by their length fields into as many blocks as a frame carries (tsBlocksPerFrame
    // of the last fat block, or tsBlocksPerFrameAt of the low band's rate before one), and each
    // feeds one block time; a piece that does not read as a block, or fill where a block should
    // be, is a lost block. *blocks (may be null) says how many block times were fed. The result
    // is that of the first lost block, else ok.
    TessorResult PushAncillary(const uint8_t* bytes, int length, int* blocks);
    // The next block from the front of a side stream of `length` bytes: *taken says how many
    // bytes the walk took. After a failed read (or a block for another channel count) the walk
    // looks for the next fat block as the writer makes it, with the stream's channel count and
    // settings, and takes the bytes before it; that block is taken at the block time where it
    // belongs (the nearest fat block time to where the bytes passed reach), and the block times
    // up to it are lost without taking bytes. With ended set, the bytes are all that is left and
    // a block that runs past them is lost (what it made of the record stays, as with a reader at
    // the end of a file); otherwise such a block is not taken (moreBytes): call again with more
    // bytes. Give at least tsMaxBlock bytes while the stream has them, or the search waits.
    TessorResult ReadStreamBlock(const uint8_t* bytes, int length, bool ended, int* taken);

    // Takes up to `frames` low-band frames (*taken) and gives up to `capacity` output frames
    // (*made); both counts may be null. Stops early with needBlock when a block time starts and
    // no block waits (feed one, then call again with the frames not taken), and with ok when the
    // output is full or the input used up. Output waits inside until the caller has room.
    TessorResult Decode(const int16_t* low, int frames, int* taken, int16_t* out, int capacity, int* made);
    // Ends the low band: the frames of an unfinished quarter block are played. partial holds the
    // samples of a last frame the low band ended inside (0 .. channels - 1 of them); without
    // doubling it completes a last pass whose first frame came. Call until *made is 0.
    TessorResult Finish(const int16_t* partial, int samples, int16_t* out, int capacity, int* made);

    struct State;  // the engine's state, known only to its implementation

private:
    TessorDecoder() = default;
    ~TessorDecoder();
    State* s = nullptr;
};
