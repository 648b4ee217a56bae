#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace {

struct Progress {
    bool active = false;
    const char* label = "";
    long shown = -1;  // whole seconds on the line
    int width = 0;    // characters on the line
} progress;

}  // namespace

void ProgressBegin(const char* label) {
    progress = Progress{};
    progress.active = isatty(fileno(stderr)) != 0;
    progress.label = label;
}

bool ProgressDue(double seconds) { return progress.active && long(seconds) != progress.shown; }

void ProgressShow(double seconds, double fraction) {
    if (!ProgressDue(seconds)) return;
    progress.shown = long(seconds);
    // The line ends in a carriage return: any message printed meanwhile overwrites it.
    int n = fraction >= 0 && fraction <= 1
                ? std::fprintf(stderr, "%s: %ld s (%d%%)\r", progress.label, progress.shown, int(fraction * 100))
                : std::fprintf(stderr, "%s: %ld s\r", progress.label, progress.shown);
    if (n > progress.width) progress.width = n;
}

void ProgressEnd() {
    if (progress.active && progress.width > 0) std::fprintf(stderr, "%*s\r", progress.width, "");
    progress = Progress{};
}
