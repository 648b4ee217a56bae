// Runs tessor's main on fuzzed arguments, a fuzzed input file and a fuzzed second file (standard
// input, or a side stream named @3). Every run must end with an exit status of 0 or 1, and the
// input must never be harmed, whatever the arguments name as outputs.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_fuzz.h"
#include "sndread.h"
#include "tessor.h"

#define main TessorMain
#include "../codec/main.cpp"
#undef main

using programfuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    programfuzz::MakeFolder("in.wav", "blocks.ts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    programfuzz::Run run;
    if (!programfuzz::Parse(data, size, "tessor", run)) return 0;
    // A long delay only asks for memory (two lines of that many samples); not what this looks for.
    for (size_t i = 1; i + 1 < run.args.size(); i++)
        if (run.args[i] == "-D" && std::strtol(run.args[i + 1].c_str(), nullptr, 10) > 100000) return 0;

    const int status = programfuzz::Call(TessorMain, run);
    Check(status == 0 || status == 1);
    Check(programfuzz::SameContent(programfuzz::folder().path[0], run.first, run.firstSize));
    return 0;
}
