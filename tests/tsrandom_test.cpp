#include "tsrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The generator the tests drive; a new one starts at the fixed seed.
TsRandom g;
const int firstDraw = [] {
    TsRandom fresh;
    return tsrandom(&fresh);
}();

int64_t Reference(int64_t s) { return s * 16807 % 2147483647; }

TEST(Tsrandom, StartsFromTheFixedSeed) {
    EXPECT_EQ(firstDraw, 1528030898);
    EXPECT_EQ(firstDraw & 0xFFFF, 59058);
}

TEST(Tsrandom, FirstResultsFromTheInitialState) {
    ASSERT_EQ(tssrandom(&g, 379960547), 379960547);
    const int expected[3] = {1528030898, 2005851860, 1153920414};
    const int low16[3] = {59058, 57044, 28062};
    for (int i = 0; i < 3; i++) {
        const int r = tsrandom(&g);
        EXPECT_EQ(r, expected[i]) << "draw " << i;
        EXPECT_EQ(r & 0xFFFF, low16[i]) << "draw " << i;
    }
}

// Schrage's decomposition must equal the plain product modulo 2^31 - 1 everywhere, including the
// states next to multiples of 127773, where lo is 0 and t changes sign.
TEST(Tsrandom, MatchesTheProductModuloThePrime) {
    const int states[] = {1, 2, 16806, 16807, 127772, 127773, 127774, 2 * 127773, 16807 * 127773,
                          1043618065, 2147483645, 2147483646};
    for (int s : states) {
        tssrandom(&g, s);
        EXPECT_EQ(tsrandom(&g), Reference(s)) << "state " << s;
    }
    tssrandom(&g, 42);
    int64_t s = 42;
    for (int i = 0; i < 100000; i++) {
        s = Reference(s);
        ASSERT_EQ(tsrandom(&g), s) << "step " << i;
    }
}

// Runs of any length give the values and the end state of single steps, from proper seeds and
// from seeds only tssrandom can set.
TEST(Tsrandom, RunsGiveTheValuesOfSingleSteps) {
    const int seeds[] = {379960547, 1, 2147483646, 0, 2147483647, -1, INT32_MIN, 42};
    for (int seed : seeds) {
        tssrandom(&g, seed);
        std::vector<int> single(3000);
        for (int& v : single) v = tsrandom(&g);
        const int end = tsrandom(&g);
        tssrandom(&g, seed);
        std::vector<int> runs(3000);
        for (int at = 0, n = 1; at < 3000; at += n, n = n % 75 + 1) tsrandomRun(&g, runs.data() + at, std::min(n, 3000 - at));
        EXPECT_EQ(runs, single) << "seed " << seed;
        EXPECT_EQ(tsrandom(&g), end) << "seed " << seed;
    }
}

TEST(Tsrandom, FixedStates) {
    struct Case {
        int seed;
        int next;
    };
    const Case cases[] = {
        {0, 2147483647},           // only reachable by seeding
        {2147483647, 2147483647},  // and then it stays there
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tssrandom(&g, c.seed), c.seed);
        EXPECT_EQ(tsrandom(&g), c.next) << "seed " << c.seed;
        EXPECT_EQ(tsrandom(&g), 2147483647) << "seed " << c.seed;
    }
}

}  // namespace
