#include "scan/quality.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThreadPool>

#include "audio_fixtures.h"

namespace {

constexpr std::size_t BINS = quality::QUALITY_BIN_COUNT;
const std::string REASON_EDGE =
    "Phổ cao suy giảm liên tục dưới ngưỡng; có thể do nguồn nén/chuyển đổi hoặc lọc chủ động.";
const std::string REASON_FULL = "Phổ âm thanh còn năng lượng trên ngưỡng yêu cầu.";
const std::string REASON_FADING =
    "Phổ cao giảm dần, không có ngưỡng cắt rõ rệt nên không đo được giới hạn dải tần.";

double bin_hz(std::size_t k, int rate) { return static_cast<double>(k) * rate / 16384.0; }

quality::Window window_of(std::vector<float> samples, std::size_t channels)
{
    quality::Window w;
    w.frames = samples.size() / channels;
    w.channels = channels;
    w.samples = std::move(samples);
    return w;
}

// ---- Envelope and cutoff on arrays --------------------------------------------------

TEST(QualityEstimate, FlatSpectrumFallsBackToTheTopOfTheLastFullStretch)
{
    std::vector<float> powers(3 * BINS, 1.0f);
    quality::Spectra spectra = quality::_aggregate_spectra(powers, 3, 44100);
    for (float db : spectra.frame_db) ASSERT_EQ(db, 0.0f);
    for (double e : spectra.envelope) ASSERT_EQ(e, 0.0);

    quality::CutoffEstimate estimate = quality::_estimate_cutoff(spectra, 22050.0);
    EXPECT_EQ(estimate.cutoff, bin_hz(8182, 44100));
    EXPECT_NEAR(estimate.cutoff, 22023.08, 0.005);
    EXPECT_NEAR(estimate.confidence, 0.85, 1e-12);
    EXPECT_EQ(estimate.reason, REASON_FULL);
    EXPECT_TRUE(estimate.measured);
}

TEST(QualityEstimate, SixteenKilohertzWallIsFoundAsAnEdge)
{
    // 1.0 below 16000 Hz, 1e-9 from bin 5945 (the first bin at or above 16000 Hz) on.
    std::vector<float> powers(3 * BINS, 1.0f);
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t k = 5945; k < BINS; ++k) powers[j * BINS + k] = 1e-9f;
    quality::Spectra spectra = quality::_aggregate_spectra(powers, 3, 44100);

    EXPECT_NEAR(spectra.frame_db[100], 0.0, 1e-6);
    EXPECT_NEAR(spectra.frame_db[6000], -90.0, 1e-4);
    EXPECT_NEAR(spectra.envelope[5922], 0.0, 1e-9);
    EXPECT_NEAR(spectra.envelope[5932], -20.0, 1e-4);  // 2 dB per bin across the kernel
    EXPECT_NEAR(spectra.envelope[5967], -90.0, 1e-4);

    quality::EdgeEvidence edge = quality::_edge_evidence(spectra, 22050.0, 5630);
    EXPECT_TRUE(edge.matched);
    EXPECT_EQ(edge.persistence, 1.0);
    EXPECT_NEAR(edge.drop, 48.0, 1e-4);
    EXPECT_FALSE(quality::_edge_evidence(spectra, 22050.0, 5629).matched);
    EXPECT_TRUE(quality::_edge_evidence(spectra, 22050.0, 5635).matched);

    quality::CutoffEstimate estimate = quality::_estimate_cutoff(spectra, 22050.0);
    EXPECT_NEAR(estimate.cutoff, bin_hz(5942, 44100), 0.01);
    EXPECT_NEAR(estimate.cutoff, 15993.79, 0.01);
    EXPECT_EQ(estimate.confidence, 1.0);
    EXPECT_EQ(estimate.reason, REASON_EDGE);
    EXPECT_TRUE(estimate.measured);
}

TEST(QualityEstimate, QuietTopWithoutEdgeGivesTwelveKilohertzAndClampedConfidence)
{
    // The spectrum falls to about -49 dB at 10 kHz: no edge is searched that low, and
    // nothing above 12 kHz is loud enough to count.
    std::vector<float> powers(2 * BINS, 1.0f);
    for (std::size_t j = 0; j < 2; ++j)
        for (std::size_t k = 3716; k < BINS; ++k) powers[j * BINS + k] = 1e-5f;
    quality::Spectra spectra = quality::_aggregate_spectra(powers, 2, 44100);
    quality::CutoffEstimate estimate = quality::_estimate_cutoff(spectra, 22050.0);
    EXPECT_EQ(estimate.cutoff, 12000.0);
    EXPECT_EQ(estimate.confidence, 0.0);
    // Nothing was found to measure: the 12 kHz is the search start, not an edge.
    EXPECT_FALSE(estimate.measured);
    // Below the threshold the reason must not claim energy above it.
    EXPECT_EQ(estimate.reason, "Phổ âm thanh không còn năng lượng đáng kể trên ngưỡng yêu cầu.");
}

// Spectra at 44100 Hz whose envelope is level_db(frequency) in every bin; the first `passing`
// frames (all of them when none is given) carry the same levels, the others are 0 dB throughout.
template <typename Level>
quality::Spectra spectra_of(Level level_db, std::size_t frames, std::optional<std::size_t> passing = std::nullopt)
{
    quality::Spectra s;
    s.frame_count = frames;
    s.nyquist = 22050.0;
    s.frequencies.resize(BINS);
    s.envelope.resize(BINS);
    for (std::size_t k = 0; k < BINS; ++k) {
        s.frequencies[k] = bin_hz(k, 44100);
        s.envelope[k] = level_db(s.frequencies[k]);
    }
    s.frame_db.assign(frames * BINS, 0.0f);
    for (std::size_t j = 0; j < passing.value_or(frames); ++j)
        for (std::size_t k = 0; k < BINS; ++k) s.frame_db[j * BINS + k] = static_cast<float>(s.envelope[k]);
    return s;
}

// The same whose envelope is `below` under bin `split` and `above` from it.
quality::Spectra two_level_spectra(std::size_t split, double below, double above, std::size_t frames,
                                   std::size_t passing)
{
    const double edge = bin_hz(split, 44100);
    return spectra_of([=](double f) { return f < edge ? below : above; }, frames, passing);
}

// Bands too quiet for the edge test, whose -48 dB stretch ends below the threshold.
TEST(QualityEstimate, QuietWallsAreMeasuredAndFadesGiveNoFigure)
{
    const auto quiet_wall = [](double f) { return f < 17000.0 ? -45.0 : -100.0; };
    // A gap in the music from 16 kHz to 18.6 kHz, the top octave back at -55 dB.
    const auto notch = [](double f) { return f < 16000.0 ? -45.0 : f < 18600.0 ? -100.0 : -55.0; };
    const auto fade = [](double f) { return -40.0 - 2.0 * std::max(0.0, f - 12000.0) / 1000.0; };
    const struct {
        const char* label;
        quality::Spectra spectra;
        std::optional<double> high_band_db;
        std::optional<double> cutoff;  // none: no figure
    } cases[] = {
        {"quiet band before a wall", spectra_of(quiet_wall, 4), -100.0, 17000.0},
        {"notch, top octave present", spectra_of(notch, 4), -54.0, std::nullopt},
        {"notch, high band empty", spectra_of(notch, 4), -90.0, 16000.0},
        {"smooth fade", spectra_of(fade, 4), -55.0, std::nullopt},
        {"smooth fade, high band empty", spectra_of(fade, 4), -90.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        quality::CutoffEstimate estimate = quality::_estimate_cutoff(c.spectra, 22050.0, c.high_band_db);
        EXPECT_EQ(estimate.measured, c.cutoff.has_value());
        if (c.cutoff) {
            EXPECT_NEAR(estimate.cutoff, *c.cutoff, 3.0);  // within the bin of the wall
            EXPECT_EQ(estimate.reason, REASON_EDGE);
            EXPECT_GT(estimate.confidence, 0.9);
        } else {
            EXPECT_EQ(estimate.reason, REASON_FADING);
        }
    }
}

TEST(QualityEstimate, EdgeTestBoundsIncludeEquality)
{
    // Bin 5000 (13458 Hz): its band below lies wholly under the split, its band above over it.
    quality::EdgeEvidence at_bounds = quality::_edge_evidence(two_level_spectra(5000, -32.0, -50.0, 10, 6), 22050.0, 5000);
    EXPECT_TRUE(at_bounds.matched);
    EXPECT_DOUBLE_EQ(at_bounds.persistence, 0.6);
    EXPECT_DOUBLE_EQ(at_bounds.drop, 18.0);
    quality::EdgeEvidence rare = quality::_edge_evidence(two_level_spectra(5000, -10.0, -60.0, 100, 59), 22050.0, 5000);
    EXPECT_FALSE(rare.matched);
    EXPECT_DOUBLE_EQ(rare.persistence, 0.59);
    // Too close to the bottom of the spectrum for a band below.
    EXPECT_FALSE(quality::_edge_evidence(two_level_spectra(5000, -10.0, -60.0, 4, 4), 22050.0, 100).matched);
}

TEST(QualityEstimate, ConfidenceOfEdgeAndFallbackResults)
{
    quality::CutoffEstimate edge = quality::_estimate_cutoff(two_level_spectra(5000, -18.0, -48.0, 10, 9), 22050.0);
    EXPECT_EQ(edge.reason, REASON_EDGE);
    EXPECT_NEAR(edge.confidence, 0.45 + 30.0 / 72.0, 1e-12);

    // Flat -20 dB seen in 8 of 10 frames (the other two lie at -60 dB): no edge anywhere.
    quality::Spectra flat = two_level_spectra(0, -20.0, -20.0, 10, 8);
    for (std::size_t j = 8; j < 10; ++j)
        for (std::size_t k = 0; k < BINS; ++k) flat.frame_db[j * BINS + k] = -60.0f;
    quality::CutoffEstimate fallback = quality::_estimate_cutoff(flat, 22050.0);
    EXPECT_EQ(fallback.reason, REASON_FULL);
    EXPECT_EQ(fallback.cutoff, bin_hz(8182, 44100));
    EXPECT_NEAR(fallback.confidence, 0.46, 1e-12);
}

TEST(QualityEstimate, LowNyquistIsItselfTheAnswer)
{
    quality::Spectra unused;
    struct Case {
        double nyquist;
        const char* text;
    } cases[] = {{11025.0, "Sample rate giới hạn phổ ở 11.025 kHz"},
                 {16000.0, "Sample rate giới hạn phổ ở 16 kHz"},
                 {18450.0, "Sample rate giới hạn phổ ở 18.45 kHz"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nyquist);
        quality::CutoffEstimate estimate = quality::_estimate_cutoff(unused, c.nyquist);
        EXPECT_EQ(estimate.cutoff, c.nyquist);
        EXPECT_EQ(estimate.confidence, 1.0);
        EXPECT_EQ(estimate.reason, c.text);
    }
}

TEST(QualityEstimate, DerivedBinStepsPerSampleRate)
{
    struct Case {
        int rate;
        std::int64_t smooth, probe, run, threshold;
    } cases[] = {{37000, 53, 9, 133, 79}, {44100, 45, 7, 111, 66}, {48000, 41, 7, 102, 61},
                 {88200, 23, 4, 56, 33},  {96000, 21, 3, 51, 30},  {192000, 11, 2, 26, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        quality::BinSteps steps = quality::_bin_steps(c.rate);
        EXPECT_EQ(steps.smooth_bins, c.smooth);
        EXPECT_EQ(steps.probe_step, c.probe);
        EXPECT_EQ(steps.run_bins, c.run);
        EXPECT_EQ(steps.run_threshold, c.threshold);
    }
}

TEST(QualityEstimate, CrossingInterpolatesBetweenBins)
{
    std::vector<double> freq(BINS), env(BINS, -30.0);
    for (std::size_t k = 0; k < BINS; ++k) freq[k] = bin_hz(k, 44100);
    for (std::size_t k = 5001; k < BINS; ++k) env[k] = -50.0;
    EXPECT_DOUBLE_EQ(quality::_crossing_frequency(freq, env, 5000, -40.0), (freq[5000] + freq[5001]) / 2);
    // The fall lies 11 bins below the start: outside the searched range.
    EXPECT_EQ(quality::_crossing_frequency(freq, env, 5012, -40.0), freq[5012]);
    EXPECT_DOUBLE_EQ(quality::_crossing_frequency(freq, env, 5011, -40.0), (freq[5000] + freq[5001]) / 2);
}

// ---- Framing ------------------------------------------------------------------------

TEST(QualityFraming, FrameCountsFollowWindowLength)
{
    struct Case {
        std::size_t samples, frames;
    } cases[] = {{0, 0}, {100, 1}, {16383, 1}, {16384, 1}, {16384 + 4095, 1}, {16384 + 4096, 2}, {66150, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        quality::FramePowers p = quality::_frame_powers(window_of(std::vector<float>(c.samples, 0.25f), 1));
        EXPECT_EQ(p.frame_count, c.frames);
        EXPECT_EQ(p.powers.size(), c.frames * BINS);
        EXPECT_EQ(p.rms.size(), c.frames);
    }
}

TEST(QualityFraming, PowersAreUnscaledAndRmsIsTakenBeforeWindowing)
{
    // A constant 1.0 frame: DC bin = (sum of the Hann window)^2, RMS 1.0.
    quality::FramePowers p = quality::_frame_powers(window_of(std::vector<float>(16384, 1.0f), 1));
    double sum = 0.0;
    for (int n = 0; n < 16384; ++n) sum += static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * n / 16383.0));
    EXPECT_NEAR(p.powers[0], sum * sum, sum * sum * 1e-6);
    EXPECT_DOUBLE_EQ(p.rms[0], 1.0);
    // Half the samples: the zero fill counts in the RMS.
    quality::FramePowers half = quality::_frame_powers(window_of(std::vector<float>(8192, 1.0f), 1));
    EXPECT_NEAR(half.rms[0], std::sqrt(0.5), 1e-12);
}

TEST(QualityFraming, ChannelsCombineByMaximumNeverByMean)
{
    std::vector<float> left = fixtures::white_noise(30000, 1, 3);
    std::vector<float> stereo(left.size() * 2), louder_right(left.size() * 2);
    for (std::size_t n = 0; n < left.size(); ++n) {
        stereo[2 * n] = left[n];
        stereo[2 * n + 1] = -left[n];  // cancels in a mean, not in a maximum
        louder_right[2 * n] = left[n];
        louder_right[2 * n + 1] = 2.0f * left[n];
    }
    quality::FramePowers mono = quality::_frame_powers(window_of(left, 1));
    quality::FramePowers inverted = quality::_frame_powers(window_of(stereo, 2));
    EXPECT_EQ(inverted.powers, mono.powers);
    EXPECT_EQ(inverted.rms, mono.rms);
    quality::FramePowers louder = quality::_frame_powers(window_of(louder_right, 2));
    EXPECT_NEAR(louder.rms[0], 2.0 * mono.rms[0], 1e-6);
    EXPECT_NEAR(louder.powers[500], 4.0f * mono.powers[500], 4e-5f * mono.powers[500]);
}

TEST(QualityFraming, NonFiniteSamplesReadAsZero)
{
    float nan = std::numeric_limits<float>::quiet_NaN();
    float inf = std::numeric_limits<float>::infinity();
    std::vector<float> bad = {nan, inf, -inf, 0.5f, nan};
    std::vector<float> clean = {0.0f, 0.0f, 0.0f, 0.5f, 0.0f};
    quality::FramePowers a = quality::_frame_powers(window_of(bad, 1));
    quality::FramePowers b = quality::_frame_powers(window_of(clean, 1));
    EXPECT_EQ(a.powers, b.powers);
    EXPECT_EQ(a.rms, b.rms);
}

TEST(QualityFraming, SampleStartsSpreadOverTheFile)
{
    std::vector<std::int64_t> ten = quality::_sample_starts(441000, 44100);
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten.front(), 0);
    EXPECT_EQ(ten.back(), 441000 - 66150);
    EXPECT_EQ(quality::_sample_starts(66150, 44100), std::vector<std::int64_t>{0});
    EXPECT_EQ(quality::_sample_starts(66151, 44100), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(quality::_sample_starts(0, 44100).empty());
    EXPECT_TRUE(quality::_sample_starts(1000, 0).empty());
    // Low rates keep one FFT frame as the least window.
    EXPECT_EQ(quality::_sample_starts(16384, 8000), std::vector<std::int64_t>{0});
}

// ---- Whole scans of generated files ------------------------------------------------

class QualityScan : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string file(const char* name) const { return dir.filePath(name).toStdString(); }
};

TEST_F(QualityScan, FullBandNoiseAgainstTheSameNoiseLowPassedAt16k)
{
    auto noise = fixtures::white_noise(441000, 2);
    ASSERT_TRUE(fixtures::write_wav(file("full.wav"), noise, 2, 44100));
    ASSERT_TRUE(fixtures::write_wav(file("low.wav"), fixtures::brick_wall(noise, 2, 44100, 16000.0), 2, 44100));

    quality::SpectralQuality full = quality::analyze_spectral_bandwidth(file("full.wav"));
    EXPECT_EQ(full.state, "valid");
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.sample_rate, 44100);
    EXPECT_EQ(full.channels, 2);
    EXPECT_DOUBLE_EQ(full.duration.value(), 10.0);
    EXPECT_EQ(full.nyquist_hz, 22050.0);
    EXPECT_EQ(full.analyzed_frames, 130);  // ten windows of 13 frames
    EXPECT_EQ(full.valid_frames, 130);
    EXPECT_GT(full.spectral_cutoff_hz.value(), 21500.0);
    EXPECT_EQ(full.reason, REASON_FULL);
    EXPECT_NEAR(full.high_band_energy_db.value(), 0.0, 1.0);  // white: the same power per bin

    quality::SpectralQuality low = quality::analyze_spectral_bandwidth(file("low.wav"));
    EXPECT_EQ(low.state, "valid");
    EXPECT_NEAR(low.spectral_cutoff_hz.value(), 16000.0, 100.0);
    EXPECT_EQ(low.reason, REASON_EDGE);
    EXPECT_GT(low.cutoff_confidence.value(), 0.9);
    EXPECT_LT(low.high_band_energy_db.value(), -40.0);
}

// Noise whose top octave rolls off smoothly, as a dark master or a treble shelf leaves it:
// flat to 11 kHz, then down to about -55 dB at the top. Its envelope crosses -48 dB near
// 17 kHz, but the band does not end there: the energy above 18.5 kHz is still that of the
// roll-off, and no figure is given rather than a low one. Walls cut into the same noise
// stand where they are cut, however quiet the band before them.
TEST_F(QualityScan, SmoothTrebleRollOffBesideWallsCutIntoIt)
{
    const auto roll_off = [](double f) {
        constexpr double WIDTH_HZ = 3500.0;
        if (f <= 11000.0) return 0.0;
        return -55.0 * (1.0 - std::exp(-(f - 11000.0) / WIDTH_HZ)) / (1.0 - std::exp(-11050.0 / WIDTH_HZ));
    };
    const auto noise = fixtures::white_noise(441000, 2, 3);
    const struct {
        const char* name;
        double wall_hz;                // 0: none
        std::optional<double> cutoff;  // none: no figure
    } cases[] = {{"rolled.wav", 0.0, std::nullopt}, {"wall16.wav", 16000.0, 16000.0}, {"wall18.wav", 18000.0, 18000.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gain = [&](double f) {
            return c.wall_hz > 0.0 && f >= c.wall_hz ? -std::numeric_limits<double>::infinity() : roll_off(f);
        };
        ASSERT_TRUE(fixtures::write_wav(file(c.name), fixtures::shape_spectrum(noise, 2, 44100, gain), 2, 44100));
        quality::SpectralQuality scanned = quality::analyze_spectral_bandwidth(file(c.name));
        ASSERT_EQ(scanned.state, "valid") << scanned.error;
        if (c.cutoff) {
            ASSERT_TRUE(scanned.spectral_cutoff_hz.has_value());
            EXPECT_NEAR(*scanned.spectral_cutoff_hz, *c.cutoff, 150.0);
            EXPECT_EQ(scanned.reason, REASON_EDGE);
        } else {
            EXPECT_FALSE(scanned.spectral_cutoff_hz.has_value()) << *scanned.spectral_cutoff_hz;
            EXPECT_NEAR(scanned.high_band_energy_db.value(), -55.0, 4.0);
            EXPECT_EQ(scanned.reason, REASON_FADING);
        }
    }
}

TEST_F(QualityScan, Mp3BitratesSeparateLowFromHighQuality)
{
    auto noise = fixtures::white_noise(132300, 2, 11);
    ASSERT_TRUE(fixtures::write_wav(file("noise.wav"), noise, 2, 44100));
    ASSERT_TRUE(fixtures::ffmpeg_convert(file("noise.wav"), file("128.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}));
    ASSERT_TRUE(fixtures::ffmpeg_convert(file("noise.wav"), file("320.mp3"), {"-c:a", "libmp3lame", "-b:a", "320k"}));

    quality::SpectralQuality low = quality::analyze_spectral_bandwidth(file("128.mp3"));
    quality::SpectralQuality high = quality::analyze_spectral_bandwidth(file("320.mp3"));
    ASSERT_EQ(low.state, "valid") << low.error;
    ASSERT_EQ(high.state, "valid") << high.error;
    EXPECT_LT(low.spectral_cutoff_hz.value(), 17500.0);
    EXPECT_EQ(low.reason, REASON_EDGE);
    EXPECT_GT(high.spectral_cutoff_hz.value(), 19000.0);
}

TEST_F(QualityScan, AacGoesThroughTheFallbackDecoder)
{
    auto noise = fixtures::white_noise(132300, 2, 5);
    ASSERT_TRUE(fixtures::write_wav(file("noise.wav"), noise, 2, 44100));
    ASSERT_TRUE(fixtures::ffmpeg_convert(file("noise.wav"), file("noise.m4a"), {"-c:a", "aac", "-b:a", "96k"}));
    EXPECT_THROW(quality::_read_libsndfile_windows(file("noise.m4a")), std::exception);
    // File names are bytes: one that is not valid UTF-8 reaches the decoder unchanged.
    const std::string odd_name = dir.path().toStdString() + "/noise \xff\xfe.m4a";
    std::filesystem::rename(file("noise.m4a"), odd_name);

    // On a pool thread, as the quality jobs run it. The result is handed over under a lock of
    // our own: the race checker does not see the pool's, which is inside Qt.
    quality::SpectralQuality scanned;
    std::mutex handed_over;
    QThreadPool pool;
    pool.start([&] {
        quality::SpectralQuality result = quality::analyze_spectral_bandwidth(odd_name);
        const std::lock_guard hold(handed_over);
        scanned = std::move(result);
    });
    pool.waitForDone();
    const std::lock_guard hold(handed_over);
    EXPECT_EQ(scanned.state, "valid") << scanned.error;
    EXPECT_EQ(scanned.sample_rate, 44100);
    EXPECT_EQ(scanned.channels, 2);
    EXPECT_NEAR(scanned.duration.value(), 3.0, 0.1);
    EXPECT_GE(scanned.analyzed_frames, 120);  // ten excerpts of about 13 frames
    EXPECT_LT(scanned.spectral_cutoff_hz.value(), 18500.0);  // 96 kb/s AAC is band-limited
}

TEST_F(QualityScan, LowSampleRatesEndAtTheNyquistTest)
{
    ASSERT_TRUE(fixtures::write_wav(file("22050.wav"), fixtures::white_noise(22050, 1), 1, 22050));
    ASSERT_TRUE(fixtures::write_wav(file("empty22050.wav"), {}, 1, 22050));
    for (const char* name : {"22050.wav", "empty22050.wav"}) {
        SCOPED_TRACE(name);
        quality::SpectralQuality q = quality::analyze_spectral_bandwidth(file(name));
        EXPECT_EQ(q.state, "valid");
        EXPECT_EQ(q.spectral_cutoff_hz, 11025.0);
        EXPECT_EQ(q.nyquist_hz, 11025.0);
        EXPECT_EQ(q.cutoff_confidence, 1.0);
        EXPECT_EQ(q.reason, "Sample rate giới hạn phổ ở 11.025 kHz");
        EXPECT_EQ(q.analyzed_frames, 0);
        EXPECT_FALSE(q.high_band_energy_db.has_value());
    }
    // A Nyquist frequency of exactly 18500 Hz is scanned.
    ASSERT_TRUE(fixtures::write_wav(file("37000.wav"), fixtures::white_noise(37000, 1), 1, 37000));
    quality::SpectralQuality scanned = quality::analyze_spectral_bandwidth(file("37000.wav"));
    EXPECT_EQ(scanned.state, "valid");
    EXPECT_GT(scanned.analyzed_frames, 0);
    EXPECT_TRUE(scanned.high_band_energy_db.has_value());
}

TEST_F(QualityScan, FilesWithoutUsableAudio)
{
    ASSERT_TRUE(fixtures::write_wav(file("silence.wav"), std::vector<float>(88200, 0.0f), 1, 44100));
    ASSERT_TRUE(fixtures::write_wav(file("header.wav"), {}, 2, 44100));
    {
        std::ofstream corrupt(file("corrupt.wav"), std::ios::binary);
        corrupt << "RIFF\x10\0\0\0WAVEjunk that is not audio at all";
    }

    quality::SpectralQuality silence = quality::analyze_spectral_bandwidth(file("silence.wav"));
    EXPECT_EQ(silence.state, "unknown");
    EXPECT_EQ(silence.error, "Không có frame audio đủ năng lượng để phân tích.");
    EXPECT_GT(silence.analyzed_frames, 0);
    EXPECT_EQ(silence.valid_frames, 0);
    EXPECT_EQ(silence.sample_rate, 44100);

    quality::SpectralQuality header = quality::analyze_spectral_bandwidth(file("header.wav"));
    EXPECT_EQ(header.state, "unknown");
    EXPECT_EQ(header.error, "Không có cửa sổ PCM để phân tích.");
    EXPECT_EQ(header.analyzed_frames, 0);

    quality::SpectralQuality corrupt = quality::analyze_spectral_bandwidth(file("corrupt.wav"));
    quality::SpectralQuality expected;
    expected.error = "Không xác định được thời lượng audio.";
    EXPECT_EQ(corrupt, expected);
}

TEST_F(QualityScan, MissingPathsAndFolders)
{
    ASSERT_TRUE(fixtures::write_wav(file("real.wav"), fixtures::white_noise(44100, 1), 1, 44100));
    std::filesystem::create_symlink(file("loop-b"), file("loop-a"));
    std::filesystem::create_symlink(file("loop-a"), file("loop-b"));
    std::string cut_short = file("real.wav") + std::string(1, '\0') + "x";  // must not scan real.wav
    for (const std::string& path : {file("nothing.wav"), dir.path().toStdString(), file("loop-a"), cut_short}) {
        SCOPED_TRACE(path);
        quality::SpectralQuality expected;
        expected.error = "Không tìm thấy file: " + path;
        EXPECT_EQ(quality::analyze_spectral_bandwidth(path), expected);
    }
}

}  // namespace
