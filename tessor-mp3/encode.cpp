#include "encode.h"

#include <cstdio>
#include <memory>

#include "engine.h"
#include "lamecoder.h"
#include "outfile.h"
#include "packer.h"
#include "progress.h"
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
    int16_t low[TessorEncoder::lowBandCapacity * 2];
};

bool StartEngine(EncodeRun& run, std::string* error) {
    TessorResult r = TessorResult::ok;
    // Delay 0: decoders that take the tag frame's gapless fields give back the low band exactly as
    // the engine made it, and the side stream is lined up with that.
    run.engine.reset(TessorEncoder::Create(TessorEncoderSettings{}, &r));
    if (run.engine) r = run.engine->Start(run.input.Rate(), run.input.Channels());
    if (!run.engine || r != TessorResult::ok) {
        *error = std::string("the encoder engine cannot start: ") + TessorResultName(r);
        return false;
    }
    return true;
}

// Moves what the engine has made on: the low band to libmp3lame, its MP3 bytes and the block to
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
    if (run.engine->BlockWaiting()) {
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

}  // namespace

int EncodeOne(const std::string& in, const std::string& out, const EncodeOptions& options, std::string* closing) {
    auto run = std::make_unique<EncodeRun>();
    std::string error;
    if (!run->input.Open(in, &error) || !StartEngine(*run, &error) ||
        !run->lame.Start(options, run->input.Tags(), run->engine->OutputRate(), run->input.Channels(), &error) ||
        !run->output.Open(out, &error)) {
        Say(error);
        return 1;
    }
    FILE* f = run->output.Stream();
    const std::string id3v2 = run->lame.Id3v2(), id3v1 = run->lame.Id3v1();
    if (!id3v2.empty()) std::fwrite(id3v2.data(), 1, id3v2.size(), f);
    // The tag frame as it is first written; a file gets the real counts at the end, a stream keeps
    // these, planned from the input's length when it is known.
    uint8_t lameExtension[36];
    FramePacker::Plan plan;
    const long expected = run->input.ExpectedFrames();
    if (expected > 0 && !run->output.Seekable()) {
        const long low = expected / 2, delay = run->lame.Delay();
        // libmp3lame ends with at least one frame of padding behind the delayed low band.
        plan.frames = uint32_t((low + delay + 2 * 576 - 1) / 576);
        plan.fullFrames = uint32_t(expected);
        plan.bytes = uint32_t(double(expected) / run->input.Rate() * run->lame.PlannedKbps(options.kbps) * 125.0);
        run->lame.LameExtension(lameExtension, low, long(plan.frames));
    } else {
        run->lame.LameExtension(lameExtension, 0, 0);
    }
    run->packer = std::make_unique<FramePacker>(f, run->output.Seekable(), uint32_t(1152 / run->engine->BlockLength()),
                                                lameExtension, uint32_t(run->lame.Quality()), plan);
    if (!Pump(*run, options.progress, &error)) {
        Say(error);
        return 1;
    }
    if (!run->packer->Finish()) {
        Say("libmp3lame's frames could not be walked; nothing was written");
        return 1;
    }
    run->lame.LameExtension(lameExtension, run->lowFrames, long(run->packer->Frames()));
    if (plan.frames && plan.frames != run->packer->Frames())
        Say("the input was not as long as its header said: the stream's gapless fields are off");
    run->packer->Close(lameExtension, uint32_t(run->engine->AnalysisFrames()), reinterpret_cast<const uint8_t*>(id3v1.data()), uint32_t(id3v1.size()));
    const FramePacker& p = *run->packer;
    if (p.BlocksDropped() > 0 || p.MainBytesDropped() > 0) {
        Say(std::to_string(p.BlocksDropped()) + " side-stream blocks and " + std::to_string(p.MainBytesDropped()) +
            " MP3 bytes found no room in the frames; use a lower bit rate");
        return 1;
    }
    const double totalBytes = double(id3v2.size() + p.Bytes());
    if (!run->output.Commit(&error)) {
        Say(error);
        return 1;
    }
    const double seconds = double(run->engine->AnalysisFrames()) / run->input.Rate();
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: side stream %.0f bit/s", out == "-" ? "standard output" : out.c_str(),
                          seconds > 0 ? 8.0 * double(p.SideBytes()) / seconds : 0.0);
    if (seconds > 0)
        n += std::snprintf(line + n, sizeof line - size_t(n), ", total %.0f bit/s (%.1f s)", 8.0 * totalBytes / seconds,
                           seconds);
    if (run->input.Converted())
        std::snprintf(line + n, sizeof line - size_t(n), ", converted from %d Hz to %d Hz", run->input.FileRate(),
                      run->input.Rate());
    *closing = line;
    return 0;
}
