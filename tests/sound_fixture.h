// Small helpers for tests that make sound files with outside tools (sox, ffmpeg) in a temporary
// directory and look at the bytes of files.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<unsigned char>;

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessor-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs a shell command; returns its exit status, or -1 when it did not exit normally.
inline int Shell(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
}

// Runs a shell command and returns what it printed on standard output.
inline std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A command's exit status (-1 when it did not exit normally) and what it printed on standard
// output and standard error together.
struct Captured {
    int status;
    std::string out;
};

inline Captured Capture(const std::string& cmd) {
    Captured r{-1, ""};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Quotes a word for the shell, whatever it holds.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The parts one after the other; the first n bytes of b.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
inline Bytes Head(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// A figure of a tool's report (tessor-compare's): the number after `label`; NAN when the label
// is missing or no number follows it.
inline double Figure(const std::string& report, const std::string& label) {
    size_t at = report.find(label);
    if (at == std::string::npos) return NAN;
    // A figure the tool could not give ("not found") is no number, not a zero.
    const char* from = report.c_str() + at + label.size();
    char* end = nullptr;
    const double value = std::strtod(from, &end);
    return end == from ? NAN : value;
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Little-endian 32-bit sample words, as "sox ... -t raw -e signed-integer -b 32 -L" writes them.
inline std::vector<int32_t> Words32(const Bytes& b) {
    std::vector<int32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); i++) {
        uint32_t v = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
        w[i] = static_cast<int32_t>(v);
    }
    return w;
}

// Byte-building helpers for hand-made headers.
inline void Tag(Bytes& b, const char* t) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(t[i]));
}
inline void LE16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8 & 0xFF);
}
inline void LE32(Bytes& b, uint32_t v) {
    LE16(b, v & 0xFFFF);
    LE16(b, v >> 16);
}
inline void BE16(Bytes& b, unsigned v) {
    b.push_back(v >> 8 & 0xFF);
    b.push_back(v & 0xFF);
}
inline void BE32(Bytes& b, uint32_t v) {
    BE16(b, v >> 16);
    BE16(b, v & 0xFFFF);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline uint32_t GetLE32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline unsigned GetLE16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t GetBE32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

}  // namespace fixture
