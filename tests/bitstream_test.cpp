/*
 * Pins the side stream's bit layout with literal bytes, written-out code tables, seeded random
 * round trips and damaged input. The bit and number tests share one global buffer, which each must
 * start on its own words with BBufInit, and once more before reading back. The block tests go
 * through WriteBlock and ReadBlock on a Stream in memory. A fat block carries its values outright
 * and a lean one the steps from the block before, so one TessorFrame has to pass through the
 * blocks in stream order, on the writing and on the reading side.
 */
#include "bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<int>;

// The bit buffer the bit-level tests drive.
BitBuffer bb;

// A side stream in memory, written and read block by block as a reader walks a file.
struct Stream {
    std::vector<uint8_t> bytes;
    size_t at = 0;         // read position
    bool pastEnd = false;  // a read wanted bytes past the end
};

Stream StreamOf(const Bytes& bytes) {
    Stream s;
    for (int b : bytes) s.bytes.push_back(static_cast<uint8_t>(b));
    return s;
}

Bytes Contents(const Stream& s) { return Bytes(s.bytes.begin(), s.bytes.end()); }

// Appends a fat (fat = 1) or lean block; returns the writer's result.
int WriteBlock(Stream& s, TessorFrame* f, int fat) {
    uint8_t block[tsMaxBlock];
    // Starts at a value no writer should leave, so a refusal that forgets to set the length to 0
    // fails the check below. With length 0 the insert adds nothing and the stream stays as it was.
    int length = -1;
    const BlockResult r = WriteTessorBlock(f, fat, block, &length);
    if (r != BlockResult::ok) {
        EXPECT_EQ(length, 0);
    }
    s.bytes.insert(s.bytes.end(), block, block + length);
    return static_cast<int>(r);
}

// Reads the block at the read position and moves past the bytes the reader took.
int ReadBlock(Stream& s, TessorFrame* f) {
    const BlockRead r = ReadTessorBlock(s.bytes.data() + s.at, s.bytes.size() - s.at, f);
    // Advances on a refusal too, so the next call goes on behind the bytes the reader gave up; the
    // damage tests measure this through `at`. pastEnd stays set once a read has run over.
    s.at += r.taken;
    s.pastEnd = s.pastEnd || r.pastEnd;
    return static_cast<int>(r.result);
}

// The bits written into words since BBufInit, as a string of '0' and '1'.
std::string WrittenBits(uint16_t* words) {
    // The position has to be taken before BBufInit, which rewinds it to 0.
    int n = BPos(&bb);
    BBufInit(&bb, words);
    std::string bits;
    for (int i = 0; i < n; ++i) bits += static_cast<char>('0' + BReadBit(&bb));
    return bits;
}

// Starts the bit buffer on words holding the bit string.
void LoadBits(uint16_t* words, int count, const std::string& bits) {
    // Writing a 0 bit does not clear a 1 already in the word, so old contents have to go first.
    // The second BBufInit rewinds for the reader.
    std::fill(words, words + count, 0);
    BBufInit(&bb, words);
    for (char c : bits) BWriteBits(&bb, c - '0', 1);
    BBufInit(&bb, words);
}

// ---------------------------------------------------------------- bit buffer

TEST(BitBuffer, WritesMostSignificantBitFirstAcrossWords) {
    struct Case {
        std::vector<std::pair<int, int>> writes;  // value, bit count
        int pos;
        Bytes saved;
    };
    // First row: 101, then eight ones, then five zeros make 10111111 11100000, which is BF E0. In
    // the second row 13 bits are written and the last three bits of F8 are padding.
    const Case cases[] = {
        {{{0b101, 3}, {0xff, 8}, {0, 5}}, 16, {0xBF, 0xE0}},
        {{{0b101, 3}, {0xff, 8}, {0b11, 2}}, 13, {0xBF, 0xF8}},
        // Values are taken as a byte and masked to their width.
        {{{0x1ff, 8}, {0xfe, 1}, {-1, 3}}, 12, {0xFF, 0x70}},
        // Straddling the word boundary by one bit, then filling the next word exactly.
        {{{0x7f, 7}, {0x7f, 7}, {0b001, 3}, {0xa5, 8}, {0x5a, 8}, {1, 1}}, 34, {0xFF, 0xFC, 0xD2, 0xAD, 0x40}},
    };
    for (const Case& c : cases) {
        uint16_t words[8] = {};
        BBufInit(&bb, words);
        for (auto [value, n] : c.writes) BWriteBits(&bb, value, n);
        EXPECT_EQ(BPos(&bb), c.pos);
        uint8_t out[16];
        const int n = BSaveBBuf(&bb, out);
        EXPECT_EQ(n, static_cast<int>(c.saved.size()));
        EXPECT_EQ(Bytes(out, out + n), c.saved);
    }
}

TEST(BitBuffer, SavesWholeBytesCoveringEveryBitWritten) {
    // Up to 40 bits covers byte ends and both word crossings at 16 and 32.
    for (int bits = 0; bits <= 40; ++bits) {
        uint16_t words[4] = {};
        BBufInit(&bb, words);
        for (int i = 0; i < bits; ++i) BWriteBits(&bb, 1, 1);
        uint8_t out[8];
        const int n = BSaveBBuf(&bb, out);
        EXPECT_EQ(n, (bits + 7) / 8) << bits << " bits";
        Bytes saved(out, out + n);
        // Has to stop the test on a mismatch, because back() below needs a byte whenever bits is
        // not a multiple of 8.
        ASSERT_EQ(saved.size(), static_cast<size_t>((bits + 7) / 8));
        // The padding after the last bit is zero.
        if (bits % 8) {
            // With 11 bits, 3 fall in the last byte, so it must be 0xff << 5 cut to a byte, 0xE0.
            EXPECT_EQ(saved.back(), (0xff << (8 - bits % 8)) & 0xff) << bits << " bits";
        }
    }
}

// The save copies the bytes the bits cover, whatever the words hold, and nothing behind them.
TEST(BitBuffer, SaveTakesOnlyTheBytesTheBitsCover) {
    // The words are filled beforehand on purpose: 20 zero bits are written over them, yet AB CD EF
    // comes out, since the writer sets bits and clears none. Code that writes must therefore start
    // from zeroed words. The 20 bits cover 3 bytes, and out[3] must keep its 4.
    uint16_t words[2] = {0xabcd, 0xef00};
    BBufInit(&bb, words);
    BWriteBits(&bb, 0, 8);
    BWriteBits(&bb, 0, 8);
    BWriteBits(&bb, 0, 4);
    uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(BSaveBBuf(&bb, out), 3);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xab, 0xcd, 0xef, 4}));
}

TEST(BitBuffer, ReadsBackWhatWasWritten) {
    // A fixed seed repeats the same writes on each run. 300 values of at most 8 bits need 2400
    // bits, and the 200 words hold 3200.
    std::mt19937 rng(7);
    std::vector<std::pair<int, int>> writes;
    uint16_t words[200] = {};
    BBufInit(&bb, words);
    for (int i = 0; i < 300; ++i) {
        int n = 1 + static_cast<int>(rng() % 8);
        int value = static_cast<int>(rng() & ((1u << n) - 1));
        writes.push_back({value, n});
        BWriteBits(&bb, value, n);
    }
    BBufInit(&bb, words);
    for (auto [value, n] : writes) ASSERT_EQ(BReadBits(&bb, n), value);
}

TEST(BitBuffer, LoadsBytesAndFillsThePastEndWithOnes) {
    // n is the number of bytes asked for. A source that holds fewer gives -1 as the result, but
    // the words are still filled up to n, so a reader may go on decoding without touching memory
    // behind the source.
    struct Case {
        Bytes stream;
        int n;
        Bytes loaded;
        int result;
    };
    const Case cases[] = {
        {{}, 1, {255}, -1},
        {{0x12}, 3, {0x12, 255, 255}, -1},
        {{0x12, 0x34, 0x56}, 3, {0x12, 0x34, 0x56}, 3},
        {{0x12, 0x34, 0x56, 0x78}, 3, {0x12, 0x34, 0x56}, 3},
        {{0x12}, 0, {}, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.stream.begin(), c.stream.end());
        ByteSource in;
        in.bytes = bytes.data();
        in.size = bytes.size();
        // All ones beforehand, so that the zero low half checked for an odd count must come from
        // the load itself.
        uint16_t words[4] = {0xffff, 0xffff, 0xffff, 0xffff};
        EXPECT_EQ(BLoadBBuf(&bb, &in, words, c.n), c.result);
        // Counts the bytes really there, not the 255s put in for missing ones.
        EXPECT_EQ(in.taken, std::min(bytes.size(), static_cast<size_t>(c.n)));
        for (int expected : c.loaded) EXPECT_EQ(BReadBits(&bb, 8), expected);
        // An odd count leaves the low half of its last word 0.
        if (c.n % 2) {
            EXPECT_EQ(BReadBits(&bb, 8), 0);
        }
    }
}

// ---------------------------------------------------------------- number codes

TEST(NumberCode, TablesMatchTheWrittenOutClasses) {
    // Per table and class: non-negative range, negative range, suffix bits.
    struct Class {
        int posLow, posHigh, negLow, negHigh, suffix;
    };
    // Row t covers 48 << t successive values split about zero: -24 to 23, -48 to 47 and -96 to 95.
    // Each class takes over where the one before ends on both sides, so a value has exactly one
    // code.
    const Class written[3][5] = {
        {{0, 0, -1, -1, 1}, {1, 1, -2, -2, 1}, {2, 3, -4, -3, 2}, {4, 7, -8, -5, 3}, {8, 23, -24, -9, 5}},
        {{0, 1, -2, -1, 2}, {2, 3, -4, -3, 2}, {4, 7, -8, -5, 3}, {8, 15, -16, -9, 4}, {16, 47, -48, -17, 6}},
        {{0, 3, -4, -1, 3}, {4, 7, -8, -5, 3}, {8, 15, -16, -9, 4}, {16, 31, -32, -17, 5}, {32, 95, -96, -33, 7}},
    };
    // The prefixes are 1, 01, 001, 0001 and 0000. The last class has no closing 1, which is why it
    // is no longer than the fourth and why its prefix bits are 0.
    const int prefixLength[5] = {1, 2, 3, 4, 4};
    const int prefixBits[5] = {1, 1, 1, 1, 0};
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(bEncode[t].modulus, 48 << t);
        for (int c = 0; c < 5; ++c) {
            const Class& w = written[t][c];
            // The encoder's table has two entries for a class, the non-negative range at 2c and
            // the negative one at 2c + 1; the decoder's has one entry with two offsets.
            const BEncodeRange& pos = bEncode[t].range[2 * c];
            const BEncodeRange& neg = bEncode[t].range[2 * c + 1];
            const BDecodeClass& dec = bDecode[t][c];
            SCOPED_TRACE("table " + std::to_string(t) + " class " + std::to_string(c));
            EXPECT_EQ(pos.low, w.posLow);
            EXPECT_EQ(pos.high, w.posHigh);
            EXPECT_EQ(neg.low, w.negLow);
            EXPECT_EQ(neg.high, w.negHigh);
            for (const BEncodeRange* r : {&pos, &neg}) {
                EXPECT_EQ(r->prefixLength, prefixLength[c]);
                EXPECT_EQ(r->prefixBits, prefixBits[c]);
                EXPECT_EQ(r->suffixLength, w.suffix);
            }
            // Suffixes: the non-negative range counts up from 0, the negative one from the sign bit.
            EXPECT_EQ(w.posLow + pos.offset, 0);
            // The top suffix bit thus tells the sign. In table 1, class 4, the suffix has 6 bits
            // and the offset is 80: -48 gives 32 and -17 gives 63. The decoder adds -80 to return.
            EXPECT_EQ(w.negLow + neg.offset, 1 << (w.suffix - 1));
            EXPECT_EQ(dec.prefixLength, prefixLength[c]);
            EXPECT_EQ(dec.prefixBits, prefixBits[c]);
            EXPECT_EQ(dec.suffixLength, w.suffix);
            EXPECT_EQ(dec.offsetPos, w.posLow);
            EXPECT_EQ(dec.offsetNeg, w.negLow - (1 << (w.suffix - 1)));
        }
    }
    EXPECT_EQ(bEncode[1].range[1].offset, 4);
    EXPECT_EQ(bDecode[1][4].offsetPos, 16);
    EXPECT_EQ(bDecode[1][4].offsetNeg, -80);
}

TEST(NumberCode, WritesTheKnownBitStrings) {
    struct Case {
        int table;
        int value;
        const char* bits;
    };
    // For example -4 in table 0 lies in class 2: prefix 001, then -4 + 6 = 2 in two bits, 10. In
    // table 2 the modulus is 192, so 100 becomes -92, with prefix 0000 and suffix -92 + 160 = 68,
    // 1000100.
    const Case cases[] = {
        {0, 0, "10"},       {0, -1, "11"},         {0, 1, "010"},
        {0, 3, "00101"},    {0, -4, "00110"},      {0, -24, "000010000"},
        {0, 24, "000010000"},  // 24 wraps to -24
        {0, 100, "0001000"},   // 100 wraps to 4
        {2, 100, "00001000100"},  // taken as -92
        {1, -17, "0000111111"}, {1, 47, "0000011111"},
    };
    for (const Case& c : cases) {
        uint16_t words[4] = {};
        BBufInit(&bb, words);
        BEncodeNumber(&bb, c.table, c.value);
        EXPECT_EQ(WrittenBits(words), c.bits) << "table " << c.table << " value " << c.value;
    }
}

TEST(NumberCode, ReadsTheKnownBitStrings) {
    struct Case {
        int table;
        const char* bits;
        int value;
    };
    const Case cases[] = {
        {1, "0000111111", -17}, {1, "0000011111", 47}, {0, "000010000", -24},
        {2, "00001000100", -92}, {0, "10", 0},          {2, "1111", -1},
    };
    for (const Case& c : cases) {
        uint16_t words[4];
        LoadBits(words, 4, c.bits);
        EXPECT_EQ(BDecodeNumber(&bb, c.table), c.value) << c.bits;
        // The decoder must stop right behind the code, or the numbers that follow in a block would
        // be read out of step.
        EXPECT_EQ(BPos(&bb), static_cast<int>(std::strlen(c.bits))) << c.bits;
    }
}

TEST(NumberCode, EveryValueRoundTripsIntoTheTableRange) {
    for (int t = 0; t < 3; ++t) {
        int m = 48 << t;
        // 601 values of at most 11 bits take 6611 bits, well inside these 16000.
        uint16_t words[1000] = {};
        BBufInit(&bb, words);
        for (int v = -300; v <= 300; ++v) BEncodeNumber(&bb, t, v);
        BBufInit(&bb, words);
        for (int v = -300; v <= 300; ++v) {
            // Wraps v into -m/2 to m/2 - 1. The remainder of a negative number is negative in C++,
            // hence the second + m: for m = 48, -300 gives -276 % 48 = -36, then 12, then -12.
            int expected = ((v + m / 2) % m + m) % m - m / 2;
            ASSERT_EQ(BDecodeNumber(&bb, t), expected) << "table " << t << " value " << v;
        }
    }
}

// A table index outside 0 to 2 must leave the position alone on both sides, and a read gives 0.
TEST(NumberCode, OutsideTheThreeTablesNothingIsWrittenOrRead) {
    uint16_t words[4] = {};
    BBufInit(&bb, words);
    BEncodeNumber(&bb, 3, 5);
    BEncodeNumber(&bb, -1, 5);
    EXPECT_EQ(BPos(&bb), 0);
    EXPECT_EQ(BDecodeNumber(&bb, 3), 0);
    EXPECT_EQ(BPos(&bb), 0);
}

// ---------------------------------------------------------------- blocks

TEST(RoundEnergy, RoundsHalfUpInTheCodeUnitsOfEachIndex) {
    struct Case {
        double x;
        int quant;
        int code;
    };
    // One code step is 2, 1 or 0.5 for index 0, 1 or 2. So 42.678 gives 21.339, 42.678 and 85.356
    // before rounding, and 1.0 at index 0 is exactly one half and goes up to 1. An index outside 0
    // to 2 gives -1.
    const Case cases[] = {
        {42.678, 0, 21}, {42.678, 1, 43}, {42.678, 2, 85}, {5.493, 0, 3}, {5.493, 1, 5},
        {5.493, 2, 11},  {1.0, 0, 1},     {0.99, 0, 0},    {2.5, 1, 3},   {0.25, 2, 1},
        {0.0, 2, 0},     {10.0, 3, -1},   {10.0, -1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundEnergy(c.x, c.quant), c.code) << c.x << " q" << c.quant;
}

// The three blocks that open a mono stream, with their bytes and what the reader makes of them.
struct KnownBlock {
    // Alters the record as the block before left it, so a field not named here keeps its value.
    // The expected amplitudes and energies are in the reader's level units, four to a code step at
    // quant 0: amplitude 30 is written and 120 read.
    void (*change)(TessorFrame&);
    int fat;
    Bytes bytes;
    int sinAmp0, sinAmp2;
    int bandEnergy[8];
    int sinFreq0, sinFreq2;
};

const KnownBlock knownBlocks[] = {
    {[](TessorFrame& f) {
         // In the sixth byte, E1 is 111 00 001: seven bands, quant 0, one channel. Band 7 is not
         // sent and must read as 0.
         f.channels = 1;
         f.bands = 7;
         f.sinOn[0] = 1;
         f.sinFreq[0] = 40;
         f.sinAmp[0][0] = 30;
         for (int b = 0; b < 7; ++b) f.bandEnergy[0][b] = 20 + b;
     },
     1,
     {0xD6, 0x53, 0xD6, 0xFD, 0x0E, 0xE1, 0x10, 0xA1, 0xE5, 0x15, 0x59, 0x76, 0x19, 0x68},
     120, 0, {80, 84, 88, 92, 96, 100, 104, 0}, 40, 0},
    {[](TessorFrame& f) {
         // 45 is counter 1 in the top two bits and length 5 in the low six, this byte included.
         // The next 45 starts with 0 for no transient and 1000 for sinusoid 0. Then come the
         // steps: frequency 40 to 42 is +2, 1010 in table 2, and amplitude 30 to 31 is +1, 010 in
         // table 0.
         f.sinFreq[0] = 42;
         f.sinAmp[0][0] = 31;
         const int bands[7] = {20, 20, 22, 25, 24, 25, 26};
         std::copy(bands, bands + 7, f.bandEnergy[0]);
     },
     0, {0x45, 0x45, 0x2B, 0x89, 0x50}, 124, 0, {80, 80, 88, 100, 96, 100, 104, 0}, 42, 0},
    {[](TessorFrame& f) {
         // 87 is counter 2 and length 7. D5 opens with 1 for the transient, 10 for quarter 2 and
         // 1010 for sinusoids 0 and 2. Sinusoid 2 is new, so its steps start from the stored
         // zeros: frequency 100 goes out as -28, since frequencies wrap at 128, and amplitude as
         // +12.
         f.transient = 1;
         f.transientQuarter = 2;
         f.sinOn[2] = 1;
         f.sinFreq[0] = 41;
         f.sinFreq[2] = 100;
         f.sinAmp[0][0] = 31;
         f.sinAmp[0][2] = 12;
     },
     0, {0x87, 0xD5, 0xE3, 0x48, 0x09, 0x55, 0x50}, 124, 48, {80, 80, 88, 100, 96, 100, 104, 0}, 41, 100},
};

TEST(TessorBlock, WritesTheKnownBytes) {
    // One record for all three blocks: the lean ones are coded against what it holds from the
    // block before.
    TessorFrame f{};
    // The counter runs through 0, 1 and 2. A 3 would start a lean block with the bits 11, with
    // which the fat block's D6 begins.
    const int countAfter[3] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        knownBlocks[i].change(f);
        Stream out;
        EXPECT_EQ(WriteBlock(out, &f, knownBlocks[i].fat), 0);
        EXPECT_EQ(Contents(out), knownBlocks[i].bytes) << "block " << i;
        EXPECT_EQ(f.blockCount, countAfter[i]) << "block " << i;
    }
}

TEST(TessorBlock, ReadsTheKnownBytesInLevelUnits) {
    Bytes stream;
    for (const KnownBlock& k : knownBlocks) stream.insert(stream.end(), k.bytes.begin(), k.bytes.end());
    Stream in = StreamOf(stream);
    TessorFrame f{};
    long end = 0;
    for (const KnownBlock& k : knownBlocks) {
        ASSERT_EQ(ReadBlock(in, &f), 0);
        // The sum of lengths must match the read position after each block, which shows that a
        // block is taken whole, padding included.
        end += static_cast<long>(k.bytes.size());
        EXPECT_EQ(static_cast<long>(in.at), end);
        EXPECT_EQ(f.channels, 1);
        EXPECT_EQ(f.bands, 7);
        EXPECT_EQ(f.quantStep, 4);
        EXPECT_EQ(f.sinAmp[0][0], k.sinAmp0);
        EXPECT_EQ(f.sinAmp[0][2], k.sinAmp2);
        EXPECT_EQ(f.sinFreq[0], k.sinFreq0);
        EXPECT_EQ(f.sinFreq[2], k.sinFreq2);
        for (int b = 0; b < 8; ++b) EXPECT_EQ(f.bandEnergy[0][b], k.bandEnergy[b]) << "band " << b;
    }
    // The length of the fat block, still kept after two lean ones.
    EXPECT_EQ(f.syncLength, 14);
    EXPECT_EQ(f.transient, 1);
    EXPECT_EQ(f.transientQuarter, 2);
    EXPECT_EQ(f.blockCount, 0);
}

TEST(TessorBlock, ClampsLevelsOfMOrMoreToMMinusOne) {
    for (int quant = 0; quant < 3; ++quant) {
        // Levels are 0 to m - 1, and m is also the modulus of the number table for this quant. A
        // level of m would therefore come back as 0, the loudest as silence, if it were not
        // clamped.
        int m = 48 << quant;
        TessorFrame w{};
        w.channels = 2;
        w.bands = 2;
        w.quant = quant;
        w.sinOn[1] = 1;
        w.sinAmp[1][1] = m + 2;
        w.bandEnergy[0][1] = 1000;
        Stream f;
        WriteBlock(f, &w, 1);
        // After a fat block the clamped values are looked for in the prev fields, from which the
        // next lean block takes its steps.
        EXPECT_EQ(w.prevSinAmp[1][1], m - 1);
        EXPECT_EQ(w.prevBandEnergy[0][1], m - 1);
        w.sinAmp[0][1] = m;
        w.bandEnergy[1][0] = m + 7;
        WriteBlock(f, &w, 0);
        // The lean writer clamps the record in place.
        EXPECT_EQ(w.sinAmp[0][1], m - 1);
        EXPECT_EQ(w.bandEnergy[1][0], m - 1);
        EXPECT_EQ(w.bandEnergy[0][1], m - 1);

        f.at = 0;
        TessorFrame r{};
        // The step is 4, 2 or 1, so the highest level read back is 188, 190 or 191.
        int step = 192 / m;
        ASSERT_EQ(ReadBlock(f, &r), 0);
        EXPECT_EQ(r.sinAmp[1][1], (m - 1) * step);
        EXPECT_EQ(r.bandEnergy[0][1], (m - 1) * step);
        ASSERT_EQ(ReadBlock(f, &r), 0);
        EXPECT_EQ(r.sinAmp[0][1], (m - 1) * step);
        EXPECT_EQ(r.bandEnergy[1][0], (m - 1) * step);
    }
}

TEST(TessorBlock, FrequencyStepsWrapModulo128) {
    struct Case {
        int from, to, delta;
    };
    // Table 2 carries -96 to 95. A step inside that goes out as it is, even when the way round is
    // shorter: 5 to 100 is +95. Outside it 128 is added or taken off: 120 to 10 is -110, sent as
    // 18.
    const Case cases[] = {{120, 10, 18}, {10, 120, -18}, {0, 100, -28}, {0, 127, -1}, {127, 0, 1}, {5, 100, 95}};
    for (const Case& c : cases) {
        TessorFrame w{};
        w.channels = 1;
        w.sinOn[3] = 1;
        w.sinFreq[3] = c.from;
        Stream f;
        WriteBlock(f, &w, 1);
        const size_t fatLength = f.bytes.size();
        w.sinFreq[3] = c.to;
        WriteBlock(f, &w, 0);
        // Decodes the lean block by hand, from behind the fat one, because the round trip below
        // would pass as well if writer and reader shared another rule for the step.
        ByteSource lean;
        lean.bytes = f.bytes.data() + fatLength;
        lean.size = f.bytes.size() - fatLength;
        uint16_t words[64] = {};
        BLoadBBuf(&bb, &lean, words, 4);
        // Skips the counter and the length.
        BReadBits(&bb, 8);
        EXPECT_EQ(BReadBits(&bb, 5), 0b00001);  // no transient, sinusoid 3 only
        EXPECT_EQ(BDecodeNumber(&bb, 2), c.delta) << c.from << " to " << c.to;

        f.at = 0;
        TessorFrame r{};
        ReadBlock(f, &r);
        ASSERT_EQ(ReadBlock(f, &r), 0);
        EXPECT_EQ(r.sinFreq[3], c.to);
    }
}

TEST(TessorBlock, TransientQuarterIsSentOnlyWithATransient) {
    TessorFrame w{};
    w.channels = 1;
    w.transient = 0;
    // A quarter left over in a record without a transient must not reach the stream.
    w.transientQuarter = 3;
    Stream f;
    WriteBlock(f, &w, 1);
    // Any nonzero transient is one: sent as a 1 bit followed by its quarter.
    w.transient = 2;
    WriteBlock(f, &w, 0);
    Bytes bytes = Contents(f);
    // Seven bytes of fat block and two of lean, so the lean one starts at index 7.
    ASSERT_EQ(bytes.size(), 9u);
    EXPECT_EQ(bytes[4], 0x07);  // fat length 7: no quarter bits
    EXPECT_EQ(bytes[7], 0x42);  // lean: counter 1, length 2
    EXPECT_EQ(bytes[8], 0xE0);  // transient, quarter 3, empty mask

    f.at = 0;
    TessorFrame r{};
    // Differs from the quarter in the writer's record, so the check after the fat block shows that
    // the reader leaves the field alone when none is sent.
    r.transientQuarter = 2;
    ASSERT_EQ(ReadBlock(f, &r), 0);
    EXPECT_EQ(r.transient, 0);
    EXPECT_EQ(r.transientQuarter, 2);
    ASSERT_EQ(ReadBlock(f, &r), 0);
    EXPECT_EQ(r.transient, 1);
    EXPECT_EQ(r.transientQuarter, 3);
}

// Random records, fat every 66th block, must come back as the values written in level units.
TEST(TessorBlock, RandomRecordsRoundTrip) {
    std::mt19937 rng(2024);
    auto uniform = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    for (int stream = 0; stream < 48; ++stream) {
        TessorFrame w{};
        // The three divisors make the 48 streams run once through each mix of 2 channel counts, 8
        // band counts and 3 quants.
        w.channels = 1 + stream % 2;
        w.bands = (stream / 2) % 8;
        w.quant = (stream / 16) % 3;
        w.shortBlocks = uniform(0, 1);
        int m = 48 << w.quant;
        int step = 192 / m;
        Stream f;
        std::vector<TessorFrame> written;
        for (int block = 0; block < 200; ++block) {
            w.transient = uniform(0, 3) == 0;
            w.transientQuarter = uniform(0, 3);
            for (int k = 0; k < 4; ++k) {
                if (uniform(0, 4) == 0) w.sinOn[k] = !w.sinOn[k];
                int move = uniform(0, 9);
                // Mostly small glides, sometimes a jump anywhere, across the 127/0 wrap too.
                w.sinFreq[k] = move < 7 ? (w.sinFreq[k] + uniform(-5, 5) + 128) % 128 : uniform(0, 127);
                // Goes past m - 1 so that the clamp is exercised; one band energy in four does the
                // same with values up to 300.
                for (int ch = 0; ch < 2; ++ch) w.sinAmp[ch][k] = uniform(0, m + 20);
            }
            for (int ch = 0; ch < 2; ++ch) {
                for (int b = 0; b < 8; ++b) w.bandEnergy[ch][b] = uniform(0, 3) ? uniform(0, m - 1) : uniform(0, 300);
            }
            ASSERT_EQ(WriteBlock(f, &w, block % 66 == 0), 0);
            // Copied after the write, when a lean block has already clamped its levels. The checks
            // below clamp again, which changes nothing there and covers the fat blocks.
            written.push_back(w);
        }

        f.at = 0;
        TessorFrame r{};
        // What the reader should hold for each sinusoid, kept apart from the written record
        // because that one goes on moving the frequency of a sinusoid that is off.
        int freq[4] = {};
        for (size_t block = 0; block < written.size(); ++block) {
            const TessorFrame& e = written[block];
            SCOPED_TRACE("stream " + std::to_string(stream) + " block " + std::to_string(block));
            ASSERT_EQ(ReadBlock(f, &r), 0);
            EXPECT_EQ(r.channels, e.channels);
            EXPECT_EQ(r.bands, e.bands);
            EXPECT_EQ(r.quant, e.quant);
            EXPECT_EQ(r.quantStep, step);
            EXPECT_EQ(r.shortBlocks, e.shortBlocks);
            EXPECT_EQ(r.transient, e.transient);
            // Without a transient no quarter is sent, so the two records may differ in it.
            if (e.transient) {
                EXPECT_EQ(r.transientQuarter, e.transientQuarter);
            }
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(r.sinOn[k], e.sinOn[k]);
                // An absent sinusoid's frequency is 0 after a fat block and kept by a lean one.
                if (e.sinOn[k]) {
                    freq[k] = e.sinFreq[k];
                } else if (block % 66 == 0) {
                    freq[k] = 0;
                }
                EXPECT_EQ(r.sinFreq[k], freq[k]) << "sinusoid " << k;
            }
            for (int ch = 0; ch < e.channels; ++ch) {
                for (int k = 0; k < 4; ++k) {
                    int expected = e.sinOn[k] ? std::min(e.sinAmp[ch][k], m - 1) * step : 0;
                    EXPECT_EQ(r.sinAmp[ch][k], expected) << "channel " << ch << " sinusoid " << k;
                }
                for (int b = 0; b < 8; ++b) {
                    int expected = b < e.bands ? std::min(e.bandEnergy[ch][b], m - 1) * step : 0;
                    EXPECT_EQ(r.bandEnergy[ch][b], expected) << "channel " << ch << " band " << b;
                }
            }
            EXPECT_EQ(r.blockCount, written[block].blockCount);
        }
        // All blocks are used up, so one more read must be refused.
        EXPECT_EQ(ReadBlock(f, &r), -2);
        // Ends at the first stream that fails: later blocks build on earlier ones, and one error
        // could repeat through the rest.
        if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------- damaged streams

struct Damaged {
    // consumed is how far the reader may move on a refusal, and so where the search for the next
    // block goes on.
    const char* what;
    Bytes stream;
    int result;
    long consumed;
};

// A record as a fat block for mono, seven bands and quant 0 leaves it.
TessorFrame MonoRecord() {
    TessorFrame f{};
    f.channels = 1;
    f.bands = 7;
    f.quantStep = 4;
    // Makes the record wait for a lean block with counter 1; a lean block with another counter is
    // refused before its settings matter.
    f.blockCount = 1;
    f.sinOn[0] = 1;
    f.sinFreq[0] = 40;
    f.sinAmp[0][0] = 120;
    for (int b = 0; b < 7; ++b) f.bandEnergy[0][b] = 80;
    f.syncLength = 14;
    return f;
}

TEST(TessorBlock, RefusesBytesThatAreNoBlockTheRecordCanTake) {
    // 85 is counter 2, but the record waits for 1, so one byte is taken. In C4 the low six bits
    // give length 4, less than the five bytes already read. When the length is good but the
    // settings are not, the whole announced block is consumed: 8 or 7 bytes here.
    const Damaged cases[] = {
        {"lean counter differs", {0x85, 0x00, 0x00, 0x00, 0x00}, -2, 1},
        {"lean length 0", {0x40, 0x00}, -2, 1},
        {"lean length 1", {0x41, 0x00}, -2, 1},
        {"sync pattern broken", {0xD6, 0x53, 0xD6, 0xFC, 0x0E}, -2, 4},
        {"fat length 0", {0xD6, 0x53, 0xD6, 0xFD, 0x00, 0xE1}, -2, 5},
        {"fat length 4", {0xD6, 0x53, 0xD6, 0xFD, 0xC4, 0xE1}, -2, 5},
        {"fat with 3 channels", {0xD6, 0x53, 0xD6, 0xFD, 0x08, 0xE3, 0x00, 0x00, 0x77}, -2, 8},
        {"fat with 7 channels", {0xD6, 0x53, 0xD6, 0xFD, 0x3F, 0xE7, 0xC0}, -2, 7},
        {"fat with quant 3", {0xD6, 0x53, 0xD6, 0xFD, 0x07, 0xF9, 0x00}, -2, 7},
        {"end of stream", {}, -2, 0},
    };
    for (const Damaged& c : cases) {
        SCOPED_TRACE(c.what);
        Stream in = StreamOf(c.stream);
        TessorFrame f = MonoRecord();
        const TessorFrame before = f;
        EXPECT_EQ(ReadBlock(in, &f), c.result);
        EXPECT_EQ(std::min(static_cast<long>(in.at), static_cast<long>(c.stream.size())), c.consumed);
        // Compares the entire record, so a refused block may not leave even one field half
        // updated.
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "record changed";
    }
}

TEST(TessorBlock, FindsTheNextBlockAfterARefusedOne) {
    // A fat block announcing 5 channels, then a good fat block, then a lean one.
    Bytes stream = {0xD6, 0x53, 0xD6, 0xFD, 0x07, 0xE5, 0x00};
    stream.insert(stream.end(), knownBlocks[0].bytes.begin(), knownBlocks[0].bytes.end());
    stream.insert(stream.end(), knownBlocks[1].bytes.begin(), knownBlocks[1].bytes.end());
    Stream in = StreamOf(stream);
    TessorFrame f{};
    EXPECT_EQ(ReadBlock(in, &f), -2);
    // Still 0 as set up: the refused settings were not stored.
    EXPECT_EQ(f.channels, 0);
    EXPECT_EQ(ReadBlock(in, &f), 0);
    EXPECT_EQ(ReadBlock(in, &f), 0);
    // Amplitude 31 times step 4, which comes out only if the lean block was added to the good fat
    // one.
    EXPECT_EQ(f.sinAmp[0][0], 124);
}

TEST(TessorBlock, EndOfStreamReadsAsRefusalsThatConsumeNothing) {
    // A fat block cut short reads its missing bytes as 255; afterwards every call is refused.
    Bytes cut(knownBlocks[0].bytes.begin(), knownBlocks[0].bytes.begin() + 9);
    Stream in = StreamOf(cut);
    TessorFrame f{};
    // The result is left unchecked; what counts is that later calls are refused and the levels
    // stay in range.
    ReadBlock(in, &f);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadBlock(in, &f), -2);
        EXPECT_TRUE(in.pastEnd);
    }
    for (int ch = 0; ch < 2; ++ch) {
        for (int b = 0; b < 8; ++b) EXPECT_LE(f.bandEnergy[ch][b], 191);
    }
}

TEST(TessorBlock, DamagedFatFieldsStayWithinTheLevelRange) {
    // Quant 2, stereo, all sinusoids, seven bands, every field all ones: 255 in code units.
    Bytes stream = {0xD6, 0x53, 0xD6, 0xFD, 0x3F, 0xF2, 0x1F};
    // Matches the announced length, 3F, which is 63.
    stream.resize(63, 0xff);
    Stream in = StreamOf(stream);
    TessorFrame f{};
    ASSERT_EQ(ReadBlock(in, &f), 0);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.quant, 2);
    for (int ch = 0; ch < 2; ++ch) {
        // The clamp is to 191, and at quant 2 the step to level units is 1.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.sinAmp[ch][k], 191);
        for (int b = 0; b < 7; ++b) EXPECT_EQ(f.bandEnergy[ch][b], 191);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f.sinFreq[k], 127);
    // Seven header and setting bytes plus the ones: the reader moves by the announced length,
    // though the fields themselves need fewer bytes.
    EXPECT_EQ(static_cast<long>(in.at), 63);
}

TEST(TessorBlock, LeanReaderRefusesSettingsWithoutTableOrRows) {
    struct Case {
        int quant, channels, bands;
    };
    const Case cases[] = {{3, 1, 7}, {-1, 1, 7}, {0, 3, 7}, {0, -1, 7}, {0, 1, 8}, {0, 1, -1}};
    for (const Case& c : cases) {
        TessorFrame f = MonoRecord();
        f.quant = c.quant;
        f.channels = c.channels;
        f.bands = c.bands;
        const TessorFrame before = f;
        // Its counter is 1, as the record expects, so the refusal must come from the altered
        // settings and not from the counter.
        Stream in = StreamOf(knownBlocks[1].bytes);
        EXPECT_EQ(ReadBlock(in, &f), -2);
        EXPECT_EQ(static_cast<long>(in.at), 5);  // the whole block is consumed
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    }
}

TEST(TessorBlock, WritersRefuseRecordsTheFormatCannotCarry) {
    struct Case {
        int quant, channels, bands;
    };
    const Case cases[] = {{3, 1, 7}, {7, 2, 7}, {-1, 1, 7}, {0, 3, 7}, {0, 1, 8}, {1, 1, -2}};
    for (const Case& c : cases) {
        for (int fat = 0; fat < 2; ++fat) {
            TessorFrame f{};
            f.quant = c.quant;
            f.channels = c.channels;
            f.bands = c.bands;
            f.blockCount = 2;
            // Energies above any limit would show up in the comparison below if a writer clamped
            // the record before it checked the settings.
            for (int ch = 0; ch < 2; ++ch) std::fill(f.bandEnergy[ch], f.bandEnergy[ch] + 8, 500);
            const TessorFrame before = f;
            Stream out;
            // The writer reports; it prints nothing.
            testing::internal::CaptureStderr();
            // Writers refuse with -1, whereas the reader's refusals above are -2.
            EXPECT_EQ(WriteBlock(out, &f, fat), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_TRUE(Contents(out).empty());
            EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
        }
    }
}

}  // namespace
