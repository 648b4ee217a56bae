// The sample-file writer: every container it makes is read back by sox (or, for LB16, by our
// reader) with the right channels, rate, length and samples; exact bytes where they matter; and
// every failure reaches the caller or ends the run with a message, never silently.
#include "sndwrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "endian.h"
#include "sndread.h"
#include "sound_fixture.h"

using fixture::Bytes;
using fixture::TempDir;

namespace {

// Extremes first, then a fixed pseudo-random walk over the whole 16-bit range.
std::vector<int16_t> Signal(size_t n) {
    std::vector<int16_t> s = {0, -1, 1, 32767, -32768, 255, 256, -256, -257};
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<int16_t>(x >> 16));
    }
    s.resize(n);
    return s;
}

// Writes frames through the library into path with an unknown length and closes the file.
void WriteFile(const std::string& path, int code, int channels, int rate, const std::vector<int16_t>& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    SampleHeader* h = WriteSampleHeader(f, code, channels, rate, -1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fileType, code);
    for (size_t i = 0; i < s.size(); i += channels) ASSERT_EQ(WriteSamples(&s[i], channels), 1);
    EXPECT_EQ(WriteSampleFooter(), 1);
    EXPECT_EQ(std::fclose(f), 0);
}

std::string Soxi(const std::string& opt, const std::string& path) {
    std::string out = fixture::Output("soxi -V1 " + opt + " " + path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// What sox reads back from what we stored for the 16-bit sample s.
enum class Stored { linear16, unsigned8, signed8, ulaw };

struct ContainerCase {
    const char* name;
    int code;
    const char* ext;
    int channels;
    int rate;
    int sampleBits;
    Stored stored;
};

// Mono cases have an odd number of bytes, so the 8-bit ones carry a pad byte.
const ContainerCase containerCases[] = {
    {"wav16stereo", 10, ".wav", 2, 44100, 16, Stored::linear16},
    {"wav16mono", 10, ".wav", 1, 22050, 16, Stored::linear16},
    {"wav8mono", 9, ".wav", 1, 8000, 8, Stored::unsigned8},
    {"wav8stereo", 9, ".wav", 2, 11025, 8, Stored::unsigned8},
    {"wavUlawMono", 8, ".wav", 1, 8000, -8, Stored::ulaw},
    {"wavUlawStereo", 8, ".wav", 2, 48000, -8, Stored::ulaw},
    {"au16stereo", 6, ".au", 2, 32000, 16, Stored::linear16},
    {"auUlawMono", 5, ".au", 1, 8000, -8, Stored::ulaw},
    {"svxMono", 4, ".8svx", 1, 16000, 8, Stored::signed8},
};

class Containers : public testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, SoxReadsWhatWeWrote) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const size_t frames = 1001;
    std::vector<int16_t> s = Signal(frames * c.channels);
    std::string path = dir / (std::string(c.name) + c.ext);
    WriteFile(path, c.code, c.channels, c.rate, s);

    EXPECT_EQ(Soxi("-c", path), std::to_string(c.channels));
    EXPECT_EQ(Soxi("-r", path), std::to_string(c.rate));
    EXPECT_EQ(Soxi("-s", path), std::to_string(frames));

    ASSERT_EQ(fixture::Shell("sox -V1 " + path + " -t raw -e signed-integer -b 32 -L " + path + ".raw"), 0);
    std::vector<int32_t> got = fixture::Words32(fixture::ReadFile(path + ".raw"));
    ASSERT_EQ(got.size(), s.size());
    for (size_t i = 0; i < s.size(); i++) {
        int32_t expected = 0;
        switch (c.stored) {
            case Stored::linear16: expected = s[i] * 65536; break;
            case Stored::unsigned8:
            case Stored::signed8: expected = (s[i] >> 8) * (1 << 24); break;  // the top 8 bits, no rounding
            case Stored::ulaw: expected = UlawToLinear(LinearToUlaw(s[i])) * 65536; break;
        }
        ASSERT_EQ(got[i], expected) << "sample " << i << " of " << s[i];
    }

    // Our own reader agrees on everything.
    FILE* f = std::fopen(path.c_str(), "rb");
    SampleHeader* h = ReadSampleHeader(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->sampleRate, c.rate);
    EXPECT_EQ(h->sampleBits, c.sampleBits);
    EXPECT_EQ(h->length, static_cast<int32_t>(frames));
    std::vector<int32_t> words(s.size() + 4);
    EXPECT_EQ(ReadLSamples(words.data(), static_cast<unsigned>(words.size())), static_cast<int>(s.size()));
    words.resize(s.size());
    // Our reader widens 8-bit samples by x257 where sox shifts; the stored top 8 bits agree.
    const int drop = c.stored == Stored::unsigned8 || c.stored == Stored::signed8 ? 24 : 0;
    for (size_t i = 0; i < s.size(); i++) ASSERT_EQ(words[i] >> drop, got[i] >> drop) << "sample " << i;
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Codes, Containers, testing::ValuesIn(containerCases),
                         [](const testing::TestParamInfo<ContainerCase>& i) { return i.param.name; });

// 32-bit WAV keeps all 32 bits of the words.
TEST(WavWriter, ThirtyTwoBitWords) {
    TempDir dir;
    std::string path = dir / "w32.wav";
    std::vector<int32_t> w = {0, -2, INT32_MIN, 0x7FFFFFFE, 0x12345678, -0x12345678};
    for (uint32_t x = 1; w.size() < 2000; x = x * 2654435761u + 1) w.push_back(static_cast<int32_t>(x));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(WriteSampleHeader(f, 11, 2, 96000, -1), nullptr);
    ASSERT_EQ(WriteLSamples(w.data(), static_cast<int>(w.size())), 1);
    WriteSampleFooter();
    std::fclose(f);

    Bytes b = fixture::ReadFile(path);
    EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 52), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));  // -2
    EXPECT_EQ(Soxi("-b", path), "32");
    EXPECT_EQ(Soxi("-s", path), "1000");
    ASSERT_EQ(fixture::Shell("sox -V1 " + path + " -t raw -e signed-integer -b 32 -L " + path + ".raw"), 0);
    EXPECT_EQ(fixture::Words32(fixture::ReadFile(path + ".raw")), w);
}

// Long requests go out in block writes, short ones a byte at a time: one call for everything,
// a frame at a time and uneven pieces make the same file in every coding, for both widths.
TEST(WriteSamples, EveryRequestSizeWritesTheSameFile) {
    const std::vector<int16_t> s = Signal(6006);
    std::vector<int32_t> w;
    for (uint32_t x = 7; w.size() < s.size(); x = x * 2654435761u + 1) w.push_back(static_cast<int32_t>(x));
    TempDir dir;
    for (int code = 0; code <= fileTypeLB16; code++) {
        const int channels = code == fileType8SVX ? 1 : 2;
        for (bool words : {false, true}) {
            // Writes everything in pieces of `piece` frames (the last one shorter).
            auto write = [&](size_t piece) {
                const std::string path = dir / "pieces";
                FILE* f = std::fopen(path.c_str(), "wb");
                EXPECT_NE(WriteSampleHeader(f, code, channels, 8000, -1), nullptr);
                for (size_t i = 0; i < s.size(); i += piece * channels) {
                    const int n = static_cast<int>(std::min(piece * channels, s.size() - i));
                    EXPECT_EQ(words ? WriteLSamples(&w[i], n) : WriteSamples(&s[i], n), 1);
                }
                WriteSampleFooter();
                std::fclose(f);
                return fixture::ReadFile(path);
            };
            const Bytes one = write(1);
            for (size_t piece : {3u, 17u, 1000u, 6006u}) {
                EXPECT_EQ(write(piece), one) << "code " << code << (words ? " words" : " shorts") << " in " << piece;
            }
        }
    }
}

// LB16 has no outside reader: our reader takes it back on the same host.
TEST(LB16Writer, RoundTrip) {
    TempDir dir;
    std::string path = dir / "x.lb16";
    std::vector<int16_t> s = Signal(2 * 777);
    WriteFile(path, 12, 2, 44100, s);
    Bytes b = fixture::ReadFile(path);
    ASSERT_EQ(b.size(), 16 + 2 * s.size());
    FILE* f = std::fopen(path.c_str(), "rb");
    SampleHeader* h = ReadSampleHeader(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fileType, 12);
    EXPECT_EQ(h->channels, 2);
    EXPECT_EQ(h->sampleRate, 44100);
    EXPECT_EQ(h->length, 777);
    std::vector<int16_t> back(s.size() + 2);
    EXPECT_EQ(ReadSamples(back.data(), static_cast<unsigned>(back.size())), static_cast<int>(s.size()));
    back.resize(s.size());
    EXPECT_EQ(back, s);
    std::fclose(f);
}

TEST(WavWriter, SixteenBitStereoHeader) {
    TempDir dir;
    std::string path = dir / "a.wav";
    WriteFile(path, 10, 2, 44100, Signal(2000));
    Bytes b = fixture::ReadFile(path);
    ASSERT_EQ(b.size(), 4044u);
    EXPECT_EQ(fixture::GetLE32(b, 4), 4036u);
    EXPECT_EQ(fixture::GetLE16(b, 20), 1u);
    EXPECT_EQ(fixture::GetLE16(b, 22), 2u);
    EXPECT_EQ(fixture::GetLE32(b, 24), 44100u);
    EXPECT_EQ(fixture::GetLE32(b, 28), 176400u);
    EXPECT_EQ(fixture::GetLE16(b, 32), 4u);
    EXPECT_EQ(fixture::GetLE16(b, 34), 16u);
    EXPECT_EQ(fixture::GetLE32(b, 40), 4000u);
}

// The bytes behind the 44-byte header for a few 16-bit samples, and the sizes. An odd data
// chunk is padded: the pad is in the RIFF size but is no sample.
TEST(WavWriter, StoredBytes) {
    struct Case {
        int code;
        std::vector<int16_t> samples;
        Bytes data;
        uint32_t riffSize;
        uint32_t dataSize;
        unsigned tag;
        unsigned bits;
    };
    const Case cases[] = {
        {8, {0, 32767, -32768}, {0xFF, 0x80, 0x02, 0x00}, 40, 3, 7, 8},
        {9, {0, -32768, 32767, -1}, {0x80, 0x00, 0xFF, 0x7F}, 40, 4, 1, 8},
        {10, {-2, 1, -32768}, {0xFE, 0xFF, 0x01, 0x00, 0x00, 0x80}, 42, 6, 1, 16},
        {11, {-2}, {0x00, 0x00, 0xFE, 0xFF}, 40, 4, 1, 32},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir / "b.wav";
        WriteFile(path, c.code, 1, 8000, c.samples);
        Bytes b = fixture::ReadFile(path);
        ASSERT_EQ(b.size(), 44 + c.data.size()) << c.code;
        EXPECT_EQ(Bytes(b.begin() + 44, b.end()), c.data) << c.code;
        EXPECT_EQ(fixture::GetLE32(b, 4), c.riffSize) << c.code;
        EXPECT_EQ(fixture::GetLE32(b, 40), c.dataSize) << c.code;
        EXPECT_EQ(fixture::GetLE16(b, 20), c.tag) << c.code;
        EXPECT_EQ(fixture::GetLE16(b, 34), c.bits) << c.code;
    }
}

// With a length given nothing is patched; a count that differs is reported.
TEST(WriteSampleFooter, WarnsWhenTheGivenLengthIsMissed) {
    struct Case {
        int frames;
        const char* warning;
    };
    const Case cases[] = {{90, "Warning: left 20 samples unwritten\n"}, {103, "Warning: wrote 6 samples too much\n"}, {100, ""}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir / "k.wav";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(WriteSampleHeader(f, 10, 2, 8000, 100), nullptr);
        std::vector<int16_t> s = Signal(2 * c.frames);
        ASSERT_EQ(WriteSamples(s.data(), static_cast<int>(s.size())), 1);
        testing::internal::CaptureStderr();
        WriteSampleFooter();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.frames;
        std::fclose(f);
        Bytes b = fixture::ReadFile(path);
        EXPECT_EQ(fixture::GetLE32(b, 40), 400u);
        EXPECT_EQ(b.size(), 44u + 4 * c.frames);
    }
}

TEST(WriteSampleHeader, RefusesNoChannels) {
    TempDir dir;
    FILE* f = std::fopen((dir / "z.wav").c_str(), "wb");
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteSampleHeader(f, 10, 0, 8000, -1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "0 is not a proper number of channels\n");
    int16_t s[2] = {1, 2};
    EXPECT_EQ(WriteSamples(s, 2), 0);
    std::fclose(f);
}

struct RefusedHeader {
    const char* name;
    int code;
    int channels;
    int rate;
    const char* message;
};

const RefusedHeader refusedHeaders[] = {
    {"svxStereo", 4, 2, 8000, "Can't encode 2 channels to IFF 8SVX\nCouldn't write file header. Exiting.\n"},
    {"svxRate", 4, 1, 96000, "Can't encode sample rate 96000 Hz to IFF 8SVX \\(must be between 0..65535 Hz\\)\nCouldn't write file header"},
    {"wavRate", 10, 1, -1, "Can't encode sample rate -1 Hz to RIFF WAVE \\(must be > 0 Hz\\)\nCouldn't write file header"},
    {"auRate", 5, 1, -8000, "Can't encode sample rate -8000 Hz to SUN AU \\(must be > 0 Hz\\)\nCouldn't write file header"},
    {"lb16Rate", 12, 1, -2, "Can't encode sample rate -2 Hz to LB16 \\(must be >= 0 Hz\\)\nCouldn't write file header"},
    {"unknownCode", 13, 1, 8000, "Couldn't write file header. Exiting."},
};

class RefusedHeaders : public testing::TestWithParam<RefusedHeader> {};

TEST_P(RefusedHeaders, EndTheRun) {
    const RefusedHeader& c = GetParam();
    TempDir dir;
    std::string path = dir / "r";
    EXPECT_EXIT(
        {
            FILE* f = std::fopen(path.c_str(), "wb");
            WriteSampleHeader(f, c.code, c.channels, c.rate, -1);
        },
        testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedHeaders, testing::ValuesIn(refusedHeaders),
                         [](const testing::TestParamInfo<RefusedHeader>& i) { return i.param.name; });

// A short file through header, samples (which stay in the stream's buffer) and footer, to the
// named file or, for null, to the standard output (sent to /dev/null). Exits 0 if all of it
// reported success.
void WriteThreeSamples(const char* path, int code) {
    FILE* f = path != nullptr ? std::fopen(path, "wb") : std::freopen("/dev/null", "wb", stdout);
    if (f == nullptr) std::exit(3);
    WriteSampleHeader(path != nullptr ? f : stdout, code, 1, 8000, -1);
    int16_t s[3] = {1, 2, 3};
    if (WriteSamples(s, 3) != 1) std::exit(4);
    WriteSampleFooter();
    std::exit(0);
}

// Sizes cannot be patched on the standard output: all samples go out, then the run ends.
TEST(WriteSampleFooter, StandardOutputCannotBePatched) {
    struct Case {
        int code;
        const char* message;
    };
    const Case cases[] = {{10, "Couldn't write RIFF WAV size properly\nCouldn't write file footer. Exiting.\n"},
                          {6, "Couldn't write SUN AU size properly\nCouldn't write file footer. Exiting.\n"},
                          {4, "Couldn't write 8SVX size properly\nCouldn't write file footer. Exiting.\n"},
                          {12, "Couldn't write LB16 size properly\nCouldn't write file footer. Exiting.\n"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(WriteThreeSamples(nullptr, c.code), testing::ExitedWithCode(1), c.message) << c.code;
    }
}

// A full disk: the sample writer reports it once the stream's buffer has been pushed out.
TEST(FullDisk, WriteSamplesReportsFailure) {
    FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(WriteSampleHeader(f, 10, 2, 44100, -1), nullptr);
    std::vector<int16_t> frame = {100, -100};
    int frames = 0;
    while (frames < 1000000 && WriteSamples(frame.data(), 2) == 1) frames++;
    EXPECT_LT(frames, 1000000);
    // Once failed, it stays failed.
    EXPECT_EQ(WriteSamples(frame.data(), 2), 0);
    std::fclose(f);
}

// Data still in the stream's buffer when the footer comes: the flush finds the full disk.
TEST(FullDisk, FooterIsNeverSilent) {
    struct Case {
        int code;
        const char* message;
    };
    const Case cases[] = {{10, "Couldn't write file footer. Exiting.\n"}, {8, "Couldn't write file footer. Exiting.\n"},
                          {3, "Couldn't write file footer. Exiting.\n"}, {5, "Couldn't write file footer. Exiting.\n"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(WriteThreeSamples("/dev/full", c.code), testing::ExitedWithCode(1), c.message) << c.code;
    }
}

// Outputs past 2 GiB and past 4 GiB, made as sparse files: the header, a seek over the gigabytes
// of silence, one frame and the footer. Up to 4 GiB the fields are exact unsigned sizes; beyond,
// they say "unknown" (all ones) and a warning says so.
TEST(LargeOutput, SizeFields) {
    struct Case {
        int code;
        int64_t gap;       // bytes skipped before the last frame (2 channels of 16 bits)
        uint32_t outer;    // RIFF size (WAV) or data size (AU)
        uint32_t data;     // data size (WAV only)
        bool warns;
    };
    const int64_t gib = 1LL << 30;
    const Case cases[] = {
        {fileTypeWav16, 3 * gib, uint32_t(3 * gib + 4 + 36), uint32_t(3 * gib + 4), false},
        // The largest exact one: an odd data size would take a pad byte too many.
        {fileTypeWav16, 0xFFFFFFFFLL - 37 - 4, 0xFFFFFFFEu, 0xFFFFFFFFu - 37, false},
        // The data would fit its field, the RIFF size would not: both say unknown.
        {fileTypeWav16, 0xFFFFFFF0LL - 4, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
        {fileTypeWav16, 5 * gib, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
        {fileTypeAu16, 3 * gib, uint32_t(3 * gib + 4), 0, false},
        {fileTypeAu16, 5 * gib, 0xFFFFFFFFu, 0, true},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Case& c : cases) {
        const std::string path = dir / "large";
        FILE* f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        ASSERT_NE(WriteSampleHeader(f, c.code, 2, 44100, -1), nullptr);
        ASSERT_EQ(std::fseek(f, static_cast<long>(c.gap), SEEK_CUR), 0);
        const int16_t frame[2] = {1000, -1000};
        ASSERT_EQ(WriteSamples(frame, 2), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(WriteSampleFooter(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Warning: ") == 0 && err.find("0xFFFFFFFF (unknown)\n") != std::string::npos, c.warns)
            << c.code << " " << c.gap << ": " << err;

        unsigned char b[4];
        const bool wav = c.code == fileTypeWav16;
        ASSERT_EQ(std::fseek(f, wav ? 4 : 8, SEEK_SET), 0);
        ASSERT_EQ(std::fread(b, 1, 4, f), 4u);
        const uint32_t outer = wav ? uint32_t(b[0] | b[1] << 8 | b[2] << 16) | uint32_t(b[3]) << 24
                                   : uint32_t(b[0]) << 24 | uint32_t(b[1] << 16 | b[2] << 8 | b[3]);
        EXPECT_EQ(outer, c.outer) << c.code << " " << c.gap;
        if (wav) {
            ASSERT_EQ(std::fseek(f, 40, SEEK_SET), 0);
            ASSERT_EQ(std::fread(b, 1, 4, f), 4u);
            EXPECT_EQ(uint32_t(b[0] | b[1] << 8 | b[2] << 16) | uint32_t(b[3]) << 24, c.data) << c.gap;
        }
        std::fclose(f);
        // sox takes the exact sizes as they stand: a 3 GiB file holds 3 GiB / 4 frames and one.
        if (!c.warns && c.gap == 3 * gib) {
            EXPECT_EQ(fixture::Output("soxi -s " + path + " 2>/dev/null"), std::to_string((3 * gib + 4) / 4) + "\n");
        }
        std::remove(path.c_str());
    }
}

}  // namespace
