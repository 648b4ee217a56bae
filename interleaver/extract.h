// Side-stream extraction: takes the side-stream blocks back out of a combined Layer III stream.
#pragma once
#include <cstdio>

// Writes the blocks that the frames of `mp3` carry behind their main data to `ts`, fill bytes
// dropped. Returns 0, or 1 after a message on stderr (no MP3 stream, no side stream in it, a
// damaged or cut stream). `name` is the MP3 input's name for the messages.
int extractSideStream(FILE* mp3, FILE* ts, const char* name);
