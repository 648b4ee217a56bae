// The decoder's noise source: the minimal standard generator (16807 mod 2^31 - 1) with one global
// state that starts at a fixed seed, so every decode produces the same noise.
#pragma once

// Advances the state by one step and returns it (1 .. 2147483647).
int tsrandom();
// Sets the state to seed; returns seed.
int tssrandom(int seed);
