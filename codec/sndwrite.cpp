#include "sndwrite.h"

#include <cstdlib>

SampleHeader* WriteSampleHeader(FILE*, int, int, int, int) {
    std::fprintf(stderr, "sample writer not built yet\n");
    std::exit(1);
}

int WriteSamples(const int16_t*, int) { return 0; }

int WriteLSamples(const int32_t*, int) { return 0; }

int WriteSampleFooter() { return 1; }
