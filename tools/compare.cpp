// tessor-compare: how well a decoded file gives the original its upper band back.
//
// Aligns the decoded file with the original on the whole band (where the MP3 keeps the waveform),
// then compares, block by block, the energy of the eight bands of the upper half of the spectrum
// and of the band just below it (0.17 to 0.25 of the rate, where an MP3 encoder's low-pass would
// leave a hole). Optionally reports the side stream's share of the bit rate, measures how far the
// rebuilt upper band's envelope lags the low band, and draws the spectrograms with sox.
//
// Both files are streamed in blocks; only the first seconds are held for the alignment and a
// bounded number of envelope values for the lag measurement.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int maxChannels = 2;
constexpr int bandCount = 8;           // the upper half in eight bands of rate/32
constexpr size_t alignLength = 1 << 16;  // samples of each file used to find the delay
constexpr int envelopeHop = 32;        // samples per envelope value of the lag measurement
constexpr size_t envelopeCap = 1 << 16;  // envelope values kept (about 47 s at 44100 Hz)
constexpr int envelopeMaxLag = 160;    // hops searched either way (5120 samples)
constexpr int spectrumSize = 1024;     // window over one block and half its neighbours

const double pi = std::acos(-1.0);

// ---- Sound files ------------------------------------------------------------------------------

struct WavReader {
    FILE* f = nullptr;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    int format = 0;  // 1 PCM, 3 float
    uint64_t framesLeft = 0;
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool openWav(WavReader& w, const char* name) {
    w.f = std::fopen(name, "rb");
    if (!w.f) {
        std::fprintf(stderr, "tessor-compare: cannot open \"%s\"\n", name);
        return false;
    }
    uint8_t head[12];
    if (std::fread(head, 1, 12, w.f) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "tessor-compare: \"%s\" is not a RIFF WAVE file\n", name);
        return false;
    }
    bool haveFormat = false;
    for (;;) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, 8, w.f) != 8) break;
        uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= 64) {
            uint8_t fmt[64];
            if (std::fread(fmt, 1, size + (size & 1), w.f) != size + (size & 1)) break;
            w.format = le16(fmt);
            if (w.format == 0xFFFE && size >= 26) w.format = le16(fmt + 24);  // extensible
            w.channels = le16(fmt + 2);
            w.rate = int(le32(fmt + 4));
            w.bits = le16(fmt + 14);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
            bool pcm = w.format == 1 && (w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32);
            bool flt = w.format == 3 && w.bits == 32;
            if ((!pcm && !flt) || w.channels < 1 || w.channels > maxChannels || w.rate <= 0) {
                std::fprintf(stderr, "tessor-compare: \"%s\": unsupported coding (%d channels, %d bits)\n",
                             name, w.channels, w.bits);
                return false;
            }
            // Writers that stream leave the size unknown (0 or all ones): read to the end then.
            uint64_t frameBytes = uint64_t(w.channels) * (w.bits / 8);
            w.framesLeft = size == 0 || size == 0xFFFFFFFFu ? UINT64_MAX : size / frameBytes;
            return true;
        } else if (std::fseek(w.f, long(size + (size & 1)), SEEK_CUR) != 0) {
            break;
        }
    }
    std::fprintf(stderr, "tessor-compare: \"%s\" has no sample data\n", name);
    return false;
}

// Reads up to n frames as doubles scaled to +-1, channels interleaved; returns the frames read.
size_t readFrames(WavReader& w, double* out, size_t n) {
    int bytes = w.bits / 8;
    uint8_t raw[4096 * maxChannels * 4];
    size_t done = 0;
    while (done < n && w.framesLeft > 0) {
        size_t want = std::min<uint64_t>({n - done, 4096, w.framesLeft});
        size_t got = std::fread(raw, size_t(bytes) * w.channels, want, w.f);
        if (got == 0) {
            w.framesLeft = 0;
            break;
        }
        const uint8_t* p = raw;
        for (size_t i = 0; i < got * w.channels; ++i, p += bytes) {
            double v;
            if (w.format == 3) {
                float x;
                uint32_t u = le32(p);
                std::memcpy(&x, &u, 4);
                v = x;
            } else if (bytes == 1) {
                v = (p[0] - 128) / 128.0;
            } else if (bytes == 2) {
                v = int16_t(le16(p)) / 32768.0;
            } else if (bytes == 3) {
                v = int32_t(uint32_t(p[0] << 8 | p[1] << 16 | p[2] << 24)) / 2147483648.0;
            } else {
                v = int32_t(le32(p)) / 2147483648.0;
            }
            out[done * w.channels + i] = v;
        }
        done += got;
        if (w.framesLeft != UINT64_MAX) w.framesLeft -= got;
    }
    return done;
}

// ---- Spectra ----------------------------------------------------------------------------------

void fft(std::vector<std::complex<double>>& a) {
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> step = std::polar(1.0, -2 * pi / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The delay (in frames) by which `decoded` trails `original`, from the peak of the
// cross-correlation of their mono mixes; searched within +-maxLag.
long findDelay(const std::vector<double>& original, const std::vector<double>& decoded, long maxLag) {
    size_t n = 1;
    while (n < 2 * std::max(original.size(), decoded.size())) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < original.size(); ++i) a[i] = original[i];
    for (size_t i = 0; i < decoded.size(); ++i) b[i] = decoded[i];
    fft(a);
    fft(b);
    for (size_t i = 0; i < n; ++i) a[i] = std::conj(a[i]) * b[i];
    fft(a);  // forward again: the correlation comes out time-reversed, read it backwards
    long best = 0;
    double bestValue = -1e300;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        size_t index = size_t((long(n) - lag) % long(n));
        double v = a[index].real();
        if (v > bestValue) {
            bestValue = v;
            best = lag;
        }
    }
    return best;
}

// Band levels in dB of one block (a full-scale sine reads about 0 dB), summed over channels:
// bands 0..7 of the upper half, then the band from 0.17 to 0.25 of the rate.
struct BlockLevels {
    double upper[bandCount];
    double below;
    double gapPower;   // the band from 0.227 to 0.25 of the rate (the hole a half-rate MP3 leaves)
    double belowPower; // the band from 0.17 to 0.25, as a power
    double total;      // the whole window, in dB
    std::vector<double> binDb;  // every bin 0 .. spectrumSize / 2, in dB above a floor
};

struct Analyser {
    int channels = 0;
    int blockLength = 576;
    std::vector<double> window;   // spectrumSize samples per channel, oldest first
    std::vector<double> hann;
};

void initAnalyser(Analyser& a, int channels, int blockLength) {
    a.channels = channels;
    a.blockLength = blockLength;
    a.window.assign(size_t(spectrumSize) * channels, 0.0);
    a.hann.resize(spectrumSize);
    for (int i = 0; i < spectrumSize; ++i) a.hann[i] = 0.5 - 0.5 * std::cos(2 * pi * (i + 0.5) / spectrumSize);
}

double toDb(double power) { return 10 * std::log10(power + 1e-30); }

// Takes one block of frames, slides the window on and returns the levels of the window, which is
// centred on the block that came in half a window before.
BlockLevels analyseBlock(Analyser& a, const double* frames) {
    int shift = a.blockLength;
    for (int c = 0; c < a.channels; ++c) {
        double* w = a.window.data() + size_t(c) * spectrumSize;
        std::memmove(w, w + shift, sizeof(double) * (spectrumSize - shift));
        for (int i = 0; i < shift; ++i) w[spectrumSize - shift + i] = frames[size_t(i) * a.channels + c];
    }
    std::vector<double> power(spectrumSize / 2 + 1, 0.0);
    std::vector<std::complex<double>> x(spectrumSize);
    for (int c = 0; c < a.channels; ++c) {
        const double* w = a.window.data() + size_t(c) * spectrumSize;
        for (int i = 0; i < spectrumSize; ++i) x[i] = w[i] * a.hann[i];
        fft(x);
        for (int k = 0; k <= spectrumSize / 2; ++k) power[k] += std::norm(x[k]);
    }
    // A full-scale sine puts (N/4)^2 into its bin under a Hann window, spread over about
    // 1.5 bins; normalise so that it reads 0 dB.
    double norm = 1.5 * (spectrumSize / 4.0) * (spectrumSize / 4.0);
    BlockLevels levels;
    int quarter = spectrumSize / 4;
    int bandBins = quarter / bandCount;
    for (int b = 0; b < bandCount; ++b) {
        double sum = 0;
        for (int k = quarter + b * bandBins; k < quarter + (b + 1) * bandBins; ++k) sum += power[k];
        levels.upper[b] = toDb(sum / norm);
    }
    double sum = 0;
    for (int k = int(0.17 * spectrumSize); k < quarter; ++k) sum += power[k];
    levels.below = toDb(sum / norm);
    levels.belowPower = sum / norm;
    double gap = 0;
    for (int k = int(0.227 * spectrumSize); k < quarter; ++k) gap += power[k];
    levels.gapPower = gap / norm;
    double all = 0;
    levels.binDb.resize(power.size());
    for (size_t k = 0; k < power.size(); ++k) {
        all += power[k];
        // Bins are floored at -120 dB of a full-scale sine, so that empty bins count as that.
        levels.binDb[k] = toDb(power[k] / norm + 1e-12);
    }
    levels.total = toDb(all / norm);
    return levels;
}

// ---- Upper-band envelope, for the lag measurement -----------------------------------------------

struct Envelope {
    std::vector<double> values;  // log energy above rate/4 per hop
    std::vector<double> frame;   // 4 hops of mono samples
    size_t filled = 0;
};

void envelopeAdd(Envelope& e, const double* mono, size_t n) {
    if (e.frame.empty()) e.frame.assign(4 * envelopeHop, 0.0);
    std::vector<std::complex<double>> x(4 * envelopeHop);
    for (size_t i = 0; i < n; ++i) {
        e.frame[e.filled++ % (4 * envelopeHop)] = mono[i];
        if (e.filled % envelopeHop != 0 || e.values.size() >= envelopeCap) continue;
        size_t start = e.filled % (4 * envelopeHop);
        for (int k = 0; k < 4 * envelopeHop; ++k) {
            double h = 0.5 - 0.5 * std::cos(2 * pi * (k + 0.5) / (4 * envelopeHop));
            x[k] = e.frame[(start + k) % (4 * envelopeHop)] * h;
        }
        fft(x);
        double sum = 0;
        for (int k = envelopeHop + 2; k < 2 * envelopeHop - 2; ++k) sum += std::norm(x[k]);
        e.values.push_back(toDb(sum));
    }
}

// The lag (in samples) at which the decoded envelope follows the original's best, refined
// between hops by a parabola through the peak. NaN when there is none to find: files too short
// for the search, or a correlation that keeps rising to the end of the range searched (a drift of
// the envelopes, not a lag), whose end would read as a lag of exactly the range.
double envelopeLag(const Envelope& original, const Envelope& decoded) {
    size_t n = std::min(original.values.size(), decoded.values.size());
    if (n < 4 * envelopeMaxLag) return NAN;
    auto centred = [n](const std::vector<double>& v) {
        std::vector<double> out(v.begin(), v.begin() + long(n));
        double floor = *std::max_element(out.begin(), out.end()) - 60;  // ignore near-silence
        double mean = 0;
        for (double& x : out) mean += (x = std::max(x, floor));
        mean /= double(n);
        for (double& x : out) x -= mean;
        return out;
    };
    std::vector<double> a = centred(original.values), b = centred(decoded.values);
    std::vector<double> score(2 * envelopeMaxLag + 1);
    for (int lag = -envelopeMaxLag; lag <= envelopeMaxLag; ++lag) {
        double s = 0;
        for (size_t i = envelopeMaxLag; i + envelopeMaxLag < n; ++i) s += a[i] * b[size_t(long(i) + lag)];
        score[size_t(lag + envelopeMaxLag)] = s;
    }
    size_t best = size_t(std::max_element(score.begin(), score.end()) - score.begin());
    if (best == 0 || best + 1 == score.size()) return NAN;
    double offset = 0;
    double l = score[best - 1], c = score[best], r = score[best + 1];
    double d = l - 2 * c + r;
    if (d < 0) offset = 0.5 * (l - r) / d;
    return (double(best) - envelopeMaxLag + offset) * envelopeHop;
}

// ---- Spectrogram picture ------------------------------------------------------------------------

// A windowed-sinc low-pass at a quarter of the rate: what the rebuilt output holds below the
// side stream, that is the low band alone.
struct QuarterLowPass {
    static constexpr int taps = 255;
    double coeff[taps];
    double history[taps] = {};
    int pos = 0;
    QuarterLowPass() {
        for (int i = 0; i < taps; ++i) {
            double t = i - (taps - 1) / 2.0;
            double sinc = t == 0 ? 0.5 : std::sin(pi * 0.5 * t) / (pi * t);
            coeff[i] = sinc * (0.42 - 0.5 * std::cos(2 * pi * i / (taps - 1)) + 0.08 * std::cos(4 * pi * i / (taps - 1)));
        }
    }
    double step(double x) {
        history[pos] = x;
        double y = 0;
        for (int i = 0; i < taps; ++i) y += coeff[i] * history[(pos + taps - i) % taps];
        pos = (pos + 1) % taps;
        return y;
    }
};

void putLe16(FILE* f, int v) { std::fputc(v & 255, f), std::fputc((v >> 8) & 255, f); }
void putLe32(FILE* f, uint32_t v) { putLe16(f, int(v & 0xFFFF)), putLe16(f, int(v >> 16)); }

void writeWavHeader(FILE* f, int channels, int rate, uint32_t frames) {
    uint32_t data = frames * uint32_t(channels) * 2;
    std::fwrite("RIFF", 1, 4, f);
    putLe32(f, 36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    putLe32(f, 16);
    putLe16(f, 1);
    putLe16(f, channels);
    putLe32(f, uint32_t(rate));
    putLe32(f, uint32_t(rate * channels * 2));
    putLe16(f, channels * 2);
    putLe16(f, 16);
    std::fwrite("data", 1, 4, f);
    putLe32(f, data);
}

int runSox(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Figures --------------------------------------------------------------------------------------

// Over the blocks whose original reads at or above the floor: the mean absolute dB difference
// (the decoded level floored too) with its standard error, its signed mean (negative: rebuilt too
// weak) and the original's mean level.
struct ErrorSum {
    double sum = 0;
    double squares = 0;
    double signedSum = 0;
    double originalSum = 0;
    long count = 0;
    void add(double originalDb, double decodedDb, double floorDb) {
        if (originalDb < floorDb) return;
        const double d = std::max(decodedDb, floorDb) - originalDb;
        sum += std::fabs(d);
        squares += d * d;
        signedSum += d;
        originalSum += originalDb;
        ++count;
    }
    double mean() const { return count ? sum / double(count) : 0.0; }
    // How far the mean may lie from the figure of a longer stretch of the same music: the spread
    // of the differences over the root of their count. A few audible blocks give a loose figure.
    double standardError() const {
        if (count < 2) return 0.0;
        const double m = mean(), variance = (squares / double(count) - m * m) * double(count) / double(count - 1);
        return std::sqrt(std::max(variance, 0.0) / double(count));
    }
    double bias() const { return count ? signedSum / double(count) : 0.0; }
    double level() const { return count ? originalSum / double(count) : 0.0; }
};

// Copies a file that must exist and hold something; false when it does not or a write fails.
bool copyFile(const std::string& from, const char* to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = std::fopen(to, "wb");
    bool ok = out != nullptr;
    size_t total = 0;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0; total += n)
        ok = std::fwrite(buffer, 1, n, out) == n;
    ok = ok && !std::ferror(in) && total > 0;
    std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    return ok;
}

long fileBytes(const char* name) {
    FILE* f = std::fopen(name, "rb");
    if (!f) return -1;
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return size;
}

void usage() {
    std::printf(
        "Usage: tessor-compare [options] original.wav decoded.wav\n"
        "Aligns the decoded file with the original and reports the upper band's envelope error.\n"
        "  -mp3 file   the MP3 that was decoded (for the bit rates)\n"
        "  -ts file    the side stream (for its share of the bit rate)\n"
        "  -png file   write the spectrograms of the original, the low band alone and the\n"
        "              rebuilt output, one above the other (needs sox)\n"
        "  -floor dB   band level below which a block counts as silent (default -60)\n"
        "  -maxlag n   largest delay searched, in samples (default 8192)\n"
        "  -h          this help\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* names[2] = {nullptr, nullptr};
    const char* mp3Name = nullptr;
    const char* tsName = nullptr;
    const char* pngName = nullptr;
    double floorDb = -60;
    long maxLag = 8192;
    int named = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool valued = a == "-mp3" || a == "-ts" || a == "-png" || a == "-floor" || a == "-maxlag";
        if (valued && i + 1 >= argc) {
            std::fprintf(stderr, "tessor-compare: a value must follow \"%s\"\n", a.c_str());
            return 2;
        }
        if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a == "-mp3") {
            mp3Name = argv[++i];
        } else if (a == "-ts") {
            tsName = argv[++i];
        } else if (a == "-png") {
            pngName = argv[++i];
        } else if (a == "-floor") {
            floorDb = std::atof(argv[++i]);
        } else if (a == "-maxlag") {
            maxLag = std::max(0L, std::atol(argv[++i]));
        } else if (named < 2) {
            names[named++] = argv[i];
        } else {
            std::fprintf(stderr, "tessor-compare: extra argument \"%s\"\n", argv[i]);
            return 2;
        }
    }
    if (named < 2) {
        usage();
        return 2;
    }

    WavReader original, decoded;
    if (!openWav(original, names[0]) || !openWav(decoded, names[1])) return 1;
    if (original.rate != decoded.rate || original.channels != decoded.channels) {
        std::fprintf(stderr, "tessor-compare: the files differ in rate or channels (%d Hz x %d, %d Hz x %d)\n",
                     original.rate, original.channels, decoded.rate, decoded.channels);
        return 1;
    }
    int channels = original.channels;
    int rate = original.rate;
    int blockLength = rate <= 32000 ? 384 : 576;

    // Alignment on the opening stretch of both files, held in memory.
    std::vector<double> headO(alignLength * channels), headD(alignLength * channels);
    size_t gotO = readFrames(original, headO.data(), alignLength);
    size_t gotD = readFrames(decoded, headD.data(), alignLength);
    std::vector<double> monoO(gotO), monoD(gotD);
    for (size_t i = 0; i < gotO; ++i)
        for (int c = 0; c < channels; ++c) monoO[i] += headO[i * channels + c];
    for (size_t i = 0; i < gotD; ++i)
        for (int c = 0; c < channels; ++c) monoD[i] += headD[i * channels + c];
    long delay = findDelay(monoO, monoD, std::min<long>(maxLag, long(alignLength) / 2));

    // From here both files are read in step: a frame source per file that first hands out the
    // held opening stretch, the decoded one shifted by the delay (zeros before its start).
    struct Source {
        WavReader* reader;
        std::vector<double>* head;
        size_t headFrames;
        size_t pos;
        long skip;  // frames to drop (> 0) or zero frames to insert (< 0) first
    };
    Source srcO{&original, &headO, gotO, 0, delay < 0 ? delay : 0};
    Source srcD{&decoded, &headD, gotD, 0, delay > 0 ? delay : 0};
    auto pull = [channels](Source& s, double* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (s.skip < 0) {
                std::fill(out + done * channels, out + (done + 1) * channels, 0.0);
                ++s.skip, ++done;
                continue;
            }
            double frame[maxChannels];
            if (s.pos < s.headFrames) {
                std::copy(s.head->begin() + long(s.pos * channels), s.head->begin() + long((s.pos + 1) * channels), frame);
                ++s.pos;
            } else if (readFrames(*s.reader, frame, 1) != 1) {
                break;
            }
            if (s.skip > 0) {
                --s.skip;
                continue;
            }
            std::copy(frame, frame + channels, out + done * channels);
            ++done;
        }
        return done;
    };

    FILE* picture = nullptr;
    std::string pictureWav;
    QuarterLowPass lowPass;
    if (pngName) {
        char dir[] = "/tmp/tessor-compare.XXXXXX";
        if (!mkdtemp(dir)) {
            std::fprintf(stderr, "tessor-compare: cannot make a temporary folder\n");
            return 1;
        }
        pictureWav = std::string(dir) + "/three.wav";
        picture = std::fopen(pictureWav.c_str(), "wb");
        if (!picture) {
            std::fprintf(stderr, "tessor-compare: cannot write \"%s\"\n", pictureWav.c_str());
            rmdir(dir);
            return 1;
        }
        writeWavHeader(picture, 3, rate, 0);
    }

    Analyser anaO, anaD;
    initAnalyser(anaO, channels, blockLength);
    initAnalyser(anaD, channels, blockLength);
    Envelope envO, envD;
    ErrorSum upper[bandCount], upperAll, lowAlone, below;
    // Full-band log-spectral distance: per window the RMS over all bins of the dB difference,
    // averaged over the windows of the original above -70 dB.
    double lsdSum = 0;
    long lsdCount = 0;
    double gapO = 0, gapD = 0, belowO = 0, belowD = 0;
    std::vector<double> blockO(size_t(blockLength) * channels), blockD(size_t(blockLength) * channels);
    std::vector<double> mono(blockLength);
    uint64_t frames = 0, pictureFrames = 0;
    long blocks = 0;
    for (;;) {
        size_t nO = pull(srcO, blockO.data(), size_t(blockLength));
        size_t nD = pull(srcD, blockD.data(), size_t(blockLength));
        size_t n = std::min(nO, nD);
        if (n < size_t(blockLength)) break;
        frames += n;
        BlockLevels lo = analyseBlock(anaO, blockO.data());
        BlockLevels ld = analyseBlock(anaD, blockD.data());
        // The first windows are half empty.
        if (++blocks > spectrumSize / blockLength) {
            for (int b = 0; b < bandCount; ++b) {
                upper[b].add(lo.upper[b], ld.upper[b], floorDb);
                upperAll.add(lo.upper[b], ld.upper[b], floorDb);
                lowAlone.add(lo.upper[b], -1e30, floorDb);
            }
            below.add(lo.below, ld.below, floorDb);
            gapO += lo.gapPower, gapD += ld.gapPower;
            belowO += lo.belowPower, belowD += ld.belowPower;
            if (lo.total > -70) {
                double squares = 0;
                for (size_t k = 0; k < lo.binDb.size(); ++k) {
                    double d = lo.binDb[k] - ld.binDb[k];
                    squares += d * d;
                }
                lsdSum += std::sqrt(squares / double(lo.binDb.size()));
                ++lsdCount;
            }
        }
        for (int i = 0; i < blockLength; ++i) {
            mono[i] = 0;
            for (int c = 0; c < channels; ++c) mono[i] += blockO[size_t(i) * channels + c];
        }
        envelopeAdd(envO, mono.data(), size_t(blockLength));
        std::vector<double> monoDecoded(blockLength);
        for (int i = 0; i < blockLength; ++i)
            for (int c = 0; c < channels; ++c) monoDecoded[i] += blockD[size_t(i) * channels + c];
        envelopeAdd(envD, monoDecoded.data(), size_t(blockLength));
        if (picture) {
            for (int i = 0; i < blockLength; ++i) {
                double v[3] = {mono[i] / channels, lowPass.step(monoDecoded[i] / channels), monoDecoded[i] / channels};
                for (double x : v) putLe16(picture, int(std::lround(std::clamp(x, -1.0, 32767.0 / 32768) * 32768)));
            }
            pictureFrames += size_t(blockLength);
        }
    }
    std::fclose(original.f);
    std::fclose(decoded.f);

    std::printf("delay of the decoded file: %ld samples\n", delay);
    std::printf("compared: %.2f s in %ld blocks of %d samples at %d Hz\n", double(frames) / rate, blocks,
                blockLength, rate);
    std::printf("upper band envelope error: %.2f dB (%ld audible band blocks, standard error %.2f dB); low band "
                "alone: %.2f dB\n",
                upperAll.mean(), upperAll.count, upperAll.standardError(), lowAlone.mean());
    for (int b = 0; b < bandCount; ++b)
        std::printf("  band %d %5d..%5d Hz: %6.2f dB (%ld), rebuilt %+.2f dB at %.1f dB\n", b,
                    rate / 4 + b * rate / 32, rate / 4 + (b + 1) * rate / 32, upper[b].mean(), upper[b].count,
                    upper[b].bias(), upper[b].level());
    std::printf("band below %d..%d Hz: %.2f dB (%ld audible blocks)\n", int(0.17 * rate), rate / 4, below.mean(),
                below.count);
    std::printf("band below %d..%d Hz energy: %+.2f dB\n", int(0.17 * rate), rate / 4, toDb(belowD) - toDb(belowO));
    std::printf("gap band %d..%d Hz energy: %+.2f dB\n", int(0.227 * rate), rate / 4, toDb(gapD) - toDb(gapO));
    std::printf("full-band log-spectral distance: %.2f dB (%ld windows above -70 dB)\n",
                lsdCount ? lsdSum / double(lsdCount) : 0.0, lsdCount);
    const double lag = envelopeLag(envO, envD);
    if (std::isnan(lag)) {
        std::printf("upper band envelope lag: not found (no peak within %d samples either way)\n",
                    envelopeMaxLag * envelopeHop);
    } else {
        std::printf("upper band envelope lag: %+.1f samples\n", lag);
    }
    double seconds = double(frames) / rate;
    if ((mp3Name || tsName) && seconds > 0) {
        long mp3Bytes = mp3Name ? fileBytes(mp3Name) : -1;
        long tsBytes = tsName ? fileBytes(tsName) : -1;
        if (mp3Bytes >= 0) std::printf("MP3: %.0f bit/s\n", 8.0 * double(mp3Bytes) / seconds);
        if (tsBytes >= 0) std::printf("side stream: %.0f bit/s\n", 8.0 * double(tsBytes) / seconds);
        if (mp3Bytes > 0 && tsBytes >= 0)
            std::printf("side stream share: %.1f %%\n", 100.0 * double(tsBytes) / double(mp3Bytes));
    }

    int status = 0;
    if (picture) {
        bool written = std::fseek(picture, 0, SEEK_SET) == 0;
        if (written) writeWavHeader(picture, 3, rate, uint32_t(pictureFrames));
        written = std::fclose(picture) == 0 && written;
        // sox reports a picture it could not write only in its message, not in its exit status: it
        // draws into our folder, and the picture is copied out only when it is there.
        std::string dir = pictureWav.substr(0, pictureWav.rfind('/')), drawn = dir + "/picture.png";
        int sox = written ? runSox({"sox", pictureWav, "-n", "spectrogram", "-o", drawn, "-x", "1200", "-y",
                                    "257", "-t", "original / low band alone / rebuilt", "-c", "tessor-compare"})
                          : -1;
        bool copied = sox == 0 && copyFile(drawn, pngName);
        std::remove(pictureWav.c_str());
        std::remove(drawn.c_str());
        rmdir(dir.c_str());
        if (!copied) {
            std::fprintf(stderr, "tessor-compare: sox could not draw \"%s\"\n", pngName);
            status = 1;
        } else {
            std::printf("spectrograms: %s\n", pngName);
        }
    }
    return status;
}
