// Runs twinet's main on fuzzed arguments, a fuzzed first file (@0, the MP3 by intent) and a
// fuzzed second file (@3, the side stream). Every run must end with an exit status of 0 or 1, and
// no file named as an input may be harmed, whatever the arguments name as the output.
#include <cstdio>
#include <cstring>
#include <string>

#include "interleave.h"
#include "program_fuzz.h"

#define main TwinetMain
#include "../interleaver/main.cpp"
#undef main

using programfuzz::Check;

namespace {

// The input names the command line leaves in effect, found by a dry walk over the arguments.
struct Inputs {
    std::string ts, mp3;
};

Inputs InputsOf(const programfuzz::Run& run) {
    std::vector<std::vector<char>> strings;
    std::vector<char*> argv;
    for (const std::string& a : run.args) strings.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    FILE* out = stdout;
    stdout = std::fopen("/dev/null", "w");
    files = Files{};
    chkArgs(static_cast<int>(argv.size() - 1), argv.data());
    Inputs in{files.tsFile ? files.tsFile : "", files.mp3File ? files.mp3File : ""};
    std::fclose(stdout);
    stdout = out;
    files = Files{};
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    programfuzz::MakeFolder("in.mp3", "blocks.ts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    programfuzz::Run run;
    if (!programfuzz::Parse(data, size, "twinet", run)) return 0;
    const Inputs in = InputsOf(run);
    const std::string* path = programfuzz::folder().path;

    const int status = programfuzz::Call(TwinetMain, run);
    files = Files{};
    Check(status == 0 || status == 1);
    for (const std::string& name : {in.ts, in.mp3}) {
        if (name == path[0] || name == path[4]) Check(programfuzz::SameContent(path[0], run.first, run.firstSize));
        if (name == path[3]) Check(programfuzz::SameContent(path[3], run.second, run.secondSize));
    }
    return 0;
}
