// Host byte order and the u-law sample coding shared by the sample-file reader and writer.
#pragma once

#include <cstdint>

// 1 on a big-endian host, 0 on a little-endian one; decided on the first call and cached.
int BigEndian();

// Conversions between host order and the named order; each works in both directions.
uint32_t U32toBE(uint32_t v);
int32_t S32toBE(int32_t v);
int U16toBE(unsigned v);  // low 16 bits, returned zero-extended
uint32_t U32toLE(uint32_t v);
int U16toLE(unsigned v);  // low 16 bits, returned zero-extended

// G.711 mu-law: a stored byte to a 16-bit value (-32124..32124), and a 16-bit value to a byte
// (bias 132, clip 32635; the all-zero code is never produced, 0x02 stands in for it).
int UlawToLinear(unsigned u);
unsigned char LinearToUlaw(int sample);
