/*
 * Turns interleaved 16-bit frames into a WAVE file or a bare sample stream. The constructor puts
 * out a header for the expected length, Write appends converted samples and counts frames, and
 * Finish rewrites the header when the count came out different and the output can seek. A short
 * fwrite clears ok_, which nothing sets again, so the caller learns of it from Finish, which must
 * come last.
 */
#include "pcmout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

void Le16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
// Low byte first whatever the host's order: 0x11223344 is stored as 44 33 22 11.
void Le32(uint8_t* p, uint32_t v) { Le16(p, v & 0xFFFF), Le16(p + 2, v >> 16); }

int BytesPerSample(PcmFormat f) { return f == PcmFormat::wav16 || f == PcmFormat::raw16 ? 2 : 4; }

}  // namespace

PcmWriter::PcmWriter(FILE* out, bool seekable, PcmFormat format, int rate, int channels, long expectedFrames)
    : out_(out), seekable_(seekable), format_(format), rate_(rate), channels_(channels),
      headerFrames_(expectedFrames) {
    if (format_ != PcmFormat::raw16) Header(expectedFrames);
}

// A WAVE header: 16-bit and 32-bit integer PCM (format 1), or IEEE float (format 3) with a fact
// chunk as the format asks for non-PCM data.
void PcmWriter::Header(long frames) {
    const bool isFloat = format_ == PcmFormat::wavFloat;
    const uint32_t block = uint32_t(channels_ * BytesPerSample(format_));
    // The float header is 14 bytes longer: 2 for cbSize and 12 for the fact chunk.
    const uint32_t headerBytes = isFloat ? 58 : 44;
    uint64_t data = frames < 0 ? 0xFFFFFFFFu - headerBytes : uint64_t(frames) * block;
    // Too long a stream gets the largest size that still fits 32 bits instead of one that wrapped
    // round.
    data = std::min<uint64_t>(data, 0xFFFFFFFFu - headerBytes);
    uint8_t h[58] = {};
    std::memcpy(h, "RIFF", 4);
    Le32(h + 4, uint32_t(data + headerBytes - 8));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Le32(h + 16, isFloat ? 18 : 16);
    Le16(h + 20, isFloat ? 3 : 1);
    Le16(h + 22, uint32_t(channels_));
    Le32(h + 24, uint32_t(rate_));
    Le32(h + 28, uint32_t(rate_) * block);
    Le16(h + 32, block);
    Le16(h + 34, uint32_t(8 * BytesPerSample(format_)));
    uint8_t* p = h + 36;
    if (isFloat) {
        Le16(p, 0);  // cbSize
        std::memcpy(p + 2, "fact", 4);
        Le32(p + 6, 4);
        Le32(p + 10, uint32_t(data / block));
        p += 14;
    }
    std::memcpy(p, "data", 4);
    Le32(p + 4, uint32_t(data));
    if (std::fwrite(h, 1, headerBytes, out_) != headerBytes) ok_ = false;
}

void PcmWriter::Write(const int16_t* pcm, int frames) {
    const size_t n = size_t(frames) * size_t(channels_);
    // 16-bit samples on a little-endian machine are already the file's bytes.
    if constexpr (std::endian::native == std::endian::little) {
        if (format_ == PcmFormat::wav16 || format_ == PcmFormat::raw16) {
            if (std::fwrite(pcm, sizeof(int16_t), n, out_) != n) ok_ = false;
            frames_ += frames;
            return;
        }
    }
    uint8_t bytes[4 * 2 * 1152];
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(n - done, sizeof bytes / 4);
        const int16_t* s = pcm + done;
        switch (format_) {
            case PcmFormat::wav16:
            case PcmFormat::raw16:
                for (size_t i = 0; i < k; ++i) Le16(bytes + 2 * i, uint16_t(s[i]));
                break;
            case PcmFormat::wav32:
                // Moves the sample to the upper half: 1 becomes 0x00010000 and -32768 becomes
                // -2^31, which int32_t still holds.
                for (size_t i = 0; i < k; ++i) Le32(bytes + 4 * i, uint32_t(int32_t(s[i]) * 65536));
                break;
            case PcmFormat::wavFloat:
                for (size_t i = 0; i < k; ++i) {
                    // Exact, since 16 bits fit in a float's significand; -32768 gives -1.0.
                    float f = float(s[i]) / 32768.0f;
                    uint32_t u;
                    std::memcpy(&u, &f, 4);
                    Le32(bytes + 4 * i, u);
                }
                break;
        }
        const size_t b = k * size_t(BytesPerSample(format_));
        if (std::fwrite(bytes, 1, b, out_) != b) ok_ = false;
        done += k;
    }
    frames_ += frames;
}

bool PcmWriter::Finish() {
    if (format_ != PcmFormat::raw16 && frames_ != headerFrames_ && seekable_) {
        if (std::fseek(out_, 0, SEEK_SET) != 0) return false;
        // The header's size depends on the format alone, so this covers the old one and no
        // samples.
        Header(frames_);
        std::fseek(out_, 0, SEEK_END);
    }
    // Buffered bytes may fail to go out as late as this flush.
    return ok_ && std::fflush(out_) == 0;
}
