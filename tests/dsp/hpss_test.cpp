/*
 * Tests the sliding median filters and the harmonic separation from dsp/hpss.h. The median tests
 * go from small hand-worked arrays to a brute-force sorted window, and then use the
 * single-sequence filter, checked that way, as the yardstick for the version that advances many
 * lanes at once. The harmonic tests compare with stored reference output, check behaviour on
 * synthetic tones and clicks, and cover invalid, empty and very short input. The last one runs the
 * same separation on several threads and expects identical samples. Random inputs use fixed seeds,
 * so a failure can be repeated.
 */
#include "dsp/hpss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "dsp/median_filter.h"
#include "golden.h"

namespace {

// Straightforward sliding median with mirrored edges (end sample repeated), the reference
// the running implementation is checked against.
std::vector<float> brute_median(const std::vector<float>& x, int size) {
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    auto at = [&](std::ptrdiff_t i) {
        const std::ptrdiff_t period = 2 * n;
        // % keeps the sign of a negative i, hence the second step to bring k into 0..period − 1.
        // For n = 4, i = −1 gives k = 7, which the fold below turns into 8 − 1 − 7 = 0.
        std::ptrdiff_t k = ((i % period) + period) % period;
        if (k >= n) k = period - 1 - k;
        return x[static_cast<std::size_t>(k)];
    };
    std::vector<float> out(x.size());
    std::vector<float> w(static_cast<std::size_t>(size));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int j = 0; j < size; ++j) w[static_cast<std::size_t>(j)] = at(i - size / 2 + j);
        std::sort(w.begin(), w.end());
        // For an even size this picks the upper of the two middle values, and the window reaches
        // one sample further left than right: size 4 covers i − 2 to i + 1 and takes w[2].
        out[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(size / 2)];
    }
    return out;
}

TEST(MedianFilter, MirrorsEdgesRepeatingTheEndSample) {
    const std::vector<float> x = {1, 5, 2, 8, 3};
    // Padded: 1 | 1 5 2 8 3 | 3
    EXPECT_EQ(dsp::median_filter(x, 3), (std::vector<float>{1, 2, 5, 3, 3}));
    // A window longer than the signal keeps mirroring: 1 4 | 4 1 | 1 4.
    EXPECT_EQ(dsp::median_filter(std::vector<float>{4, 1}, 5), (std::vector<float>{1, 4}));
}

TEST(MedianFilter, MatchesSortedWindowsForManySizes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(0, 9);  // repeated values exercise ties
    for (const int n : {1, 2, 7, 40, 300}) {
        std::vector<float> x(static_cast<std::size_t>(n));
        for (float& v : x) v = static_cast<float>(level(rng)) * 0.5f;
        // Even sizes, size 1 and windows far longer than the signal are included. Exact equality
        // is fair because a median here is one of the input values, never an average.
        for (const int size : {1, 2, 3, 4, 23, 31, 64}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " size=" + std::to_string(size));
            EXPECT_EQ(dsp::median_filter(x, size), brute_median(x, size));
        }
    }
}

TEST(MedianFilter, FiltersMatrixRowsAndColumns) {
    dsp::Matrix m(3, 4);
    m.data = {1, 9, 2, 7,  //
              4, 0, 6, 5,  //
              8, 3, 1, 2};
    // The row filter works in place while the column filter returns a new matrix, so a copy keeps
    // m unchanged for the second check.
    dsp::Matrix rows = m;
    dsp::median_filter_rows(rows, 3);
    EXPECT_EQ(rows.data, (std::vector<float>{1, 2, 7, 7, 4, 4, 5, 5, 8, 3, 2, 2}));
    const dsp::Matrix cols = dsp::median_filter_columns(m, 3);
    EXPECT_EQ(cols.data, (std::vector<float>{1, 9, 2, 7, 4, 3, 2, 5, 8, 3, 1, 2}));
    EXPECT_THROW(dsp::median_filter(std::vector<float>{1}, 0), errors::ValueError);
}

TEST(MedianFilter, MirroredIndexRepeatsTheEndSample) {
    struct Case {
        std::ptrdiff_t i;
        std::size_t n;
        std::size_t expected;
    };
    // n = 4: ... 1 0 | 0 1 2 3 | 3 2 1 0 | 0 1 ...
    for (const Case& c : {Case{0, 4, 0}, Case{3, 4, 3}, Case{-1, 4, 0}, Case{-4, 4, 3}, Case{-5, 4, 3}, Case{4, 4, 3},
                          Case{7, 4, 0}, Case{8, 4, 0}, Case{-9, 4, 0}, Case{5, 1, 0}, Case{-3, 1, 0}}) {
        SCOPED_TRACE("i=" + std::to_string(c.i) + " n=" + std::to_string(c.n));
        // For i = −9 and n = 4 the period is 8, so the index wraps to 7 and folds to 0. With n = 1
        // every index must map to 0.
        EXPECT_EQ(dsp::mirrored_index(c.i, c.n), c.expected);
    }
}

// Lanes moved on together give each lane's own sliding median: sequences of ties, a NaN and
// infinities side by side, lane counts around the vector widths, windows longer than the
// sequences.
TEST(MedianFilter, LaneMediansMatchEachSequenceFilteredAlone) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> level(0, 6);
    for (const std::size_t lanes : {1u, 3u, 16u, 17u, 300u}) {
        for (const std::size_t n : {1u, 2u, 9u, 60u}) {
            for (const int size : {1, 2, 5, 23, 80}) {
                SCOPED_TRACE("lanes=" + std::to_string(lanes) + " n=" + std::to_string(n) + " size=" + std::to_string(size));
                std::vector<std::vector<float>> sequences(lanes, std::vector<float>(n));
                for (auto& sequence : sequences)
                    for (float& v : sequence) v = static_cast<float>(level(rng)) - 2.0f;
                sequences[0][n / 2] = std::nanf("");
                // Position 1 does not exist when n is 1. With a single lane the NaN and the
                // infinity share one sequence, and at n = 2 the infinity replaces the NaN.
                if (n > 1) sequences[lanes - 1][1] = -std::numeric_limits<float>::infinity();

                // Row at position p: every lane's value there under the mirror rule.
                auto row = [&](std::ptrdiff_t p) {
                    std::vector<float> r(lanes);
                    for (std::size_t l = 0; l < lanes; ++l) r[l] = sequences[l][dsp::mirrored_index(p, n)];
                    return r;
                };
                // The window split must match median_filter's: size 5 has two rows on each side,
                // size 80 has 40 before and 39 after.
                const std::ptrdiff_t before = size / 2;
                const std::ptrdiff_t after = size - 1 - before;
                std::vector<std::vector<float>> first;
                for (std::ptrdiff_t p = -before; p <= after; ++p) first.push_back(row(p));
                std::vector<const float*> pointers;
                for (const auto& r : first) pointers.push_back(r.data());
                dsp::LaneMedians medians(lanes, size);
                // Takes exactly size row pointers, the whole window around position 0, before any
                // step.
                medians.start(pointers);

                std::vector<std::vector<float>> filtered(lanes, std::vector<float>(n));
                for (std::size_t i = 0; i < n; ++i) {
                    const auto pos = static_cast<std::ptrdiff_t>(i);
                    // The first row leaves the window and the second enters it: with size 5,
                    // moving to position 1 drops row −2 and adds row 3. Both rows are temporaries
                    // that die at the end of this statement, so step must not keep the pointers.
                    if (i > 0) medians.step(row(pos - 1 - before).data(), row(pos + after).data());
                    for (std::size_t l = 0; l < lanes; ++l) filtered[l][i] = medians.medians()[l];
                }
                // NaN never equals itself, so a NaN in either result would fail here. With size 1
                // the window at the NaN holds nothing else, so the filters must return a number
                // for it.
                for (std::size_t l = 0; l < lanes; ++l) ASSERT_EQ(filtered[l], dsp::median_filter(sequences[l], size)) << "lane " << l;
            }
        }
    }
    dsp::LaneMedians medians(4, 3);
    const std::vector<float> r(4, 1.0f);
    const std::vector<const float*> two{r.data(), r.data()};
    EXPECT_THROW(medians.start(two), errors::ValueError);
    EXPECT_THROW(dsp::LaneMedians(0, 3), errors::ValueError);
    EXPECT_THROW(dsp::LaneMedians(4, 0), errors::ValueError);
}

TEST(MedianFilter, NanDoesNotBreakTheWindowOrder) {
    std::vector<float> x(50, 1.0f);
    x[20] = std::nanf("");
    // Each window holds at most one NaN among five values, so the median is 1 wherever NaN is
    // ordered. Sorting with a plain < would have no consistent order to work with.
    const std::vector<float> out = dsp::median_filter(x, 5);
    for (const float v : out) EXPECT_EQ(v, 1.0f);
}

// Pairs a stored array with the settings that produced it. Nothing parses the array name, so
// kernel and hop must be kept in step with it by hand.
struct HarmonicCase {
    const char* case_name;
    const char* array;
    int kernel;
    int hop;
};

TEST(Harmonic, MatchesReferenceVectors) {
    for (const HarmonicCase& c : {HarmonicCase{"tone_mix", "harmonic_640_23", 23, 640},
                                  HarmonicCase{"tone_mix", "harmonic_512_31", 31, 512},
                                  HarmonicCase{"music", "harmonic_640_23", 23, 640},
                                  HarmonicCase{"music", "harmonic_512_31", 31, 512}}) {
        SCOPED_TRACE(std::string(c.case_name) + "/" + c.array);
        const std::vector<float> y = golden::input(c.case_name);
        const std::vector<float> expected = golden::floats(c.case_name, c.array);
        const std::vector<float> h = dsp::harmonic(
            y, dsp::HpssParams{.kernel_size = c.kernel, .power = 2.0, .margin = 3.0, .n_fft = 2048, .hop_length = c.hop});
        ASSERT_EQ(h.size(), expected.size());
        const double peak = golden::max_value(y);
        // Dividing by the input's peak makes the limit independent of how loud the case is.
        EXPECT_LT(golden::noted("harmonic max error / peak", golden::max_abs_error(h, expected) / peak), 1e-3);
    }
}

TEST(Harmonic, KeepsSustainedTonesAndDropsClicks) {
    constexpr double sr = 22050.0;
    const std::size_t n = 3 * 22050;
    std::vector<float> tone(n);
    std::vector<float> clicks(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / sr));
    // Six unit clicks, half a second apart.
    for (std::size_t i = 2205; i < n; i += 11025) clicks[i] = 1.0f;
    const dsp::HpssParams params{.kernel_size = 23, .margin = 3.0, .hop_length = 640};

    const std::vector<float> h_tone = dsp::harmonic(tone, params);
    const std::vector<float> h_clicks = dsp::harmonic(clicks, params);
    ASSERT_EQ(h_tone.size(), n);
    double tone_err = 0.0;
    // Skips 4096 samples at both ends, where frames reach past the signal. Writing i + 4096 < n
    // avoids an unsigned subtraction.
    for (std::size_t i = 4096; i + 4096 < n; ++i) tone_err = std::max(tone_err, std::abs(double(h_tone[i]) - tone[i]));
    EXPECT_LT(tone_err, 0.01);
    EXPECT_LT(golden::max_value(h_clicks), 0.05f);
}

TEST(Harmonic, RejectsInvalidParametersAndPassesEmptyInput) {
    const std::vector<float> y(1000, 0.1f);
    EXPECT_THROW(dsp::harmonic(y, dsp::HpssParams{.kernel_size = 0}), errors::ValueError);
    EXPECT_THROW(dsp::harmonic(y, dsp::HpssParams{.margin = 0.5}), errors::ValueError);
    EXPECT_THROW(dsp::harmonic(y, dsp::HpssParams{.n_fft = 1023}), errors::ValueError);
    EXPECT_TRUE(dsp::harmonic(std::vector<float>{}).empty());
    // Shorter than one frame: still the input's length, and silence stays silence.
    const std::vector<float> silent = dsp::harmonic(std::vector<float>(100, 0.0f));
    // Exact zeros are expected, so a mask that divided zero by zero and let NaN through would
    // fail.
    EXPECT_EQ(silent, std::vector<float>(100, 0.0f));
    // Hops longer than the transform leave gaps between frames; the output keeps its length.
    const std::vector<float> gappy = dsp::harmonic(y, dsp::HpssParams{.kernel_size = 3, .n_fft = 256, .hop_length = 700});
    // With hop 700 and frames of 256, 444 samples between neighbouring frames are covered by no
    // window, so normalising by the window sum has nothing to divide by there.
    EXPECT_EQ(gappy.size(), y.size());
}

}  // namespace

namespace {

TEST(Harmonic, ConcurrentCallsGiveIdenticalResults) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> y(22050);
    for (float& v : y) v = noise(rng);
    // A transform size no other test uses, so that its plans are made while the threads race.
    const dsp::HpssParams params{.kernel_size = 17, .margin = 2.0, .n_fft = 1536, .hop_length = 384};
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of results, which was sized beforehand and is not
    // resized while they run.
    for (auto& r : results) threads.emplace_back([&] { r = dsp::harmonic(y, params); });
    for (auto& t : threads) t.join();
    // Computed after the joins; an earlier call would already have made the plans and removed the
    // race being tested.
    const std::vector<float> expected = dsp::harmonic(y, params);
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
