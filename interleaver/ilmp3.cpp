#include "ilmp3.h"

int mp3initialized_g = 0;
Mp3MemAlloc mp3memalloc_g = nullptr;
Mp3MemFree mp3memfree_g = nullptr;
const char* const mp3StateNames[4] = {"header", "header read", "frame", "failed"};

void bitsInit(BitReader* br, uint32_t, uint8_t*, Mp3Callback callback, void* handle) {
    *br = BitReader{};
    br->callback = callback;
    br->handle = handle;
}
void bitsFree(BitReader*) {}
uint32_t i_bitsRead(BitReader*, uint32_t, int32_t*) { return 0; }
uint32_t bitsRead(BitReader*, uint32_t, int32_t*) { return 0; }
uint32_t bitsRead1(BitReader*, int32_t*) { return 0; }
uint32_t bitsPeek(BitReader*, uint32_t, int32_t*) { return 0; }
void bitsDiscard(BitReader*, uint32_t, int32_t*) {}
int bitsRewind(BitReader*, uint32_t) { return 1; }
uint32_t bitsAvail(BitReader*) { return 0; }
uint32_t bitsReserve(BitReader* br, uint32_t n) { return br->reserve += n; }
int bitsSetPosition(BitReader*, uint32_t) { return 1; }
int bitsUpdate(BitReader*) { return 1; }
void bitsAlignOctet(BitReader*) {}
void bitsStartCopy(BitReader* br, uint8_t* buffer, uint32_t length) {
    br->copyBuffer = buffer;
    br->copyLength = length;
}
uint32_t bitsEndCopy(BitReader* br) {
    br->copyBuffer = nullptr;
    return 0;
}

void mp3InitDecoder(Mp3MemAlloc, Mp3MemFree) {}
Mp3Stream* mp3OpenStream(Mp3Callback, void*) { return nullptr; }
int mp3DecodeFrame(Mp3Stream*) { return -1; }
int mp3GetStreamInfo(Mp3Stream*, int*) { return -1; }
void mp3CloseStream(Mp3Stream*) {}
uint32_t requestData(Mp3Stream*, uint8_t*, uint32_t) { return 0; }
int mp3ReadSideInfo(Mp3Stream*, BitReader*) { return 1; }
int mp3InitState(Mp3Stream*) { return 1; }
void mp3FreeState(Mp3Stream*) {}

int l3DecodeGranules(Mp3Stream*) { return -2; }
int32_t l3DecodeScalefac(Mp3Stream*, int, int) { return 0; }
int32_t l3DecodeScalefac_20(Mp3Stream*, int) { return 0; }
int l3DecodeHuffman(Mp3Stream*, int, int, int32_t*, uint32_t) { return 1; }
int huffmanDecode2(Mp3Stream*, int32_t*, int32_t*, const HuffmanTableDesc*) { return 1; }
int huffmanDecode4(Mp3Stream*, int32_t*, int32_t*, int32_t*, int32_t*, const HuffmanTableDesc*) { return 1; }
int32_t huffmanDecodeI(Mp3Stream*, int32_t*, int32_t*, const HuffmanTableDesc*) { return 1; }
