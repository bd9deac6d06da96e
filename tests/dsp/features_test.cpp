/*
 * Compares frame RMS and the spectral centroid, bandwidth and flatness with stored reference
 * arrays, then pins down edge cases whose results can be derived by hand. The reference tests load
 * a case's signal, compute the feature with the settings the stored array was made for, and bound
 * the worst error over all frames. The spectral tests start from a magnitude matrix with one row
 * per frequency bin and one column per frame.
 */
#include "dsp/features.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "dsp/convert.h"
#include "golden.h"

namespace {

// Narrows double results so that they can go through the float error helpers; the rounding, about
// 6e-8 relative, is far below the 1e-4 limits.
std::vector<float> as_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

const char* const kCases[] = {"tone_mix", "music"};

TEST(Features, RmsMatchesReference)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const std::vector<float> y = golden::input(name);
        const std::vector<float> r512 = dsp::rms(y, {.frame_length = 2048, .hop_length = 512});
        const std::vector<float> ref512 = golden::floats(name, "rms_2048_512");
        // The error helpers stop at the end of the shorter array, so a missing frame would go
        // unnoticed without this check.
        ASSERT_EQ(r512.size(), ref512.size());
        EXPECT_LT(golden::noted("rms 2048/512 relative error", golden::max_relative_error(r512, ref512, 1e-6)), 1e-4);
        const std::vector<float> r2048 = dsp::rms(y, {.frame_length = 4096, .hop_length = 2048});
        const std::vector<float> ref2048 = golden::floats(name, "rms_4096_2048");
        ASSERT_EQ(r2048.size(), ref2048.size());
        EXPECT_LT(golden::max_relative_error(r2048, ref2048, 1e-6), 1e-4);

        // amplitude_to_db(max(rms, 1e-8)) per frame.
        std::vector<float> floored = r512;
        for (float& v : floored) v = std::max(v, 1e-8f);
        EXPECT_LT(golden::noted("rms frame dB abs error",
                                golden::max_abs_error(dsp::amplitude_to_db(floored), golden::floats(name, "rms_frame_db"))),
                  1e-3);
    }
}

TEST(Features, SpectralShapeMatchesReference)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const dsp::Matrix mag = dsp::stft_magnitude(golden::input(name), {.n_fft = 2048, .hop_length = 512});
        const std::vector<float> centroid = as_float(dsp::spectral_centroid(mag, 22050));
        const std::vector<float> bandwidth = as_float(dsp::spectral_bandwidth(mag, 22050));
        const std::vector<float> flatness = dsp::spectral_flatness(mag);
        const std::vector<float> ref_c = golden::floats(name, "centroid");
        const std::vector<float> ref_b = golden::floats(name, "bandwidth");
        const std::vector<float> ref_f = golden::floats(name, "flatness");
        ASSERT_EQ(centroid.size(), ref_c.size());
        ASSERT_EQ(bandwidth.size(), ref_b.size());
        ASSERT_EQ(flatness.size(), ref_f.size());
        EXPECT_LT(golden::noted("centroid relative error", golden::max_relative_error(centroid, ref_c, 1e-3)), 1e-4);
        EXPECT_LT(golden::noted("bandwidth relative error", golden::max_relative_error(bandwidth, ref_b, 1e-3)), 1e-4);
        EXPECT_LT(golden::noted("flatness relative error", golden::max_relative_error(flatness, ref_f, 1e-9)), 1e-4);
    }
}

TEST(Features, EdgeCases)
{
    // Silence: RMS 0, centroid and bandwidth 0, flatness 1 (every bin at the floor).
    const std::vector<float> silence(4096, 0.0f);
    for (float v : dsp::rms(silence)) EXPECT_EQ(v, 0.0f);
    const dsp::Matrix zero(1025, 3);
    for (double v : dsp::spectral_centroid(zero, 22050)) EXPECT_EQ(v, 0.0);
    for (double v : dsp::spectral_bandwidth(zero, 22050)) EXPECT_EQ(v, 0.0);
    // Flatness is the geometric mean over the arithmetic mean; with each bin raised to the same
    // floor the two are equal, where bare zeros would give 0/0.
    for (float v : dsp::spectral_flatness(zero)) EXPECT_NEAR(v, 1.0f, 1e-6);

    // A constant signal of 0.5: interior frames have RMS 0.5, edge frames see the zero padding.
    const std::vector<float> r = dsp::rms(std::vector<float>(8192, 0.5f));
    ASSERT_EQ(r.size(), 17u);
    // Frame 0 is centred on sample 0, so 1024 of its 2048 samples are padding: sqrt(0.25 · 1024 /
    // 2048) ≈ 0.354. Frame 8 is centred on sample 4096 and sees no padding.
    EXPECT_NEAR(r[0], 0.5 * std::sqrt(1024.0 / 2048), 1e-6);
    EXPECT_NEAR(r[8], 0.5, 1e-7);

    // A single bin: centroid at that bin, no bandwidth, minimal flatness.
    dsp::Matrix one(1025, 1);
    one(100, 0) = 2.0f;
    // The transform size follows from the row count, 2 · (1025 − 1) = 2048, which puts bin 100 at
    // about 1076.7 Hz.
    EXPECT_NEAR(dsp::spectral_centroid(one, 22050)[0], 100 * 22050.0 / 2048, 1e-9);
    EXPECT_NEAR(dsp::spectral_bandwidth(one, 22050)[0], 0.0, 1e-9);
    EXPECT_LT(dsp::spectral_flatness(one)[0], 1e-6);

    // Without centring there is no padding, and ten samples cannot fill one default frame of 2048.
    EXPECT_THROW(dsp::rms(std::vector<float>(10), {.center = false}), errors::ValueError);
    EXPECT_THROW(dsp::spectral_centroid(dsp::Matrix(1, 4), 22050), errors::ValueError);
    EXPECT_THROW(dsp::spectral_flatness(zero, 2.0, 0.0), errors::ValueError);
}

}  // namespace
