// The low band's MP3 encoder: libmp3lame in this process, set up so that it keeps the low band's
// rate and channel count and its whole band, with the tag fields the combined stream carries.
#pragma once

#include <cstdint>
#include <string>

#include <lame/lame.h>

#include "options.h"
#include "sndinput.h"

class LameCoder {
public:
    LameCoder() = default;
    ~LameCoder();
    LameCoder(const LameCoder&) = delete;
    LameCoder& operator=(const LameCoder&) = delete;

    // Sets libmp3lame up for a low band of `rate` Hz and `channels`; false with *error set when
    // libmp3lame would not code it as it is (another rate or channel count).
    bool Start(const EncodeOptions& options, const InputTags& tags, int rate, int channels, std::string* error);
    // Codes interleaved 16-bit frames; the MP3 bytes made wait in Bytes() until Take().
    bool Encode(const int16_t* pcm, int frames);
    bool Flush();
    const uint8_t* Bytes() const { return buffer_; }
    int Length() const { return length_; }
    void Take() { length_ = 0; }

    int Delay() const { return lame_get_encoder_delay(lame_); }      // samples lame puts in front
    int Padding() const { return lame_get_encoder_padding(lame_); }  // after Flush
    // The tags as an ID3v2 tag (front) and ID3v1 tag (end); empty when no tag was given.
    std::string Id3v2() const;
    std::string Id3v1() const;
    // The LAME extension of the tag frame (36 bytes): version, method, low-pass, delay and padding
    // for `lowFrames` samples of low band coded, flags; the lengths and CRCs are the writer's.
    void LameExtension(uint8_t out[36], long lowFrames, long mp3Frames) const;
    int Quality() const;  // the Xing quality field: 100 - 10 * VBR quality - algorithm quality
    // The total rate to plan a stream's tag frame with: the low band's CBR rate or ABR target with
    // the side stream's usual 5 kbit/s; VBR tells nothing in advance, so `otherwise` then.
    int PlannedKbps(int otherwise) const { return mode_ == LameMode::vbr ? otherwise : kbps_ + 5; }

private:
    lame_t lame_ = nullptr;
    int channels_ = 0;
    bool tagged_ = false;
    LameMode mode_ = LameMode::abr;
    int kbps_ = 0;
    // Room libmp3lame asks for: 1.25 times the samples plus 7200 bytes, for the largest call.
    static constexpr int capacity = 5 * 4096 / 4 + 7200;
    uint8_t buffer_[capacity];
    int length_ = 0;
};

struct LowBandSetting;
// libmp3lame's settings for the low band of a total of `totalKbps` with the side stream.
LowBandSetting LowBandFor(int totalKbps);
// The smallest total of the range below the one that holds `totalKbps`; 0 when there is none.
int LowerTotal(int totalKbps);
