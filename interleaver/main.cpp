// twinet: interleaves a tessor side stream with an MP3 stream into one Layer III stream.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract.h"
#include "fileid.h"
#include "interleave.h"
#include "tags.h"

namespace {

// The file names as found in the argument vector; the inputs default to what the encoder
// pipeline leaves behind. A null name (an option given last, or no -of) fails to open.
struct Files {
    const char* mp3File = "tessor.temp.wav.mp3";
    const char* tsFile = "tessor.temp.ts";
    const char* outFile = nullptr;
    const char* xtsFile = nullptr;  // -xts: extract the side stream of mp3File into this file
    bool tsNamed = false;           // -ints was given: that file must survive an extraction too
} files;

FILE* openFile(const char* name, const char* mode) {
    return name ? std::fopen(name, mode) : nullptr;
}

// The interleaver's three streams get buffers larger than stdio's usual 4 KiB: a sixteenth of the
// system calls for reading and writing whole files.
constexpr size_t streamBufferSize = 1 << 16;
char streamBuffers[3][streamBufferSize];

void setStreamBuffer(FILE* f, int i) {
    if (f) std::setvbuf(f, streamBuffers[i], _IOFBF, streamBufferSize);
}

// True when name is the regular file already open as `in` (also through another name or a link).
bool isSameFile(const char* name, FILE* in) { return in && SameFile(FileIdOf(name), FileIdOfStream(fileno(in))); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the file `named` is the one on standard output (/dev/stdout, or the file it is
// redirected to).
bool isStandardOutput(const struct stat& named) {
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && sameFile(named, out);
}

// The output of a run. A regular file is written under a temporary name beside it and renamed
// over it when the run succeeds, so that a failed run leaves no file behind and an older file of
// that name as it was. Standard output, a pipe or a device is written directly.
struct Output {
    FILE* file = nullptr;
    char temp[PATH_MAX + 8] = "";  // the temporary name; empty when written directly
    char target[PATH_MAX] = "";    // the name it gets on success
    bool created = false;          // written directly into a file that did not exist before
    bool toStdout = false;         // the output is standard output
};

// Creates the temporary file beside o->target with the mode that opening the target would give.
FILE* openTemporary(Output* o, const struct stat* existing) {
    if (std::snprintf(o->temp, sizeof o->temp, "%s.XXXXXX", o->target) >= int(sizeof o->temp)) {
        o->temp[0] = '\0';
        return nullptr;
    }
    int fd = mkstemp(o->temp);
    if (fd < 0) {
        o->temp[0] = '\0';
        return nullptr;
    }
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = existing ? existing->st_mode & 07777 : 0666 & ~mask;
    FILE* f = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        close(fd);
        unlink(o->temp);
        o->temp[0] = '\0';
    }
    return f;
}

FILE* openOutput(Output* o, const char* name) {
    *o = Output{};
    if (!name || !name[0]) return nullptr;
    struct stat st, link;
    bool exists = stat(name, &st) == 0;
    o->toStdout = exists && isStandardOutput(st);
    if (exists && (!S_ISREG(st.st_mode) || o->toStdout)) return o->file = std::fopen(name, "wb");
    // Through a symbolic link the file it points at is replaced, as writing through it would.
    bool linked = lstat(name, &link) == 0 && S_ISLNK(link.st_mode);
    bool named = linked ? exists && realpath(name, o->target) != nullptr
                        : std::snprintf(o->target, sizeof o->target, "%s", name) < int(sizeof o->target);
    if (named) o->file = openTemporary(o, exists ? &st : nullptr);
    // A directory that takes no new file may still hold a writable one: write it directly, and
    // remove it after a failure when it is new.
    if (!o->file) {
        o->file = std::fopen(name, "wb");
        o->created = o->file && !exists && !linked;
        if (o->created) std::snprintf(o->target, sizeof o->target, "%s", name);
    }
    return o->file;
}

// Closes the output; false when its bytes did not all reach the file. The temporary file becomes
// the target when the run succeeded and is removed otherwise.
bool closeOutput(Output* o, bool succeeded) {
    if (!o->file) return true;
    bool written = std::ferror(o->file) == 0;
    if (std::fclose(o->file) != 0) written = false;
    o->file = nullptr;
    bool keep = succeeded && written;
    if (o->temp[0]) {
        if (keep && std::rename(o->temp, o->target) != 0) written = false, keep = false;
        if (!keep) unlink(o->temp);
    } else if (o->created && !keep) {
        unlink(o->target);
    }
    return written;
}

}  // namespace

int chkArgs(int argc, char** argv) {
    xingWanted = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            std::printf("-ints <tessor file>\n");
            std::printf("-inmp3 <mp3 file>\n");
            std::printf("-of <output file>\n");
            return 1;
        }
        // The value is the next argument, whatever it is; argv[argc] is null, so an option given
        // last leaves its file without a name.
        if (std::strcmp(arg, "-ints") == 0) {
            files.tsFile = argv[++i];
            files.tsNamed = true;
        } else if (std::strcmp(arg, "-inmp3") == 0) {
            files.mp3File = argv[++i];
        } else if (std::strcmp(arg, "-of") == 0) {
            files.outFile = argv[++i];
        } else if (std::strcmp(arg, "-xts") == 0) {
            // Null when given last: the extraction then fails to open its output.
            files.xtsFile = argv[++i] ? argv[i] : "";
        } else if (std::strcmp(arg, "-xing") == 0) {
            xingWanted = true;
        }
        // Any other option is skipped on its own.
    }
    if (argc > 1) return 0;
    std::printf("Interleaves a tessor stream with an mp3 stream.\n");
    std::printf("Usage: twinet <args>\n");
    std::printf("  -ints <tessor file>\n");
    std::printf("  -inmp3 <mp3 file>\n");
    std::printf("  -of <output file> (required)\n");
    std::printf("  -xing (write a VBR header frame; always when the mp3 file has a tag frame)\n");
    std::printf("  -xts <tessor file> (extract the tessor stream of -inmp3; no -of)\n");
    return 1;
}

int dointerleave() {
    FILE* ts = openFile(files.tsFile, "rb");
    FILE* mp3 = openFile(files.mp3File, "rb");
    // Opening the output truncates it, so it must not be one of the inputs.
    bool sameFile = isSameFile(files.outFile, ts) || isSameFile(files.outFile, mp3);
    Output output;
    FILE* out = sameFile ? nullptr : openOutput(&output, files.outFile);
    bool failed = false;
    if (!ts || !mp3) {
        std::fprintf(stderr, "Error opening temporary files!\n");
        failed = true;
    }
    if (sameFile) {
        std::fprintf(stderr, "Error: the output file is one of the input files!\n");
        failed = true;
    } else if (!out) {
        std::fprintf(stderr, "Error opening the output file!\n");
        failed = true;
    }
    bool ran = !failed;
    if (ran) {
        setStreamBuffer(mp3, 0);
        setStreamBuffer(ts, 1);
        setStreamBuffer(out, 2);
    }
    // An output on standard output takes no histogram: it goes to standard error then.
    if (ran && !interleave(mp3, ts, out, output.toStdout ? stderr : stdout, files.mp3File)) failed = true;
    // A read error ends an input as its end does; it must not pass for one.
    if (ran && (std::ferror(ts) || std::ferror(mp3))) {
        std::fprintf(stderr, "Error reading the input files!\n");
        failed = true;
    }
    if (ts) std::fclose(ts);
    if (mp3) std::fclose(mp3);
    // The histogram goes to standard output; a pipe that took none of it fails the run too, and
    // then the output is not kept either.
    if (ran && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        std::fprintf(stderr, "Error writing the bit-rate histogram!\n");
        failed = true;
    }
    // A full disk shows only here: a run whose output did not reach the file has failed.
    bool writeFailed = !closeOutput(&output, !failed) && ran;
    if (writeFailed) {
        std::fprintf(stderr, "Error writing the output file!\n");
        failed = true;
    }
    return failed ? 1 : 0;
}

// -xts: the side stream that a combined file carries, back into a file of its own.
int doextract() {
    FILE* mp3 = openFile(files.mp3File, "rb");
    FILE* namedTs = files.tsNamed ? openFile(files.tsFile, "rb") : nullptr;
    bool sameFile = mp3 && (isSameFile(files.xtsFile, mp3) || isSameFile(files.xtsFile, namedTs));
    if (namedTs) std::fclose(namedTs);
    Output output;
    FILE* ts = mp3 && !sameFile ? openOutput(&output, files.xtsFile) : nullptr;
    int result = 1;
    if (!mp3) {
        std::fprintf(stderr, "Error opening the mp3 file!\n");
    } else if (sameFile) {
        std::fprintf(stderr, "Error: the output file is one of the input files!\n");
    } else if (!ts) {
        std::fprintf(stderr, "Error opening the output file!\n");
    } else {
        result = extractSideStream(mp3, ts, files.mp3File);
        if (!closeOutput(&output, result == 0)) {
            std::fprintf(stderr, "Error writing the output file!\n");
            result = 1;
        }
    }
    if (mp3) std::fclose(mp3);
    return result;
}

int main(int argc, char** argv) {
    // An output on a pipe whose reader has gone must fail with a message, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    if (chkArgs(argc, argv) != 0) return 1;
    if (files.xtsFile) return doextract();
    return dointerleave() == 0 ? 0 : 1;
}
