/*
 * Turns argv into a CommandLine, reading from left to right and stopping at the first refusal.
 * ParseCommandLine hands each option to the parser of the chosen command, which stores the setting
 * and returns how many arguments it used; everything else is collected as a file name. The number
 * of names is checked last, because it depends on whether -o was given. A refusal travels back as
 * one message in *error, and nothing is printed here.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Bit rates of a half-rate (MPEG-2 and 2.5) Layer III frame, kbit/s.
constexpr int lowRates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// lame options that tessor-mp3 sets itself, because they would change the low band's rate or
// channel count or the band it covers, with what to use instead.
struct Refused {
    const char* option;
    // Follows the option's name in the message, so it begins with a verb.
    const char* why;
};
constexpr Refused refusedOptions[] = {
    {"--resample", "would resample the low band, whose rate is half the input's: the upper band would be lost; "
                   "convert the input instead (any rate is converted to 44100 or 48000 Hz)"},
    {"-s", "would set the low band's rate, which is half the input's"},
    {"--lowpass", "would cut the low band below its upper edge and leave a hole under the side stream; "
                  "tessor-mp3 sets the low-pass to the low band's edge"},
    {"--highpass", "would change the band the low band covers"},
    {"-a", "would code a stereo input as a mono MP3 without the upper band of the second channel; "
           "make the input mono instead"},
    {"-t", "would drop the tag frame that carries the gapless fields"},
    {"--nores", "would leave frames no reservoir to carry the side stream"},
    {"-F", "would force every frame to the minimum bit rate, with no room for the side stream"},
    {"--freeformat", "gives frames that cannot carry a side stream; use --kbps or -b"},
    {"--mp3input", "takes an MP3 as input; decode it first"},
    {"-r", "reads headerless PCM; give a sound file (WAV, FLAC, AIFF, ...)"},
    {"-x", "swaps the byte order of the low band, which tessor-mp3 makes itself"},
};

// Accepts only a whole decimal number within the range and leaves *value alone otherwise. A null
// text, which stands for a missing value, fails like an empty one, so callers need no check of
// their own.
bool ParseInt(const char* text, int low, int high, int* value) {
    if (!text || !*text) return false;
    // strtol reports overflow through errno but never clears it, so an old error would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // *end is the first character not read: "12x" stops at the x and is refused. The range check
    // also ensures that the long fits an int.
    if (errno || *end || v < low || v > high) return false;
    *value = int(v);
    return true;
}

bool ParseReal(const char* text, double low, double high, double* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Written as a negated "inside the range" because comparisons with NaN are false: "nan" is
    // refused here, while a test for below or above would let it pass. Overflow gives an infinity,
    // which is out of range too.
    if (*end || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

bool LowRate(int kbps) {
    for (int r : lowRates)
        if (r == kbps) return true;
    return false;
}

// Returns the address of the field inside `e` that the option sets, or null when it is no tag
// option, so that one branch in ParseEncodeOption serves all seven.
std::string* TagField(EncodeOptions& e, const char* option) {
    struct Field {
        const char* option;
        std::string EncodeOptions::*field;
    };
    static const Field fields[] = {
        {"--tt", &EncodeOptions::title}, {"--ta", &EncodeOptions::artist}, {"--tl", &EncodeOptions::album},
        {"--ty", &EncodeOptions::year},  {"--tn", &EncodeOptions::track},  {"--tg", &EncodeOptions::genre},
        {"--tc", &EncodeOptions::comment},
    };
    for (const Field& f : fields)
        if (std::strcmp(f.option, option) == 0) return &(e.*f.field);
    return nullptr;
}

// One option of enc with its value (null when none followed). Returns 0 when it is not an enc
// option, 1 for an option alone, 2 for an option with its value, -1 for a refusal.
int ParseEncodeOption(EncodeOptions& e, const char* o, const char* value, std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = why;
        return -1;
    };
    std::string opt = o;
    if (std::string* field = TagField(e, o)) {
        // The next argument is the text whatever it looks like, even with a leading dash. An empty
        // text is stored, but SetTags treats it as not given and keeps the input's own tag.
        if (!value) return fail(opt + " needs a text");
        *field = value;
        return 2;
    }
    if (opt == "--kbps") {
        if (!ParseInt(value, 24, maxFrameKbps, &e.kbps))
            return fail("--kbps takes the total bit rate in kbit/s, 24 to 160 (the side stream included)");
        // --kbps and the group -b, --abr and -V exclude each other, and the later one wins: "-b 64
        // --kbps 96" uses the table row for 96, the reverse order CBR at 64.
        e.lameRate = false;
        return 2;
    }
    if (opt == "-b" || opt == "--abr") {
        int kbps = 0;
        bool cbr = opt == "-b";
        // Rates fail in two steps so that each gets the fitting reason. -b 60 is no frame rate and
        // stops here; -b 144 is one, and -b 200 lies above them all, so both go on to the check
        // for room. --abr 60 is fine, because an average need not be a frame rate. The message may
        // meet a null value, hence the fallback text.
        if (!ParseInt(value, 1, 100000, &kbps) || (cbr && !LowRate(kbps) && kbps <= maxFrameKbps) ||
            kbps < minLowKbps)
            return fail(opt + " " + (value ? value : "") +
                        ": the low band is an MP3 at half the input's rate (MPEG-2), whose frames have 8, 16, 24, "
                        "32, 40, 48, 56, 64, 80, 96, 112, 128, 144 or 160 kbit/s");
        // `value` cannot be null from here on, since ParseInt has accepted it.
        if (kbps > maxLowKbps)
            return fail(opt + " " + value +
                        " would leave frames no room for the side stream: a half-rate MP3 frame holds at most 160 "
                        "kbit/s and the side stream needs up to 32 beside it; use " + opt + " 128 or less, or --kbps");
        e.lameRate = true;
        e.mode = cbr ? LameMode::cbr : LameMode::abr;
        e.bitrate = kbps;
        return 2;
    }
    if (opt == "-B") {
        int kbps = 0;
        // The same two steps as for -b: -B 100 stops here as no frame rate, -B 192 at the check
        // for room.
        if (!ParseInt(value, 1, 100000, &kbps) || (!LowRate(kbps) && kbps <= maxFrameKbps))
            return fail("-B " + std::string(value ? value : "") +
                        ": the largest frame of ABR or VBR is one of the half-rate MP3 rates 8, 16, 24, 32, 40, 48, "
                        "56, 64, 80, 96, 112 or 128 kbit/s");
        if (kbps > maxLowKbps)
            return fail("-B " + std::string(value) +
                        " would leave frames no room for the side stream: a half-rate MP3 frame holds at most 160 "
                        "kbit/s and the side stream needs up to 32 beside it; use -B 128 or less");
        // lameRate is left alone, so -B by itself does not replace the --kbps row: Setting reads
        // maxBitrate only after -b, --abr or -V, and CBR then ignores it.
        e.maxBitrate = kbps;
        return 2;
    }
    if (opt == "-V") {
        if (!ParseReal(value, 0, 9.999, &e.vbrQuality)) return fail("-V takes a VBR quality from 0 (best) to 9.999");
        // As with -b and --abr, the last of the three decides the mode.
        e.lameRate = true;
        e.mode = LameMode::vbr;
        return 2;
    }
    if (opt == "-q") {
        if (!ParseInt(value, 0, 9, &e.quality)) return fail("-q takes an algorithm quality from 0 (best) to 9");
        return 2;
    }
    if (opt == "-m") {
        // The whole value is compared, so "stereo" is refused rather than cut to its first letter.
        if (!value || (std::strcmp(value, "s") != 0 && std::strcmp(value, "j") != 0))
            return fail(std::string("-m ") + (value ? value : "") +
                        ": only -m s (stereo) and -m j (joint stereo) keep both channels of the low band; a mono "
                        "input gives a mono MP3 by itself");
        e.stereoMode = value[0];
        return 2;
    }
    if (opt == "-o") {
        if (!value) return fail("-o needs a folder");
        // A folder name that is not empty is what switches the command to several inputs.
        e.outDir = value;
        return 2;
    }
    if (opt == "-j") {
        if (!ParseInt(value, 1, 1024, &e.jobs)) return fail("-j takes a number of jobs, 1 to 1024");
        return 2;
    }
    // Reached only by options not handled above; a match gives the reason instead of the plain
    // "unknown option" message.
    for (const Refused& r : refusedOptions)
        if (opt == r.option) return fail(opt + " " + r.why);
    return 0;
}

// Uses the same return values as ParseEncodeOption, but no option here takes a value, so the
// result is 0 or 1. Of several format options the last one counts.
int ParseDecodeOption(DecodeOptions& d, const char* o) {
    std::string opt = o;
    if (opt == "-l") d.format = PcmFormat::wav32;
    else if (opt == "--float") d.format = PcmFormat::wavFloat;
    else if (opt == "--raw") d.format = PcmFormat::raw16;
    else if (opt == "-w") d.format = PcmFormat::wav16;
    else if (opt == "--no-gap-fill") d.gapFill = false;
    else return 0;
    return 1;
}

}  // namespace

// On false, *line may be partly filled and should not be used.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error) {
    *line = CommandLine{};
    if (argc < 2) {
        *error = "no command";
        return false;
    }
    std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        line->command = CommandLine::help;
        return true;
    }
    if (command != "enc" && command != "dec") {
        *error = "unknown command \"" + command + "\" (enc or dec)";
        return false;
    }
    line->command = command == "enc" ? CommandLine::encode : CommandLine::decode;
    bool namesOnly = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        // "-" alone is standard input or output; "--" ends the options.
        if (namesOnly || a[0] != '-' || a[1] == '\0') {
            // An empty argument counts as a name too, since its first character is not a dash.
            line->names.push_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            namesOnly = true;
            continue;
        }
        // Help wins at once, without looking at later arguments or the number of names. An error
        // further left has already been returned, and "--tt -h" never gets here because -h is then
        // the title.
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            line->command = CommandLine::help;
            return true;
        }
        // Only a look ahead: whether the next argument is really used up depends on the parser's
        // result.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        int used = line->command == CommandLine::encode ? ParseEncodeOption(line->enc, a, value, error)
                                                        : ParseDecodeOption(line->dec, a);
        if (used < 0) return false;
        if (used == 0) {
            *error = "unknown " + command + " option \"" + std::string(a) + "\"";
            return false;
        }
        // The loop itself moves past the option, so only a value needs an extra step: 2 skips one
        // more argument, 1 none.
        i += used - 1;
    }
    // Decided after the loop because -o may stand behind the names. Without it, exactly two names
    // are required, which main relies on when it reads names[0] and names[1].
    bool many = line->command == CommandLine::encode && !line->enc.outDir.empty();
    if (many ? line->names.empty() : line->names.size() != 2) {
        *error = many ? "-o DIR needs at least one input" : "give IN and OUT (or several inputs with -o DIR)";
        return false;
    }
    return true;
}
