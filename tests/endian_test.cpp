// Byte order and the u-law coding, the latter against sox's G.711 coder on every value.
#include "endian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sound_fixture.h"

namespace {

TEST(ByteOrder, ConvertsBetweenHostAndFileOrder) {
    const unsigned char bytes[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t host32;
    uint16_t host16;
    std::memcpy(&host32, bytes, 4);
    std::memcpy(&host16, bytes, 2);
    EXPECT_EQ(U32toBE(host32), 0x12345678u);
    EXPECT_EQ(U32toLE(host32), 0x78563412u);
    EXPECT_EQ(U16toBE(host16), 0x1234);
    EXPECT_EQ(U16toLE(host16), 0x3412);
    EXPECT_EQ(S32toBE(static_cast<int32_t>(U32toBE(0xFFFFFFFEu))), -2);
    // Both ways: a value converted twice is the value.
    EXPECT_EQ(U32toBE(U32toBE(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(U32toLE(U32toLE(0xDEADBEEFu)), 0xDEADBEEFu);
    // Only the low 16 bits count, returned zero-extended.
    EXPECT_EQ(U16toBE(0xABCD8001u) & ~0xFFFF, 0);
    EXPECT_EQ(U16toLE(0xFFFF0102u), U16toLE(0x0102u));
    EXPECT_EQ(BigEndian(), (host32 >> 24) == bytes[0] ? 1 : 0);
}

struct UlawCase {
    int linear;
    unsigned code;
};

TEST(Ulaw, CornerCodes) {
    const UlawCase decodes[] = {{0, 0xFF}, {0, 0x7F}, {32124, 0x80}, {-32124, 0x00}, {8, 0xFE}, {-8, 0x7E}};
    for (const UlawCase& c : decodes) EXPECT_EQ(UlawToLinear(c.code), c.linear) << std::hex << c.code;
    // 32767 clips to the top code; -32768 would be the all-zero code, which is never written.
    const UlawCase encodes[] = {{0, 0xFF}, {32767, 0x80}, {-32768, 0x02}, {-32124, 0x02}, {-1, 0x7F}, {32635, 0x80}};
    for (const UlawCase& c : encodes) EXPECT_EQ(LinearToUlaw(c.linear), c.code) << c.linear;
}

// sox decodes every code as we do. It codes from 14 bits, rounding the value to a multiple of 4
// first, so the codes agree on every multiple of 4 (which takes in every segment boundary:
// magnitude + 132 a multiple of 128); the all-zero code is ours as 0x02.
TEST(Ulaw, AgreesWithSox) {
    fixture::TempDir dir;
    ASSERT_TRUE(dir.ok());
    fixture::Bytes codes(256), ramp;
    for (int i = 0; i < 256; i++) codes[i] = static_cast<unsigned char>(i);
    for (int s = -32768; s <= 32767; s++) fixture::LE16(ramp, static_cast<unsigned>(s) & 0xFFFF);
    fixture::WriteFile(dir / "codes.ul", codes);
    fixture::WriteFile(dir / "ramp.raw", ramp);
    const std::string raw = " -t raw -r 8000 -c 1 ";
    ASSERT_EQ(fixture::Shell("sox -D" + raw + "-e mu-law " + (dir / "codes.ul") + raw + "-e signed-integer -b 16 -L " + (dir / "codes.raw")), 0);
    ASSERT_EQ(fixture::Shell("sox -D" + raw + "-e signed-integer -b 16 -L " + (dir / "ramp.raw") + raw + "-e mu-law " + (dir / "ramp.ul")), 0);

    fixture::Bytes decoded = fixture::ReadFile(dir / "codes.raw");
    ASSERT_EQ(decoded.size(), 512u);
    for (unsigned u = 0; u < 256; u++)
        EXPECT_EQ(UlawToLinear(u), static_cast<int16_t>(fixture::GetLE16(decoded, 2 * u))) << std::hex << u;

    fixture::Bytes coded = fixture::ReadFile(dir / "ramp.ul");
    ASSERT_EQ(coded.size(), 65536u);
    int mismatches = 0;
    for (int s = -32768; s <= 32767; s++) {
        if (s % 4 != 0) continue;
        unsigned soxCode = coded[s + 32768];
        unsigned ours = LinearToUlaw(s);
        if (soxCode == 0x00) soxCode = 0x02;
        if (ours != soxCode && mismatches++ < 5) ADD_FAILURE() << "sample " << s << ": " << ours << " vs sox " << soxCode;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
