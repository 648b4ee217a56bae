#include "sndwrite.h"

#include <cstdlib>
#include <cstring>

#include "endian.h"

namespace {

using HeaderFunc = int (*)(int fileType);
using FooterFunc = int (*)();
using PutFunc = void (*)(unsigned char* stored, int32_t w);

// The sample writer of the open file's coding, for both sample widths: 1 when all were written.
struct OutFunc {
    int (*write16)(const int16_t*, int);
    int (*write32)(const int32_t*, int);
};

template <typename In>
int WriteNothing(const In*, int) { return 0; }
constexpr OutFunc writeNothing = {WriteNothing<int16_t>, WriteNothing<int32_t>};

// Everything the writer knows about the one open output. The byte counters are 64-bit so that
// an output too large for its 32-bit size fields is noticed instead of wrapping.
struct WriterState {
    SampleHeader sampleHeader{};
    HeaderFunc headerFunc = nullptr;
    OutFunc outFunc = writeNothing;
    FooterFunc footerFunc = nullptr;
    FILE* fp = nullptr;
    bool lengthGiven = false;
    long left = 0;  // samples (all channels) still expected when a length was given
    int64_t wavLen = 0;
    int64_t auLen = 0;
    int64_t svxLen = 0;
    int64_t lb16Len = 0;
    int64_t wavAllOverhead = 36;  // RIFF size without the sample data
    int64_t svxAllOverhead = 40;  // FORM size without the sample data
    long wavAllPos = -1;
    long wavDataPos = -1;
    long auDataStart = -1;
    long svxAllPos = -1;
    long svxVhdrPos = -1;
    long svxBodyPos = -1;
};
WriterState wr;

// ---------------------------------------------------------------- byte-level helpers

bool PutBytes(const void* p, size_t n) { return std::fwrite(p, 1, n, wr.fp) == n; }

bool PutTag(const char* tag) { return PutBytes(tag, 4); }

bool PutLE32(uint32_t v) {
    uint32_t f = U32toLE(v);
    return PutBytes(&f, 4);
}

bool PutLE16(unsigned v) {
    auto f = static_cast<uint16_t>(U16toLE(v));
    return PutBytes(&f, 2);
}

bool PutBE32(uint32_t v) {
    uint32_t f = U32toBE(v);
    return PutBytes(&f, 4);
}

bool PutBE16(unsigned v) {
    auto f = static_cast<uint16_t>(U16toBE(v));
    return PutBytes(&f, 2);
}

bool PutHost32(uint32_t v) { return PutBytes(&v, 4); }

// Size fields of a header written before the length is known hold the wrapped 32-bit value.
uint32_t Field32(int64_t v) { return static_cast<uint32_t>(v); }

// Overwrites the 4 bytes at pos with the bytes of f (already in file order).
bool Patch(long pos, uint32_t f) {
    return pos >= 0 && std::fseek(wr.fp, pos, SEEK_SET) == 0 && PutBytes(&f, 4);
}

bool BackToEnd() { return std::fseek(wr.fp, 0, SEEK_END) == 0; }

bool Fits32(int64_t v) { return v >= 0 && v <= 0xFFFFFFFFll; }

// The bytes of sample data: where the stream stands less where the data began. For a file written
// through the writer that is its own count; it is asked of the stream so that the sizes come out
// right for files of any length.
int64_t DataBytes(long start, int64_t counted) {
    long here = std::ftell(wr.fp);
    return start >= 0 && here >= start ? here - start : counted;
}

// A size that does not fit its 32-bit field is written as all ones, the "unknown size" that
// readers take as "to the end of the file", and said.
uint32_t SizeField(int64_t v, const char* format) {
    if (Fits32(v)) return Field32(v);
    std::fprintf(stderr, "Warning: %lld bytes are too many for the %s size fields; they say 0xFFFFFFFF (unknown)\n",
                 static_cast<long long>(v), format);
    return 0xFFFFFFFFu;
}

// Short requests go out a byte at a time: the inline form without the stream lock (the library
// is single-threaded and owns the stream while it is open here; block writes skip the lock too).
// A failed write sets the stream's error flag as the locked form does.
inline int PutByte(unsigned b) { return putc_unlocked(static_cast<int>(b & 0xFFu), wr.fp) != EOF; }

// ---------------------------------------------------------------- sample word to stored sample

// Each coding stores a sample word as its bytes at p, in file order. Narrowing keeps the top bits
// of the word and drops the rest.
void PutUB(unsigned char* p, int32_t w) { p[0] = static_cast<unsigned char>((w >> 24) + 128); }

void PutSB(unsigned char* p, int32_t w) { p[0] = static_cast<unsigned char>(w >> 24); }

void PutUW(unsigned char* p, int32_t w) {
    auto v = static_cast<unsigned>((w >> 16) + 32768);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void PutSW(unsigned char* p, int32_t w) {
    auto v = static_cast<unsigned>(w >> 16);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void PutSWLE(unsigned char* p, int32_t w) {
    auto v = static_cast<unsigned>(w >> 16);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutSLLE(unsigned char* p, int32_t w) {
    auto v = static_cast<uint32_t>(w);
    for (int k = 0; k < 4; k++) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void PutU(unsigned char* p, int32_t w) { p[0] = LinearToUlaw(w >> 16); }

void PutHost16(unsigned char* p, int32_t w) {
    auto s = static_cast<int16_t>(w >> 16);
    std::memcpy(p, &s, 2);  // host byte order
}

// ---------------------------------------------------------------- sample writers

inline int32_t Word(int16_t s) { return s * 65536; }
inline int32_t Word(int32_t w) { return w; }

// Bytes of one block write, and the least worth one: shorter requests go a byte at a time.
constexpr int blockBytes = 4096;
constexpr int shortestBlock = 32;

// Writes count samples of a coding of `bytes` bytes each, adding step to the byte counter
// wr.*counted (none: nullptr) for every sample, a byte at a time; stops at the first byte the
// stream refuses.
template <int bytes, PutFunc put, int64_t WriterState::*counted, int step, typename In>
int WriteBytes(const In* buf, int count) {
    for (int i = 0; i < count; i++) {
        wr.left--;  // only looked at when a length was given
        if constexpr (counted != nullptr) wr.*counted += step;
        unsigned char b[bytes];
        put(b, Word(buf[i]));
        for (int k = 0; k < bytes; k++)
            if (!PutByte(b[k])) return 0;
    }
    return 1;
}

// The same for any request: a long one goes out in block writes.
template <int bytes, PutFunc put, int64_t WriterState::*counted, int step, typename In>
int WriteRun(const In* buf, int count) {
    if (wr.fp == nullptr) return 0;
    if (count < shortestBlock / bytes) {
        if (!WriteBytes<bytes, put, counted, step>(buf, count)) return 0;
    } else {
        unsigned char b[blockBytes];
        for (int i = 0; i < count;) {
            const int n = count - i < blockBytes / bytes ? count - i : blockBytes / bytes;
            for (int k = 0; k < n; k++) put(b + k * bytes, Word(buf[i + k]));
            wr.left -= n;
            if constexpr (counted != nullptr) wr.*counted += static_cast<int64_t>(step) * n;
            i += n;
            const auto size = static_cast<size_t>(n) * bytes;
            if (fwrite_unlocked(b, 1, size, wr.fp) != size) return 0;
        }
    }
    // A buffered stream reports a full disk on a later byte; the error flag keeps it. (Asked
    // once per request, without the stream lock, like the bytes themselves.)
    return ferror_unlocked(wr.fp) ? 0 : 1;
}

template <int bytes, PutFunc put, int64_t WriterState::*counted = nullptr, int step = bytes>
constexpr OutFunc Writer() {
    return {WriteRun<bytes, put, counted, step, int16_t>, WriteRun<bytes, put, counted, step, int32_t>};
}

// ---------------------------------------------------------------- headers and footers

int WriteRawBHeader(int) {
    wr.sampleHeader.sampleBits = 8;
    return 1;
}

int WriteRawWHeader(int) {
    wr.sampleHeader.sampleBits = 16;
    return 1;
}

int WriteRawUHeader(int) {
    wr.sampleHeader.sampleBits = -8;
    return 1;
}

int WriteRawFooter() { return 1; }

int WriteWavHeader(int fileType) {
    const SampleHeader& h = wr.sampleHeader;
    if (h.sampleRate < 0) {
        std::fprintf(stderr, "Can't encode sample rate %d Hz to RIFF WAVE (must be > 0 Hz)\n", h.sampleRate);
        return 0;
    }
    unsigned tag = 1;
    switch (fileType) {
        case fileTypeWavUlaw: wr.sampleHeader.sampleBits = -8; tag = 7; break;
        case fileTypeWav8: wr.sampleHeader.sampleBits = 8; break;
        case fileTypeWav16: wr.sampleHeader.sampleBits = 16; break;
        default: wr.sampleHeader.sampleBits = 32; break;
    }
    const int64_t bytes = std::abs(h.sampleBits) / 8;
    const int64_t dataSize = static_cast<int64_t>(h.length) * h.channels * bytes;
    wr.wavAllOverhead = 36;
    wr.wavLen = 0;
    long base = std::ftell(wr.fp);
    wr.wavAllPos = base < 0 ? -1 : base + 4;
    wr.wavDataPos = base < 0 ? -1 : base + 40;
    const int64_t pad = dataSize > 0 ? dataSize & 1 : 0;
    // Before the footer knows the length (-1), the fields hold the wrapped placeholders.
    const bool given = h.length >= 0;
    const bool fits = Fits32(dataSize + 36 + pad);
    const uint32_t allField = given ? SizeField(dataSize + 36 + pad, "RIFF WAVE") : Field32(dataSize + 36 + pad);
    const uint32_t dataField = given && !fits ? 0xFFFFFFFFu : Field32(dataSize);
    return PutTag("RIFF") && PutLE32(allField) && PutTag("WAVE") && PutTag("fmt ") &&
           PutLE32(16) && PutLE16(tag) && PutLE16(static_cast<unsigned>(h.channels)) &&
           PutLE32(static_cast<uint32_t>(h.sampleRate)) &&
           PutLE32(Field32(h.channels * static_cast<int64_t>(h.sampleRate) * bytes)) &&
           PutLE16(static_cast<unsigned>(bytes * h.channels)) && PutLE16(static_cast<unsigned>(8 * bytes)) &&
           PutTag("data") && PutLE32(dataField);
}

// Chunks are padded to an even size. The pad byte counts in the RIFF size but not in the data
// size, or readers would take it for one more sample.
int WriteWavFooter() {
    wr.wavLen = DataBytes(wr.wavDataPos < 0 ? -1 : wr.wavDataPos + 4, wr.wavLen);
    const int64_t pad = wr.wavLen & 1;
    if (pad && !PutByte(0)) return 0;
    wr.wavAllOverhead += wr.wavLen + pad;
    if (wr.sampleHeader.length > 0) return 1;
    // Up to 4 GiB the fields are exact (unsigned); beyond, both say "unknown".
    const uint32_t allField = wr.fp == stdout ? 0 : SizeField(wr.wavAllOverhead, "RIFF WAVE");
    const uint32_t dataField = Fits32(wr.wavAllOverhead) ? Field32(wr.wavLen) : 0xFFFFFFFFu;
    if (wr.fp == stdout || !Patch(wr.wavAllPos, U32toLE(allField)) || !Patch(wr.wavDataPos, U32toLE(dataField)) ||
        !BackToEnd()) {
        std::fprintf(stderr, "Couldn't write RIFF WAV size properly\n");
        return 0;
    }
    return 1;
}

int WriteAuHeader(int fileType) {
    const SampleHeader& h = wr.sampleHeader;
    if (h.sampleRate < 0) {
        std::fprintf(stderr, "Can't encode sample rate %d Hz to SUN AU (must be > 0 Hz)\n", h.sampleRate);
        return 0;
    }
    const bool linear = fileType == fileTypeAu16;
    wr.sampleHeader.sampleBits = linear ? 16 : -8;
    wr.auLen = 0;
    long base = std::ftell(wr.fp);
    wr.auDataStart = base < 0 ? -1 : base + 24;
    const int64_t dataSize = static_cast<int64_t>(h.length) * h.channels * (linear ? 2 : 1);
    const uint32_t sizeField = h.length >= 0 ? SizeField(dataSize, "SUN AU") : Field32(dataSize);
    return PutTag(".snd") && PutBE32(24) && PutBE32(sizeField) && PutBE32(linear ? 3 : 1) &&
           PutBE32(static_cast<uint32_t>(h.sampleRate)) && PutBE32(static_cast<uint32_t>(h.channels));
}

int WriteAuFooter() {
    wr.auLen = DataBytes(wr.auDataStart, wr.auLen);
    if (wr.sampleHeader.length > 0) return 1;
    const uint32_t sizeField = wr.fp == stdout ? 0 : SizeField(wr.auLen, "SUN AU");
    if (wr.fp == stdout || !Patch(8, U32toBE(sizeField)) || !BackToEnd()) {
        std::fprintf(stderr, "Couldn't write SUN AU size properly\n");
        return 0;
    }
    return 1;
}

int Write8SVXHeader(int) {
    const SampleHeader& h = wr.sampleHeader;
    if (h.channels != 1) {
        std::fprintf(stderr, "Can't encode %d channels to IFF 8SVX\n", h.channels);
        return 0;
    }
    if (h.sampleRate < 0 || h.sampleRate > 65535) {
        std::fprintf(stderr, "Can't encode sample rate %d Hz to IFF 8SVX (must be between 0..65535 Hz)\n", h.sampleRate);
        return 0;
    }
    wr.sampleHeader.sampleBits = 8;
    wr.svxAllOverhead = 40;
    wr.svxLen = 0;
    long base = std::ftell(wr.fp);
    wr.svxAllPos = base < 0 ? -1 : base + 4;
    wr.svxVhdrPos = base < 0 ? -1 : base + 20;
    wr.svxBodyPos = base < 0 ? -1 : base + 44;
    const auto length = static_cast<uint32_t>(h.length);
    const int64_t pad = h.length > 0 ? h.length & 1 : 0;
    return PutTag("FORM") && PutBE32(Field32(40 + static_cast<int64_t>(h.length) + pad)) && PutTag("8SVX") &&
           PutTag("VHDR") && PutBE32(20) && PutBE32(length) && PutBE32(0) && PutBE32(0) &&
           PutBE16(static_cast<unsigned>(h.sampleRate)) && PutByte(1) && PutByte(0) &&
           PutBE32(0x10000) &&  // volume 1.0 in 16.16 fixed point
           PutTag("BODY") && PutBE32(length);
}

// The same padding as in RIFF: the FORM size counts the pad byte, BODY and VHDR do not.
int Write8SVXFooter() {
    const int64_t pad = wr.svxLen & 1;
    if (pad && !PutByte(0)) return 0;
    if (wr.sampleHeader.length > 0) return 1;
    wr.svxAllOverhead += wr.svxLen + pad;
    if (wr.fp == stdout || !Fits32(wr.svxAllOverhead) ||
        !Patch(wr.svxAllPos, U32toBE(Field32(wr.svxAllOverhead))) ||
        !Patch(wr.svxBodyPos, U32toBE(Field32(wr.svxLen))) ||
        !Patch(wr.svxVhdrPos, U32toBE(Field32(wr.svxLen))) || !BackToEnd()) {
        std::fprintf(stderr, "Couldn't write 8SVX size properly\n");
        return 0;
    }
    return 1;
}

int WriteLB16Header(int) {
    const SampleHeader& h = wr.sampleHeader;
    if (h.sampleRate < 0) {
        std::fprintf(stderr, "Can't encode sample rate %d Hz to LB16 (must be >= 0 Hz)\n", h.sampleRate);
        return 0;
    }
    wr.sampleHeader.sampleBits = 16;
    wr.lb16Len = 0;
    return PutHost32(0x4C423136) && PutHost32(Field32(static_cast<int64_t>(h.length) * h.channels)) &&
           PutHost32(static_cast<uint32_t>(h.sampleRate)) && PutHost32(static_cast<uint32_t>(h.channels));
}

int WriteLB16Footer() {
    if (wr.sampleHeader.length > 0) return 1;
    if (wr.fp == stdout || !Fits32(wr.lb16Len) || !Patch(4, Field32(wr.lb16Len)) || !BackToEnd()) {
        std::fprintf(stderr, "Couldn't write LB16 size properly\n");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- the type-code table

struct WriterFuncs {
    HeaderFunc header;
    OutFunc out;
    FooterFunc footer;
};

// Indexed by SampleFileType (codes 0 to 12). The byte counters count bytes, LB16's samples.
constexpr WriterFuncs writerFuncs[] = {
    {WriteRawBHeader, Writer<1, PutUB>(), WriteRawFooter},
    {WriteRawBHeader, Writer<1, PutSB>(), WriteRawFooter},
    {WriteRawWHeader, Writer<2, PutUW>(), WriteRawFooter},
    {WriteRawWHeader, Writer<2, PutSW>(), WriteRawFooter},
    {Write8SVXHeader, Writer<1, PutSB, &WriterState::svxLen>(), Write8SVXFooter},
    {WriteAuHeader, Writer<1, PutU, &WriterState::auLen>(), WriteAuFooter},
    {WriteAuHeader, Writer<2, PutSW, &WriterState::auLen>(), WriteAuFooter},
    {WriteRawUHeader, Writer<1, PutU, &WriterState::auLen>(), WriteRawFooter},
    {WriteWavHeader, Writer<1, PutU, &WriterState::wavLen>(), WriteWavFooter},
    {WriteWavHeader, Writer<1, PutUB, &WriterState::wavLen>(), WriteWavFooter},
    {WriteWavHeader, Writer<2, PutSWLE, &WriterState::wavLen>(), WriteWavFooter},
    {WriteWavHeader, Writer<4, PutSLLE, &WriterState::wavLen>(), WriteWavFooter},
    {WriteLB16Header, Writer<2, PutHost16, &WriterState::lb16Len, 1>(), WriteLB16Footer},
};
constexpr int writerCodes = sizeof writerFuncs / sizeof writerFuncs[0];
static_assert(writerCodes == fileTypeLB16 + 1);

}  // namespace

SampleHeader* WriteSampleHeader(FILE* fp, int fileType, int channels, int sampleRate, int length) {
    wr = WriterState{};
    if (fileType < 0 || fileType >= writerCodes || fp == nullptr) {
        std::fprintf(stderr, "Couldn't write file header. Exiting.\n");
        std::exit(1);
    }
    wr.headerFunc = writerFuncs[fileType].header;
    wr.outFunc = writerFuncs[fileType].out;
    wr.footerFunc = writerFuncs[fileType].footer;
    wr.fp = fp;
    if (channels <= 0) {
        std::fprintf(stderr, "%d is not a proper number of channels\n", channels);
        wr.outFunc = writeNothing;
        wr.fp = nullptr;
        return nullptr;
    }
    wr.sampleHeader.channels = channels;
    wr.sampleHeader.sampleRate = sampleRate;
    wr.sampleHeader.length = length;
    wr.sampleHeader.fileType = fileType;
    wr.lengthGiven = length >= 0;
    wr.left = wr.lengthGiven ? static_cast<long>(channels) * length : 0;
    if (!wr.headerFunc(fileType)) {
        std::fprintf(stderr, "Couldn't write file header. Exiting.\n");
        std::exit(1);
    }
    return &wr.sampleHeader;
}

int WriteSamples(const int16_t* buf, int count) { return wr.outFunc.write16(buf, count); }

int WriteLSamples(const int32_t* buf, int count) { return wr.outFunc.write32(buf, count); }

int WriteSampleFooter() {
    if (wr.fp == nullptr) return 1;  // no header written, or already finished
    // The flush brings out any write error still hidden in the stream's buffer.
    bool done = wr.footerFunc() && std::fflush(wr.fp) == 0 && !std::ferror(wr.fp);
    if (!done) {
        std::fprintf(stderr, "Couldn't write file footer. Exiting.\n");
        std::exit(1);
    }
    wr.fp = nullptr;
    wr.outFunc = writeNothing;
    if (wr.lengthGiven) {
        if (wr.left > 0) {
            std::fprintf(stderr, "Warning: left %ld samples unwritten\n", wr.left);
        } else if (wr.left < 0) {
            std::fprintf(stderr, "Warning: wrote %ld samples too much\n", -wr.left);
        }
    }
    return 1;
}
