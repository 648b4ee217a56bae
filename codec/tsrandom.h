// The decoder's noise source: the minimal standard generator (16807 mod 2^31 - 1). Every decoder
// owns one generator, which starts at a fixed seed, so every decode produces the same noise.
#pragma once

#include <cstdint>

struct TsRandom {
    int32_t random_state = 379960547;
};

// Advances the state by one step and returns it (1 .. 2147483647).
int tsrandom(TsRandom* g);
// n steps at once: values[i] is what the (i + 1)-th of n tsrandom calls would return, and the
// state ends where they would leave it.
void tsrandomRun(TsRandom* g, int* values, int n);
// Sets the state to seed; returns seed.
int tssrandom(TsRandom* g, int seed);
