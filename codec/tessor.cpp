#include "tessor.h"

#include <cstdio>

// ---------------------------------------------------------------- encoder

int EncodeFile(const char*, const char*, const char*, int, int, int, int, int, int) {
    std::fprintf(stderr, "tessor: the encoder is not built yet\n");
    return -1;
}

// ---------------------------------------------------------------- decoder

int DecodeFile(const char*, const char*, const char*, int) {
    std::fprintf(stderr, "tessor: the decoder is not built yet\n");
    return 1;
}
