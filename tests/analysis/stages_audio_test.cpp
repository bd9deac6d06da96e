// Tempo and energy stages on generated audio: click tracks, drum patterns and the table
// of dance-music loops at known tempos, a tempo change, silence, a very short signal, and
// the shared onset envelopes against the reference vectors.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/energy.h"
#include "analysis/tempo.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/features.h"
#include "dsp/stft.h"
#include "tempo_test_audio.h"

namespace analyzer {
namespace {

constexpr int SR = SAMPLE_RATE;

using tempo_test_audio::click_track;
using tempo_test_audio::drum_and_bass;
using tempo_test_audio::half_time;

// Distance in octaves, folded so that the tempo and its double or half count as equal.
double octave_error(double bpm, double expected)
{
    const double octaves = std::log2(bpm / expected);
    return std::abs(octaves - std::round(octaves));
}

TEST(TempoOnAudio, ClickTracksAcrossTheTempoRange)
{
    for (const double bpm : {70.0, 85.0, 100.0, 120.0, 128.0, 140.0, 160.0, 174.0, 178.0}) {
        SCOPED_TRACE(bpm);
        const auto y = click_track(bpm, 40.0);
        const auto env = _onset_envelopes(y, SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        EXPECT_TRUE(std::isfinite(tempo.bpm));
        EXPECT_GE(tempo.bpm, 70.0);
        EXPECT_LE(tempo.bpm, 180.0);
        // 70 BPM lies between lags 73 and 74, on the slow edge of the window, where the lag
        // reading stands unrefined at 70.79 BPM; the tracked beats read the tempo itself.
        EXPECT_LT(octave_error(tempo.bpm, bpm), std::log2(1.01));
        EXPECT_GT(tempo.grid_confidence, 0.6);
        EXPECT_EQ(tempo.bpm_type, "Straight");
    }
}

TEST(TempoOnAudio, DrumPatterns)
{
    struct Case {
        const char* label;
        std::vector<float> y;
        double bpm;
    };
    const Case cases[] = {
        {"drum and bass at 174", drum_and_bass(174.0, 40.0), 174.0},
        {"half-time at 85", half_time(85.0, 40.0), 85.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto env = _onset_envelopes(c.y, SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        // Drum and bass reads at its 174 BPM pulse, not its half-time feel.
        EXPECT_LT(octave_error(tempo.bpm, c.bpm), std::log2(1.01));
        EXPECT_EQ(tempo.time_signature, "4/4");
    }
}

// Dance-music loops read at their own tempo: never at 4/5, 3/4 or 2/3 of it nor on the
// edge of the window; breaks at the faster octave, hip-hop at the slower one; and close
// enough to sync a deck by.
void expect_reads(const tempo_test_audio::Loop& loop)
{
    SCOPED_TRACE(loop.label);
    const auto env = _onset_envelopes(loop.make(), SR);
    const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
    const bool at_half =
        loop.either_octave && std::abs(tempo.bpm - 0.5 * loop.expected_bpm) < std::abs(tempo.bpm - loop.expected_bpm);
    const double expected = at_half ? 0.5 * loop.expected_bpm : loop.expected_bpm;
    EXPECT_NEAR(tempo.bpm, expected, loop.precision * expected);
    EXPECT_GT(tempo.grid_confidence, 0.6);
    if (!loop.meter.empty()) {
        EXPECT_EQ(tempo.time_signature, loop.meter);
    }
    if (!loop.type.empty()) {
        EXPECT_EQ(tempo.bpm_type, loop.type) << tempo.note;
    }
}

TEST(TempoOnAudio, LoopTableReadsTheTrueTempo)
{
    for (const auto& loop : tempo_test_audio::loop_table()) expect_reads(loop);
}

// Either octave of half-time trap is a right reading, but one groove a few BPM faster or slower
// reads in the same octave, with the same meter.
TEST(TempoOnAudio, HalfTimeTrapKeepsOneOctaveAcrossTempos)
{
    std::vector<double> octaves;
    std::vector<std::string> meters;
    for (const double bpm : tempo_test_audio::HALF_TIME_QUARTER_HAT_TEMPOS) {
        const auto env = _onset_envelopes(tempo_test_audio::half_time_trap_quarter_hats(bpm), SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        octaves.push_back(std::round(std::log2(tempo.bpm / bpm)));
        meters.push_back(tempo.time_signature);
    }
    for (std::size_t i = 1; i < octaves.size(); ++i) {
        SCOPED_TRACE(tempo_test_audio::HALF_TIME_QUARTER_HAT_TEMPOS[i]);
        EXPECT_EQ(octaves[i], octaves[0]);
        EXPECT_EQ(meters[i], meters[0]);
    }
}

// Parts without drums (a pad-only intro, a breakdown) take no tempo of their own: the steady
// beat around them is one tempo, read as precisely as without them.
TEST(TempoOnAudio, PartsWithoutDrumsKeepTheTrackSteady)
{
    for (const auto& track : tempo_test_audio::arrangement_table()) expect_reads(track);
}

TEST(TempoOnAudio, TempoChangeMidTrack)
{
    using namespace tempo_test_audio;
    // 120 BPM, then 130 BPM from the first bar line after 52.5 s, over 105 s: six section
    // windows, three on each side of the change.
    const auto y = pattern(four_on_the_floor(offbeat_and_sixteenth_hats()), 4, 120.0, 105.0, 21, 52.5, 130.0);
    const auto env = _onset_envelopes(y, SR);
    const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
    EXPECT_EQ(tempo.bpm_type, "Transition");
    ASSERT_TRUE(tempo.transition_at.has_value());
    EXPECT_NEAR(*tempo.transition_at, 52.5, 7.5);
    EXPECT_NEAR(tempo.minimum, 120.0, 0.5);
    EXPECT_NEAR(tempo.maximum, 130.0, 0.5);
    // The whole track's tempo is one of the two, not a ratio of either; its refinement
    // feels the other tempo's lags, so it is held to 1 BPM.
    EXPECT_TRUE(std::abs(tempo.bpm - 120.0) < 1.0 || std::abs(tempo.bpm - 130.0) < 1.0) << tempo.bpm;
}

// Two tempos at 2/3 or 3/4 of each other are a change only where the music leaves the grid it
// was on: an intro that leans on every third eighth is read at 2/3 of the tempo by its windows,
// but its eighths are the main part's, so the track keeps one tempo; the same two tempos, or
// 128 and 96, played one after the other are a change, as 128 to 100 is, and so they are where the
// first part is short.
TEST(TempoOnAudio, TransitionOnlyWhereTheGridChanges)
{
    using namespace tempo_test_audio;
    struct Case {
        const char* label;
        std::vector<TempoPart> parts;
        std::optional<std::pair<double, double>> change;  // none: one tempo, 170
    };
    const auto part = [](double bpm, double seconds, double kick_gain = 1.0) {
        std::vector<Step> bar = four_on_the_floor_eighths();
        for (Step& step : bar) {
            if (step.hit == Hit::Kick) step.gain = kick_gain;
        }
        return TempoPart{std::move(bar), 4, static_cast<int>(seconds * bpm / 240.0), bpm};
    };
    const Case cases[] = {
        {"170, an intro on every third eighth", {{three_eighths_intro_bars(), 12, 10, 170.0}, part(170.0, 70.0)}, {}},
        {"128 to 100", {part(128.0, 52.5), part(100.0, 52.5)}, std::pair{128.0, 100.0}},
        {"170 to 113.3, at 2/3", {part(170.0, 52.5), part(170.0 * 2.0 / 3.0, 52.5)}, std::pair{170.0, 113.33}},
        {"128 to 96, at 3/4", {part(128.0, 52.5), part(96.0, 52.5)}, std::pair{128.0, 96.0}},
        // A short first part with its own kick on every beat is a change, not an intro's grouping.
        {"35 s at 113.3, then 70 s at 170", {part(170.0 * 2.0 / 3.0, 35.0), part(170.0, 70.0)},
         std::pair{113.33, 170.0}},
        {"35 s at 128, then 70 s at 96", {part(128.0, 35.0), part(96.0, 70.0)}, std::pair{128.0, 96.0}},
        // So is one whose kick is soft: its low band marks its beat, not the eighths its hats play ...
        {"35 s at 113.3 with a soft kick, then 70 s at 170", {part(170.0 * 2.0 / 3.0, 35.0, 0.6), part(170.0, 70.0)},
         std::pair{113.33, 170.0}},
        // ... and one whose kick is faint plays eighths between the sixteenths of the tempo that follows.
        {"35 s at 170.7 with a faint kick, then 70 s at 128", {part(128.0 * 4.0 / 3.0, 35.0, 0.3), part(128.0, 70.0)},
         std::pair{170.67, 128.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto env = _onset_envelopes(tempo_parts(c.parts, 61), SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        if (!c.change) {
            EXPECT_NE(tempo.bpm_type, "Transition") << tempo.note;
            EXPECT_NEAR(tempo.bpm, 170.0, 0.5);
            for (const double v : tempo.local_bpms) EXPECT_NEAR(v, 170.0, 0.5);
            EXPECT_GT(tempo.grid_confidence, 0.8);
            continue;
        }
        EXPECT_EQ(tempo.bpm_type, "Transition") << tempo.note;
        EXPECT_NEAR(tempo.minimum, std::min(c.change->first, c.change->second), 0.5);
        EXPECT_NEAR(tempo.maximum, std::max(c.change->first, c.change->second), 0.5);
        ASSERT_TRUE(tempo.transition_at.has_value());
        EXPECT_NEAR(*tempo.transition_at, 52.5, 15.0);
    }
}

// A hat grid two tempos share is not one tempo: triplet eighths at 128 BPM are the sixteenths of
// 96, so each half of a 128 to 96 edit carries the other's beat in its hats, while the kick and clap
// move from every 469 ms to every 625 ms. Such edits change tempo; a steady track with triplet hats
// does not. Each side is 60 s.
TEST(TempoOnAudio, TwoPartTracksChangeWhereTheBeatMoves)
{
    using namespace tempo_test_audio;
    struct Case {
        const char* label;
        std::vector<TempoPart> parts;
        std::optional<std::pair<double, double>> change;  // none: one tempo, 128
    };
    const Case cases[] = {
        {"128 with triplet-eighth hats, then 96 with sixteenths",
         {club_part(club_bar(3), 128.0, 60.0), club_part(club_bar(4), 96.0, 60.0)}, std::pair{128.0, 96.0}},
        {"96 with sixteenths, then 128 with triplet-eighth hats",
         {club_part(club_bar(4), 96.0, 60.0), club_part(club_bar(3), 128.0, 60.0)}, std::pair{96.0, 128.0}},
        {"124 with triplet-eighth hats, then 93 with sixteenths",
         {club_part(club_bar(3), 124.0, 60.0), club_part(club_bar(4), 93.0, 60.0)}, std::pair{124.0, 93.0}},
        {"128 with triplet-eighth hats, then 96 dembow",
         {club_part(club_bar(3), 128.0, 60.0), club_part(dembow_bar(), 96.0, 60.0)}, std::pair{128.0, 96.0}},
        {"128, then 96, straight sixteenths",
         {club_part(club_bar(4), 128.0, 60.0), club_part(club_bar(4), 96.0, 60.0)}, std::pair{128.0, 96.0}},
        {"128 with triplet-eighth hats throughout", {club_part(club_bar(3), 128.0, 120.0)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto env = _onset_envelopes(tempo_parts(c.parts, 61), SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        if (!c.change) {
            EXPECT_NE(tempo.bpm_type, "Transition") << tempo.note;
            EXPECT_NEAR(tempo.bpm, 128.0, 0.3);
            continue;
        }
        ASSERT_EQ(tempo.bpm_type, "Transition") << tempo.note;
        EXPECT_NEAR(tempo.minimum, std::min(c.change->first, c.change->second), 0.3);
        EXPECT_NEAR(tempo.maximum, std::max(c.change->first, c.change->second), 0.3);
        ASSERT_TRUE(tempo.transition_at.has_value());
        EXPECT_NEAR(*tempo.transition_at, 60.0, 15.0);
        // Every window reads near one side's tempo (one across the change may lie a little off),
        // none is read at the other side's level.
        for (const double v : tempo.local_bpms) {
            EXPECT_TRUE(std::abs(v / c.change->first - 1.0) < 0.01 || std::abs(v / c.change->second - 1.0) < 0.01)
                << v;
        }
    }
}

// A steady club track whose intro groups its eighths or sixteenths in threes without a kick or bass
// line of its own has one tempo: its windows read the grouping (2/3 or 3/2 of the tempo) and the
// whole envelope may lean on it too, but the groove's kick and bass play the beat for the rest of the
// track. The track reads the groove's tempo in every window, with a grid that shows the doubt where
// the windows read the grouping (a 3 + 3 + 2 figure whose bar keeps the beat is read at the tempo
// itself). Dotted eighths over the eighths (with or without a kick on the bar lines) spill more into
// the low band, as much as a soft kick would, but every onset of the figure lies on the groove's
// sixteenths and the low band follows every stab, as no kick under hats does. Each intro is 12 bars
// (the first window alone reads it) and longer (two or three windows do), before the groove to 105 s.
TEST(TempoOnAudio, IntrosGroupedInThreesKeepTheGroovesTempo)
{
    using namespace tempo_test_audio;
    enum class Reads { GroovesTempo, GroovesTempoSurely };
    struct Case {
        const char* label;
        Intro intro;
        int long_bars;
        double bpm;
        Reads reads;
    };
    const Case cases[] = {
        {"a stab on every third eighth over the eighths, no kick, 128", third_eighth_intro(true, false), 30, 128.0,
         Reads::GroovesTempo},
        {"a stab on every third eighth over the eighths, no kick, 150", third_eighth_intro(true, false), 30, 150.0,
         Reads::GroovesTempo},
        {"a stab on every third eighth over the eighths, no kick, 170", third_eighth_intro(true, false), 30, 170.0,
         Reads::GroovesTempo},
        {"a stab on every third eighth over the eighths, no kick, 140", third_eighth_intro(true, false), 30, 140.0,
         Reads::GroovesTempo},
        {"stabs alone on every third eighth, 170", third_eighth_intro(false, false), 30, 170.0, Reads::GroovesTempo},
        {"open hats and stabs grouped 3 + 3 + 2 over the eighths, 170", three_three_two_intro(), 30, 170.0,
         Reads::GroovesTempoSurely},
        {"dotted-eighth stabs over the eighths, 128", dotted_eighth_intro(false), 24, 128.0, Reads::GroovesTempo},
        {"dotted-eighth stabs over the eighths, a kick on the bar lines, 128", dotted_eighth_intro(true), 24, 128.0,
         Reads::GroovesTempo},
    };
    for (const Case& c : cases) {
        for (const int bars : {12, c.long_bars}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(bars) + " bars");
            const auto env = _onset_envelopes(intro_then_groove(c.intro, bars, c.bpm, 105.0), SR);
            const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
            if (c.reads == Reads::GroovesTempoSurely) {
                EXPECT_GT(tempo.grid_confidence, 0.8) << tempo.note;
            } else {
                EXPECT_LT(tempo.grid_confidence, 0.8) << tempo.note;
            }
            EXPECT_NE(tempo.bpm_type, "Transition") << tempo.note;
            EXPECT_NEAR(tempo.bpm, c.bpm, 0.003 * c.bpm) << tempo.note;
            for (const double v : tempo.local_bpms) EXPECT_NEAR(v, c.bpm, 0.005 * c.bpm) << tempo.note;
        }
    }
}

// A steady song's intro of sparse percussion or its fading outro reads its tempo less precisely
// than the drummed body (here 1 % to 1.3 % off, as such windows of real songs do): the two windows
// at the edge are no tempo change, and the track's tempo is the body's.
TEST(TempoOnAudio, EdgesOfASteadySongMakeNoTransition)
{
    using namespace tempo_test_audio;
    struct Case {
        const char* label;
        std::vector<float> y;
        double bpm;
    };
    const Case cases[] = {
        {"40 s of a rim and a tick, then 80 s of drums, 148", sparse_intro_then_drums(148.0), 148.0},
        {"150 s of drums, then a 40 s fade of the drums under a pad, 174", drums_then_fade(174.0), 174.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto env = _onset_envelopes(c.y, SR);
        const TempoAnalysis tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        EXPECT_NE(tempo.bpm_type, "Transition") << tempo.note;
        EXPECT_NEAR(tempo.bpm, c.bpm, 0.003 * c.bpm) << tempo.note;
        EXPECT_GT(tempo.grid_confidence, 0.8);
    }
}

TEST(TempoOnAudio, EnvelopeLengths)
{
    struct Case {
        std::size_t samples, tempo, energy;
    };
    const Case cases[] = {{22050, 87, 44}, {30 * 22050, 2584, 1292}, {19845, 78, 39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto env = _onset_envelopes(click_track(120, static_cast<double>(c.samples) / SR), SR);
        EXPECT_EQ(env.tempo_onset.size(), c.tempo);
        EXPECT_EQ(env.energy_onset.size(), c.energy);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(env.tempo_onset[i], 0.0f);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(env.energy_onset[i], 0.0f);
    }
}

TEST(TempoOnAudio, SilenceAndVeryShortSignals)
{
    {
        SCOPED_TRACE("silence: zero envelopes, a finite edge tempo, no grid");
        const std::vector<float> silence(5 * SR, 0.0f);
        const auto env = _onset_envelopes(silence, SR);
        for (const float v : env.tempo_onset) ASSERT_EQ(v, 0.0f);
        const auto tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
        EXPECT_TRUE(std::isfinite(tempo.bpm));
        EXPECT_EQ(tempo.time_signature, "Chưa chắc chắn");
        EXPECT_EQ(tempo.local_bpms.size(), 1u);
    }
    {
        SCOPED_TRACE("0.9 s: 78 envelope values still give a tempo or the no-stable-tempo error");
        const auto y = click_track(120.0, 0.9);
        const auto env = _onset_envelopes(y, SR);
        ASSERT_EQ(env.tempo_onset.size(), 78u);
        try {
            const auto tempo = analyze_tempo_grid(env.tempo_onset, SR, env.low_onset);
            EXPECT_GE(tempo.bpm, 70.0);
            EXPECT_LE(tempo.bpm, 180.0);
        } catch (const errors::ValueError& e) {
            EXPECT_STREQ(e.what(), "Khong tim thay nhip on dinh de tinh BPM.");
        }
        const auto energy = calculate_energy(y, SR, 120.0, env.energy_onset);
        EXPECT_EQ(energy.features.size(), 31u);
        EXPECT_GE(energy.energy, 1);
        EXPECT_LE(energy.energy, 10);
    }
}

// ---- Energy on audio ----

double component(const EnergyRating& rating, const std::string& key)
{
    for (const auto& [k, v] : rating.features) {
        if (k == key) return v;
    }
    ADD_FAILURE() << "missing component " << key;
    return NAN;
}

TEST(EnergyOnAudio, AllZeroSignal)
{
    const std::vector<float> silence(3 * SR, 0.0f);
    const std::vector<float> envelope(130, 0.0f);
    const auto rating = calculate_energy(silence, SR, 0.0, envelope);
    EXPECT_EQ(rating.energy, 1);
    EXPECT_EQ(rating.features.size(), 31u);
    const std::pair<const char*, double> expected[] = {
        {"rms_db", -100.0},         {"rms_p90_db", -100.0},      {"crest_factor_db", 0.0},
        {"spectral_centroid", 0.0}, {"spectral_flatness", 1.0},  {"quiet_low_drive", 1.0},
        {"arrangement_lift", 1.0},  {"low_motion_penalty", 1.0}, {"section_adjustment", -0.75},
        {"energy_score", -2.4},     {"beat_periodicity", 0.0},   {"speed_drive", 0.0},
        {"onset_density", 0.0},     {"spectral_flux", 0.0},
    };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        // Flatness is a float32 ratio of floored powers: exact to its last digit only.
        EXPECT_NEAR(component(rating, key), value, std::string(key) == "spectral_flatness" ? 2e-6 : 1e-9);
    }
}

TEST(EnergyOnAudio, EmptyEnvelopeStillReportsEveryComponent)
{
    const auto y = click_track(120.0, 3.0);
    const auto rating = calculate_energy(y, SR, 120.0, {});
    EXPECT_EQ(rating.features.size(), 31u);
    for (const char* key : {"onset_activity", "onset_p95", "onset_density", "onset_sustain_ratio", "section_peak",
                            "section_contrast", "beat_periodicity"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(component(rating, key), 0.0);
    }
}

TEST(EnergyOnAudio, BusyLoudDrumsRateAboveAQuietSine)
{
    auto drums = drum_and_bass(174.0, 20.0);
    std::vector<float> pad(20 * SR);
    for (std::size_t i = 0; i < pad.size(); ++i)
        pad[i] = static_cast<float>(0.02 * std::sin(2 * M_PI * 220.0 * i / SR));
    const auto drums_env = _onset_envelopes(drums, SR);
    const auto pad_env = _onset_envelopes(pad, SR);
    const auto loud = calculate_energy(drums, SR, 174.0, drums_env.energy_onset);
    const auto quiet = calculate_energy(pad, SR, 0.0, pad_env.energy_onset);
    EXPECT_GT(loud.energy, quiet.energy);
    EXPECT_GT(component(loud, "onset_density"), component(quiet, "onset_density"));
    EXPECT_GT(component(loud, "beat_periodicity"), 0.3);
    EXPECT_LE(quiet.energy, 3);
}

TEST(EnergyOnAudio, SpectralComponentsMatchTheWholeSpectrogram)
{
    // 40 s is 1723 frames: the spectrum is measured in more than one block.
    const auto y = drum_and_bass(140.0, 40.0);
    const auto rating = calculate_energy(y, SR, 140.0, _onset_envelopes(y, SR).energy_onset);
    const dsp::Matrix s = dsp::stft_magnitude(y, {});
    EXPECT_NEAR(component(rating, "spectral_centroid"), numeric::median(dsp::spectral_centroid(s, SR)), 1e-3);
    EXPECT_NEAR(component(rating, "spectral_bandwidth"), numeric::median(dsp::spectral_bandwidth(s, SR)), 1e-3);
    EXPECT_NEAR(component(rating, "spectral_flatness"), numeric::median(dsp::spectral_flatness(s)), 1e-6);

    double total = 0.0, bass = 0.0;
    std::vector<double> flux(s.cols - 1, 0.0);
    std::vector<double> sums(s.cols, 0.0);
    for (std::size_t k = 0; k < s.rows; ++k) {
        for (std::size_t t = 0; t < s.cols; ++t) {
            const double p = static_cast<double>(s(k, t)) * s(k, t);
            total += p;
            if (k * SR / 2048.0 < 250.0) bass += p;
            sums[t] += s(k, t);
        }
    }
    for (std::size_t k = 0; k < s.rows; ++k) {
        for (std::size_t t = 1; t < s.cols; ++t) {
            const double d = s(k, t) / std::max(sums[t], 1e-12) - s(k, t - 1) / std::max(sums[t - 1], 1e-12);
            flux[t - 1] += d * d;
        }
    }
    for (double& f : flux) f = std::sqrt(f);
    EXPECT_NEAR(component(rating, "bass_ratio"), bass / total, 1e-6);
    EXPECT_NEAR(component(rating, "spectral_flux"), numeric::percentile(flux, 75.0), 1e-6);

    std::vector<double> magnitudes(y.begin(), y.end());
    for (double& v : magnitudes) v = std::abs(v);
    const double rms_median = numeric::median(dsp::rms(y));
    EXPECT_NEAR(component(rating, "crest_factor_db"),
                20.0 * std::log10(numeric::percentile(magnitudes, 99.9) / rms_median), 1e-3);
}

TEST(EnergyOnAudio, TimelineWindows)
{
    {
        SCOPED_TRACE("20 s: one window, scaled to the middle");
        const auto y = click_track(120.0, 20.0);
        const auto rows = _dynamic_energy_timeline(y, SR, _onset_envelopes(y, SR).energy_onset);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].energy, 6);
        EXPECT_EQ(rows[0].start_seconds, 0.0);
    }
    {
        SCOPED_TRACE("31 s: a full window and a one-second one");
        const auto y = drum_and_bass(174.0, 31.0);
        const auto rows = _dynamic_energy_timeline(y, SR, _onset_envelopes(y, SR).energy_onset);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].start_seconds, 30.0);
        EXPECT_EQ(rows[1].end_seconds, 31.02);  // 1336 frames * 512 / 22050
    }
    {
        SCOPED_TRACE("drums then digital silence");
        auto y = drum_and_bass(128.0, 60.0);
        std::fill(y.begin() + 30 * SR, y.end(), 0.0f);
        const auto rows = _dynamic_energy_timeline(y, SR, _onset_envelopes(y, SR).energy_onset);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].energy, 10);
        EXPECT_EQ(rows[1].rms_db, -100.0);
        EXPECT_EQ(rows[1].energy, 1);
    }
}

// ---- Reference vectors ----

std::vector<float> read_floats(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<float> read_wav(const std::string& file)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    EXPECT_EQ(info.samplerate, SR);
    EXPECT_EQ(info.channels, 1);
    std::vector<float> y(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, y.data(), info.frames);
    sf_close(f);
    return y;
}

TEST(OnsetEnvelopes, MatchReferenceVectors)
{
    for (const char* name : {"tone_mix", "music"}) {
        SCOPED_TRACE(name);
        const std::string dir = std::string(ZELVAR_GOLDEN_DIR) + "/" + name + "/";
        const auto y = read_wav(dir + "input.wav");
        const auto env = _onset_envelopes(y, SR);
        const std::pair<const std::vector<float>*, std::string> pairs[] = {{&env.tempo_onset, "tempo_onset.bin"},
                                                                           {&env.energy_onset, "energy_onset.bin"}};
        for (const auto& [got, file] : pairs) {
            SCOPED_TRACE(file);
            const auto expected = read_floats(dir + file);
            ASSERT_EQ(got->size(), expected.size());
            float peak = 0.0f;
            for (const float v : expected) peak = std::max(peak, v);
            // Medians of float32 decibel rises: agreement to 1e-4 of the envelope's peak.
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_NEAR((*got)[i], expected[i], 1e-4f * peak) << "frame " << i;
            }
        }
    }
}

TEST(OnsetEnvelopes, BeatGridTracksAtTheGivenTempoWithoutTrimming)
{
    // The reference beats were tracked on the reference tempo envelope at hop 256 with the
    // tempo fixed and no trimming, as the beat-grid evidence must track them.
    for (const char* name : {"tone_mix", "music"}) {
        for (const auto& [bpm, file] :
             {std::pair{120.0, "beats_fixed_120.bin"}, std::pair{128.0, "beats_fixed_128.bin"}}) {
            SCOPED_TRACE(std::string(name) + " " + file);
            const std::string dir = std::string(ZELVAR_GOLDEN_DIR) + "/" + name + "/";
            const auto onset = read_floats(dir + "tempo_onset.bin");
            std::ifstream in(dir + file, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::int64_t> beats(bytes.size() / sizeof(std::int64_t));
            std::memcpy(beats.data(), bytes.data(), beats.size() * sizeof(std::int64_t));
            ASSERT_FALSE(beats.empty());
            EXPECT_EQ(_beatgrid_evidence(onset, SR, bpm), _beatgrid_from_beats(beats, onset, SR, bpm));
        }
    }
}

}  // namespace
}  // namespace analyzer
