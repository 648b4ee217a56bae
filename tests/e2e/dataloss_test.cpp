// Guards against losing a user's data, run as the programs: tessor refuses outputs that are its
// input or each other (by device and inode), and a full disk, an input that cannot be read in the
// middle and an output pipe nobody reads end every run with a message and exit status 1.
// Read and write errors are made by strace's fault injection on the file in question.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_fixture.h"

namespace {

using fixture::Bytes;

const std::string tessor = TESSOR_BIN;
const std::string twinet = TWINET_BIN;

struct Result {
    int status;
    std::string err;
};

// Runs cmd in dir with a time limit; exit status 124 means it did not end by itself.
Result RunIn(const fixture::TempDir& dir, const std::string& cmd, const std::string& stdoutTo = "/dev/null") {
    const std::string errFile = dir / "stderr.txt";
    Result r;
    r.status = fixture::Shell("cd " + (dir / "") + " && timeout 60 " + cmd + " >" + stdoutTo + " 2>" + errFile);
    Bytes e = fixture::ReadFile(errFile);
    r.err.assign(e.begin(), e.end());
    return r;
}

bool HaveStrace() { return fixture::Shell("strace -V >/dev/null 2>&1") == 0; }

// Runs cmd (through the shell) with its standard output on a pipe whose reading end is closed.
Result RunIntoClosedPipe(const fixture::TempDir& dir, const std::string& cmd) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    close(fds[0]);
    const std::string errFile = dir / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        // The test runner may ignore SIGPIPE itself; the programs must not depend on either.
        signal(SIGPIPE, SIG_DFL);
        if (chdir((dir / "").c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    Bytes e = fixture::ReadFile(errFile);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), std::string(e.begin(), e.end())};
}

class DataLoss : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fixture::TempDir;
        // Two seconds of stereo: enough for a few reads and writes of a stdio buffer even in MP3.
        ASSERT_EQ(fixture::Shell("cd " + (*dir_ / "") + " && sox -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 440 " +
                                 "sine 13000 pinknoise gain -n -3 && " + tessor + " in.wav low.wav side.ts 2>/dev/null && " +
                                 "lame --quiet -b 48 low.wav low.mp3 && " + twinet +
                                 " -ints side.ts -inmp3 low.mp3 -of combined.mp3 >/dev/null"),
                  0);
        input_ = fixture::ReadFile(*dir_ / "in.wav");
        ASSERT_GT(input_.size(), 60000u);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    const fixture::TempDir& dir() const { return *dir_; }

    static fixture::TempDir* dir_;
    static Bytes input_;
};
fixture::TempDir* DataLoss::dir_ = nullptr;
Bytes DataLoss::input_;

// Every spelling of "the same file": the same name, another path, a hard link, a symbolic link;
// between the input and an output and between the two outputs, which need not exist yet.
TEST_F(DataLoss, TessorRefusesAnOutputThatIsAnInputOrTheOtherOutput) {
    ASSERT_EQ(fixture::Shell("cd " + (dir() / "") + " && cp in.wav mine.wav && ln -f mine.wav hard.wav && " +
                             "ln -sf mine.wav soft.wav && cp side.ts mine.ts"),
              0);
    struct Case {
        const char* args;
        const char* message;  // after "tessor: "
        const char* mustNotExist;
    };
    const Case cases[] = {
        {"mine.wav mine.wav new.ts", "The output file \"mine.wav\" and the input file \"mine.wav\" are the same file\n", "new.ts"},
        {"mine.wav hard.wav new.ts", "The output file \"hard.wav\" and the input file \"mine.wav\" are the same file\n", "new.ts"},
        {"mine.wav new.wav soft.wav", "The Tessor file \"soft.wav\" and the input file \"mine.wav\" are the same file\n", "new.wav"},
        {"mine.wav new.wav ./mine.wav", "The Tessor file \"./mine.wav\" and the input file \"mine.wav\" are the same file\n", "new.wav"},
        {"mine.wav new.wav ../$(basename $PWD)/new.wav", "and the output file \"new.wav\" are the same file\n", "new.wav"},
        {"-d low.wav mine.ts mine.ts", "The output file \"mine.ts\" and the Tessor file \"mine.ts\" are the same file\n", ""},
        {"mine.wav new.ts new.ts", "The Tessor file \"new.ts\" and the output file \"new.ts\" are the same file\n", "new.ts"},
        {"-d hard.wav soft.wav side.ts", "The output file \"soft.wav\" and the input file \"hard.wav\" are the same file\n", ""},
    };
    const Bytes side = fixture::ReadFile(dir() / "mine.ts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = RunIn(dir(), tessor + " " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Encode"), std::string::npos) << "a driver ran";
        EXPECT_EQ(fixture::ReadFile(dir() / "mine.wav"), input_);
        EXPECT_EQ(fixture::ReadFile(dir() / "mine.ts"), side);
        if (*c.mustNotExist) {
            EXPECT_FALSE(std::filesystem::exists(dir() / c.mustNotExist));
        }
    }
    // Without a name the side stream is a standard stream, which may be redirected to the output.
    Result r = RunIn(dir(), tessor + " mine.wav new.wav", ">new.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The Tessor file \"standard output\" and the output file \"new.wav\" are the same file\n"),
              std::string::npos) << r.err;
    r = RunIn(dir(), tessor + " -d low.wav mine.ts <mine.ts");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The output file \"mine.ts\" and the Tessor file \"standard input\" are the same file\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(fixture::ReadFile(dir() / "mine.ts"), side);
    // Devices are no files to lose, and decoding may read its side stream from its input's name.
    EXPECT_EQ(RunIn(dir(), tessor + " mine.wav /dev/null /dev/null").status, 0);
}

// /dev/full fails every write; the injected ENOSPC lets the first writes through and fails the
// rest, as a disk filling up in the middle of a run does.
TEST_F(DataLoss, FullDiskFailsTheRun) {
    struct Case {
        std::string cmd;
        const char* message;
        bool needsStrace;
        const char* stdoutTo = "/dev/null";
    };
    const std::string full = "strace -o /dev/null -e trace=write -e inject=write:error=ENOSPC:when=2+ -P ";
    const Case cases[] = {
        {tessor + " in.wav /dev/full out.ts", "Couldn't write \"/dev/full\" completely\n", false},
        {tessor + " in.wav out.wav /dev/full", "Couldn't write \"/dev/full\" completely\n", false},
        {tessor + " -d low.wav /dev/full side.ts", "Couldn't write \"/dev/full\" completely\n", false},
        {twinet + " -ints side.ts -inmp3 low.mp3 -of /dev/full", "Error writing the output file!\n", false},
        {full + "out.wav " + tessor + " in.wav out.wav out.ts", "Couldn't write \"out.wav\" completely\n", true},
        {full + "out.wav " + tessor + " -d -l low.wav out.wav side.ts", "Couldn't write \"out.wav\" completely\n", true},
        // twinet writes through a 64 KiB buffer: the MP3 16 times over needs several writes. A
        // named file is written under a temporary name, standard output as it is.
        {full + "out.mp3 " + twinet + " -ints side.ts -inmp3 long.mp3 -of /dev/stdout", "Error writing the output file!\n",
         true, "out.mp3"},
    };
    ASSERT_EQ(fixture::Shell("cd " + (dir() / "") + " && for i in $(seq 16); do cat low.mp3; done >long.mp3"), 0);
    ASSERT_GT(fixture::ReadFile(dir() / "long.mp3").size(), 2u * 65536u);
    const bool strace = HaveStrace();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        if (c.needsStrace && !strace) continue;
        // strace follows a path that exists when it starts.
        for (const char* name : {"out.wav", "out.mp3"}) fixture::WriteFile(dir() / name, {});
        Result r = RunIn(dir(), c.cmd, c.stdoutTo);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (!strace) GTEST_SKIP() << "strace is missing: the disk filling up in the middle was not tried";
}

// A read error ends the data as the end of the file would; it must not pass for one.
TEST_F(DataLoss, InputUnreadableInTheMiddleFailsTheRun) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is missing";
    struct Case {
        const char* file;  // the file whose reads fail
        int firstFailing;  // the first read(2) of that file that fails
        std::string cmd;
        const char* message;
        const char* noOutput = nullptr;  // the output that the failed run must not leave
    };
    const Case cases[] = {
        {"in.wav", 4, tessor + " in.wav out.wav out.ts", "Couldn't read \"in.wav\" completely\n"},
        {"low.wav", 4, tessor + " -d low.wav out.wav side.ts", "Couldn't read \"low.wav\" completely\n"},
        {"side.ts", 2, tessor + " -d low.wav out.wav side.ts", "Couldn't read \"side.ts\" completely\n"},
        {"low.mp3", 2, twinet + " -ints side.ts -inmp3 low.mp3 -of out.mp3", "Error reading the input files!\n", "out.mp3"},
        {"side.ts", 2, twinet + " -ints side.ts -inmp3 low.mp3 -of out.mp3", "Error reading the input files!\n", "out.mp3"},
        {"combined.mp3", 2, twinet + " -inmp3 combined.mp3 -xts out.ts", "Error reading the input files!\n", "out.ts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd + " failing on " + c.file);
        if (c.noOutput) std::filesystem::remove(dir() / c.noOutput);
        Result r = RunIn(dir(), "strace -o /dev/null -e trace=read -e inject=read:error=EIO:when=" +
                                  std::to_string(c.firstFailing) + "+ -P " + c.file + " " + c.cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.noOutput) {
            EXPECT_FALSE(std::filesystem::exists(dir() / c.noOutput));
        }
    }
}

// A side stream, an output or a help text on a pipe that nobody reads: no death by SIGPIPE, a
// message and exit status 1.
TEST_F(DataLoss, ClosedPipeFailsTheRun) {
    struct Case {
        std::string cmd;
        const char* message;
    };
    const Case cases[] = {
        {tessor + " in.wav out.wav", "Couldn't write \"standard output\" completely\n"},
        {twinet + " -ints side.ts -inmp3 low.mp3 -of /dev/stdout", "Error writing the output file!\n"},
        {twinet + " -ints side.ts -inmp3 low.mp3 -of out.mp3", "Error writing the bit-rate histogram!\n"},
        {tessor + " -h", "Couldn't write the help text\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        Result r = RunIntoClosedPipe(dir(), c.cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
