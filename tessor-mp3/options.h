// The command line of tessor-mp3: two commands, options before or after the file names, and the
// checks that refuse a setting before anything is written.
#pragma once

#include <string>
#include <vector>

// How the low band is coded by libmp3lame.
enum class LameMode { abr, cbr, vbr };

struct EncodeOptions {
    int kbps = 64;              // total bit rate asked for with --kbps (or the default)
    bool lameRate = false;      // -b, --abr or -V given: the MP3 settings are the user's
    LameMode mode = LameMode::abr;
    int bitrate = 0;            // kbit/s of -b or --abr
    double vbrQuality = 4;      // -V
    int maxBitrate = 0;         // -B: the largest frame of ABR and VBR; 0: maxLowKbps
    int quality = -1;           // -q 0..9; -1: libmp3lame's default
    char stereoMode = 0;        // -m s|j; 0: libmp3lame's choice
    // --tt --ta --tl --ty --tn --tg --tc: set over the input's own tags; empty: not given.
    std::string title, artist, album, year, track, genre, comment;
    std::string outDir;         // -o DIR: several inputs, each OUT named after its input
    int jobs = 0;               // -j N; 0: one per core
    bool progress = true;       // not an option: off while several jobs run
};

enum class PcmFormat { wav16, wav32, wavFloat, raw16 };

struct DecodeOptions {
    PcmFormat format = PcmFormat::wav16;
    bool gapFill = true;  // --no-gap-fill: leave the MP3's empty top under the side stream as it is
};

struct CommandLine {
    enum Command { none, help, encode, decode } command = none;
    EncodeOptions enc;
    DecodeOptions dec;
    std::vector<std::string> names;  // IN OUT, or (with -o) the inputs
};

// Parses argv; on a refusal returns false with the reason in *error (one line, no program name).
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error);

// The smallest and largest MP3 bit rates a low band may take so that the side stream still fits
// beside it: the largest half-rate (MPEG-2) frame holds 160 kbit/s, and the side stream needs up to
// 32 kbit/s at its busiest.
constexpr int minLowKbps = 8;
constexpr int maxLowKbps = 128;
constexpr int maxFrameKbps = 160;
