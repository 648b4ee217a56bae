/*
 * Translates the command-line options into libmp3lame settings and gathers the MP3 bytes
 * libmp3lame returns. LowBandFor picks a row of the --kbps table, Setting lays the user's own
 * choices over it, and Start applies the result and checks that libmp3lame kept it. After a
 * successful Start, Encode and Flush append to one fixed buffer, which the caller empties with
 * Take(). The tag, quality and LAME extension methods read the same libmp3lame handle, so they too
 * need a started coder.
 */
#include "lamecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kbpsmap.h"

namespace {

// Each field takes the option's text when there is one and the input's own tag otherwise. *tagged
// stays the switch for Id3v2() and Id3v1(): when it is false, libmp3lame gets no tag at all and
// both return an empty string.
void SetTags(lame_t lame, const EncodeOptions& o, const InputTags& t, bool* tagged) {
    auto pick = [](const std::string& given, const std::string& own) { return given.empty() ? own : given; };
    const std::string title = pick(o.title, t.title), artist = pick(o.artist, t.artist), album = pick(o.album, t.album),
                      year = pick(o.year, t.year), track = pick(o.track, t.track), genre = pick(o.genre, t.genre),
                      comment = pick(o.comment, t.comment);
    *tagged = !(title + artist + album + year + track + genre + comment).empty();
    if (!*tagged) return;
    id3tag_init(lame);
    // Asks for a version 2 tag even when every field would fit the shorter version 1 tag.
    id3tag_add_v2(lame);
    if (!title.empty()) id3tag_set_title(lame, title.c_str());
    if (!artist.empty()) id3tag_set_artist(lame, artist.c_str());
    if (!album.empty()) id3tag_set_album(lame, album.c_str());
    if (!year.empty()) id3tag_set_year(lame, year.c_str());
    if (!track.empty()) id3tag_set_track(lame, track.c_str());
    if (!genre.empty()) id3tag_set_genre(lame, genre.c_str());
    if (!comment.empty()) id3tag_set_comment(lame, comment.c_str());
}

// The user's -b, --abr or -V, or the row of --kbps; -q and -m, when given, over either.
LowBandSetting Setting(const EncodeOptions& o) {
    LowBandSetting s = LowBandFor(o.kbps);
    // No frame of its own above 128 kbit/s: every frame keeps room for its blocks beside it.
    if (o.lameRate) s = {o.mode, o.bitrate, o.vbrQuality, o.maxBitrate ? o.maxBitrate : maxLowKbps, -1, 0};
    // Quality 0 is a real choice (the best), so "not given" is -1 here, while for the stereo mode
    // it is 0. With --kbps 48 -q 2, the row's quality 7 becomes 2 and its VBR mode and 40 kbit/s
    // cap stay.
    if (o.quality >= 0) s.quality = o.quality;
    if (o.stereoMode) s.stereoMode = o.stereoMode;
    return s;
}

}  // namespace

// The last row that starts at or below the total wins, which relies on the rows being in ascending
// order. A total of 80 passes the 72 row but not the 88 row, so it gets CBR 64. A total under the
// first row still gets that row.
LowBandSetting LowBandFor(int totalKbps) {
    const KbpsRange* row = &kbpsMap[0];
    for (const KbpsRange& r : kbpsMap)
        if (r.fromKbps <= totalKbps) row = &r;
    return row->setting;
}

// Walks the rows like LowBandFor but remembers the start of the previous match as well: for 80 it
// ends with from = 72 and returns 64. In the first range there is no earlier match, so the result
// is 0.
int LowerTotal(int totalKbps) {
    int below = 0, from = 0;
    for (const KbpsRange& r : kbpsMap)
        if (r.fromKbps <= totalKbps) below = from, from = r.fromKbps;
    return below;
}

// A Start that failed after lame_init leaves the handle in lame_, and it is closed here as well.
LameCoder::~LameCoder() {
    if (lame_) lame_close(lame_);
}

// Call it once per object, since lame_ is overwritten without closing an earlier handle. All
// settings and tags go in before lame_init_params, which works out the final configuration from
// them.
bool LameCoder::Start(const EncodeOptions& o, const InputTags& tags, int rate, int channels, std::string* error) {
    lame_ = lame_init();
    if (!lame_) {
        *error = "libmp3lame cannot start";
        return false;
    }
    channels_ = channels;
    lame_set_in_samplerate(lame_, rate);
    lame_set_out_samplerate(lame_, rate);  // never resampled: the side stream starts at its edge
    lame_set_num_channels(lame_, channels);
    const LowBandSetting setting = Setting(o);
    if (channels == 1) lame_set_mode(lame_, MONO);
    else if (setting.stereoMode) lame_set_mode(lame_, setting.stereoMode == 's' ? STEREO : JOINT_STEREO);
    // The low band's whole band: no hole under the side stream.
    lame_set_lowpassfreq(lame_, rate / 2);
    lame_set_bWriteVbrTag(lame_, 0);  // the combined stream's tag frame is written with it
    // Keeps the tags out of the bytes Encode and Flush produce; the caller fetches them through
    // Id3v2() and Id3v1() and places them itself.
    lame_set_write_id3tag_automatic(lame_, 0);
    mode_ = setting.mode;
    kbps_ = setting.kbps;
    switch (mode_) {
        case LameMode::cbr:
            lame_set_VBR(lame_, vbr_off);
            lame_set_brate(lame_, kbps_);
            break;
        case LameMode::abr:
            lame_set_VBR(lame_, vbr_abr);
            lame_set_VBR_mean_bitrate_kbps(lame_, kbps_);
            break;
        case LameMode::vbr:
            lame_set_VBR(lame_, vbr_default);
            lame_set_VBR_quality(lame_, float(setting.vbrQuality));
            break;
    }
    // ABR and VBR choose a size per frame, so they need a ceiling to leave room for the side
    // stream; a CBR frame is already bounded by its rate.
    if (mode_ != LameMode::cbr) lame_set_VBR_max_bitrate_kbps(lame_, setting.maxKbps);
    if (setting.quality >= 0) lame_set_quality(lame_, setting.quality);
    SetTags(lame_, o, tags, &tagged_);
    if (lame_init_params(lame_) < 0) {
        *error = "libmp3lame refuses these settings for a " + std::to_string(rate) + " Hz low band";
        return false;
    }
    // lame_init_params can succeed and still have chosen another output rate or a mono mode, so
    // the outcome is read back. Two channels with mode MONO, or one channel with any other mode,
    // is refused.
    if (lame_get_out_samplerate(lame_) != rate || (channels == 2) != (lame_get_mode(lame_) != MONO)) {
        *error = "libmp3lame would change the low band's rate or channels with these settings; use --kbps";
        return false;
    }
    return true;
}

// New bytes go behind those not yet taken, and the room shrinks accordingly. The buffer's 12320
// bytes cover 4096 frames when it starts empty, so call Take() between calls. A result of 0 is
// normal, as libmp3lame holds samples back until a frame is full; on a negative one length_ is
// unchanged.
bool LameCoder::Encode(const int16_t* pcm, int frames) {
    int n = 0;
    int room = capacity - length_;
    if (channels_ == 2) {
        n = lame_encode_buffer_interleaved(lame_, const_cast<short*>(pcm), frames, buffer_ + length_, room);
    } else {
        n = lame_encode_buffer(lame_, pcm, nullptr, frames, buffer_ + length_, room);
    }
    if (n < 0) return false;
    length_ += n;
    return true;
}

bool LameCoder::Flush() {
    int n = lame_encode_flush(lame_, buffer_ + length_, capacity - length_);
    if (n < 0) return false;
    length_ += n;
    return true;
}

// The first call, with no buffer, only asks for the size; the second fills a string of that size.
std::string LameCoder::Id3v2() const {
    if (!tagged_) return "";
    size_t n = lame_get_id3v2_tag(lame_, nullptr, 0);
    std::string s(n, '\0');
    if (n) lame_get_id3v2_tag(lame_, reinterpret_cast<unsigned char*>(s.data()), n);
    return s;
}

// An ID3v1 tag is exactly 128 bytes, so any other size reported gives an empty string.
std::string LameCoder::Id3v1() const {
    if (!tagged_) return "";
    unsigned char b[128];
    size_t n = lame_get_id3v1_tag(lame_, b, sizeof b);
    return std::string(reinterpret_cast<char*>(b), n == sizeof b ? n : 0);
}

// Only VBR has the tens term. VBR quality 0 with algorithm quality 7 gives 93; CBR with quality 3
// gives 97.
int LameCoder::Quality() const {
    int q = lame_get_quality(lame_);
    int v = mode_ == LameMode::vbr ? lame_get_VBR_q(lame_) : 0;
    return 100 - 10 * v - q;
}

void LameCoder::LameExtension(uint8_t out[36], long lowFrames, long mp3Frames) const {
    std::memset(out, 0, 36);
    char version[16];
    // The field holds 9 bytes without a terminator: "LAME3.100" fills it exactly, and a shorter
    // text leaves zeros behind it.
    std::snprintf(version, sizeof version, "LAME%s", get_lame_short_version());
    std::memcpy(out, version, std::min<size_t>(9, std::strlen(version)));
    // Tag revision 0; method 1 CBR, 2 ABR, 4 VBR (the default VBR routine).
    out[9] = mode_ == LameMode::cbr ? 1 : mode_ == LameMode::abr ? 2 : 4;
    // The low-pass is stored in units of 100 Hz, rounded: 11025 Hz gives 110.
    out[10] = uint8_t(std::min(255, (lame_get_lowpassfreq(lame_) + 50) / 100));
    out[20] = uint8_t(std::min(255, mode_ == LameMode::vbr ? lame_get_VBR_min_bitrate_kbps(lame_) : kbps_));
    // Delay and padding, 12 bits each: the samples a decoder drops at the start and the end.
    const long total = mp3Frames * lame_get_framesize(lame_);
    const int delay = std::clamp(Delay(), 0, 4095);
    // Whatever the frames hold beyond the delay and the real samples is padding, held to what 12
    // bits can store. Delay 1105 and padding 300 pack into the three bytes 69, 17 and 44.
    const int padding = int(std::clamp(total - delay - lowFrames, 0L, 4095L));
    out[21] = uint8_t(delay >> 4);
    out[22] = uint8_t((delay & 15) << 4 | padding >> 8);
    out[23] = uint8_t(padding);
    // Stereo mode: 0 mono, 1 stereo, 3 joint; the source rate code 1 (44.1 kHz) or 2 (48 kHz) is
    // left 0 (32 kHz or less): the MP3 holds the low band only.
    const MPEG_mode m = lame_get_mode(lame_);
    out[24] = uint8_t((m == MONO ? 0 : m == STEREO ? 1 : 3) << 2);
}
