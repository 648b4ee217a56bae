// Frame interleaving of the side stream into a Layer III stream: the side-stream block scanner, the
// parser's data callback, and the writer of the combined frames with its bit-rate statistics.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ilmp3.h"
#include "tsblock.h"  // tsMaxBlock: the room the caller of readts leaves behind its buffer

// Frames written at each bit-rate index (1..14 used), for the histogram.
extern uint32_t bruse[16];

// Reads one side-stream block into buf. Returns its length (2..63), or 0 at the end of the input
// or after an error (reported on stderr). A fat block sets *blocksPerFrame (2, or 3 for blocks of
// 384 samples); otherwise it keeps its value.
int readts(FILE* ts, uint8_t* buf, uint32_t* blocksPerFrame);
// Puts the scanner back to the start of a stream: the next block must be a fat block.
void readtsReset();

// The parser's data callback on a FILE*: reads up to count bytes, or skips count bytes when
// buffer is null (and then reports count whatever the skip did).
uint32_t request(void* handle, uint8_t* buffer, uint32_t count);

// The whole run: every MP3 frame out with its side-stream blocks behind its main data, then the
// bit-rate histogram to `histogram`. Bytes that are no frames are searched through for the next
// one. False, after a message, when the MP3 was refused: a leading ID3v2 tag longer than the file,
// or no Layer III frame in it (`name` is the MP3 input's name for that message).
bool interleave(FILE* mp3, FILE* ts, FILE* out, FILE* histogram = stdout, const char* name = "");

// Writes one combined frame: the first `carry` bytes of main data, side bytes and 0x55 fill into
// the space the previous frame left, then the new frame. Returns the bytes left free in it.
uint32_t writemp3ts(Mp3Stream* stream, FILE* out, const uint8_t* mainData, uint32_t mainLength,
                    const uint8_t* side, uint32_t sideLength, uint32_t carry);
// Writes count fill bytes 0x55.
void flushmp3ts(FILE* out, uint32_t count);

// Prints the bit-rate histogram of bruse and the average over `frames` frames; version 0 when no
// header was parsed.
void printBitrateHistogram(FILE* out, uint32_t version, uint32_t frames);
