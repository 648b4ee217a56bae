#include <cstdio>

int main(int, char** argv) {
    std::fprintf(stderr, "%s: the interleaver is not built yet\n", argv[0]);
    return 1;
}
