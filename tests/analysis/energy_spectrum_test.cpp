// The analysis's one transform: the energy spectral series taken from every second frame of
// the onset spectrogram equal those of the energy stage's own 2048 / 512 transform, and those
// equal the whole-spectrogram feature operations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/energy.h"
#include "analysis/tempo.h"
#include "dsp/features.h"
#include "dsp/stft.h"

namespace analyzer {
namespace {

constexpr int SR = SAMPLE_RATE;

// Noise bursts, a tone and a stretch of digital silence (all-zero frames).
std::vector<float> test_signal(std::size_t n)
{
    std::mt19937 generator(11);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> y(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / SR;
        if (t > 1.2 && t < 1.8) continue;
        const double burst = std::exp(-std::fmod(t, 0.47) * 25.0);
        y[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t) + burst * noise(generator));
    }
    return y;
}

// The reference: the features of the whole magnitude spectrogram at once.
EnergySpectrumFrames whole_spectrogram_frames(const std::vector<float>& y)
{
    const dsp::Matrix mag = dsp::stft_magnitude(y, {.n_fft = 2048, .hop_length = 512});
    const std::vector<double> freq = dsp::fft_frequencies(SR, 2048);
    EnergySpectrumFrames f;
    f.centroid = dsp::spectral_centroid(mag, SR);
    f.bandwidth = dsp::spectral_bandwidth(mag, SR);
    f.flatness = dsp::spectral_flatness(mag);
    f.low.assign(mag.cols, 0.0);
    f.high.assign(mag.cols, 0.0);
    f.total.assign(mag.cols, 0.0);
    std::vector<double> sums(mag.cols, 0.0);
    for (std::size_t k = 0; k < mag.rows; ++k) {
        for (std::size_t t = 0; t < mag.cols; ++t) {
            const double p = static_cast<double>(mag(k, t)) * mag(k, t);
            f.total[t] += p;
            if (freq[k] < 250.0) f.low[t] += p;
            if (freq[k] > 4000.0) f.high[t] += p;
            sums[t] += mag(k, t);
        }
    }
    f.flux.assign(mag.cols - 1, 0.0);
    for (std::size_t k = 0; k < mag.rows; ++k) {
        for (std::size_t t = 1; t < mag.cols; ++t) {
            const double d =
                mag(k, t) * (1.0 / std::max(sums[t], 1e-12)) - mag(k, t - 1) * (1.0 / std::max(sums[t - 1], 1e-12));
            f.flux[t - 1] += d * d;
        }
    }
    for (double& v : f.flux) v = std::sqrt(v);
    return f;
}

TEST(EnergySpectrum, SharedTransformGivesTheSameSeriesAndEnvelopes)
{
    // Lengths with an odd and an even number of onset frames, and one over several blocks.
    for (const std::size_t n : {std::size_t{22050}, std::size_t{22050 + 256}, std::size_t{5 * 22050 + 77}}) {
        SCOPED_TRACE(n);
        const std::vector<float> y = test_signal(n);
        const OnsetAndEnergySpectrum shared = _onset_envelopes_and_energy_spectrum(y, SR);
        const EnergySpectrumFrames own = _energy_spectrum_frames(y, SR);
        EXPECT_EQ(shared.envelopes, _onset_envelopes(y, SR));
        EXPECT_EQ(shared.envelopes.energy_onset.size(), 1 + n / 512);
        ASSERT_EQ(own.centroid.size(), 1 + n / 512);
        EXPECT_EQ(shared.energy_spectrum, own);
        EXPECT_EQ(own, whole_spectrogram_frames(y));
        EXPECT_EQ(calculate_energy(y, SR, 128.0, shared.envelopes.energy_onset, shared.energy_spectrum),
                  calculate_energy(y, SR, 128.0, shared.envelopes.energy_onset));
        EXPECT_EQ(_dynamic_energy_timeline(y, SR, shared.envelopes.energy_onset, shared.energy_spectrum, 1.0),
                  _dynamic_energy_timeline(y, SR, shared.envelopes.energy_onset, 1.0));
    }
}

}  // namespace
}  // namespace analyzer
