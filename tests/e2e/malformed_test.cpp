// A corpus of malformed inputs made here from tiny real files (sox, lame, tessor): every
// truncation, flipped header bytes, huge sizes, zero channels, absurd rates and wrong magics, run
// through both programs. Every run must end by itself, with exit status 0 or 1, and say what
// failed on standard error; a run that succeeds leaves a complete output, and one of twinet that
// says nothing has interleaved every frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sound_fixture.h"

extern char** environ;

namespace {

using fixture::Bytes;

const std::string tessor = TESSOR_BIN;
const std::string twinet = TWINET_BIN;

struct Job {
    Job(std::string n, std::vector<std::string> a, Bytes i, std::string s)
        : name(std::move(n)), args(std::move(a)), in(std::move(i)), side(std::move(s)) {}
    std::string name;               // what was done to the input
    std::vector<std::string> args;  // $IN, $OUT, $TS, $SIDE stand for this job's files
    Bytes in;                       // the malformed file ($IN)
    std::string side;               // an intact second input ($SIDE), or empty
    // Filled by the run:
    int status = -1;                // exit status; 128 + signal when killed; -2 when it hung
    std::string err;
};

// A byte set to 0x00, to 0xFF and to its complement.
std::vector<unsigned char> Damaged(unsigned char b) { return {0x00, 0xFF, static_cast<unsigned char>(~b)}; }

// Runs every job, several at once; a job that has not ended after `limit` is killed.
void RunAll(const fixture::TempDir& dir, std::vector<Job>& jobs, std::chrono::seconds limit) {
    struct Running {
        pid_t pid;
        size_t job;
        std::chrono::steady_clock::time_point start;
    };
    std::vector<Running> running;
    const size_t parallel = std::max(2u, std::thread::hardware_concurrency());
    auto path = [&](size_t i, const char* what) { return dir / (std::to_string(i) + what); };
    auto reap = [&](bool all) {
        while (!running.empty()) {
            for (size_t k = 0; k < running.size();) {
                int st = 0;
                pid_t r = waitpid(running[k].pid, &st, WNOHANG);
                if (r == 0 && std::chrono::steady_clock::now() - running[k].start > limit) {
                    kill(running[k].pid, SIGKILL);
                    waitpid(running[k].pid, &st, 0);
                    jobs[running[k].job].status = -2;
                } else if (r == 0) {
                    k++;
                    continue;
                } else {
                    jobs[running[k].job].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
                Bytes e = fixture::ReadFile(path(running[k].job, ".err"));
                jobs[running[k].job].err.assign(e.begin(), e.end());
                running.erase(running.begin() + static_cast<long>(k));
            }
            if (!all && running.size() < parallel) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (size_t i = 0; i < jobs.size(); i++) {
        Job& j = jobs[i];
        fixture::WriteFile(path(i, ".in"), j.in);
        std::vector<std::string> args;
        for (std::string a : j.args) {
            if (a == "$IN") a = path(i, ".in");
            if (a == "$OUT") a = path(i, ".out");
            if (a == "$TS") a = path(i, ".ts");
            if (a == "$SIDE") a = j.side;
            args.push_back(a);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, path(i, ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) continue;
        running.push_back({pid, i, std::chrono::steady_clock::now()});
        reap(false);
    }
    reap(true);
}

// The texts that end a run with exit status 1, in part: each failure says one of them.
const char* const failureTexts[] = {
    "Couldn't read sample header", "Couldn't open", "Couldn't write", "Couldn't read", "channels",
    "Sample rate", "out of range", "Error in the Tessor bitstream", "Error opening", "Error reading",
    "Error writing", "Exiting.", "is not an MP3 stream",
};

bool SaysWhatFailed(const std::string& err) {
    for (const char* t : failureTexts)
        if (err.find(t) != std::string::npos) return true;
    return false;
}

// A RIFF WAVE file whose sizes agree with its length.
bool CompleteWav(const Bytes& b) {
    return b.size() >= 44 && std::memcmp(b.data(), "RIFF", 4) == 0 && fixture::GetLE32(b, 4) == b.size() - 8 &&
           fixture::GetLE32(b, 40) + 44 + (fixture::GetLE32(b, 40) & 1) == b.size();
}

// Whole Layer III frames one after the other from the start (after an ID3v2 tag), by their
// headers, as a player walks them.
size_t WholeFrames(const Bytes& b) {
    size_t pos = 0, frames = 0;
    if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0)
        pos = 10 + (size_t(b[6] & 127) << 21 | size_t(b[7] & 127) << 14 | size_t(b[8] & 127) << 7 | size_t(b[9] & 127));
    constexpr int kbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                 {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
    constexpr int rates[3] = {44100, 48000, 32000};
    while (pos + 4 <= b.size()) {
        const unsigned char* h = b.data() + pos;
        const int version = (h[1] >> 3) & 3, index = h[2] >> 4, rateIndex = (h[2] >> 2) & 3;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1 || index == 0 || index == 15 || rateIndex == 3)
            break;
        const int rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const size_t size = size_t((version == 3 ? 144000 : 72000) * kbps[version == 3 ? 0 : 1][index] / rate + ((h[2] >> 1) & 1));
        if (pos + size > b.size()) break;
        pos += size;
        frames++;
    }
    return frames;
}

void ExpectWellEnded(const fixture::TempDir& dir, const std::vector<Job>& jobs, bool wavOutput) {
    int failures = 0;
    for (size_t i = 0; i < jobs.size() && failures < 10; i++) {
        const Job& j = jobs[i];
        const bool sanitizer = j.err.find("runtime error") != std::string::npos ||
                               j.err.find("Sanitizer") != std::string::npos;
        bool ok = (j.status == 0 || j.status == 1) && !sanitizer;
        if (ok && j.status == 1) ok = SaysWhatFailed(j.err);
        const Bytes out = fixture::ReadFile(dir / (std::to_string(i) + ".out"));
        if (ok && j.status == 0 && wavOutput) ok = CompleteWav(out);
        // An MP3 run that says nothing has written every whole frame of its input.
        if (ok && j.status == 0 && !wavOutput && j.err.empty()) ok = WholeFrames(out) >= WholeFrames(j.in);
        if (!ok) failures++;
        EXPECT_TRUE(ok) << j.name << ": status " << j.status << (j.status == -2 ? " (did not end)" : "")
                        << ", stderr:\n" << j.err;
    }
}

Bytes Truncated(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

void Put32(Bytes& b, size_t at, uint32_t v, bool bigEndian) {
    for (int k = 0; k < 4; k++) b[at + k] = static_cast<unsigned char>(v >> (bigEndian ? 24 - 8 * k : 8 * k));
}

class Malformed : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fixture::TempDir;
        // 150 frames: big enough for a few blocks of the encoder, small enough to cut everywhere.
        const std::string d = *dir_ / "";
        ASSERT_EQ(fixture::Shell("cd " + d + " && sox -n -r 44100 -c 1 -b 16 w.wav synth 150s sine 12000 pinknoise" +
                                 " gain -n -3 && sox w.wav -e u-law au.au && sox w.wav -b 8 svx.8svx && " +
                                 "sox -n -r 22050 -c 1 -b 16 low.wav synth 0.3 sine 3000 pinknoise gain -n -3 && " +
                                 "sox -n -r 44100 -c 1 -b 16 long.wav synth 0.3 sine 12000 pinknoise gain -n -3 && " +
                                 tessor + " long.wav long_low.wav side.ts 2>/dev/null && " +
                                 "lame --quiet -b 32 long_low.wav low.mp3"),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fixture::TempDir* dir_;
};
fixture::TempDir* Malformed::dir_ = nullptr;

// The sample-file reader behind both modes of tessor.
TEST_F(Malformed, SoundFilesThroughTessor) {
    const fixture::TempDir& dir = *dir_;
    const Bytes wav = fixture::ReadFile(dir / "w.wav"), au = fixture::ReadFile(dir / "au.au"),
                svx = fixture::ReadFile(dir / "svx.8svx");
    ASSERT_GT(wav.size(), 300u);
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n = 0; n <= wav.size(); n++) inputs.push_back({"wav cut at " + std::to_string(n), Truncated(wav, n)});
    for (size_t n = 0; n < 64 && n < au.size(); n++) inputs.push_back({"au cut at " + std::to_string(n), Truncated(au, n)});
    for (size_t n = 0; n < 64 && n < svx.size(); n++) inputs.push_back({"8svx cut at " + std::to_string(n), Truncated(svx, n)});
    // Every header byte of each format set to 0x00, 0xFF and its bits flipped.
    for (const auto& [format, file] : {std::pair<const char*, const Bytes&>{"wav", wav}, {"au", au}, {"8svx", svx}}) {
        for (size_t at = 0; at < 48 && at < file.size(); at++) {
            for (unsigned char v : Damaged(file[at])) {
                Bytes b = file;
                b[at] = v;
                inputs.push_back({std::string(format) + " byte " + std::to_string(at) + " = " + std::to_string(v), b});
            }
        }
    }
    // Sizes, channels and rates no file should have.
    struct Field {
        const char* name;
        const Bytes* file;
        size_t at;
        bool bigEndian;
    };
    const Field fields[] = {
        {"wav riff size", &wav, 4, false}, {"wav fmt size", &wav, 16, false}, {"wav rate", &wav, 24, false},
        {"wav data size", &wav, 40, false}, {"au header size", &au, 4, true}, {"au data size", &au, 8, true},
        {"au rate", &au, 16, true},        {"au channels", &au, 20, true},    {"8svx form size", &svx, 4, true},
    };
    for (const Field& f : fields) {
        for (uint32_t v : {0u, 1u, 3u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            Bytes b = *f.file;
            Put32(b, f.at, v, f.bigEndian);
            inputs.push_back({std::string(f.name) + " = " + std::to_string(v), b});
        }
    }
    Bytes noChannels = wav;
    noChannels[22] = noChannels[23] = 0;
    inputs.push_back({"wav without channels", noChannels});
    Bytes lb16 = {'6', '1', 'B', 'L', 16, 0, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0};
    inputs.push_back({"lb16 without channels", lb16});
    for (const char* magic : {"RIFX", "FORN", ".snc", "61BM", "\xFF\xF3\x40\xC4", ""}) {
        Bytes b = wav;
        std::memcpy(b.data(), magic, std::min<size_t>(4, std::strlen(magic) ? 4 : 0));
        if (!*magic) std::memcpy(b.data() + 8, "WAVX", 4);
        inputs.push_back({std::string("magic ") + (*magic ? magic : "WAVX"), b});
    }

    std::vector<Job> jobs;
    for (const auto& [name, bytes] : inputs) {
        jobs.emplace_back(Job{"encode, " + name, {tessor, "$IN", "$OUT", "$TS"}, bytes, ""});
        jobs.emplace_back(Job{"decode, " + name, {tessor, "-d", "$IN", "$OUT", "$SIDE"}, bytes, dir / "side.ts"});
    }
    RunAll(dir, jobs, std::chrono::seconds(30));
    ExpectWellEnded(dir, jobs, true);
}

// A damaged side stream under a valid low band: each block that cannot be read is said, the
// low band is decoded to its end.
TEST_F(Malformed, SideStreamsThroughTheDecoder) {
    const fixture::TempDir& dir = *dir_;
    const Bytes side = fixture::ReadFile(dir / "side.ts"), low = fixture::ReadFile(dir / "low.wav");
    ASSERT_GT(side.size(), 20u);
    std::vector<Job> jobs;
    for (size_t n = 0; n < side.size(); n++) {
        jobs.emplace_back(Job{"side cut at " + std::to_string(n), {tessor, "-d", "$SIDE", "$OUT", "$IN"}, Truncated(side, n),
                        dir / "low.wav"});
        Bytes flipped = side;
        flipped[n] ^= 0xFF;
        jobs.emplace_back(Job{"side byte " + std::to_string(n) + " flipped", {tessor, "-d", "$SIDE", "$OUT", "$IN"}, flipped,
                        dir / "low.wav"});
    }
    RunAll(dir, jobs, std::chrono::seconds(30));
    ExpectWellEnded(dir, jobs, true);
    for (const Job& j : jobs) EXPECT_EQ(j.status, 0) << j.name << "\n" << j.err;
}

// The Layer III parser and the interleaver: an MP3 cut at every byte of its first frames and with
// flipped header bytes, and a side stream cut at every byte.
TEST_F(Malformed, MP3sAndSideStreamsThroughTwinet) {
    const fixture::TempDir& dir = *dir_;
    const Bytes mp3 = fixture::ReadFile(dir / "low.mp3"), side = fixture::ReadFile(dir / "side.ts");
    ASSERT_GT(mp3.size(), 300u);
    std::vector<Job> jobs;
    auto add = [&](const std::string& name, const Bytes& mp3Bytes) {
        jobs.emplace_back(Job{"mp3 " + name, {twinet, "-ints", "$SIDE", "-inmp3", "$IN", "-of", "$OUT"}, mp3Bytes, dir / "side.ts"});
    };
    for (size_t n = 0; n < 300; n++) add("cut at " + std::to_string(n), Truncated(mp3, n));
    for (size_t at = 0; at < 40; at++) {
        for (unsigned char v : Damaged(mp3[at])) {
            Bytes b = mp3;
            b[at] = v;
            add("byte " + std::to_string(at) + " = " + std::to_string(v), b);
        }
    }
    Bytes notMp3(400, 0x20);
    add("of spaces", notMp3);
    for (size_t n = 0; n <= side.size(); n++)
        jobs.emplace_back(Job{"side cut at " + std::to_string(n), {twinet, "-ints", "$IN", "-inmp3", "$SIDE", "-of", "$OUT"},
                        Truncated(side, n), dir / "low.mp3"});
    RunAll(dir, jobs, std::chrono::seconds(30));
    ExpectWellEnded(dir, jobs, false);
}

}  // namespace
