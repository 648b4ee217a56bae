// tessor-mp3: a sound file in, one MP3 that carries the side stream out (enc), and full-band PCM
// back from such an MP3 (dec); libmp3lame, libmpg123, libsndfile and libsoxr in one process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    "  -q N         libmp3lame's algorithm quality, 0 (best) .. 9\n"
    "  -m s|j       stereo or joint stereo\n"
    "  --tt --ta --tl --ty --tn --tg --tc TEXT   title, artist, album, year, track, genre, comment\n"
    "  -o DIR       several inputs, each to DIR/NAME.mp3; -j N jobs at once (default: one per core)\n"
    "dec: any MP3 in; full-band PCM out (a plain MP3 decodes as it is).\n"
    "  -w 16-bit WAV (default), -l 32-bit WAV, --float 32-bit float WAV, --raw headerless 16-bit\n";

void PrintClosing(const std::string& line, bool toStdout) {
    if (line.empty()) return;
    std::fprintf(toStdout ? stdout : stderr, "%s\n", line.c_str());
    std::fflush(toStdout ? stdout : stderr);
}

std::string OutputName(const std::string& dir, const std::string& in) {
    std::string leaf = in.substr(in.rfind('/') == std::string::npos ? 0 : in.rfind('/') + 1);
    size_t dot = leaf.rfind('.');
    if (dot != std::string::npos && dot > 0) leaf.resize(dot);
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + leaf + ".mp3";
}

// Several inputs into a folder, `jobs` at a time; the exit status is 1 when any of them failed.
int EncodeMany(const CommandLine& line) {
    EncodeOptions options = line.enc;
    const int jobs = options.jobs > 0 ? options.jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    options.progress = false;
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::mutex printing;
    auto work = [&] {
        for (size_t i; (i = next++) < line.names.size();) {
            std::string closing;
            const std::string& in = line.names[i];
            int status = in == "-" ? 1 : EncodeOne(in, OutputName(options.outDir, in), options, &closing);
            if (in == "-") std::fprintf(stderr, "tessor-mp3: - cannot be one of several inputs\n");
            std::lock_guard<std::mutex> lock(printing);
            if (status != 0) ++failures;
            PrintClosing(closing, true);
        }
    };
    std::vector<std::thread> threads;
    for (int j = 1; j < std::min<int>(jobs, int(line.names.size())); ++j) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    return failures > 0 ? 1 : 0;
}

}  // namespace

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
    RemoveTemporariesOnSignals();
    if (line.command == CommandLine::encode && !line.enc.outDir.empty()) return EncodeMany(line);
    const std::string &in = line.names[0], &out = line.names[1];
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
