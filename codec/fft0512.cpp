#include "fft0512.h"

void fft512(double* x) {
    // Stub until the transform lands: leaves the input unchanged.
    (void)x;
}
