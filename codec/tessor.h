// The encoder and decoder drivers of the codec tool, with their block analysis and synthesis.
#pragma once

// ---------------------------------------------------------------- encoder

// Fills values[0..n-1] with the periodic Blackman window scaled so that its mean is exactly 1.
void BlackmanWindow(double* values, int n);

// Encodes iName into the low band oName and the side stream tsName (standard output when null).
// Returns the output sample rate once the run succeeded, -1 when it failed before or after the
// output header was written, 1 when a delay buffer cannot be allocated. main exits 0 only for a
// result above 1.
int EncodeFile(const char* iName, const char* oName, const char* tsName, int outType,
               int resample, int lowBand, int highBand, int quant, int delay);

// ---------------------------------------------------------------- decoder

// Decodes the low band iName and the side stream tsName (standard input when null) into oName.
// Returns 0 when the run succeeded, 1 otherwise.
int DecodeFile(const char* iName, const char* oName, const char* tsName, int outType);
