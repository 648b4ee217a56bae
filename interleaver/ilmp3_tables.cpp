// Placeholder until scripts/gen_ilmp3_tables.py writes this file from the Layer III code lists.
#include "ilmp3.h"

const uint32_t huffmantable_1[1 << 3] = {};
const uint32_t huffmantable_2[1 << 6] = {};
const uint32_t huffmantable_3[1 << 6] = {};
const uint32_t huffmantable_5[1 << 8] = {};
const uint32_t huffmantable_6[1 << 7] = {};
const uint32_t huffmantable_7[1 << 10] = {};
const uint32_t huffmantable_8[1 << 11] = {};
const uint32_t huffmantable_9[1 << 9] = {};
const uint32_t huffmantable_10[1 << 11] = {};
const uint32_t huffmantable_11[1 << 11] = {};
const uint32_t huffmantable_12[1 << 10] = {};
const uint32_t huffmantable_15[1 << 13] = {};
const uint32_t huffmantable_24[1 << 12] = {};
const uint32_t huffmantable_quadA[1 << 6] = {};
const uint32_t huffmantree_13[512] = {};
const uint32_t huffmantree_16[512] = {};
const HuffmanTableDesc huffmanTable_g[32] = {};
const HuffmanTableDesc huffmanTable_quadA_g = {1, 0, 0, 0, 6, huffmantable_quadA};
const uint32_t bandIndex_long_g[9][23] = {};
const uint32_t slen1[16] = {};
const uint32_t slen2[16] = {};
const uint32_t stab[3][6][4] = {};
// Indexed by [version > 19], then layer number, then the header's four-bit bit-rate index; values
// are kbit/s. Row 0 stays zero because layer 0 is the reserved code. Index 0 (free format) and 15
// (forbidden) hold 0, so the histogram walks 1 to 14 only. Version 10, Layer III, index 9 gives
// 128; with a version above 19 the same index gives 80.
const int bitrates[2][4][16] = {
    {{0},
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
// In Hz, in the order of the header's two-bit code for MPEG-1; code 3 is reserved, and its 0
// stands for no rate.
const uint32_t frequencies[4] = {44100, 48000, 32000, 0};
// The header's layer bits count downwards: 1 means Layer III and 3 means Layer I, while 0 is
// reserved. The result is a row number in bitrates.
const int layers[4] = {0, 3, 2, 1};
const uint32_t bitcount[2][4] = {{9, 5, 3, 4}, {8, 1, 2, 9}};
