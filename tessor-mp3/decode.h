// The dec command: an MP3 in, full-band PCM out (or the plain decode of an MP3 without a side
// stream).
#pragma once

#include <string>

#include "options.h"

// Decodes `in` into `out` ("-" for standard input or output). Returns the exit status: 0 when the
// output is complete, 1 otherwise (after a message on standard error). `closing` gets the closing
// line.
int DecodeOne(const std::string& in, const std::string& out, const DecodeOptions& options, std::string* closing);
