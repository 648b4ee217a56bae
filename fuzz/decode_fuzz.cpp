// Runs the decoder on a valid low band and an arbitrary side stream. The first byte picks the low
// band (mono or stereo, half rate or full rate) and the output coding; the rest is the side stream.
// Whatever the side stream holds, the run must finish with a complete output of the expected size.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sndread.h"
#include "sndwrite.h"
#include "tessor.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct LowBand {
    int channels;
    int rate;
};
// 16000 Hz is the half rate of a 32000 Hz input (blocks of 384), 44100 Hz a full-rate low band.
constexpr LowBand lowBands[4] = {{1, 22050}, {2, 22050}, {1, 16000}, {2, 44100}};
constexpr int outTypes[4] = {fileTypeWav16, fileTypeWav32, fileTypeWavUlaw, fileTypeWav16};
constexpr int lowFrames = 1500;  // a little over five blocks at half rate

std::string dir;
FILE* quiet = nullptr;

std::string LowName(int i) { return dir + "/low" + std::to_string(i) + ".wav"; }

void WriteLowBand(int i) {
    FILE* f = std::fopen(LowName(i).c_str(), "wb");
    Check(f != nullptr);
    const LowBand& b = lowBands[i];
    Check(WriteSampleHeader(f, fileTypeWav16, b.channels, b.rate, -1) != nullptr);
    for (int n = 0; n < lowFrames; n++) {
        int16_t frame[2];
        for (int c = 0; c < b.channels; c++)
            frame[c] = static_cast<int16_t>(8000.0 * std::sin(0.05 * n * (c + 1)));
        Check(WriteSamples(frame, b.channels) == 1);
    }
    WriteSampleFooter();
    std::fclose(f);
}

long FileSize(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/decode-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    dir = pattern;
    for (int i = 0; i < 4; i++) WriteLowBand(i);
    quiet = std::fopen("/dev/null", "w");
    Check(quiet != nullptr);
    std::atexit([] {
        for (int i = 0; i < 4; i++) std::remove(LowName(i).c_str());
        std::remove((dir + "/side.ts").c_str());
        std::remove((dir + "/out.wav").c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int band = data[0] & 3;
    const int outType = outTypes[(data[0] >> 2) & 3];
    const std::string side = dir + "/side.ts";
    const std::string out = dir + "/out.wav";
    FILE* f = std::fopen(side.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(data + 1, 1, size - 1, f) == size - 1);
    Check(std::fclose(f) == 0);

    FILE* err = stderr;
    stderr = quiet;
    const int result = DecodeFile(LowName(band).c_str(), out.c_str(), side.c_str(), outType);
    stderr = err;

    // Two output frames per pass; a pass takes one half-rate frame or two full-rate frames.
    Check(result == 0);
    const LowBand& b = lowBands[band];
    const long frames = b.rate <= 24000 ? 2L * lowFrames : (lowFrames + 1) / 2 * 2;
    const long bytes = outType == fileTypeWav32 ? 4 : outType == fileTypeWavUlaw ? 1 : 2;
    const long data_size = frames * b.channels * bytes;
    Check(FileSize(out) == 44 + data_size + (data_size & 1));
    return 0;
}
