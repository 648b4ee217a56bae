#include "filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

// The filters the tests drive; each test clears what it uses.
DecimationState dec;
InterpolatorState interp;
EightBandState bank;
LpFilterState lp;

constexpr double pi = std::numbers::pi;

// |H(f)| of an FIR, f a fraction of its sample rate.
double Gain(const std::vector<double>& h, double f) {
    std::complex<double> s = 0;
    for (size_t n = 0; n < h.size(); n++) s += h[n] * std::polar(1.0, -2 * pi * f * static_cast<double>(n));
    return std::abs(s);
}

double Db(double gain) { return 20 * std::log10(gain); }

// Band edges are given to 0.001 of the sample rate; they are tested one unit of that further out.
constexpr double edgeMargin = 0.001;

// The frequency between lo and hi where the gain falls through `db` (the gain falling there).
double Crossing(const std::vector<double>& h, double db, double lo, double hi) {
    for (int i = 0; i < 60; i++) {
        const double mid = (lo + hi) / 2;
        (Db(Gain(h, mid)) > db ? lo : hi) = mid;
    }
    return lo;
}

// The largest deviation from `ref` dB over [lo, hi] and the largest gain over it.
struct Band {
    double maxDeviation;
    double maxDb;
};
Band Scan(const std::vector<double>& h, double lo, double hi, double ref = 0.0) {
    Band b{0.0, -1000.0};
    const int steps = 2000;
    for (int i = 0; i <= steps; i++) {
        const double d = Db(Gain(h, lo + (hi - lo) * i / steps)) - ref;
        b.maxDeviation = std::max(b.maxDeviation, std::fabs(d));
        b.maxDb = std::max(b.maxDb, d);
    }
    return b;
}

// Amplitude of the sinusoid of frequency f (cycles per sample) in y, by projection over whole
// cycles of y.
double Amplitude(const std::vector<double>& y, double f) {
    double c = 0, s = 0;
    for (size_t n = 0; n < y.size(); n++) {
        c += y[n] * std::cos(2 * pi * f * static_cast<double>(n));
        s += y[n] * std::sin(2 * pi * f * static_cast<double>(n));
    }
    return 2 * std::hypot(c, s) / static_cast<double>(y.size());
}

double Rms(const std::vector<double>& y) {
    double e = 0;
    for (double v : y) e += v * v;
    return std::sqrt(e / static_cast<double>(y.size()));
}

std::vector<double> Unfold(const double* half, int taps) {
    std::vector<double> h(taps);
    for (int k = 0; k < taps; k++) h[k] = half[k <= taps / 2 ? k : taps - 1 - k];
    return h;
}

// ---------------------------------------------------------------- clipping and rounding

TEST(ClipAndRound, OneRule) {
    struct Case {
        double y;
        double clipped;
        int rounded;
    };
    const Case cases[] = {
        {32767.5, 32767, 32767},      {32767.0, 32767, 32767},     {32766.9, 32766.9, 32767},
        {32766.4, 32766.4, 32766},    {1e300, 32767, 32767},       {-32767.0, -32768, -32768},
        {-32766.9, -32766.9, -32767}, {-32766.5, -32766.5, -32766}, {-40000.0, -32768, -32768},
        {0.5, 0.5, 1},                {-0.5, -0.5, 0},             {-1.5, -1.5, -1},
        {2.5, 2.5, 3},                {-0.2, -0.2, 0},             {0.0, 0.0, 0},
        {NAN, -32768, -32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipSample(c.y), c.clipped) << c.y;
        EXPECT_EQ(RoundSample(c.y), c.rounded) << c.y;
    }
    // A run rounds every value as RoundSample does: the cases, the largest double below one half
    // (which rounds up, its sum with 0.5 rounding to 1), infinities and noise over the whole range,
    // in runs longer than the pieces it takes at once.
    std::vector<double> y;
    for (const Case& c : cases) y.push_back(c.y);
    for (double v : {0.49999999999999994, -0.49999999999999994, double(INFINITY), -double(INFINITY), -1e300}) y.push_back(v);
    std::mt19937 gen(6);
    std::uniform_real_distribution<double> dist(-40000.0, 40000.0);
    while (y.size() < 1000) y.push_back(dist(gen));
    for (int n : {1, 7, 255, 256, 257, 1000}) {
        std::vector<int16_t> out(n);
        RoundSamples(n, y.data(), out.data());
        for (int t = 0; t < n; t++) ASSERT_EQ(out[t], RoundSample(y[t])) << n << " values, " << y[t];
    }
}

// ---------------------------------------------------------------- decimation

// Runs n input frames of one channel through the decimator; returns the low band and the energies.
struct Decimated {
    std::vector<double> low, energy;
};
Decimated Decimate(const std::vector<double>& in) {
    ClearDecimationFilter(&dec);
    Decimated d;
    for (size_t n = 0; n + 1 < in.size(); n += 2) {
        double x[1] = {in[n]};
        EXPECT_EQ(DecimationFilterStore(&dec, 1, x), 1);
        EXPECT_EQ(x[0], in[n]);
        x[0] = in[n + 1];
        d.energy.push_back(DecimationFilter(&dec, 1, x));
        d.low.push_back(x[0]);
    }
    return d;
}

TEST(DecimationFilter, ConstantAndAlternating) {
    EXPECT_EQ(ClearDecimationFilter(&dec), 168);
    std::vector<double> constant(400, 1000.0), alternating(400);
    for (int n = 0; n < 400; n++) alternating[n] = n % 2 ? -1000.0 : 1000.0;
    const Decimated c = Decimate(constant), a = Decimate(alternating);
    for (int n = 84; n < 200; n++) {
        EXPECT_NEAR(c.low[n], 1000.0, 0.001) << n;
        EXPECT_LT(c.energy[n], 1e-5) << n;
        EXPECT_NEAR(a.low[n], 0.0, 0.001) << n;
        EXPECT_NEAR(a.energy[n], 2e6, 10.0) << n;  // 1000^2, doubled for one channel
    }
}

// The taps come back from the filter itself: an impulse stored as the first of a pair meets the
// even window positions (coeffD, newest first), one stored as the second meets the centre.
std::vector<double> MeasuredDecimatorTaps() {
    std::vector<double> h(167, 0.0);
    const double height = 10000.0;
    for (int second = 0; second < 2; second++) {
        std::vector<double> in(400, 0.0);
        in[second] = height;
        const Decimated d = Decimate(in);
        for (size_t m = 0; m < d.low.size(); m++) {
            // output m sees the impulse at window position 166 + second - 2m
            const int pos = 166 + second - 2 * static_cast<int>(m);
            if (pos >= 0 && pos < 167) {
                h[pos] = d.low[m] / height;
            } else {
                EXPECT_EQ(d.low[m], 0.0) << m;  // the newest sample and those gone from the line
            }
            // what is not low band is removed: high = impulse - low at the centre, -low elsewhere
            const double high = (pos == 83 ? height : 0.0) - d.low[m];
            EXPECT_NEAR(d.energy[m], 2 * high * high, 1e-6 * height * height) << m;
        }
    }
    return h;
}

TEST(DecimationFilter, ImpulseAndResponse) {
    const std::vector<double> h = MeasuredDecimatorTaps();
    EXPECT_EQ(h[83], 0.5);
    for (int k = 0; k < 84; k++) {
        EXPECT_NEAR(h[2 * k], coeffD[k], 1e-15) << k;
        EXPECT_EQ(coeffD[k], coeffD[83 - k]) << k;
        EXPECT_EQ(std::ldexp(coeffD[k], 24), std::round(std::ldexp(coeffD[k], 24))) << k;
    }
    for (int k = 0; k < 83; k++) {
        if (2 * k + 1 != 83) {
            EXPECT_EQ(h[2 * k + 1], 0.0) << 2 * k + 1;
        }
    }
    double sum = 0;
    for (double c : coeffD) sum += c;
    EXPECT_NEAR(sum, 0.49999905, 5e-9);
    EXPECT_NEAR(Gain(h, 0.0), 1.0, 2e-6);
    EXPECT_LT(Scan(h, 0.0, 0.232 - edgeMargin).maxDeviation, 0.01);
    EXPECT_NEAR(Db(Gain(h, 0.25)), -6.02, 0.01);
    EXPECT_LT(Scan(h, 0.271 + edgeMargin, 0.5).maxDb, -80.0);
}

// ---------------------------------------------------------------- interpolation

struct Interpolator {
    const char* name;
    int (*clear)(InterpolatorState*);
    int (*filter)(InterpolatorState*, int, double*, int);
    double sign;  // of every phase 0 output
    int (*run)(InterpolatorState*, int, int, const double*, double*);
};
const Interpolator interpolators[] = {
    {"InterpolationFilter", ClearInterpolationFilter, InterpolationFilter, 1.0, InterpolationRun},
    {"UpperHalfIntFilter", ClearUpperHalfIntFilter, UpperHalfIntFilter, -1.0, UpperHalfIntRun},
};

// Output pairs (phase 0, phase 1) for a mono input at the low rate.
std::vector<double> Interpolate(const Interpolator& f, const std::vector<double>& in) {
    EXPECT_EQ(f.clear(&interp), 68);
    std::vector<double> out;
    for (double v : in) {
        double x[1] = {v};
        EXPECT_EQ(f.filter(&interp, 1, x, 0), 1);
        out.push_back(x[0]);
        x[0] = 12345.0;  // phase 1 must overwrite it
        EXPECT_EQ(f.filter(&interp, 1, x, 1), 1);
        out.push_back(x[0]);
    }
    return out;
}

TEST(InterpolationFilter, ImpulseComesBack67SamplesLate) {
    for (const Interpolator& f : interpolators) {
        std::vector<double> in(100, 0.0);
        in[0] = 32767.0;
        const std::vector<double> out = Interpolate(f, in);
        for (int pair = 0; pair < 100; pair++) {
            const double phase0 = pair < 68 ? f.sign * coeffI[67 - pair] * 32767.0 : 0.0;
            EXPECT_EQ(out[2 * pair], phase0) << f.name << " pair " << pair;
            EXPECT_EQ(out[2 * pair + 1], pair == 33 ? 32767.0 : 0.0) << f.name << " pair " << pair;
        }
    }
}

TEST(InterpolationFilter, PrototypeResponse) {
    std::vector<double> in(80, 0.0);
    in[0] = 1.0;
    const std::vector<double> h = Interpolate(interpolators[0], in);
    double sum = 0;
    for (int k = 0; k < 68; k++) {
        EXPECT_EQ(coeffI[k], coeffI[67 - k]) << k;
        sum += coeffI[k];
    }
    EXPECT_NEAR(sum, 0.9999988, 5e-8);
    EXPECT_NEAR(Gain(h, 0.0), 2.0, 1e-5);
    EXPECT_LT(Scan(h, 0.0, 0.229 - edgeMargin, Db(2.0)).maxDeviation, 0.01);
    EXPECT_NEAR(Db(Gain(h, 0.25) / 2.0), -6.02, 0.01);
    EXPECT_LT(Scan(h, 0.274 + edgeMargin, 0.5, Db(2.0)).maxDb, -80.0);
}

// Phase 0 outputs are clipped, the stored samples (phase 1) are not; the upper-half filter turns
// a constant into (-c, c) pairs.
TEST(InterpolationFilter, ConstantsAndClipping) {
    struct Case {
        int filter;
        double input;
        double phase0, phase1;
        double tolerance;
    };
    const Case cases[] = {
        {0, 1000.0, 1000.0, 1000.0, 0.005},    {1, 1000.0, -1000.0, 1000.0, 0.005},
        {0, 40000.0, 32767.0, 40000.0, 0.0},   {0, -40000.0, -32768.0, -40000.0, 0.0},
        {1, 40000.0, -32768.0, 40000.0, 0.0},  {1, -40000.0, 32767.0, -40000.0, 0.0},
        {0, 32767.5 / 0.9999988, 32767.0, 32767.5 / 0.9999988, 0.0},
    };
    for (const Case& c : cases) {
        const Interpolator& f = interpolators[c.filter];
        const std::vector<double> out = Interpolate(f, std::vector<double>(150, c.input));
        for (int pair = 70; pair < 150; pair++) {
            ASSERT_NEAR(out[2 * pair], c.phase0, c.tolerance) << f.name << " " << c.input;
            ASSERT_NEAR(out[2 * pair + 1], c.phase1, c.tolerance) << f.name << " " << c.input;
        }
    }
}

// Runs of every length up to the longest, back to back and between single calls, give the bits of
// the single calls, mono and stereo, with values past the clip limits and lines wrapped many times.
TEST(InterpolationFilter, RunsGiveTheBitsOfSingleCalls) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> dist(-40000.0, 40000.0);
    for (const Interpolator& f : interpolators) {
        for (int ch = 1; ch <= 2; ch++) {
            std::vector<double> in(5000 * ch);  // interleaved frames
            for (double& v : in) v = dist(gen);
            f.clear(&interp);
            std::vector<double> single;  // interleaved output frames
            for (size_t at = 0; at < in.size(); at += ch) {
                for (int phase = 0; phase < 2; phase++) {
                    double x[2] = {in[at], in[at + ch - 1]};
                    f.filter(&interp, ch, x, phase);
                    single.insert(single.end(), x, x + ch);
                }
            }
            f.clear(&interp);
            std::vector<double> runs;
            const int frames = static_cast<int>(in.size()) / ch;
            int length = 1;
            for (int at = 0, count = 0; at < frames; count++) {
                if (count % 5 == 4) {  // now and then a frame by single calls
                    for (int phase = 0; phase < 2; phase++) {
                        double x[2] = {in[at * ch], in[at * ch + ch - 1]};
                        f.filter(&interp, ch, x, phase);
                        runs.insert(runs.end(), x, x + ch);
                    }
                    at++;
                    continue;
                }
                const int m = std::min(length, frames - at);
                std::vector<double> x(ch * m), y(2 * ch * m);
                for (int t = 0; t < m; t++)
                    for (int c = 0; c < ch; c++) x[c * m + t] = in[(at + t) * ch + c];
                EXPECT_EQ(f.run(&interp, ch, m, x.data(), y.data()), ch);
                for (int o = 0; o < 2 * m; o++)
                    for (int c = 0; c < ch; c++) runs.push_back(y[c * 2 * m + o % 2 * m + o / 2]);
                at += m;
                length = length % interpolationRunMax + 1;
            }
            ASSERT_EQ(runs.size(), single.size());
            for (size_t i = 0; i < runs.size(); i++) ASSERT_EQ(runs[i], single[i]) << f.name << ", " << ch << " channels, value " << i;
        }
    }
}

// The two bands of a doubling decoder through one sum are the two interpolators' outputs added, to
// within the rounding of the last bits; every phase 1 output, and every phase 0 output for which
// either interpolator clips, exactly. Runs of every length, mono and stereo, quiet and loud bands.
TEST(BandPair, IsTheTwoInterpolatorsAdded) {
    struct Case {
        const char* name;
        double low, upper;  // largest input magnitudes
        bool same;          // the upper band is the low band: their difference is silence
    };
    const Case cases[] = {
        {"quiet", 8000.0, 2000.0, false},
        {"low band to the clip", 33000.0, 3000.0, false},
        {"upper band to the clip", 9000.0, 34000.0, false},
        {"both past it", 40000.0, 40000.0, false},
        {"both past it, alike", 40000.0, 40000.0, true},
    };
    std::mt19937 gen(7);
    for (const Case& k : cases) {
        for (int ch = 1; ch <= 2; ch++) {
            std::uniform_real_distribution<double> low(-k.low, k.low), upper(-k.upper, k.upper);
            static BandPairState pair;
            static InterpolatorState apart[2];
            ASSERT_EQ(ClearBandPair(&pair), 68);
            ClearInterpolationFilter(&apart[0]);
            ClearUpperHalfIntFilter(&apart[1]);
            int clipped = 0, differing = 0;
            for (int run = 0, length = 1; run < 300; run++, length = length % interpolationRunMax + 1) {
                std::vector<double> x(ch * length), u(ch * length);
                for (int i = 0; i < ch * length; i++) {
                    // loud stretches now and then, quiet ones between
                    const double scale = run % 7 < 2 ? 1.0 : 0.3;
                    x[i] = scale * low(gen);
                    u[i] = k.same ? x[i] : scale * upper(gen);
                }
                std::vector<double> y(2 * ch * length), yl(2 * ch * length), yu(2 * ch * length);
                EXPECT_EQ(BandPairRun(&pair, ch, length, x.data(), u.data(), y.data()), ch);
                InterpolationRun(&apart[0], ch, length, x.data(), yl.data());
                UpperHalfIntRun(&apart[1], ch, length, u.data(), yu.data());
                for (int i = 0; i < 2 * ch * length; i++) {
                    const double added = yl[i] + yu[i];
                    const bool phase0 = i % (2 * length) < length;
                    const bool clip = phase0 && (std::fabs(yl[i]) >= 32767.0 || std::fabs(yu[i]) >= 32767.0);
                    clipped += clip;
                    differing += y[i] != added;
                    if (!phase0 || clip) {
                        ASSERT_EQ(y[i], added) << k.name << ", " << ch << " channels, run " << run << ", value " << i;
                    } else {
                        ASSERT_NEAR(y[i], added, 1e-9 * (std::fabs(yl[i]) + std::fabs(yu[i]) + 1.0))
                            << k.name << ", " << ch << " channels, run " << run << ", value " << i;
                    }
                }
            }
            if (k.low > 32767.0 || k.upper > 32767.0) {
                EXPECT_GT(clipped, 0) << k.name;
            } else {
                EXPECT_GT(differing, 0) << k.name << ": no sum was taken at once";
            }
        }
    }
}

// ---------------------------------------------------------------- runs of the encoder's filters

// Runs of every length up to the longest, back to back and between single calls, give the bits
// of the single calls (outputs and energies), mono and stereo, with the lines wrapped many times:
// the decimator (a pair of frames an output) and the low-pass with its delay-only row and real
// ones (a frame an output; row 0 removes so much of the noise that energies saturate).
TEST(FilterRuns, GiveTheBitsOfSingleCalls) {
    struct Case {
        const char* name;
        int row;     // low-pass row; -2: the decimator
        int frames;  // input frames an output
        int runMax;
    };
    const Case cases[] = {
        {"decimation", -2, 2, decimationRunMax}, {"low-pass delay only", -1, 1, lpRunMax},
        {"low-pass row 0", 0, 1, lpRunMax},     {"low-pass row 5", 5, 1, lpRunMax},
        {"low-pass row 7", 7, 1, lpRunMax},
    };
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-60000.0, 60000.0);
    for (const Case& k : cases) {
        const bool decimation = k.row == -2;
        auto clear = [&] { decimation ? ClearDecimationFilter(&dec) : ClearLpFilter(&lp, k.row); };
        // One output from the frames at f (interleaved, ch values each).
        auto single = [&](int ch, const double* f, std::vector<double>& out, std::vector<double>& energy) {
            double x[2] = {f[0], f[ch - 1]};
            if (decimation) {
                DecimationFilterStore(&dec, ch, x);
                x[0] = f[ch];
                x[1] = f[2 * ch - 1];
                energy.push_back(DecimationFilter(&dec, ch, x));
            } else {
                energy.push_back(LpFilter(&lp, ch, x));
            }
            out.insert(out.end(), x, x + ch);
        };
        for (int ch = 1; ch <= 2; ch++) {
            SCOPED_TRACE(std::string(k.name) + (ch == 1 ? ", mono" : ", stereo"));
            const int outputs = 5000;
            std::vector<double> in(outputs * k.frames * ch);  // interleaved frames
            for (double& v : in) v = dist(gen);
            clear();
            std::vector<double> single1, singleEnergy;
            for (int o = 0; o < outputs; o++) single(ch, &in[o * k.frames * ch], single1, singleEnergy);
            clear();
            std::vector<double> runs, runsEnergy;
            int length = 1;
            for (int at = 0, count = 0; at < outputs; count++) {
                if (count % 5 == 4) {  // now and then an output by single calls
                    single(ch, &in[at * k.frames * ch], runs, runsEnergy);
                    at++;
                    continue;
                }
                const int m = std::min(length, outputs - at);
                const int n = m * k.frames;
                std::vector<double> x(ch * n), y(ch * m), e(m);
                for (int f = 0; f < n; f++)
                    for (int c = 0; c < ch; c++) x[c * n + f] = in[(at * k.frames + f) * ch + c];
                if (decimation) {
                    DecimationRun(&dec, ch, m, x.data(), y.data(), e.data());
                } else {
                    LpFilterRun(&lp, ch, m, x.data(), y.data(), e.data());
                }
                for (int t = 0; t < m; t++) {
                    for (int c = 0; c < ch; c++) runs.push_back(y[c * m + t]);
                    runsEnergy.push_back(e[t]);
                }
                at += m;
                length = length % k.runMax + 1;
            }
            ASSERT_EQ(runs.size(), single1.size());
            for (size_t i = 0; i < runs.size(); i++) ASSERT_EQ(runs[i], single1[i]) << "value " << i;
            EXPECT_EQ(runsEnergy, singleEnergy);
            if (k.row == 0) {
                EXPECT_NE(std::count(singleEnergy.begin(), singleEnergy.end(), 2147483647.0), 0);
            }
        }
    }
}

// ---------------------------------------------------------------- channels

// Every filter treats its channels alike: a stereo run with the same signal on both channels gives
// the mono outputs on each, and the mono energy is doubled onto the stereo scale.
TEST(Filters, MonoIsStereoChannelZero) {
    struct Case {
        const char* name;
        void (*clear)();
        double (*run)(int ch, double* x, int n);  // one call for input frame n; returns its energy
    };
    const Case cases[] = {
        {"decimation", [] { ClearDecimationFilter(&dec); },
         [](int ch, double* x, int n) { return n % 2 ? DecimationFilter(&dec, ch, x) : (DecimationFilterStore(&dec, ch, x), 0.0); }},
        {"interpolation", [] { ClearInterpolationFilter(&interp); },
         [](int ch, double* x, int n) { return InterpolationFilter(&interp, ch, x, n % 2), 0.0; }},
        {"upper half", [] { ClearUpperHalfIntFilter(&interp); },
         [](int ch, double* x, int n) { return UpperHalfIntFilter(&interp, ch, x, n % 2), 0.0; }},
        {"low-pass", [] { ClearLpFilter(&lp, 3); }, [](int ch, double* x, int) { return LpFilter(&lp, ch, x); }},
    };
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> dist(-20000.0, 20000.0);
    std::vector<double> in(600);
    for (double& v : in) v = dist(gen);
    for (const Case& c : cases) {
        std::vector<double> mono, monoEnergy;
        c.clear();
        for (int n = 0; n < 600; n++) {
            double x[1] = {in[n]};
            monoEnergy.push_back(c.run(1, x, n));
            mono.push_back(x[0]);
        }
        c.clear();
        for (int n = 0; n < 600; n++) {
            double x[2] = {in[n], in[n]};
            const double e = c.run(2, x, n);
            ASSERT_EQ(x[0], mono[n]) << c.name << " " << n;
            ASSERT_EQ(x[1], mono[n]) << c.name << " " << n;
            ASSERT_EQ(e, monoEnergy[n]) << c.name << " " << n;
        }
    }
}

// ---------------------------------------------------------------- eight-band bank

std::vector<std::array<double, 8>> Bank(const std::vector<double>& in) {
    EXPECT_EQ(ClearEightBandFilter(&bank), 64);
    std::vector<std::array<double, 8>> out;
    for (double v : in) {
        std::array<double, 8> b{};
        b[0] = v;
        EightBandFilter(&bank, b.data());
        out.push_back(b);
    }
    return out;
}

TEST(EightBandFilter, ConstantAndAlternatingSettle) {
    struct Case {
        const char* name;
        double sign;  // of odd input samples
        double bands[8];
    };
    const Case cases[] = {
        {"constant", 1.0, {998.58, 0.68, 0, 0.48, 0, 0, 0, 0.26}},
        {"alternating", -1.0, {0.26, 0, 0, 0, 0.48, 0, 0.68, 998.58}},
    };
    for (const Case& c : cases) {
        std::vector<double> in(400);
        for (int n = 0; n < 400; n++) in[n] = n % 2 ? 1000.0 * c.sign : 1000.0;
        const auto out = Bank(in);
        for (int n = 300; n < 400; n++) {
            for (int b = 0; b < 8; b++) {
                const double tolerance = c.bands[b] == 0 ? 0.001 : 0.005;
                ASSERT_NEAR(std::fabs(out[n][b]), c.bands[b], tolerance) << c.name << " n " << n << " band " << b;
            }
        }
    }
}

// Complementary pairs at every level: the bands add up to the input exactly 100 samples late.
TEST(EightBandFilter, BandsSumToTheInput100SamplesLate) {
    std::vector<double> impulse(300, 0.0);
    impulse[0] = 30000.0;
    const auto out = Bank(impulse);
    for (int n = 0; n < 300; n++) {
        double sum = 0;
        for (int b = 0; b < 8; b++) {
            sum += out[n][b];
            if (n == 100) EXPECT_NEAR(out[n][b], 3750.0, 1e-9) << "band " << b;
            else ASSERT_LT(std::fabs(out[n][b]), 3750.0) << "n " << n << " band " << b;
        }
        ASSERT_NEAR(sum, n == 100 ? 30000.0 : 0.0, 1e-9) << n;
    }

    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-3000.0, 3000.0);
    std::vector<double> noise(2000);
    for (double& v : noise) v = dist(gen);
    const auto bands = Bank(noise);
    for (int n = 0; n < 2000; n++) {
        double sum = 0;
        for (double v : bands[n]) sum += v;
        ASSERT_NEAR(sum, n >= 100 ? noise[n - 100] : 0.0, 1e-9) << n;
    }
}

// A sine in the middle of band b comes out of band b and is kept out of the others.
TEST(EightBandFilter, EachBandCarriesItsSixteenth) {
    for (int band = 0; band < 8; band++) {
        const double f = (band + 0.5) / 16.0;
        std::vector<double> in(2400);
        for (int n = 0; n < 2400; n++) in[n] = 10000.0 * std::sin(2 * pi * f * n);
        const auto out = Bank(in);
        for (int b = 0; b < 8; b++) {
            std::vector<double> y;
            for (int n = 400; n < 2400; n++) y.push_back(out[n][b]);
            if (b == band) EXPECT_NEAR(Amplitude(y, f), 10000.0, 150.0) << "band " << band;
            else EXPECT_LT(Amplitude(y, f), 100.0) << "sine in band " << band << ", seen in band " << b;
        }
    }
}

// The bands handed out are clipped; the lines keep the unclipped values for the next level.
TEST(EightBandFilter, ClipsOnlyWhatItHandsOut) {
    const auto small = Bank(std::vector<double>(400, 1000.0));
    const auto large = Bank(std::vector<double>(400, 40000.0));
    EXPECT_EQ(large[399][0], 32767.0);
    for (int b = 1; b < 8; b++) EXPECT_NEAR(large[399][b], 40.0 * small[399][b], 1e-9) << b;
    const auto negative = Bank(std::vector<double>(400, -40000.0));
    EXPECT_EQ(negative[399][0], -32768.0);
}

// Runs of every length up to the longest, back to back, give the bits of sample-by-sample calls;
// the input reaches past the clip limits, and the runs wrap the lines many times.
TEST(EightBandFilter, RunsGiveTheBitsOfSingleSamples) {
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> dist(-45000.0, 45000.0);
    std::vector<double> in(6000);
    for (double& v : in) v = dist(gen);
    const auto single = Bank(in);
    ClearEightBandFilter(&bank);
    int n = 1;
    for (size_t at = 0; at < in.size(); at += n, n = n % bankRunMax + 1) {
        const int m = std::min<int>(n, static_cast<int>(in.size() - at));
        std::vector<double> out(8 * m);
        EightBandRun(&bank, m, in.data() + at, out.data());
        for (int t = 0; t < m; t++) {
            for (int b = 0; b < 8; b++) {
                ASSERT_EQ(out[b * m + t], single[at + t][b]) << "run of " << m << ", sample " << at + t << ", band " << b;
            }
        }
    }
}

// Runs that want only some bands write those bands with the bits of the full bank, whatever the
// wanted set does from run to run, and leave the bank where the full runs leave it: a band left
// out for a while comes back exact. The sets: the one band of a last-level pair, both bands of a
// pair, nothing, and sets that change every run.
TEST(EightBandFilter, RunsOfSomeBandsGiveTheirBits) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> dist(-45000.0, 45000.0);
    std::vector<double> in(3000);
    for (double& v : in) v = dist(gen);
    const auto single = Bank(in);
    struct Case {
        unsigned first, change;  // the set of the first run, and what each next run flips
    };
    const Case cases[] = {{0x01, 0}, {0x03, 0}, {0xC0, 0}, {0x00, 0}, {0x01, 0xFF}, {0x5A, 0x33}, {0x80, 0x81}};
    for (const Case& c : cases) {
        ClearEightBandFilter(&bank);
        unsigned wanted = c.first;
        int n = 1;
        for (size_t at = 0; at < in.size(); at += n, n = n % bankRunMax + 1, wanted ^= c.change) {
            const int m = std::min<int>(n, static_cast<int>(in.size() - at));
            std::vector<double> out(8 * m);
            EightBandRun(&bank, m, in.data() + at, out.data(), wanted);
            for (int b = 0; b < 8; b++) {
                if (!(wanted & (1u << b))) continue;
                for (int t = 0; t < m; t++)
                    ASSERT_EQ(out[b * m + t], single[at + t][b])
                        << "set " << c.first << "/" << c.change << ", sample " << at + t << ", band " << b;
            }
        }
    }
}

TEST(EightBandFilter, Tables) {
    struct Case {
        const double* taps;
        int count;
        double sum;
        double flat, flatTo, stopFrom;  // flat within `flat` dB up to flatTo, 40 dB down from stopFrom
    };
    const Case cases[] = {
        {coeffH1.data(), 32, 0.4997415, 0.1, 0.227, 0.273},
        {coeffH2.data(), 16, 0.4995221, 0.1, 0.204, 0.297},
        {coeffH3.data(), 8, 0.4993173, 0.1, 0.160, 0.341},
    };
    for (const Case& c : cases) {
        std::vector<double> h(2 * c.count - 1, 0.0);
        double sum = 0;
        for (int k = 0; k < c.count; k++) {
            EXPECT_EQ(c.taps[k], c.taps[c.count - 1 - k]) << c.count << " " << k;
            h[2 * k] = c.taps[k];
            sum += c.taps[k];
        }
        h[c.count - 1] = 0.5;
        EXPECT_NEAR(sum, c.sum, 5e-8) << c.count;
        EXPECT_LT(Scan(h, 0.0, c.flatTo - edgeMargin).maxDeviation, c.flat) << c.count;
        EXPECT_NEAR(Db(Gain(h, 0.25)), -6.02, 0.01) << c.count;
        EXPECT_LT(Scan(h, c.stopFrom + edgeMargin, 0.5).maxDb, -40.0) << c.count;
    }
    const int gray[8] = {0, 1, 3, 2, 7, 6, 4, 5};
    for (int t = 0; t < 8; t++) EXPECT_EQ(order[t], gray[t]);
}

// ---------------------------------------------------------------- converters to 32000 Hz
//
// The converters cannot be reset: each test below drives a new one from its start with one
// scripted input.

struct Tone {
    double frequency, amplitude;  // Hz (0: a constant)
};

// Feeds frames [from, to) of the two tones at rate fs; collects the outputs.
template <class State>
void Feed(int (*convert)(State*, int, double*), State* state, long from, long to, double fs, const Tone (&tone)[2],
          long& outputs, std::vector<double> (&y)[2]) {
    for (long n = from; n < to; n++) {
        double x[2];
        for (int c = 0; c < 2; c++) {
            x[c] = tone[c].frequency == 0 ? tone[c].amplitude
                                          : tone[c].amplitude * std::sin(2 * pi * tone[c].frequency * n / fs);
        }
        if (convert(state, 2, x)) {
            outputs++;
            y[0].push_back(x[0]);
            y[1].push_back(x[1]);
        }
    }
}

TEST(Resample48to32, CallsCountsAndResponse) {
    Resample48State r48;
    const int pattern[6] = {0, 1, 1, 0, 1, 1};
    long outputs = 0;
    for (int n = 0; n < 6; n++) {
        double x[2] = {1000.0, 1000.0};
        const int r = Resample48to32(&r48, 2, x);
        EXPECT_EQ(r, pattern[n]) << n;
        outputs += r;
    }
    std::vector<double> y[2];
    const Tone constant[2] = {{0, 1000.0}, {0, 1000.0}};
    Feed(Resample48to32, &r48, 6, 600, 48000, constant, outputs, y);
    for (int c = 0; c < 2; c++) {
        for (size_t m = 100; m < y[c].size(); m++) ASSERT_NEAR(y[c][m], 1000.0, 0.02) << c << " " << m;
    }

    // 1 kHz on channel 0, 20 kHz (aliased to 12 kHz if it got through) on channel 1.
    const Tone tones[2] = {{1000.0, 10000.0}, {20000.0, 10000.0}};
    Feed(Resample48to32, &r48, 600, 9600, 48000, tones, outputs, y);
    y[0].assign(y[0].end() - 3200, y[0].end());
    y[1].assign(y[1].end() - 3200, y[1].end());
    EXPECT_NEAR(Amplitude(y[0], 1000.0 / 32000.0), 10000.0, 10.0);
    EXPECT_LT(Db(std::sqrt(2.0) * Rms(y[1]) / 10000.0), -90.0);

    Feed(Resample48to32, &r48, 9600, 48000, 48000, tones, outputs, y);
    EXPECT_EQ(outputs, 32000);
}

TEST(Resample44to32, CallsCountsAndResponse) {
    Resample44State r44;
    const int pattern[4] = {0, 1, 1, 0};
    long outputs = 0;
    for (int n = 0; n < 4; n++) {
        double x[2] = {1000.0, 1000.0};
        const int r = Resample44to32(&r44, 2, x);
        EXPECT_EQ(r, pattern[n]) << n;
        outputs += r;
    }
    std::vector<double> y[2];
    const Tone constant[2] = {{0, 1000.0}, {0, 1000.0}};
    Feed(Resample44to32, &r44, 4, 600, 44100, constant, outputs, y);
    for (int c = 0; c < 2; c++) {
        for (size_t m = 100; m < y[c].size(); m++) ASSERT_NEAR(y[c][m], 1000.0, 0.02) << c << " " << m;
    }

    const Tone tones[2] = {{1000.0, 10000.0}, {20000.0, 10000.0}};
    Feed(Resample44to32, &r44, 600, 9600, 44100, tones, outputs, y);
    y[0].assign(y[0].end() - 3200, y[0].end());
    y[1].assign(y[1].end() - 3200, y[1].end());
    EXPECT_NEAR(Amplitude(y[0], 1000.0 / 32000.0), 10000.0, 10.0);
    EXPECT_LT(Db(std::sqrt(2.0) * Rms(y[1]) / 10000.0), -90.0);

    struct Checkpoint {
        long frames, outputs;
    };
    const Checkpoint checkpoints[] = {{44100, 31999}, {88200, 63999}, {441000, 320000}, {2646000, 1920000}};
    long fed = 9600;
    for (const Checkpoint& c : checkpoints) {
        // Only the counts matter here; silence keeps the run short of sine evaluations.
        for (; fed < c.frames; fed++) {
            double x[2] = {0.0, 0.0};
            const int r = Resample44to32(&r44, 2, x);
            ASSERT_LE(r, 1);
            outputs += r;
        }
        EXPECT_EQ(outputs, c.outputs) << c.frames << " frames";
    }
}

// ---------------------------------------------------------------- generated tables

// The windowed-sinc rule the generated low-passes follow: f the cut-off (half the centre tap).
double KaiserSincTap(int taps, double f, double beta, int k) {
    const int m = (taps - 1) / 2;
    const double t = 2 * f * (k - m);
    const double sinc = t == 0 ? 1.0 : std::sin(pi * t) / (pi * t);
    const double r = static_cast<double>(k - m) / m;
    return 2 * f * sinc * std::cyl_bessel_i(0.0, beta * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, beta);
}

TEST(ConverterLowPass, TapsAndResponse) {
    struct Case {
        const char* name;
        const double* half;
        int taps;
        double beta, fs;
        double centre, neighbour1, neighbour2, outermost, tolerance;  // stated taps, tap tolerance
        double gain0, passHz, halfHz, stopHz;  // -0.1 dB, -6 dB and -80 dB from
    };
    const Case cases[] = {
        {"u4832_1", u4832_1, 101, 7.95, 48000, 0.649635323124415, 0.2833608168297267, -0.1277833340359806,
         2.070992583903075e-05, 0.00003, 1.00001, 14688, 15600, 16812},
        {"u4432_0", u4432_0, 81, 8.75, 44100, 0.7093341615684652, 0.2512742137375592, -0.1524098508025024,
         1.398750056281839e-05, 0.00004, 1.000005, 14542, 15644, 17177},
    };
    for (const Case& c : cases) {
        const int m = c.taps / 2;
        EXPECT_EQ(c.half[m], c.centre) << c.name;
        EXPECT_NEAR(c.half[m - 1], c.neighbour1, c.tolerance) << c.name;
        EXPECT_NEAR(c.half[m - 2], c.neighbour2, c.tolerance) << c.name;
        EXPECT_NEAR(c.half[0], c.outermost, c.tolerance) << c.name;
        for (int k = 0; k <= m; k++)
            EXPECT_NEAR(c.half[k], KaiserSincTap(c.taps, c.centre / 2, c.beta, k), 1e-13) << c.name << " " << k;
        const std::vector<double> h = Unfold(c.half, c.taps);
        EXPECT_NEAR(Gain(h, 0.0), c.gain0, 1e-5) << c.name;
        // Edges within 10 Hz of the stated ones; the stop band holds from the stated edge on.
        EXPECT_NEAR(Crossing(h, -0.1, 0.2, 0.4) * c.fs, c.passHz, 10.0) << c.name;
        EXPECT_NEAR(Crossing(h, -6.0206, 0.2, 0.4) * c.fs, c.halfHz, 10.0) << c.name;
        EXPECT_LT(Scan(h, c.stopHz / c.fs, 0.5).maxDb, -80.0) << c.name;
    }
    EXPECT_LT(Db(Gain(Unfold(u4832_1, 101), 20000.0 / 48000.0)), -99.0);

    // The half-sample interpolators: symmetric, the two converters share the 20-tap one.
    double sum = 0;
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(u4832_2[k], u4832_2[19 - k]);
        sum += u4832_2[k];
    }
    EXPECT_NEAR(sum, 0.9999815, 5e-8);
    for (int k = 0; k < 10; k++) EXPECT_EQ(u4432_1[k], u4832_2[k]);
}

// The committed tables are what the generator in scripts/ prints, by the command it documents.
TEST(GeneratedTables, SourceIsUpToDate) {
    if (std::system("g++ --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no g++ to build the generator";
    char dir[] = "/tmp/filter_tables_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string bin = std::string(dir) + "/gen", out = std::string(dir) + "/filter_tables.cpp";
    const std::string cmd = "g++ -std=c++20 -O2 -o " + bin + " " SOURCE_DIR "/scripts/gen_filter_tables.cpp && " + bin +
                            " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(out), read(SOURCE_DIR "/codec/filter_tables.cpp"));
    std::filesystem::remove_all(dir);
}

TEST(LpFilter, RowsFollowTheDesignRule) {
    struct Row {
        double centre;  // stated centre tap
        double halfPoint;  // stated -6 dB point, fraction of the rate
    };
    const Row rows[8] = {{0.50000000001073, 0.2501}, {0.5629682519021, 0.2816},  {0.62540638288026, 0.3128},
                         {0.68738650932502, 0.3438}, {0.74934683811751, 0.3748}, {0.81216538281082, 0.4061},
                         {0.87652526282619, 0.4384}, {0.93735868498279, 0.4689}};
    for (int r = 0; r < 8; r++) {
        const std::vector<double> h(coeffLp[r], coeffLp[r] + 101);
        EXPECT_NEAR(h[50], rows[r].centre, 2e-11) << r;
        // Row 0 is the exact half-band, f = 1/4; the others take f from their centre tap.
        const double f = r == 0 ? 0.25 : rows[r].centre / 2;
        for (int k = 0; k < 101; k++) {
            EXPECT_EQ(h[k], h[100 - k]) << r << " " << k;
            EXPECT_NEAR(h[k], KaiserSincTap(101, f, 8.0, k), 1e-13) << r << " " << k;
            if (r == 0 && k != 50 && (k - 50) % 2 == 0) {
                EXPECT_LT(std::fabs(h[k]), 1e-12) << k;
            }
        }
        const double edge = (8 + r) / 32.0;
        EXPECT_NEAR(Gain(h, 0.0), 1.0, 2e-5) << r;
        EXPECT_NEAR(Crossing(h, -6.0206, edge - 0.01, edge + 0.01), rows[r].halfPoint, 0.0003) << r;
        EXPECT_LT(Scan(h, 0.0, edge - 0.019 - edgeMargin).maxDeviation, 0.1) << r;
        // By the rule row 7 only reaches 77.8 dB just below the Nyquist frequency, where its stop
        // band meets the mirror image of its pass band.
        EXPECT_LT(Scan(h, edge + 0.028 + edgeMargin, 0.5).maxDb, r == 7 ? -77.5 : -80.0) << r;
    }
}

// ---------------------------------------------------------------- full-rate low-pass

TEST(LpFilter, ImpulseIsTheRowNewestTapFirst) {
    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(ClearLpFilter(&lp, r), 50);
        for (int n = 0; n < 130; n++) {
            double x[1] = {n == 0 ? 1000.0 : 0.0};
            LpFilter(&lp, 1, x);
            ASSERT_EQ(x[0], n <= 100 ? 1000.0 * coeffLp[r][100 - n] : 0.0) << "row " << r << " call " << n;
        }
    }
}

// Row 0 passes a constant with its gain and the alternating sequence with its gain at the
// Nyquist frequency; both follow from the taps (1.000013 and 0.000013 by the design rule).
TEST(LpFilter, ConstantAndAlternatingSettle) {
    double gain0 = 0, gainNyquist = 0;
    for (int k = 0; k < 101; k++) {
        gain0 += coeffLp[0][k];
        gainNyquist += k % 2 ? -coeffLp[0][k] : coeffLp[0][k];
    }
    EXPECT_NEAR(1000 * gain0, 1000.012, 0.002);
    EXPECT_NEAR(1000 * gainNyquist, -0.012, 0.002);
    // The energy accumulator is a whole number: trunc(d^2), doubled for one channel.
    const double d = 1000 - 1000 * gainNyquist;
    const double alternatingEnergy = 2 * std::trunc(d * d);
    EXPECT_NEAR(alternatingEnergy, 2000048, 8);

    ClearLpFilter(&lp, 0);
    for (int n = 0; n < 300; n++) {
        double x[1] = {1000.0};
        const double e = LpFilter(&lp, 1, x);
        if (n >= 100) {
            ASSERT_NEAR(x[0], 1000 * gain0, 1e-9) << n;
            ASSERT_EQ(e, 0.0) << n;
        }
    }
    ClearLpFilter(&lp, 0);
    for (int n = 0; n < 300; n++) {
        double x[1] = {n % 2 ? -1000.0 : 1000.0};
        const double e = LpFilter(&lp, 1, x);
        if (n >= 100) {
            ASSERT_NEAR(x[0], (n % 2 ? -1000.0 : 1000.0) * gainNyquist, 1e-9) << n;
            ASSERT_EQ(e, alternatingEnergy) << n;
        }
    }
}

// A removed component above about 46340 would overflow 32 bits; the accumulator saturates.
TEST(LpFilter, EnergySaturates) {
    struct Case {
        int ch;
        double amplitude;  // alternating, on every channel
        bool saturated;
    };
    const Case cases[] = {
        {1, 30000.0, false}, {2, 30000.0, false}, {1, 40000.0, true},
        {2, 40000.0, true},  {1, 60000.0, true},  {2, 1e9, true},
    };
    for (const Case& c : cases) {
        ClearLpFilter(&lp, 0);
        double e = 0, x[2] = {0, 0};
        for (int n = 0; n < 200; n++) {
            x[0] = x[1] = n % 2 ? -c.amplitude : c.amplitude;
            e = LpFilter(&lp, c.ch, x);
        }
        const double d = c.amplitude + std::fabs(x[0]);
        const double exact = c.ch == 1 ? 2 * std::trunc(d * d) : std::trunc(std::trunc(d * d) + d * d);
        EXPECT_EQ(e, c.saturated ? 2147483647.0 : exact) << c.ch << " " << c.amplitude;
        EXPECT_LE(e, 2147483647.0);
    }
}

// Outside 0..7 no row is selected and the filter only delays by its 50 samples.
TEST(LpFilter, NoRowOnlyDelays) {
    for (int band : {-1, 8, 100}) {
        EXPECT_EQ(ClearLpFilter(&lp, band), 50);
        for (int n = 0; n < 120; n++) {
            double x[1] = {static_cast<double>(n + 1)};
            ASSERT_EQ(LpFilter(&lp, 1, x), 0.0);
            ASSERT_EQ(x[0], n >= 50 ? n - 49.0 : 0.0) << band << " " << n;
        }
    }
}

// ---------------------------------------------------------------- delay line

TEST(DelayLine, ReturnsFramesDelayCallsLate) {
    struct Case {
        const char* name;
        int (*count)(int n);  // values passed at call n
    };
    const Case cases[] = {
        {"two values", [](int) { return 2; }},
        {"one value", [](int) { return 1; }},
        {"mixed", [](int n) { return n % 3 ? 1 : 2; }},
    };
    for (const Case& c : cases) {
        DelayLine* line = InitDelay(2, 68);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->total, 136);
        for (int n = 0; n < 300; n++) {
            const int count = c.count(n);
            double x[2] = {n + 0.25, -(n + 0.75)};
            const double second = x[1];
            FilterDelay(line, x, count);
            ASSERT_EQ(x[0], n >= 68 ? n - 68 + 0.25 : 0.0) << c.name << " call " << n;
            if (count == 2) {
                // channel 1 of a slot holds what the last call passing two values left there
                int from = n - 68;
                while (from >= 0 && c.count(from) != 2) from -= 68;
                ASSERT_EQ(x[1], from >= 0 ? -(from + 0.75) : 0.0) << c.name << " call " << n;
            } else {
                ASSERT_EQ(x[1], second) << c.name << " call " << n;
            }
        }
        FreeFilterDelay(line);
    }
}

// A run of frames is the single calls one after the other, across the end of the buffer and
// whatever the run lengths, also with fewer or more values a frame than the line's channels.
TEST(DelayLine, RunsGiveTheValuesOfSingleCalls) {
    struct Case {
        int channels, delay, count;
    };
    const Case cases[] = {{2, 68, 2}, {2, 68, 1}, {1, 5, 1}, {1, 3, 2}, {3, 7, 2}};
    const int runs[] = {1, 144, 7, 68, 200, 3, 67, 144, 144};
    for (const Case& c : cases) {
        DelayLine* single = InitDelay(c.channels, c.delay);
        DelayLine* run = InitDelay(c.channels, c.delay);
        ASSERT_NE(single, nullptr);
        ASSERT_NE(run, nullptr);
        double value = 0.5;
        for (const int frames : runs) {
            std::vector<double> x(static_cast<size_t>(frames) * c.count);
            for (double& v : x) v = value++;
            std::vector<double> y = x;
            for (int f = 0; f < frames; f++) FilterDelay(single, x.data() + f * c.count, c.count);
            FilterDelayRun(run, y.data(), c.count, frames);
            ASSERT_EQ(y, x) << c.channels << " channels, " << c.count << " values, run of " << frames;
        }
        FreeFilterDelay(single);
        FreeFilterDelay(run);
    }
}

TEST(DelayLine, RefusesSizesItCannotHold) {
    struct Case {
        int channels, delay;
    };
    const Case cases[] = {{0, 68}, {2, 0}, {-1, 5}, {2, -3}, {2, INT_MAX}};
    for (const Case& c : cases) EXPECT_EQ(InitDelay(c.channels, c.delay), nullptr) << c.channels << " " << c.delay;
    FreeFilterDelay(nullptr);
}

// A count above the line's channels exchanges one frame only and never reaches into the next.
TEST(DelayLine, CountAboveItsChannelsTakesOneFrame) {
    DelayLine* line = InitDelay(1, 2);
    ASSERT_NE(line, nullptr);
    for (int n = 0; n < 6; n++) {
        double x[2] = {n + 1.0, -1.0};
        EXPECT_EQ(FilterDelay(line, x, 2), 1);
        EXPECT_EQ(x[0], n >= 2 ? n - 1.0 : 0.0) << n;
        EXPECT_EQ(x[1], -1.0) << n;
    }
    FreeFilterDelay(line);
}

}  // namespace
