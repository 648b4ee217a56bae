// The Layer III parser: the bit reader, frame headers and side information, scale factors and
// Huffman decoding; checked against the code lists and against MP3 files that lame makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ilmp3.h"

namespace fs = std::filesystem;

namespace {

// ---- Byte sources --------------------------------------------------------------------------------

// A byte source in memory that also counts how often it was asked.
struct MemSource {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int calls = 0;
};

uint32_t memCallback(void* handle, uint8_t* buffer, uint32_t count) {
    auto* m = static_cast<MemSource*>(handle);
    ++m->calls;
    uint32_t n = uint32_t(std::min<size_t>(count, m->bytes.size() - m->pos));
    if (buffer) std::memcpy(buffer, m->bytes.data() + m->pos, n);
    m->pos += n;
    return n;
}

// Reads and skips like the interleaver's file callback.
uint32_t fileCallback(void* handle, uint8_t* buffer, uint32_t count) {
    auto* f = static_cast<FILE*>(handle);
    if (!buffer) {
        std::fseek(f, long(count), SEEK_CUR);
        return count;
    }
    return uint32_t(std::fread(buffer, 1, count, f));
}

// "1011 0" -> bytes, first bit most significant, zero-padded.
std::vector<uint8_t> bitsToBytes(const std::string& bits) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// Allocation hooks that count and can be told to fail.
int allocCount = 0;
int failAllocAt = -1;  // the allocation number that fails, -1 for none
int liveBlocks = 0;
void* countingAlloc(size_t n) {
    if (allocCount++ == failAllocAt) return nullptr;
    ++liveBlocks;
    return std::malloc(n);
}
void countingFree(void* p) {
    if (p) --liveBlocks;
    std::free(p);
}

class Parser : public ::testing::Test {
protected:
    void SetUp() override {
        allocCount = 0;
        failAllocAt = -1;
        liveBlocks = 0;
        mp3InitDecoder(countingAlloc, countingFree);
    }
    void TearDown() override { EXPECT_EQ(liveBlocks, 0) << "blocks leaked"; }
};

// A stream record whose main-data reader reads a memory source, for driving the granule
// functions with a hand-set side information.
struct GranuleRig {
    MemSource src;
    Mp3Stream s{};
    std::vector<uint8_t> ring;
    explicit GranuleRig(std::vector<uint8_t> bytes, uint32_t version = 10, uint32_t ringSize = 64) : ring(ringSize) {
        src.bytes = std::move(bytes);
        s.magic = mp3Magic;
        s.version = version;
        s.channels = 2;
        s.header[0] = 0xFF;
        s.header[2] = 0x00;  // sampling-frequency index 0
        bitsInit(&s.mainData, ringSize, ring.data(), memCallback, &src);
        bitsReserve(&s.mainData, uint32_t(src.bytes.size()));
    }
    uint32_t avail() { return bitsAvail(&s.mainData); }
};

// ---- Code lists ----------------------------------------------------------------------------------

// The code lists and tables the parser tables are generated from, kept in the repository.
fs::path tableDir() { return fs::path(SOURCE_DIR) / "data" / "layer3"; }

// Data lines of one of the table files, split into fields ("#T" heads kept when asked).
std::vector<std::vector<std::string>> tableLines(const char* name, bool heads = false) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(tableDir() / name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        bool head = line.rfind("#T", 0) == 0;
        if (line[0] == '#' && !(head && heads)) continue;
        if (head != heads) continue;
        std::istringstream fields(head ? line.substr(2) : line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (!f.empty() && (!head || std::isdigit(uint8_t(f[0][0])))) out.push_back(f);
    }
    return out;
}

#define REQUIRE_TABLES() \
    ASSERT_TRUE(fs::exists(tableDir() / "huffman_pairs.txt")) << "the Layer III code lists are missing from " << tableDir()

// Decodes one code word through huffmanDecodeI, once followed by more data and once as the very
// last bits of the data, and checks the values and the bits consumed.
void expectCodeDecodes(const HuffmanTableDesc* h, const std::string& code, int x, int y, const char* what) {
    for (bool atEnd : {false, true}) {
        // At the end: lead-in bits so that the code word ends on the last byte boundary.
        std::string lead(atEnd ? (8 - code.size() % 8) % 8 : 3, '1');
        std::string bits = lead + code + (atEnd ? "" : "0110100111010110001");
        GranuleRig rig(bitsToBytes(bits));
        int32_t sf = 0;
        for (char c : lead) (void)c, bitsRead1(&rig.s.mainData, &sf);
        uint32_t before = rig.avail();
        int32_t gx = -1, gy = -1;
        int32_t shortfall = huffmanDecodeI(&rig.s, &gx, &gy, h);
        ASSERT_EQ(shortfall, 0) << what << " code " << code << (atEnd ? " at the end" : "");
        ASSERT_EQ(gx, x) << what << " code " << code;
        ASSERT_EQ(gy, y) << what << " code " << code;
        ASSERT_EQ(before - rig.avail(), code.size()) << what << " code " << code;
    }
}

}  // namespace

// ---- Tables against the code lists ---------------------------------------------------------------

TEST(Tables, DescriptorsMatchTheTableHeads) {
    REQUIRE_TABLES();
    auto heads = tableLines("huffman_pairs.txt", true);
    ASSERT_EQ(heads.size(), 32u);
    for (const auto& f : heads) {
        int sel = std::stoi(f[0]);
        const HuffmanTableDesc& d = huffmanTable_g[sel];
        SCOPED_TRACE("table_select " + f[0]);
        if (f[4] == "-") {
            EXPECT_EQ(d.data, nullptr);
            EXPECT_EQ(d.lengths, nullptr);
            continue;
        }
        int codes = std::stoi(f[4]);
        EXPECT_EQ(d.xsize, std::stoi(f[1]));
        EXPECT_EQ(d.ysize, std::stoi(f[2]));
        EXPECT_EQ(d.linbits, std::stoi(f[3]));
        bool twoLevel = codes == 13 || codes == 16;
        EXPECT_EQ(d.lookup, twoLevel ? 2 : 1);
        EXPECT_EQ(d.width, twoLevel ? 10 : std::stoi(f[5]));
        EXPECT_EQ(d.data, huffmanTable_g[codes].data) << "shares the code words of table " << codes;
        EXPECT_EQ(d.lengths, huffmanTable_g[codes].lengths);
        EXPECT_NE(d.lengths, nullptr);
    }
    // The widths the lookup layout promises, and the count-1 table A lookup.
    const int widths[32] = {0, 3, 6, 6, 0, 8, 7, 10, 11, 9, 11, 11, 10, 10, 0, 13,
                            10, 10, 10, 10, 10, 10, 10, 10, 12, 12, 12, 12, 12, 12, 12, 12};
    for (int t = 0; t < 32; ++t) EXPECT_EQ(huffmanTable_g[t].width, widths[t]) << t;
    EXPECT_EQ(huffmanTable_quadA_g.lookup, 1);
    EXPECT_EQ(huffmanTable_quadA_g.width, 6);
    EXPECT_EQ(huffmanTable_quadA_g.data, huffmantable_quadA);
}

TEST(Tables, EveryPairCodeWordDecodes) {
    REQUIRE_TABLES();
    auto lines = tableLines("huffman_pairs.txt");
    ASSERT_EQ(lines.size(), 1378u);
    for (const auto& f : lines) {
        int t = std::stoi(f[0]);
        expectCodeDecodes(&huffmanTable_g[t], f[4], std::stoi(f[1]), std::stoi(f[2]),
                          ("table " + f[0]).c_str());
        if (HasFatalFailure()) return;
    }
}

// Every first-level word leads to a second level inside the array that is no wider than the first
// level and ends on the longest code word (19 bits for table 13, 17 for table 16), and the second
// levels follow one another without gaps or overlaps.
TEST(Tables, TwoLevelTablesFitTheirArrays) {
    struct Case {
        const uint32_t* data;
        uint32_t words, longest;
    };
    const Case cases[] = {{huffmantable_13, 1726, 19}, {huffmantable_16, 1334, 17}};
    for (const Case& c : cases) {
        uint32_t next = 1u << 10;
        for (uint32_t i = 0; i < 1u << 10; ++i) {
            const uint32_t w = c.data[i];
            if (!(w & huffmanSecondLevel)) {
                EXPECT_LE(w >> 8, 10u) << i;
                continue;
            }
            const uint32_t at = (w & ~huffmanSecondLevel) >> 8, width = w & 255;
            ASSERT_EQ(at, next) << i;
            EXPECT_GE(width, 1u);
            EXPECT_LE(width, 10u);
            EXPECT_LE(10 + width, c.longest);
            next = at + (1u << width);
            for (uint32_t k = at; k < next && k < c.words; ++k) EXPECT_FALSE(c.data[k] & huffmanSecondLevel) << k;
        }
        EXPECT_EQ(next, c.words);
    }
}

// Beside every word of a pair table, whatever bits follow its code word: the code word's bits with
// its signs, and its escapes.
TEST(Tables, PairLengthsFollowTheWords) {
    for (int t = 0; t < 32; ++t) {
        const HuffmanTableDesc& d = huffmanTable_g[t];
        if (!d.data) continue;
        const uint32_t first = 1u << d.width;
        auto expectLength = [&](uint32_t index, uint32_t level) {
            const uint32_t w = d.data[index], x = (w >> 4) & 15, y = w & 15;
            const uint32_t want = (level - (w >> 8) + (x != 0) + (y != 0)) | ((x == 15) + (y == 15)) << 5;
            ASSERT_EQ(d.lengths[index], want) << "table " << t << " index " << index;
        };
        for (uint32_t i = 0; i < first; ++i) {
            const uint32_t w = d.data[i];
            if (!(w & huffmanSecondLevel)) {
                expectLength(i, uint32_t(d.width));
                continue;
            }
            const uint32_t at = (w & ~huffmanSecondLevel) >> 8, width = w & 255;
            for (uint32_t k = at; k < at + (1u << width); ++k) expectLength(k, uint32_t(d.width) + width);
        }
    }
}

TEST(Tables, EveryQuadrupleCodeWordDecodes) {
    REQUIRE_TABLES();
    auto lines = tableLines("huffman_quads.txt");
    ASSERT_EQ(lines.size(), 32u);
    for (const auto& f : lines) {
        int want[4] = {std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])};
        // Sign bits: 1 (negative) for every non-zero value.
        std::string bits = f[6];
        for (int q : want)
            if (q) bits += '1';
        const std::string trail = "0101";
        GranuleRig rig(bitsToBytes(bits + trail));
        const HuffmanTableDesc* h = f[0] == "A" ? &huffmanTable_quadA_g : nullptr;
        int32_t got[4];
        ASSERT_EQ(huffmanDecode4(&rig.s, &got[0], &got[1], &got[2], &got[3], h), 0);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], -want[k]) << f[0] << " " << f[6];
        EXPECT_EQ(rig.avail(), uint32_t(rig.src.bytes.size() * 8 - bits.size())) << f[0] << " " << f[6];
    }
}

// Table A's code words with every pattern of signs behind them, and any bits after those.
TEST(Tables, QuadrupleSignLookupMatchesTheCodeList) {
    REQUIRE_TABLES();
    int codes = 0;
    for (const auto& f : tableLines("huffman_quads.txt")) {
        if (f[0] != "A") continue;
        ++codes;
        const uint32_t value = uint32_t(std::stoi(f[1]) << 3 | std::stoi(f[2]) << 2 | std::stoi(f[3]) << 1 | std::stoi(f[4]));
        const std::string& code = f[6];
        const uint32_t count = uint32_t(__builtin_popcount(value));
        for (uint32_t signs = 0; signs < (1u << count); ++signs) {
            for (const char* tail : {"0000000000", "1111111111", "1010101010"}) {
                std::string bits = code;
                for (uint32_t k = count; k-- > 0;) bits += (signs >> k) & 1 ? '1' : '0';
                const uint32_t unused = uint32_t(10 - bits.size());
                bits += std::string(tail).substr(0, unused);
                const uint32_t entry = huffmantable_quadA_signs[std::stoul(bits, nullptr, 2)];
                EXPECT_EQ(entry >> 8, unused) << bits;
                EXPECT_EQ((entry >> 4) & 15, value) << bits;
                EXPECT_EQ(entry & 15, signs) << bits;
            }
        }
    }
    EXPECT_EQ(codes, 16);
}

// Every run word of table A holds the quadruples that the sign lookup finds one after the other
// in its 12 bits, as long as each lies wholly inside them.
TEST(Tables, QuadrupleRunLookupFollowsTheSignLookup) {
    for (uint32_t index = 0; index < 1u << 12; ++index) {
        uint32_t at = 0, count = 0, reach = 0;
        for (;;) {
            // The sign lookup at bit `at`, the bits beyond the 12 read as zeros.
            const uint32_t entry = huffmantable_quadA_signs[((index << 10) >> (12 - at)) & 1023];
            const uint32_t used = 10 - (entry >> 8);
            if (at + used > 12) break;
            reach = std::max({reach, at + 6, at + used});
            at += used;
            ++count;
        }
        const uint32_t run = huffmantable_quadA_runs[index];
        ASSERT_EQ(run & 15, count) << index;
        ASSERT_EQ((run >> 4) & 15, at) << index;
        ASSERT_EQ(run >> 8, reach) << index;
    }
}

TEST(Tables, BandsLengthsAndRatesMatchTheLists) {
    REQUIRE_TABLES();
    int rows = 0;
    for (const auto& f : tableLines("scalefactor_bands.txt")) {
        if (f[0] != "L") continue;
        int row = std::stoi(f[1]);
        for (int b = 0; b < 23; ++b) EXPECT_EQ(bandIndex_long_g[row][b], uint32_t(std::stoi(f[3 + b]))) << row;
        ++rows;
    }
    EXPECT_EQ(rows, 9);
    int slens = 0, partitions = 0;
    for (const auto& f : tableLines("scalefactor_lengths.txt")) {
        if (f[0] == "SLEN") {
            int c = std::stoi(f[1]);
            EXPECT_EQ(slen1[c], uint32_t(std::stoi(f[2])));
            EXPECT_EQ(slen2[c], uint32_t(std::stoi(f[3])));
            ++slens;
        } else if (f[0] == "NSFB") {
            int scfCase = std::stoi(f[1]), blockClass = std::stoi(f[2]);
            for (int p = 0; p < 4; ++p)
                EXPECT_EQ(stab[blockClass][scfCase][p], uint32_t(std::stoi(f[3 + p])));
            ++partitions;
        }
    }
    EXPECT_EQ(slens, 16);
    EXPECT_EQ(partitions, 18);
    const std::map<std::string, int> layerOf = {{"I", 1}, {"II", 2}, {"III", 3}};
    int rates = 0;
    for (const auto& f : tableLines("bitrates.txt")) {
        if (f[0] == "BR") {
            int row = f[1] == "MPEG1" ? 0 : 1;
            for (int i = 0; i < 16; ++i) EXPECT_EQ(bitrates[row][layerOf.at(f[2])][i], std::stoi(f[3 + i]));
            ++rates;
        } else if (f[0] == "FS" && f[1] == "MPEG1") {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(frequencies[i], uint32_t(std::stoi(f[3 + i])));
        }
    }
    EXPECT_EQ(rates, 6);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bitrates[0][0][i] | bitrates[1][0][i], 0);
}

TEST(Tables, GeneratedSourceIsUpToDate) {
    REQUIRE_TABLES();
    char tmpl[] = "/tmp/ilmp3_tables_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path out = fs::path(tmpl) / "ilmp3_tables.cpp";
    std::string cmd = std::string("/usr/bin/python3 ") + SOURCE_DIR + "/scripts/gen_ilmp3_tables.py " +
                      tableDir().string() + " -o " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(out), read(fs::path(SOURCE_DIR) / "interleaver" / "ilmp3_tables.cpp"));
    fs::remove_all(tmpl);
}

// ---- Bit reader ----------------------------------------------------------------------------------

TEST(BitReaderTest, ReadsFallShortWithZerosAtTheLowEnd) {
    MemSource src{{0xA5, 0x0F}};
    BitReader br;
    uint8_t ring[8];
    bitsInit(&br, 8, ring, memCallback, &src);
    bitsReserve(&br, 2);
    int32_t sf = 0;
    EXPECT_EQ(bitsRead(&br, 3, &sf), 5u);
    EXPECT_EQ(bitsRead(&br, 5, &sf), 5u);
    EXPECT_EQ(bitsRead(&br, 4, &sf), 0u);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(bitsRead(&br, 8, &sf), 0xF0u);
    EXPECT_EQ(sf, 4);
    EXPECT_EQ(br.cacheCount, 0u);
    // Nothing left at all, with a capture running: nothing is copied.
    uint8_t copy[4];
    bitsStartCopy(&br, copy, 4);
    sf = 0;
    EXPECT_EQ(bitsRead(&br, 32, &sf), 0u);
    EXPECT_EQ(sf, 32);
    EXPECT_EQ(bitsEndCopy(&br), 0u);
}

TEST(BitReaderTest, WideReadsMatchByteReadsAcrossTheRegisterHalves) {
    MemSource src;
    for (int i = 0; i < 64; ++i) src.bytes.push_back(uint8_t(i * 37 + 11));
    for (uint32_t offset = 0; offset < 40; ++offset) {
        BitReader a, b;
        uint8_t ringA[12], ringB[12];  // a small ring wraps often
        MemSource sa = src, sb = src;
        bitsInit(&a, 12, ringA, memCallback, &sa);
        bitsInit(&b, 12, ringB, memCallback, &sb);
        bitsReserve(&a, 64);
        bitsReserve(&b, 64);
        int32_t sf = 0;
        bitsDiscard(&a, std::min(offset, 32u), &sf);
        bitsDiscard(&a, offset - std::min(offset, 32u), &sf);
        for (uint32_t k = 0; k < offset; ++k) bitsRead1(&b, &sf);
        for (int round = 0; round < 8; ++round) {
            uint32_t wide = bitsRead(&a, 32, &sf);
            uint32_t bytes = 0;
            for (int k = 0; k < 4; ++k) bytes = (bytes << 8) | bitsRead(&b, 8, &sf);
            ASSERT_EQ(wide, bytes) << "offset " << offset << " round " << round;
        }
        EXPECT_EQ(sf, 0);
    }
}

TEST(BitReaderTest, CopyFollowsReadsAndGiveBacks) {
    MemSource src{{0xA5, 0x0F, 0x33, 0x44}};
    BitReader br;
    uint8_t ring[8];
    bitsInit(&br, 8, ring, memCallback, &src);
    bitsReserve(&br, 4);
    uint8_t copy[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    bitsStartCopy(&br, copy, 4);
    EXPECT_EQ(copy[0], 0);
    int32_t sf = 0;
    EXPECT_EQ(bitsRead(&br, 3, &sf), 5u);
    EXPECT_EQ(bitsRewind(&br, 2), 0);
    EXPECT_EQ(bitsRead(&br, 2, &sf), 1u);
    EXPECT_EQ(copy[0], 0xA0);
    EXPECT_EQ(bitsEndCopy(&br), 1u);

    // A peek copies nothing for good; a full buffer ends the capture quietly.
    bitsStartCopy(&br, copy, 2);
    EXPECT_EQ(bitsPeek(&br, 12, &sf), 0x287u);  // 0xA5 0x0F from bit 3 on
    EXPECT_EQ(bitsEndCopy(&br), 0u);
    bitsStartCopy(&br, copy, 2);
    EXPECT_EQ(bitsRead(&br, 27, &sf), 0x143CCD1u);  // 0xA50F3344 from bit 3 on
    EXPECT_EQ(br.copyBuffer, nullptr);
    EXPECT_EQ(copy[0], 0x28);
    EXPECT_EQ(copy[1], 0x79);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(bitsEndCopy(&br), 2u);
}

TEST(BitReaderTest, GiveBackBeforeACaptureWritesNothingOutside) {
    MemSource src{{0xFF, 0xFF, 0xFF, 0xFF}};
    BitReader br;
    uint8_t ring[8];
    bitsInit(&br, 8, ring, memCallback, &src);
    bitsReserve(&br, 4);
    int32_t sf = 0;
    bitsRead(&br, 16, &sf);
    uint8_t area[6] = {0, 0, 0, 0, 0, 0};
    bitsStartCopy(&br, area + 1, 4);  // bytes 0 and 5 stand guard
    ASSERT_EQ(bitsRewind(&br, 12), 0);
    bitsRead(&br, 20, &sf);
    EXPECT_EQ(area[0], 0);
    EXPECT_EQ(area[1], 0xFF);
    EXPECT_EQ(area[2], 0);
    EXPECT_EQ(bitsEndCopy(&br), 1u);
}

TEST(BitReaderTest, RewindStaysInsideTheWindow) {
    MemSource src;
    for (int i = 0; i < 16; ++i) src.bytes.push_back(uint8_t(i * 17 + 1));
    BitReader br;
    uint8_t ring[16];
    bitsInit(&br, 16, ring, memCallback, &src);
    bitsReserve(&br, 16);
    EXPECT_EQ(bitsRewind(&br, 65), 1);
    int32_t sf = 0;
    uint32_t first = bitsRead(&br, 32, &sf);
    bitsRead(&br, 32, &sf);
    uint32_t count = br.cacheCount;
    EXPECT_EQ(bitsRewind(&br, 65), 1);
    EXPECT_EQ(br.cacheCount, count);
    EXPECT_EQ(bitsRewind(&br, 64), 0);
    EXPECT_EQ(bitsRead(&br, 32, &sf), first);
    EXPECT_EQ(first, 0x01122334u);
}

TEST(BitReaderTest, SetPositionKeepsWholeBytesOnly) {
    MemSource src{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
    BitReader br;
    uint8_t ring[8];
    bitsInit(&br, 8, ring, memCallback, &src);
    bitsReserve(&br, 6);
    int32_t sf = 0;
    EXPECT_EQ(bitsRead(&br, 12, &sf), 0x123u);  // four bytes in the cache, two in the ring
    // Readable: 2 buffered + 2 whole bytes in the cache (0x56, 0x78); 0x34's low half is dropped.
    EXPECT_EQ(bitsSetPosition(&br, 5), 1);
    EXPECT_EQ(bitsAvail(&br), 36u);
    EXPECT_EQ(bitsSetPosition(&br, 4), 0);
    EXPECT_EQ(bitsRead(&br, 32, &sf), 0x56789ABCu);
    EXPECT_EQ(sf, 0);

    // A reserve larger than asked: the surplus is skipped at the source.
    MemSource far{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    bitsInit(&br, 8, ring, memCallback, &far);
    bitsReserve(&br, 10);
    EXPECT_EQ(bitsSetPosition(&br, 4), 0);
    EXPECT_EQ(br.reserve, 4u);
    EXPECT_EQ(far.pos, 6u);
    EXPECT_EQ(bitsRead(&br, 8, &sf), 6u);
}

TEST(BitReaderTest, UpdateKeepsTheNewestBytesWhenTheRingOverflows) {
    MemSource src;
    for (int i = 0; i < 40; ++i) src.bytes.push_back(uint8_t(i));
    BitReader br;
    uint8_t ring[8];
    bitsInit(&br, 8, ring, memCallback, &src);
    bitsReserve(&br, 6);
    int32_t sf = 0;
    EXPECT_EQ(bitsRead(&br, 8, &sf), 0u);  // bytes 1..3 in the cache, 4, 5 in the ring
    bitsReserve(&br, 30);
    EXPECT_EQ(bitsUpdate(&br), 0);
    EXPECT_EQ(src.pos, 36u);
    EXPECT_EQ(bitsAvail(&br), 8u * 8);
    ASSERT_EQ(bitsSetPosition(&br, 8), 0);
    for (uint32_t b = 28; b < 36; ++b) EXPECT_EQ(bitsRead(&br, 8, &sf), b);
    EXPECT_EQ(sf, 0);
    // The source ends before the reserve: 1, and what arrived stays readable.
    bitsReserve(&br, 10);
    EXPECT_EQ(bitsUpdate(&br), 1);
    EXPECT_EQ(bitsAvail(&br), 4u * 8 + 6 * 8);
}

// ---- Granules ------------------------------------------------------------------------------------

TEST(Granule, HuffmanDataEndsExactlyAtPart23Length) {
    struct Case {
        const char* what;
        std::string bits;
        uint32_t bigValues;
        uint32_t tables[3];
        uint32_t regions[2];
        uint32_t count1B;
        uint32_t part23;
        std::vector<int32_t> values;  // leading values; the rest must be 0
    };
    const Case cases[] = {
        // Table 1: (0,0) = "1", (1,0) = "01", (1,1) = "000", each non-zero value with a sign bit.
        {"ends exactly", "1 000 0 1", 2, {1, 1, 1}, {0, 0}, 1, 6, {0, 0, 1, -1}},
        // Count-1 table B: value 1000 is "0111" + sign; the next quadruple runs past the end.
        {"last quadruple given back", "0111 1 0000 1010", 0, {0, 0, 0}, {0, 0}, 1, 6, {-1, 0, 0, 0, 0, 0, 0, 0}},
        {"table 0 reads nothing, the rest is discarded", std::string(100, '1'), 288, {0, 0, 0}, {3, 3}, 1, 100, {}},
        // Region 1 starts at band 1 (line 4 at 44100 Hz): table 1 for pairs 0-1, table 0 after.
        {"tables switch at the region start", "000 1 0 01 0", 3, {1, 0, 0}, {0, 0}, 1, 8, {-1, 1, 1, 0}},
        // Region counts past the band table: region 1 (from line 162) runs to the end; table 7
        // would read the zeros behind as values.
        {"region counts past the table", std::string(81, '1'), 84, {1, 0, 7}, {15, 7}, 1, 81, {}},
        // Part2_3_length 0 with scale-factor bits already read (the rig notes 10 bits more).
        {"scale factors alone overrun", "", 0, {1, 1, 1}, {0, 0}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool overrun = c.bits.empty();
        GranuleRig rig(bitsToBytes(c.bits + std::string(64, '0')));
        Mp3Stream& s = rig.s;
        s.big_values[0][0] = c.bigValues;
        for (int r = 0; r < 3; ++r) s.table_select[0][0][r] = c.tables[r];
        s.region_count[0][0][0] = c.regions[0];
        s.region_count[0][0][1] = c.regions[1];
        s.count1table_select[0][0] = c.count1B;
        s.part2_3_length[0][0] = c.part23;
        int32_t sf = 0;
        if (overrun) bitsRead(&s.mainData, 10, &sf);
        uint32_t a0 = rig.avail() + (overrun ? 10 : 0);
        std::vector<int32_t> values(576 + 8, 77);  // guards behind the array
        int32_t* v = values.data() + 4;            // and in front of it
        ASSERT_EQ(l3DecodeHuffman(&s, 0, 0, v, a0), 0);
        EXPECT_EQ(a0 - rig.avail(), c.part23);
        for (size_t i = 0; i < 576; ++i) EXPECT_EQ(v[i], i < c.values.size() ? c.values[i] : 0) << i;
        for (int g = 0; g < 4; ++g) EXPECT_EQ(values[g], 77);
        for (int g = 0; g < 4; ++g) EXPECT_EQ(values[580 + g], 77);
    }
}

// A granule decoded for its values and for its length alone (without a value array, as the
// interleaver reads it) ends at the same bit with the same reader state and result.
struct GranuleOutcome {
    int result;
    uint32_t avail, cacheCount, cacheHigh, cacheLow, buffered, ringIndex, taken;
    bool operator==(const GranuleOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& o, const GranuleOutcome& g) {
    return o << "result " << g.result << " avail " << g.avail << " count " << g.cacheCount << " register " << std::hex
             << g.cacheHigh << ":" << g.cacheLow << std::dec << " buffered " << g.buffered << " ring at " << g.ringIndex;
}

struct GranuleSetup {
    uint32_t table, count1B, bigValues, part23;
    uint32_t lead;      // bits read before the granule starts
    uint32_t ringSize;  // 64: the reader fetches during the granule; 1024: all is buffered first
    uint32_t skip;      // bytes read (in whole) before the lead, so that the granule wraps the ring
};

GranuleOutcome decodeGranule(const std::vector<uint8_t>& bytes, const GranuleSetup& g, int32_t* values) {
    GranuleRig rig(bytes, 10, g.ringSize);
    Mp3Stream& s = rig.s;
    s.big_values[0][0] = g.bigValues;
    for (int r = 0; r < 3; ++r) s.table_select[0][0][r] = g.table;
    s.region_count[0][0][0] = 3;
    s.region_count[0][0][1] = 4;
    s.count1table_select[0][0] = g.count1B;
    s.part2_3_length[0][0] = g.part23;
    int32_t sf = 0;
    if (g.ringSize > 64) bitsUpdate(&s.mainData);
    for (uint32_t b = 0; b < g.skip; ++b) bitsRead(&s.mainData, 8, &sf);
    if (g.ringSize > 64) bitsUpdate(&s.mainData);
    for (uint32_t left = g.lead; left > 0; left -= std::min(left, 32u)) bitsRead(&s.mainData, std::min(left, 32u), &sf);
    const uint32_t a0 = rig.avail();
    const BitReader& br = s.mainData;
    const int result = l3DecodeHuffman(&s, 0, 0, values, a0);
    return {result, rig.avail(), br.cacheCount, br.cacheHigh, br.cacheLow, br.buffered, br.ringIndex, br.taken};
}

void expectSameLength(const std::vector<uint8_t>& bytes, const GranuleSetup& g, const std::string& what) {
    int32_t values[576];
    const GranuleOutcome kept = decodeGranule(bytes, g, values);
    EXPECT_EQ(decodeGranule(bytes, g, nullptr), kept) << what << " table " << g.table << (g.count1B ? " B" : " A")
                                                      << " lead " << g.lead << " ring " << g.ringSize;
}

// Every code word of every table, with escapes and signs behind it, then every quadruple.
TEST(Granule, LengthAloneMatchesTheValuesForEveryCodeWord) {
    REQUIRE_TABLES();
    std::map<int, std::vector<std::vector<std::string>>> codes;
    for (auto& f : tableLines("huffman_pairs.txt")) codes[std::stoi(f[0])].push_back(f);
    std::map<std::string, std::vector<std::vector<std::string>>> quads;
    for (auto& f : tableLines("huffman_quads.txt")) quads[f[0]].push_back(f);
    uint32_t noise = 12345;
    auto bit = [&] { return (noise = noise * 1103515245u + 12345u) >> 31 ? '1' : '0'; };
    int granules = 0;
    for (const auto& head : tableLines("huffman_pairs.txt", true)) {
        if (head[4] == "-") continue;
        const uint32_t table = uint32_t(std::stoi(head[0])), linbits = uint32_t(std::stoi(head[3]));
        for (uint32_t count1B = 0; count1B < 2; ++count1B) {
            std::string bits;
            std::vector<int32_t> want;
            auto value = [&](int v, bool escape) {
                std::string extra;
                for (uint32_t b = 0; escape && b < linbits; ++b) extra += bit();
                if (!extra.empty()) v += std::stoi(extra, nullptr, 2);
                const char sign = v ? bit() : '0';
                bits += extra + (v ? std::string(1, sign) : "");
                want.push_back(sign == '1' ? -v : v);
            };
            for (const auto& f : codes[std::stoi(head[4])]) {
                const int x = std::stoi(f[1]), y = std::stoi(f[2]);
                bits += f[4];
                value(x, linbits && x == 15);
                value(y, linbits && y == 15);
            }
            const uint32_t bigValues = uint32_t(want.size() / 2);
            // Quadruples start at value 571 at the latest: behind 256 pairs 15 of the 16 fit.
            for (const auto& f : quads[count1B ? "B" : "A"]) {
                if (want.size() > 571) break;
                bits += f[6];
                for (int k = 1; k <= 4; ++k) value(std::stoi(f[k]), false);
            }
            for (uint32_t lead : {0u, 5u}) {
                for (uint32_t ringSize : {64u, 1024u}) {
                    const GranuleSetup g{table, count1B, bigValues, uint32_t(bits.size()), lead, ringSize, 0};
                    const auto bytes = bitsToBytes(std::string(lead, '1') + bits + std::string(64, '0'));
                    std::vector<int32_t> values(576, 77);
                    const GranuleOutcome kept = decodeGranule(bytes, g, values.data());
                    ASSERT_EQ(kept.result, 0) << "table " << table;
                    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(values[i], want[i]) << "table " << table << " value " << i;
                    expectSameLength(bytes, g, "code words");
                    ++granules;
                }
            }
        }
    }
    EXPECT_EQ(granules, 29 * 2 * 4);
}

// Zero quadruples (code word 1, no signs) in runs up to the last value they may start at, and up
// to the granule's end, from every bit of a register word on.
TEST(Granule, LengthAloneMatchesTheValuesOnZeroQuadruples) {
    const std::vector<uint8_t> ones(600, 0xFF);
    for (uint32_t bigValues = 0; bigValues < 288; bigValues += 7)  // table 0: pairs without bits
        for (uint32_t part23 : {12u, 23u, 36u, 41u, 47u, 120u, 4000u})
            for (uint32_t lead = 0; lead < 32; lead += 3)
                expectSameLength(ones, {0, 0, bigValues, part23, lead, 1024, 0}, "zero quadruples");
}

// Random bits as granules of every table: big values and part2_3_length of all kinds, granules
// that end early, run far past their end or lack data, read across the end of the ring.
TEST(Granule, LengthAloneMatchesTheValuesOnRandomGranules) {
    uint32_t noise = 987654321u;
    auto next = [&] { return noise = noise * 1664525u + 1013904223u; };
    std::vector<uint8_t> bytes(1500);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : bytes) b = uint8_t(next() >> 24);
        for (uint32_t table = 0; table < 32; ++table) {
            // A third of them quadruples alone, whose last lookups reach past the end.
            const uint32_t bigValues = next() % 3 ? next() % 300 : 0, part23 = next() % 4096;
            const uint32_t lead = next() % 64, count1B = next() % 4 == 0;
            for (uint32_t ringSize : {64u, 1024u}) {
                const uint32_t skip = ringSize > 64 && round % 2 ? 900 : 0;
                std::vector<uint8_t> data(bytes.begin(), bytes.begin() + 200 + next() % 1300);
                expectSameLength(data, {table, count1B, bigValues, part23, lead, ringSize, skip}, "random");
                if (HasFailure()) return;
            }
        }
    }
}

TEST(Granule, RefusesBadGranules) {
    struct Case {
        const char* what;
        uint32_t bigValues;
        uint32_t part23;
        size_t bytes;
    };
    const Case cases[] = {
        {"more than 576 values", 289, 600, 200},
        {"main data ends inside the big values", 40, 400, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GranuleRig rig(std::vector<uint8_t>(c.bytes, 0x00));  // table 1: a 0 bit string is long codes
        rig.s.big_values[0][0] = c.bigValues;
        rig.s.table_select[0][0][0] = rig.s.table_select[0][0][1] = rig.s.table_select[0][0][2] = 15;
        rig.s.part2_3_length[0][0] = c.part23;
        int32_t values[576];
        EXPECT_NE(l3DecodeHuffman(&rig.s, 0, 0, values, rig.avail()), 0);
    }
}

// Regions that claim more pairs than part2_3_length holds (a damaged granule): the pairs stop at
// part2_3_length, as players stop, and the granule ends there, with values and for its length alone.
TEST(Granule, PairsStopAtPart23) {
    for (uint32_t part23 : {8u, 61u, 300u}) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE("part2_3_length " + std::to_string(part23) + (keep ? ", values" : ", length alone"));
            GranuleRig rig(std::vector<uint8_t>(400, 0x00));  // table 15: a 0 bit string is long codes
            rig.s.big_values[0][0] = 288;
            rig.s.table_select[0][0][0] = rig.s.table_select[0][0][1] = rig.s.table_select[0][0][2] = 15;
            rig.s.part2_3_length[0][0] = part23;
            const uint32_t a0 = rig.avail();
            int32_t values[576];
            ASSERT_EQ(l3DecodeHuffman(&rig.s, 0, 0, keep ? values : nullptr, a0), 0);
            EXPECT_EQ(a0 - rig.avail(), part23);
        }
    }
}

TEST(Granule, Mpeg1ScaleFactorBitsAndScfsi) {
    for (uint32_t c = 0; c < 16; ++c) {
        struct Kind {
            uint32_t blockType, mixed;
            uint32_t bits;
        };
        const Kind kinds[] = {{0, 0, 11 * slen1[c] + 10 * slen2[c]},
                              {2, 0, 18 * slen1[c] + 18 * slen2[c]},
                              {2, 1, 17 * slen1[c] + 18 * slen2[c]}};
        for (const Kind& k : kinds) {
            GranuleRig rig(std::vector<uint8_t>(64, 0xFF));
            rig.s.scalefac_compress[0][1] = c;
            rig.s.block_type[0][1] = k.blockType;
            rig.s.window_switching_flag[0][1] = k.blockType != 0;
            rig.s.mixed_block_flag[0][1] = k.mixed;
            uint32_t a0 = rig.avail();
            EXPECT_EQ(l3ScalefacBits(&rig.s, 0, 1), k.bits) << "scalefac_compress " << c << " block type " << k.blockType;
            EXPECT_EQ(l3DecodeScalefac(&rig.s, 0, 1), 0);
            EXPECT_EQ(a0 - rig.avail(), k.bits) << "scalefac_compress " << c << " block type " << k.blockType;
        }
    }
    // scfsi set for every group: granule 1 of a long-block channel reads nothing and keeps granule 0.
    GranuleRig rig(std::vector<uint8_t>(16, 0xFF));
    for (int g = 0; g < 4; ++g) rig.s.scfsi[0][g] = 1;
    rig.s.scalefac_compress[0][0] = rig.s.scalefac_compress[1][0] = 15;  // slen 4 and 3
    ASSERT_EQ(l3DecodeScalefac(&rig.s, 0, 0), 0);
    uint32_t a1 = rig.avail();
    EXPECT_EQ(l3ScalefacBits(&rig.s, 1, 0), 0u);
    ASSERT_EQ(l3DecodeScalefac(&rig.s, 1, 0), 0);
    EXPECT_EQ(rig.avail(), a1);
    // scfsi for the first group alone: granule 1 reads the other three.
    rig.s.scfsi[0][1] = rig.s.scfsi[0][2] = rig.s.scfsi[0][3] = 0;
    EXPECT_EQ(l3ScalefacBits(&rig.s, 1, 0), 5u * 4 + 10 * 3);
    EXPECT_EQ(rig.s.scalefac_l[0][0], 15u);
    EXPECT_EQ(rig.s.scalefac_l[0][20], 7u);
    EXPECT_EQ(rig.s.scalefac_l[0][21], 0u);
}

TEST(Granule, Mpeg2ScaleFactorWidthsFollowTheLengthList) {
    REQUIRE_TABLES();
    auto lines = tableLines("lsf_slen.txt");
    ASSERT_EQ(lines.size(), 1024u);
    for (const auto& f : lines) {
        const bool intensity = f[1] == "1";
        const uint32_t sfc = uint32_t(std::stoi(f[2]));
        const int scfCase = std::stoi(f[3]);
        for (int blockClass = 0; blockClass < 3; ++blockClass) {
            GranuleRig rig(std::vector<uint8_t>(64, 0xAA), 20);
            Mp3Stream& s = rig.s;
            s.header[3] = intensity ? 0x50 : 0x40;  // joint stereo, intensity bit when asked
            const int ch = intensity ? 1 : (sfc & 1);
            s.scalefac_compress[0][ch] = sfc;
            s.block_type[0][ch] = blockClass ? 2 : 0;
            s.window_switching_flag[0][ch] = blockClass != 0;
            s.mixed_block_flag[0][ch] = blockClass == 2;
            uint32_t bits = 0;
            for (int p = 0; p < 4; ++p) bits += stab[blockClass][scfCase][p] * uint32_t(std::stoi(f[4 + p]));
            uint32_t a0 = rig.avail();
            ASSERT_EQ(l3ScalefacBits(&s, 0, ch), bits) << "is " << f[1] << " sfc " << sfc << " class " << blockClass;
            ASSERT_EQ(s.preflag[0][ch], uint32_t(std::stoi(f[8]))) << "is " << f[1] << " sfc " << sfc;
            s.preflag[0][ch] = 0;
            ASSERT_EQ(l3DecodeScalefac_20(&s, ch), 0);
            ASSERT_EQ(a0 - rig.avail(), bits) << "is " << f[1] << " sfc " << sfc << " class " << blockClass;
            ASSERT_EQ(s.preflag[0][ch], uint32_t(std::stoi(f[8]))) << "is " << f[1] << " sfc " << sfc;
            // The values, in order, are the bits of 1010... at their places: long bands first
            // (6 of them in a mixed block), then the short bands from band 3 or 0, window fastest.
            std::vector<uint32_t> got;
            const int longCount = blockClass == 0 ? 21 : blockClass == 2 ? 6 : 0;
            for (int band = 0; band < longCount; ++band) got.push_back(s.scalefac_l[ch][band]);
            for (int band = blockClass == 2 ? 3 : 0; blockClass != 0 && band < 12; ++band)
                for (int w = 0; w < 3; ++w) got.push_back(s.scalefac_s[0][ch][band][w]);
            uint32_t at = 0;
            size_t k = 0;
            for (int p = 0; p < 4; ++p) {
                const uint32_t width = uint32_t(std::stoi(f[4 + p]));
                for (uint32_t j = 0; j < stab[blockClass][scfCase][p]; ++j, ++k) {
                    uint32_t want = 0;
                    for (uint32_t b = 0; b < width; ++b, ++at) want = want << 1 | uint32_t(at % 2 == 0);
                    ASSERT_LT(k, got.size());
                    ASSERT_EQ(got[k], want) << "is " << f[1] << " sfc " << sfc << " class " << blockClass << " value " << k;
                }
            }
        }
    }
    // The intensity bit means nothing outside joint stereo: plain stereo uses the ordinary widths.
    GranuleRig rig(std::vector<uint8_t>(64, 0xAA), 20);
    rig.s.header[3] = 0x10;
    rig.s.scalefac_compress[0][1] = 0x1FF;  // ordinary: case 2, widths 3 3 0 0 and preflag
    ASSERT_EQ(l3DecodeScalefac_20(&rig.s, 1), 0);
    EXPECT_EQ(rig.s.preflag[0][1], 1u);
}

// ---- Frames from hand-made bytes -----------------------------------------------------------------

namespace {

// A frame with zeroed side information (no main data used): header, optional CRC, side
// information and main-data area, main_data_begin as given.
std::vector<uint8_t> silentFrame(const uint8_t header[4], uint32_t length, uint32_t mainDataBegin = 0) {
    std::vector<uint8_t> f(length, 0);
    std::memcpy(f.data(), header, 4);
    size_t si = (header[1] & 1) ? 4 : 6;
    bool mpeg1 = (header[1] & 0x18) == 0x18;
    if (mpeg1) {
        f[si] = uint8_t(mainDataBegin >> 1);
        f[si + 1] = uint8_t((mainDataBegin & 1) << 7);
    } else {
        f[si] = uint8_t(mainDataBegin);
    }
    return f;
}

}  // namespace

TEST_F(Parser, FrameLengthsAndMainDataAreas) {
    struct Case {
        const char* what;
        uint8_t header[4];
        uint32_t length;
        uint32_t mainArea;
        int info[6];
    };
    const Case cases[] = {
        {"MPEG-1 32000 Hz 64 kbit/s", {0xFF, 0xFB, 0x58, 0x00}, 288, 252, {10, 3, 64, 32000, 2, -1}},
        {"the same with a CRC", {0xFF, 0xFA, 0x58, 0x00}, 288, 250, {10, 3, 64, 32000, 2, -1}},
        {"MPEG-1 44100 Hz 128 kbit/s padded mono", {0xFF, 0xFB, 0x92, 0xC0}, 418, 397, {10, 3, 128, 44100, 1, -1}},
        {"MPEG-2 22050 Hz 32 kbit/s", {0xFF, 0xF3, 0x40, 0x00}, 104, 83, {20, 3, 32, 22050, 2, -1}},
        {"MPEG-2.5 8000 Hz 8 kbit/s mono", {0xFF, 0xE3, 0x18, 0xC0}, 72, 59, {25, 3, 8, 8000, 1, -1}},
        {"reserved version bits as MPEG-2.5", {0xFF, 0xEB, 0x18, 0xC0}, 72, 59, {25, 3, 8, 8000, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemSource src;
        for (int k = 0; k < 3; ++k) {
            auto f = silentFrame(c.header, c.length);
            src.bytes.insert(src.bytes.end(), f.begin(), f.end());
        }
        Mp3Stream* s = mp3OpenStream(memCallback, &src);
        ASSERT_NE(s, nullptr);
        int info[6];
        EXPECT_EQ(mp3GetStreamInfo(s, info), -1);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(mp3DecodeFrame(s), 0) << "frame " << k;
            EXPECT_EQ(s->mainData.reserve, c.mainArea);
        }
        EXPECT_EQ(mp3DecodeFrame(s), 1);
        EXPECT_EQ(src.pos, src.bytes.size());
        ASSERT_EQ(mp3GetStreamInfo(s, info), 0);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(info[k], c.info[k]) << k;
        mp3CloseStream(s);
    }
}

TEST_F(Parser, RefusedHeadersFailForGood) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"no sync", {0xFE, 0xFB, 0x90, 0x00}},
        {"Layer II", {0xFF, 0xFD, 0x90, 0x00}},
        {"Layer I", {0xFF, 0xFF, 0x90, 0x00}},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x00}},
        {"reserved sampling frequency", {0xFF, 0xFB, 0x9C, 0x00}},
        // Window switching with block_type 0 in the side information.
        {"block type 0 with window switching",
         {0xFF, 0xFB, 0x90, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemSource src{c.bytes};
        src.bytes.resize(500, 0);
        Mp3Stream* s = mp3OpenStream(memCallback, &src);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(mp3DecodeFrame(s), -2);
        EXPECT_EQ(s->state, mp3StateFailed);
        size_t pos = src.pos;
        EXPECT_EQ(mp3DecodeFrame(s), -2);
        EXPECT_EQ(src.pos, pos) << "nothing more is read";
        mp3CloseStream(s);
    }
}

TEST_F(Parser, ShortDataEndsWithOne) {
    const uint8_t crcHeader[4] = {0xFF, 0xFA, 0x58, 0x00};
    auto frame = silentFrame(crcHeader, 288);
    struct Case {
        const char* what;
        size_t keep;
        int state;
    };
    const Case cases[] = {
        {"inside the header", 3, mp3StateHeader},
        {"inside the CRC", 5, mp3StateHeaderRead},
        {"inside the side information", 20, mp3StateFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemSource src{std::vector<uint8_t>(frame.begin(), frame.begin() + long(c.keep))};
        Mp3Stream* s = mp3OpenStream(memCallback, &src);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(mp3DecodeFrame(s), 1);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(mp3DecodeFrame(s), 1);
        mp3CloseStream(s);
    }
}

TEST_F(Parser, FirstFrameReachingBackIsRefusedAndTheNextParses) {
    const uint8_t header[4] = {0xFF, 0xFB, 0x58, 0x00};
    MemSource src;
    for (uint32_t mdb : {100u, 100u}) {
        auto f = silentFrame(header, 288, mdb);
        src.bytes.insert(src.bytes.end(), f.begin(), f.end());
    }
    Mp3Stream* s = mp3OpenStream(memCallback, &src);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mp3DecodeFrame(s), -2);
    EXPECT_EQ(s->state, mp3StateFrame);
    EXPECT_EQ(mp3DecodeFrame(s), 0);
    EXPECT_EQ(mp3DecodeFrame(s), 1);
    mp3CloseStream(s);
}

TEST_F(Parser, OpeningNeedsHooksACallbackAndMemory) {
    MemSource src;
    EXPECT_EQ(mp3OpenStream(nullptr, &src), nullptr);
    EXPECT_EQ(mp3DecodeFrame(nullptr), -1);
    int info[6];
    EXPECT_EQ(mp3GetStreamInfo(nullptr, info), -1);
    mp3CloseStream(nullptr);
    for (int failing : {0, 1}) {  // the record, then the ring
        allocCount = 0;
        failAllocAt = failing;
        EXPECT_EQ(mp3OpenStream(memCallback, &src), nullptr) << failing;
        EXPECT_EQ(liveBlocks, 0) << failing;
    }
    failAllocAt = -1;
    Mp3Stream* s = mp3OpenStream(memCallback, &src);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(liveBlocks, 2);
    Mp3Stream copy = *s;
    copy.magic = 0;
    EXPECT_EQ(mp3DecodeFrame(&copy), -1);
    mp3CloseStream(s);
    EXPECT_EQ(liveBlocks, 0);
    // A hook missing: nothing changes.
    mp3InitDecoder(nullptr, countingFree);
    EXPECT_EQ(mp3memalloc_g, countingAlloc);
}

// ---- Real MP3 files made by lame --------------------------------------------------------------

namespace {

struct LameCase {
    const char* name;
    int rate;
    int channels;
    const char* options;
    uint32_t version;
    bool vbr;  // uses the bit reservoir and mixes block types
};

const LameCase lameCases[] = {
    {"mpeg1_32000_joint_cbr32", 32000, 2, "-m j -b 32", 10, false},
    {"mpeg1_44100_stereo_cbr320", 44100, 2, "-m s -b 320", 10, false},
    {"mpeg1_48000_joint_vbr2", 48000, 2, "-m j -V 2", 10, true},
    {"mpeg1_44100_mono_cbr64_crc", 44100, 1, "-m m -b 64 -p", 10, false},
    {"mpeg1_44100_joint_vbr0", 44100, 2, "-m j -V 0", 10, true},
    {"mpeg2_16000_mono_cbr8", 16000, 1, "-m m -b 8", 20, false},
    {"mpeg2_22050_joint_vbr4", 22050, 2, "-m j -V 4", 20, true},
    {"mpeg2_24000_stereo_cbr160_crc", 24000, 2, "-m s -b 160 -p", 20, false},
    {"mpeg25_8000_mono_cbr8", 8000, 1, "-m m -b 8", 25, false},
    {"mpeg25_11025_joint_vbr6", 11025, 2, "-m j -V 6", 25, true},
    {"mpeg25_12000_stereo_cbr64_crc", 12000, 2, "-m s -b 64 -p", 25, false},
};

void PrintTo(const LameCase& c, std::ostream* os) { *os << c.name; }

// Tones, noise and sharp attacks after silence (which make lame switch to short blocks).
void writeSignalWav(const fs::path& path, int rate, int channels, double seconds) {
    const uint32_t frames = uint32_t(seconds * rate);
    std::vector<int16_t> pcm(size_t(frames) * channels);
    uint32_t noise = 12345;
    for (uint32_t n = 0; n < frames; ++n) {
        double t = double(n) / rate;
        double phase = std::fmod(t, 0.37);
        double attack = phase < 0.05 ? 0.0 : std::exp(-(phase - 0.05) * 30.0);
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            double white = (int32_t(noise) / 2147483648.0);
            double tone = std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.5 * std::sin(2 * M_PI * 0.3 * rate * t);
            double v = 6000.0 * tone + 14000.0 * attack * white;
            pcm[size_t(n) * channels + c] = int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    uint32_t data = uint32_t(pcm.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// One frame as an independent walk over the file sees it.
struct FrameInfo {
    size_t offset;
    uint32_t length;
    uint32_t mainDataBegin;
    uint32_t mainBits;     // sum of part2_3_length
    long mainStart;        // position of the main data in the reassembled reservoir (may be < 0)
    std::vector<uint8_t> main;  // the main-data bytes, when the reservoir holds them
};

// Walks a Layer III file frame by frame with its own bit reading and reassembles the reservoir
// from main_data_begin and the frame sizes.
std::vector<FrameInfo> scanFrames(const std::vector<uint8_t>& file) {
    std::vector<FrameInfo> frames;
    std::vector<uint8_t> reservoir;
    size_t pos = 0;
    while (pos + 4 <= file.size()) {
        const uint8_t* h = &file[pos];
        if (h[0] != 0xFF || (h[1] & 0xE6) != 0xE2) break;
        bool mpeg1 = (h[1] & 0x18) == 0x18;
        uint32_t version = mpeg1 ? 10 : (h[1] & 0x10) ? 20 : 25;
        uint32_t rate = frequencies[(h[2] >> 2) & 3] / (version == 10 ? 1 : version == 20 ? 2 : 4);
        uint32_t kbps = uint32_t(bitrates[mpeg1 ? 0 : 1][3][h[2] >> 4]);
        uint32_t length = kbps * (mpeg1 ? 144000 : 72000) / rate + ((h[2] >> 1) & 1);
        uint32_t channels = (h[3] >> 6) == 3 ? 1 : 2;
        size_t si = pos + 4 + ((h[1] & 1) ? 0 : 2);
        uint32_t siLength = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
        if (pos + length > file.size()) break;
        size_t bit = si * 8;
        auto take = [&](int n) {
            uint32_t v = 0;
            for (int k = 0; k < n; ++k, ++bit) v = (v << 1) | ((file[bit / 8] >> (7 - bit % 8)) & 1);
            return v;
        };
        FrameInfo f{pos, length, 0, 0, 0, {}};
        f.mainDataBegin = take(mpeg1 ? 9 : 8);
        take(mpeg1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
        if (mpeg1) take(4 * int(channels));
        for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
            for (uint32_t ch = 0; ch < channels; ++ch) {
                f.mainBits += take(12);
                take(9 + 8 + (mpeg1 ? 4 : 9) + 1 + 22 + (mpeg1 ? 3 : 2));
            }
        }
        size_t area = si + siLength;
        f.mainStart = long(reservoir.size()) - long(f.mainDataBegin);
        reservoir.insert(reservoir.end(), file.begin() + long(area), file.begin() + long(pos + length));
        size_t bytes = (f.mainBits + 7) / 8;
        if (f.mainStart >= 0 && size_t(f.mainStart) + bytes <= reservoir.size())
            f.main.assign(reservoir.begin() + f.mainStart, reservoir.begin() + f.mainStart + long(bytes));
        frames.push_back(std::move(f));
        pos += length;
    }
    return frames;
}

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// What a walk with the parser saw, frame by frame.
struct ParseRun {
    std::vector<int> results;  // every result, the last one included
    std::vector<std::vector<uint8_t>> captures;
    std::vector<uint32_t> capturedBits;
    int shortGranules = 0, longGranules = 0, reachingBack = 0;
    int info[6] = {};
};

ParseRun parseFile(const fs::path& path, size_t captureSize = 4096) {
    ParseRun run;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return run;
    Mp3Stream* s = mp3OpenStream(fileCallback, f);
    std::vector<uint8_t> buffer(captureSize);
    for (int guard = 0; s && guard < 100000; ++guard) {
        bitsStartCopy(&s->mainData, buffer.data(), uint32_t(buffer.size()));
        int r = mp3DecodeFrame(s);
        uint32_t bits = s->mainData.copyByte * 8 + s->mainData.copyBit;
        uint32_t used = bitsEndCopy(&s->mainData);
        run.results.push_back(r);
        if (r == 1 || (r == -2 && s->state == mp3StateFailed && run.results.size() >= 3)) break;
        run.captures.emplace_back(buffer.begin(), buffer.begin() + used);
        run.capturedBits.push_back(bits);
        if (r != 0) continue;
        mp3GetStreamInfo(s, run.info);
        run.reachingBack += s->main_data_begin > 0;
        for (int gr = 0; gr < (s->version == 10 ? 2 : 1); ++gr)
            for (uint32_t ch = 0; ch < s->channels; ++ch)
                (s->block_type[gr][ch] == 2 ? run.shortGranules : run.longGranules)++;
    }
    mp3CloseStream(s);
    std::fclose(f);
    return run;
}

// Capture and independent reading agree on every meaningful bit.
void expectSameMainData(const std::vector<uint8_t>& capture, uint32_t bits, const FrameInfo& frame, size_t k) {
    ASSERT_EQ(bits, frame.mainBits) << "frame " << k;
    ASSERT_EQ(capture.size(), (frame.mainBits + 7) / 8) << "frame " << k;
    ASSERT_EQ(frame.main.size(), capture.size()) << "frame " << k;
    for (size_t b = 0; b < capture.size(); ++b) {
        uint32_t meaningful = b + 1 < capture.size() || frame.mainBits % 8 == 0 ? 8 : frame.mainBits % 8;
        uint8_t mask = uint8_t(0xFF00 >> meaningful);
        ASSERT_EQ(capture[b] & mask, frame.main[b] & mask) << "frame " << k << " byte " << b;
    }
}

// lame-made files, each made the first time a test asks for it, in one directory per process.
struct LameFixtures : ::testing::Environment {
    static inline fs::path dir;
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    static fs::path wav(const LameCase& c) {
        fs::path p = folder() / (std::string(c.name) + ".wav");
        if (!fs::exists(p)) writeSignalWav(p, c.rate, c.channels, 2.5);
        return p;
    }
    static fs::path mp3(const LameCase& c) {
        fs::path p = folder() / (std::string(c.name) + ".mp3");
        if (fs::exists(p)) return p;
        std::string cmd = "lame --quiet -t --resample " + std::to_string(c.rate / 1000.0) + " " + c.options + " " +
                          wav(c).string() + " " + p.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return p;
    }
    static fs::path folder() {
        if (dir.empty()) {
            char tmpl[] = "/tmp/ilmp3_test_XXXXXX";
            if (mkdtemp(tmpl)) dir = tmpl;
        }
        return dir;
    }
};
[[maybe_unused]] auto* const lameFixtures = ::testing::AddGlobalTestEnvironment(new LameFixtures);

class LameFiles : public ::testing::TestWithParam<LameCase> {
public:
    void SetUp() override { mp3InitDecoder(std::malloc, std::free); }
    static fs::path mp3(const LameCase& c) { return LameFixtures::mp3(c); }
    static fs::path dir() { return LameFixtures::folder(); }
};

}  // namespace

TEST_P(LameFiles, EveryFrameParsesAndCapturesItsMainData) {
    const LameCase& c = GetParam();
    const fs::path path = mp3(c);
    std::string report = run("mp3val '" + path.string() + "' 2>&1");
    size_t at = report.find(" MPEG frames");
    ASSERT_NE(at, std::string::npos) << report;
    size_t from = report.rfind(' ', at - 1) + 1;
    const size_t peerFrames = std::stoul(report.substr(from, at - from));

    const auto frames = scanFrames(readFile(path));
    ASSERT_EQ(frames.size(), peerFrames);
    ParseRun run = parseFile(path);
    ASSERT_EQ(run.results.size(), frames.size() + 1);
    EXPECT_EQ(run.results.back(), 1);
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(run.results[k], 0) << "frame " << k;
        expectSameMainData(run.captures[k], run.capturedBits[k], frames[k], k);
    }
    EXPECT_EQ(run.info[0], int(c.version));
    EXPECT_EQ(run.info[1], 3);
    EXPECT_EQ(run.info[3], c.rate);
    EXPECT_EQ(run.info[4], c.channels);
    EXPECT_GT(run.shortGranules, 0) << "the attacks make short blocks";
    EXPECT_GT(run.longGranules, 0);
    if (c.vbr) {
        EXPECT_GT(run.reachingBack, int(frames.size() / 4)) << "the reservoir is in use";
    }
}

// A capture buffer smaller than a frame's main data holds its first bytes, also where the reads
// fetch in the middle of a granule (a small buffer leaves no room to defer the capture again).
TEST_P(LameFiles, SmallCapturesHoldTheStartOfTheMainData) {
    const LameCase& c = GetParam();
    const fs::path path = mp3(c);
    const auto frames = scanFrames(readFile(path));
    for (size_t size : {64u, 300u}) {
        SCOPED_TRACE(size);
        ParseRun run = parseFile(path, size);
        ASSERT_EQ(run.results.size(), frames.size() + 1);
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(run.results[k], 0) << "frame " << k;
            const std::vector<uint8_t>& capture = run.captures[k];
            const FrameInfo& frame = frames[k];
            // A full buffer still moves back with the last give-back, so it may count fewer bytes.
            if (frame.main.size() < size) {
                ASSERT_EQ(capture.size(), frame.main.size()) << "frame " << k;
            } else {
                ASSERT_LE(capture.size(), size) << "frame " << k;
            }
            for (size_t b = 0; b < capture.size(); ++b) {
                uint32_t meaningful = b + 1 < frame.main.size() || frame.mainBits % 8 == 0 ? 8 : frame.mainBits % 8;
                uint8_t mask = uint8_t(0xFF00 >> meaningful);
                ASSERT_EQ(capture[b] & mask, frame.main[b] & mask) << "frame " << k << " byte " << b;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lame, LameFiles, ::testing::ValuesIn(lameCases),
                         [](const auto& info) { return std::string(info.param.name); });

class LameCut : public LameFiles {};


TEST_F(LameCut, CutInsideAFrameEndsWithOne) {
    const LameCase& c = lameCases[4];  // VBR: main data reaches far back
    const auto file = readFile(mp3(c));
    const auto frames = scanFrames(file);
    ASSERT_GT(frames.size(), 30u);
    for (size_t into : {size_t(2), size_t(30), size_t(frames[20].length / 2), size_t(frames[20].length - 1)}) {
        SCOPED_TRACE("cut " + std::to_string(into) + " bytes into frame 20");
        fs::path cut = dir() / "cut.mp3";
        writeFile(cut, std::vector<uint8_t>(file.begin(), file.begin() + long(frames[20].offset + into)));
        ParseRun run = parseFile(cut);
        ASSERT_GE(run.results.size(), 21u);
        for (size_t k = 0; k < 20; ++k) {
            ASSERT_EQ(run.results[k], 0) << k;
            expectSameMainData(run.captures[k], run.capturedBits[k], frames[k], k);
        }
        // The cut frame may still parse (its main data lay before the cut) or fail; then 1.
        ASSERT_LE(run.results.size(), 22u);
        EXPECT_EQ(run.results.back(), 1);
        if (run.results.size() == 22) {
            EXPECT_NE(run.results[20], 1);
        }
    }
}

TEST_F(LameCut, FirstFrameReachingBackIntoAMissingReservoir) {
    const LameCase& c = lameCases[4];
    const auto file = readFile(mp3(c));
    const auto all = scanFrames(file);
    size_t first = 10;
    while (first < all.size() && all[first].mainDataBegin == 0) ++first;
    ASSERT_LT(first, all.size());
    fs::path cut = dir() / "reaching.mp3";
    writeFile(cut, std::vector<uint8_t>(file.begin() + long(all[first].offset), file.end()));
    const auto frames = scanFrames(readFile(cut));
    ParseRun run = parseFile(cut);
    ASSERT_EQ(run.results.size(), frames.size() + 1);
    EXPECT_EQ(run.results[0], -2);
    int parsed = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        bool reachable = frames[k].mainStart >= 0;
        ASSERT_EQ(run.results[k], reachable ? 0 : -2) << "frame " << k;
        if (reachable) {
            expectSameMainData(run.captures[k], run.capturedBits[k], frames[k], k);
            ++parsed;
        }
    }
    EXPECT_GT(parsed, int(frames.size()) - 5);
    EXPECT_EQ(run.results.back(), 1);
}

TEST_F(LameCut, OtherStreamsAreRefused) {
    fs::path wav = LameFixtures::wav(lameCases[1]);
    struct Case {
        const char* what;
        std::string make;  // command writing the stream to OUT, or empty for garbage bytes
    };
    const Case cases[] = {
        {"free format", "lame --quiet -t --freeformat -b 400 " + wav.string() + " OUT"},
        {"Layer II", "ffmpeg -v error -y -i " + wav.string() + " -c:a mp2 -b:a 128k -f mp2 OUT"},
        {"garbage", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::path out = dir() / "refused.bin";
        if (k.make.empty()) {
            std::vector<uint8_t> junk(5000);
            uint32_t x = 99;
            for (auto& b : junk) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
            junk[0] = 0x47;
            writeFile(out, junk);
        } else {
            std::string cmd = k.make;
            cmd.replace(cmd.rfind("OUT"), 3, out.string());  // the end: a folder name may hold "OUT"
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        ParseRun run = parseFile(out);
        ASSERT_GE(run.results.size(), 2u);
        EXPECT_EQ(run.results[0], -2);
        EXPECT_EQ(run.results[1], -2);
    }
}
