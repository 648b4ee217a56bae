// The codec's transforms: the encoder's 512-point transform of a real block, and the 256-point
// complex transform of the decoder's gap filling.
#pragma once

// Transforms 512 real samples in place into X[k] = sum x[n] e^(-2 pi i n k / 512), unscaled, in the
// packed real layout: x[2k] = Re X[k] and x[2k+1] = Im X[k] for k = 1..255, x[0] = Re X[0] and
// x[1] = Re X[256].
void fft512(double* x);

// Transforms 256 complex values (re[k], im[k]) in place into X[k] = sum x[n] e^(-2 pi i n k / 256),
// unscaled, in natural order. With the two arrays passed the other way round it is the backward
// transform: fft256(im, re) leaves sum x[k] e^(+2 pi i n k / 256) in (re, im).
void fft256(double* re, double* im);
