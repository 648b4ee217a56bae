// Interleaves a valid side stream into an arbitrary MP3 stream and extracts it again. The first
// byte picks the side stream (blocks of 576 or of 384 samples) and whether junk is put into the
// MP3; the rest is the MP3. Unless bytes were skipped, the combined stream must be a plain
// sequence of Layer III frames, one for every frame the interleaver counted (and perhaps a Xing
// header frame), up to the tags it passes through; what the extraction gives back must be the side
// stream block time for block time, with silent stand-ins where blocks did not come through. The
// stream of 384-sample blocks repeats its first six blocks, so that a fat block comes every six
// and the blocks behind a loss in a short MP3 meet one.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "extract.h"
#include "ilmp3.h"
#include "interleave.h"
#include "tags.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<uint8_t> sides[2];

// Bytes written to a cookie stream; standard error's are searched for the drop warning.
struct Sink {
    std::string bytes;
};

ssize_t SinkWrite(void* c, const char* buf, size_t n) {
    static_cast<Sink*>(c)->bytes.append(buf, n);
    return static_cast<ssize_t>(n);
}

FILE* OpenSink(Sink* s) { return fopencookie(s, "wb", cookie_io_functions_t{nullptr, SinkWrite, nullptr, nullptr}); }

// The side stream the encoder engine makes of a short tone and noise at rate (44100: blocks of
// 576, 32000: blocks of 384), in memory.
std::vector<uint8_t> EncodeSide(int rate) {
    TessorResult r;
    TessorEncoder* e = TessorEncoder::Create(TessorEncoderSettings{}, &r);
    Check(e != nullptr && e->Start(rate, 1) == TessorResult::ok);
    std::vector<int16_t> pcm(size_t(rate / 4));
    uint32_t noise = 1;
    for (size_t n = 0; n < pcm.size(); n++) {
        noise = noise * 1103515245u + 12345u;
        pcm[n] = static_cast<int16_t>(6000.0 * std::sin(0.7 * double(n)) + static_cast<int16_t>(noise >> 16) / 8);
    }
    std::vector<uint8_t> bytes;
    auto pull = [&] {
        int16_t low[TessorEncoder::lowBandCapacity];
        int frames = 0, length = 0;
        uint8_t block[tsMaxBlock];
        Check(e->PullLowBand(low, TessorEncoder::lowBandCapacity, &frames) == TessorResult::ok);
        Check(e->PullBlock(block, sizeof block, &length) == TessorResult::ok);
        bytes.insert(bytes.end(), block, block + length);
    };
    for (size_t at = 0; at < pcm.size() || e->BlockWaiting();) {
        int taken = 0;
        r = e->Push(pcm.data() + at, int(pcm.size() - at), &taken);
        Check(r == TessorResult::ok || r == TessorResult::outputWaiting);
        at += size_t(taken);
        pull();
    }
    Check(e->Flush() == TessorResult::ok);
    pull();
    TessorEncoder::Destroy(e);
    Check(bytes.size() > 20);
    return bytes;
}

// Walks the frames by their headers from `pos`, as a player does: the possible numbers of whole
// Layer III frames that follow each other to the end (the last perhaps cut short) or to a
// trailing tag, which the interleaver passes through with whatever follows it. None when other
// bytes follow the frames.
std::vector<long> WalkFrames(const std::string& bytes, size_t pos = 0) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    long frames = 0;
    std::vector<long> counts;
    while (pos + 4 <= size) {
        const uint32_t length = mp3FrameLength(b + pos);
        if (length == 0) break;
        // A last frame that the end of the input cut short goes out as short.
        if (pos + length > size) return {frames + 1};
        pos += length;
        frames++;
    }
    if (pos == size) return {frames};
    if (pos + 4 > size || !isTrailingTag(b + pos)) return {};
    counts.push_back(frames);
    // An ID3v1 or ID3v2 tag followed by a frame may also lie between frames (the interleaver keeps
    // it there): both readings count.
    size_t tag = std::memcmp(b + pos, "TAG", 3) == 0 ? 128 : 0;
    if (std::memcmp(b + pos, "ID3", 3) == 0 && pos + 10 <= size)
        tag = 10 + (size_t(b[pos + 6] & 127) << 21 | size_t(b[pos + 7] & 127) << 14 | size_t(b[pos + 8] & 127) << 7 |
                    (b[pos + 9] & 127)) + ((b[pos + 5] & 0x10) ? 10 : 0);
    if (tag && pos + tag + 4 <= size && mp3HeaderValid(b + pos + tag))
        for (long behind : WalkFrames(bytes, pos + tag)) counts.push_back(frames + behind);
    return counts;
}

// The MP3 the interleaver reads: the input behind the first byte, and when its bit 1 is set with
// a run of bytes that are no frame put into it (its length and place chosen by the other bits),
// so that the search for the next frame runs as often as the frames themselves. The two largest
// lengths put an ID3v1 or an ID3v2 tag there instead, as between joined files.
std::vector<uint8_t> MakeMp3(const uint8_t* data, size_t size) {
    std::vector<uint8_t> mp3(data + 1, data + size);
    if (data[0] & 2) {
        const size_t at = mp3.size() * ((data[0] >> 2) & 7) / 8;
        const uint32_t kind = data[0] >> 5;
        std::vector<uint8_t> run(size_t(3 + 41 * kind), uint8_t(0x33));
        if (kind == 6) run = {'T', 'A', 'G'}, run.resize(128, 'x');
        if (kind == 7) run = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20}, run.resize(30, 0);
        // At odd places the ID3v2 tag holds a UTF-16 byte-order mark, which reads as a Layer I
        // header (its bit rate and rate from the last input byte) claiming bytes past the tag.
        if (kind == 7 && (at & 1)) run[20] = 0xFF, run[21] = 0xFE, run[22] = data[size - 1];
        mp3.insert(mp3.begin() + long(at), run.begin(), run.end());
    }
    return mp3;
}

// The MP3 as a regular file in memory: tags between frames are looked for in regular files only.
FILE* OpenMp3(const std::vector<uint8_t>& bytes) {
    const int fd = memfd_create("mp3", 0);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        close(fd);
        return nullptr;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) {
        std::fclose(f);
        return nullptr;
    }
    std::rewind(f);
    return f;
}

// The blocks of a side stream, cut by their length fields.
std::vector<std::string> Blocks(const std::string& ts) {
    std::vector<std::string> blocks;
    for (size_t pos = 0; pos < ts.size();) {
        const auto* b = reinterpret_cast<const uint8_t*>(ts.data() + pos);
        const size_t left = ts.size() - pos;
        const size_t length = b[0] == tsSync[0] ? (left >= size_t(tsFatHeader) ? b[4] & tsLengthMask : 0) : b[0] & tsLengthMask;
        Check(length > 0 && length <= left);
        blocks.push_back(ts.substr(pos, length));
        pos += length;
    }
    return blocks;
}

// Whether a block plays no sinusoid: its presence mask is 0 (a stand-in's, among others).
bool Silent(const std::string& block) {
    const auto* b = reinterpret_cast<const uint8_t*>(block.data());
    if (b[0] == tsSync[0]) {
        if (block.size() < 7) return false;
        // byte 6: shortBlocks (2 bits), transient, its quarter (2 bits) when set, the mask.
        const bool transient = b[6] & 0x20;
        const uint32_t bits = uint32_t(b[6]) << 8 | (block.size() > 7 ? b[7] : 0);
        return ((bits >> (transient ? 7 : 9)) & 15) == 0;
    }
    if (block.size() < 2) return false;
    const bool transient = b[1] & 0x80;
    return ((b[1] >> (transient ? 1 : 3)) & 15) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sides[0] = EncodeSide(44100);
    const std::vector<uint8_t> side384 = EncodeSide(32000);
    const std::vector<std::string> blocks = Blocks(std::string(side384.begin(), side384.end()));
    Check(blocks.size() >= 6);
    for (size_t i = 0; i < 8 * 6; i++) sides[1].insert(sides[1].end(), blocks[i % 6].begin(), blocks[i % 6].end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::vector<uint8_t>& side = sides[data[0] & 1];
    std::vector<uint8_t> input = MakeMp3(data, size);
    FILE* mp3 = OpenMp3(input);
    FILE* ts = fmemopen(side.data(), side.size(), "rb");
    Check(mp3 && ts);
    Sink out, histogram, messages;
    FILE* outFile = OpenSink(&out);
    FILE* savedOut = stdout;
    FILE* savedErr = stderr;
    stdout = OpenSink(&histogram);
    stderr = OpenSink(&messages);
    const bool done = interleave(mp3, ts, outFile);
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = savedOut;
    stderr = savedErr;
    std::fclose(outFile);
    std::fclose(mp3);
    std::fclose(ts);
    // A refused input (a leading tag longer than the file, or no Layer III frame in it) is said, and
    // no histogram follows.
    if (!done) {
        Check(messages.bytes.find("Error") != std::string::npos);
        return 0;
    }

    uint32_t written = 0;
    for (uint32_t n : bruse) written += n;
    Check(histogram.bytes.find("average: ") != std::string::npos);
    // A Xing header frame may lead the audio frames. A leading ID3v2 tag found in the input is
    // passed through as it came, whatever its size field says, so the walk starts only without.
    // Bytes skipped stay in place, and so do the frames around them as the input has them (cut
    // short by a header inside them, or reaching back into the skipped bytes): a walk by headers
    // cannot count those as the interleaver does. The e2e tests decode such files.
    const bool skipped = messages.bytes.find("skipped") != std::string::npos;
    if (!skipped && out.bytes.compare(0, 3, "ID3") != 0) {
        bool counted = false;
        for (long frames : WalkFrames(out.bytes)) counted = counted || frames == written || frames == written + 1;
        Check(counted);
    }

    FILE* combined = OpenMp3(std::vector<uint8_t>(out.bytes.begin(), out.bytes.end()));
    Sink extracted, extractMessages;
    FILE* back = OpenSink(&extracted);
    Check(combined && back);
    stderr = OpenSink(&extractMessages);
    extractSideStream(combined, back, "combined");
    std::fclose(stderr);
    stderr = savedErr;
    std::fclose(back);
    std::fclose(combined);
    // Every block time keeps its place: each block extracted is the side stream's block of that
    // time, or a silent stand-in for one that did not come through. Where bytes were skipped the
    // extraction counts the frames around them by its own walk: the blocks it gives are then the
    // side stream's in order, with stand-ins among them.
    const std::vector<std::string> want = Blocks(std::string(side.begin(), side.end())), got = Blocks(extracted.bytes);
    if (!skipped) {
        Check(got.size() <= want.size());
        for (size_t i = 0; i < got.size(); i++) Check(got[i] == want[i] || Silent(got[i]));
        return 0;
    }
    size_t j = 0;
    for (const std::string& block : got) {
        size_t k = j;
        while (k < want.size() && want[k] != block) k++;
        if (k < want.size()) {
            j = k + 1;
        } else {
            Check(Silent(block));
        }
    }
    return 0;
}
