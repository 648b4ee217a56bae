#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary names in use, for the signal handler: a fixed table, since the handler may only
// read memory and call unlink.
constexpr int maxTemporaries = 1024;
char temporaries[maxTemporaries][4096];
std::atomic<bool> slotUsed[maxTemporaries];

int Claim(const std::string& name) {
    if (name.size() >= sizeof temporaries[0]) return -1;
    for (int i = 0; i < maxTemporaries; ++i) {
        bool expected = false;
        if (slotUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(temporaries[i], name.c_str(), name.size() + 1);
            return i;
        }
    }
    return -1;
}

void Release(const std::string& name) {
    for (int i = 0; i < maxTemporaries; ++i)
        if (slotUsed[i] && name == temporaries[i]) {
            temporaries[i][0] = '\0';
            slotUsed[i] = false;
            return;
        }
}

extern "C" void OnSignal(int sig) {
    for (int i = 0; i < maxTemporaries; ++i)
        if (slotUsed[i] && temporaries[i][0]) unlink(temporaries[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void RemoveTemporariesOnSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, OnSignal);
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& name, std::string* error) {
    name_ = name;
    if (name == "-") {
        file_ = stdout;
        isStdout_ = true;
        struct stat st;
        seekable_ = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
        return true;
    }
    struct stat st;
    const bool exists = stat(name.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = "\"" + name + "\" is a folder";
        return false;
    }
    // A device, a pipe or /dev/stdout is written directly: a rename onto it would replace the
    // device node or the link itself.
    if (exists && !S_ISREG(st.st_mode)) return OpenDirect(name, error);
    // Through a symbolic link the file it points at is replaced, as writing through it would.
    struct stat link;
    if (exists && lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(name.c_str(), nullptr);
        if (!real) {
            *error = "cannot write \"" + name + "\": " + std::strerror(errno);
            return false;
        }
        name_ = real;
        std::free(real);
    }
    return OpenTemporary(error);
}

bool OutputFile::OpenDirect(const std::string& name, std::string* error) {
    file_ = std::fopen(name.c_str(), "wb");
    if (!file_) {
        *error = "cannot write \"" + name + "\": " + std::strerror(errno);
        return false;
    }
    direct_ = true;
    struct stat st;
    seekable_ = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode) && lseek(fileno(file_), 0, SEEK_CUR) == 0;
    return true;
}

bool OutputFile::OpenTemporary(std::string* error) {
    const std::string& name = name_;
    // Beside OUT, so that the rename stays on one file system; hidden, with a unique ending.
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string pattern = folder + "." + leaf + ".XXXXXX";
    int slot = Claim(pattern);
    int fd = mkstemp(slot >= 0 ? temporaries[slot] : pattern.data());
    if (slot >= 0) pattern = temporaries[slot];
    if (fd < 0) {
        if (slot >= 0) slotUsed[slot] = false;
        *error = "cannot write beside \"" + name + "\": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the output gets the mode a new file would get.
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    fchmod(fd, 0666 & ~mask);
    temp_ = pattern;
    file_ = fdopen(fd, "w+b");
    seekable_ = true;
    return file_ != nullptr;
}

bool OutputFile::Commit(std::string* error) {
    if (!file_) return false;
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    if (isStdout_) {
        file_ = nullptr;
        if (!ok) *error = "cannot write to standard output";
        return ok;
    }
    if (direct_) {
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok) *error = "cannot write \"" + name_ + "\": " + std::strerror(errno);
        return ok;
    }
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (ok && std::rename(temp_.c_str(), name_.c_str()) == 0) {
        Release(temp_);
        temp_.clear();
        return true;
    }
    *error = "cannot write \"" + name_ + "\": " + std::strerror(errno);
    Abandon();
    return false;
}

void OutputFile::Abandon() {
    if (file_ && !isStdout_) std::fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        Release(temp_);
        temp_.clear();
    }
}
