#include "sndinput.h"

#include <unistd.h>

#include <cmath>

namespace {

// Rates the codec takes as they are; any other is converted.
bool CodedRate(int rate) { return rate == 32000 || rate == 44100 || rate == 48000; }

std::string Tag(SNDFILE* f, int which) {
    const char* s = sf_get_string(f, which);
    return s ? s : "";
}

}  // namespace

SoundInput::~SoundInput() {
    if (soxr_) soxr_delete(soxr_);
    if (file_) sf_close(file_);
}

bool SoundInput::Open(const std::string& name, std::string* error) {
    SF_INFO info = {};
    file_ = name == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, 0) : sf_open(name.c_str(), SFM_READ, &info);
    const std::string shown = name == "-" ? "standard input" : "\"" + name + "\"";
    if (!file_) {
        *error = "cannot read " + shown + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.channels > 2) {
        *error = shown + " has " + std::to_string(info.channels) +
                 " channels; tessor-mp3 codes mono or stereo: mix it down to two channels first";
        return false;
    }
    if (info.samplerate < 1000 || info.samplerate > 768000) {
        *error = shown + ": a sample rate of " + std::to_string(info.samplerate) + " Hz cannot be coded";
        return false;
    }
    channels_ = info.channels;
    fileRate_ = info.samplerate;
    // A file tells its length; a pipe tells what its header says, which a writer that could not
    // seek leaves at a size near 2 or 4 GiB: those are taken as unknown.
    const double bytes = double(info.frames) * info.channels * 2;
    fileFrames_ = info.frames > 0 && (info.seekable || bytes < 0x7F000000) ? long(info.frames) : -1;
    // Float files read as 16-bit are scaled and clipped, not wrapped.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    tags_ = {Tag(file_, SF_STR_TITLE), Tag(file_, SF_STR_ARTIST), Tag(file_, SF_STR_ALBUM), Tag(file_, SF_STR_DATE),
             Tag(file_, SF_STR_TRACKNUMBER), Tag(file_, SF_STR_GENRE), Tag(file_, SF_STR_COMMENT)};
    rate_ = CodedRate(fileRate_) ? fileRate_ : fileRate_ % 11025 == 0 ? 44100 : 48000;
    if (rate_ != fileRate_) {
        soxr_error_t e = nullptr;
        // No dither: the converted samples are rounded, as the codec's own converters do.
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_ = soxr_create(fileRate_, rate_, unsigned(channels_), &e, &io, &q, nullptr);
        if (!soxr_) {
            *error = std::string("cannot convert the sample rate: ") + e;
            return false;
        }
    }
    return true;
}

long SoundInput::ExpectedFrames() const {
    if (fileFrames_ < 0) return -1;
    if (!soxr_) return fileFrames_;
    return long(std::llround(double(fileFrames_) * rate_ / fileRate_));
}

double SoundInput::Fraction() const {
    return fileFrames_ > 0 ? double(read_) / double(fileFrames_) : -1.0;
}

int SoundInput::Read(int16_t* pcm, int capacity, bool* failed) {
    if (soxr_) return ReadConverted(pcm, capacity, failed);
    sf_count_t n = sf_readf_short(file_, pcm, capacity);
    if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) *failed = true;
    if (n <= 0) return 0;
    read_ += long(n);
    return int(n);
}

// The converter takes the file's frames a chunk at a time and is drained at the end, so that its
// delay neither shifts nor shortens the output.
int SoundInput::ReadConverted(int16_t* pcm, int capacity, bool* failed) {
    while (!drained_) {
        if (rawPos_ == rawLength_ && !fileEnded_) {
            sf_count_t n = sf_readf_short(file_, raw_, chunk);
            if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) *failed = true;
            rawLength_ = n > 0 ? size_t(n) : 0;
            rawPos_ = 0;
            read_ += long(rawLength_);
            fileEnded_ = rawLength_ == 0;
        }
        size_t used = 0, made = 0;
        const bool end = fileEnded_;
        soxr_error_t e = soxr_process(soxr_, end ? nullptr : raw_ + rawPos_ * size_t(channels_), rawLength_ - rawPos_,
                                      &used, pcm, size_t(capacity), &made);
        if (e) {
            *failed = true;
            return 0;
        }
        rawPos_ += used;
        if (made > 0) return int(made);
        if (end) drained_ = true;
    }
    return 0;
}
