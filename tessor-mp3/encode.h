// The enc command: one sound file in, one combined MP3 out.
#pragma once

#include <string>

#include "options.h"

// Codes `in` into `out` ("-" for standard input or output). Returns the exit status: 0 when the
// output is complete, 1 otherwise (after a message on standard error). `closing` gets the closing
// line.
int EncodeOne(const std::string& in, const std::string& out, const EncodeOptions& options, std::string* closing);
