// The encoder and decoder drivers of the codec tool.
#pragma once

// Encodes iName into the low band oName and the side stream tsName (standard output when null).
// Returns the output sample rate once the output header is written, -1 when the run stopped
// before that, 1 when a delay buffer cannot be allocated.
int EncodeFile(const char* iName, const char* oName, const char* tsName, int outType,
               int resample, int lowBand, int highBand, int quant, int delay);

// Decodes the low band iName and the side stream tsName (standard input when null) into oName.
// Returns 0 once the output header is written, 1 otherwise.
int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType);
