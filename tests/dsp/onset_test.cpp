/*
 * Tests the onset envelope and the peak picking that turns it into frame numbers. Decibel Mel
 * spectrograms, stored or computed from audio, go through onset_strength, which measures how far
 * each band rises above an earlier frame and reduces the bands to one value per frame;
 * onset_detect then picks the peaks. Stored results judge the named inputs, while small hand-made
 * matrices pin down delay, lag, band filtering and the median. The hop passed along has to match
 * the spacing of the columns, since the delay depends on it.
 */
#include "dsp/onset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/errors.h"
#include "dsp/convert.h"
#include "dsp/mel.h"
#include "golden.h"

namespace {

const char* const kCases[] = {"tone_mix", "music"};

// Every second frame of a spectrogram: the hop-512 view of a hop-256 spectrogram.
dsp::Matrix every_other_frame(const dsp::Matrix& m)
{
    // Rounding up keeps the last even column: 517 columns become 259, the last taken from column
    // 516, which equals the centred count 1 + 132300 / 512.
    dsp::Matrix out(m.rows, (m.cols + 1) / 2);
    for (std::size_t r = 0; r < m.rows; ++r)
        for (std::size_t c = 0; c < out.cols; ++c) out(r, c) = m(r, 2 * c);
    return out;
}

TEST(Onset, StrengthMatchesReference)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        // From the reference dB spectrogram, so that only the onset step is compared.
        const dsp::Matrix db = golden::matrix(name, "mel_db_hop256", 128);
        const std::vector<float> tempo_onset =
            dsp::onset_strength(db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
        const std::vector<float> ref = golden::floats(name, "tempo_onset");
        ASSERT_EQ(tempo_onset.size(), ref.size());
        EXPECT_EQ(tempo_onset, ref);  // a median of float32 differences: exact

        const std::vector<float> energy_onset =
            dsp::onset_strength(every_other_frame(db), {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median});
        EXPECT_EQ(energy_onset, golden::floats(name, "energy_onset"));
        // The same through frame_step, without the copy.
        EXPECT_EQ(dsp::onset_strength(
                      db, {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median, .frame_step = 2}),
                  energy_onset);

        // Through our own Mel and dB steps.
        const dsp::Matrix own_db =
            dsp::power_to_db(dsp::mel_spectrogram(golden::input(name), 22050, {.n_fft = 2048, .hop_length = 256}));
        const std::vector<float> own =
            dsp::onset_strength(own_db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
        EXPECT_LT(golden::noted("tempo onset abs error (own dB)", golden::max_abs_error(own, ref)), 1e-3);
    }
}

TEST(Onset, StrengthDelayAndOptions)
{
    // A single step up in band 0 at frame 3 of a 1-band spectrogram.
    dsp::Matrix s(1, 8, 0.0f);
    for (std::size_t t = 3; t < 8; ++t) s(0, t) = 10.0f;
    struct Case {
        const char* label;
        dsp::OnsetStrengthParams params;
        std::vector<float> expected;
    };
    // With lag 1 the rise from frame 2 to 3 is difference number 2, and the output index is that
    // number plus the lag plus the centring shift of 2048 / (2 · hop). The shift is 2 at hop 512,
    // so the 10 lands at index 5; it is 4 at hop 256, so the 10 lands at 7. Lag 2 sees the step
    // twice, as s[3] − s[1] and s[4] − s[2].
    const Case cases[] = {
        {"centred 2048/512: 3 leading zeros", {.hop_length = 512}, {0, 0, 0, 0, 0, 10, 0, 0}},
        {"centred 2048/256: 5 leading zeros", {.hop_length = 256}, {0, 0, 0, 0, 0, 0, 0, 10}},
        {"not centred", {.center = false}, {0, 0, 0, 10, 0, 0, 0, 0}},
        {"lag 2", {.lag = 2, .center = false}, {0, 0, 0, 10, 10, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(dsp::onset_strength(s, c.params), c.expected);
    }
    // A maximum filter over bands hides a rise that a neighbouring band already had.
    dsp::Matrix two(2, 3, 0.0f);
    two(0, 0) = 5.0f;
    two(1, 1) = 5.0f;
    two(0, 1) = 5.0f;
    // From frame 0 to 1 band 0 rises by 0 and band 1 by 5, which averages 2.5. With max_size 3,
    // band 1 is compared with its neighbour's earlier 5 and its rise vanishes.
    EXPECT_EQ(dsp::onset_strength(two, {.max_size = 1, .center = false})[1], 2.5f);
    EXPECT_EQ(dsp::onset_strength(two, {.max_size = 3, .center = false})[1], 0.0f);
    EXPECT_THROW(dsp::onset_strength(s, {.lag = 0}), errors::ValueError);
    EXPECT_THROW(dsp::onset_strength(s, {.frame_step = 0}), errors::ValueError);
}

TEST(Onset, MedianOverBandsOfManyShapes)
{
    // One rise per band (frame 1 minus frame 0); the envelope's last value is their median.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    std::uniform_int_distribution<int> small(-2, 2);
    for (std::size_t bands : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 127u, 128u, 129u}) {
        for (int shape = 0; shape < 4; ++shape) {
            SCOPED_TRACE(std::to_string(bands) + " bands, shape " + std::to_string(shape));
            dsp::Matrix s(bands, 2, 0.0f);
            for (std::size_t b = 0; b < bands; ++b) {
                // 0: continuous values, 1: many ties, 2: mostly falls (zero rises), 3: all equal.
                const float rise = shape == 0 ? uniform(gen)
                                 : shape == 1 ? static_cast<float>(small(gen))
                                 : shape == 2 ? (b % 5 == 0 ? uniform(gen) : -1.0f)
                                              : 4.0f;
                s(b, 1) = rise;
            }
            std::vector<float> rises(bands);
            // Frame 0 stays zero, so s(b, 1) is the rise itself; falls count as 0 before the
            // median is taken, not after.
            for (std::size_t b = 0; b < bands; ++b) rises[b] = std::max(0.0f, s(b, 1));
            std::sort(rises.begin(), rises.end());
            const float expected = bands % 2 == 1 ? rises[bands / 2] : (rises[bands / 2 - 1] + rises[bands / 2]) / 2.0f;
            const std::vector<float> env =
                dsp::onset_strength(s, {.center = false, .aggregate = dsp::OnsetAggregate::Median});
            ASSERT_EQ(env.size(), 2u);
            EXPECT_EQ(env[1], expected);
        }
    }
}

TEST(Onset, DetectMatchesReference)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const std::vector<std::int64_t> peaks = dsp::onset_detect(golden::floats(name, "energy_onset"));
        EXPECT_EQ(peaks, golden::ints(name, "energy_onset_peaks"));
    }
    const dsp::PeakPickParams p = dsp::onset_peak_params(22050, 512);
    EXPECT_EQ(p.pre_max, 1);
    EXPECT_EQ(p.post_max, 1);
    EXPECT_EQ(p.pre_avg, 4);
    EXPECT_EQ(p.post_avg, 5);
    EXPECT_EQ(p.wait, 1);
    EXPECT_DOUBLE_EQ(p.delta, 0.07);
}

// Energy onset peaks of audio: Mel dB at hop 256, every second frame, onset strength at hop 512.
std::vector<std::int64_t> energy_onsets(const std::vector<float>& y)
{
    const dsp::Matrix db = dsp::power_to_db(dsp::mel_spectrogram(y, 22050, {.n_fft = 2048, .hop_length = 256}));
    // The hop is 512 because the thinned columns are 512 samples apart; passing 256 would delay
    // the envelope by 5 frames instead of 3.
    const std::vector<float> env =
        dsp::onset_strength(every_other_frame(db), {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median});
    return dsp::onset_detect(env);
}

TEST(Onset, ClickMovedByOneHopMovesThePeakByOneFrame)
{
    // Short 1500 Hz bursts every 0.5 s over light noise, 4 s at 22050 Hz.
    auto clicks = [](std::size_t offset) {
        std::vector<float> y(4 * 22050);
        // The noise restarts from the same state on each call and does not move with offset, so
        // the two signals differ only in where the bursts sit. Unsigned wrap-around is well
        // defined, and the top 24 bits over 2^24 give [0, 1), hence noise within ±0.0005.
        unsigned state = 1;
        for (float& v : y) {
            state = state * 1664525u + 1013904223u;
            v = 1e-3f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        }
        // Starts at 5000, 16025 and so on up to 82175 make eight bursts of about 18 ms; an offset
        // of 512 still leaves room for all eight.
        for (std::size_t start = 5000 + offset; start + 400 < y.size(); start += 11025)
            for (std::size_t i = 0; i < 400; ++i)
                y[start + i] += 0.5f * static_cast<float>(std::sin(2 * M_PI * 1500 * i / 22050.0));
        return y;
    };
    const std::vector<std::int64_t> before = energy_onsets(clicks(0));
    std::vector<std::int64_t> after = energy_onsets(clicks(512));
    // Guards the loop below: two empty lists would pass it, and a shorter second list would be
    // read past its end.
    ASSERT_GE(before.size(), 6u);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + 1) << i;
}

TEST(Onset, DetectEdgeCases)
{
    EXPECT_TRUE(dsp::onset_detect({}).empty());
    EXPECT_TRUE(dsp::onset_detect(std::vector<float>(50, 0.0f)).empty());
    EXPECT_TRUE(dsp::onset_detect(std::vector<float>(50, 3.0f)).empty());  // constant: nothing stands out
    std::vector<float> with_nan(50, 0.0f);
    with_nan[10] = 1.0f;
    with_nan[20] = std::numeric_limits<float>::quiet_NaN();
    // The clear peak at 10 is lost too: one NaN empties the whole result, not just the frames
    // around it.
    EXPECT_TRUE(dsp::onset_detect(with_nan).empty());
    // Peaks closer than the wait: only the first survives.
    std::vector<float> close(30, 0.0f);
    close[10] = 1.0f;
    close[12] = 1.0f;
    // A peak counts only if it lies more than wait frames after the last one kept: 12 − 10 = 2
    // fails for wait 2 and passes for wait 1.
    EXPECT_EQ(dsp::peak_pick(close, {.wait = 2}), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(dsp::peak_pick(close, {.wait = 1}), (std::vector<std::int64_t>{10, 12}));
    EXPECT_THROW(dsp::peak_pick(close, {.post_max = 0}), errors::ValueError);
}

}  // namespace
