#include "dsp/beat.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "golden.h"

namespace {

const char* const kCases[] = {"tone_mix", "music"};

TEST(Beat, FixedTempoMatchesReference)
{
    for (const char* name : kCases) {
        const std::vector<float> env = golden::floats(name, "tempo_onset");
        for (const auto& [bpm, ref] : {std::pair{120.0, "beats_fixed_120"}, std::pair{128.0, "beats_fixed_128"}}) {
            SCOPED_TRACE(std::string(name) + " " + ref);
            const dsp::BeatTrackResult r =
                dsp::beat_track(env, {.hop_length = 256, .bpm = bpm, .trim = false});
            EXPECT_EQ(r.tempo, bpm);
            EXPECT_EQ(r.beats, golden::ints(name, ref));
        }
    }
}

TEST(Beat, OwnTempoMatchesReference)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const std::vector<float> env = golden::floats(name, "tempo_onset");
        const double expected = golden::scalar(name, "own_tempo");
        EXPECT_DOUBLE_EQ(dsp::tempo(env, {.hop_length = 256}), expected);
        const dsp::BeatTrackResult r = dsp::beat_track(env, {.hop_length = 256, .trim = false});
        EXPECT_DOUBLE_EQ(r.tempo, expected);
        EXPECT_EQ(r.beats, golden::ints(name, "beats_own_tempo"));
    }
}

// An onset envelope at hop 256 with a spike every `period` frames from `first` on.
std::vector<float> click_envelope(std::size_t frames, std::size_t first, std::size_t period)
{
    std::vector<float> env(frames, 0.0f);
    for (std::size_t i = first; i < frames; i += period) env[i] = 1.0f;
    return env;
}

// The beats from the first click to the last one.
std::vector<std::int64_t> within(const std::vector<std::int64_t>& beats, std::int64_t first, std::int64_t last)
{
    std::vector<std::int64_t> out;
    for (std::int64_t b : beats)
        if (b >= first && b <= last) out.push_back(b);
    return out;
}

TEST(Beat, ClickTrainIsTrackedOnItsClicks)
{
    // 43 frames at 22050 / 256 frames per second: 120.2 BPM.
    const std::vector<float> env = click_envelope(1480, 100, 43);
    const double bpm = dsp::tempo(env, {.hop_length = 256});
    EXPECT_NEAR(bpm, 60.0 * 22050 / 256 / 43, 1e-9);
    for (const bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "trim" : "no trim");
        const dsp::BeatTrackResult r = dsp::beat_track(env, {.hop_length = 256, .trim = trim});
        EXPECT_DOUBLE_EQ(r.tempo, bpm);
        // The envelope ends 4 frames after its last click (1476). From the first click on the
        // beats are exactly the clicks.
        // Before it the path may hold one beat in the silent lead-in, which offers the first
        // click a predecessor without penalty. (An envelope running on in silence after the
        // last click also gets beats there, as the reference's does.)
        const auto on_clicks = within(r.beats, 100, 1476);
        EXPECT_EQ(on_clicks.size(), 33u);
        for (std::int64_t b : on_clicks) EXPECT_EQ((b - 100) % 43, 0) << b;
        EXPECT_LE(r.beats.size() - on_clicks.size(), 1u);
    }
    // Shifting the clicks by one frame shifts every beat on them by one frame.
    const auto a = within(dsp::beat_track(env, {.hop_length = 256, .bpm = 120.0, .trim = false}).beats, 100, 1476);
    auto b = within(
        dsp::beat_track(click_envelope(1481, 101, 43), {.hop_length = 256, .bpm = 120.0, .trim = false}).beats, 101,
        1477);
    for (auto& v : b) --v;
    EXPECT_EQ(a, b);
}

TEST(Beat, EdgeCasesAndErrors)
{
    const dsp::BeatTrackResult silent = dsp::beat_track(std::vector<float>(500, 0.0f), {.bpm = 120.0});
    EXPECT_EQ(silent.tempo, 0.0);
    EXPECT_TRUE(silent.beats.empty());
    EXPECT_TRUE(dsp::beat_track({}, {}).beats.empty());
    EXPECT_TRUE(dsp::beat_track(std::vector<float>{1.0f}, {.bpm = 120.0}).beats.empty());

    const std::vector<float> env = click_envelope(400, 10, 43);
    for (double bad : {0.0, -120.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(dsp::beat_track(env, {.bpm = bad}), errors::ValueError);
    }
    EXPECT_THROW(dsp::beat_track(env, {.bpm = 1e7}), errors::ValueError);  // shorter than a frame
    EXPECT_THROW(dsp::beat_track(env, {.bpm = 120.0, .tightness = 0.0}), errors::ValueError);
    EXPECT_THROW(dsp::tempo(env, {.ac_size = 0.0}), errors::ValueError);
}

TEST(Beat, AutocorrelationAndTempoFrequencies)
{
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> r = dsp::autocorrelate(x);
    const double expected[] = {30.0, 20.0, 11.0, 4.0};
    ASSERT_EQ(r.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(r[k], expected[k], 1e-12);
    EXPECT_EQ(dsp::autocorrelate(x, 2).size(), 2u);

    const std::vector<double> f = dsp::tempo_frequencies(4, 22050, 512);
    EXPECT_TRUE(std::isinf(f[0]));
    EXPECT_DOUBLE_EQ(f[1], 60.0 * 22050 / 512);
    EXPECT_DOUBLE_EQ(f[3], 60.0 * 22050 / (512 * 3));
}

}  // namespace
