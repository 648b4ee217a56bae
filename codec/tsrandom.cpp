#include "tsrandom.h"

#include <cstdint>

// Schrage's decomposition of 16807 * s mod (2^31 - 1): no product leaves 32 bits. The state is
// taken unsigned so that a seed outside 1 .. 2^31 - 2 still steps without overflow; 0 steps to
// 2^31 - 1, which then maps to itself.
int tsrandom(TsRandom* g) {
    const uint32_t s = static_cast<uint32_t>(g->random_state);
    const uint32_t hi = s / 127773u;
    const uint32_t lo = s - hi * 127773u;
    int32_t t = static_cast<int32_t>(16807u * lo - 2836u * hi);
    if (t <= 0) t = static_cast<int32_t>(static_cast<uint32_t>(t) + 2147483647u);
    g->random_state = t & 2147483647;
    return g->random_state;
}

// A proper state (1 .. 2^31 - 2) stays proper, and its steps are the plain products modulo the
// prime. Four steps at a time are then four chains, each multiplying by 16807^4 mod (2^31 - 1),
// which run side by side instead of waiting for each other. Other states step one by one.
void tsrandomRun(TsRandom* g, int* values, int n) {
    constexpr uint64_t prime = 2147483647u;
    constexpr uint64_t a1 = 16807u;
    constexpr uint64_t a4 = a1 * a1 % prime * a1 % prime * a1 % prime;
    int t = 0;
    if (g->random_state >= 1 && g->random_state < 2147483647 && n >= 4) {
        uint64_t s[4];
        s[0] = static_cast<uint64_t>(g->random_state) * a1 % prime;
        for (int i = 1; i < 4; i++) s[i] = s[i - 1] * a1 % prime;
        for (; t + 4 <= n; t += 4) {
            for (int i = 0; i < 4; i++) values[t + i] = static_cast<int>(s[i]);
            for (int i = 0; i < 4; i++) s[i] = s[i] * a4 % prime;
        }
        g->random_state = values[t - 1];
    }
    for (; t < n; t++) values[t] = tsrandom(g);
}

int tssrandom(TsRandom* g, int seed) {
    g->random_state = seed;
    return seed;
}
