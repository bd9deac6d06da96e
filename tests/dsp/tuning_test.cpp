#include "dsp/tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors.h"
#include "dsp/stft.h"
#include "golden.h"

namespace {

constexpr double kSr = 22050.0;

std::vector<float> sine(double hz, double seconds, double amplitude = 0.5) {
    std::vector<float> y(static_cast<std::size_t>(seconds * kSr));
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSr));
    }
    return y;
}

dsp::Matrix power_spectrogram(const std::vector<float>& y) {
    return dsp::stft_power(y, dsp::StftParams{.n_fft = 4096, .hop_length = 2048});
}

// The reference estimates come from the reference's harmonic part of each input, stored with
// the vectors; with the same peaks the histogram must pick the same bin exactly.
TEST(Tuning, MatchesReferenceEstimates) {
    for (const char* c : {"tone_mix", "music"}) {
        SCOPED_TRACE(c);
        const std::vector<float> harmonic = golden::floats(c, "harmonic_640_23");
        const double from_samples =
            dsp::estimate_tuning(harmonic, kSr, dsp::TuningParams{.bins_per_octave = 36});
        EXPECT_DOUBLE_EQ(from_samples, golden::scalar(c, "tuning_cqt"));
        const double from_power =
            dsp::estimate_tuning(power_spectrogram(harmonic), kSr, dsp::TuningParams{.bins_per_octave = 12});
        EXPECT_DOUBLE_EQ(from_power, golden::scalar(c, "tuning_stft"));
    }
}

TEST(Tuning, DetunedSineEstimatesItsDeviation) {
    // 30 cents sharp of A4 is 0.30 of a semitone, 0.90 of a 36-per-octave bin (read as −0.10;
    // the peak interpolation's error of a few cents is tripled on that finer grid).
    const std::vector<float> y = sine(440.0 * std::pow(2.0, 0.30 / 12.0), 2.0);
    EXPECT_NEAR(dsp::estimate_tuning(y, kSr, dsp::TuningParams{.bins_per_octave = 12}), 0.30, 0.015);
    EXPECT_NEAR(dsp::estimate_tuning(y, kSr, dsp::TuningParams{.bins_per_octave = 36}), -0.10, 0.05);
    EXPECT_NEAR(dsp::estimate_tuning(power_spectrogram(y), kSr), 0.30, 0.03);
}

TEST(PitchTuning, BinsDeviationsAndWrapsAboveHalf) {
    // 440 Hz sits on the grid; the histogram's left edge of the bin holding 0.0 is 0.0.
    EXPECT_NEAR(dsp::pitch_tuning(std::vector<float>{440.0f, 440.0f, 880.0f}), 0.0, 1e-12);
    // 0.95 of a semitone above A4 counts as 0.05 below A#4.
    const float near_bb = static_cast<float>(440.0 * std::pow(2.0, 0.951 / 12.0));
    EXPECT_NEAR(dsp::pitch_tuning(std::vector<float>{near_bb}), -0.05, 1e-9);
    // Nothing positive: no deviation.
    EXPECT_EQ(dsp::pitch_tuning(std::vector<float>{0.0f, -3.0f}), 0.0);
    EXPECT_THROW(dsp::pitch_tuning(std::vector<float>{440.0f}, 0.0), errors::ValueError);
}

TEST(Piptrack, FindsTheSinePeakInRangeOnly) {
    const std::vector<float> y = sine(1000.0, 0.5);
    const dsp::PitchTrack track = dsp::piptrack(y, kSr);
    ASSERT_EQ(track.pitches.rows, 1025u);
    // In a middle frame the strongest tracked peak sits near 1000 Hz.
    const std::size_t t = track.pitches.cols / 2;
    std::size_t best = 0;
    for (std::size_t k = 0; k < track.pitches.rows; ++k) {
        if (track.magnitudes(k, t) > track.magnitudes(best, t)) best = k;
    }
    EXPECT_NEAR(track.pitches(best, t), 1000.0, 2.0);
    // A tone below fmin is not tracked.
    const dsp::PitchTrack low = dsp::piptrack(sine(100.0, 0.5), kSr);
    for (const float p : low.pitches.data) EXPECT_EQ(p, 0.0f);
    EXPECT_THROW(dsp::piptrack(y, 0.0), errors::ValueError);
    EXPECT_THROW(dsp::piptrack(y, kSr, dsp::PiptrackParams{.threshold = 2.0}), errors::ValueError);
}

// Frames handed over one by one give the stored spectrogram's estimate: several settings,
// ranges with no bin in them, and the frame size checked.
TEST(FrameTuning, EqualsTheEstimateOfTheWholeSpectrogram) {
    std::vector<float> y = sine(446.0, 2.0);
    const std::vector<float> other = sine(1310.0, 2.0, 0.3);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += other[i];
    const dsp::Matrix s = power_spectrogram(y);
    const dsp::TuningParams settings[] = {
        {},
        {.resolution = 0.05, .bins_per_octave = 36},
        {.piptrack = {.fmin = 0.0, .fmax = 20000.0, .threshold = 0.0}},
        {.piptrack = {.fmin = 5000.0, .fmax = 4000.0}},
    };
    for (std::size_t c = 0; c < std::size(settings); ++c) {
        SCOPED_TRACE("settings " + std::to_string(c));
        dsp::FrameTuning tuning(s.rows, kSr, settings[c]);
        std::vector<float> column(s.rows);
        for (std::size_t t = 0; t < s.cols; ++t) {
            for (std::size_t k = 0; k < s.rows; ++k) column[k] = s(k, t);
            tuning.add(column);
        }
        EXPECT_EQ(tuning.tuning(), dsp::estimate_tuning(s, kSr, settings[c]));
    }
    dsp::FrameTuning tuning(s.rows, kSr);
    EXPECT_EQ(tuning.tuning(), 0.0);
    EXPECT_THROW(tuning.add(std::vector<float>(10)), errors::ValueError);
    EXPECT_THROW(dsp::FrameTuning(1, kSr), errors::ValueError);
    EXPECT_THROW(dsp::FrameTuning(s.rows, 0.0), errors::ValueError);
}

}  // namespace
