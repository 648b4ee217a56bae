#include "sndinput.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "filter.h"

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
    tags_ = {Tag(file_, SF_STR_TITLE), Tag(file_, SF_STR_ARTIST), Tag(file_, SF_STR_ALBUM), Tag(file_, SF_STR_DATE),
             Tag(file_, SF_STR_TRACKNUMBER), Tag(file_, SF_STR_GENRE), Tag(file_, SF_STR_COMMENT)};
    rate_ = CodedRate(fileRate_) ? fileRate_ : fileRate_ % 11025 == 0 ? 44100 : 48000;
    shorts_ = rate_ == fileRate_ && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (rate_ != fileRate_) {
        soxr_error_t e = nullptr;
        // Converted in double precision; the result is rounded once, as the codec rounds.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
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

// Frames of the file, in 16-bit units: libsndfile gives every format as doubles of full scale 1.
int SoundInput::ReadRaw(bool* failed) {
    sf_count_t n = sf_readf_double(file_, raw_, chunk);
    if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) *failed = true;
    const size_t samples = n > 0 ? size_t(n) * size_t(channels_) : 0;
    for (size_t i = 0; i < samples; ++i) raw_[i] *= 32768.0;
    read_ += n > 0 ? long(n) : 0;
    return n > 0 ? int(n) : 0;
}

int SoundInput::Read(int16_t* pcm, int capacity, bool* failed) {
    capacity = std::min(capacity, chunk);
    int n = 0;
    if (soxr_) {
        n = ReadConverted(converted_, capacity, failed);
        RoundSamples(n * channels_, converted_, pcm);
        return n;
    }
    if (shorts_) {
        const sf_count_t got = sf_readf_short(file_, pcm, capacity);
        if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) *failed = true;
        n = got > 0 ? int(got) : 0;
        read_ += n;
        return n;
    }
    if (rawPos_ == rawLength_) {
        rawLength_ = size_t(ReadRaw(failed));
        rawPos_ = 0;
    }
    n = int(std::min<size_t>(size_t(capacity), rawLength_ - rawPos_));
    RoundSamples(n * channels_, raw_ + rawPos_ * size_t(channels_), pcm);
    rawPos_ += size_t(n);
    return n;
}

// The converter takes the file's frames a chunk at a time and is drained at the end, so that its
// delay neither shifts nor shortens the output.
int SoundInput::ReadConverted(double* out, int capacity, bool* failed) {
    while (!drained_) {
        if (rawPos_ == rawLength_ && !fileEnded_) {
            rawLength_ = size_t(ReadRaw(failed));
            rawPos_ = 0;
            fileEnded_ = rawLength_ == 0;
        }
        size_t used = 0, made = 0;
        const bool end = fileEnded_;
        soxr_error_t e = soxr_process(soxr_, end ? nullptr : raw_ + rawPos_ * size_t(channels_), rawLength_ - rawPos_,
                                      &used, out, size_t(capacity), &made);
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
