// Writing PCM sound files (RIFF WAVE, Sun AU, IFF 8SVX, LB16 and raw codings) through one table of
// type codes (SampleFileType, sndread.h). One output at a time: all writer state is module-level.
//
// A cycle: the caller opens a seekable stream in binary mode, calls WriteSampleHeader, writes
// interleaved frames with WriteSamples, calls WriteSampleFooter (which seeks back to patch the
// sizes) and closes the stream itself.
//
// How a caller learns of a failed write (a full disk, /dev/full):
// - WriteSamples / WriteLSamples return 0 when a sample could not be written or the stream holds a
//   write error; the caller should stop writing, report and fail its run.
// - WriteSampleHeader and WriteSampleFooter do not return on failure: they print what failed and
//   "Couldn't write file header. Exiting." / "Couldn't write file footer. Exiting." to standard
//   error and end the process with exit status 1. The footer flushes the stream and checks it for
//   write errors, so data lost in the stream's buffer ends there too, never silently.
// - After a returned footer the data is with the system; the caller's fclose result still counts
//   (non-zero means the file is incomplete).
#pragma once

#include <cstdint>
#include <cstdio>

#include "sndread.h"

// Starts an output of type code fileType; length is samples per channel, -1 when unknown (the
// footer then patches the sizes). Null when channels <= 0.
SampleHeader* WriteSampleHeader(FILE* fp, int fileType, int channels, int sampleRate, int length);

// Writes count samples (whole interleaved frames). 1 when all were written, 0 on a write failure.
int WriteSamples(const int16_t* buf, int count);

// The same with 32-bit sample words as they stand.
int WriteLSamples(const int32_t* buf, int count);

// Completes the file (pad byte, size patches) and flushes it. Returns 1; ends the process with
// exit status 1 when the file cannot be completed.
int WriteSampleFooter();
