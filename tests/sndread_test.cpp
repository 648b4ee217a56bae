// The sample-file reader: files written by sox and ffmpeg read sample for sample as sox reads
// them, hand-made headers for the corners, and bad input refused with its message.
#include "sndread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sound_fixture.h"

using fixture::Bytes;
using fixture::Shell;
using fixture::TempDir;

namespace {

struct Read {
    bool ok = false;
    SampleHeader header{};
    std::vector<int32_t> words;
    std::string err;
};

// Opens path with detection and reads every sample word.
Read ReadAll(const std::string& path) {
    Read r;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return r;
    testing::internal::CaptureStderr();
    if (SampleHeader* h = ReadSampleHeader(f)) {
        r.ok = true;
        r.header = *h;
        int32_t buf[1000];
        int n;
        while ((n = ReadLSamples(buf, 1000)) > 0) r.words.insert(r.words.end(), buf, buf + n);
    }
    r.err = testing::internal::GetCapturedStderr();
    std::fclose(f);
    return r;
}

Read ReadBytes(const TempDir& dir, const Bytes& bytes) {
    std::string path = dir / "in.bin";
    fixture::WriteFile(path, bytes);
    return ReadAll(path);
}

// A canonical 44-byte RIFF WAVE header; dataSize as stated in the data chunk.
Bytes WavHeader(unsigned tag, unsigned channels, uint32_t rate, unsigned bits, uint32_t dataSize) {
    Bytes b;
    fixture::Tag(b, "RIFF");
    fixture::LE32(b, 36 + dataSize);
    fixture::Tag(b, "WAVE");
    fixture::Tag(b, "fmt ");
    fixture::LE32(b, 16);
    fixture::LE16(b, tag);
    fixture::LE16(b, channels);
    fixture::LE32(b, rate);
    fixture::LE32(b, rate * channels * bits / 8);
    fixture::LE16(b, channels * bits / 8);
    fixture::LE16(b, bits);
    fixture::Tag(b, "data");
    fixture::LE32(b, dataSize);
    return b;
}

Bytes Chunk(const char* id, const Bytes& data) {
    Bytes b;
    fixture::Tag(b, id);
    fixture::LE32(b, static_cast<uint32_t>(data.size()));
    fixture::Append(b, data);
    return b;
}

// How sox's raw dump relates to the reader's sample words.
enum class Dump {
    words32,   // sox -b 32: the word itself (a stored 0x7FFFFFFF comes back as 0x7FFFFFFE)
    unsigned8, // sox -b 8 unsigned: the stored byte, which the reader widens by x257
    signed8,   // sox -b 8 signed: the same for two's-complement bytes
};

struct PeerCase {
    const char* name;
    const char* ext;
    const char* make;  // command writing $F (from sox -n or ffmpeg)
    int channels;
    int rate;
    int sampleBits;
    int fileType;
    Dump dump;
};

const PeerCase peerCases[] = {
    {"wav16stereo", ".wav", "sox -n -r 44100 -c 2 -b 16 -e signed-integer $F synth 0.05 whitenoise sine 1000", 2, 44100, 16, 9, Dump::words32},
    {"wav16mono", ".wav", "sox -n -r 32000 -c 1 -b 16 -e signed-integer $F synth 0.05 whitenoise", 1, 32000, 16, 9, Dump::words32},
    {"wav8mono", ".wav", "sox -n -r 8000 -c 1 -b 8 -e unsigned-integer $F synth 0.05 whitenoise", 1, 8000, 8, 9, Dump::unsigned8},
    {"wav8stereo", ".wav", "sox -n -r 22050 -c 2 -b 8 -e unsigned-integer $F synth 0.05 whitenoise sine 300", 2, 22050, 8, 9, Dump::unsigned8},
    {"wav32stereo", ".wav", "sox -n -r 48000 -c 2 -b 32 -e signed-integer -t wavpcm $F synth 0.05 whitenoise sine 1000", 2, 48000, 32, 9, Dump::words32},
    // u-law WAV: an 18-byte fmt chunk and a fact chunk before the data.
    {"wavUlawStereo", ".wav", "sox -n -r 8000 -c 2 -e mu-law $F synth 0.05 whitenoise sine 500", 2, 8000, -8, 9, Dump::words32},
    {"wavUlawMono", ".wav", "sox -n -r 44100 -c 1 -e mu-law $F synth 0.05 whitenoise", 1, 44100, -8, 9, Dump::words32},
    // ffmpeg puts a LIST chunk between fmt and data.
    {"wavListChunk", ".wav", "ffmpeg -v error -f lavfi -i anoisesrc=d=0.05:r=44100:a=0.5 -ac 2 -y $F", 2, 44100, 16, 9, Dump::words32},
    // sox keeps "Processed by SoX" in the AU header (header size 44).
    {"auUlaw", ".au", "sox -n -r 8000 -c 1 -e mu-law $F synth 0.05 whitenoise", 1, 8000, -8, 5, Dump::words32},
    {"auUlawStereo", ".au", "sox -n -r 16000 -c 2 -e mu-law $F synth 0.05 whitenoise sine 700", 2, 16000, -8, 5, Dump::words32},
    {"au16stereo", ".au", "sox -n -r 44100 -c 2 -b 16 -e signed-integer $F synth 0.05 whitenoise sine 1000", 2, 44100, 16, 5, Dump::words32},
    // sox adds an ANNO chunk before the BODY.
    {"svxMono", ".8svx", "sox -n -r 16000 -c 1 $F synth 0.05 whitenoise", 1, 16000, 8, 4, Dump::signed8},
};

class PeerFiles : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerFiles, ReadAsSoxReadsThem) {
    const PeerCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string base = dir / c.name;
    std::string file = base + c.ext;
    std::string make = c.make;
    make.replace(make.find("$F"), 2, file);
    ASSERT_EQ(Shell(make), 0) << make;
    std::string dumpOpts = c.dump == Dump::words32 ? "-e signed-integer -b 32 -L" : c.dump == Dump::unsigned8 ? "-e unsigned-integer -b 8" : "-e signed-integer -b 8";
    ASSERT_EQ(Shell("sox " + file + " -t raw " + dumpOpts + " " + base + ".raw"), 0);
    Bytes dump = fixture::ReadFile(base + ".raw");

    Read r = ReadAll(file);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.header.channels, c.channels);
    EXPECT_EQ(r.header.sampleRate, c.rate);
    EXPECT_EQ(r.header.sampleBits, c.sampleBits);
    EXPECT_EQ(r.header.fileType, c.fileType);

    std::vector<int32_t> expected;
    if (c.dump == Dump::words32) {
        expected = fixture::Words32(dump);
        for (int32_t& w : expected)
            if (w == 0x7FFFFFFF) w = 0x7FFFFFFE;
    } else {
        for (unsigned char b : dump) {
            int u = c.dump == Dump::unsigned8 ? b : (b ^ 0x80);
            expected.push_back((u * 257 - 32768) * 65536);
        }
    }
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(r.header.length, static_cast<int32_t>(expected.size()) / c.channels);
    ASSERT_EQ(r.words.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(r.words[i], expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(SoxAndFfmpeg, PeerFiles, testing::ValuesIn(peerCases),
                         [](const testing::TestParamInfo<PeerCase>& i) { return i.param.name; });

// sox writes 32-bit WAV in the extensible format (tag 65534, a 40-byte fmt chunk): refused by
// name; the same file with tag 1 is read past the 24 extra fmt bytes.
TEST(WavReader, FortyByteFmtChunk) {
    TempDir dir;
    std::string f = dir / "ext.wav";
    ASSERT_EQ(Shell("sox -n -r 48000 -c 2 -b 32 -e signed-integer " + f + " synth 0.02 whitenoise sine 1000"), 0);
    ASSERT_EQ(Shell("sox " + f + " -t raw -e signed-integer -b 32 -L " + f + ".raw"), 0);
    Bytes b = fixture::ReadFile(f);
    ASSERT_EQ(fixture::GetLE32(b, 16), 40u);
    ASSERT_EQ(fixture::GetLE16(b, 20), 65534u);

    Read refused = ReadAll(f);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.err, "RIFF WAVE format 65534 not supported\nCouldn't read sample header.\n");

    b[20] = 1;
    b[21] = 0;
    Read r = ReadBytes(dir, b);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.header.channels, 2);
    EXPECT_EQ(r.header.sampleBits, 32);
    std::vector<int32_t> expected = fixture::Words32(fixture::ReadFile(f + ".raw"));
    for (int32_t& w : expected)
        if (w == 0x7FFFFFFF) w = 0x7FFFFFFE;
    EXPECT_EQ(r.words, expected);
}

// Hand-made files whose few bytes show one rule each.
struct BytesCase {
    const char* name;
    Bytes file;
    SampleHeader header;  // channels, sampleRate, length, sampleBits, fileType
    std::vector<int32_t> words;
    const char* err;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) fixture::Append(b, p);
    return b;
}

Bytes Le32(uint32_t v) {
    Bytes b;
    fixture::LE32(b, v);
    return b;
}

Bytes Be32(uint32_t v) {
    Bytes b;
    fixture::BE32(b, v);
    return b;
}

Bytes Be16(unsigned v) {
    Bytes b;
    fixture::BE16(b, v);
    return b;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A RIFF WAVE file from a list of chunks, with the RIFF size that covers them.
Bytes Riff(std::initializer_list<Bytes> chunks) {
    Bytes body = Concat(chunks);
    return Concat({Text("RIFF"), Le32(static_cast<uint32_t>(body.size()) + 4), Text("WAVE"), body});
}

Bytes Fmt(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
    Bytes h = WavHeader(tag, channels, rate, bits, 0);
    return Bytes(h.begin() + 12, h.begin() + 36);
}

// The 16 bytes of a fmt chunk without its identifier and size.
Bytes FmtBody(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
    Bytes f = Fmt(tag, channels, rate, bits);
    return Bytes(f.begin() + 8, f.end());
}

Bytes AuHeader(uint32_t headerSize, uint32_t dataSize, uint32_t encoding, uint32_t rate, uint32_t channels) {
    return Concat({Text(".snd"), Be32(headerSize), Be32(dataSize), Be32(encoding), Be32(rate), Be32(channels)});
}

Bytes SvxChunk(const char* id, const Bytes& data) {
    return Concat({Text(id), Be32(static_cast<uint32_t>(data.size())), data});
}

Bytes Vhdr(uint32_t oneShot, uint32_t repeat, unsigned rate) {
    return SvxChunk("VHDR", Concat({Be32(oneShot), Be32(repeat), Be32(0), Be16(rate), Bytes{1, 0}, Be32(0x10000)}));
}

Bytes Form(std::initializer_list<Bytes> chunks) {
    Bytes body = Concat(chunks);
    return Concat({Text("FORM"), Be32(static_cast<uint32_t>(body.size()) + 4), Text("8SVX"), body});
}

constexpr int32_t W(int s16) { return s16 * 65536; }

const BytesCase goodCases[] = {
    {"wav8bitWidening", Riff({Fmt(1, 1, 8000, 8), Chunk("data", {0x80, 0x00, 0xFF, 0x7F})}),
     {1, 8000, 4, 8, 9}, {W(128), W(-32768), W(32767), W(-129)}, ""},
    {"wav32bitEndMarkerWord", Riff({Fmt(1, 1, 8000, 32), Chunk("data", Concat({Le32(0), Le32(0x7FFFFFFF), Le32(0x80000000), Le32(0x12345678)}))}),
     {1, 8000, 4, 32, 9}, {0, 0x7FFFFFFE, INT32_MIN, 0x12345678}, ""},
    {"wavListBeforeFmt", Riff({Chunk("LIST", Text("INFOISFTab")), Fmt(1, 2, 44100, 16), Chunk("data", {1, 0, 2, 0, 0xFF, 0xFF, 0, 0x80})}),
     {2, 44100, 2, 16, 9}, {W(1), W(2), W(-1), W(-32768)}, ""},
    // An odd-sized chunk is followed by its zero pad byte, which the size does not count; a
    // writer that leaves the pad out is read as well.
    {"wavOddListPadded", Riff({Chunk("LIST", Text("INFOa")), Bytes{0}, Fmt(1, 1, 8000, 16), Chunk("data", {3, 0, 4, 0})}),
     {1, 8000, 2, 16, 9}, {W(3), W(4)}, ""},
    {"wavOddListUnpadded", Riff({Chunk("LIST", Text("INFOa")), Fmt(1, 1, 8000, 16), Chunk("data", {3, 0, 4, 0})}),
     {1, 8000, 2, 16, 9}, {W(3), W(4)}, ""},
    // The data chunk says 4 bytes; what follows it is not sample data.
    {"wavDataCountStops", Concat({Riff({Fmt(1, 1, 8000, 16), Chunk("data", {5, 0, 6, 0})}), Text("junkjunk")}),
     {1, 8000, 2, 16, 9}, {W(5), W(6)}, ""},
    // A file truncated inside the data ends it early, the half sample included.
    {"wavTruncatedData", Concat({WavHeader(1, 2, 8000, 16, 100), Bytes{1, 0, 2, 0, 3}}),
     {2, 8000, 25, 16, 9}, {W(1), W(2)}, ""},
    // 600 000 000 bytes of 16-bit stereo: the sample count needs 64 bits on the way.
    {"wavHugeDataSize", Concat({WavHeader(1, 2, 44100, 16, 600000000), Bytes{1, 0, 2, 0}}),
     {2, 44100, 150000000, 16, 9}, {W(1), W(2)}, ""},
    // A RIFF size of 0xFFFFFFFF (written by streaming tools) is a large count, not a negative one.
    {"wavUnsizedRiff", Concat({Text("RIFF"), Le32(0xFFFFFFFF), Text("WAVE"), Fmt(1, 1, 8000, 16), Text("data"), Le32(0xFFFFFFFF), Bytes{7, 0, 8, 0}}),
     {1, 8000, INT32_MAX, 16, 9}, {W(7), W(8)}, ""},
    // The chunk list ends before a data chunk: the samples run to the end of the stream.
    {"wavNoDataChunk", Concat({Riff({Fmt(1, 1, 8000, 16)}), Bytes{9, 0, 10, 0}}),
     {1, 8000, 0, 16, 9}, {W(9), W(10)}, ""},
    {"auHeader28", Concat({AuHeader(28, 2, 1, 8000, 1), Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x80}}),
     {1, 8000, 2, -8, 5}, {W(0), W(32124)}, ""},
    {"au16Stereo", Concat({AuHeader(24, 8, 3, 22050, 2), Bytes{0, 1, 0xFF, 0xFE, 0x80, 0, 0x7F, 0xFF}}),
     {2, 22050, 2, 16, 5}, {W(1), W(-2), W(-32768), W(32767)}, ""},
    // 0xFFFFFFFF is the AU way of saying "unknown": read until the stream ends.
    {"auUnknownSize", Concat({AuHeader(24, 0xFFFFFFFF, 1, 8000, 1), Bytes{0x00, 0x7F, 0xFF}}),
     {1, 8000, -1, -8, 5}, {W(-32124), W(0), W(0)}, ""},
    {"svxStereo", Form({SvxChunk("NAME", Text("tone")), Vhdr(4, 2, 8000), SvxChunk("CHAN", Be32(6)), SvxChunk("ANNO", Text("ab")), SvxChunk("BODY", {0x80, 0x00, 0x7F, 0xFF, 1, 2})}),
     {2, 8000, 3, 8, 4}, {W(-32768), W(128), W(32767), W(-129), W(385), W(642)}, ""},
    // An odd-sized chunk is padded as in RIFF; a file without the pad reads as well.
    {"svxOddNamePadded", Form({SvxChunk("NAME", Text("tone1")), Bytes{0}, Vhdr(2, 0, 8000), SvxChunk("BODY", {1, 2})}),
     {1, 8000, 2, 8, 4}, {W(385), W(642)}, ""},
    {"svxOddNameUnpadded", Form({SvxChunk("NAME", Text("tone1")), Vhdr(2, 0, 8000), SvxChunk("BODY", {1, 2})}),
     {1, 8000, 2, 8, 4}, {W(385), W(642)}, ""},
    // CHAN only counts after VHDR, which sets one channel.
    {"svxChanBeforeVhdr", Form({SvxChunk("CHAN", Be32(6)), Vhdr(2, 0, 8000), SvxChunk("BODY", {0, 0})}),
     {1, 8000, 2, 8, 4}, {W(128), W(128)}, ""},
    {"svxUnknownChan", Form({Vhdr(2, 0, 11025), SvxChunk("CHAN", Be32(9)), SvxChunk("BODY", {0, 0})}),
     {1, 11025, 2, 8, 4}, {W(128), W(128)}, "Warning: unrecognized CHAN code 9, ignoring\n"},
};

class GoodBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(GoodBytes, HeaderAndSamples) {
    const BytesCase& c = GetParam();
    TempDir dir;
    Read r = ReadBytes(dir, c.file);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.header.channels, c.header.channels);
    EXPECT_EQ(r.header.sampleRate, c.header.sampleRate);
    EXPECT_EQ(r.header.length, c.header.length);
    EXPECT_EQ(r.header.sampleBits, c.header.sampleBits);
    EXPECT_EQ(r.header.fileType, c.header.fileType);
    EXPECT_EQ(r.words, c.words);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Formats, GoodBytes, testing::ValuesIn(goodCases),
                         [](const testing::TestParamInfo<BytesCase>& i) { return i.param.name; });

struct BadCase {
    const char* name;
    Bytes file;
    const char* err;  // everything printed on standard error
};

const BadCase badCases[] = {
    {"threeBytes", Text("RIF"), "Couldn't read sample header magic number, file error\n"},
    {"unknownMagic", Text("OggS...."), "Cannot read unknown file type (4f676753)\n"},
    {"notWave", Concat({Text("RIFF"), Le32(4), Text("AVI ")}), "Not a RIFF WAVE (.wav) file.\nCouldn't read sample header.\n"},
    {"truncatedRiff", Text("RIFF\x24\x00"), "Couldn't read sample header.\n"},
    {"truncatedFmt", Concat({Text("RIFF"), Le32(100), Text("WAVEfmt "), Le32(16), Bytes{1, 0, 1, 0}}), "Couldn't read sample header.\n"},
    {"shortFmt", Riff({Chunk("fmt ", Bytes(12, 0))}), "Unexpected header size 12, expected 16.\nCouldn't read sample header.\n"},
    {"zeroChannels", Riff({Fmt(1, 0, 8000, 16), Chunk("data", {0, 0})}), "Can't handle 0 channel samples.\nCouldn't read sample header.\n"},
    {"noFmt", Riff({Chunk("LIST", Text("INFO"))}), "Can't read WAVE without FMT.\nCouldn't read sample header.\n"},
    {"emptyChunkList", Riff({}), "Can't read WAVE without FMT.\nCouldn't read sample header.\n"},
    {"dataBeforeFmt", Riff({Chunk("data", {0, 0}), Fmt(1, 1, 8000, 16)}), "Can't read WAVE with DATA before FMT.\nCouldn't read sample header.\n"},
    {"pcm24", Riff({Fmt(1, 1, 8000, 24), Chunk("data", {0, 0, 0})}), "Can't read 24 bit RIFF WAVE PCM samples (only 8, 16 and 32 bits supported)\nCouldn't read sample header.\n"},
    {"ulaw16", Riff({Fmt(7, 1, 8000, 16)}), "Can't read 16 bit RIFF WAVE MULAW samples (only 8 bits supported)\nCouldn't read sample header.\n"},
    {"floatWav", Riff({Fmt(3, 1, 8000, 32)}), "RIFF WAVE format 3 not supported\nCouldn't read sample header.\n"},
    // Huge sizes run into the end of the file instead of spinning through billions of bytes.
    {"hugeListChunk", Concat({Text("RIFF"), Le32(0xFFFFFFF0), Text("WAVELIST"), Le32(0xFFFFFFF0), Text("INFO")}), "Unexpected end of RIFF WAVE file.\nCouldn't read sample header.\n"},
    {"hugeFmtChunk", Concat({Text("RIFF"), Le32(0xFFFFFFF0), Text("WAVE"), Text("fmt "), Le32(0xFFFFFFF0), FmtBody(1, 1, 8000, 16)}), "Unexpected end of RIFF WAVE file.\nCouldn't read sample header.\n"},
    {"auHeaderBelow24", AuHeader(16, 2, 1, 8000, 1), "Unexpected header size 16, expected 24.\nCouldn't read sample header.\n"},
    {"auHeaderBeyondEnd", AuHeader(0xFFFFFF00, 2, 1, 8000, 1), "Couldn't read sample header.\n"},
    {"auTruncated", Concat({Text(".snd"), Be32(24), Be32(2)}), "Couldn't read sample header.\n"},
    {"auLinear8", AuHeader(24, 2, 2, 8000, 1), "Not an 8-bit ulaw nor 16-bit linear au.\nCouldn't read sample header.\n"},
    {"auZeroChannels", AuHeader(24, 2, 1, 8000, 0), "Can't handle 0 channel samples.\nCouldn't read sample header.\n"},
    {"formNotSvx", Concat({Text("FORM"), Be32(4), Text("AIFF")}), "Not an IFF 8SVX file.\nCouldn't read sample header.\n"},
    {"svxNoVhdr", Form({SvxChunk("ANNO", Text("ab"))}), "Can't read 8SVX without VHDR.\nCouldn't read sample header.\n"},
    {"svxBodyBeforeVhdr", Form({SvxChunk("BODY", {0, 0}), Vhdr(2, 0, 8000)}), "Can't read 8SVX with BODY before VHDR.\nCouldn't read sample header.\n"},
    {"svxBodySize", Form({Vhdr(10, 0, 8000), SvxChunk("BODY", Bytes(12, 0))}), "VHDR claimed body size 10, BODY claims 12\nCouldn't read sample header.\n"},
    {"svxVhdrSize", Form({SvxChunk("VHDR", Bytes(18, 0))}), "Unexpected header size 18, expected 20.\nCouldn't read sample header.\n"},
    {"svxChanSize", Form({Vhdr(2, 0, 8000), SvxChunk("CHAN", {0, 6})}), "Unexpected CHAN size 2, expected 4.\nCouldn't read sample header.\n"},
    {"svxHugeChunk", Concat({Text("FORM"), Be32(0xFFFFFFF0), Text("8SVXANNO"), Be32(0xFFFFFFF0), Text("ab")}), "Unexpected end of 8SVX file.\nCouldn't read sample header.\n"},
    {"lb16ZeroChannels", Concat({Text("61BL"), Bytes{4, 0, 0, 0, 0x40, 0x1F, 0, 0, 0, 1, 0, 0}}), "Can't handle 0 channel samples.\nCouldn't read sample header.\n"},
};

class BadBytes : public testing::TestWithParam<BadCase> {};

TEST_P(BadBytes, RefusedWithMessage) {
    const BadCase& c = GetParam();
    TempDir dir;
    Read r = ReadBytes(dir, c.file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.err);
    // A refused header leaves nothing to read.
    int16_t s[2];
    EXPECT_EQ(ReadSamples(s, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, BadBytes, testing::ValuesIn(badCases),
                         [](const testing::TestParamInfo<BadCase>& i) { return i.param.name; });

// A container opened by its code checks the magic the caller read.
TEST(ReadSampleHeaderMagic, ContainerCodeRefusesAnotherMagic) {
    struct Case {
        unsigned code;
        uint32_t magic;
        const char* err;
    };
    const Case cases[] = {
        {10, 0x464F524D, "Not a RIFF file.\nCouldn't read sample header.\n"},      // "FORM"
        {6, 0x52494646, "Not an AU file.\nCouldn't read sample header.\n"},        // "RIFF"
        {4, 0x2E736E64, "Not an IFF file.\nCouldn't read sample header.\n"},       // ".snd"
        {12, 0x52494646, "Not a LB16 file.\nCouldn't read sample header.\n"},      // "RIFF"
    };
    for (const Case& c : cases) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        fixture::Bytes rest(64, 0);
        std::fwrite(rest.data(), 1, rest.size(), f);
        std::rewind(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadSampleHeaderMagic(f, c.code, c.magic), nullptr) << c.code;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.code;
        int16_t s[2];
        EXPECT_EQ(ReadSamples(s, 2), 0);
        std::fclose(f);
    }
}

TEST(ReadSamples, KeepsTheUpperHalfOfEachWord) {
    TempDir dir;
    std::string path = dir / "w.wav";
    fixture::WriteFile(path, Riff({Fmt(1, 2, 8000, 32), Chunk("data", Concat({Le32(0x12345678), Le32(0xFFFF8000), Le32(0x7FFFFFFF)}))}));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(ReadSampleHeader(f), nullptr);
    int16_t frame[2] = {0, 0};
    EXPECT_EQ(ReadSamples(frame, 2), 2);
    EXPECT_EQ(frame[0], 0x1234);
    EXPECT_EQ(frame[1], -1);  // truncation toward minus infinity
    EXPECT_EQ(ReadSamples(frame, 2), 1);  // the truncated last frame
    EXPECT_EQ(frame[0], 0x7FFF);
    EXPECT_EQ(ReadSamples(frame, 2), 0);
    std::fclose(f);
}

// A second input starts from scratch: the sample count of the first does not limit the second.
TEST(ReadSampleHeader, SecondInputForgetsTheFirst) {
    TempDir dir;
    fixture::WriteFile(dir / "a.wav", Riff({Fmt(1, 1, 8000, 16), Chunk("data", {1, 0, 2, 0, 3, 0})}));
    fixture::WriteFile(dir / "b.wav", Concat({Riff({Fmt(1, 1, 16000, 16)}), Bytes{4, 0, 5, 0, 6, 0, 7, 0}}));
    FILE* a = std::fopen((dir / "a.wav").c_str(), "rb");
    SampleHeader* ha = ReadSampleHeader(a);
    ASSERT_NE(ha, nullptr);
    int16_t s[4];
    ASSERT_EQ(ReadSamples(s, 1), 1);
    FILE* b = std::fopen((dir / "b.wav").c_str(), "rb");
    SampleHeader* hb = ReadSampleHeader(b);
    ASSERT_EQ(hb, ha);  // one record, now describing the new input
    EXPECT_EQ(hb->sampleRate, 16000);
    EXPECT_EQ(ReadSamples(s, 4), 4);
    EXPECT_EQ(s[3], 7);
    std::fclose(a);
    std::fclose(b);
}

// The raw codings are opened by code; the four bytes detection consumed are their first data.
struct RawCase {
    const char* name;
    unsigned code;
    int channels;
    int sampleBits;
    std::vector<int32_t> words;  // of the bytes 00 80 FF 7F 01 FE 12 34 56 78
};

const RawCase rawCases[] = {
    {"unsignedBytes", 0, 1, 8, {W(-32768), W(128), W(32767), W(-129), W(-32511), W(32510), W(-28142), W(-19404), W(-10666), W(-1928)}},
    {"signedBytes", 1, 1, 8, {W(128), W(-32768), W(-129), W(32767), W(385), W(-386), W(4754), W(13492), W(22230), W(30968)}},
    {"unsignedShortsBE", 2, 1, 16, {W(0x0080 - 32768), W(0xFF7F - 32768), W(0x01FE - 32768), W(0x1234 - 32768), W(0x5678 - 32768)}},
    {"signedShortsBE", 3, 1, 16, {W(0x0080), W(-129), W(0x01FE), W(0x1234), W(0x5678)}},
    {"ulaw", 7, 1, -8, {W(-32124), W(32124), W(0), W(0), W(-31100), W(8), W(-14972), W(-3388), W(-684), W(-56)}},
    {"signedShortsLE", 13, 2, 16, {W(-32768), W(0x7FFF), W(-511), W(0x3412), W(0x7856)}},
};

class RawCodings : public testing::TestWithParam<RawCase> {};

TEST_P(RawCodings, EveryByteOnceInOrder) {
    const RawCase& c = GetParam();
    const Bytes data = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0xFE, 0x12, 0x34, 0x56, 0x78};
    TempDir dir;
    std::string path = dir / "raw";
    fixture::WriteFile(path, data);

    // From a file: the size is measured.
    FILE* f = std::fopen(path.c_str(), "rb");
    uint32_t magic = 0;
    for (int i = 0; i < 4; i++) magic = magic << 8 | static_cast<uint32_t>(std::getc(f));
    SampleHeader* h = ReadSampleHeaderMagic(f, c.code, magic);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->sampleBits, c.sampleBits);
    EXPECT_EQ(h->sampleRate, 0);
    EXPECT_EQ(h->length, 10);
    EXPECT_EQ(h->fileType, static_cast<int>(c.code));
    std::vector<int32_t> words(12);
    words.resize(ReadLSamples(words.data(), 12));
    EXPECT_EQ(words, c.words);
    std::fclose(f);

    // From a pipe: no size, and the stored magic bytes must serve.
    FILE* p = popen(("cat " + path).c_str(), "r");
    magic = 0;
    for (int i = 0; i < 4; i++) magic = magic << 8 | static_cast<uint32_t>(std::getc(p));
    testing::internal::CaptureStderr();
    h = ReadSampleHeaderMagic(p, c.code, magic);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: sample size couldn't be determined\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->length, -1);
    words.assign(12, 0);
    words.resize(ReadLSamples(words.data(), 12));
    EXPECT_EQ(words, c.words);
    pclose(p);
}

INSTANTIATE_TEST_SUITE_P(Codes, RawCodings, testing::ValuesIn(rawCases),
                         [](const testing::TestParamInfo<RawCase>& i) { return i.param.name; });

// Long requests read whole samples in blocks and the rest a byte at a time; requests of any size
// must read the same words and meet the end of the data at the same sample: a count that stops
// inside the file, a file that ends inside a sample, the bytes a raw coding's detection consumed.
TEST(ReadSamples, EveryRequestSizeReadsTheSameWords) {
    Bytes data;
    uint32_t x = 1;
    for (int i = 0; i < 10007; i++) {
        x = x * 1664525u + 1013904223u;
        data.push_back(static_cast<uint8_t>(x >> 24));
    }
    struct Case {
        const char* name;
        unsigned code;  // fileTypeDetect: from the header
        Bytes file;
    };
    const Case cases[] = {
        {"wav16CountStops", fileTypeDetect, Concat({WavHeader(1, 2, 8000, 16, 9000), data})},
        {"wav16EndsInSample", fileTypeDetect, Concat({WavHeader(1, 2, 8000, 16, 20000), data})},
        {"wav32EndsInSample", fileTypeDetect, Concat({WavHeader(1, 2, 8000, 32, 20000), data})},
        {"wav32CountStops", fileTypeDetect, Concat({WavHeader(1, 1, 8000, 32, 6001), data})},
        {"wav8", fileTypeDetect, Concat({WavHeader(1, 1, 8000, 8, 9999), data})},
        {"wavUlaw", fileTypeDetect, Concat({WavHeader(7, 2, 8000, 8, 20000), data})},
        {"wavNoDataChunk", fileTypeDetect, Concat({Riff({Fmt(1, 1, 8000, 16)}), data})},
        {"au16", fileTypeDetect, Concat({AuHeader(24, 7000, 3, 8000, 2), data})},
        {"au16UnknownSize", fileTypeDetect, Concat({AuHeader(24, 0xFFFFFFFF, 3, 8000, 1), data})},
        {"auUlaw", fileTypeDetect, Concat({AuHeader(24, 9001, 1, 8000, 1), data})},
        {"svx", fileTypeDetect, Form({Vhdr(5000, 3001, 8000), SvxChunk("BODY", Bytes(data.begin(), data.begin() + 8001))})},
        {"svxTruncated", fileTypeDetect, Concat({Form({Vhdr(20000, 0, 8000)}), Text("BODY"), Be32(20000), data})},
        {"lb16", fileTypeDetect, Concat({Text("61BL"), Le32(4000), Le32(8000), Le32(2), data})},
        {"lb16EndsInSample", fileTypeDetect, Concat({Text("61BL"), Le32(9000), Le32(8000), Le32(1), data})},
        {"rawUnsigned8", fileTypeRawUnsigned8, data},
        {"rawSigned8", fileTypeRawSigned8, data},
        {"rawUnsigned16", fileTypeRawUnsigned16, data},
        {"rawSigned16", fileTypeRawSigned16, data},
        {"rawUlaw", fileTypeRawUlaw, data},
        {"rawSigned16Le", fileTypeRawSigned16Le, data},
    };
    // Reads the whole input in requests of `size` samples, as words or as 16-bit values (kept
    // as the word's upper half), and once more after the end.
    auto readAll = [](const std::string& path, unsigned code, unsigned size, bool words) {
        std::vector<int32_t> all;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return all;
        uint32_t magic = 0;
        for (int i = 0; i < 4; i++) magic = magic << 8 | static_cast<uint32_t>(std::getc(f));
        testing::internal::CaptureStderr();
        const bool opened = ReadSampleHeaderMagic(f, code, magic) != nullptr;
        testing::internal::GetCapturedStderr();
        if (opened) {
            std::vector<int32_t> w(size);
            std::vector<int16_t> s(size);
            for (;;) {
                const int n = words ? ReadLSamples(w.data(), size) : ReadSamples(s.data(), size);
                for (int i = 0; i < n; i++) all.push_back(words ? w[i] : s[i]);
                if (n < static_cast<int>(size)) break;
            }
            all.push_back(ReadLSamples(w.data(), size));  // the end stays the end: 0
        }
        std::fclose(f);
        return all;
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        fixture::WriteFile(path, c.file);
        const std::vector<int32_t> one = readAll(path, c.code, 1, true);
        ASSERT_GT(one.size(), 1000u);
        EXPECT_EQ(one.back(), 0);
        std::vector<int32_t> upper = one;
        for (size_t i = 0; i + 1 < upper.size(); i++) upper[i] >>= 16;
        for (unsigned size : {2u, 7u, 16u, 17u, 64u, 1000u, 2049u, 5000u}) {
            EXPECT_EQ(readAll(path, c.code, size, true), one) << size;
            EXPECT_EQ(readAll(path, c.code, size, false), upper) << size;
        }
    }
}

}  // namespace
