// Full-band PCM out: RIFF WAVE with 16-bit, 32-bit or 32-bit float samples, or headerless 16-bit
// PCM. The header is written first with the length expected and patched at the end when the
// output can seek, so that a pipe gets a right header whenever the length is known in advance.
#pragma once

#include <cstdint>
#include <cstdio>

#include "options.h"

class PcmWriter {
public:
    // expectedFrames < 0: unknown (a pipe then gets the largest sizes a header can hold).
    PcmWriter(FILE* out, bool seekable, PcmFormat format, int rate, int channels, long expectedFrames);
    // Writes interleaved 16-bit frames, converted to the output's sample format.
    void Write(const int16_t* pcm, int frames);
    // Patches the sizes (seekable output); false when any write failed.
    bool Finish();
    long Frames() const { return frames_; }

private:
    void Header(long frames);
    FILE* out_;
    bool seekable_;
    PcmFormat format_;
    int rate_, channels_;
    long frames_ = 0, headerFrames_;
    bool ok_ = true;
};
