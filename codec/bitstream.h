// The side stream: a bit buffer over 16-bit words, the three number codes for small signed
// values, and the fat and lean blocks of the Tessor stream with their writer and reader, all over
// memory; the caller owns every buffer and record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../common/tsblock.h"

// ---------------------------------------------------------------- bit buffer

// A bit buffer over 16-bit words, most significant bit first. bitShift counts the bits of the
// current word not yet filled (writing) or not yet read (reading); 16 means the word is untouched.
// Each writer and reader keeps its own.
struct BitBuffer {
    uint16_t* bitstreamStart = nullptr;
    uint16_t* bitstream = nullptr;
    int bitShift = 16;
};

// Bytes a reader takes from memory. Past the end a byte reads as 255, which no block check passes,
// and counts as wanted, so that a reader can tell that it ran out.
struct ByteSource {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t taken = 0;   // bytes read from bytes[]
    size_t wanted = 0;  // bytes asked for, including those past the end
};

// Starts the bit buffer b on words (zero-filled by the caller before writing).
uint16_t* BBufInit(BitBuffer* b, uint16_t* words);
// Appends the low n bits (n = 1..8) of value, most significant first.
void BWriteBits(BitBuffer* b, int value, int n);
// Bits written since BBufInit.
int BPos(const BitBuffer* b);
// Copies the first ceil(BPos / 8) bytes of the buffer to out; returns their number.
int BSaveBBuf(const BitBuffer* b, uint8_t* out);
// Starts the buffer on words and reads n bytes from in into it (255 past its end). Returns n, or
// -1 when some of them lay past the end.
int BLoadBBuf(BitBuffer* b, ByteSource* in, uint16_t* words, int n);
// The next bit (0 or 1).
int BReadBit(BitBuffer* b);
// The next n bits (n = 1..8), first bit most significant.
int BReadBits(BitBuffer* b, int n);

// The only place that takes bytes: the next byte of in, or EOF past its end.
int ByteWrapGetC(ByteSource* in);

// ---------------------------------------------------------------- number codes

// One value range of an encoder table: suffix = value + offset, taken as a byte.
struct BEncodeRange {
    int low;
    int high;
    int prefixLength;
    int prefixBits;
    int suffixLength;
    int offset;
};
// Ranges in the order class 0 non-negative, class 0 negative, class 1 non-negative, ...
struct BEncodeTable {
    int modulus;
    BEncodeRange range[10];
};
// One class of a decoder table: value = suffix + offsetPos (sign bit 0) or + offsetNeg (sign 1).
struct BDecodeClass {
    int prefixLength;
    int prefixBits;
    int suffixLength;
    int offsetPos;
    int offsetNeg;
};

extern const BEncodeTable bEncode[3];
extern const BDecodeClass bDecode[3][5];

// Writes value with number code table (0..2), after bringing it into -M/2 .. M/2-1.
void BEncodeNumber(BitBuffer* b, int table, int value);
// Reads one value coded with number code table (0..2).
int BDecodeNumber(BitBuffer* b, int table);

// ---------------------------------------------------------------- blocks

// The per-block parameter record. Levels are code units (0..M-1) on the writing side and level
// units (0..191) on the reading side; the prev* fields are the writer's references.
struct TessorFrame {
    int32_t transient;
    int32_t transientQuarter;
    int32_t channels;
    int32_t sinOn[4];
    int32_t sinFreq[4];
    int32_t sinAmp[2][4];
    int32_t bandEnergy[2][8];
    int32_t syncCount;
    int32_t bands;
    int32_t quant;
    int32_t shortBlocks;
    int32_t prevSinOn[4];
    int32_t prevSinFreq[4];
    int32_t prevSinAmp[2][4];
    int32_t prevBandEnergy[2][8];
    int32_t quantStep;
    int32_t blockCount;
    int32_t syncLength;
};

// Results of the block writer and reader, with the values the format's programs use.
enum class BlockResult : int {
    ok = 0,
    unfit = -1,    // the writer cannot carry the record's quant, bands or channels
    noBlock = -2,  // the bytes at the read position are not a block the record can take
};
// "ok", "unfit" or "noBlock"; "unknown" for other values.
const char* BlockResultName(BlockResult result);

// Writes a fat block when fat is nonzero, else a lean block, into out (room for tsMaxBlock bytes)
// and sets *length to its bytes (0 when refused). The record's references move on as the block
// is written.
BlockResult WriteTessorBlock(TessorFrame* frame, int fat, uint8_t* out, int* length);
// unfit (nothing written, record unchanged) when quant, bands or channels do not fit the format.
BlockResult WriteFatTessorBlock(TessorFrame* frame, uint8_t* out, int* length);
BlockResult WriteLeanTessorBlock(TessorFrame* frame, uint8_t* out, int* length);

// What a block read did: its result, the bytes it took from the front of the span, and whether
// it wanted bytes past the span's end (which read as 255).
struct BlockRead {
    BlockResult result;
    int taken;
    bool pastEnd;
};

// Reads the block at the front of bytes[0..size-1] into the record, as a reader walking a stream
// does: a lean block whose counter is not the record's, or a fat block whose settings the record
// cannot take, is refused (record unchanged) after taking its first byte, its sync pattern or its
// length; a block that runs past the end is read with 255 for the missing bytes.
BlockRead ReadTessorBlock(const uint8_t* bytes, size_t size, TessorFrame* frame);
// The first byte 214 is already taken from in.
BlockResult ReadFatTessorBlock(ByteSource* in, TessorFrame* frame);
// length comes from the first byte, which is already taken from in.
BlockResult ReadLeanTessorBlock(ByteSource* in, TessorFrame* frame, int length);

// An encoder level in the code units of quantisation index quant; -1 for an index outside 0..2.
int RoundEnergy(double x, int quant);
