#include "sndread.h"

SampleHeader* ReadSampleHeader(FILE*) {
    std::fprintf(stderr, "sample reader not built yet\n");
    return nullptr;
}

SampleHeader* ReadSampleHeaderMagic(FILE*, unsigned, uint32_t) {
    std::fprintf(stderr, "sample reader not built yet\n");
    return nullptr;
}

int ReadSamples(int16_t*, unsigned) { return 0; }

int ReadLSamples(int32_t*, unsigned) { return 0; }
