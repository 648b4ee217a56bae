// The encoder's 512-point transform of a real block.
#pragma once

// Transforms 512 real samples in place into X[k] = sum x[n] e^(-2 pi i n k / 512), unscaled, in the
// packed real layout: x[2k] = Re X[k] and x[2k+1] = Im X[k] for k = 1..255, x[0] = Re X[0] and
// x[1] = Re X[256].
void fft512(double* x);
