#include "bitstream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

TessorFrame tessor;

namespace {

// The one bit buffer. bitShift counts the bits of the current word not yet filled (writing) or
// not yet read (reading); 16 means the word is untouched.
struct BitBuffer {
    uint16_t* bitstreamStart = nullptr;
    uint16_t* bitstream = nullptr;
    int bitShift = 16;
};
BitBuffer bb;

constexpr uint8_t bitMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

// Block buffers in 16-bit words: 200 bytes for writing, 128 for reading; a block has at most 63.
constexpr int writeWords = 100;
constexpr int readWords = 64;

constexpr uint8_t syncPattern[4] = {214, 83, 214, 253};

// ---------------------------------------------------------------- number code tables

// Table k has the modulus 48 * 2^k and, with s = 2^k, five magnitude classes: 0..s-1, s..2s-1,
// 2s..4s-1, 4s..8s-1 and 8s..24s-1, each mirrored onto the negative side (-s..-1, -2s..-s-1, ...).
// A class is coded as its prefix (1, 01, 001, 0001, 0000) and a suffix: the sign bit, then the
// value's distance from the lowest (for negatives: most negative) value of its range.
struct ClassShape {
    int lowInS;   // lowest non-negative value, in units of s
    int highInS;  // one above the highest non-negative value, in units of s
    int extraSuffixBits;  // suffix length minus k
    int prefixLength;
    int prefixBits;
};
constexpr ClassShape classShape[5] = {
    {0, 1, 1, 1, 1}, {1, 2, 1, 2, 1}, {2, 4, 2, 3, 1}, {4, 8, 3, 4, 1}, {8, 24, 5, 4, 0},
};

constexpr BEncodeTable BuildEncodeTable(int k) {
    BEncodeTable t{};
    int s = 1 << k;
    t.modulus = 48 * s;
    for (int c = 0; c < 5; ++c) {
        const ClassShape& cs = classShape[c];
        int length = k + cs.extraSuffixBits;
        int low = cs.lowInS * s;
        int high = cs.highInS * s - 1;
        t.range[2 * c] = {low, high, cs.prefixLength, cs.prefixBits, length, -low};
        // The negative half: the sign bit is the top suffix bit, then the distance from -high-1.
        t.range[2 * c + 1] = {-high - 1, -low - 1, cs.prefixLength, cs.prefixBits, length,
                              (1 << (length - 1)) + high + 1};
    }
    return t;
}

constexpr BDecodeClass BuildDecodeClass(int k, int c) {
    const BEncodeTable t = BuildEncodeTable(k);
    const BEncodeRange& pos = t.range[2 * c];
    const BEncodeRange& neg = t.range[2 * c + 1];
    return {pos.prefixLength, pos.prefixBits, pos.suffixLength, pos.low,
            neg.low - (1 << (neg.suffixLength - 1))};
}

}  // namespace

const BEncodeTable bEncode[3] = {BuildEncodeTable(0), BuildEncodeTable(1), BuildEncodeTable(2)};
const BDecodeClass bDecode[3][5] = {
    {BuildDecodeClass(0, 0), BuildDecodeClass(0, 1), BuildDecodeClass(0, 2), BuildDecodeClass(0, 3),
     BuildDecodeClass(0, 4)},
    {BuildDecodeClass(1, 0), BuildDecodeClass(1, 1), BuildDecodeClass(1, 2), BuildDecodeClass(1, 3),
     BuildDecodeClass(1, 4)},
    {BuildDecodeClass(2, 0), BuildDecodeClass(2, 1), BuildDecodeClass(2, 2), BuildDecodeClass(2, 3),
     BuildDecodeClass(2, 4)},
};

// ---------------------------------------------------------------- bit buffer

uint16_t* BBufInit(uint16_t* words) {
    bb.bitstreamStart = words;
    bb.bitstream = words;
    bb.bitShift = 16;
    return words;
}

void BWriteBits(int value, int n) {
    unsigned v = static_cast<uint8_t>(value) & bitMask[n];
    bb.bitShift -= n;
    if (bb.bitShift >= 0) {
        *bb.bitstream |= static_cast<uint16_t>(v << bb.bitShift);
        if (bb.bitShift == 0) {
            ++bb.bitstream;
            bb.bitShift = 16;
        }
    } else {
        // The value straddles two words: its leading bits close this word, the rest open the next.
        *bb.bitstream |= static_cast<uint16_t>(v >> -bb.bitShift);
        ++bb.bitstream;
        bb.bitShift += 16;
        *bb.bitstream |= static_cast<uint16_t>(v << bb.bitShift);
    }
}

int BPos() {
    return 16 * static_cast<int>(bb.bitstream - bb.bitstreamStart) + 16 - bb.bitShift;
}

int BSaveBBuf(FILE* out) {
    int bytes = (BPos() + 7) / 8;
    int written = 0;
    for (int i = 0; i < bytes; ++i) {
        uint16_t word = bb.bitstreamStart[i / 2];
        int byte = (i % 2 == 0) ? word >> 8 : word & 0xff;
        if (ByteWrapPutC(out, byte) == EOF) break;
        ++written;
    }
    return written;
}

int BLoadBBuf(FILE* in, uint16_t* words, int n) {
    BBufInit(words);
    for (int i = 0; i < n; ++i) {
        int byte = ByteWrapGetC(in);
        // Past the end of the stream a block reads as all-one bytes, which no block check passes.
        if (byte == EOF) byte = 255;
        if (i % 2 == 0) {
            words[i / 2] = static_cast<uint16_t>(byte << 8);
        } else {
            words[i / 2] |= static_cast<uint16_t>(byte);
        }
    }
    return std::feof(in) ? -1 : n;
}

int BReadBit() {
    --bb.bitShift;
    int bit = (*bb.bitstream >> bb.bitShift) & 1;
    if (bb.bitShift == 0) {
        ++bb.bitstream;
        bb.bitShift = 16;
    }
    return bit;
}

int BReadBits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) value = ((value << 1) | BReadBit()) & 0xff;
    return value;
}

int ByteWrapPutC(FILE* out, int byte) { return std::fputc(byte, out); }

int ByteWrapGetC(FILE* in) { return std::fgetc(in); }

// ---------------------------------------------------------------- number codes

void BEncodeNumber(int table, int value) {
    if (table < 0 || table > 2) return;
    const BEncodeTable& t = bEncode[table];
    // Into -M/2 .. M/2-1; the same result as adding or subtracting M step by step.
    int64_t half = t.modulus / 2;
    int64_t v = ((static_cast<int64_t>(value) + half) % t.modulus + t.modulus) % t.modulus - half;
    for (const BEncodeRange& r : t.range) {
        if (r.low <= v && v <= r.high) {
            BWriteBits(r.prefixBits, r.prefixLength);
            BWriteBits(static_cast<int>(v) + r.offset, r.suffixLength);
            return;
        }
    }
}

int BDecodeNumber(int table) {
    if (table < 0 || table > 2) return 0;
    const BDecodeClass* classes = bDecode[table];
    int i = 0;
    int p = 0;
    int j = 0;
    // The prefixes 1, 01, 001, 0001, 0000 are tried in this order, so the search ends by class 4.
    for (;;) {
        if (i < classes[j].prefixLength) {
            p = 2 * p + BReadBit();
            ++i;
        } else if (p == classes[j].prefixBits || j == 4) {
            break;
        } else {
            ++j;
        }
    }
    const BDecodeClass& c = classes[j];
    int u = BReadBits(c.suffixLength);
    return u < (1 << (c.suffixLength - 1)) ? u + c.offsetPos : u + c.offsetNeg;
}

// ---------------------------------------------------------------- blocks

namespace {

// A record the block format cannot carry: the writers refuse it.
bool WriterRefuses(const TessorFrame* frame) {
    if (frame->quant < 0 || frame->quant > 2) {
        std::fprintf(stderr, "Tessor quantisation index %d is not 0..2; block not written\n",
                     frame->quant);
        return true;
    }
    if (frame->bands < 0 || frame->bands > 7) {
        std::fprintf(stderr, "Tessor band count %d is not 0..7; block not written\n", frame->bands);
        return true;
    }
    if (frame->channels < 0 || frame->channels > 2) {
        std::fprintf(stderr, "Tessor channel count %d is not 0..2; block not written\n",
                     frame->channels);
        return true;
    }
    return false;
}

void WritePresenceMask(const TessorFrame* frame) {
    int mask = 0;
    for (int k = 0; k < 4; ++k) mask = 2 * mask + (frame->sinOn[k] != 0);
    BWriteBits(mask, 4);
}

void ReadPresenceMask(TessorFrame* frame) {
    int mask = BReadBits(4);
    for (int k = 3; k >= 0; --k) {
        frame->sinOn[k] = mask & 1;
        mask >>= 1;
    }
}

void ReadTransient(TessorFrame* frame) {
    frame->transient = BReadBit();
    if (frame->transient) frame->transientQuarter = BReadBits(2);
}

// Any nonzero transient is sent as 1, so that the reader expects the quarter that follows it.
void WriteTransient(const TessorFrame* frame) {
    BWriteBits(frame->transient != 0, 1);
    if (frame->transient) BWriteBits(frame->transientQuarter, 2);
}

// Level units wrap modulo 192, so that a delta coded modulo M (M * quantStep = 192) lands back.
int WrapLevel(int64_t level) { return static_cast<int>(((level % 192) + 192) % 192); }

}  // namespace

int WriteTessorBlock(FILE* out, TessorFrame* frame, int fat) {
    return fat ? WriteFatTessorBlock(out, frame) : WriteLeanTessorBlock(out, frame);
}

int WriteFatTessorBlock(FILE* out, TessorFrame* frame) {
    uint16_t words[writeWords] = {};
    BBufInit(words);
    if (WriterRefuses(frame)) return -1;
    int m = 48 << frame->quant;
    int width = frame->quant + 6;

    for (int k = 0; k < 4; ++k) {
        frame->prevSinFreq[k] = frame->sinOn[k] ? frame->sinFreq[k] : 0;
        frame->prevSinOn[k] = frame->sinOn[k];
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            frame->prevSinAmp[ch][k] = frame->sinOn[k] ? std::min(frame->sinAmp[ch][k], m - 1) : 0;
        }
        for (int b = 0; b < 8; ++b) {
            frame->prevBandEnergy[ch][b] = std::min(frame->bandEnergy[ch][b], m - 1);
        }
    }

    for (uint8_t byte : syncPattern) BWriteBits(byte, 8);
    BWriteBits(frame->syncCount, 2);
    BWriteBits(0, 6);  // the length, filled in below
    BWriteBits(frame->bands, 3);
    BWriteBits(frame->quant, 2);
    BWriteBits(frame->channels, 3);
    BWriteBits(frame->shortBlocks, 2);
    WriteTransient(frame);
    WritePresenceMask(frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) BWriteBits(frame->prevSinFreq[k], 7);
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            if (frame->sinOn[k]) BWriteBits(frame->prevSinAmp[ch][k], width);
        }
        for (int b = 0; b < frame->bands; ++b) BWriteBits(frame->prevBandEnergy[ch][b], width);
    }

    int length = (BPos() + 7) / 8;
    words[2] |= static_cast<uint16_t>((length & 63) << 8);
    BSaveBBuf(out);
    frame->blockCount = 1;
    return 0;
}

int WriteLeanTessorBlock(FILE* out, TessorFrame* frame) {
    uint16_t words[writeWords] = {};
    BBufInit(words);
    if (WriterRefuses(frame)) return -1;
    int m = 48 << frame->quant;

    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int32_t& amp : frame->sinAmp[ch]) amp = std::min(amp, m - 1);
        for (int32_t& energy : frame->bandEnergy[ch]) energy = std::min(energy, m - 1);
    }

    BWriteBits(frame->blockCount, 2);
    BWriteBits(0, 6);  // the length, filled in below
    WriteTransient(frame);
    WritePresenceMask(frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) {
            // The frequency index lives modulo 128; 96 is half the modulus of table 2.
            int d = frame->sinFreq[k] - frame->prevSinFreq[k];
            if (d >= 96) {
                d -= 128;
            } else if (d < -96) {
                d += 128;
            }
            BEncodeNumber(2, d);
            frame->prevSinFreq[k] = frame->sinFreq[k];
        }
        frame->prevSinOn[k] = frame->sinOn[k];
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            if (frame->sinOn[k]) {
                BEncodeNumber(frame->quant, frame->sinAmp[ch][k] - frame->prevSinAmp[ch][k]);
                frame->prevSinAmp[ch][k] = frame->sinAmp[ch][k];
            } else {
                frame->prevSinAmp[ch][k] = 0;
            }
        }
        for (int b = 0; b < frame->bands; ++b) {
            BEncodeNumber(frame->quant, frame->bandEnergy[ch][b] - frame->prevBandEnergy[ch][b]);
            frame->prevBandEnergy[ch][b] = frame->bandEnergy[ch][b];
        }
    }

    int length = (BPos() + 7) / 8;
    words[0] |= static_cast<uint16_t>((length & 63) << 8);
    BSaveBBuf(out);
    frame->blockCount = (frame->blockCount + 1) % 3;
    return 0;
}

int ReadTessorBlock(FILE* in, TessorFrame* frame) {
    uint16_t words[1] = {};
    BLoadBBuf(in, words, 1);
    int first = BReadBits(8);
    if (first == syncPattern[0]) return ReadFatTessorBlock(in, frame);
    if ((first >> 6) == frame->blockCount) return ReadLeanTessorBlock(in, frame, first & 63);
    return -2;
}

int ReadFatTessorBlock(FILE* in, TessorFrame* frame) {
    uint16_t words[readWords] = {};
    BLoadBBuf(in, words, 3);
    for (int i = 1; i < 4; ++i) {
        if (BReadBits(8) != syncPattern[i]) return -2;
    }
    BLoadBBuf(in, words, 1);
    int syncCount = BReadBits(2);
    int syncLength = BReadBits(6);
    // The length counts the five header bytes; a shorter one is no block.
    if (syncLength < 5) return -2;

    std::memset(words, 0, sizeof words);
    BLoadBBuf(in, words, syncLength - 5);
    int bands = BReadBits(3);
    int quant = BReadBits(2);
    int channels = BReadBits(3);
    // No code table for quant 3 and only two channel rows: such a block is consumed and refused.
    if (quant > 2 || channels > 2) return -2;

    frame->syncCount = syncCount;
    frame->syncLength = syncLength;
    frame->bands = bands;
    frame->quant = quant;
    frame->quantStep = quant == 0 ? 4 : quant == 1 ? 2 : 1;
    frame->channels = channels;
    frame->shortBlocks = BReadBits(2);
    ReadTransient(frame);
    ReadPresenceMask(frame);
    for (int k = 0; k < 4; ++k) frame->sinFreq[k] = frame->sinOn[k] ? BReadBits(7) : 0;

    // A damaged field may exceed M-1, the most a writer sends; levels stay within 0..191.
    int width = quant + 6;
    int top = (48 << quant) - 1;
    for (int ch = 0; ch < channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            frame->sinAmp[ch][k] =
                frame->sinOn[k] ? std::min(BReadBits(width), top) * frame->quantStep : 0;
        }
        for (int b = 0; b < 8; ++b) {
            frame->bandEnergy[ch][b] = b < bands ? std::min(BReadBits(width), top) * frame->quantStep : 0;
        }
    }
    frame->blockCount = 1;
    return 0;
}

int ReadLeanTessorBlock(FILE* in, TessorFrame* frame, int length) {
    // A lean block holds at least its header byte and one more; a shorter one is no block.
    if (length < 2) return -2;
    uint16_t words[readWords] = {};
    BLoadBBuf(in, words, length - 1);
    // The settings come from the last fat block; a record that cannot take them refuses the block.
    if (frame->quant < 0 || frame->quant > 2 || frame->channels < 0 || frame->channels > 2 ||
        frame->bands < 0 || frame->bands > 7) {
        return -2;
    }

    ReadTransient(frame);
    ReadPresenceMask(frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) frame->sinFreq[k] = (frame->sinFreq[k] + BDecodeNumber(2)) & 127;
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            frame->sinAmp[ch][k] =
                frame->sinOn[k] ? WrapLevel(static_cast<int64_t>(frame->sinAmp[ch][k]) +
                                            BDecodeNumber(frame->quant) * frame->quantStep)
                                : 0;
        }
        for (int b = 0; b < 8; ++b) {
            frame->bandEnergy[ch][b] =
                b < frame->bands ? WrapLevel(static_cast<int64_t>(frame->bandEnergy[ch][b]) +
                                             BDecodeNumber(frame->quant) * frame->quantStep)
                                 : 0;
        }
    }
    frame->blockCount = (frame->blockCount + 1) % 3;
    return 0;
}

int RoundEnergy(double x, int quant) {
    switch (quant) {
        case 0: return static_cast<int>(std::floor(x * 0.5 + 0.5));
        case 1: return static_cast<int>(std::floor(x + 0.5));
        case 2: return static_cast<int>(std::floor(2 * x + 0.5));
        default: return -1;
    }
}
