#include "bitstream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../common/tsblock.h"

namespace {

constexpr uint8_t bitMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

// Block buffers in 16-bit words: 200 bytes for writing, 128 for reading; a block has at most 63.
constexpr int writeWords = 100;
constexpr int readWords = 64;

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

uint16_t* BBufInit(BitBuffer* b, uint16_t* words) {
    b->bitstreamStart = words;
    b->bitstream = words;
    b->bitShift = 16;
    return words;
}

void BWriteBits(BitBuffer* b, int value, int n) {
    unsigned v = static_cast<uint8_t>(value) & bitMask[n];
    b->bitShift -= n;
    if (b->bitShift >= 0) {
        *b->bitstream |= static_cast<uint16_t>(v << b->bitShift);
        if (b->bitShift == 0) {
            ++b->bitstream;
            b->bitShift = 16;
        }
    } else {
        // The value straddles two words: its leading bits close this word, the rest open the next.
        *b->bitstream |= static_cast<uint16_t>(v >> -b->bitShift);
        ++b->bitstream;
        b->bitShift += 16;
        *b->bitstream |= static_cast<uint16_t>(v << b->bitShift);
    }
}

int BPos(const BitBuffer* b) {
    return 16 * static_cast<int>(b->bitstream - b->bitstreamStart) + 16 - b->bitShift;
}

int BSaveBBuf(const BitBuffer* b, uint8_t* out) {
    const int bytes = (BPos(b) + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
        const uint16_t word = b->bitstreamStart[i / 2];
        out[i] = static_cast<uint8_t>(i % 2 == 0 ? word >> 8 : word & 0xff);
    }
    return bytes;
}

int BLoadBBuf(BitBuffer* b, ByteSource* in, uint16_t* words, int n) {
    BBufInit(b, words);
    bool pastEnd = false;
    for (int i = 0; i < n; ++i) {
        int byte = ByteWrapGetC(in);
        // Past the end a block reads as all-one bytes, which no block check passes.
        if (byte == EOF) {
            byte = 255;
            pastEnd = true;
        }
        if (i % 2 == 0) {
            words[i / 2] = static_cast<uint16_t>(byte << 8);
        } else {
            words[i / 2] |= static_cast<uint16_t>(byte);
        }
    }
    return pastEnd ? -1 : n;
}

int BReadBit(BitBuffer* b) {
    --b->bitShift;
    int bit = (*b->bitstream >> b->bitShift) & 1;
    if (b->bitShift == 0) {
        ++b->bitstream;
        b->bitShift = 16;
    }
    return bit;
}

int BReadBits(BitBuffer* b, int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) value = ((value << 1) | BReadBit(b)) & 0xff;
    return value;
}

int ByteWrapGetC(ByteSource* in) {
    ++in->wanted;
    if (in->taken >= in->size) return EOF;
    return in->bytes[in->taken++];
}

// ---------------------------------------------------------------- number codes

void BEncodeNumber(BitBuffer* b, int table, int value) {
    if (table < 0 || table > 2) return;
    const BEncodeTable& t = bEncode[table];
    // Into -M/2 .. M/2-1; the same result as adding or subtracting M step by step.
    int64_t half = t.modulus / 2;
    int64_t v = ((static_cast<int64_t>(value) + half) % t.modulus + t.modulus) % t.modulus - half;
    for (const BEncodeRange& r : t.range) {
        if (r.low <= v && v <= r.high) {
            BWriteBits(b, r.prefixBits, r.prefixLength);
            BWriteBits(b, static_cast<int>(v) + r.offset, r.suffixLength);
            return;
        }
    }
}

int BDecodeNumber(BitBuffer* b, int table) {
    if (table < 0 || table > 2) return 0;
    const BDecodeClass* classes = bDecode[table];
    int i = 0;
    int p = 0;
    int j = 0;
    // The prefixes 1, 01, 001, 0001, 0000 are tried in this order, so the search ends by class 4.
    for (;;) {
        if (i < classes[j].prefixLength) {
            p = 2 * p + BReadBit(b);
            ++i;
        } else if (p == classes[j].prefixBits || j == 4) {
            break;
        } else {
            ++j;
        }
    }
    const BDecodeClass& c = classes[j];
    int u = BReadBits(b, c.suffixLength);
    return u < (1 << (c.suffixLength - 1)) ? u + c.offsetPos : u + c.offsetNeg;
}

// ---------------------------------------------------------------- blocks

namespace {

// A record the block format cannot carry: the writers refuse it.
bool WriterRefuses(const TessorFrame* frame) {
    return frame->quant < 0 || frame->quant > 2 || frame->bands < 0 || frame->bands > 7 ||
           frame->channels < 0 || frame->channels > 2;
}

void WritePresenceMask(BitBuffer* b, const TessorFrame* frame) {
    int mask = 0;
    for (int k = 0; k < 4; ++k) mask = 2 * mask + (frame->sinOn[k] != 0);
    BWriteBits(b, mask, 4);
}

void ReadPresenceMask(BitBuffer* b, TessorFrame* frame) {
    int mask = BReadBits(b, 4);
    for (int k = 3; k >= 0; --k) {
        frame->sinOn[k] = mask & 1;
        mask >>= 1;
    }
}

void ReadTransient(BitBuffer* b, TessorFrame* frame) {
    frame->transient = BReadBit(b);
    if (frame->transient) frame->transientQuarter = BReadBits(b, 2);
}

// Any nonzero transient is sent as 1, so that the reader expects the quarter that follows it.
void WriteTransient(BitBuffer* b, const TessorFrame* frame) {
    BWriteBits(b, frame->transient != 0, 1);
    if (frame->transient) BWriteBits(b, frame->transientQuarter, 2);
}

// Level units wrap modulo 192, so that a delta coded modulo M (M * quantStep = 192) lands back.
int WrapLevel(int64_t level) { return static_cast<int>(((level % 192) + 192) % 192); }

// A counter a caller set outside 0..2 steps modulo 3 like the others.
int NextCounter(int counter) { return tsNextCounter(counter % 3); }

// Puts the block's length into its length field (lengthWord: the word holding it) and copies the
// block to out. No record the writers take makes more than 40 bytes, which the field holds.
void FinishBlock(BitBuffer* b, uint16_t* words, int lengthWord, uint8_t* out, int* length) {
    const int bytes = (BPos(b) + 7) / 8;
    words[lengthWord] |= static_cast<uint16_t>((bytes & tsLengthMask) << 8);
    *length = BSaveBBuf(b, out);
}

}  // namespace

const char* BlockResultName(BlockResult result) {
    switch (result) {
        case BlockResult::ok: return "ok";
        case BlockResult::unfit: return "unfit";
        case BlockResult::noBlock: return "noBlock";
    }
    return "unknown";
}

BlockResult WriteTessorBlock(TessorFrame* frame, int fat, uint8_t* out, int* length) {
    return fat ? WriteFatTessorBlock(frame, out, length) : WriteLeanTessorBlock(frame, out, length);
}

BlockResult WriteFatTessorBlock(TessorFrame* frame, uint8_t* out, int* length) {
    *length = 0;
    if (WriterRefuses(frame)) return BlockResult::unfit;
    uint16_t words[writeWords] = {};
    BitBuffer bits;
    BitBuffer* b = &bits;
    BBufInit(b, words);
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
        for (int band = 0; band < 8; ++band) {
            frame->prevBandEnergy[ch][band] = std::min(frame->bandEnergy[ch][band], m - 1);
        }
    }

    for (uint8_t byte : tsSync) BWriteBits(b, byte, 8);
    BWriteBits(b, frame->syncCount, 2);
    BWriteBits(b, 0, 6);  // the length, filled in below
    BWriteBits(b, frame->bands, 3);
    BWriteBits(b, frame->quant, 2);
    BWriteBits(b, frame->channels, 3);
    BWriteBits(b, frame->shortBlocks, 2);
    WriteTransient(b, frame);
    WritePresenceMask(b, frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) BWriteBits(b, frame->prevSinFreq[k], 7);
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            if (frame->sinOn[k]) BWriteBits(b, frame->prevSinAmp[ch][k], width);
        }
        for (int band = 0; band < frame->bands; ++band) BWriteBits(b, frame->prevBandEnergy[ch][band], width);
    }

    FinishBlock(b, words, 2, out, length);
    frame->blockCount = tsFirstCounter;
    return BlockResult::ok;
}

BlockResult WriteLeanTessorBlock(TessorFrame* frame, uint8_t* out, int* length) {
    *length = 0;
    if (WriterRefuses(frame)) return BlockResult::unfit;
    uint16_t words[writeWords] = {};
    BitBuffer bits;
    BitBuffer* b = &bits;
    BBufInit(b, words);
    int m = 48 << frame->quant;

    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int32_t& amp : frame->sinAmp[ch]) amp = std::min(amp, m - 1);
        for (int32_t& energy : frame->bandEnergy[ch]) energy = std::min(energy, m - 1);
    }

    BWriteBits(b, frame->blockCount, 2);
    BWriteBits(b, 0, 6);  // the length, filled in below
    WriteTransient(b, frame);
    WritePresenceMask(b, frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) {
            // The frequency index lives modulo 128; 96 is half the modulus of table 2.
            int d = frame->sinFreq[k] - frame->prevSinFreq[k];
            if (d >= 96) {
                d -= 128;
            } else if (d < -96) {
                d += 128;
            }
            BEncodeNumber(b, 2, d);
            frame->prevSinFreq[k] = frame->sinFreq[k];
        }
        frame->prevSinOn[k] = frame->sinOn[k];
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            if (frame->sinOn[k]) {
                BEncodeNumber(b, frame->quant, frame->sinAmp[ch][k] - frame->prevSinAmp[ch][k]);
                frame->prevSinAmp[ch][k] = frame->sinAmp[ch][k];
            } else {
                frame->prevSinAmp[ch][k] = 0;
            }
        }
        for (int band = 0; band < frame->bands; ++band) {
            BEncodeNumber(b, frame->quant, frame->bandEnergy[ch][band] - frame->prevBandEnergy[ch][band]);
            frame->prevBandEnergy[ch][band] = frame->bandEnergy[ch][band];
        }
    }

    FinishBlock(b, words, 0, out, length);
    frame->blockCount = NextCounter(frame->blockCount);
    return BlockResult::ok;
}

BlockRead ReadTessorBlock(const uint8_t* bytes, size_t size, TessorFrame* frame) {
    ByteSource in;
    in.bytes = bytes;
    in.size = size;
    BlockResult result = BlockResult::noBlock;
    int first = ByteWrapGetC(&in);
    if (first == EOF) first = 255;  // as past the end of any block
    if (first == tsSync[0]) {
        result = ReadFatTessorBlock(&in, frame);
    } else if (tsCounterOf(static_cast<uint8_t>(first)) == frame->blockCount) {
        result = ReadLeanTessorBlock(&in, frame, first & tsLengthMask);
    }
    return {result, static_cast<int>(in.taken), in.wanted > in.size};
}

BlockResult ReadFatTessorBlock(ByteSource* in, TessorFrame* frame) {
    uint16_t words[readWords] = {};
    BitBuffer bits;
    BitBuffer* b = &bits;
    BLoadBBuf(b, in, words, 3);
    for (int i = 1; i < 4; ++i) {
        if (BReadBits(b, 8) != tsSync[i]) return BlockResult::noBlock;
    }
    BLoadBBuf(b, in, words, 1);
    int syncCount = BReadBits(b, 2);
    int syncLength = BReadBits(b, 6);
    // The length counts the five header bytes; a shorter one is no block.
    if (syncLength < tsFatHeader) return BlockResult::noBlock;

    std::memset(words, 0, sizeof words);
    BLoadBBuf(b, in, words, syncLength - tsFatHeader);
    int bands = BReadBits(b, 3);
    int quant = BReadBits(b, 2);
    int channels = BReadBits(b, 3);
    // No code table for quant 3 and only two channel rows: such a block is consumed and refused.
    if (quant > 2 || channels > 2) return BlockResult::noBlock;

    frame->syncCount = syncCount;
    frame->syncLength = syncLength;
    frame->bands = bands;
    frame->quant = quant;
    frame->quantStep = quant == 0 ? 4 : quant == 1 ? 2 : 1;
    frame->channels = channels;
    frame->shortBlocks = BReadBits(b, 2);
    ReadTransient(b, frame);
    ReadPresenceMask(b, frame);
    for (int k = 0; k < 4; ++k) frame->sinFreq[k] = frame->sinOn[k] ? BReadBits(b, 7) : 0;

    // A damaged field may exceed M-1, the most a writer sends; levels stay within 0..191.
    int width = quant + 6;
    int top = (48 << quant) - 1;
    for (int ch = 0; ch < channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            frame->sinAmp[ch][k] =
                frame->sinOn[k] ? std::min(BReadBits(b, width), top) * frame->quantStep : 0;
        }
        for (int band = 0; band < 8; ++band) {
            frame->bandEnergy[ch][band] =
                band < bands ? std::min(BReadBits(b, width), top) * frame->quantStep : 0;
        }
    }
    frame->blockCount = tsFirstCounter;
    return BlockResult::ok;
}

BlockResult ReadLeanTessorBlock(ByteSource* in, TessorFrame* frame, int length) {
    // A lean block holds at least its header byte and one more; a shorter one is no block.
    if (length < tsMinLean) return BlockResult::noBlock;
    uint16_t words[readWords] = {};
    BitBuffer bits;
    BitBuffer* b = &bits;
    BLoadBBuf(b, in, words, length - 1);
    // The settings come from the last fat block; a record that cannot take them refuses the block.
    if (frame->quant < 0 || frame->quant > 2 || frame->channels < 0 || frame->channels > 2 ||
        frame->bands < 0 || frame->bands > 7) {
        return BlockResult::noBlock;
    }

    ReadTransient(b, frame);
    ReadPresenceMask(b, frame);
    for (int k = 0; k < 4; ++k) {
        if (frame->sinOn[k]) frame->sinFreq[k] = (frame->sinFreq[k] + BDecodeNumber(b, 2)) & 127;
    }
    for (int ch = 0; ch < frame->channels; ++ch) {
        for (int k = 0; k < 4; ++k) {
            frame->sinAmp[ch][k] =
                frame->sinOn[k] ? WrapLevel(static_cast<int64_t>(frame->sinAmp[ch][k]) +
                                            BDecodeNumber(b, frame->quant) * frame->quantStep)
                                : 0;
        }
        for (int band = 0; band < 8; ++band) {
            frame->bandEnergy[ch][band] =
                band < frame->bands ? WrapLevel(static_cast<int64_t>(frame->bandEnergy[ch][band]) +
                                                BDecodeNumber(b, frame->quant) * frame->quantStep)
                                    : 0;
        }
    }
    frame->blockCount = NextCounter(frame->blockCount);
    return BlockResult::ok;
}

int RoundEnergy(double x, int quant) {
    switch (quant) {
        case 0: return static_cast<int>(std::floor(x * 0.5 + 0.5));
        case 1: return static_cast<int>(std::floor(x + 0.5));
        case 2: return static_cast<int>(std::floor(2 * x + 0.5));
        default: return -1;
    }
}
