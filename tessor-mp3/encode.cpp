#include "encode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine.h"
#include "kbpsmap.h"
#include "lamecoder.h"
#include "outfile.h"
#include "packer.h"
#include "progress.h"
#include "sidestream.h"
#include "sndinput.h"

namespace {

void Say(const std::string& message) { std::fprintf(stderr, "tessor-mp3: %s\n", message.c_str()); }

struct EncoderDeleter {
    void operator()(TessorEncoder* e) const { TessorEncoder::Destroy(e); }
};

// One run's parts, made in the order that lets every refusal come before the output exists.
struct EncodeRun {
    SoundInput input;
    std::unique_ptr<TessorEncoder, EncoderDeleter> engine;
    LameCoder lame;
    OutputFile output;
    std::unique_ptr<FramePacker> packer;
    long lowFrames = 0;
    double totalBytes = 0;  // of the whole file, tags included
    int16_t low[TessorEncoder::lowBandCapacity * 2];
};

bool StartEngine(EncodeRun& run, std::string* error) {
    TessorResult r = TessorResult::ok;
    run.engine.reset(TessorEncoder::Create(Mp3EncoderSettings(), &r));
    if (run.engine) r = run.engine->Start(run.input.Rate(), run.input.Channels());
    if (!run.engine || r != TessorResult::ok) {
        *error = std::string("the encoder engine cannot start: ") + TessorResultName(r);
        return false;
    }
    return true;
}

// Moves what the engine has made on: the low band to libmp3lame, its MP3 bytes and the blocks to
// the packer.
bool Drain(EncodeRun& run) {
    int frames = 0;
    while (run.engine->LowBandWaiting() > 0) {
        run.engine->PullLowBand(run.low, TessorEncoder::lowBandCapacity, &frames);
        run.lowFrames += frames;
        if (!run.lame.Encode(run.low, frames)) return false;
        if (!run.packer->PushMp3(run.lame.Bytes(), uint32_t(run.lame.Length()))) return false;
        run.lame.Take();
    }
    while (run.engine->BlockWaiting()) {
        uint8_t block[tsMaxBlock];
        int length = 0;
        run.engine->PullBlock(block, sizeof block, &length);
        run.packer->PushBlock(block, length);
    }
    return true;
}

bool Pump(EncodeRun& run, bool progress, std::string* error) {
    static thread_local int16_t pcm[SoundInput::chunk * 2];
    bool failed = false;
    if (progress) ProgressBegin("tessor-mp3 enc");
    for (int n; (n = run.input.Read(pcm, SoundInput::chunk, &failed)) > 0;) {
        for (int done = 0; done < n;) {
            int taken = 0;
            TessorResult r = run.engine->Push(pcm + done * run.input.Channels(), n - done, &taken);
            done += taken;
            if ((r != TessorResult::ok && r != TessorResult::outputWaiting) || !Drain(run)) {
                *error = std::string("coding failed: ") + TessorResultName(r);
                return false;
            }
        }
        if (progress) ProgressShow(double(run.engine->AnalysisFrames()) / run.input.Rate(), run.input.Fraction());
    }
    if (progress) ProgressEnd();
    if (failed) {
        *error = "the input could not be read to its end";
        return false;
    }
    if (run.engine->Flush() != TessorResult::ok || !Drain(run) || !run.lame.Flush() ||
        !run.packer->PushMp3(run.lame.Bytes(), uint32_t(run.lame.Length()))) {
        *error = "coding failed at the end of the input";
        return false;
    }
    run.lame.Take();
    return true;
}

// One pass over the input into the output, left uncommitted; false after a message.
bool CodeOnce(EncodeRun& run, const std::string& in, const std::string& out, const EncodeOptions& options) {
    std::string error;
    if (!run.input.Open(in, &error) || !StartEngine(run, &error) ||
        !run.lame.Start(options, run.input.Tags(), run.engine->OutputRate(), run.input.Channels(), &error) ||
        !run.output.Open(out, &error)) {
        Say(error);
        return false;
    }
    FILE* f = run.output.Stream();
    const std::string id3v2 = run.lame.Id3v2(), id3v1 = run.lame.Id3v1();
    if (!id3v2.empty()) std::fwrite(id3v2.data(), 1, id3v2.size(), f);
    // The tag frame as it is first written; a file gets the real counts at the end, a stream keeps
    // these, planned from the input's length when it is known.
    uint8_t lameExtension[36];
    FramePacker::Plan plan;
    const long expected = run.input.ExpectedFrames();
    if (expected > 0 && !run.output.Seekable()) {
        const long low = expected / 2, delay = run.lame.Delay();
        // libmp3lame ends with at least one frame of padding behind the delayed low band.
        plan.frames = uint32_t((low + delay + 2 * 576 - 1) / 576);
        plan.fullFrames = uint32_t(expected);
        plan.bytes = uint32_t(double(expected) / run.input.Rate() * run.lame.PlannedKbps(options.kbps) * 125.0);
        run.lame.LameExtension(lameExtension, low, long(plan.frames));
    } else {
        run.lame.LameExtension(lameExtension, 0, 0);
    }
    run.packer = std::make_unique<FramePacker>(f, run.output.Seekable(), uint32_t(1152 / run.engine->BlockLength()),
                                               lameExtension, uint32_t(run.lame.Quality()), plan);
    if (!Pump(run, options.progress, &error)) {
        Say(error);
        return false;
    }
    if (!run.packer->Finish()) {
        Say("libmp3lame's frames could not be walked; nothing was written");
        return false;
    }
    run.lame.LameExtension(lameExtension, run.lowFrames, long(run.packer->Frames()));
    if (plan.frames && plan.frames != run.packer->Frames())
        Say("the input was not as long as its header said: the stream's gapless fields are off");
    run.packer->Close(lameExtension, uint32_t(run.engine->AnalysisFrames()),
                      reinterpret_cast<const uint8_t*>(id3v1.data()), uint32_t(id3v1.size()));
    const FramePacker& p = *run.packer;
    if (p.BlocksDropped() > 0 || p.MainBytesDropped() > 0) {
        Say(std::to_string(p.BlocksDropped()) + " side-stream blocks and " + std::to_string(p.MainBytesDropped()) +
            " MP3 bytes found no room in the frames; use a lower bit rate");
        return false;
    }
    run.totalBytes = double(id3v2.size() + p.Bytes());
    return true;
}

double Seconds(const EncodeRun& run) { return double(run.engine->AnalysisFrames()) / run.input.Rate(); }

// kbit/s of the whole file over the --kbps asked for, beyond the half kbit/s a total may round to;
// 0 when within it or when the MP3 settings are the user's.
double OverBudget(const EncodeRun& run, const EncodeOptions& options) {
    const double seconds = Seconds(run);
    if (options.lameRate || seconds <= 0) return 0;
    return std::max(0.0, 8.0 * run.totalBytes / seconds / 1000 - (options.kbps + 0.5));
}

// Only a regular file can be read again, and only an output not yet in its place can be written
// again (not standard output, a device or a pipe).
bool CanCodeAgain(const std::string& in, const EncodeRun& run) {
    struct stat s;
    return in != "-" && run.output.Rewritable() && stat(in.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// lowered: the low band's rate when the file was coded again (its largest frame when not CBR), else 0.
std::string ClosingLine(const EncodeRun& run, const std::string& out, const EncodeOptions& options,
                        const LowBandSetting& lowered) {
    const double seconds = Seconds(run);
    const FramePacker& p = *run.packer;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: side stream %.0f bit/s", out == "-" ? "standard output" : out.c_str(),
                          seconds > 0 ? 8.0 * double(p.SideBytes()) / seconds : 0.0);
    if (seconds > 0)
        n += std::snprintf(line + n, sizeof line - size_t(n), ", total %.0f bit/s (%.1f s)",
                           8.0 * run.totalBytes / seconds, seconds);
    if (lowered.kbps)
        n += std::snprintf(line + n, sizeof line - size_t(n),
                           ", coded again with the low band at %s%d kbit/s to stay within --kbps %d",
                           lowered.mode == LameMode::cbr ? "" : "up to ",
                           lowered.mode == LameMode::cbr ? lowered.kbps : lowered.maxKbps, options.kbps);
    if (run.input.Converted())
        std::snprintf(line + n, sizeof line - size_t(n), ", converted from %d Hz to %d Hz", run.input.FileRate(),
                      run.input.Rate());
    return line;
}

}  // namespace

int EncodeOne(const std::string& in, const std::string& out, const EncodeOptions& options, std::string* closing) {
    // --kbps is a budget: the low band's rate leaves the side stream 8 kbit/s, which music keeps
    // to; a side stream that takes more (many sweeping tones over noise) has its file coded again
    // with the low band a rate lower, when the input can be read again.
    EncodeOptions o = options;
    LowBandSetting lowered = {};
    auto run = std::make_unique<EncodeRun>();
    for (;;) {
        if (!CodeOnce(*run, in, out, o)) return 1;
        const int lower = OverBudget(*run, options) > 0 && CanCodeAgain(in, *run) ? LowerTotal(o.kbps) : 0;
        if (lower == 0) break;
        o.kbps = lower;
        lowered = LowBandFor(lower);
        run.reset();  // abandons the output written
        run = std::make_unique<EncodeRun>();
    }
    if (const double over = OverBudget(*run, options); over > 0) {
        char text[256];
        std::snprintf(text, sizeof text, "the total is %.1f kbit/s over --kbps %d: the side stream took %.1f kbit/s%s",
                      over + 0.5, options.kbps, 8.0 * double(run->packer->SideBytes()) / Seconds(*run) / 1000,
                      CanCodeAgain(in, *run) ? "" : "; with a file as input and output the low band is coded again "
                                                   "at a lower rate");
        Say(text);
    }
    std::string error;
    if (!run->output.Commit(&error)) {
        Say(error);
        return 1;
    }
    *closing = ClosingLine(*run, out, options, lowered);
    return 0;
}
