// twinet: interleaves a tessor side stream with an MP3 stream into one Layer III stream.
#include <csignal>
#include <cstdio>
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
    FILE* out = sameFile ? nullptr : openFile(files.outFile, "wb");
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
    if (ran && !interleave(mp3, ts, out)) failed = true;
    // A read error ends an input as its end does; it must not pass for one.
    if (ran && (std::ferror(ts) || std::ferror(mp3))) {
        std::fprintf(stderr, "Error reading the input files!\n");
        failed = true;
    }
    if (ts) std::fclose(ts);
    if (mp3) std::fclose(mp3);
    // A full disk shows only here: a run whose output did not reach the file has failed.
    bool writeFailed = ran && std::ferror(out);
    if (out && std::fclose(out) != 0) writeFailed = ran;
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
    FILE* ts = mp3 && !sameFile && files.xtsFile[0] ? std::fopen(files.xtsFile, "wb") : nullptr;
    int result = 1;
    if (!mp3) {
        std::fprintf(stderr, "Error opening the mp3 file!\n");
    } else if (sameFile) {
        std::fprintf(stderr, "Error: the output file is one of the input files!\n");
    } else if (!ts) {
        std::fprintf(stderr, "Error opening the output file!\n");
    } else {
        result = extractSideStream(mp3, ts, files.mp3File);
        bool writeFailed = std::ferror(ts) != 0;
        if (std::fclose(ts) != 0) writeFailed = true;
        if (writeFailed) {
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
    int status = dointerleave() == 0 ? 0 : 1;
    // The histogram goes to standard output; a pipe that took none of it is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Error writing the bit-rate histogram!\n");
        status = 1;
    }
    return status;
}
