#include <cstdio>

#include "tessor.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "%s: You have to define both an input and output name.\n\tTry option \"-h\" for details.\n", argv[0]);
        return 1;
    }
    return DecodeFile(argv[1], argv[2], argc > 3 ? argv[3] : nullptr, 10) == 0 ? 0 : 1;
}
