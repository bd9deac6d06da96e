// Block-wise magnitude spectra and the combined spectral shape against the whole-spectrogram
// operations they stand in for.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/errors.h"
#include "dsp/features.h"
#include "dsp/stft.h"

namespace {

std::vector<float> noisy_tone(std::size_t n)
{
    std::mt19937 generator(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(0.5 * std::sin(0.05 * i)) + noise(generator);
    // A silent stretch gives all-zero frames in the middle.
    for (std::size_t i = n / 3; i < n / 3 + 4096 && i < n; ++i) y[i] = 0.0f;
    return y;
}

TEST(MagnitudeBlocks, ReassembleTheMagnitudeSpectrogram)
{
    const std::vector<float> y = noisy_tone(40000);
    const dsp::StftParams params{.n_fft = 512, .hop_length = 128};
    const dsp::Matrix whole = dsp::stft_magnitude(y, params);
    for (const std::size_t block_frames : {std::size_t{1}, std::size_t{64}, whole.cols + 5}) {
        SCOPED_TRACE(block_frames);
        dsp::Matrix rebuilt(whole.rows, whole.cols);
        std::size_t next = 0;
        std::size_t blocks = 0;
        dsp::MagnitudeBlocks gather(
            whole.rows,
            [&](const dsp::Matrix& block) {
                ASSERT_EQ(block.rows, whole.rows);
                for (std::size_t k = 0; k < block.rows; ++k)
                    for (std::size_t j = 0; j < block.cols; ++j) rebuilt(k, next + j) = block(k, j);
                next += block.cols;
                ++blocks;
            },
            block_frames);
        dsp::stft_for_each_frame(y, params, [&](std::size_t, auto spectrum) { gather.add(spectrum); });
        gather.flush();
        gather.flush();  // nothing left: no empty block
        EXPECT_EQ(next, whole.cols);
        EXPECT_EQ(blocks, (whole.cols + block_frames - 1) / block_frames);
        EXPECT_EQ(rebuilt, whole);
    }
    dsp::MagnitudeBlocks gather(257, [](const dsp::Matrix&) {});
    const std::vector<std::complex<double>> wrong(100);
    EXPECT_THROW(gather.add(wrong), errors::ValueError);
    EXPECT_THROW(dsp::MagnitudeBlocks(0, [](const dsp::Matrix&) {}), errors::ValueError);
}

TEST(SpectralShape, EqualsTheSeparateFeatures)
{
    const dsp::Matrix mag = dsp::stft_magnitude(noisy_tone(30000), {.n_fft = 2048, .hop_length = 512});
    const dsp::SpectralShape shape = dsp::spectral_shape(mag, 22050);
    EXPECT_EQ(shape.centroid, dsp::spectral_centroid(mag, 22050));
    EXPECT_EQ(shape.bandwidth, dsp::spectral_bandwidth(mag, 22050));
    EXPECT_EQ(shape.flatness, dsp::spectral_flatness(mag));
}

TEST(SpectralShape, FlatnessLogarithmMatchesTheLibraryCall)
{
    // The vectorised logarithm against std::log over magnitudes spanning the float range
    // (floored at 1e-10 as power): the flatness must agree to float32 rounding.
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> exponent(-20.0, 18.0);
    dsp::Matrix mag(1025, 8);
    for (float& v : mag.data) v = static_cast<float>(std::pow(10.0, exponent(generator)));
    const std::vector<float> fast = dsp::spectral_flatness(mag);
    std::vector<double> log_sum(mag.cols, 0.0), lin_sum(mag.cols, 0.0);
    for (std::size_t k = 0; k < mag.rows; ++k) {
        for (std::size_t t = 0; t < mag.cols; ++t) {
            const float x = std::max(1e-10f, mag(k, t) * mag(k, t));
            log_sum[t] += std::log(x);
            lin_sum[t] += x;
        }
    }
    for (std::size_t t = 0; t < mag.cols; ++t) {
        const float expected =
            static_cast<float>(std::exp(static_cast<double>(static_cast<float>(log_sum[t] / 1025.0)))) /
            static_cast<float>(lin_sum[t] / 1025.0);
        EXPECT_NEAR(fast[t], expected, 1e-5 * expected) << t;
    }
    // A non-finite magnitude takes the library path and does not poison other frames.
    mag(3, 2) = std::numeric_limits<float>::infinity();
    const std::vector<float> with_inf = dsp::spectral_flatness(mag);
    EXPECT_TRUE(std::isnan(with_inf[2]));  // inf / inf, as the library call gives
    EXPECT_NEAR(with_inf[0], fast[0], 1e-5 * fast[0]);
}

}  // namespace

namespace {

TEST(Rms, GroupedInteriorFramesEqualFrameByFrameSums)
{
    // Frames near both ends are zero-extended; the interior ones are summed in groups. Every
    // frame must equal the plain in-order sum of its float32 squares.
    for (const std::size_t n : {std::size_t{3000}, std::size_t{50000}, std::size_t{50000 + 300}}) {
        SCOPED_TRACE(n);
        const std::vector<float> y = noisy_tone(n);
        const dsp::RmsParams params{.frame_length = 2048, .hop_length = 512};
        const std::vector<float> got = dsp::rms(y, params);
        ASSERT_EQ(got.size(), 1 + n / 512);
        for (std::size_t t = 0; t < got.size(); ++t) {
            double sum = 0.0;
            for (std::int64_t i = 0; i < 2048; ++i) {
                const std::int64_t j = static_cast<std::int64_t>(t * 512) - 1024 + i;
                const float v = j >= 0 && j < static_cast<std::int64_t>(n) ? y[static_cast<std::size_t>(j)] : 0.0f;
                const float sq = v * v;
                sum += sq;
            }
            ASSERT_EQ(got[t], std::sqrt(static_cast<float>(sum / 2048.0))) << t;
        }
    }
}

}  // namespace
