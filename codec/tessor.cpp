#include "tessor.h"

#include <cmath>
#include <cstdio>

// ---------------------------------------------------------------- encoder

// Periodic form (divided by n, not n - 1); the raw window's mean (0.42 for n = 512) is divided out.
void BlackmanWindow(double* values, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        values[i] = (0.42 - 0.5 * std::cos(i * 6.283185307179586 / n)) +
                    0.08 * std::cos(i * 12.566370614359172 / n);
        sum += values[i];
    }
    const double mean = sum / n;
    for (int i = 0; i < n; i++) values[i] /= mean;
}

int EncodeFile(const char*, const char*, const char*, int, int, int, int, int, int) {
    std::fprintf(stderr, "tessor: the encoder is not built yet\n");
    return -1;
}

// ---------------------------------------------------------------- decoder

int DecodeFile(const char*, const char*, const char*, int) {
    std::fprintf(stderr, "tessor: the decoder is not built yet\n");
    return 1;
}
