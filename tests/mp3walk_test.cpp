// The Layer III frame walker: frames, main-data spans and ancillary bytes of real MP3s (lame,
// shine, ffmpeg) against ffprobe's packets and mp3val's count, the side stream that twinet puts
// behind the main data, and hand-made streams that break in each way the walker reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sound_fixture.h"
#include "ilmp3.h"
#include "tsblock.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One folder per test program for the files the tests make, removed at the end.
struct Folder : ::testing::Environment {
    static inline fs::path dir;
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};
[[maybe_unused]] auto* const folderEnvironment = ::testing::AddGlobalTestEnvironment(new Folder);

fs::path folder() {
    if (Folder::dir.empty()) {
        char tmpl[] = "/tmp/mp3walk_test_XXXXXX";
        if (mkdtemp(tmpl)) Folder::dir = tmpl;
    }
    return Folder::dir;
}

// What the walker gave out for a stream, frame by frame, and the results that were not frames.
struct Walk {
    std::vector<Mp3WalkFrame> frames;
    std::vector<int> results;  // every result but mp3WalkFrame and mp3WalkMore, in order
};

// Feeds `bytes` in pieces of the given sizes (repeated; 0 means all at once), going on after a bad
// header, then finishes.
Walk walk(const Bytes& bytes, std::vector<uint32_t> pieces = {0}) {
    Walk out;
    auto w = std::make_unique<Mp3Walker>();
    mp3WalkerInit(w.get());
    auto frame = std::make_unique<Mp3WalkFrame>();
    auto drain = [&] {
        for (int r; (r = mp3WalkerNext(w.get(), frame.get())) != mp3WalkMore;) {
            if (r == mp3WalkFrame) {
                out.frames.push_back(*frame);
                continue;
            }
            out.results.push_back(r);
            if (r == mp3WalkBadHeader) mp3WalkerSkipHeader(w.get());
            if (r == mp3WalkEnd) return;
        }
    };
    size_t pos = 0;
    for (size_t i = 0; pos < bytes.size(); ++i) {
        uint32_t piece = pieces[i % pieces.size()];
        uint32_t n = uint32_t(std::min<size_t>(piece ? piece : bytes.size(), bytes.size() - pos));
        for (uint32_t done = 0; done < n;) {
            done += mp3WalkerFeed(w.get(), bytes.data() + pos + done, n - done);
            drain();
        }
        pos += n;
    }
    mp3WalkerFinish(w.get());
    drain();
    return out;
}

// ---- Real MP3 files --------------------------------------------------------------------------

struct EncoderCase {
    const char* name;
    const char* make;  // writes OUT from IN (a 2.5 s sox signal at `rate` with `channels`)
    int rate;
    int channels;
};

const EncoderCase encoderCases[] = {
    {"lame_mpeg1_44100_joint_cbr128", "lame --quiet -t -m j -b 128 IN OUT", 44100, 2},
    {"lame_mpeg1_48000_stereo_vbr0_crc", "lame --quiet -t -m s -V 0 -p IN OUT", 48000, 2},
    {"lame_mpeg1_32000_mono_abr48", "lame --quiet -t -m m --abr 48 IN OUT", 32000, 1},
    {"lame_mpeg2_22050_joint_vbr4", "lame --quiet -t -m j -V 4 IN OUT", 22050, 2},
    {"lame_mpeg2_16000_mono_cbr24_crc", "lame --quiet -t -m m -b 24 -p IN OUT", 16000, 1},
    {"lame_mpeg2_24000_stereo_abr64", "lame --quiet -t -m s --abr 64 IN OUT", 24000, 2},
    {"lame_mpeg25_8000_mono_vbr6", "lame --quiet -t -m m -V 6 IN OUT", 8000, 1},
    {"lame_mpeg25_11025_stereo_cbr32_crc", "lame --quiet -t -m s -b 32 -p IN OUT", 11025, 2},
    {"shine_mpeg1_44100_stereo_128", "shineenc -q -b 128 IN OUT", 44100, 2},
    {"shine_mpeg1_32000_mono_64", "shineenc -q -b 64 IN OUT", 32000, 1},
    {"ffmpeg_mpeg2_22050_stereo_48", "ffmpeg -v error -y -i IN -c:a libmp3lame -b:a 48k -id3v2_version 0 -write_xing 0 OUT",
     22050, 2},
    {"ffmpeg_mpeg1_48000_mono_vbr", "ffmpeg -v error -y -i IN -c:a libmp3lame -q:a 5 -id3v2_version 0 -write_xing 0 OUT",
     48000, 1},
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }

std::string replaced(std::string cmd, const std::string& what, const std::string& with) {
    cmd.replace(cmd.find(what), what.size(), with);
    return cmd;
}

// A tone, pink noise and attacks after silence (short blocks), written by sox.
fs::path signal(int rate, int channels) {
    fs::path wav = folder() / ("signal_" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
    if (!fs::exists(wav)) {
        std::string cmd = "sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
                          wav.string() + " synth 2.5 sine 330 pinknoise tremolo 2.7 90 gain -n -4";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return wav;
}

// ffprobe's packets: offset and size of every frame.
std::vector<std::pair<uint64_t, uint32_t>> ffprobePackets(const fs::path& mp3) {
    std::istringstream lines(output("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 '" + mp3.string() + "'"));
    std::vector<std::pair<uint64_t, uint32_t>> packets;
    for (std::string line; std::getline(lines, line);) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        packets.emplace_back(std::stoull(line.substr(comma + 1)), uint32_t(std::stoul(line.substr(0, comma))));
    }
    return packets;
}

long mp3valFrames(const fs::path& mp3) {
    std::string report = output("mp3val '" + mp3.string() + "' 2>&1");
    size_t at = report.find(" MPEG frames");
    if (at == std::string::npos) return -1;
    size_t from = report.rfind(' ', at - 1) + 1;
    return std::stol(report.substr(from, at - from));
}

// The reservoir of a stream as the frames lay it out: their main-data areas back to back.
Bytes reservoirOf(const Bytes& file, const std::vector<Mp3WalkFrame>& frames) {
    Bytes r;
    for (const Mp3WalkFrame& f : frames) {
        auto area = file.begin() + long(f.offset + f.header.areaOffset);
        r.insert(r.end(), area, area + f.header.mainArea);
    }
    return r;
}

// Main data and ancillary bytes tile the reservoir: each frame's main data starts where the
// ancillary bytes of the one before end, and the last frame's run to the end, or, when a cut frame
// follows, to where that one's main data would start.
void expectTiledReservoir(const Bytes& file, const Walk& w, bool cutAfter = false) {
    const Bytes reservoir = reservoirOf(file, w.frames);
    uint64_t areaStart = 0;
    for (size_t k = 0; k < w.frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Mp3WalkFrame& f = w.frames[k];
        const bool last = k + 1 == w.frames.size();
        ASSERT_EQ(f.index, k);
        ASSERT_EQ(f.areaStart, areaStart);
        ASSERT_EQ(f.mainStart + f.side.main_data_begin, f.areaStart);
        ASSERT_EQ(f.mainLength, (f.mainBits + 7) / 8);
        ASSERT_EQ(f.ancillaryStart, f.mainStart + f.mainLength);
        if (last && cutAfter) {
            ASSERT_LE(f.ancillaryStart + f.ancillaryLength, reservoir.size());
        } else {
            const uint64_t end = last ? reservoir.size() : w.frames[k + 1].mainStart;
            ASSERT_EQ(f.ancillaryStart + f.ancillaryLength, end);
        }
        ASSERT_EQ(f.ancillaryToEnd, last && !cutAfter);
        ASSERT_TRUE(std::equal(f.ancillary, f.ancillary + f.ancillaryLength, reservoir.begin() + long(f.ancillaryStart)));
        areaStart += f.header.mainArea;
    }
    ASSERT_FALSE(w.frames.empty());
    EXPECT_EQ(w.frames[0].mainStart, 0u);
}

class EncodedFiles : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncodedFiles, FramesMatchThePeersAndSpansTileTheReservoir) {
    const EncoderCase& c = GetParam();
    const fs::path mp3 = folder() / (std::string(c.name) + ".mp3");
    std::string cmd = replaced(replaced(c.make, "IN", signal(c.rate, c.channels).string()), "OUT", mp3.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Bytes file = readFile(mp3);

    const Walk w = walk(file);
    auto packets = ffprobePackets(mp3);
    const bool cut = w.results == std::vector<int>{mp3WalkCut, mp3WalkEnd};
    // shine ends some streams with a frame shorter than its header says: the walker calls that a
    // cut; ffprobe gives it as a packet of the bytes there are.
    if (cut) {
        ASSERT_EQ(std::string(c.name).rfind("shine", 0), 0u);
        ASSERT_EQ(packets.size(), w.frames.size() + 1);
        ASSERT_EQ(packets.back().first + packets.back().second, file.size());
        packets.pop_back();
    } else {
        EXPECT_EQ(w.results, std::vector<int>{mp3WalkEnd});
        EXPECT_EQ(long(w.frames.size()), mp3valFrames(mp3));
    }
    ASSERT_EQ(w.frames.size(), packets.size());
    for (size_t k = 0; k < w.frames.size(); ++k) {
        const Mp3WalkFrame& f = w.frames[k];
        ASSERT_EQ(f.offset, packets[k].first) << "frame " << k;
        ASSERT_EQ(f.header.frameLength, packets[k].second) << "frame " << k;
        ASSERT_EQ(f.header.samplerate, uint32_t(c.rate));
        ASSERT_EQ(f.header.channels, uint32_t(c.channels));
        ASSERT_TRUE(f.sideInfoValid) << "frame " << k;
    }
    expectTiledReservoir(file, w, cut);

    // Pieces of any size give the same frames as the whole stream at once.
    const Walk pieces = walk(file, {1, 7, 333, 2, 1500});
    ASSERT_EQ(pieces.frames.size(), w.frames.size());
    EXPECT_EQ(pieces.results, w.results);
    for (size_t k = 0; k < w.frames.size(); ++k) {
        const Mp3WalkFrame &a = w.frames[k], &b = pieces.frames[k];
        ASSERT_EQ(std::memcmp(a.sideInfo, b.sideInfo, sizeof a.sideInfo), 0) << "frame " << k;
        ASSERT_EQ(a.mainStart, b.mainStart) << "frame " << k;
        ASSERT_EQ(a.ancillaryLength, b.ancillaryLength) << "frame " << k;
        ASSERT_EQ(std::memcmp(a.ancillary, b.ancillary, a.ancillaryLength), 0) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncodedFiles, ::testing::ValuesIn(encoderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The side stream behind the main data ------------------------------------------------------

// Lengths of the blocks of a side stream, by their length fields.
std::vector<uint32_t> blockLengths(const Bytes& ts) {
    std::vector<uint32_t> lengths;
    for (size_t pos = 0; pos < ts.size();) {
        uint32_t length = ts[pos] == tsSync[0] ? ts[pos + 4] & tsLengthMask : ts[pos] & tsLengthMask;
        lengths.push_back(length);
        pos += length;
    }
    return lengths;
}

// twinet writes each frame's blocks right behind its main data and fills the rest: the walker's
// ancillary bytes of frame k are that frame's blocks of the side stream, then 0x55 only.
TEST(CarriedSideStream, IsEachFramesAncillaryBytesBeforeTheFill) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        const char* lame;
        uint32_t blocksPerFrame;
    };
    const Case cases[] = {
        {"44100_stereo_vbr", 44100, 2, "-m j -V 4", 2},
        {"32000_mono_cbr_crc", 32000, 1, "-m m -b 24 -p", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = folder() / c.name;
        fs::create_directories(dir);
        const std::string wav = signal(c.rate, c.channels).string();
        const fs::path low = dir / "low.wav", ts = dir / "side.ts", mp3 = dir / "low.mp3", out = dir / "out.mp3";
        std::string cmd = std::string(TESSOR_BIN) + " " + wav + " " + low.string() + " " + ts.string() + " >/dev/null 2>&1" +
                          " && lame --quiet -t " + c.lame + " " + low.string() + " " + mp3.string() + " && " +
                          TWINET_BIN + " -ints " + ts.string() + " -inmp3 " + mp3.string() + " -of " + out.string() +
                          " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const Bytes side = readFile(ts), combined = readFile(out);
        const std::vector<uint32_t> lengths = blockLengths(side);
        ASSERT_GT(lengths.size(), 100u);

        const Walk w = walk(combined, {4096});
        EXPECT_EQ(w.results, std::vector<int>{mp3WalkEnd});
        ASSERT_EQ(w.frames.size(), ffprobePackets(out).size());
        expectTiledReservoir(combined, w);
        size_t block = 0, pos = 0;
        for (const Mp3WalkFrame& f : w.frames) {
            SCOPED_TRACE("frame " + std::to_string(f.index));
            uint32_t carried = 0;
            for (uint32_t b = 0; b < c.blocksPerFrame && block < lengths.size(); ++b) carried += lengths[block++];
            ASSERT_GE(f.ancillaryLength, carried);
            ASSERT_EQ(std::memcmp(f.ancillary, side.data() + pos, carried), 0);
            for (uint32_t i = carried; i < f.ancillaryLength; ++i) ASSERT_EQ(f.ancillary[i], tsFillByte) << i;
            pos += carried;
        }
        EXPECT_EQ(pos, side.size()) << "every block is carried";
    }
}

// ---- Streams that break ------------------------------------------------------------------------

// An MPEG-1 frame at 32000 Hz and 64 kbit/s, two channels, no CRC: 288 bytes, of which 252 are
// main-data area. Its main data reaches `back` bytes back and is `main` bytes long (granule 0,
// channel 0); the area is filled with `fill`.
Bytes frame(uint32_t back, uint32_t main, uint8_t fill = 0xA7) {
    Bytes f = {0xFF, 0xFB, 0x58, 0x00};  // bit-rate index 5, sampling-frequency index 2
    Bytes si(32, 0);
    si[0] = uint8_t(back >> 1);
    si[1] = uint8_t((back & 1) << 7);
    // part2_3_length of granule 0, channel 0: 12 bits after 9 + 3 + 8 (scfsi) bits.
    const uint32_t bits = main * 8;
    si[2] |= uint8_t(bits >> 8);
    si[3] = uint8_t(bits);
    f.insert(f.end(), si.begin(), si.end());
    f.insert(f.end(), 252, fill);
    return f;
}

constexpr auto cat = fixture::Cat;
constexpr auto head = fixture::Head;

TEST(BrokenStreams, EachBreakIsReportedAndCostsOnlyItsFrame) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<int> results;
        std::vector<uint32_t> ancillary;  // of the frames given out
        std::vector<bool> toEnd;
    };
    const Case cases[] = {
        {"two whole frames", cat({frame(0, 100), frame(50, 10)}), {mp3WalkEnd}, {102, 292}, {false, true}},
        {"main data ending exactly at the next frame's", cat({frame(0, 252), frame(0, 252)}), {mp3WalkEnd}, {0, 0},
         {false, true}},
        {"first frame reaching back", cat({frame(1, 10), frame(0, 10)}), {mp3WalkReachBack, mp3WalkEnd}, {242},
         {true}},
        {"reaching into the main data before", cat({frame(0, 200), frame(60, 10)}),
         {mp3WalkReachBack, mp3WalkEnd}, {52}, {true}},
        {"main data past its area", cat({frame(0, 10), frame(0, 253)}), {mp3WalkOverrun, mp3WalkEnd}, {242},
         {false}},
        {"cut inside the side information", head(cat({frame(0, 10), frame(0, 10)}), 288 + 20),
         {mp3WalkCut, mp3WalkEnd}, {242}, {true}},
        {"cut inside the area", head(cat({frame(0, 10), frame(0, 10)}), 288 + 100), {mp3WalkCut, mp3WalkEnd}, {242},
         {false}},
        {"cut inside a header", head(cat({frame(0, 10), frame(0, 10)}), 288 + 3), {mp3WalkCut, mp3WalkEnd}, {242},
         {true}},
        {"junk between frames, skipped", cat({frame(0, 10), Bytes{'J', 'U', 'N', 'K'}, frame(20, 10)}),
         {mp3WalkBadHeader, mp3WalkEnd}, {222, 262}, {false, true}},
        {"no stream at all", Bytes{1, 2, 3, 4, 5}, {mp3WalkBadHeader, mp3WalkCut, mp3WalkEnd}, {}, {}},
        {"nothing", Bytes{}, {mp3WalkEnd}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t piece : {0u, 1u, 29u}) {
            SCOPED_TRACE(piece);
            const Walk w = walk(c.stream, {piece});
            EXPECT_EQ(w.results, c.results);
            ASSERT_EQ(w.frames.size(), c.ancillary.size());
            for (size_t k = 0; k < w.frames.size(); ++k) {
                EXPECT_EQ(w.frames[k].ancillaryLength, c.ancillary[k]) << "frame " << k;
                EXPECT_EQ(w.frames[k].ancillaryToEnd, c.toEnd[k]) << "frame " << k;
                for (uint32_t i = 0; i < w.frames[k].ancillaryLength; ++i) ASSERT_EQ(w.frames[k].ancillary[i], 0xA7);
            }
        }
    }
}

// The walker takes only the bytes up to what waits for the caller, and says how many it wants.
TEST(BrokenStreams, FeedStopsAtEachFrameAndWantCountsTheRest) {
    const Bytes stream = cat({frame(0, 10), frame(0, 10)});
    auto w = std::make_unique<Mp3Walker>();
    auto f = std::make_unique<Mp3WalkFrame>();
    mp3WalkerInit(w.get());
    EXPECT_TRUE(mp3WalkerBetweenFrames(w.get()));
    EXPECT_EQ(mp3WalkerWant(w.get()), 4u);
    // The first frame, and the header and side information of the second, which close its span.
    EXPECT_EQ(mp3WalkerFeed(w.get(), stream.data(), uint32_t(stream.size())), 288u + 36u);
    EXPECT_EQ(mp3WalkerWant(w.get()), 0u);
    EXPECT_EQ(mp3WalkerFeed(w.get(), stream.data() + 324, 10), 0u);
    ASSERT_EQ(mp3WalkerNext(w.get(), f.get()), mp3WalkFrame);
    EXPECT_EQ(f->offset, 0u);
    EXPECT_EQ(f->header.frameLength, 288u);
    EXPECT_EQ(f->header.mainArea, 252u);
    EXPECT_EQ(f->ancillaryLength, 242u);
    EXPECT_FALSE(f->ancillaryToEnd);
    EXPECT_EQ(mp3WalkerNext(w.get(), f.get()), mp3WalkMore);
    EXPECT_EQ(mp3WalkerWant(w.get()), 252u);
    EXPECT_FALSE(mp3WalkerBetweenFrames(w.get()));
    EXPECT_EQ(mp3WalkerFeed(w.get(), stream.data() + 324, 252), 252u);
    EXPECT_TRUE(mp3WalkerBetweenFrames(w.get()));
    mp3WalkerFinish(w.get());
    EXPECT_EQ(mp3WalkerFeed(w.get(), stream.data(), 4), 0u);
    ASSERT_EQ(mp3WalkerNext(w.get(), f.get()), mp3WalkFrame);
    EXPECT_EQ(f->index, 1u);
    EXPECT_EQ(f->offset, 288u);
    EXPECT_TRUE(f->ancillaryToEnd);
    EXPECT_EQ(mp3WalkerNext(w.get(), f.get()), mp3WalkEnd);
    EXPECT_EQ(mp3WalkerNext(w.get(), f.get()), mp3WalkEnd);
    EXPECT_STREQ(mp3WalkResultName(mp3WalkReachBack), "main data reaches back too far");
}

}  // namespace
