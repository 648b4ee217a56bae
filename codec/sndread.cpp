#include "sndread.h"

#include <climits>
#include <cstring>

#include "endian.h"

namespace {

using HeaderFunc = int (*)(uint32_t magic);
using SampleFunc = int32_t (*)();
using WordFunc = int32_t (*)(const unsigned char* stored);

int32_t ReadNothing() { return sampleEnd; }

// The reader of the open file's coding, for both sample widths.
struct InFunc {
    unsigned (*read16)(int16_t*, unsigned);
    unsigned (*read32)(int32_t*, unsigned);
};

template <typename Out>
inline void StoreWord(Out& out, int32_t w) {
    if constexpr (sizeof(Out) == 2) {
        out = static_cast<Out>(w >> 16);  // the upper half, sign kept
    } else {
        out = w;
    }
}

// A sample reader run over a whole request, the sample function inlined: one indirect call per
// request instead of one per sample. Stores what ReadSamples / ReadLSamples hand out and returns
// the count stored, stopping at the end marker.
template <SampleFunc sample, typename Out>
unsigned ReadRun(Out* buf, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        const int32_t w = sample();
        if (w == sampleEnd) return i;
        StoreWord(buf[i], w);
    }
    return count;
}

template <SampleFunc sample>
constexpr InFunc Reader() {
    return {ReadRun<sample, int16_t>, ReadRun<sample, int32_t>};
}

// Everything the reader knows about the one open input. The sample counters count single samples
// over all channels; -1 stands for unknown (read until the stream ends). They are 64-bit because
// a 32-bit size times 8 bits does not fit in 32.
struct ReaderState {
    int funcNo = fileTypeRawUnsigned16;
    HeaderFunc headerFunc = nullptr;
    InFunc inFunc = Reader<ReadNothing>();
    FILE* inFile = nullptr;
    SampleHeader sampleHeader{};
    // What the stream gave but the sample readers have not yet taken, delivered from heldNext
    // to heldEnd: the detection magic of a raw coding, or the part of a sample a block read ended
    // inside followed by the EOF it ended at (the failed read, as a byte read would have met it).
    int held[4] = {};
    int heldNext = 0;
    int heldEnd = 0;
    int64_t len8svx = 0;
    int64_t lenAu = -1;
    int64_t lenWav = -1;
    int64_t lenLb = -1;
};
ReaderState rd;

// Bytes of one block read, and the least worth one: shorter requests go a byte at a time.
constexpr unsigned blockBytes = 4096;
constexpr unsigned shortestBlock = 32;

// Keeps the n bytes a block read ended with (part of one sample, n < 4) and the EOF after them
// for the byte-at-a-time reader.
void HoldTail(const unsigned char* p, unsigned n) {
    for (unsigned k = 0; k < n; k++) rd.held[k] = p[k];
    rd.held[n] = EOF;
    rd.heldNext = 0;
    rd.heldEnd = static_cast<int>(n) + 1;
}

// ReadRun for a coding of `bytes` bytes a sample, whose samples are counted down in rd.*left
// (none: nullptr). Whole samples come from block reads and go through word; a sample the count
// or the data ends in, and the bytes the detection held back, go through the byte-at-a-time
// sample function, so that the end of the data is met exactly as one byte at a time meets it.
template <SampleFunc sample, int bytes, WordFunc word, int64_t ReaderState::*left, typename Out>
unsigned ReadBlocks(Out* buf, unsigned count) {
    if (count < shortestBlock / bytes) return ReadRun<sample>(buf, count);
    unsigned i = 0;
    while (i < count) {
        unsigned n = count - i < blockBytes / bytes ? count - i : blockBytes / bytes;
        if constexpr (left != nullptr) {
            if (rd.*left >= 0 && rd.*left < n) n = static_cast<unsigned>(rd.*left);
        }
        if (n * bytes < shortestBlock || rd.heldNext < rd.heldEnd) {
            const int32_t w = sample();
            if (w == sampleEnd) return i;
            StoreWord(buf[i++], w);
            continue;
        }
        unsigned char b[blockBytes];
        const size_t got = fread_unlocked(b, 1, n * bytes, rd.inFile);
        const auto whole = static_cast<unsigned>(got / bytes);
        Out* out = buf + i;
        for (size_t k = 0; k < whole; k++) StoreWord(out[k], word(b + k * bytes));
        i += whole;
        if constexpr (left != nullptr) rd.*left -= whole;
        if (got < n * bytes) HoldTail(b + whole * bytes, static_cast<unsigned>(got % bytes));
    }
    return count;
}

template <SampleFunc sample, int bytes, WordFunc word, int64_t ReaderState::*left = nullptr>
constexpr InFunc BlockReader() {
    return {ReadBlocks<sample, bytes, word, left, int16_t>, ReadBlocks<sample, bytes, word, left, int32_t>};
}

constexpr uint32_t magicRiff = 0x52494646;  // "RIFF"
constexpr uint32_t magicForm = 0x464F524D;  // "FORM"
constexpr uint32_t magicSnd = 0x2E736E64;   // ".snd"
constexpr uint32_t magicLb16 = 0x4C423136;  // "LB16", stored in the writing host's byte order

// ---------------------------------------------------------------- byte-level helpers

bool ReadBytes(void* dst, size_t n) { return std::fread(dst, 1, n, rd.inFile) == n; }

// Skips n bytes one at a time; false when the stream ends first.
bool SkipBytes(uint64_t n) {
    for (; n > 0; n--)
        if (std::getc(rd.inFile) == EOF) return false;
    return true;
}

// RIFF and IFF writers pad an odd-sized chunk with a zero byte that its size does not count. A
// chunk identifier never begins with a zero byte, so a zero here is that pad and is skipped; files
// written without the pad read as before. Returns the bytes consumed.
int SkipPadByte(uint32_t size) {
    if ((size & 1) == 0) return 0;
    int c = std::getc(rd.inFile);
    if (c == 0) return 1;
    if (c != EOF) std::ungetc(c, rd.inFile);
    return 0;
}

uint32_t LE32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return U32toLE(v);
}

unsigned LE16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<unsigned>(U16toLE(v));
}

uint32_t BE32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return U32toBE(v);
}

unsigned BE16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<unsigned>(U16toBE(v));
}

uint32_t Host32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A declared length that does not fit the header's 32-bit field is reported as unknown.
int32_t LengthField(int64_t n) { return n <= INT32_MAX ? static_cast<int32_t>(n) : -1; }

// The next sample byte: first what is held (the detection magic of a raw coding; the tail of a
// block read and the EOF it ended at), then the stream. The byte read
// is the inline form without the stream lock (as are the block reads): the library is
// single-threaded and nothing else reads the stream while it is open here.
inline int NextByte() {
    if (rd.heldNext < rd.heldEnd) return rd.held[rd.heldNext++];
    return getc_unlocked(rd.inFile);
}

// ---------------------------------------------------------------- stored sample to sample word

// The sample word of a coding from its stored bytes (as read: the byte reader's values, which
// are EOF where the data ended). The block readers pass the bytes of whole samples.

// Unsigned 8-bit: widened to 16 bits by x257 so that 0 and 255 reach both ends.
inline int32_t WordUB(int b) { return (b * 257 - 32768) * 65536; }
inline int32_t WordSB(int b) { return ((b ^ 0x80) * 257 - 32768) * 65536; }
inline int32_t WordU(int b) { return UlawToLinear(static_cast<unsigned>(b)) * 65536; }
inline int32_t WordUW(int hi, int lo) { return ((hi << 8 | lo) - 32768) * 65536; }
inline int32_t WordSW(int hi, int lo) { return static_cast<int16_t>(hi << 8 | lo) * 65536; }

// 32-bit words: the end marker itself is read as the word below it.
inline int32_t WordSL(const unsigned char* b) {
    auto w = static_cast<int32_t>(LE32(b));
    return w == sampleEnd ? sampleEnd - 1 : w;
}

inline int32_t WordHost16(const unsigned char* b) {
    int16_t s;  // host byte order
    std::memcpy(&s, b, 2);
    return s * 65536;
}

int32_t StoredUB(const unsigned char* b) { return WordUB(b[0]); }
int32_t StoredSB(const unsigned char* b) { return WordSB(b[0]); }
int32_t StoredU(const unsigned char* b) { return WordU(b[0]); }
int32_t StoredUW(const unsigned char* b) { return WordUW(b[0], b[1]); }
int32_t StoredSW(const unsigned char* b) { return WordSW(b[0], b[1]); }
int32_t StoredSWLE(const unsigned char* b) { return WordSW(b[1], b[0]); }
int32_t StoredSLLE(const unsigned char* b) { return WordSL(b); }
int32_t StoredHost16(const unsigned char* b) { return WordHost16(b); }

// A sample read a byte at a time.

int32_t RUB() {
    int b = NextByte();
    if (b == EOF) return sampleEnd;
    return WordUB(b);
}

int32_t RSB() {
    int b = NextByte();
    if (b == EOF) return sampleEnd;
    return WordSB(b);
}

int32_t RU() {
    int b = NextByte();
    if (b == EOF) return sampleEnd;
    return WordU(b);
}

int32_t RUW() {
    int hi = NextByte();
    int lo = NextByte();
    if (lo == EOF) return sampleEnd;
    return WordUW(hi, lo);
}

int32_t RSW() {
    int hi = NextByte();
    int lo = NextByte();
    if (lo == EOF) return sampleEnd;
    return WordSW(hi, lo);
}

int32_t RSWLE() {
    int lo = NextByte();
    int hi = NextByte();
    if (hi == EOF) return sampleEnd;
    return WordSW(hi, lo);
}

int32_t RSLLE() {
    unsigned char b[4];
    for (unsigned char& byte : b) {
        const int c = NextByte();
        if (c == EOF) return sampleEnd;
        byte = static_cast<unsigned char>(c);
    }
    return WordSL(b);
}

// ---------------------------------------------------------------- sample readers

int32_t ReadUnsignedRawByteSample() { return RUB(); }
int32_t ReadSignedRawByteSample() { return RSB(); }
int32_t ReadUnsignedRawShortSample() { return RUW(); }
int32_t ReadSignedRawShortSample() { return RSW(); }
int32_t ReadRawUlawSample() { return RU(); }
int32_t ReadSignedRawLeSample() { return RSWLE(); }

int32_t Read8SVXSample() {
    if (rd.len8svx == 0) return sampleEnd;
    rd.len8svx--;
    return RSB();
}

int32_t ReadAuUSample() {
    if (rd.lenAu == 0) return sampleEnd;
    rd.lenAu--;
    return RU();
}

int32_t ReadAuWSample() {
    if (rd.lenAu == 0) return sampleEnd;
    rd.lenAu--;
    return RSW();
}

int32_t ReadWavUSample() {
    if (rd.lenWav == 0) return sampleEnd;
    rd.lenWav--;
    return RU();
}

int32_t ReadWavBSample() {
    if (rd.lenWav == 0) return sampleEnd;
    rd.lenWav--;
    return RUB();
}

int32_t ReadWavWSample() {
    if (rd.lenWav == 0) return sampleEnd;
    rd.lenWav--;
    return RSWLE();
}

int32_t ReadWavLSample() {
    if (rd.lenWav == 0) return sampleEnd;
    rd.lenWav--;
    return RSLLE();
}

// Counts only the samples it delivers.
int32_t ReadLB16Sample() {
    if (rd.lenLb == 0) return sampleEnd;
    unsigned char b[2];
    for (unsigned char& byte : b) {
        const int c = NextByte();
        if (c == EOF) return sampleEnd;
        byte = static_cast<unsigned char>(c);
    }
    rd.lenLb--;
    return WordHost16(b);
}

// The reader of each coding: whole samples in block reads, the rest a byte at a time.
constexpr InFunc wavUReader = BlockReader<ReadWavUSample, 1, StoredU, &ReaderState::lenWav>();
constexpr InFunc wavBReader = BlockReader<ReadWavBSample, 1, StoredUB, &ReaderState::lenWav>();
constexpr InFunc wavWReader = BlockReader<ReadWavWSample, 2, StoredSWLE, &ReaderState::lenWav>();
constexpr InFunc wavLReader = BlockReader<ReadWavLSample, 4, StoredSLLE, &ReaderState::lenWav>();
constexpr InFunc auUReader = BlockReader<ReadAuUSample, 1, StoredU, &ReaderState::lenAu>();
constexpr InFunc auWReader = BlockReader<ReadAuWSample, 2, StoredSW, &ReaderState::lenAu>();

// ---------------------------------------------------------------- header readers

int ReadWavHeader(uint32_t magic) {
    SampleHeader& h = rd.sampleHeader;
    rd.heldEnd = 0;
    if (magic != magicRiff) {
        std::fprintf(stderr, "Not a RIFF file.\n");
        return 0;
    }
    unsigned char b[16];
    if (!ReadBytes(b, 8)) return 0;
    // The RIFF size is unsigned (files above 2 GB and streams that write 0xFFFFFFFF still parse)
    // and counts the form type just read.
    int64_t remaining = static_cast<int64_t>(LE32(b)) - 4;
    if (std::memcmp(b + 4, "WAVE", 4) != 0) {
        std::fprintf(stderr, "Not a RIFF WAVE (.wav) file.\n");
        return 0;
    }
    bool fmtSeen = false;
    bool dataSeen = false;
    unsigned bits = 0;
    while (remaining > 0 && !(fmtSeen && dataSeen)) {
        if (!ReadBytes(b, 8)) return 0;
        uint32_t size = LE32(b + 4);
        if (std::memcmp(b, "fmt ", 4) == 0) {
            if (size < 16) {
                std::fprintf(stderr, "Unexpected header size %u, expected %d.\n", size, 16);
                return 0;
            }
            if (!ReadBytes(b, 16)) return 0;
            if (!SkipBytes(size - 16)) {
                std::fprintf(stderr, "Unexpected end of RIFF WAVE file.\n");
                return 0;
            }
            unsigned tag = LE16(b);
            bits = LE16(b + 14);
            if (tag == 1) {
                if (bits == 8) {
                    rd.inFunc = wavBReader;
                } else if (bits == 16) {
                    rd.inFunc = wavWReader;
                } else if (bits == 32) {
                    rd.inFunc = wavLReader;
                } else {
                    std::fprintf(stderr, "Can't read %d bit RIFF WAVE PCM samples (only 8, 16 and 32 bits supported)\n", static_cast<int>(bits));
                    return 0;
                }
                h.sampleBits = static_cast<int32_t>(bits);
            } else if (tag == 7) {
                if (bits != 8) {
                    std::fprintf(stderr, "Can't read %d bit RIFF WAVE MULAW samples (only 8 bits supported)\n", static_cast<int>(bits));
                    return 0;
                }
                rd.inFunc = wavUReader;
                h.sampleBits = -8;
            } else {
                std::fprintf(stderr, "RIFF WAVE format %d not supported\n", static_cast<int>(tag));
                return 0;
            }
            h.sampleRate = static_cast<int32_t>(LE32(b + 4));
            h.channels = static_cast<int32_t>(LE16(b + 2));
            // A frame of zero samples would never end the caller's read loop.
            if (h.channels == 0) {
                std::fprintf(stderr, "Can't handle %d channel samples.\n", h.channels);
                return 0;
            }
            fmtSeen = true;
        } else if (std::memcmp(b, "data", 4) == 0) {
            if (!fmtSeen) {
                std::fprintf(stderr, "Can't read WAVE with DATA before FMT.\n");
                return 0;
            }
            rd.lenWav = static_cast<int64_t>(size) * 8 / bits;
            h.length = LengthField(rd.lenWav / h.channels);
            dataSeen = true;
        } else if (!SkipBytes(size)) {
            std::fprintf(stderr, "Unexpected end of RIFF WAVE file.\n");
            return 0;
        }
        remaining -= static_cast<int64_t>(size) + 8;
        if (!dataSeen) remaining -= SkipPadByte(size);
    }
    if (!fmtSeen) {
        std::fprintf(stderr, "Can't read WAVE without FMT.\n");
        return 0;
    }
    return 1;
}

int ReadAuHeader(uint32_t magic) {
    SampleHeader& h = rd.sampleHeader;
    rd.heldEnd = 0;
    if (magic != magicSnd) {
        std::fprintf(stderr, "Not an AU file.\n");
        return 0;
    }
    unsigned char b[20];
    if (!ReadBytes(b, 20)) return 0;
    uint32_t headerSize = BE32(b);
    uint32_t dataSize = BE32(b + 4);
    uint32_t encoding = BE32(b + 8);
    // The 24 bytes just read are the smallest header there is.
    if (headerSize < 24) {
        std::fprintf(stderr, "Unexpected header size %u, expected %d.\n", headerSize, 24);
        return 0;
    }
    if (!SkipBytes(headerSize - 24)) return 0;
    h.sampleRate = static_cast<int32_t>(BE32(b + 12));
    h.channels = static_cast<int32_t>(BE32(b + 16));
    if (encoding == 1) {
        h.sampleBits = -8;
        rd.inFunc = auUReader;
    } else if (encoding == 3) {
        h.sampleBits = 16;
        rd.inFunc = auWReader;
    } else {
        std::fprintf(stderr, "Not an 8-bit ulaw nor 16-bit linear au.\n");
        return 0;
    }
    if (h.channels <= 0) {
        std::fprintf(stderr, "Can't handle %d channel samples.\n", h.channels);
        return 0;
    }
    if (dataSize == 0xFFFFFFFFu) {  // the AU way of saying "unknown"
        h.length = -1;
        rd.lenAu = -1;
        return 1;
    }
    int64_t length = dataSize / static_cast<uint32_t>(h.channels);
    if (encoding == 3) length /= 2;
    h.length = LengthField(length);
    rd.lenAu = length > 0 ? h.channels * length : -1;
    return 1;
}

int Read8SVXHeader(uint32_t magic) {
    SampleHeader& h = rd.sampleHeader;
    rd.heldEnd = 0;
    if (magic != magicForm) {
        std::fprintf(stderr, "Not an IFF file.\n");
        return 0;
    }
    unsigned char b[20];
    if (!ReadBytes(b, 8)) return 0;
    int64_t remaining = static_cast<int64_t>(BE32(b)) - 4;  // the form size counts the form type
    if (std::memcmp(b + 4, "8SVX", 4) != 0) {
        std::fprintf(stderr, "Not an IFF 8SVX file.\n");
        return 0;
    }
    bool vhdrSeen = false;
    bool bodySeen = false;
    while (remaining > 0 && !(vhdrSeen && bodySeen)) {
        if (!ReadBytes(b, 8)) return 0;
        uint32_t size = BE32(b + 4);
        if (std::memcmp(b, "VHDR", 4) == 0) {
            if (size != 20) {
                std::fprintf(stderr, "Unexpected header size %u, expected %d.\n", size, 20);
                return 0;
            }
            if (!ReadBytes(b, 20)) return 0;
            h.channels = 1;
            h.sampleRate = static_cast<int32_t>(BE16(b + 12));
            rd.len8svx = static_cast<int64_t>(BE32(b)) + BE32(b + 4);  // one-shot + repeat
            h.sampleBits = 8;
            vhdrSeen = true;
        } else if (std::memcmp(b, "CHAN", 4) == 0) {
            if (size != 4) {
                std::fprintf(stderr, "Unexpected CHAN size %u, expected %d.\n", size, 4);
                return 0;
            }
            if (!ReadBytes(b, 4)) return 0;
            uint32_t code = BE32(b);
            if (code == 2 || code == 4) {
                h.channels = 1;
            } else if (code == 6) {
                h.channels = 2;
            } else {
                std::fprintf(stderr, "Warning: unrecognized CHAN code %u, ignoring\n", code);
            }
        } else if (std::memcmp(b, "BODY", 4) == 0) {
            if (!vhdrSeen) {
                std::fprintf(stderr, "Can't read 8SVX with BODY before VHDR.\n");
                return 0;
            }
            if (rd.len8svx != size) {
                std::fprintf(stderr, "VHDR claimed body size %lld, BODY claims %u\n", static_cast<long long>(rd.len8svx), size);
                return 0;
            }
            bodySeen = true;
        } else if (!SkipBytes(size)) {
            std::fprintf(stderr, "Unexpected end of 8SVX file.\n");
            return 0;
        }
        remaining -= static_cast<int64_t>(size) + 8;
        if (!bodySeen) remaining -= SkipPadByte(size);
    }
    // Without VHDR there is no channel count to divide by.
    if (!vhdrSeen) {
        std::fprintf(stderr, "Can't read 8SVX without VHDR.\n");
        return 0;
    }
    h.length = LengthField(rd.len8svx / h.channels);
    return 1;
}

int ReadLB16Header(uint32_t magic) {
    SampleHeader& h = rd.sampleHeader;
    rd.heldEnd = 0;
    if (U32toBE(magic) != magicLb16) {
        std::fprintf(stderr, "Not a LB16 file.\n");
        return 0;
    }
    unsigned char b[12];
    if (!ReadBytes(b, 12)) return 0;
    uint32_t total = Host32(b);
    h.sampleRate = static_cast<int32_t>(Host32(b + 4));
    h.channels = static_cast<int32_t>(Host32(b + 8) & 0xFFu);
    h.sampleBits = 16;
    if (h.channels == 0) {
        std::fprintf(stderr, "Can't handle %d channel samples.\n", h.channels);
        return 0;
    }
    int64_t length = total / static_cast<uint32_t>(h.channels);
    h.length = LengthField(length);
    rd.lenLb = length > 0 ? h.channels * length : -1;
    return 1;
}

// The raw codings have no header: the detection bytes are sample data and go out first, and the
// length is the size of the whole stream in bytes when it can be measured.
void StartRaw(uint32_t magic) {
    SampleHeader& h = rd.sampleHeader;
    for (int k = 0; k < 4; k++) rd.held[k] = static_cast<int>(magic >> (24 - 8 * k) & 0xFFu);
    rd.heldNext = 0;
    rd.heldEnd = 4;
    h.length = -1;
    if (rd.inFile != stdin) {
        long here = std::ftell(rd.inFile);
        if (here >= 0 && std::fseek(rd.inFile, 0, SEEK_END) == 0) {
            long size = std::ftell(rd.inFile);
            if (std::fseek(rd.inFile, here, SEEK_SET) == 0 && size >= 0) {
                h.length = LengthField(size);
                return;
            }
        }
    }
    std::fprintf(stderr, "Warning: sample size couldn't be determined\n");
}

int ReadRawByteHeader(uint32_t magic) {
    rd.sampleHeader.channels = 1;
    rd.sampleHeader.sampleBits = rd.funcNo == fileTypeRawUlaw ? -8 : 8;
    StartRaw(magic);
    return 1;
}

int ReadRawShortHeader(uint32_t magic) {
    rd.sampleHeader.channels = 1;
    rd.sampleHeader.sampleBits = 16;
    StartRaw(magic);
    return 1;
}

int ReadRawShortLeHeader(uint32_t magic) {
    rd.sampleHeader.channels = 2;
    rd.sampleHeader.sampleBits = 16;
    StartRaw(magic);
    return 1;
}

// ---------------------------------------------------------------- the type-code tables

constexpr int readerCodes = 14;

// Indexed by SampleFileType; the sample reader is the initial choice, the WAV and AU header
// readers replace it by the one for the coding they find.
constexpr HeaderFunc headerFuncs[readerCodes] = {
    ReadRawByteHeader,   ReadRawByteHeader, ReadRawShortHeader, ReadRawShortHeader, Read8SVXHeader,
    ReadAuHeader,        ReadAuHeader,      ReadRawByteHeader,  ReadWavHeader,      ReadWavHeader,
    ReadWavHeader,       ReadWavHeader,     ReadLB16Header,     ReadRawShortLeHeader,
};
constexpr InFunc inFuncs[readerCodes] = {
    BlockReader<ReadUnsignedRawByteSample, 1, StoredUB>(),
    BlockReader<ReadSignedRawByteSample, 1, StoredSB>(),
    BlockReader<ReadUnsignedRawShortSample, 2, StoredUW>(),
    BlockReader<ReadSignedRawShortSample, 2, StoredSW>(),
    BlockReader<Read8SVXSample, 1, StoredSB, &ReaderState::len8svx>(),
    auUReader,
    auWReader,
    BlockReader<ReadRawUlawSample, 1, StoredU>(),
    wavUReader,
    wavBReader,
    wavWReader,
    wavLReader,
    BlockReader<ReadLB16Sample, 2, StoredHost16, &ReaderState::lenLb>(),
    BlockReader<ReadSignedRawLeSample, 2, StoredSWLE>(),
};

}  // namespace

SampleHeader* ReadSampleHeader(FILE* in) {
    uint32_t magic = 0;
    for (int i = 0; i < 4; i++) {
        int c = std::getc(in);
        if (c == EOF) {
            std::fprintf(stderr, "Couldn't read sample header magic number, file error\n");
            return nullptr;
        }
        magic = magic << 8 | static_cast<uint32_t>(c);
    }
    return ReadSampleHeaderMagic(in, fileTypeDetect, magic);
}

SampleHeader* ReadSampleHeaderMagic(FILE* in, unsigned fileType, uint32_t magic) {
    if (fileType >= readerCodes) {
        if (magic == magicRiff) {
            fileType = fileTypeWav8;
        } else if (magic == magicForm) {
            fileType = fileType8SVX;
        } else if (magic == magicSnd) {
            fileType = fileTypeAuUlaw;
        } else if (U32toBE(magic) == magicLb16) {
            fileType = fileTypeLB16;
        } else {
            std::fprintf(stderr, "Cannot read unknown file type (%08x)\n", magic);
            return nullptr;
        }
    }
    // A new input replaces everything the last one left behind.
    rd = ReaderState{};
    rd.funcNo = static_cast<int>(fileType);
    rd.headerFunc = headerFuncs[fileType];
    rd.inFunc = inFuncs[fileType];
    rd.inFile = in;
    if (!rd.headerFunc(magic)) {
        std::fprintf(stderr, "Couldn't read sample header.\n");
        rd.inFunc = Reader<ReadNothing>();
        return nullptr;
    }
    rd.sampleHeader.fileType = static_cast<int32_t>(fileType);
    return &rd.sampleHeader;
}

int ReadSamples(int16_t* buf, unsigned count) { return static_cast<int>(rd.inFunc.read16(buf, count)); }

int ReadLSamples(int32_t* buf, unsigned count) { return static_cast<int>(rd.inFunc.read32(buf, count)); }
