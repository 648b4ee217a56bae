// An output that appears only when it is complete: a file is written under a temporary name
// beside OUT and renamed onto it on success, removed otherwise; "-" is standard output, and a
// device or a pipe (/dev/stdout among them) is written directly.
#pragma once

#include <cstdio>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // abandons an output that was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the temporary file beside `name` (or takes standard output for "-"); false with
    // *error set when it cannot be made.
    bool Open(const std::string& name, std::string* error);
    FILE* Stream() const { return file_; }
    bool Seekable() const { return seekable_; }
    // True when the output appears only on Commit, so that a run may be abandoned and written
    // again; false for standard output, a device or a pipe, which are written directly.
    bool Rewritable() const { return !temp_.empty(); }
    // Flushes, closes and renames onto the name; false with *error set (and the temporary file
    // removed) when any write failed.
    bool Commit(std::string* error);
    // Closes and removes the temporary file.
    void Abandon();

private:
    bool OpenDirect(const std::string& name, std::string* error);
    bool OpenTemporary(std::string* error);

    FILE* file_ = nullptr;
    bool isStdout_ = false;
    bool direct_ = false;  // a device or a pipe named on the command line
    bool seekable_ = false;
    std::string name_, temp_;
};

// The temporary files still open, removed by a signal handler; installed once by main.
void RemoveTemporariesOnSignals();
