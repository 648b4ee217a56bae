// Interleaves a valid side stream into an arbitrary MP3 stream and extracts it again. The first
// byte picks the side stream (blocks of 576 or of 384 samples); the rest is the MP3. The combined
// stream must be a plain sequence of Layer III frames, one for every frame the interleaver
// counted (and perhaps a Xing header frame), up to the tags it passes through; what the extraction gives back must be the start of
// the side stream.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract.h"
#include "ilmp3.h"
#include "interleave.h"
#include "sndwrite.h"
#include "tags.h"
#include "tessor.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<uint8_t> sides[2];

// Bytes written to a cookie stream; standard error's are searched for the drop warning.
struct Sink {
    std::string bytes;
};

ssize_t SinkWrite(void* c, const char* buf, size_t n) {
    static_cast<Sink*>(c)->bytes.append(buf, n);
    return static_cast<ssize_t>(n);
}

FILE* OpenSink(Sink* s) { return fopencookie(s, "wb", cookie_io_functions_t{nullptr, SinkWrite, nullptr, nullptr}); }

// The side stream the encoder makes of a short tone and noise at rate (44100: blocks of 576,
// 32000: blocks of 384).
std::vector<uint8_t> EncodeSide(const std::string& dir, int rate) {
    const std::string wav = dir + "/in.wav", low = dir + "/low.wav", side = dir + "/side.ts";
    FILE* f = std::fopen(wav.c_str(), "wb");
    Check(f != nullptr);
    Check(WriteSampleHeader(f, 10, 1, rate, -1) != nullptr);
    uint32_t noise = 1;
    for (int n = 0; n < rate / 4; n++) {
        noise = noise * 1103515245u + 12345u;
        int16_t s = static_cast<int16_t>(6000.0 * std::sin(0.7 * n) + static_cast<int16_t>(noise >> 16) / 8);
        Check(WriteSamples(&s, 1) == 1);
    }
    WriteSampleFooter();
    std::fclose(f);
    Check(EncodeFile(wav.c_str(), low.c_str(), side.c_str(), 10, 0, -1, 7, 0, 0) > 1);
    std::vector<uint8_t> bytes;
    f = std::fopen(side.c_str(), "rb");
    Check(f != nullptr);
    for (int c; (c = std::getc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    for (const std::string& name : {wav, low, side}) std::remove(name.c_str());
    Check(bytes.size() > 20);
    return bytes;
}

// Walks the frames by their headers, as a player does: the number of whole Layer III frames that
// follow each other from the start, or -1 when the bytes after the last one are neither nothing
// nor a trailing tag, which the interleaver passes through.
long WalkFrames(const std::string& bytes) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t pos = 0;
    long frames = 0;
    while (pos + 4 <= bytes.size()) {
        const uint8_t* h = b + pos;
        // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5; the parser takes the reserved 1 as MPEG-2.5 and the
        // interleaver keeps the header as it came.
        const int version = (h[1] >> 3) & 3;
        const int layer = (h[1] >> 1) & 3;    // 1: Layer III
        const int index = h[2] >> 4;
        const int rateIndex = (h[2] >> 2) & 3;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || layer != 1 || index == 0 || index == 15 || rateIndex == 3)
            break;
        constexpr int rates[3] = {44100, 48000, 32000};
        const int rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int kbps = bitrates[version == 3 ? 0 : 1][3][index];
        pos += size_t((version == 3 ? 144000 : 72000) * kbps / rate + ((h[2] >> 1) & 1));
        frames++;
    }
    if (pos == bytes.size()) return frames;
    if (pos + 4 <= bytes.size() && isTrailingTag(b + pos)) return frames;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/twinet-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    FILE* err = stderr;
    stderr = std::fopen("/dev/null", "w");
    sides[0] = EncodeSide(pattern, 44100);
    sides[1] = EncodeSide(pattern, 32000);
    std::fclose(stderr);
    stderr = err;
    rmdir(pattern);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::vector<uint8_t>& side = sides[data[0] & 1];
    FILE* mp3 = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    FILE* ts = fmemopen(side.data(), side.size(), "rb");
    Check(mp3 && ts);
    Sink out, histogram, messages;
    FILE* outFile = OpenSink(&out);
    FILE* savedOut = stdout;
    FILE* savedErr = stderr;
    stdout = OpenSink(&histogram);
    stderr = OpenSink(&messages);
    const bool done = interleave(mp3, ts, outFile);
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = savedOut;
    stderr = savedErr;
    std::fclose(outFile);
    std::fclose(mp3);
    std::fclose(ts);
    // A refused input (a leading tag longer than the file) is said, and no histogram follows.
    if (!done) {
        Check(messages.bytes.find("Error") != std::string::npos);
        return 0;
    }

    uint32_t written = 0;
    for (uint32_t n : bruse) written += n;
    Check(histogram.bytes.find("average: ") != std::string::npos);
    // A Xing header frame may lead the audio frames. A leading ID3v2 tag found in the input is
    // passed through as it came, whatever its size field says, so the walk starts only without.
    if (out.bytes.compare(0, 3, "ID3") != 0) {
        const long frames = WalkFrames(out.bytes);
        Check(frames == written || frames == written + 1);
    }

    FILE* combined = fmemopen(out.bytes.data(), out.bytes.size(), "rb");
    Sink extracted, extractMessages;
    FILE* back = OpenSink(&extracted);
    Check(combined && back);
    stderr = OpenSink(&extractMessages);
    extractSideStream(combined, back, "combined");
    std::fclose(stderr);
    stderr = savedErr;
    std::fclose(back);
    std::fclose(combined);
    if (messages.bytes.find("Dropping") == std::string::npos)
        Check(extracted.bytes.size() <= side.size() &&
              std::memcmp(extracted.bytes.data(), side.data(), extracted.bytes.size()) == 0);
    return 0;
}
