/*
 * Tests the short-time Fourier transform from samples to spectrum and back, along with its window,
 * padding, frame count and plain FFT helpers. One input is held against stored magnitudes; the
 * other checks use relations that can be worked out, such as fused and two-step paths agreeing
 * exactly or the inverse returning the signal. An inverse needs the parameters its spectrum was
 * made with.
 */
#include "dsp/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "base/errors.h"
#include "golden.h"

namespace {

std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> y(n);
    for (float& v : y) v = dist(gen);
    return y;
}

TEST(Stft, MagnitudeMatchesReference)
{
    const std::vector<float> y = golden::input("tone_mix");
    const dsp::Matrix ref = golden::matrix("tone_mix", "stft_mag_2048_512", 1025);
    const dsp::Matrix mag = dsp::stft_magnitude(y, {.n_fft = 2048, .hop_length = 512});
    ASSERT_EQ(mag.rows, ref.rows);
    ASSERT_EQ(mag.cols, ref.cols);
    // Relative to each value, with a floor at 1e-6 of the peak: bins far below the signal
    // carry only float32 rounding noise of the frame's large bins.
    const double floor = 1e-6 * golden::max_value(ref.data);
    EXPECT_LT(golden::noted("max relative error", golden::max_relative_error(mag.data, ref.data, floor)), 1e-4);
    // The complex path and the power helper agree with the fused magnitude path.
    const dsp::ComplexMatrix spec = dsp::stft(y, {.n_fft = 2048, .hop_length = 512});
    EXPECT_EQ(dsp::magnitude(spec), mag);
    EXPECT_EQ(dsp::power(spec), dsp::stft_power(y, {.n_fft = 2048, .hop_length = 512}));
}

TEST(Stft, FrameCountsAndShapes)
{
    struct Case {
        const char* label;
        std::size_t n;
        dsp::StftParams params;
        std::size_t frames;
    };
    // Centring pads half a frame at both ends, so the count is 1 + n / hop in integer division:
    // 259 for the first case, and 1 even for empty input. Without centring only whole frames
    // count: 1 + 3976 / 256 = 16.
    const Case cases[] = {
        {"centred 2048/512", 132300, {.n_fft = 2048, .hop_length = 512}, 1 + 132300 / 512},
        {"centred 4096/2048", 441000, {.n_fft = 4096, .hop_length = 2048}, 1 + 441000 / 2048},
        {"centred shorter than a frame", 100, {.n_fft = 2048, .hop_length = 256}, 1},
        {"centred empty", 0, {.n_fft = 2048, .hop_length = 512}, 1},
        {"uncentred", 5000, {.n_fft = 1024, .hop_length = 256, .center = false}, 1 + (5000 - 1024) / 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(dsp::stft_frame_count(c.n, c.params), c.frames);
        const dsp::Matrix m = dsp::stft_magnitude(std::vector<float>(c.n, 0.25f), c.params);
        EXPECT_EQ(m.rows, static_cast<std::size_t>(c.params.n_fft / 2 + 1));
        EXPECT_EQ(m.cols, c.frames);
    }
    // 100 samples are too few only without centring; the centred case above accepts the same
    // length.
    EXPECT_THROW(dsp::stft_frame_count(100, {.n_fft = 1024, .center = false}), errors::ValueError);
    EXPECT_THROW(dsp::stft_frame_count(100, {.n_fft = 1, .hop_length = 1}), errors::ValueError);
    EXPECT_THROW(dsp::stft_frame_count(100, {.n_fft = 1024, .hop_length = 0}), errors::ValueError);
    EXPECT_THROW(dsp::stft_frame_count(100, {.n_fft = 16, .window = std::vector<double>(17, 1.0)}), errors::ValueError);
}

TEST(Stft, PadModesExtendTheSignalLikeNumpy)
{
    // A window of ones makes bin 0 the plain sum of the frame, which shows the padding directly.
    const std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    struct Case {
        const char* label;
        dsp::PadMode mode;
        float first_sum;  // frame 0 covers padded samples −2..1
    };
    // Reflect mirrors around the first sample without repeating it, so samples −2 and −1 are 3 and
    // 2; edge repeats the first sample, giving 1 and 1.
    const Case cases[] = {
        {"constant", dsp::PadMode::Constant, 0 + 0 + 1 + 2},
        {"reflect", dsp::PadMode::Reflect, 3 + 2 + 1 + 2},
        {"edge", dsp::PadMode::Edge, 1 + 1 + 1 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const dsp::ComplexMatrix s =
            dsp::stft(y, {.n_fft = 4, .hop_length = 1, .window = {1.0, 1.0, 1.0, 1.0}, .pad_mode = c.mode});
        ASSERT_EQ(s.cols, 6u);
        EXPECT_FLOAT_EQ(s(0, 0).real(), c.first_sum);
        EXPECT_FLOAT_EQ(s(0, 2).real(), 1 + 2 + 3 + 4);  // interior frames never see the padding
    }
}

TEST(Stft, HannWindowIsPeriodic)
{
    const std::vector<double> w = dsp::hann_window(8);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_DOUBLE_EQ(w[0], 0.0);
    EXPECT_DOUBLE_EQ(w[4], 1.0);
    EXPECT_NEAR(w[2], 0.5, 1e-15);
    EXPECT_NEAR(w[1], w[7], 1e-15);
    // The periodic form above divides by 8, so it peaks at index 4 and its closing zero would fall
    // at index 8, just outside. The symmetric form divides by 5 − 1 = 4 and ends on that zero.
    const std::vector<double> s = dsp::hann_window(5, false);
    EXPECT_DOUBLE_EQ(s[0], 0.0);
    EXPECT_DOUBLE_EQ(s[2], 1.0);
    EXPECT_DOUBLE_EQ(s[4], 0.0);
}

TEST(Stft, InverseOfUnmaskedSpectrumReturnsTheSignal)
{
    const std::vector<float> y = noise(20000, 1);
    struct Case {
        const char* label;
        dsp::StftParams params;
    };
    // Hop 640 does not divide 2048, and at half overlap the sum of squared Hann windows swings
    // between 0.5 and 1. An inverse that windows the frames again therefore has to divide by that
    // sum sample by sample; one fixed scale would miss the bound.
    const Case cases[] = {
        {"2048/512", {.n_fft = 2048, .hop_length = 512}},
        {"2048/640", {.n_fft = 2048, .hop_length = 640}},
        {"4096/2048", {.n_fft = 4096, .hop_length = 2048}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const dsp::ComplexMatrix s = dsp::stft(y, c.params);
        const std::vector<float> back = dsp::istft(s, y.size(), c.params);
        ASSERT_EQ(back.size(), y.size());
        EXPECT_LT(golden::max_abs_error(back, y), 1e-5);
        // A longer requested length is zero beyond the frames; a shorter one is a prefix.
        const std::vector<float> longer = dsp::istft(s, y.size() + 5000, c.params);
        // The last frame is centred at or before sample 20000 and reaches at most 2048 further, so
        // sample 24999 is out of reach.
        EXPECT_EQ(longer.back(), 0.0f);
        const std::vector<float> shorter = dsp::istft(s, 1000, c.params);
        EXPECT_LT(golden::max_abs_error(shorter, y), 1e-5);
    }
    EXPECT_THROW(dsp::istft(dsp::stft(y, {.n_fft = 1024}), y.size(), {.n_fft = 2048}), errors::ValueError);
}

TEST(Stft, FrequenciesAndFft)
{
    const std::vector<double> f = dsp::fft_frequencies(22050, 2048);
    ASSERT_EQ(f.size(), 1025u);
    EXPECT_DOUBLE_EQ(f[0], 0.0);
    EXPECT_DOUBLE_EQ(f[1024], 11025.0);
    EXPECT_NEAR(f[1], 22050.0 / 2048, 1e-12);

    // A cosine at bin 3 of a 12-point transform.
    std::vector<double> x(12);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(2 * M_PI * 3 * i / 12.0);
    // The transform is unscaled, so a unit cosine gives 12 / 2 = 6 in bin 3 and in its mirror, 12
    // − 3 = 9. rfft keeps 12 / 2 + 1 = 7 bins, so bin 9 shows only in the full transform.
    const auto r = dsp::rfft(x);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_NEAR(r[3].real(), 6.0, 1e-12);
    EXPECT_NEAR(std::abs(r[2]), 0.0, 1e-12);
    std::vector<std::complex<double>> xc(x.begin(), x.end());
    const auto c = dsp::fft(xc);
    EXPECT_NEAR(c[3].real(), 6.0, 1e-12);
    EXPECT_NEAR(c[9].real(), 6.0, 1e-12);
}

TEST(Stft, ConcurrentCallsGiveTheSameBits)
{
    const std::vector<float> y = noise(30000, 2);
    const int sizes[] = {512, 1024, 2048, 4096, 1536, 3000};
    std::vector<dsp::Matrix> expected;
    for (int n : sizes) expected.push_back(dsp::stft_magnitude(y, {.n_fft = n, .hop_length = n / 4}));
    // Sized before the threads start: each one writes its own element, so no lock is needed and
    // nothing reallocates under them.
    std::vector<dsp::Matrix> got(std::size(sizes));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable moves on while the thread runs.
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        threads.emplace_back([&, i] { got[i] = dsp::stft_magnitude(y, {.n_fft = sizes[i], .hop_length = sizes[i] / 4}); });
    // The results may be read only after the joins, and destroying a std::thread that is still
    // joinable ends the program.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(got[i], expected[i]);
}

}  // namespace
