/*
 * Reorders the bytes of 16- and 32-bit values and converts samples to and from 8-bit u-law codes.
 * The conversions swap or pass a value through depending on a host test, which runs once and keeps
 * its answer in shared state. The u-law pair needs no such state, only two constant tables.
 */
#include "endian.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct EndianState {
    int virgin = 1;  // the host test is still to be made
    int result = 0;  // 1 big-endian, 0 little-endian
};
EndianState endianState;

uint32_t Swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

unsigned Swap16(unsigned v) {
    return ((v >> 8) & 0xFFu) | ((v << 8) & 0xFF00u);
}

// Decoder: entry e is 132 * (2^e - 1), the biased segment start.
constexpr std::array<int, 8> ulawDecodeLut = {0, 132, 396, 924, 1980, 4092, 8316, 16764};

// Encoder: entry i is the position of the highest set bit of i (entry 0 is 0).
constexpr std::array<unsigned char, 256> ulawEncodeLut = [] {
    std::array<unsigned char, 256> t{};
    // Halving drops the lowest bit, so entry i / 2 is already filled: t[5] = t[2] + 1 = 2.
    for (int i = 2; i < 256; i++) t[i] = static_cast<unsigned char>(t[i / 2] + 1);
    return t;
}();

}  // namespace

int BigEndian() {
    if (endianState.virgin) {
        uint16_t probe = 0x1371;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        if (first == 0x13) {
            endianState.result = 1;
        } else if (first == 0x71) {
            endianState.result = 0;
        } else {
            std::fprintf(stderr, "Internal error: Can't figure out endianness.\n");
            std::exit(1);
        }
        endianState.virgin = 0;
    }
    return endianState.result;
}

uint32_t U32toBE(uint32_t v) { return BigEndian() ? v : Swap32(v); }

int32_t S32toBE(int32_t v) { return static_cast<int32_t>(U32toBE(static_cast<uint32_t>(v))); }

int U16toBE(unsigned v) { return static_cast<int>(BigEndian() ? (v & 0xFFFFu) : Swap16(v)); }

uint32_t U32toLE(uint32_t v) { return BigEndian() ? Swap32(v) : v; }

int U16toLE(unsigned v) { return static_cast<int>(BigEndian() ? Swap16(v) : (v & 0xFFFFu)); }

int UlawToLinear(unsigned u) {
    // Codes are stored inverted; 0xCE gives k = 0x31, so e = 3, m = 1 and the value is 924 + 64 =
    // 988.
    unsigned k = ~u & 0xFFu;
    unsigned e = (k >> 4) & 0x07u;
    unsigned m = k & 0x0Fu;
    int magnitude = ulawDecodeLut[e] + static_cast<int>(m << (e + 3));
    return (k & 0x80u) ? -magnitude : magnitude;
}

unsigned char LinearToUlaw(int sample) {
    unsigned sign = sample < 0 ? 0x80u : 0u;
    int magnitude = sample < 0 ? -sample : sample;
    // With the bias added the sum is at most 32767, so the shift by 7 stays within the table's 256
    // entries.
    if (magnitude > 32635) magnitude = 32635;
    magnitude += 132;
    unsigned e = ulawEncodeLut[(magnitude >> 7) & 0xFF];
    // The mask drops the leading one, which e already implies: 1000 becomes 1132, e = 3, m = 1,
    // code 0xCE.
    unsigned m = (static_cast<unsigned>(magnitude) >> (e + 3)) & 0x0Fu;
    auto u = static_cast<unsigned char>(~(sign | (e << 4) | m));
    return u == 0 ? 0x02 : u;
}
