#include "decode.h"

#include <sys/stat.h>

#include <mpg123.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine.h"
#include "ilmp3.h"
#include "outfile.h"
#include "packer.h"
#include "pcmout.h"
#include "progress.h"
#include "tags.h"
#include "tsblock.h"

namespace {

void Say(const std::string& message) { std::fprintf(stderr, "tessor-mp3: %s\n", message.c_str()); }

// Samples a Layer III decoder's synthesis puts in front of every stream, on top of the encoder's.
constexpr int decoderDelay = 529;
// libmp3lame's delay, for a combined stream whose tag frame could carry no gapless fields.
constexpr int usualEncoderDelay = 576;
// The engines' filters: the full band comes out this many output frames after the input went in.
constexpr int engineLag = 150;
constexpr int maxFrameSamples = 1152;
// Frames of another format than the stream's that pass as damage; more of them are a stream of
// another format (joined files of other rates), which one output cannot hold.
constexpr uint64_t foreignFramesMax = 64;
// Frames held while no fat block has told whether a side stream is there: a stream cut at its
// start begins with lean blocks, and a fat block comes every 66 blocks (33 frames of two blocks).
constexpr uint32_t undecidedFramesMax = 40;

// One frame as the walker saw it (its ancillary bytes) or as libmpg123 decoded it (its PCM); the
// two meet by the frame's offset in the stream.
struct WalkedFrame {
    uint64_t offset;
    bool missing;  // in the blocks' ring: the frame's ancillary bytes were not found
    uint32_t length;
    uint8_t bytes[mp3MaxAncillary];
};
struct DecodedFrame {
    uint64_t offset;
    int frames;
    int16_t pcm[maxFrameSamples * 2];
};

template <typename T, uint32_t N>
struct Ring {
    T items[N];
    uint32_t first = 0, count = 0;
    bool Full() const { return count == N; }
    T& Front() { return items[first]; }
    T& Back() { return items[(first + count) % N]; }  // the free slot behind the last
    T& At(uint32_t i) { return items[(first + i) % N]; }
    void Push() { ++count; }
    void Pop() { first = (first + 1) % N, --count; }
};

// The walker counts the bytes given to it again after a bad header twice; a frame's offset in
// the stream is its offset in the walker's count less the bytes given again before its header.
// A frame is given out only after the next frame's header, so bytes given again after its own
// header must not count: the log keeps where each was given, a run of one-byte steps as one
// entry (every step: one new byte, then three given again).
class RefeedLog {
public:
    // Bytes given again (n) at the walker's count `fed`, taken before they went in.
    void Add(uint64_t fed, uint64_t n) {
        if (n == 0) return;
        total_ += n;
        if (runs_.count > 0) {
            Run& last = runs_.At(runs_.count - 1);
            if (n == again && last.stepped && fed == last.fed + step * last.steps) {
                ++last.steps;
                return;
            }
        }
        if (runs_.Full()) base_ = runs_.Front().End(), runs_.Pop();
        runs_.Back() = {fed, total_, 1, n == again};
        runs_.Push();
    }
    // The bytes given again before a header at the walker's count `fed`. Headers are asked for
    // in order, so what lies before this one is forgotten.
    uint64_t Before(uint64_t fed) {
        while (runs_.count > 1 && runs_.At(1).fed <= fed) base_ = runs_.Front().End(), runs_.Pop();
        if (runs_.count == 0 || runs_.Front().fed > fed) return base_;
        const Run& f = runs_.Front();
        return f.stepped ? f.after + again * std::min<uint64_t>(f.steps - 1, (fed - f.fed) / step) : f.after;
    }

private:
    static constexpr uint64_t step = 4, again = 3;
    struct Run {
        uint64_t fed, after;  // the count at the first step, the total given again after it
        uint64_t steps;
        bool stepped;  // three bytes again at each step
        uint64_t End() const { return stepped ? after + again * (steps - 1) : after; }
    };
    Ring<Run, 64> runs_;
    uint64_t total_ = 0, base_ = 0;
};

struct DecodeRun {
    std::string inName, outName;
    FILE* in = nullptr;
    long inSize = -1;
    Mp3Input input;
    Mp3Walker walker;
    Mp3WalkFrame frame;
    mpg123_handle* mh = nullptr;
    TessorDecoder* engine = nullptr;
    OutputFile output;
    std::unique_ptr<PcmWriter> pcm;
    PcmFormat format;
    bool gapFill = true;

    Ring<WalkedFrame, 8> walked;
    // Ancillary bytes of frames already met, given to the engine as its block times come: the
    // blocks run ahead of the low band they describe (by the codec delays, up to three frames).
    Ring<WalkedFrame, 16> blocks;
    Ring<DecodedFrame, 16> decoded;
    // Frames met before the decision, either half possibly missing.
    struct Held {
        bool walked, decoded;
        WalkedFrame w;
        DecodedFrame d;
    };
    Ring<Held, undecidedFramesMax> undecided;
    bool decided = false, combined = false, refused = false;
    bool foreign = false;      // libmpg123 decodes frames of another format than the stream's
    uint64_t foreignFrames = 0;  // ... in a row
    int rate = 0, channels = 0, blocksPerFrame = 2;
    // Low-band samples to drop at the start, and the end's padding held back until the end is known.
    long trim = 0;
    int padding = 0;
    int16_t held[(4095 + maxFrameSamples) * 2];
    int heldFrames = 0;
    long lowFed = 0, outTrim = 0, outWritten = 0;
    long outLimit = -1;  // set at the end: twice the low band's length
    long fullFrames = 0;  // the full band's length from the tag frame, 0 when not known
    long lowFrames = -1;  // the low band's length from the tag frame, -1 when not known
    uint64_t damaged = 0, walkErrors = 0, blocksLost = 0;
    bool cut = false;
    bool fatSeen = false;     // a fat block was taken: the side stream has started
    bool lostAtStart = false;  // block times before the first fat block were lost (a cut start)
    bool trailing = false;  // a tag behind the audio was met: the walker takes no more
    bool inDamage = false;  // between a bad header and the next frame
    RefeedLog refed;        // bytes given to the walker twice while it looked for a header
    int16_t out[TessorDecoder::outputCapacity * 2];

    ~DecodeRun() {
        if (mh) mpg123_delete(mh);
        TessorDecoder::Destroy(engine);
        if (in && in != stdin) std::fclose(in);
    }
};

// The gapless fields of the input's tag frame: delay in 12 bits, padding in 12 bits.
void ReadGapless(DecodeRun& r) {
    const uint8_t* l = r.input.lame;
    const int delay = r.input.hasLameTag ? l[21] << 4 | l[22] >> 4 : -1;
    // The decoder's delay shifts the whole stream: it comes off the start, and off the padding.
    const int padding = r.input.hasLameTag ? (l[22] & 15) << 8 | l[23] : 0;
    r.padding = std::max(0, padding - decoderDelay);
    r.trim = delay >= 0 ? delay + decoderDelay : 0;
    // The tag frame is held from the start of the input's held bytes.
    Mp3Header head{};
    if (r.input.hasTagFrame && mp3ParseHeader(r.input.held, &head) && head.frameLength <= r.input.heldLength) {
        const uint32_t tag = mp3TagOffset(r.input.held);
        r.fullFrames = ReadFullLength(r.input.held + tag, head.frameLength - tag);
    }
    if (r.input.hasLameTag && r.input.xingFrames > 0)
        r.lowFrames = std::max(0L, long(r.input.xingFrames) * (head.version == 10 ? 1152 : 576) - delay - padding);
}

bool Open(DecodeRun& r, std::string* error) {
    r.in = r.inName == "-" ? stdin : std::fopen(r.inName.c_str(), "rb");
    if (!r.in) {
        *error = "cannot read \"" + r.inName + "\"";
        return false;
    }
    struct stat st;
    if (fstat(fileno(r.in), &st) == 0 && S_ISREG(st.st_mode)) r.inSize = long(st.st_size);
    // Leading ID3v2 tags and the tag frame are read past here; libmpg123 and the walker see the
    // audio frames only, and number them alike.
    mp3InputOpen(&r.input, r.in, nullptr);
    if (r.input.tagCut) {
        *error = "the ID3v2 tag of \"" + r.inName + "\" is longer than the file";
        return false;
    }
    // Bytes before the first frame are damage, searched through as twinet does, so that the tag
    // frame behind them is read as one (else it went to libmpg123 and the walker as a frame of
    // its own, and the side stream behind it was taken for none).
    if (mp3InputSkipToFirstFrame(&r.input) > 0) ++r.walkErrors;
    ReadGapless(r);
    mp3WalkerInit(&r.walker);
    r.mh = mpg123_new(nullptr, nullptr);
    if (!r.mh) return false;
    // Gapless trimming is done here, where the side stream's timing is known too.
    mpg123_param(r.mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(r.mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_format_none(r.mh);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
        mpg123_format(r.mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(r.mh) != MPG123_OK) {
        *error = "libmpg123 cannot start";
        return false;
    }
    return true;
}

// Decides from the first frame whether a side stream is there, and starts the output.
bool Decide(DecodeRun& r, const WalkedFrame* first, std::string* error) {
    r.decided = true;
    // A side stream starts with a fat block; a stream too short for any block is still ours when
    // its tag frame carries the full band's length.
    r.combined = (first && first->length >= tsFatHeader && std::memcmp(first->bytes, tsSync, 4) == 0) ||
                 r.fullFrames > 0;
    if (r.combined) {
        const uint32_t fromStream = first && first->length > uint32_t(tsShortBlocksByte) && first->bytes[0] == tsSync[0]
                                        ? tsBlocksPerFrame(first->bytes[tsShortBlocksByte])
                                        : tsBlocksPerFrameAt(uint32_t(r.rate));
        if (fromStream != tsBlocksPerFrameAt(uint32_t(r.rate))) {
            *error = "the side stream has blocks of " + std::string(fromStream == 3 ? "384" : "576") +
                     " samples, which do not belong to a " + std::to_string(r.rate) + " Hz MP3; nothing was written";
            return false;
        }
        r.blocksPerFrame = int(fromStream);
        TessorResult res = TessorResult::ok;
        r.engine = TessorDecoder::Create(&res);
        if (!r.engine || r.engine->SetGapFill(r.gapFill) != TessorResult::ok ||
            r.engine->Start(r.rate, r.channels) != TessorResult::ok) {
            *error = "the decoder engine cannot start";
            return false;
        }
        r.outTrim = engineLag;
        // A combined stream written where its tag frame could not be finished: libmp3lame's delay.
        if (!r.input.hasLameTag) r.trim = usualEncoderDelay + decoderDelay;
    } else {
        Say("\"" + r.inName + "\" carries no side stream: decoded as a plain MP3");
    }
    if (!r.output.Open(r.outName, error)) return false;
    const int outRate = r.combined ? r.engine->OutputRate() : r.rate;
    long expected = r.lowFrames;
    if (r.combined && r.lowFrames >= 0) {
        const long fromLow = (r.engine->Doubling() ? 2 : 1) * r.lowFrames;
        expected = r.fullFrames > 0 && std::abs(r.fullFrames - fromLow) <= 1 ? r.fullFrames : fromLow;
    }
    r.pcm = std::make_unique<PcmWriter>(r.output.Stream(), r.output.Seekable(), r.format, outRate, r.channels, expected);
    return true;
}

void Emit(DecodeRun& r, const int16_t* pcm, int frames) {
    const int skip = int(std::min<long>(r.outTrim, frames));
    r.outTrim -= skip;
    int n = frames - skip;
    if (r.outLimit >= 0) n = int(std::clamp<long>(r.outLimit - r.outWritten, 0, n));
    r.pcm->Write(pcm + skip * r.channels, n);
    r.outWritten += n;
}

// The blocks of the next frame met into the engine; none there (or a frame whose ancillary bytes
// were lost) plays as lost blocks.
bool NextBlocks(DecodeRun& r) {
    if (r.blocks.count == 0 || r.blocks.Front().missing) {
        if (r.blocks.count > 0) r.blocks.Pop();
        r.lostAtStart = r.lostAtStart || !r.fatSeen;
        for (int i = 0; i < r.blocksPerFrame; ++i) r.engine->PushMissingBlock();
        return true;
    }
    const WalkedFrame& w = r.blocks.Front();
    int fed = 0;
    TessorResult res = r.engine->PushAncillary(w.bytes, int(w.length), &fed);
    // Only a fat block tells the stream's channels; a lean block (or damage) that reads as one
    // for other channels is a lost block.
    const bool fat = w.length > 0 && w.bytes[0] == tsSync[0];
    r.blocks.Pop();
    if (res == TessorResult::blockWrongChannels && fat) {
        r.refused = true;
        return false;
    }
    r.fatSeen = r.fatSeen || (fat && res == TessorResult::ok);
    r.lostAtStart = r.lostAtStart || (!r.fatSeen && TessorBlockLost(res));
    return res == TessorResult::ok || TessorBlockLost(res);
}

// Low-band frames into the engine; a block time without its block plays as a lost block.
bool Engine(DecodeRun& r, const int16_t* low, int frames) {
    while (frames > 0) {
        int taken = 0, made = 0;
        TessorResult res = r.engine->Decode(low, frames, &taken, r.out, TessorDecoder::outputCapacity, &made);
        Emit(r, r.out, made);
        low += taken * r.channels;
        frames -= taken;
        if (res == TessorResult::needBlock) {
            if (!NextBlocks(r)) return false;
        } else if (res != TessorResult::ok) {
            return false;
        }
    }
    return true;
}

// Low-band frames after the start's trim; the last `padding` of them are held back, since the
// end of the stream drops them.
bool Low(DecodeRun& r, const int16_t* pcm, int frames) {
    const int skip = int(std::min<long>(r.trim, frames));
    r.trim -= skip;
    pcm += skip * r.channels, frames -= skip;
    const size_t frameBytes = sizeof(int16_t) * size_t(r.channels);
    std::memcpy(r.held + r.heldFrames * r.channels, pcm, frameBytes * size_t(frames));
    r.heldFrames += frames;
    const int out = r.heldFrames - r.padding;
    if (out <= 0) return true;
    bool ok = r.combined ? Engine(r, r.held, out) : (Emit(r, r.held, out), true);
    r.lowFed += out;
    r.heldFrames -= out;
    std::memmove(r.held, r.held + out * r.channels, frameBytes * size_t(r.heldFrames));
    return ok;
}

}  // namespace

namespace {

// One frame of a decided stream: its blocks (lost with `blocksLost`) into the blocks' ring, its
// PCM into the low band.
bool Play(DecodeRun& r, const WalkedFrame* w, const DecodedFrame* d, bool blocksLost) {
    if (r.combined) {
        if (r.blocks.Full() && !NextBlocks(r)) return false;
        WalkedFrame& b = r.blocks.Back();
        b.missing = !w || blocksLost;
        if (!b.missing) b.offset = w->offset, b.length = w->length, std::memcpy(b.bytes, w->bytes, w->length);
        r.blocks.Push();
    }
    if (!d) {
        static const int16_t silence[maxFrameSamples * 2] = {};
        ++r.damaged;
        return Low(r, silence, r.rate > 24000 ? 1152 : 576);
    }
    return Low(r, d->pcm, d->frames);
}

bool StartsWithFat(const WalkedFrame& w) {
    return w.length >= uint32_t(tsFatHeader) && std::memcmp(w.bytes, tsSync, 4) == 0;
}

// Ancillary bytes that a side stream cut at its start could hold: lean blocks one after the
// other, then fill (or nothing).
bool LeanOrFill(const WalkedFrame& w) {
    for (uint32_t at = 0; at < w.length;) {
        bool fill = true;
        for (uint32_t i = at; fill && i < w.length; ++i) fill = w.bytes[i] == tsFillByte;
        const uint32_t n = w.bytes[at] & tsLengthMask;
        if (fill) return true;
        if (w.bytes[at] == tsSync[0] || n < uint32_t(tsMinLean) || n > w.length - at) return false;
        at += n;
    }
    return true;
}

// Decides with the frame met (`current`, or the first frame held when it holds no fat block),
// then plays the frames held, their blocks lost.
bool Settle(DecodeRun& r, const WalkedFrame* current, bool fat, std::string* error) {
    const WalkedFrame* first = current;
    if (!fat && r.undecided.count > 0) first = r.undecided.Front().walked ? &r.undecided.Front().w : nullptr;
    if (!Decide(r, first, error)) return false;
    for (; r.undecided.count > 0; r.undecided.Pop()) {
        const DecodeRun::Held& h = r.undecided.Front();
        if (!Play(r, h.walked ? &h.w : nullptr, h.decoded ? &h.d : nullptr, true)) return false;
    }
    return true;
}

// Before the decision, frames are held as long as they may belong to a side stream cut at its
// start; the first fat block decides for one, and the frames held play with their blocks lost.
bool Undecided(DecodeRun& r, const WalkedFrame* w, const DecodedFrame* d, std::string* error) {
    const bool fat = w && StartsWithFat(*w);
    if (!fat && r.fullFrames <= 0 && !r.undecided.Full() && (!w || LeanOrFill(*w))) {
        DecodeRun::Held& h = r.undecided.Back();
        h.walked = w, h.decoded = d;
        if (w) h.w.offset = w->offset, h.w.length = w->length, std::memcpy(h.w.bytes, w->bytes, w->length);
        if (d) h.d.offset = d->offset, h.d.frames = d->frames, std::memcpy(h.d.pcm, d->pcm, sizeof d->pcm);
        r.undecided.Push();
        return true;
    }
    return Settle(r, w, fat, error) && Play(r, w, d, false);
}

// A frame that the walker and libmpg123 both saw: its blocks first (they run ahead of the low
// band they describe), then its PCM. Either half may be missing: a frame libmpg123 could not
// decode plays as silence, a frame without ancillary bytes as lost blocks.
bool Meet(DecodeRun& r, WalkedFrame* w, DecodedFrame* d, std::string* error) {
    return r.decided ? Play(r, w, d, false) : Undecided(r, w, d, error);
}

// Pairs the frames waiting in both rings by offset. A frame goes alone when the other ring is
// past it, when the walker's ring is full, when libmpg123's is full while the walker has had
// every byte (`caughtUp`), and at the end (`all`).
bool Pair(DecodeRun& r, bool all, std::string* error, bool caughtUp = true) {
    for (;;) {
        const bool w = r.walked.count > 0, d = r.decoded.count > 0;
        if (!w && !d) return true;
        // A frame is given out by the walker only after the next frame's side information, so
        // libmpg123 may be a frame or two ahead; a ring that fills ends the wait.
        if (!all && !(w && d) && !r.walked.Full() && !(caughtUp && r.decoded.Full())) return true;
        bool ok;
        if (w && d && r.walked.Front().offset == r.decoded.Front().offset) {
            ok = Meet(r, &r.walked.Front(), &r.decoded.Front(), error);
            r.walked.Pop(), r.decoded.Pop();
        } else if (w && (!d || r.walked.Front().offset < r.decoded.Front().offset)) {
            ok = Meet(r, &r.walked.Front(), nullptr, error);
            r.walked.Pop();
        } else {
            ok = Meet(r, nullptr, &r.decoded.Front(), error);
            r.decoded.Pop();
        }
        if (!ok) return false;
    }
}

void TakeWalked(DecodeRun& r) {
    // A full ring leaves the frame in the walker, which then takes no bytes until Pair made room.
    while (!r.walked.Full()) {
        int res = mp3WalkerNext(&r.walker, &r.frame);
        if (res == mp3WalkFrame) {
            WalkedFrame& w = r.walked.Back();
            w.offset = r.frame.offset - r.refed.Before(r.frame.offset);
            r.inDamage = false;
            w.length = r.frame.ancillaryLength;
            std::memcpy(w.bytes, r.frame.ancillary, w.length);
            r.walked.Push();
        } else if (res == mp3WalkBadHeader) {
            // ID3v1, APEv2 or Lyrics behind the audio end it; an ID3v2 tag in the middle (joined
            // files) and damage are read past a byte at a time.
            uint8_t h[4];
            std::memcpy(h, r.walker.held, 4);
            mp3WalkerSkipHeader(&r.walker);
            if (std::memcmp(h, "ID3", 3) != 0 && isTrailingTag(h)) {
                r.trailing = true;
                return;
            }
            // The three bytes go in again; the walker counts them twice, the offsets must not.
            const uint64_t fed = r.walker.fed;
            r.refed.Add(fed, mp3WalkerFeed(&r.walker, h + 1, 3));
            if (!r.inDamage) ++r.walkErrors;
            r.inDamage = true;
        } else if (res == mp3WalkCut) {
            r.cut = true;
        } else if (res < 0) {
            ++r.walkErrors;
        } else {
            return;
        }
    }
}

bool TakeDecoded(DecodeRun& r, std::string* error) {
    while (!r.decoded.Full()) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        int res = mpg123_decode_frame(r.mh, &num, &audio, &bytes);
        if (res == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(r.mh, &rate, &channels, &encoding);
            if (r.rate > 0) {
                // The stream's format is its first frame's. Damage can pass for a header of
                // another format, also before the stream is known to carry a side stream: its
                // frames are dropped as damage until the stream's own format returns. Only a
                // change that lasts is a stream of another format, which one output cannot hold.
                r.foreign = rate != r.rate || channels != r.channels;
                if (r.foreign) ++r.damaged;
                else r.foreignFrames = 0;
                continue;
            }
            r.rate = int(rate), r.channels = channels;
            continue;
        }
        if (res == MPG123_NEED_MORE || res == MPG123_DONE) return true;
        if (res != MPG123_OK) {
            ++r.damaged;
            if (res == MPG123_ERR) return true;
            continue;
        }
        if (r.foreign) {
            if (++r.foreignFrames > foreignFramesMax) {
                *error = "the MP3 changes its rate or channels inside the stream";
                return false;
            }
            continue;
        }
        DecodedFrame& d = r.decoded.Back();
        d.offset = uint64_t(mpg123_framepos(r.mh));
        d.frames = int(std::min<size_t>(bytes / (2 * size_t(r.channels)), maxFrameSamples));
        std::memcpy(d.pcm, audio, size_t(d.frames) * 2 * size_t(r.channels));
        r.decoded.Push();
    }
    return true;
}

bool Feed(DecodeRun& r, const uint8_t* bytes, uint32_t n, std::string* error) {
    if (n > 0 && mpg123_feed(r.mh, bytes, n) != MPG123_OK) {
        *error = "libmpg123 cannot take the input";
        return false;
    }
    // The walker goes first: libmpg123 holds every byte it has taken, so it can decode each frame
    // the walker gives out, and the two rings fill in step.
    for (uint32_t done = 0;;) {
        if (r.trailing) done = n;
        done += mp3WalkerFeed(&r.walker, bytes + done, n - done);
        TakeWalked(r);
        const uint32_t before = r.walked.count + r.decoded.count;
        if (!TakeDecoded(r, error) || !Pair(r, false, error, done == n)) return false;
        if (done == n && r.walked.count + r.decoded.count >= before) return true;
    }
}

// The end of the input: the last frames, then the engine's filters run out on silence so that
// the output reaches exactly twice the low band's length.
bool End(DecodeRun& r, std::string* error) {
    mp3WalkerFinish(&r.walker);
    TakeWalked(r);
    if (!TakeDecoded(r, error) || !Pair(r, true, error)) return false;
    // A stream that ends before any fat block came: decided on the frames held.
    if (!r.decided && r.undecided.count > 0 && !Settle(r, nullptr, false, error)) return false;
    if (!r.decided) {
        *error = "\"" + r.inName + "\" holds no MP3 frame";
        return false;
    }
    if (!r.combined) return true;
    const long fromLow = (r.engine->Doubling() ? 2 : 1) * r.lowFed;
    r.outLimit = r.fullFrames > 0 && std::abs(r.fullFrames - fromLow) <= 1 ? r.fullFrames : fromLow;
    // The filters run out on silence, past the last block; what is lost from here on is no damage.
    r.blocksLost = uint64_t(r.engine->BlocksLost());
    static const int16_t silence[engineLag * 2] = {};
    if (!Engine(r, silence, engineLag / 2 + 1)) return false;
    for (int made = 1; made > 0 && r.outWritten < r.outLimit;) {
        r.engine->Finish(nullptr, 0, r.out, TessorDecoder::outputCapacity, &made);
        Emit(r, r.out, made);
    }
    return true;
}

}  // namespace

int DecodeOne(const std::string& in, const std::string& out, const DecodeOptions& options, std::string* closing) {
    auto r = std::make_unique<DecodeRun>();
    r->inName = in, r->outName = out, r->format = options.format;
    r->gapFill = options.gapFill;
    std::string error;
    if (!Open(*r, &error)) {
        Say(error);
        return 1;
    }
    static thread_local uint8_t chunk[16384];
    // A read waits until its count is there: from a pipe a few frames at a time, so that the
    // output follows the input closely.
    const uint32_t want = r->inSize >= 0 ? uint32_t(sizeof chunk) : 1024u;
    ProgressBegin("tessor-mp3 dec");
    bool ok = true;
    for (uint32_t n; ok && (n = mp3InputRequest(&r->input, chunk, want)) > 0;) {
        ok = Feed(*r, chunk, n, &error);
        if (r->decided && r->rate > 0)
            ProgressShow(double(r->lowFed) / r->rate, r->inSize > 0 ? double(std::ftell(r->in)) / r->inSize : -1.0);
    }
    ProgressEnd();
    ok = ok && !std::ferror(r->in) && End(*r, &error);
    if (r->refused)
        error = "the side stream is not for the MP3's " + std::to_string(r->channels) + " channel" +
                (r->channels == 1 ? "" : "s") + "; nothing was written";
    if (!ok || !r->pcm->Finish()) {
        Say(error.empty() ? "cannot write \"" + out + "\"" : error);
        r->output.Abandon();
        return 1;
    }
    if (!r->output.Commit(&error)) {
        Say(error);
        return 1;
    }
    const int outRate = r->combined ? r->engine->OutputRate() : r->rate;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: %s, %.1f s at %d Hz", out == "-" ? "standard output" : out.c_str(),
                          r->combined ? "full band" : "plain MP3", double(r->pcm->Frames()) / outRate, outRate);
    if (r->damaged || r->walkErrors || r->cut || r->lostAtStart)
        std::snprintf(line + n, sizeof line - size_t(n), "; damage: %llu frames, %llu blocks lost%s",
                      (unsigned long long)(r->damaged + r->walkErrors), (unsigned long long)r->blocksLost,
                      r->cut ? ", the input is cut short" : "");
    *closing = line;
    return 0;
}
