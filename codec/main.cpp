// The tessor command line: reads the mode and the settings, then runs one driver.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileid.h"
#include "sndread.h"
#include "tessor.h"

namespace {

void PrintHelp(const char* program) {
    std::printf(
        "The Tessor audio extender v1.01, parametric upper-band coding for low-bit-rate MP3.\n"
        "Sinusoids and noise levels describe what the MP3 leaves out.\n"
        "\n"
        "Usage:\n"
        "%s [options] iName oName [tsName]\n"
        "\n"
        "-e\tEncode a PCM to Tessor+PCM files (default=true)\n"
        "-d\tDecode Tessor+PCM files to PCM\n"
        "-g\tDecode: fill the gap a low-rate MP3 leaves under the upper band\n"
        "-r\tResample source data to 32 kHz\n"
        "-R\tDon't resample source data to 32 kHz (default)\n"
        "-u\tWrite 8-bit ULAW AU format (NOT recommended)\n"
        "-w\tWrite 16-bit WAV format (default)\n"
        "-l\tWrite 32-bit WAV format\n"
        "-b band\tLow band for full-rate encoding (-1=half, 0..7=full)\n"
        "-B band\tHigh band (1..7, default=7)\n"
        "-D int\tDelay for interleaving with an mp3 (default=0)\n"
        "-q int\tEncode quant (0 = smallest, 2 = best, default=0)\n"
        "-h\tThis help page\n"
        "iName\tInput file name\n"
        "oName\tOutput file name\n"
        "tsName\tTessor file name. If omitted, standard output/input is\n"
        "\tused for encoding/decoding respectively.\n"
        "\n",
        program);
}

// A decimal number as the C library reads one (white space, sign, digits, then anything);
// values beyond the range of int are held at its ends.
int ToInt(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Opening an output truncates it: refuse, before anything is opened, an output that is an input
// or the other output.
bool OutputsSafe(const char* program, bool decode, const char* iName, const char* oName, const char* tsName) {
    struct Named {
        const char* what;
        const char* name;
        bool output;
        FileId id;
    };
    Named files[3] = {{"input file", iName, false, FileIdOf(iName)},
                      {"output file", oName, true, FileIdOf(oName)},
                      {"Tessor file", tsName, !decode, FileIdOf(tsName)}};
    // Without a name the side stream is standard output or input, which may be redirected to a file.
    if (tsName == nullptr) {
        files[2].name = decode ? "standard input" : "standard output";
        files[2].id = FileIdOfStream(decode ? 0 : 1);
    }
    for (int a = 0; a < 3; a++) {
        for (int b = a + 1; b < 3; b++) {
            if (!files[a].output && !files[b].output) continue;
            if (!SameFile(files[a].id, files[b].id)) continue;
            // The output that would destroy the other file is named first.
            const Named& lost = files[b].output ? files[a] : files[b];
            const Named& writer = files[b].output ? files[b] : files[a];
            std::fprintf(stderr, "%s: The %s \"%s\" and the %s \"%s\" are the same file\n", program,
                         writer.what, writer.name, lost.what, lost.name);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A side stream on a pipe whose reader has gone must fail with a message, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    const char* program = argv[0] ? argv[0] : "tessor";
    bool decode = false;
    bool gapFill = false;  // "-g": the decoder fills the empty top of an MP3's low band
    int outType = fileTypeWav16;
    int resample = 0;  // 1 after "-r", 2 after "-R": the last of the two counts
    int lowBand = -1;
    int highBand = 7;
    int delay = 0;
    int quant = 0;
    const char* iName = nullptr;
    const char* oName = nullptr;
    const char* tsName = nullptr;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        int* value = nullptr;
        if (std::strcmp(a, "-e") == 0 || std::strcmp(a, "-dd") == 0) {
            decode = false;
        } else if (std::strcmp(a, "-d") == 0) {
            decode = true;
        } else if (std::strcmp(a, "-g") == 0) {
            gapFill = true;
        } else if (std::strcmp(a, "-r") == 0) {
            resample = 1;
        } else if (std::strcmp(a, "-R") == 0) {
            resample = 2;
        } else if (std::strcmp(a, "-u") == 0) {
            outType = fileTypeWavUlaw;
        } else if (std::strcmp(a, "-w") == 0) {
            outType = fileTypeWav16;
        } else if (std::strcmp(a, "-l") == 0) {
            outType = fileTypeWav32;
        } else if (std::strcmp(a, "-b") == 0) {
            value = &lowBand;
        } else if (std::strcmp(a, "-B") == 0) {
            value = &highBand;
        } else if (std::strcmp(a, "-D") == 0) {
            value = &delay;
        } else if (std::strcmp(a, "-q") == 0) {
            value = &quant;
        } else if (std::strcmp(a, "-h") == 0) {
            PrintHelp(program);
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                std::fprintf(stderr, "%s: Couldn't write the help text\n", program);
                return 1;
            }
            return 0;
        } else if (iName == nullptr) {
            iName = a;
        } else if (oName == nullptr) {
            oName = a;
        } else if (tsName == nullptr) {
            tsName = a;
        } else {
            std::fprintf(stderr, "%s: File name \"%s\" extraneous\n", program, a);
            return 1;
        }
        if (value != nullptr) {
            if (++i >= argc) {
                std::fprintf(stderr, "A value must follow option \"%s\"\n", a);
                return 1;
            }
            *value = ToInt(argv[i]);
        }
    }

    if (oName == nullptr) {
        std::fprintf(stderr, "%s: You have to define both an input and output name.\n\tTry option \"-h\" for details.\n", program);
        return 1;
    }
    if (!OutputsSafe(program, decode, iName, oName, tsName)) return 1;
    if (decode) return DecodeFile(iName, oName, tsName, outType, gapFill) == 0 ? 0 : 1;
    // "-R" keeps the input rate, as its help line says; only "-r" converts to 32000 Hz.
    int rate = EncodeFile(iName, oName, tsName, outType, resample == 1 ? 1 : 0, lowBand, highBand, quant, delay);
    return rate > 1 ? 0 : 1;
}
