#include "tsrandom.h"

#include <cstdint>

// The one generator state of the process; it is never reset, so every decode run draws the same
// sequence.
int32_t random_state = 379960547;

// Schrage's decomposition of 16807 * s mod (2^31 - 1): no product leaves 32 bits. The state is
// taken unsigned so that a seed outside 1 .. 2^31 - 2 still steps without overflow; 0 steps to
// 2^31 - 1, which then maps to itself.
int tsrandom() {
    const uint32_t s = static_cast<uint32_t>(random_state);
    const uint32_t hi = s / 127773u;
    const uint32_t lo = s - hi * 127773u;
    int32_t t = static_cast<int32_t>(16807u * lo - 2836u * hi);
    if (t <= 0) t = static_cast<int32_t>(static_cast<uint32_t>(t) + 2147483647u);
    random_state = t & 2147483647;
    return random_state;
}

int tssrandom(int seed) {
    random_state = seed;
    return seed;
}
