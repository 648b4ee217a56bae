// Layer III frame parser over a callback byte source: the main-data bit reader with its bit
// reservoir and capture, frame headers and side information, scale factors and Huffman decoding.
#pragma once
#include <cstddef>
#include <cstdint>

// Data callback: with a buffer, delivers up to count bytes and returns how many arrived; without
// one (nullptr), skips count bytes and returns how many were skipped. 0 means no more data.
typedef uint32_t (*Mp3Callback)(void* handle, uint8_t* buffer, uint32_t count);

// ---- Bit reader ----------------------------------------------------------------------------------

struct BitReader {
    Mp3Callback callback;
    void* handle;
    uint8_t* ring;        // fetched bytes not yet moved into the cache
    uint32_t ownsRing;    // 1: allocated by the reader, freed by bitsFree
    uint32_t ringSize;    // bytes, a multiple of 4
    uint32_t buffered;    // bytes in the ring not yet moved into the cache
    uint32_t ringIndex;   // ring position of the oldest buffered byte
    uint32_t cacheHigh;   // the 64-bit cache register, upper half
    uint32_t cacheLow;    // lower half
    uint32_t cacheCount;  // unread bits: the lowest cacheCount bits of the register
    uint32_t reserve;     // bytes the reader may still fetch from the source
    uint8_t* copyBuffer;  // capture target, nullptr when no capture runs
    uint32_t copyLength;  // bytes
    uint32_t copyByte;    // index of the byte being filled
    uint32_t copyBit;     // bits already filled in that byte, from the most significant down
    // A deferred capture (while main data is decoded): the reads only count, and the bits are
    // written from the register and ring as they were at its start.
    uint32_t taken;          // bytes moved from the ring into the register, a running count
    uint32_t deferring;      // 1 while deferred
    uint32_t deferTaken;     // taken at the start
    int32_t deferHigh;       // the farthest point read, in bits from the start, as far as known
    uint32_t deferCount;     // cacheCount at the start
    uint32_t deferRing;      // ringIndex at the start
    uint64_t deferRegister;  // the register at the start
    int64_t deferCopyPos;    // capture position in bits at the start
    // Set by the caller: a source that ends while bytes are reserved (a stream cut inside a frame)
    // delivers zeros for them, as decoders read a cut last frame; `padded` counts them.
    uint32_t padZeros;
    uint32_t padded;
};

// Every read takes a shortfall pointer: the caller zeroes it before a series of reads; a read that
// runs out of data stores the number of bits it could not deliver (those read as 0).
void bitsInit(BitReader* br, uint32_t ringSize, uint8_t* ring, Mp3Callback callback, void* handle);
void bitsFree(BitReader* br);
uint32_t i_bitsRead(BitReader* br, uint32_t n, int32_t* shortfall);  // n = 0..32, no copy
uint32_t bitsRead(BitReader* br, uint32_t n, int32_t* shortfall);
uint32_t bitsRead1(BitReader* br, int32_t* shortfall);
uint32_t bitsPeek(BitReader* br, uint32_t n, int32_t* shortfall);
void bitsDiscard(BitReader* br, uint32_t n, int32_t* shortfall);
int bitsRewind(BitReader* br, uint32_t n);  // 0, or 1 beyond the 64-bit window
uint32_t bitsAvail(BitReader* br);          // bits still readable, counting the reserve
uint32_t bitsReserve(BitReader* br, uint32_t n);
int bitsSetPosition(BitReader* br, uint32_t n);  // 0 when exactly n bytes remain afterwards
int bitsUpdate(BitReader* br);                   // 0 after fetching the whole reserve
void bitsAlignOctet(BitReader* br);
void bitsStartCopy(BitReader* br, uint8_t* buffer, uint32_t length);
uint32_t bitsEndCopy(BitReader* br);  // bytes of the capture, a started byte counted
// Copies the newest whole bytes the reader holds but has not read, at most `max`, without reading
// them (the bytes of a byte read in part are not counted); returns how many. Behind a frame whose
// area has been fetched, they are the bytes from its main data's end to the end of its area.
uint32_t bitsCopyUnread(const BitReader* br, uint8_t* out, uint32_t max);

// ---- Frame facts: header, side information, reservoir -------------------------------------------

// What the four header bytes of a Layer III frame say. Every module takes these facts from here.
struct Mp3Header {
    uint8_t bytes[4];
    uint32_t version;         // 10 MPEG-1, 20 MPEG-2, 25 MPEG-2.5 (also the reserved version bits 01)
    int32_t layer;            // 3 for every header accepted
    int32_t bitrate;          // kbit/s
    uint32_t bitrateIndex;    // 1..14
    uint32_t samplerate;      // Hz, already halved for MPEG-2 and quartered for MPEG-2.5
    uint32_t channels;        // 1 in single-channel mode, else 2
    bool crc;                 // protection bit 0: a 2-byte CRC follows the header
    bool padding;             // one byte more
    uint32_t frameLength;     // bytes, header and padding included
    uint32_t sideInfoLength;  // 32, 17 or 9
    uint32_t areaOffset;      // bytes of the header, the CRC and the side information
    uint32_t mainArea;        // bytes behind them: the frame's main-data area
};

// True for a Layer III header: the sync bits, layer bits 01, bit-rate index 1..14 and a
// sampling-frequency index other than 3.
bool mp3HeaderValid(const uint8_t h[4]);
// Fills *head from a valid header and returns true; false, with *head unchanged, otherwise.
bool mp3ParseHeader(const uint8_t h[4], Mp3Header* head);
uint32_t mp3FrameLength(const uint8_t h[4]);     // bytes, header and padding included; 0 if not valid
uint32_t mp3SideInfoLength(const uint8_t h[4]);  // 32, 17 or 9
// Bytes of a frame at bit-rate index 1..14, without padding, for a stream of that version and
// sample rate (as in Mp3Header).
// (Inline: the frame writer asks it for every frame it holds back, and the rates' divisions by
// constants become multiplications.)
inline uint32_t mp3FrameSize(uint32_t version, uint32_t samplerate, uint32_t index);

// The side information of one frame. Arrays are indexed granule first, then channel; MPEG-2 and
// 2.5 use granule 0 only.
struct Mp3SideInfo {
    uint32_t main_data_begin;
    uint32_t scfsi[2][4];
    uint32_t part2_3_length[2][2];
    uint32_t big_values[2][2];
    uint32_t global_gain[2][2];
    uint32_t scalefac_compress[2][2];
    uint32_t window_switching_flag[2][2];
    uint32_t block_type[2][2];
    uint32_t mixed_block_flag[2][2];
    uint32_t table_select[2][2][3];
    uint32_t subblock_gain[2][2][3];
    uint32_t region_count[2][2][2];  // region0_count, region1_count
    uint32_t preflag[2][2];
    uint32_t scalefac_scale[2][2];
    uint32_t count1table_select[2][2];
};

// Reads the side information of a frame of that version and channel count from si. 0, or non-zero
// on a shortfall, when a granule switches windows with block_type 0 or claims more than 288 pairs
// of big values (all fields are read).
int mp3ReadSideInfoFields(Mp3SideInfo* out, uint32_t version, uint32_t channels, BitReader* si);
// The same over the raw side-information bytes of a frame with header `head`.
int mp3ParseSideInfo(const Mp3Header* head, const uint8_t* bytes, Mp3SideInfo* out);
// Bits of the frame's main data: part2_3_length over its granules and channels.
uint32_t mp3MainDataBits(const Mp3Header* head, const Mp3SideInfo* si);
// Where a frame's main data lies, as its side information places it against the reservoir: in
// reach and inside the frame's own area; starting before the `unread` reservoir bytes behind the
// last main data (main_data_begin reaches back into data that is not there); or running past the
// end of the frame's area. Both the parser and the walker's callers decide by it.
enum class Mp3Placement { fits, reachesBack, runsPast };
Mp3Placement mp3PlaceMainData(const Mp3Header* head, const Mp3SideInfo* si, uint64_t unread);
// The farthest main_data_begin reaches back: 9 bits for MPEG-1, 8 for the lower sampling rates.
constexpr uint32_t mp3MaxMainDataBegin(uint32_t version) { return version > 19 ? 255 : 511; }
// Writes main_data_begin into raw side-information bytes of a frame of that version.
void mp3SetMainDataBegin(uint8_t* sideInfo, uint32_t version, uint32_t value);

// ---- Stream --------------------------------------------------------------------------------------

typedef void* (*Mp3MemAlloc)(size_t bytes);
typedef void (*Mp3MemFree)(void* p);

extern int mp3initialized_g;
extern Mp3MemAlloc mp3memalloc_g;
extern Mp3MemFree mp3memfree_g;

constexpr uint32_t mp3Magic = 0xDEC0DE13u;
constexpr uint32_t mp3RingSize = 1024;

enum Mp3StreamState : int32_t {
    mp3StateHeader = 0,      // the next call reads a header
    mp3StateHeaderRead = 1,  // header bytes read, not yet accepted
    mp3StateFrame = 2,       // a frame was parsed; the rest of its main-data area is reserved
    mp3StateFailed = 3,      // nothing more is parsed
};
extern const char* const mp3StateNames[4];

// The side information of the current frame is the stream's Mp3SideInfo part.
struct Mp3Stream : Mp3SideInfo {
    uint32_t magic;  // mp3Magic while open, 0 after closing
    Mp3Callback callback;
    void* handle;
    int32_t state;  // Mp3StreamState
    uint8_t header[4];
    uint32_t version;  // 10 MPEG-1, 20 MPEG-2, 25 MPEG-2.5
    int32_t layer;
    int32_t bitrate;      // kbit/s
    uint32_t samplerate;  // Hz
    uint32_t channels;
    int32_t sixthInfo;  // -1 for every accepted header
    BitReader mainData;
    uint8_t sideInfo[32];  // raw side information of the current frame
    int32_t sideInfoLength;  // 32, 17 or 9
    uint32_t scalefac_l[2][23];
    uint32_t scalefac_s[2][2][13][3];
    // The last frame refused (-2) reached back into main data that is not there; its area is
    // reserved, so that it stays in the reservoir, unless mp3DropFrameArea gives it back.
    bool reachedBack;
};

void mp3InitDecoder(Mp3MemAlloc memalloc, Mp3MemFree memfree);
Mp3Stream* mp3OpenStream(Mp3Callback callback, void* handle);
// 0 a frame was parsed; 1 the data ran out; -1 no stream or a wrong magic; -2 frame refused.
int mp3DecodeFrame(Mp3Stream* stream);
// info: version, layer, bit rate, sample rate, channels, sixth value. 0, or -1 before a frame.
int mp3GetStreamInfo(Mp3Stream* stream, int* info);
void mp3CloseStream(Mp3Stream* stream);
uint32_t requestData(Mp3Stream* stream, uint8_t* buffer, uint32_t count);
int mp3ReadSideInfo(Mp3Stream* stream, BitReader* si);
// After a frame that reached back: its area is not taken into the reservoir; the bytes behind its
// side information are read as the caller next asks for them.
void mp3DropFrameArea(Mp3Stream* stream);
int mp3InitState(Mp3Stream* stream);  // 0, or 1 when the ring cannot be allocated
void mp3FreeState(Mp3Stream* stream);

// ---- Frame walker over bytes -----------------------------------------------------------------------

// Walks a Layer III stream given in pieces of any size, without decoding main data: per frame the
// header, the side information, and where its main data and its ancillary bytes lie in the bit
// reservoir. The reservoir is the main-data areas of all frames back to back; a frame's main data
// starts main_data_begin bytes before its own area, and the bytes from the end of its main data
// to the start of the next frame's are its ancillary bytes. So a frame is given out once the next
// frame's side information is in, or at the end.

enum Mp3WalkResult : int {
    mp3WalkFrame = 0,       // *frame holds the next frame's facts
    mp3WalkMore = 1,        // feed more bytes
    mp3WalkEnd = 2,         // finished, and every frame given out
    mp3WalkBadHeader = -1,  // the 4 bytes held are no Layer III header; mp3WalkerSkipHeader goes on
    mp3WalkReachBack = -2,  // main_data_begin reaches before the stream or into the main data
                            // of the frame before; the frame is dropped, its area kept
    mp3WalkOverrun = -3,    // the main data runs past the frame's own area; the frame is dropped
    mp3WalkCut = -4,        // the input ended inside a frame
};
const char* mp3WalkResultName(int result);

// Ancillary bytes of one frame: at most 511 bytes reached back plus the largest main-data area
// (1441 bytes less header and side information).
constexpr uint32_t mp3MaxAncillary = 2048;

struct Mp3WalkFrame {
    Mp3Header header;
    Mp3SideInfo side;
    uint8_t sideInfo[32];      // the raw side information
    bool sideInfoValid;        // false when mp3ParseSideInfo refuses it
    uint32_t index;            // frames given out before this one
    uint64_t offset;           // bytes fed before its header
    uint64_t areaStart;        // reservoir position of its own main-data area
    uint64_t mainStart;        // reservoir position of its main data: areaStart - main_data_begin
    uint32_t mainBits;         // part2_3_length over its granules and channels
    uint32_t mainLength;       // bytes of main data, a started byte counted
    uint64_t ancillaryStart;   // mainStart + mainLength
    uint32_t ancillaryLength;
    bool ancillaryToEnd;       // no next frame told where its main data starts: the span runs to
                               // the end of this frame's area (the last frame, or a break after it)
    uint8_t ancillary[mp3MaxAncillary];
};

// The walker's state; the caller owns it (no heap memory, about 9 KB) and sets it up with
// mp3WalkerInit. Its fields are the walker's own.
struct Mp3Walker {
    int32_t phase;             // what the next bytes are: header, CRC and side information, area
    uint8_t held[4 + 2 + 32];  // header, CRC and side information of the frame being read
    uint32_t heldLength;
    uint32_t areaRead;         // bytes of the frame's main-data area taken
    uint64_t fed;              // bytes taken in all
    uint64_t reservoirEnd;     // reservoir bytes taken in all
    uint64_t mainEnd;          // reservoir position behind the last main data placed
    uint32_t frames;           // frames given out
    bool finished;
    bool cut;                  // the input ended inside a frame; said after the last frame
    bool havePending;          // the pending slot waits for the next frame's main_data_begin
    bool pendingReady;         // ... has its ancillary span and waits for mp3WalkerNext
    bool haveCurrent;          // the frame being read has been placed in the reservoir
    int32_t error;             // a result below 0 waiting for mp3WalkerNext, else 0
    uint32_t pendingSlot;      // slot of the pending frame; the other holds the frame being read
    Mp3WalkFrame slot[2];
    uint8_t ring[4096];        // the newest reservoir bytes, by position modulo the size
};

void mp3WalkerInit(Mp3Walker* w);
// Takes bytes of the stream; returns how many it took. It stops early while a frame or a result is
// waiting for mp3WalkerNext, and takes nothing after mp3WalkerFinish.
uint32_t mp3WalkerFeed(Mp3Walker* w, const uint8_t* data, uint32_t length);
// Bytes still wanted to complete the part of the frame being read (header, CRC and side
// information, main-data area); 0 while something waits for mp3WalkerNext.
uint32_t mp3WalkerWant(const Mp3Walker* w);
// True when no byte of a frame is held: the next bytes fed start a header.
bool mp3WalkerBetweenFrames(const Mp3Walker* w);
// True when the frame being read has its main data wholly in the bytes fed: an input that ends
// here cuts only what lies behind it (a short last frame, as shine writes them).
bool mp3WalkerMainDataIn(const Mp3Walker* w);
// True when the frame being read has its header and side information in the bytes fed (its
// main-data area is being read).
bool mp3WalkerSideInfoIn(const Mp3Walker* w);
// After the input ended inside such a frame: its facts, with the bytes behind its main data that
// arrived as its ancillary span (so whatever it carried there can be read). False when the walker
// holds no such frame.
bool mp3WalkerCutFrame(const Mp3Walker* w, Mp3WalkFrame* frame);
// The input has ended: the last frame is given out with its ancillary span to the end of its area.
void mp3WalkerFinish(Mp3Walker* w);
// Reservoir bytes behind the last main data placed: how far the next frame's main_data_begin may
// reach back (see mp3PlaceMainData).
inline uint64_t mp3WalkerUnread(const Mp3Walker* w) { return w->reservoirEnd - w->mainEnd; }
// After mp3WalkBadHeader: drops the 4 bytes held, so that the caller can skip to the next frame.
void mp3WalkerSkipHeader(Mp3Walker* w);
// The next frame or result (Mp3WalkResult).
int mp3WalkerNext(Mp3Walker* w, Mp3WalkFrame* frame);

// ---- Layer III granules ----------------------------------------------------------------------------

// A first-level word of a two-level table with this bit set leads to a second level: its index in
// bits 8-30, its width in the low byte.
constexpr uint32_t huffmanSecondLevel = 1u << 31;

struct HuffmanTableDesc {
    int32_t lookup;   // levels: 1, a lookup table of 2^width words; 2, a first level of 2^width words
                      // whose words with bit 31 set lead to a second level (see the generator)
    int32_t linbits;  // escape extension width
    int32_t xsize;    // x values coded; x = xsize - 1 is the escape
    int32_t ysize;
    int32_t width;  // bits of one lookup (of the first level)
    const uint32_t* data;  // nullptr: all values 0, no bits read
    // Beside each word of `data` that decodes a code word: the bits of the code word and its signs
    // in bits 0-4, its escapes (values xsize - 1 and ysize - 1, followed by linbits bits each when
    // the table has them) in bits 5-6. nullptr for the count-1 tables.
    const uint8_t* lengths;
};

int l3DecodeGranules(Mp3Stream* stream);  // 0, or -2
int32_t l3DecodeScalefac(Mp3Stream* stream, int gr, int ch);
int32_t l3DecodeScalefac_20(Mp3Stream* stream, int ch);
// Bits of the scale factors that l3DecodeScalefac (MPEG-1) or l3DecodeScalefac_20 would read;
// sets preflag as the latter does.
uint32_t l3ScalefacBits(Mp3Stream* stream, int gr, int ch);
int l3DecodeHuffman(Mp3Stream* stream, int gr, int ch, int32_t* values, uint32_t availAtStart);
int huffmanDecode2(Mp3Stream* stream, int32_t* x, int32_t* y, const HuffmanTableDesc* h);
// h == nullptr selects count-1 table B.
int huffmanDecode4(Mp3Stream* stream, int32_t* v, int32_t* w, int32_t* x, int32_t* y,
                   const HuffmanTableDesc* h);
int32_t huffmanDecodeI(Mp3Stream* stream, int32_t* x, int32_t* y, const HuffmanTableDesc* h);

// ---- Tables (ilmp3_tables.cpp) -------------------------------------------------------------------

extern const HuffmanTableDesc huffmanTable_g[32];
extern const HuffmanTableDesc huffmanTable_quadA_g;
extern const uint32_t huffmantable_1[1 << 3];
extern const uint32_t huffmantable_2[1 << 6];
extern const uint32_t huffmantable_3[1 << 6];
extern const uint32_t huffmantable_5[1 << 8];
extern const uint32_t huffmantable_6[1 << 7];
extern const uint32_t huffmantable_7[1 << 10];
extern const uint32_t huffmantable_8[1 << 11];
extern const uint32_t huffmantable_9[1 << 9];
extern const uint32_t huffmantable_10[1 << 11];
extern const uint32_t huffmantable_11[1 << 11];
extern const uint32_t huffmantable_12[1 << 10];
extern const uint32_t huffmantable_15[1 << 13];
extern const uint32_t huffmantable_24[1 << 12];
extern const uint32_t huffmantable_quadA[1 << 6];
// Table A's code word and the signs behind it (one per nonzero value) in one lookup of 10 bits:
// the bits unused in bits 8 and up, the value in bits 4-7, the signs right-aligned in bits 0-3.
extern const uint32_t huffmantable_quadA_signs[1 << 10];
// Table A's quadruples, code words with their signs, that lie wholly in the next 12 bits: their
// count in bits 0-3, their bits in bits 4-7, and in bits 8-12 the farthest bit that decoding them
// one by one reads (a code word's lookup takes 6 bits).
extern const uint16_t huffmantable_quadA_runs[1 << 12];
extern const uint32_t huffmantable_13[1726];
extern const uint32_t huffmantable_16[1334];
// The lengths beside the pair tables (see HuffmanTableDesc).
extern const uint8_t huffmanlengths_1[1 << 3], huffmanlengths_2[1 << 6], huffmanlengths_3[1 << 6],
    huffmanlengths_5[1 << 8], huffmanlengths_6[1 << 7], huffmanlengths_7[1 << 10], huffmanlengths_8[1 << 11],
    huffmanlengths_9[1 << 9], huffmanlengths_10[1 << 11], huffmanlengths_11[1 << 11], huffmanlengths_12[1 << 10],
    huffmanlengths_13[1726], huffmanlengths_15[1 << 13], huffmanlengths_16[1334], huffmanlengths_24[1 << 12];

extern const uint32_t bandIndex_long_g[9][23];  // rows 44100 48000 32000 22050 24000 16000 11025 12000 8000
extern const uint32_t slen1[16];
extern const uint32_t slen2[16];
extern const uint32_t stab[3][6][4];    // [block class][case][partition]
extern const int bitrates[2][4][16];    // kbit/s [MPEG-1 / lower rates][layer][index]
extern const uint32_t frequencies[4];   // Hz by the sampling-frequency bits (MPEG-1)
extern const int layers[4];             // by the two layer bits
extern const uint32_t bitcount[2][4];   // main_data_begin, private 1 ch, private 2 ch, scalefac_compress

inline uint32_t mp3FrameSize(uint32_t version, uint32_t samplerate, uint32_t index) {
    const int row = version > 19 ? 1 : 0;
    const uint32_t perSecond = row ? 2 * samplerate : samplerate;
    const uint32_t bytes = uint32_t(bitrates[row][3][index]) * 144000u;
    switch (perSecond) {
        case 44100: return bytes / 44100;
        case 48000: return bytes / 48000;
        case 32000: return bytes / 32000;
        case 22050: return bytes / 22050;
        case 24000: return bytes / 24000;
        case 16000: return bytes / 16000;
        default: return bytes / perSecond;
    }
}
