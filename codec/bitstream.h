// The side stream: one bit buffer over 16-bit words, the three number codes for small signed
// values, and the fat and lean blocks of the Tessor stream with their writer and reader.
#pragma once

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------- bit buffer

// Starts the module's one bit buffer on words (zero-filled by the caller before writing).
uint16_t* BBufInit(uint16_t* words);
// Appends the low n bits (n = 1..8) of value, most significant first.
void BWriteBits(int value, int n);
// Bits written since BBufInit.
int BPos();
// Writes the first ceil(BPos / 8) bytes of the buffer; returns the number of bytes written.
int BSaveBBuf(FILE* out);
// Starts the buffer on words and reads n bytes into it; bytes missing at the end of the stream
// are 255. Returns n, or -1 when the stream's end-of-file indicator is set afterwards.
int BLoadBBuf(FILE* in, uint16_t* words, int n);
// The next bit (0 or 1).
int BReadBit();
// The next n bits (n = 1..8), first bit most significant.
int BReadBits(int n);

// The only two places that touch the stream.
int ByteWrapPutC(FILE* out, int byte);
int ByteWrapGetC(FILE* in);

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
void BEncodeNumber(int table, int value);
// Reads one value coded with number code table (0..2).
int BDecodeNumber(int table);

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

// The one record of the process: filled by the encoder and written, or read and used by the decoder.
extern TessorFrame tessor;

// Writes a fat block when fat is nonzero, else a lean block; returns that writer's result.
int WriteTessorBlock(FILE* out, TessorFrame* frame, int fat);
// Returns 0, or -1 (nothing written) when quant, bands or channels do not fit the block format.
int WriteFatTessorBlock(FILE* out, TessorFrame* frame);
// Returns 0, or -1 (nothing written, record unchanged) like the fat writer.
int WriteLeanTessorBlock(FILE* out, TessorFrame* frame);

// Returns 0 when a block was read into the record, -2 when the bytes at the read position are not
// a block the record can take (the record is then unchanged).
int ReadTessorBlock(FILE* in, TessorFrame* frame);
// The first byte 214 is already taken.
int ReadFatTessorBlock(FILE* in, TessorFrame* frame);
// length comes from the first byte, which is already taken.
int ReadLeanTessorBlock(FILE* in, TessorFrame* frame, int length);

// An encoder level in the code units of quantisation index quant; -1 for an index outside 0..2.
int RoundEnergy(double x, int quant);
