// One-line progress indicator on standard error, shown only when standard error is a terminal;
// elsewhere (files, pipes, tests) nothing is printed.
#pragma once

// Starts a run; `label` leads the line.
void ProgressBegin(const char* label);
// Shows the seconds of audio done and, when fraction is 0..1, the percentage; redraws at most
// once per second of audio.
void ProgressShow(double seconds, double fraction);
// Clears the line so that the closing lines start on an empty line.
void ProgressEnd();
