// One-line progress indicator on standard error, shown only when standard error is a terminal;
// elsewhere (files, pipes, tests) nothing is printed.
#pragma once

// Starts a run; `label` leads the line.
void ProgressBegin(const char* label);
// Shows the seconds of audio done and, when fraction is 0..1, the percentage; redraws at most
// once per second of audio.
void ProgressShow(double seconds, double fraction);
// True when ProgressShow(seconds, ...) would redraw the line: a caller whose fraction costs a
// system call (ftell) asks first instead of paying it for every frame.
bool ProgressDue(double seconds);
// Clears the line so that the closing lines start on an empty line.
void ProgressEnd();
