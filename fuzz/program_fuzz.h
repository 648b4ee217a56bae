// Runs a program's main in the fuzzer's process on fuzzed arguments and two fuzzed input files,
// with the standard streams taken away: standard input reads the second file, standard output
// and standard error go nowhere. Files live in one temporary folder.
//
// Input layout: byte 0 is the argument count (0..7), then that many zero-terminated arguments,
// then two bytes (little-endian) with the length of the first file, the first file, and the
// second file (the rest). An argument "@0".."@8" stands for a path:
//   @0 the first file       @1 out.wav (new)    @2 side.ts (new)   @3 the second file
//   @4 a hard link to @0    @5 /dev/null        @6 the folder      @7 a file in a missing folder
//   @8 /dev/full (every write fails)
// The program runs with the folder as its current directory and any other argument with a '/' is
// not run, so that a fuzzed name can only ever make a file in the folder, emptied after each run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

namespace programfuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// exit() would end the fuzzer; the target links with --wrap=exit and, while the program runs,
// the stand-in throws this instead.
struct Exited {
    int status;
};
inline bool inProgram = false;

struct Folder {
    std::string dir;
    std::string path[9];
};

inline Folder& folder() {
    static Folder f;
    return f;
}

inline void MakeFolder(const char* first, const char* second) {
    Folder& f = folder();
    char pattern[] = "/tmp/main-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    f.dir = pattern;
    f.path[0] = f.dir + "/" + first;
    f.path[1] = f.dir + "/out.wav";
    f.path[2] = f.dir + "/side.ts";
    f.path[3] = f.dir + "/" + second;
    f.path[4] = f.dir + "/link";
    f.path[5] = "/dev/null";
    f.path[6] = f.dir;
    f.path[7] = f.dir + "/missing/file";
    f.path[8] = "/dev/full";
    FILE* in = std::fopen(f.path[0].c_str(), "wb");
    Check(in != nullptr);
    std::fclose(in);
    Check(link(f.path[0].c_str(), f.path[4].c_str()) == 0);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder().dir, ec);
    });
}

// A stream over bytes the caller keeps; it notes when the program closes it.
struct Cookie {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool closed = false;
};

inline ssize_t CookieRead(void* c, char* buf, size_t n) {
    auto* k = static_cast<Cookie*>(c);
    size_t m = std::min(n, k->size - k->pos);
    std::memcpy(buf, k->data + k->pos, m);
    k->pos += m;
    return static_cast<ssize_t>(m);
}

inline ssize_t CookieWrite(void*, const char*, size_t n) { return static_cast<ssize_t>(n); }

inline int CookieClose(void* c) {
    static_cast<Cookie*>(c)->closed = true;
    return 0;
}

inline bool WriteWhole(const std::string& name, const uint8_t* p, size_t n) {
    FILE* f = std::fopen(name.c_str(), "wb");  // keeps the inode, so the link stays a link
    if (!f) return false;
    bool ok = std::fwrite(p, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

inline bool SameContent(const std::string& name, const uint8_t* p, size_t n) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> got(n + 1);
    size_t m = std::fread(got.data(), 1, n + 1, f);
    std::fclose(f);
    return m == n && std::memcmp(got.data(), p, n) == 0;
}

struct Run {
    std::vector<std::string> args;
    const uint8_t* first = nullptr;
    size_t firstSize = 0;
    const uint8_t* second = nullptr;
    size_t secondSize = 0;
};

// False when the input holds too little to make a run of.
inline bool Parse(const uint8_t* data, size_t size, const char* program, Run& run) {
    if (size < 1) return false;
    size_t pos = 1;
    run.args = {program};
    for (int n = data[0] & 7; n > 0; n--) {
        size_t end = pos;
        while (end < size && data[end] != 0) end++;
        if (end >= size) return false;
        std::string a(reinterpret_cast<const char*>(data + pos), end - pos);
        if (a.size() == 2 && a[0] == '@' && a[1] >= '0' && a[1] <= '8') {
            a = folder().path[a[1] - '0'];
        } else if (a.find('/') != std::string::npos) {
            return false;
        }
        run.args.push_back(a);
        pos = end + 1;
    }
    if (pos + 2 > size) return false;
    size_t firstSize = data[pos] | data[pos + 1] << 8;
    pos += 2;
    if (firstSize > size - pos) firstSize = size - pos;
    run.first = data + pos;
    run.firstSize = firstSize;
    run.second = data + pos + firstSize;
    run.secondSize = size - pos - firstSize;
    return true;
}

// Calls programMain with the run's arguments; returns its exit status.
inline int Call(int (*programMain)(int, char**), const Run& run) {
    Folder& f = folder();
    Check(WriteWhole(f.path[0], run.first, run.firstSize));
    Check(WriteWhole(f.path[3], run.second, run.secondSize));
    std::remove(f.path[1].c_str());
    std::remove(f.path[2].c_str());

    std::vector<std::vector<char>> strings;
    std::vector<char*> argv;
    for (const std::string& a : run.args) strings.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    static Cookie in, out, err;
    in = Cookie{run.second, run.secondSize};
    out = Cookie{};
    err = Cookie{};
    const cookie_io_functions_t io{CookieRead, CookieWrite, nullptr, CookieClose};
    FILE* savedIn = stdin;
    FILE* savedOut = stdout;
    FILE* savedErr = stderr;
    stdin = fopencookie(&in, "rb", io);
    stdout = fopencookie(&out, "wb", io);
    stderr = fopencookie(&err, "wb", io);
    Check(stdin && stdout && stderr);
    FILE* mine[3] = {stdin, stdout, stderr};
    Cookie* cookies[3] = {&in, &out, &err};

    const int here = open(".", O_RDONLY | O_DIRECTORY);
    Check(here >= 0 && chdir(f.dir.c_str()) == 0);
    int status;
    inProgram = true;
    try {
        status = programMain(static_cast<int>(argv.size() - 1), argv.data());
    } catch (const Exited& e) {
        status = e.status;
    }
    inProgram = false;
    Check(fchdir(here) == 0);
    close(here);
    for (int i = 0; i < 3; i++)
        if (!cookies[i]->closed) std::fclose(mine[i]);
    stdin = savedIn;
    stdout = savedOut;
    stderr = savedErr;

    // Whatever the run made in the folder goes; the two inputs and the link stay.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir, ec)) {
        const std::string p = entry.path().string();
        if (p != f.path[0] && p != f.path[3] && p != f.path[4]) std::filesystem::remove_all(entry.path(), ec);
    }
    return status;
}

}  // namespace programfuzz

// Include this header in one file only: it defines the stand-in for exit().
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (programfuzz::inProgram) throw programfuzz::Exited{status};
    __real_exit(status);
}
