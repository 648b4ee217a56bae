// The encoder's input: any sound file libsndfile reads (WAV, FLAC, AIFF, Ogg Vorbis, ...; any
// sample format), mono or stereo, as 16-bit frames at a rate the codec is made for. Other rates
// are converted by libsoxr: to 44100 Hz when the rate is a multiple of 11025, else to 48000 Hz.
#pragma once

#include <cstdint>
#include <string>

#include <sndfile.h>
#include <soxr.h>

struct InputTags {
    std::string title, artist, album, year, track, genre, comment;
};

class SoundInput {
public:
    SoundInput() = default;
    ~SoundInput();
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;

    // Opens a file, or standard input for "-"; false with *error set when it cannot be read or
    // has more than two channels.
    bool Open(const std::string& name, std::string* error);
    int Channels() const { return channels_; }
    int FileRate() const { return fileRate_; }
    int Rate() const { return rate_; }                  // the rate Read delivers
    bool Converted() const { return rate_ != fileRate_; }
    long ExpectedFrames() const;                        // at Rate(); -1 when not known
    double Fraction() const;                            // of the input read, -1 when not known
    const InputTags& Tags() const { return tags_; }

    // Up to `capacity` (at most `chunk`) frames into pcm; 0 at the end. *failed is set on a read
    // error. Every sample format is read as it is and rounded once to 16 bits, by the codec's rule.
    int Read(int16_t* pcm, int capacity, bool* failed);

    static constexpr int chunk = 4096;  // frames per read

private:
    int ReadConverted(double* out, int capacity, bool* failed);
    int ReadRaw(bool* failed);
    SNDFILE* file_ = nullptr;
    soxr_t soxr_ = nullptr;
    int channels_ = 0, fileRate_ = 0, rate_ = 0;
    long fileFrames_ = -1, read_ = 0;
    bool fileEnded_ = false, drained_ = false;
    // 16-bit PCM at a coded rate is read as it is: as doubles it would round to the same values.
    bool shorts_ = false;
    InputTags tags_;
    // Samples as libsndfile gives them (scaled to 16-bit units), and after conversion.
    double raw_[chunk * 2];
    double converted_[chunk * 2];
    size_t rawLength_ = 0, rawPos_ = 0;
};
