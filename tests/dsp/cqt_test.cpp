#include "dsp/cqt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "golden.h"

namespace {

constexpr double kSr = 22050.0;

dsp::CqtParams key_cqt(double tuning) {
    return dsp::CqtParams{.hop_length = 2048, .n_bins = 252, .bins_per_octave = 36, .tuning = tuning};
}

TEST(Cqt, MatchesReferenceMagnitudes) {
    for (const char* c : {"tone_mix", "music"}) {
        SCOPED_TRACE(c);
        const std::vector<float> harmonic = golden::floats(c, "harmonic_640_23");
        const dsp::Matrix expected = golden::matrix(c, "cqt_mag", 252);
        const dsp::Matrix got = dsp::cqt_magnitude(harmonic, kSr, key_cqt(golden::scalar(c, "tuning_cqt")));
        ASSERT_EQ(got.rows, expected.rows);
        ASSERT_EQ(got.cols, expected.cols);
        EXPECT_LT(golden::noted("cqt max abs error", golden::max_abs_error(got.data, expected.data)), 2e-3);
    }
}

TEST(Cqt, SinePeaksAtItsBinInEveryOctave) {
    // One tone per octave, each on a 36-per-octave bin of the A440 grid from C1.
    for (const int bin : {9 * 3, 57 + 36 * 2, 200}) {
        SCOPED_TRACE(bin);
        const double hz = dsp::note_c1_hz() * std::pow(2.0, bin / 36.0);
        std::vector<float> y(3 * 22050);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kSr));
        const dsp::Matrix c = dsp::cqt_magnitude(y, kSr, key_cqt(0.0));
        ASSERT_EQ(c.cols, 1 + y.size() / 2048);
        const std::size_t t = c.cols / 2;
        std::size_t best = 0;
        for (std::size_t k = 0; k < c.rows; ++k) {
            if (c(k, t) > c(best, t)) best = k;
        }
        EXPECT_EQ(best, static_cast<std::size_t>(bin));
    }
}

TEST(Cqt, HigherRatesReduceEarlyAndAgreeWithTheBaseRate) {
    // At 44.1 kHz the top octave sits far below the Nyquist frequency, so the signal is first
    // halved. The columns stay those of the 22.05 kHz transform, and a tone's magnitude grows by
    // √2: with length scaling the transform keeps energy per sample, like an orthonormal one.
    const double hz = dsp::note_c1_hz() * std::pow(2.0, 150 / 36.0);
    auto tone = [&](double rate) {
        std::vector<float> y(static_cast<std::size_t>(2.0 * rate));
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        return y;
    };
    dsp::CqtParams base = key_cqt(0.0);
    dsp::CqtParams doubled = base;
    doubled.hop_length = 4096;
    const dsp::Matrix a = dsp::cqt_magnitude(tone(22050.0), 22050.0, base);
    const dsp::Matrix b = dsp::cqt_magnitude(tone(44100.0), 44100.0, doubled);
    ASSERT_EQ(a.cols, b.cols);
    const std::size_t t = a.cols / 2;
    EXPECT_NEAR(b(150, t), std::sqrt(2.0) * a(150, t), 0.02 * a(150, t));
}

TEST(Cqt, HalvingKeepsLengthAndLevel) {
    std::vector<float> y(10001);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 0.01 * i));
    const std::vector<float> h = dsp::halve_rate(y);
    ASSERT_EQ(h.size(), 5001u);
    // A tone well inside the band keeps its amplitude times √2.
    EXPECT_NEAR(golden::max_value(std::vector<float>(h.begin() + 500, h.end() - 500)), std::sqrt(2.0), 0.01);
}

TEST(Cqt, RejectsInvalidParameters) {
    const std::vector<float> y(4096, 0.0f);
    EXPECT_THROW(dsp::cqt(y, kSr, dsp::CqtParams{.hop_length = 0}), errors::ValueError);
    EXPECT_THROW(dsp::cqt(y, kSr, dsp::CqtParams{.n_bins = 0}), errors::ValueError);
    // Eight octaves from C1 at 36 per octave reach above 11025 Hz.
    EXPECT_THROW(dsp::cqt(y, kSr, dsp::CqtParams{.n_bins = 36 * 9, .bins_per_octave = 36}), errors::ValueError);
    const dsp::ComplexMatrix empty = dsp::cqt(std::vector<float>{}, kSr, key_cqt(0.0));
    EXPECT_EQ(empty.rows, 252u);
    EXPECT_EQ(empty.cols, 1u);
    // Shorter than one hop and than the lowest octave's filters: still one column per hop.
    const dsp::Matrix tiny = dsp::cqt_magnitude(std::vector<float>(300, 0.25f), kSr, key_cqt(0.0));
    EXPECT_EQ(tiny.rows, 252u);
    EXPECT_EQ(tiny.cols, 1u);
}

TEST(Cqt, ConcurrentCallsGiveIdenticalResults) {
    std::vector<float> y(2 * 22050);
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 261.63 * i / kSr) +
                                  0.2 * std::sin(2.0 * std::numbers::pi * 97.0 * i / kSr));
    }
    // The tuning is estimated too, so the pitch tracker runs concurrently as well.
    dsp::CqtParams params = key_cqt(0.0);
    params.tuning.reset();
    const dsp::Matrix expected = dsp::cqt_magnitude(y, kSr, params);
    std::vector<dsp::Matrix> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = dsp::cqt_magnitude(y, kSr, params); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
