#include "filter.h"

#include <climits>
#include <cstdlib>

double bufH[7][128];
int bufHPos;

// Stubs: pass samples through unchanged until the filters land.
int ClearDecimationFilter() { return 168; }
int DecimationFilterStore(int ch, double*) { return ch; }
double DecimationFilter(int, double*) { return 0.0; }
int ClearInterpolationFilter() { return 68; }
int ClearUpperHalfIntFilter() { return 68; }
int InterpolationFilter(int ch, double*, int) { return ch; }
int UpperHalfIntFilter(int ch, double*, int) { return ch; }
int ClearEightBandFilter() { return 64; }
void EightBandFilter(double*) {}
int Resample48to32(int, double*) { return 1; }
int Resample44to32(int, double*) { return 1; }
int ClearLpFilter(int) { return 50; }
double LpFilter(int, double*) { return 0.0; }

DelayLine* InitDelay(int channels, int delay) {
    if (channels < 1 || delay < 1 || delay > INT_MAX / channels) return nullptr;
    DelayLine* line = static_cast<DelayLine*>(std::calloc(1, sizeof(DelayLine)));
    if (!line) return nullptr;
    line->buffer = static_cast<double*>(std::calloc(static_cast<size_t>(channels) * delay, sizeof(double)));
    if (!line->buffer) {
        std::free(line);
        return nullptr;
    }
    line->total = channels * delay;
    line->channels = channels;
    return line;
}

int FilterDelay(DelayLine* line, double* x, int count) {
    if (count > line->channels) count = line->channels;  // never reach into the next frame
    for (int i = 0; i < count; i++) {
        const double t = x[i];
        x[i] = line->buffer[line->position + i];
        line->buffer[line->position + i] = t;
    }
    line->position += line->channels;
    if (line->position >= line->total) line->position = 0;
    return count;
}

void FreeFilterDelay(DelayLine* line) {
    if (!line) return;
    std::free(line->buffer);
    std::free(line);
}
