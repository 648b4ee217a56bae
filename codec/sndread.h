// Reading PCM sound files (RIFF WAVE, Sun AU, IFF 8SVX, LB16 and headerless raw codings) through
// one table of type codes. One input at a time: all reader state is module-level.
#pragma once

#include <cstdint>
#include <cstdio>

// The description of an open sound file. The reader and the writer each own one and hand out a
// pointer to it, never a copy.
struct SampleHeader {
    int32_t channels;    // interleaved channels, 1 or more
    int32_t sampleRate;  // samples per second per channel
    int32_t length;      // samples per channel as the file declares them (raw codings: bytes, -1 unknown)
    int32_t sampleBits;  // 8, 16, 32: linear PCM of that width; -8: 8-bit u-law
    int32_t fileType;    // the type code the file was opened with
};

// Type codes: one integer selects a format for reading and for writing. Codes 13 and 14 exist
// for reading only; after detection a RIFF WAVE file reports fileTypeWav8, an AU file
// fileTypeAuUlaw, whatever coding they hold (sampleBits tells the coding).
enum SampleFileType : int {
    fileTypeRawUnsigned8 = 0,
    fileTypeRawSigned8 = 1,
    fileTypeRawUnsigned16 = 2,  // big-endian
    fileTypeRawSigned16 = 3,    // big-endian
    fileType8SVX = 4,
    fileTypeAuUlaw = 5,
    fileTypeAu16 = 6,
    fileTypeRawUlaw = 7,
    fileTypeWavUlaw = 8,
    fileTypeWav8 = 9,
    fileTypeWav16 = 10,
    fileTypeWav32 = 11,
    fileTypeLB16 = 12,
    fileTypeRawSigned16Le = 13,
    fileTypeDetect = 14,
};

// Sample words inside the library are signed 32-bit with the sample left-justified (a 16-bit
// sample s is s * 65536); this word marks the end of the data.
constexpr int32_t sampleEnd = 0x7FFFFFFF;

// Reads the four magic bytes of the opened stream and detects its format. Null (after a message
// on standard error) when the stream is too short, of unknown type or its header is bad.
SampleHeader* ReadSampleHeader(FILE* in);

// Opens the stream whose first four bytes (most significant first in magic) were already read,
// as the format of type code fileType; a code above 13 detects the format from magic.
SampleHeader* ReadSampleHeaderMagic(FILE* in, unsigned fileType, uint32_t magic);

// Reads up to count samples (across channels; pass channels for one frame) as 16-bit values.
// Returns the number stored; fewer than count means the data is exhausted.
int ReadSamples(int16_t* buf, unsigned count);

// The same with full 32-bit sample words.
int ReadLSamples(int32_t* buf, unsigned count);
