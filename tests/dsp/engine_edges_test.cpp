// The feature calls the analysis engine makes, with its parameters, on inputs the reference
// vectors do not cover: fewer samples than one transform, exactly one frame, odd lengths, a
// one-second track, silence. Each must give librosa's frame count (1 + ⌊N / hop⌋ for centred
// frames) and finite values, without reading outside the signal.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>

#include "dsp/beat.h"
#include "dsp/chroma.h"
#include "dsp/convert.h"
#include "dsp/cqt.h"
#include "dsp/features.h"
#include "dsp/hpss.h"
#include "dsp/mel.h"
#include "dsp/onset.h"
#include "dsp/stft.h"
#include "dsp/tuning.h"

namespace {

constexpr double kRate = 22050;

template <class V>
std::size_t non_finite(const V& v)
{
    std::size_t count = 0;
    for (const auto x : v) count += std::isfinite(x) ? 0 : 1;
    return count;
}

std::vector<float> signal(std::size_t n, bool noise)
{
    std::vector<float> y(n, 0.0f);
    if (!noise) return y;
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    for (float& v : y) v = dist(gen);
    return y;
}

TEST(EngineEdges, ShortOddAndSilentInputsKeepFrameCountsAndFiniteValues)
{
    const std::size_t lengths[] = {1, 7, 1023, 2047, 2048, 2049, 4097, 22050, 22051};
    for (const std::size_t n : lengths) {
        for (const bool noise : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (noise ? " samples of noise" : " samples of silence"));
            const std::vector<float> y = signal(n, noise);

            // Harmonic separation, both engine settings: the input's length back.
            for (const auto& [hop, kernel] : {std::pair{640, 23}, std::pair{512, 31}}) {
                const std::vector<float> h =
                    dsp::harmonic(y, {.kernel_size = kernel, .margin = 3.0, .n_fft = 2048, .hop_length = hop});
                EXPECT_EQ(h.size(), n);
                EXPECT_EQ(non_finite(h), 0u);
            }

            // Constant-Q analysis at hop 2048 (tuning estimated) and both of its chromas; the
            // reference refuses signals too short to halve once per octave, so only a frame and up.
            if (n >= 2048) {
                const dsp::ChromaCqtParams cq{.hop_length = 2048, .bins_per_octave = 36, .norm = dsp::ChromaNorm::Max};
                const dsp::Matrix c = dsp::cqt_magnitude(
                    y, kRate, {.hop_length = 2048, .n_bins = 252, .bins_per_octave = 36, .tuning = std::nullopt});
                EXPECT_EQ(c.cols, 1 + n / 2048);
                EXPECT_EQ(non_finite(c.data), 0u);
                const dsp::Matrix chroma = dsp::chroma_from_cqt(c, cq);
                EXPECT_EQ(chroma.cols, c.cols);
                EXPECT_EQ(non_finite(chroma.data), 0u);
                const dsp::Matrix cens = dsp::chroma_cens_from_cqt(c, {.cqt = cq});
                EXPECT_EQ(cens.cols, c.cols);
                EXPECT_EQ(non_finite(cens.data), 0u);
            }

            // 4096/2048 power spectrum, its chroma, and the frame RMS at both engine settings.
            const dsp::Matrix spectrum = dsp::stft_power(y, {.n_fft = 4096, .hop_length = 2048});
            EXPECT_EQ(spectrum.cols, 1 + n / 2048);
            const dsp::Matrix chroma = dsp::chroma_stft(spectrum, kRate, {.norm = dsp::ChromaNorm::Max});
            EXPECT_EQ(chroma.cols, spectrum.cols);
            EXPECT_EQ(non_finite(chroma.data), 0u);
            EXPECT_EQ(dsp::rms(y, {.frame_length = 4096, .hop_length = 2048}).size(), 1 + n / 2048);
            const std::vector<float> level = dsp::rms(y, {.frame_length = 2048, .hop_length = 512});
            EXPECT_EQ(level.size(), 1 + n / 512);
            EXPECT_EQ(non_finite(dsp::amplitude_to_db(level)), 0u);

            // Mel onset envelope, beat tracking with and without a tempo, onset peaks.
            const dsp::Matrix mel = dsp::mel_spectrogram(y, kRate, {.n_fft = 2048, .hop_length = 512});
            EXPECT_EQ(mel.cols, 1 + n / 512);
            const std::vector<float> envelope = dsp::onset_strength(
                dsp::power_to_db(mel), {.n_fft = 2048, .hop_length = 512, .aggregate = dsp::OnsetAggregate::Median});
            EXPECT_EQ(envelope.size(), mel.cols);
            EXPECT_EQ(non_finite(envelope), 0u);
            const auto frames = static_cast<std::int64_t>(envelope.size());
            for (const std::optional<double> bpm : {std::optional<double>{}, std::optional<double>{128.0}}) {
                const dsp::BeatTrackResult tracked =
                    dsp::beat_track(envelope, {.sr = kRate, .hop_length = 512, .bpm = bpm, .trim = false});
                EXPECT_TRUE(std::isfinite(tracked.tempo));
                for (const std::int64_t b : tracked.beats) {
                    EXPECT_GE(b, 0);
                    EXPECT_LT(b, frames);
                }
            }
            for (const std::int64_t onset : dsp::onset_detect(envelope, {.sr = kRate, .hop_length = 512})) {
                EXPECT_GE(onset, 0);
                EXPECT_LT(onset, frames);
            }

            // Streamed 2048/512 magnitudes and their spectral shape.
            std::size_t streamed = 0;
            dsp::MagnitudeBlocks blocks(1025, [&](const dsp::Matrix& block) {
                streamed += block.cols;
                const dsp::SpectralShape shape = dsp::spectral_shape(block, kRate);
                EXPECT_EQ(non_finite(shape.centroid) + non_finite(shape.bandwidth) + non_finite(shape.flatness), 0u);
            });
            dsp::stft_for_each_frame(y, {.n_fft = 2048, .hop_length = 512},
                                     [&](std::size_t, std::span<const std::complex<double>> f) { blocks.add(f); });
            blocks.flush();
            EXPECT_EQ(streamed, 1 + n / 512);

            // Melody pitch tracking at 4096/2048.
            const dsp::PitchTrack track = dsp::piptrack(
                y, kRate, {.n_fft = 4096, .hop_length = 2048, .fmin = 65.41, .fmax = 2093.0, .threshold = 0.15});
            EXPECT_EQ(track.pitches.cols, 1 + n / 2048);
            EXPECT_EQ(non_finite(track.pitches.data), 0u);
            EXPECT_EQ(non_finite(track.magnitudes.data), 0u);
        }
    }
}

}  // namespace
