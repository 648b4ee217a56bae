// tessor-mp3: a sound file in, one MP3 that carries the side stream out (enc), and full-band PCM
// back from such an MP3 (dec); libmp3lame, libmpg123, libsndfile and libsoxr in one process.
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "decode.h"
#include "fileid.h"
#include "encode.h"
#include "options.h"
#include "outfile.h"

namespace {

const char usage[] =
    "Usage: tessor-mp3 enc [options] IN OUT\n"
    "       tessor-mp3 enc [options] -o DIR IN...\n"
    "       tessor-mp3 dec [options] IN OUT\n"
    "IN and OUT may be - for standard input and output; options may stand anywhere.\n"
    "enc: any sound file libsndfile reads, mono or stereo, in; one MP3 with the side stream out.\n"
    "  --kbps N     total bit rate with the side stream, 24..160 (default 64)\n"
    "  -b N         CBR low band of N kbit/s (8..128); --abr N  ABR; -V Q  VBR quality 0..9.999\n"
    "  -B N         with --abr or -V: the largest frame, N kbit/s (8..128; default 128)\n"
    "  -q N         libmp3lame's algorithm quality, 0 (best) .. 9\n"
    "  -m s|j       stereo or joint stereo\n"
    "  --tt --ta --tl --ty --tn --tg --tc TEXT   title, artist, album, year, track, genre, comment\n"
    "  -o DIR       several inputs, each to DIR/NAME.mp3; -j N jobs at once (default: one per core)\n"
    "dec: any MP3 in; full-band PCM out (a plain MP3 decodes as it is).\n"
    "  -w 16-bit WAV (default), -l 32-bit WAV, --float 32-bit float WAV, --raw headerless 16-bit\n"
    "  --no-gap-fill  leave the span the MP3 left empty under the side stream unfilled\n";

// The closing line goes to standard error when the output itself is on standard output, so that it
// cannot mix with the data. The flush matters for the children of EncodeMany, which end with _exit
// and would lose buffered text.
void PrintClosing(const std::string& line, bool toStdout) {
    if (line.empty()) return;
    std::fprintf(toStdout ? stdout : stderr, "%s\n", line.c_str());
    std::fflush(toStdout ? stdout : stderr);
}

// Drops the folder and the last extension: "music/a.b.wav" with folder "out" gives "out/a.b.mp3".
// A leading dot does not count as an extension, so ".take" becomes ".take.mp3".
std::string OutputName(const std::string& dir, const std::string& in) {
    std::string leaf = in.substr(in.rfind('/') == std::string::npos ? 0 : in.rfind('/') + 1);
    size_t dot = leaf.rfind('.');
    if (dot != std::string::npos && dot > 0) leaf.resize(dot);
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + leaf + ".mp3";
}

// Several inputs into a folder, `jobs` at a time, each in a process of its own (forked, no other
// program started), so that no state of any library is shared between runs. The exit status is 1
// when any of them failed.
int EncodeMany(const CommandLine& line) {
    EncodeOptions options = line.enc;
    // hardware_concurrency may return 0 when the number of cores is unknown; at least one job must
    // run, or the loop below would wait with no child started.
    const int jobs = options.jobs > 0 ? options.jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    options.progress = false;
    std::set<std::string> outputs;
    for (const std::string& in : line.names) {
        // Every name is checked before the first fork, so a clash stops the command with nothing
        // coded. "a/x.wav" and "b/x.flac" clash, since both would become x.mp3 in the folder.
        if (in == "-" || !outputs.insert(OutputName(options.outDir, in)).second) {
            std::fprintf(stderr, "tessor-mp3: \"%s\" cannot be one of several inputs (standard input, or a name "
                         "that another input's output takes)\n", in.c_str());
            return 2;
        }
    }
    // Text still buffered here would be copied into each child and printed again by the child's
    // own flush.
    std::fflush(nullptr);
    int running = 0, failures = 0;
    // Waits for whichever child ends first. A child killed by a signal counts as failed, like one
    // with a nonzero status.
    auto reap = [&] {
        int st = 0;
        if (wait(&st) > 0) {
            --running;
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failures;
        }
    };
    for (const std::string& in : line.names) {
        if (running == jobs) reap();
        pid_t pid = fork();
        if (pid == 0) {
            std::string closing;
            int status = EncodeOne(in, OutputName(options.outDir, in), options, &closing);
            PrintClosing(closing, true);
            // Leaves without running the exit handlers and stdio flushing that belong to the
            // parent.
            _exit(status);
        }
        if (pid < 0) {
            // Without a child there is nothing to wait for, so running stays as it is; the
            // remaining inputs are still tried.
            ++failures;
            continue;
        }
        ++running;
    }
    while (running > 0) reap();
    return failures > 0 ? 1 : 0;
}

}  // namespace

// Exit status 2 means the command line was refused, 1 that the work failed.
int main(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, &line, &error)) {
        std::fprintf(stderr, "tessor-mp3: %s\n%s", error.c_str(), usage);
        return 2;
    }
    if (line.command == CommandLine::help) {
        std::fputs(usage, stdout);
        return 0;
    }
    // Set before any output is opened and before EncodeMany forks, so that the children inherit
    // the handlers.
    RemoveTemporariesOnSignals();
    // This branch must come before names[1] is read: with -o there may be a single name, and only
    // the other form is checked to have two.
    if (line.command == CommandLine::encode && !line.enc.outDir.empty()) return EncodeMany(line);
    const std::string &in = line.names[0], &out = line.names[1];
    // Compares the files rather than the spelling of the names, and does so before the output is
    // opened. "-" names no file and is left out.
    if (in != "-" && out != "-" && SameFile(FileIdOf(in.c_str()), FileIdOf(out.c_str()))) {
        std::fprintf(stderr, "tessor-mp3: the output \"%s\" is the input\n", out.c_str());
        return 1;
    }
    std::string closing;
    int status = line.command == CommandLine::encode ? EncodeOne(in, out, line.enc, &closing)
                                                     : DecodeOne(in, out, line.dec, &closing);
    PrintClosing(closing, out != "-");
    return status;
}
