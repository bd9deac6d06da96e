/*
 * Checks the Mel spectrogram, its decibel form and the filter bank behind them. Stored reference
 * outputs judge the first two for named inputs: samples go through the STFT power path into 128
 * Mel bands and, for decibels, on through power_to_db. The filter bank is judged by arithmetic
 * instead, through band area, scale round trips and end frequencies. Shapes are asserted before
 * values because the error helpers receive only the flat data arrays.
 */
#include "dsp/mel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "dsp/convert.h"
#include "golden.h"

namespace {

const dsp::StftParams kHop256{.n_fft = 2048, .hop_length = 256};

TEST(Mel, PowerSpectrogramMatchesReference)
{
    const std::vector<float> y = golden::input("tone_mix");
    const dsp::Matrix ref = golden::matrix("tone_mix", "mel_power_hop256", 128);
    const dsp::Matrix mel = dsp::mel_spectrogram(y, 22050, kHop256);
    ASSERT_EQ(mel.rows, ref.rows);
    ASSERT_EQ(mel.cols, ref.cols);
    const double floor = 1e-8 * golden::max_value(ref.data);
    EXPECT_LT(golden::noted("mel power max relative error", golden::max_relative_error(mel.data, ref.data, floor)),
              1e-4);
    // The fused path equals the filter bank applied to a stored power spectrogram.
    const dsp::Matrix from_power = dsp::mel_spectrogram(dsp::stft_power(y, kHop256), 22050, 2048);
    // Both sides come from the code under test, so the bound is a hundred times tighter than the
    // one against the reference.
    EXPECT_LT(golden::max_relative_error(from_power.data, mel.data, floor), 1e-6);
}

TEST(Mel, DecibelSpectrogramMatchesReference)
{
    struct Case {
        const char* name;
        std::size_t frames;
    };
    // Centred frames number 1 + n / 256, which gives 517 for 132300 samples and 1723 for 441000.
    for (const Case& c : {Case{"tone_mix", 517}, Case{"music", 1723}}) {
        SCOPED_TRACE(c.name);
        const dsp::Matrix ref = golden::matrix(c.name, "mel_db_hop256", 128);
        const dsp::Matrix db = dsp::power_to_db(dsp::mel_spectrogram(golden::input(c.name), 22050, kHop256));
        ASSERT_EQ(db.cols, c.frames);
        EXPECT_LT(golden::noted("mel dB max abs error", golden::max_abs_error(db.data, ref.data)), 1e-3);
    }
}

TEST(Mel, FilterBankShape)
{
    const dsp::Matrix bank = dsp::mel_filter_bank(22050, 2048);
    ASSERT_EQ(bank.rows, 128u);
    ASSERT_EQ(bank.cols, 1025u);
    // Slaney-normalised triangles have unit area in Hz: Σ w · Δf = 1 for bands wide enough to
    // be sampled by several bins.
    const double df = 22050.0 / 2048;
    for (std::size_t m : {70u, 100u, 127u}) {
        double area = 0.0;
        for (float w : bank.row(m)) area += w * df;
        EXPECT_NEAR(area, 1.0, 0.02) << m;
    }
    // Slaney scale: linear to 1 kHz (15 mel), logarithmic above.
    EXPECT_DOUBLE_EQ(dsp::hz_to_mel(1000.0), 15.0);
    // 4321 Hz lies above the 1 kHz bend, so this round trip runs through the logarithmic part.
    EXPECT_NEAR(dsp::mel_to_hz(dsp::hz_to_mel(4321.0)), 4321.0, 1e-9);
    EXPECT_NEAR(dsp::mel_to_hz(dsp::hz_to_mel(440.0, true), true), 440.0, 1e-9);
    const std::vector<double> f = dsp::mel_frequencies(130, 0, 11025);
    EXPECT_DOUBLE_EQ(f.front(), 0.0);
    EXPECT_NEAR(f.back(), 11025.0, 1e-9);

    EXPECT_THROW(dsp::mel_filter_bank(22050, 2048, {.n_mels = 0}), errors::ValueError);
    EXPECT_THROW(dsp::mel_filter_bank(22050, 2048, {.fmin = 5000, .fmax = 4000}), errors::ValueError);
    // An n_fft of 2048 calls for 2048 / 2 + 1 = 1025 rows, so a 100-row power matrix is refused.
    EXPECT_THROW(dsp::mel_spectrogram(dsp::Matrix(100, 3), 22050, 2048), errors::ValueError);
}

}  // namespace
