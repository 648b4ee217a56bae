// The side-stream scanner, the parser's data callback, the combined-frame writer and the bit-rate
// histogram, on hand-made bytes (the tags on files made by lame).
#include "interleave.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_fixture.h"
#include "tags.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fat block of `length` bytes; shortBlocks sets the bit that means three blocks per frame.
Bytes fat(int length, bool shortBlocks = false, int lengthTopBits = 0) {
    Bytes b = {214, 83, 214, 253, uint8_t((lengthTopBits << 6) | length)};
    for (int i = 5; i < length; ++i) b.push_back(uint8_t(i == 6 && shortBlocks ? 0x40 : 0x11));
    return b;
}

Bytes lean(int counter, int length) {
    Bytes b = {uint8_t((counter << 6) | length)};
    for (int i = 1; i < length; ++i) b.push_back(uint8_t(0x20 + i));
    return b;
}

constexpr auto cat = fixture::Cat;
constexpr auto head = fixture::Head;

FILE* fileWith(const Bytes& bytes) {
    FILE* f = std::tmpfile();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

Bytes fileBytes(FILE* f) {
    Bytes all;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) all.push_back(uint8_t(c));
    return all;
}

// ---------------------------------------------------------------- readts

struct ScanStep {
    int length;        // result of readts
    uint32_t perFrame;  // blocks per frame afterwards (7: never set)
};

struct ScanCase {
    const char* name;
    Bytes stream;
    std::vector<ScanStep> steps;
    const char* messages;  // everything printed on stderr
};

TEST(Readts, CutsBlocksChecksCountersAndReports) {
    const ScanCase cases[] = {
        {"lean block first", cat({lean(1, 5), fat(9)}),
         {{0, 7}},
         "Error in the Tessor bitstream (45, 4294967295)\n"},
        {"lean 0x40 first", {0x40, 1, 2}, {{0, 7}}, "Error in the Tessor bitstream (40, 4294967295)\n"},
        {"576-sample blocks, counters 1 2 0 1", cat({fat(20), lean(1, 7), lean(2, 3), lean(0, 9), lean(1, 4)}),
         {{20, 2}, {7, 2}, {3, 2}, {9, 2}, {4, 2}, {0, 2}},
         ""},
        {"384-sample blocks, then a wrong counter", cat({fat(12, true), lean(1, 7), lean(1, 7)}),
         {{12, 3}, {7, 3}, {0, 3}},
         "Error in the Tessor bitstream (47, 2)\n"},
        {"counter bits 3 that are not a fat block", cat({fat(9), {0xC5}}),
         {{9, 2}, {0, 2}},
         "Error in the Tessor bitstream (c5, 1)\n"},
        {"2-byte lean accepted, lengths 1 and 0 refused", cat({fat(9), lean(1, 2), {0x81, 0x80}}),
         {{9, 2}, {2, 2}, {0, 2}, {0, 2}},
         "Error in the Tessor bitstream (81, 2)\nError in the Tessor bitstream (80, 2)\n"},
        {"a fat block resets the counter", cat({fat(9), lean(2, 3), fat(10, true), lean(1, 3)}),
         {{9, 2}, {0, 2}, {0, 2}, {0, 2}, {10, 3}, {3, 3}},
         "Error in the Tessor bitstream (83, 1)\n"
         "Error in the Tessor bitstream (21, 1)\n"
         "Error in the Tessor bitstream (22, 1)\n"},
        {"end inside a lean block", cat({fat(9), {0x45, 1, 2}}),
         {{9, 2}, {0, 2}, {0, 2}},
         "Error in the Tessor bitstream\n"},
        {"end inside a fat block's body, after byte 6", head(fat(30, true), 12),
         {{0, 3}, {0, 3}},
         "Error in the Tessor bitstream\n"},
        {"end inside a fat header", {214, 83, 214}, {{0, 7}}, "Error in the Tessor bitstream\n"},
        {"broken sync pattern", {214, 83, 214, 254, 9, 0x41, 1}, {{0, 7}, {0, 7}},
         "Error in the Tessor bitstream\n"
         "Error in the Tessor bitstream (41, 4294967295)\n"},
        {"fat length byte with syncCount set", fat(9, false, 1), {{0, 7}}, "Error in the Tessor bitstream\n"},
        {"fat length below 5", {214, 83, 214, 253, 4}, {{0, 7}}, "Error in the Tessor bitstream\n"},
        // A fat block too short to hold the byte of shortBlocks leaves the count alone.
        {"fat blocks of length 5 and 6", cat({fat(5), fat(6), lean(1, 2)}),
         {{5, 7}, {6, 7}, {2, 7}},
         ""},
        {"end exactly at a block boundary", fat(9), {{9, 2}, {0, 2}, {0, 2}}, ""},
        {"empty stream", {}, {{0, 7}}, ""},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        readtsReset();
        FILE* f = fileWith(c.stream);
        uint32_t perFrame = 7;
        size_t offset = 0;
        testing::internal::CaptureStderr();
        for (const ScanStep& step : c.steps) {
            uint8_t buf[tsMaxBlock];
            int length = readts(f, buf, &perFrame);
            EXPECT_EQ(length, step.length);
            EXPECT_EQ(perFrame, step.perFrame);
            if (length > 0) {
                // The block found is the next one of the stream, byte for byte.
                while (offset < c.stream.size() && c.stream[offset] != buf[0]) ++offset;
                ASSERT_LE(offset + length, c.stream.size());
                EXPECT_EQ(0, std::memcmp(buf, c.stream.data() + offset, length));
                offset += length;
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        std::fclose(f);
    }
}

// ---------------------------------------------------------------- request

TEST(Request, ReadsAndSkipsAFileAndAPipe) {
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    FILE* file = fileWith(data);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    close(fds[1]);
    FILE* fromPipe = fdopen(fds[0], "rb");
    for (FILE* f : {file, fromPipe}) {
        uint8_t buf[16] = {};
        EXPECT_EQ(request(f, buf, 2), 2u);
        EXPECT_EQ(buf[1], 2);
        EXPECT_EQ(request(f, nullptr, 3), 3u);
        EXPECT_EQ(request(f, buf, 2), 2u);
        EXPECT_EQ(buf[0], 6);
        // Past the end: a skip still reports the count asked for, a read what arrived.
        EXPECT_EQ(request(f, nullptr, 100), 100u);
        EXPECT_EQ(request(f, buf, 4), 0u);
        std::fclose(f);
    }
}

// The count of blocks left over gives up in the end, so that an endless side stream (/dev/zero)
// ends the run.
TEST(Interleave, EndlessSideStreamEnds) {
    Bytes frame(104, 0);  // one frame of silence: MPEG-1, 44100 Hz, 32 kbit/s, single channel
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x10, frame[3] = 0xC4;
    FILE* mp3 = fileWith(frame);
    FILE* ts = std::fopen("/dev/zero", "rb");
    ASSERT_NE(ts, nullptr);
    FILE* out = std::tmpfile();
    testing::internal::CaptureStdout();
    interleave(mp3, ts, out);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("average: "), std::string::npos);
    for (FILE* f : {mp3, ts, out}) std::fclose(f);
}

// Frames of an MP3 read from its start, past ID3v2 tags (`tags` counts them): the count stops at
// anything else.
uint32_t framesOf(const Bytes& b, uint32_t* tags = nullptr) {
    uint32_t frames = 0;
    if (tags) *tags = 0;
    for (size_t pos = 0; pos + 10 <= b.size();) {
        if (std::memcmp(b.data() + pos, "ID3", 3) == 0) {
            pos += 10 + (size_t(b[pos + 6]) << 21 | size_t(b[pos + 7]) << 14 | size_t(b[pos + 8]) << 7 | b[pos + 9]);
            if (tags) ++*tags;
            continue;
        }
        if (!mp3HeaderValid(b.data() + pos)) break;
        pos += mp3FrameLength(b.data() + pos);
        ++frames;
    }
    return frames;
}

// Two files joined: the frames behind the second one's ID3v2 tag come out too, and the tag and
// the second tag frame where they stood (lame's UTF-16 title claims bytes past the tag: the frame
// before it goes out as it came). A leading tag longer than the file is refused with nothing
// written.
TEST(Interleave, FramesBehindAnInnerTagAreKeptAndATagLongerThanTheFileIsRefused) {
    std::string dir = (std::filesystem::temp_directory_path() / "interleave-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string cmd = "sox -n -r 44100 -c 1 -b 16 '" + dir + "/a.wav' synth 0.5 sine 440 && lame --quiet -b 64 --tt A "
                      "--id3v2-only '" + dir + "/a.wav' '" + dir + "/a.mp3'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE* a = std::fopen((dir + "/a.mp3").c_str(), "rb");
    ASSERT_NE(a, nullptr);
    Bytes part = fileBytes(a);
    std::fclose(a);
    std::filesystem::remove_all(dir);
    uint32_t frames = framesOf(part);  // the tag frame and the audio frames
    ASSERT_GT(frames, 10u);
    Bytes cut = part;
    std::fill(cut.begin() + 6, cut.begin() + 10, uint8_t(0x7F));

    struct Case {
        const char* name;
        Bytes mp3;
        bool ok;
        uint32_t frames;  // written: the header frame and the audio frames of both parts
        uint32_t tags;    // ID3v2 tags written: the leading one and the one between the parts
        const char* message;
    } cases[] = {
        {"joined", cat({part, part}), true, 1 + 2 * (frames - 1) + 1, 2,
         "Warning! 1 MP3 frames around a tag between joined streams copied as they are, without their 0 Tessor "
         "blocks\n"},
        {"tag longer than the file", cut, false, 0, 0,
         "Error: the ID3v2 tag of the MP3 is longer than the file; nothing is interleaved\n"},
    };
    for (const Case& c : cases) {
        FILE* mp3 = fileWith(c.mp3);
        FILE* ts = fileWith({});
        FILE* out = std::tmpfile();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(interleave(mp3, ts, out), c.ok) << c.name;
        testing::internal::GetCapturedStdout();
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages, c.message) << c.name;
        Bytes written = fileBytes(out);
        if (c.ok) {
            uint32_t tags = 0;
            EXPECT_EQ(framesOf(written, &tags), c.frames) << c.name;
            EXPECT_EQ(tags, c.tags) << c.name;
        } else {
            EXPECT_TRUE(written.empty()) << c.name;
        }
        for (FILE* f : {mp3, ts, out}) std::fclose(f);
    }
}

// ---------------------------------------------------------------- writemp3ts

// A parsed frame as the parser leaves it: header, version, rate and raw side information.
struct Frame {
    uint8_t header[4];
    uint32_t version;
    uint32_t samplerate;
    int sideInfoLength;
};

Mp3Stream* streamFor(const Frame& f) {
    static Mp3Stream stream;
    stream = Mp3Stream{};
    std::memcpy(stream.header, f.header, 4);
    stream.version = f.version;
    stream.samplerate = f.samplerate;
    stream.sideInfoLength = f.sideInfoLength;
    for (int i = 0; i < f.sideInfoLength; ++i) stream.sideInfo[i] = uint8_t(0xA0 + i);
    return &stream;
}

Bytes pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 7 * i);
    return b;
}

// MPEG-1 32000 Hz joint stereo, 64 kbit/s, no CRC, private bit set.
const Frame mpeg1at32k = {{0xFF, 0xFB, 0x59, 0x44}, 10, 32000, 32};
// The same with a CRC (protection bit 0).
const Frame mpeg1at32kCrc = {{0xFF, 0xFA, 0x58, 0x44}, 10, 32000, 32};
// MPEG-2 16000 Hz mono, 32 kbit/s.
const Frame mpeg2at16kMono = {{0xFF, 0xF3, 0x48, 0xC4}, 20, 16000, 9};
// MPEG-2.5 8000 Hz stereo.
const Frame mpeg25at8k = {{0xFF, 0xE3, 0x28, 0x04}, 25, 8000, 17};

struct WriteCase {
    const char* name;
    const Frame* frame;
    uint32_t mainLength, sideLength, carry;
    int index;
    bool padding;
    uint32_t frameLength;
    uint32_t carryOut;
    const char* messages;
};

TEST(Writemp3ts, ChoosesTheSmallestRateAndLaysOutTheFrame) {
    const WriteCase cases[] = {
        // need 236: 144, 180, 216 are too small, 252 (56 kbit/s) holds it with 16 bytes to spare.
        {"worked example", &mpeg1at32k, 150, 50, 0, 4, false, 252, 16, ""},
        // need 217 is one above 216: padded 48 kbit/s frame, nothing carried.
        {"one byte above a size", &mpeg1at32k, 140, 41, 0, 3, true, 217, 0, ""},
        {"exactly a size", &mpeg1at32k, 140, 40, 0, 3, false, 216, 0, ""},
        // The carried 60 bytes take all 40 of M and 20 of T; the frame holds the other 30 of T.
        {"carry larger than M", &mpeg1at32k, 40, 50, 60, 1, false, 144, 78, ""},
        // 10 + 5 bytes and 85 of fill before the header.
        {"carry larger than M and T", &mpeg1at32k, 10, 5, 100, 1, false, 144, 108, ""},
        // An odd carry puts its low bit at the top of the second side-information byte.
        {"odd 9-bit carry", &mpeg1at32k, 700, 60, 301, 8, false, 504, 9, ""},
        {"CRC dropped", &mpeg1at32kCrc, 100, 20, 0, 2, false, 180, 24, ""},
        // 4.5 bytes per kbit/s: 36, 72, 108, ...; need 8 + 9 + 4 + 60 = 81.
        {"MPEG-2", &mpeg2at16kMono, 60, 8, 0, 3, false, 108, 27, ""},
        {"MPEG-2 carry", &mpeg2at16kMono, 60, 8, 200, 1, false, 36, 23, ""},
        {"MPEG-2.5", &mpeg25at8k, 100, 40, 0, 3, false, 216, 55, ""},
        // 320 kbit/s is 1440 bytes: 1441 padded holds 1405 bytes of main data.
        {"Tessor bits dropped", &mpeg1at32k, 1400, 100, 0, 14, true, 1441, 5,
         "Warning! Dropping Tessor bits (too big bitrate)\n"},
        {"MP3 bits dropped", &mpeg1at32k, 1500, 100, 0, 14, true, 1441, 0,
         "WARNING! Dropping MP3 bits (too big bitrate)\n"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mp3Stream* stream = streamFor(*c.frame);
        Bytes m = pattern(c.mainLength, 1), t = pattern(c.sideLength, 128);
        std::fill(std::begin(bruse), std::end(bruse), 0u);
        FILE* out = std::tmpfile();
        testing::internal::CaptureStderr();
        uint32_t carryOut = writemp3ts(stream, out, m.data(), c.mainLength, t.data(), c.sideLength, c.carry);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_EQ(carryOut, c.carryOut);
        EXPECT_EQ(bruse[c.index], 1u);
        Bytes got = fileBytes(out);
        std::fclose(out);

        // What goes out: the carry area, then the frame without the bytes it leaves free.
        ASSERT_EQ(got.size(), c.carry + c.frameLength - c.carryOut);
        Bytes payload = cat({m, t});
        Bytes expectCarry(payload.begin(), payload.begin() + std::min<size_t>(c.carry, payload.size()));
        expectCarry.resize(c.carry, 0x55);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.carry), expectCarry);

        const uint8_t* h = got.data() + c.carry;
        const uint8_t* in = c.frame->header;
        EXPECT_EQ(h[0], in[0]);
        EXPECT_EQ(h[1], in[1] | 1);
        EXPECT_EQ(h[2] >> 4, c.index);
        EXPECT_EQ((h[2] >> 1) & 1, c.padding ? 1 : 0);
        EXPECT_EQ(h[2] & 0x0D, in[2] & 0x0D);
        EXPECT_EQ(h[3], in[3]);

        const uint8_t* si = h + 4;
        const uint8_t* inSi = stream->sideInfo;
        if (c.frame->version == 10) {
            EXPECT_EQ((si[0] << 1) | (si[1] >> 7), int(c.carry));
            EXPECT_EQ(si[1] & 0x7F, inSi[1] & 0x7F);
        } else {
            EXPECT_EQ(si[0], c.carry);
            EXPECT_EQ(si[1], inSi[1]);
        }
        EXPECT_EQ(0, std::memcmp(si + 2, inSi + 2, c.frame->sideInfoLength - 2));

        // Behind the side information: the rest of M, then of T, as far as the frame holds them.
        size_t restStart = std::min<size_t>(c.carry, payload.size());
        const uint8_t* rest = si + c.frame->sideInfoLength;
        size_t restLength = got.data() + got.size() - rest;
        ASSERT_LE(restStart + restLength, payload.size());
        EXPECT_EQ(0, std::memcmp(rest, payload.data() + restStart, restLength));
    }
}

// The carry must fit main_data_begin: 9 bits for MPEG-1, 8 bits for the lower sampling rates.
TEST(Writemp3ts, CarryFitsMainDataBegin) {
    struct Format {
        uint8_t header1;
        uint32_t version;
        uint32_t rates[3];
        uint32_t limit;
    };
    const Format formats[] = {
        {0xFB, 10, {44100, 48000, 32000}, 511},
        {0xF3, 20, {22050, 24000, 16000}, 255},
        {0xE3, 25, {11025, 12000, 8000}, 255},
    };
    for (const Format& f : formats) {
        for (int rateIndex = 0; rateIndex < 3; ++rateIndex) {
            for (int sideInfo : {f.version == 10 ? 17 : 9, f.version == 10 ? 32 : 17}) {
                Frame frame = {{0xFF, f.header1, uint8_t(0x10 | rateIndex << 2), 0x00}, f.version,
                               f.rates[rateIndex], sideInfo};
                Mp3Stream* stream = streamFor(frame);
                FILE* out = std::fopen("/dev/null", "wb");
                static uint8_t data[2048];
                uint32_t carry = 0;
                testing::internal::CaptureStderr();  // the drop warnings of the largest frames
                for (uint32_t total = 0; total < 1500; ++total) {
                    uint32_t side = total % 190;
                    uint32_t main = total - side;
                    carry = writemp3ts(stream, out, data, main, data, side, carry);
                    EXPECT_LE(carry, f.limit) << "rate " << f.rates[rateIndex] << " bytes " << total;
                }
                testing::internal::GetCapturedStderr();
                std::fclose(out);
            }
        }
    }
}

// A stream that changes from MPEG-1 to MPEG-2 can hand an 8-bit main_data_begin more free space
// than it reaches: the bytes out of reach are fill, the rest carries main data as usual.
TEST(Writemp3ts, CarryBeyondTheReachOfMainDataBeginIsFill) {
    Mp3Stream* stream = streamFor(mpeg2at16kMono);
    Bytes m = pattern(400, 1), t = pattern(20, 128);
    FILE* out = std::tmpfile();
    // 145 + 9 + 20 + 4 = 178 bytes: 40 kbit/s (180 bytes), 2 left free.
    EXPECT_EQ(writemp3ts(stream, out, m.data(), 400, t.data(), 20, 300), 2u);
    Bytes got = fileBytes(out);
    std::fclose(out);
    ASSERT_EQ(got.size(), 300u + 180 - 2);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 45), Bytes(45, 0x55));
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 255, got.begin() + 45));
    const uint8_t* h = got.data() + 300;
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[2] >> 4, 5);
    EXPECT_EQ(h[4], 255) << "main_data_begin";
    EXPECT_TRUE(std::equal(m.begin() + 255, m.end(), h + 4 + 9));
    EXPECT_TRUE(std::equal(t.begin(), t.end(), h + 4 + 9 + 145));
}

TEST(Flushmp3ts, WritesFill) {
    for (uint32_t count : {0u, 1u, 511u, 1300u}) {
        FILE* out = std::tmpfile();
        flushmp3ts(out, count);
        EXPECT_EQ(fileBytes(out), Bytes(count, 0x55));
        std::fclose(out);
    }
}

// ---------------------------------------------------------------- histogram

std::string histogram(const std::vector<std::pair<int, uint32_t>>& counts, uint32_t version,
                      uint32_t frames) {
    std::fill(std::begin(bruse), std::end(bruse), 0u);
    for (auto [index, count] : counts) bruse[index] = count;
    FILE* out = std::tmpfile();
    printBitrateHistogram(out, version, frames);
    Bytes b = fileBytes(out);
    std::fclose(out);
    return std::string(b.begin(), b.end());
}

TEST(Histogram, BarsWidthAndAverage) {
    std::string got = histogram({{4, 1234}, {5, 617}, {14, 1}}, 10, 1852);
    std::string stars68(68, '*'), stars34(34, '*');
    std::string expect =
        " 32 [   0] \n"
        " 40 [   0] \n"
        " 48 [   0] \n"
        " 56 [1234] " + stars68 + "\n"
        " 64 [ 617] " + stars34 + "\n"
        " 80 [   0] \n"
        " 96 [   0] \n"
        "112 [   0] \n"
        "128 [   0] \n"
        "160 [   0] \n"
        "192 [   0] \n"
        "224 [   0] \n"
        "256 [   0] \n"
        "320 [   1] \n"
        "average: 58.8 kbps\n";
    EXPECT_EQ(got, expect);
    // Every line stays within 79 characters, whatever the largest count.
    got = histogram({{1, 1234567}, {2, 3}}, 20, 0);
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 79u);
}

TEST(Histogram, NoFrameWritten) {
    std::string expect;
    for (int kbps : {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}) {
        char line[32];
        std::snprintf(line, sizeof line, "%3i [0] \n", kbps);
        expect += line;
    }
    expect += "average: 0.0 kbps\n";
    EXPECT_EQ(histogram({}, 20, 0), expect);
    EXPECT_EQ(histogram({}, 0, 0).substr(0, 9), " 32 [0] \n");
}

}  // namespace
