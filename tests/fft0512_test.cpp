#include "fft0512.h"
#include "tessor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace {

// The packed layout of a direct DFT, summed in long double with exactly reduced angles.
std::vector<double> DirectDft(const std::vector<double>& x) {
    std::vector<double> out(512);
    for (int k = 0; k <= 256; k++) {
        long double re = 0, im = 0;
        for (int n = 0; n < 512; n++) {
            const long double a = -2.0L * std::numbers::pi_v<long double> * ((n * k) % 512) / 512.0L;
            re += x[n] * std::cos(a);
            im += x[n] * std::sin(a);
        }
        if (k == 256) {
            out[1] = static_cast<double>(re);
        } else {
            out[2 * k] = static_cast<double>(re);
            if (k > 0) out[2 * k + 1] = static_cast<double>(im);
        }
    }
    return out;
}

double MaxAbs(const std::vector<double>& v) {
    double m = 0;
    for (double e : v) m = std::max(m, std::fabs(e));
    return m;
}

TEST(Fft512, EqualsTheDirectTransform) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-32768.0, 32767.0);
    for (int trial = 0; trial < 3; trial++) {
        std::vector<double> x(512);
        for (double& e : x) e = dist(gen);
        const std::vector<double> want = DirectDft(x);
        fft512(x.data());
        const double scale = MaxAbs(want);
        for (int i = 0; i < 512; i++) ASSERT_NEAR(x[i], want[i], 1e-9 * scale) << "element " << i;
    }
}

TEST(Fft512, KnownSpectra) {
    struct Case {
        const char* name;
        double (*input)(int n);
        double (*packed)(int i);  // expected element i
    };
    const Case cases[] = {
        {"impulse", [](int n) { return n == 0 ? 1.0 : 0.0; },
         [](int i) { return i % 2 == 0 || i == 1 ? 1.0 : 0.0; }},
        {"cosine of 128 cycles", [](int n) { return std::cos(2 * std::numbers::pi * 128 * n / 512); },
         [](int i) { return i == 256 ? 256.0 : 0.0; }},
        {"Nyquist", [](int n) { return n % 2 ? -1.0 : 1.0; }, [](int i) { return i == 1 ? 512.0 : 0.0; }},
        {"constant", [](int) { return 2.0; }, [](int i) { return i == 0 ? 1024.0 : 0.0; }},
        {"zeros", [](int) { return 0.0; }, [](int) { return 0.0; }},
    };
    for (const Case& c : cases) {
        std::vector<double> x(512);
        for (int n = 0; n < 512; n++) x[n] = c.input(n);
        fft512(x.data());
        for (int i = 0; i < 512; i++) ASSERT_NEAR(x[i], c.packed(i), 1e-10) << c.name << ", element " << i;
    }
}

// A delayed impulse fixes the sign of the exponent: X[k] = e^(-2 pi i k / 512) for x[1] = 1.
TEST(Fft512, ForwardSign) {
    std::vector<double> x(512, 0.0);
    x[1] = 1.0;
    fft512(x.data());
    for (int k = 1; k < 256; k++) {
        ASSERT_NEAR(x[2 * k], std::cos(2 * std::numbers::pi * k / 512), 1e-14) << k;
        ASSERT_NEAR(x[2 * k + 1], -std::sin(2 * std::numbers::pi * k / 512), 1e-14) << k;
    }
    EXPECT_NEAR(x[1], -1.0, 1e-14);
}

// The 256-point complex transform against a direct DFT in long double, both ways: forward, and
// backward with the arrays swapped (exponent +, unscaled).
TEST(Fft256, BothDirectionsEqualTheDirectTransform) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> dist(-32768.0, 32767.0);
    for (const int sign : {-1, +1}) {
        std::vector<double> re(256), im(256);
        for (int n = 0; n < 256; n++) re[n] = dist(gen), im[n] = dist(gen);
        std::vector<double> wantRe(256), wantIm(256);
        for (int k = 0; k < 256; k++) {
            long double sr = 0, si = 0;
            for (int n = 0; n < 256; n++) {
                const long double a = sign * 2.0L * std::numbers::pi_v<long double> * ((n * k) % 256) / 256.0L;
                sr += re[n] * std::cos(a) - im[n] * std::sin(a);
                si += re[n] * std::sin(a) + im[n] * std::cos(a);
            }
            wantRe[k] = static_cast<double>(sr), wantIm[k] = static_cast<double>(si);
        }
        if (sign < 0) fft256(re.data(), im.data());
        else fft256(im.data(), re.data());
        const double scale = std::max(MaxAbs(wantRe), MaxAbs(wantIm));
        for (int k = 0; k < 256; k++) {
            ASSERT_NEAR(re[k], wantRe[k], 1e-9 * scale) << "sign " << sign << ", bin " << k;
            ASSERT_NEAR(im[k], wantIm[k], 1e-9 * scale) << "sign " << sign << ", bin " << k;
        }
    }
}

// Engines on several threads may make their first transforms at the same moment: each of them
// must see the whole twiddle table. The first transform happens once per process, so every round
// runs in a fresh child whose threads start on a table not yet built, the later ones a few
// microseconds after the first (more in each round), while it is being built. (ctest runs
// each test in a process of its own; run together with the tests above, the table is built before
// the children are made and the rounds only check that threads agree.)
TEST(Fft512, FirstTransformsOnSeveralThreadsAtOnceGiveTheSameBits) {
    constexpr int rounds = 24;
    constexpr int threads = 3;
    for (int round = 0; round < rounds; round++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<double> x(512);
            for (int n = 0; n < 512; n++) x[n] = std::sin(0.37 * n) * 20000.0 + (n % 7) * 100.0;
            std::vector<std::vector<double>> out(threads, x);
            std::atomic<int> ready{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; t++) {
                pool.emplace_back([&, t, round] {
                    ready++;
                    while (ready.load() < threads) {
                    }
                    const auto start = std::chrono::steady_clock::now();
                    const auto lag = std::chrono::nanoseconds(400 * t * (round + 1));
                    while (std::chrono::steady_clock::now() - start < lag) {
                    }
                    fft512(out[t].data());
                });
            }
            for (std::thread& t : pool) t.join();
            fft512(x.data());  // the table is complete now
            for (const std::vector<double>& o : out)
                if (std::memcmp(o.data(), x.data(), 512 * sizeof(double)) != 0) _exit(1);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "a thread transformed with a table not yet built, round " << round;
    }
}

TEST(BlackmanWindow, PeriodicAndMeanOne) {
    for (int n : {512, 384, 7}) {
        std::vector<double> w(n);
        BlackmanWindow(w.data(), n);
        double sum = 0;
        for (double e : w) sum += e;
        EXPECT_NEAR(sum / n, 1.0, 1e-14) << n;
        EXPECT_NEAR(w[0], 0.0, 1e-15) << n;
        for (int i = 1; i < n; i++) ASSERT_NEAR(w[i], w[n - i], 1e-13) << n << " " << i;  // periodic form
    }
    std::vector<double> w(512);
    BlackmanWindow(w.data(), 512);
    // The raw window's mean is 0.42, so its peak (1 at i = 256) becomes 1 / 0.42.
    EXPECT_NEAR(w[256], 1.0 / 0.42, 1e-12);
    EXPECT_NEAR(w[128], (0.42 + 0.08 * -1.0) / 0.42, 1e-12);
}

}  // namespace
