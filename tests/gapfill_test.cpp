// Gap filling on a low band whose top is empty: the fill's level follows the bins under the gap
// and the side stream's lowest band; a top that is not empty, or a silent band above, gets none.
#include "gapfill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A multitone on the bin centres 1 .. top - 1 of a gapFrame-point frame, amplitude 100, fixed
// phases: periodic in gapFrame, its spectrum is flat up to the top and empty above it.
std::vector<double> Multitone(int top, int samples) {
    std::vector<double> x(samples, 0.0);
    for (int k = 1; k < top; k++) {
        const double phase = 2.0 * M_PI * ((k * 7919) % 1000) / 1000.0;
        for (int t = 0; t < samples; t++) x[t] += 100.0 * std::cos(2.0 * M_PI * k * t / gapFrame + phase);
    }
    return x;
}

// The variance of white noise whose spectrum matches the multitone's: a^2 gapFrame / 4.
constexpr double toneDensity = 100.0 * 100.0 * gapFrame / 4;

// The band gain whose noise has that density in the side stream's lowest band, times `factor` in power.
double GainFor(double factor) { return std::sqrt(toneDensity * factor * 3.0) / 31750.0; }

// Runs the filler over the signal in quarters of 72 samples; returns the fill (output - input) of
// the second half, where the filler has settled.
std::vector<double> Fill(GapFillState& g, const std::vector<double>& x, double gain) {
    std::vector<double> y = x;
    const double gains[2] = {gain, gain};
    for (size_t at = 0; at < y.size(); at += 72)
        GapFillRun(&g, 1, static_cast<int>(std::min<size_t>(72, y.size() - at)), y.data() + at, gains);
    std::vector<double> fill;
    for (size_t t = y.size() / 2; t < y.size(); t++) fill.push_back(y[t] - x[t]);
    return fill;
}

double Variance(const std::vector<double>& v) {
    double sum = 0;
    for (double s : v) sum += s * s;
    return sum / static_cast<double>(v.size());
}

TEST(GapFill, TheFillFollowsTheBinsUnderTheGapAndTheBandAbove) {
    struct Case {
        const char* name;
        int top;          // first empty bin of the low band
        double band;      // the band's density against the bins under the gap (power)
        double lowDb;     // the fill's density in the gap against the bins under it: at least
        double highDb;    // and at most
    };
    const Case cases[] = {
        {"band as loud as the bins under the gap", 104, 1.0, -1.5, 2.0},
        {"band 12 dB above: the MP3 was starved, the band's level", 104, 16.0, 10.5, 13.0},
        {"band 12 dB below: a slope between the two", 104, 1.0 / 16, -10.0, -2.0},
        {"a wider gap from 0.4 of the band", 52, 1.0, -1.5, 2.0},
    };
    for (const Case& c : cases) {
        GapFillState g;
        ClearGapFill(&g);
        const std::vector<double> fill = Fill(g, Multitone(c.top, 200 * gapHop), GainFor(c.band));
        // The fill's variance per bin of the gap, against the tones' per bin. The gap is found a
        // bin or two early, where the window spills the last tones; those bins get little.
        const double perBin = Variance(fill) / (gapBins - c.top) * gapBins;
        const double db = 10 * std::log10(perBin / toneDensity);
        EXPECT_GE(db, c.lowDb) << c.name;
        EXPECT_LE(db, c.highDb) << c.name;
        EXPECT_GT(g.framesFilled, 190) << c.name;
    }
}

TEST(GapFill, NoFillWithoutAGapOrWithASilentBandAbove) {
    struct Case {
        const char* name;
        int top;
        double gain;
    };
    const Case cases[] = {
        {"a low band full to its top", gapBins, GainFor(1.0)},
        {"only the top two bins empty, as the encoder's filter leaves them", gapBins - 2, GainFor(1.0)},
        {"a silent band above", 104, 0.0},
        {"a band above at 22 dB over rounding noise", 104, std::sqrt(1.0 / 12 * 158 * 3.0) / 31750.0},
        {"a gap below 3/8 of the band", 40, GainFor(1.0)},
    };
    for (const Case& c : cases) {
        GapFillState g;
        ClearGapFill(&g);
        const std::vector<double> fill = Fill(g, Multitone(c.top, 100 * gapHop), c.gain);
        EXPECT_EQ(Variance(fill), 0.0) << c.name;
        EXPECT_EQ(g.framesFilled, 0) << c.name;
    }
}

}  // namespace
