// Energy rating formulas from measured components, its array helpers, and the energy
// timeline's windowing and scaling.
#include "analysis/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analysis/analyzer_constants.h"

namespace analyzer {
namespace {

// The frame counts written out below (345, 1292, 22) hold only at this rate with 512 samples a
// frame: 345 frames are 8.0 s and 1292 are 30.0 s.
constexpr int SR = SAMPLE_RATE;

// Component names in the order the rating must emit them. They are compared as a whole vector, so
// a missing, extra, repeated or moved component fails the test.
const std::vector<std::string> COMPONENT_KEYS = {
    "energy_score",       "rms_db",           "rms_p90_db",         "spectral_centroid",
    "onset_activity",     "onset_p95",        "bass_ratio",         "high_ratio",
    "spectral_flatness",  "dynamic_range_db", "crest_factor_db",    "spectral_bandwidth",
    "onset_density",      "spectral_flux",    "beat_periodicity",   "onset_sustain_ratio",
    "rhythm_density",     "transient",        "bass_activity",      "section_peak",
    "section_contrast",   "speed_drive",      "sustained_lift",     "quiet_low_drive",
    "arrangement_lift",   "motion_gate",      "low_motion_penalty", "section_consensus",
    "section_adjustment", "rhythmic_drive",   "quiet_rhythm_rescue"};

// Gives lookup by name, but sorts the names and would keep just the first of a repeated one;
// keys() covers order and repeats.
std::map<std::string, double> as_map(const EnergyFeatures& features)
{
    return {features.begin(), features.end()};
}

std::vector<std::string> keys(const EnergyFeatures& features)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : features) out.push_back(k);
    return out;
}

TEST(EnergyRating, WorkedExamples)
{
    struct Case {
        const char* label;
        EnergyMeasures m;
        int energy;
        std::map<std::string, double> expected;  // within 1e-3 (the examples show 3-4 digits)
    };
    // Some expectations follow directly from the inputs: onset / onset_p95 = 1.4 / 4.0 = 0.35 is
    // the expected onset_sustain_ratio. Fields left out here keep the defaults of the struct.
    EnergyMeasures a;
    a.rms_db = -12;
    a.rms_p90_db = -8;
    a.centroid = 2700;
    a.onset = 1.4;
    a.onset_p95 = 4.0;
    a.onset_density = 2.8;
    a.spectral_flux = 0.2;
    a.bass_ratio = 0.45;
    a.high_ratio = 0.01;
    a.spectral_flatness = 0.02;
    a.section_contrast = 0.5;
    a.beat_periodicity = 0.6;
    a.bpm = 128;
    EnergyMeasures b;
    b.rms_db = -24;
    b.rms_p90_db = -18;
    b.centroid = 1500;
    b.onset = 0.9;
    b.onset_p95 = 3.0;
    b.onset_density = 2.0;
    b.spectral_flux = 0.1;
    b.bass_ratio = 0.3;
    b.high_ratio = 0.005;
    b.spectral_flatness = 0.005;
    b.section_contrast = 0.3;
    b.beat_periodicity = 0.5;
    b.bpm = 100;
    const Case cases[] = {
        {"example A",
         a,
         7,
         {{"energy_score", 6.684},
          {"motion_gate", 1.0},
          {"rhythm_density", 0.8},
          {"transient", 0.476},
          {"speed_drive", 0.0},
          {"sustained_lift", 0.0},
          {"quiet_low_drive", 0.111},
          {"arrangement_lift", 1.0},
          {"low_motion_penalty", 0.0},
          {"onset_sustain_ratio", 0.35},
          {"section_consensus", 0.695},
          {"section_adjustment", 0.2925},
          {"rhythmic_drive", 0.523},
          {"quiet_rhythm_rescue", 0.0}}},
        {"example B",
         b,
         4,
         {{"energy_score", 3.530},
          {"motion_gate", 1.0},
          {"rhythm_density", 0.571},
          {"transient", 0.238},
          {"speed_drive", 0.0},
          {"quiet_low_drive", 1.0},
          {"arrangement_lift", 1.0},
          {"onset_sustain_ratio", 0.3},
          {"section_consensus", 0.585},
          {"section_adjustment", 0.1275},
          {"rhythmic_drive", 0.339},
          {"quiet_rhythm_rescue", 0.705}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto rating = _energy_rating_from_measures(c.m);
        EXPECT_EQ(rating.energy, c.energy);
        EXPECT_EQ(keys(rating.features), COMPONENT_KEYS);
        const auto got = as_map(rating.features);
        for (const auto& [key, value] : c.expected) {
            SCOPED_TRACE(key);
            // at() throws for an unknown name instead of adding a zero, so a misspelt key fails
            // rather than passing against 0.0.
            EXPECT_NEAR(got.at(key), value, 1e-3);
        }
    }
}

TEST(EnergyRating, ComponentsAreRoundedToTheirDecimals)
{
    // Each input has more digits than its component keeps: three decimals for decibels, six for
    // the bass ratio, four for density and periodicity.
    EnergyMeasures m;
    m.rms_db = -12.34567;
    m.bass_ratio = 0.1234567;
    m.onset_density = 2.345678;
    m.beat_periodicity = 0.56789;
    const auto got = as_map(_energy_rating_from_measures(m).features);
    // A tolerance of 1e-3 would let the unrounded -12.34567 pass, so the comparison is exact.
    EXPECT_EQ(got.at("rms_db"), -12.346);
    EXPECT_EQ(got.at("bass_ratio"), 0.123457);
    EXPECT_EQ(got.at("onset_density"), 2.3457);
    EXPECT_EQ(got.at("beat_periodicity"), 0.5679);
}

TEST(EnergyRating, WholeNumberRatingTiesGoToEven)
{
    struct Case {
        double score;
        int energy;
    };
    // Halves are exact in binary, so these are true ties: 2.5 goes down to 2 and 3.5 up to 4. The
    // result is held to 1 to 10: -2.4 gives 1 and 15.3 gives 10.
    const Case cases[] = {{2.5, 2},  {3.5, 4},  {4.5, 4},  {5.5, 6},   {6.5, 6},   {7.5, 8},  {8.5, 8},
                          {9.5, 10}, {1.49, 1}, {-2.4, 1}, {10.6, 10}, {15.3, 10}, {6.51, 7}, {1.5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(_energy_rating_value(c.score), c.energy);
    }
}

TEST(EnergyRating, SilentMeasuresGiveLowestRating)
{
    // What an all-zero signal measures: -100 dB, no centroid, flatness 1, no onsets.
    EnergyMeasures m;
    m.rms_db = -100;
    m.rms_p90_db = -100;
    m.spectral_flatness = 1.0;
    const auto rating = _energy_rating_from_measures(m);
    const auto got = as_map(rating.features);
    EXPECT_EQ(rating.energy, 1);
    // The component keeps the raw score below the scale; the clamp to 1 applies to the rating
    // alone.
    EXPECT_NEAR(got.at("energy_score"), -2.4, 1e-12);
    EXPECT_EQ(got.at("quiet_low_drive"), 1.0);
    EXPECT_EQ(got.at("arrangement_lift"), 1.0);
    EXPECT_EQ(got.at("low_motion_penalty"), 1.0);
    EXPECT_EQ(got.at("section_adjustment"), -0.75);
    EXPECT_EQ(got.at("speed_drive"), 0.0);
}

TEST(EnergyHelpers, BeatPeriodicity)
{
    // A unit pulse every 22 frames from frame 5. A beat at 120 BPM is 0.5 * 22050 / 512 = 21.5
    // frames, so lag 22 lands pulse on pulse; at 90 BPM it is 28.7 frames and the pulses miss each
    // other.
    std::vector<float> periodic(2000, 0.0f);
    for (std::size_t i = 5; i < periodic.size(); i += 22) periodic[i] = 1.0f;  // 22 frames: 120 BPM
    struct Case {
        const char* label;
        std::vector<float> envelope;
        double bpm;
        // Inclusive bounds; equal bounds demand the exact value, as in the four cases that must
        // give 0.0.
        double low, high;
    };
    const Case cases[] = {
        {"no tempo", periodic, 0.0, 0.0, 0.0},
        {"four values", {1, 0, 1, 0}, 120.0, 0.0, 0.0},
        {"beat lag not shorter than the envelope", std::vector<float>(20, 1.0f), 120.0, 0.0, 0.0},
        {"constant envelope has no spread", std::vector<float>(200, 1.0f), 120.0, 0.0, 0.0},
        {"pulse on the beat", periodic, 120.0, 0.99, 1.0},
        {"pulse off the beat", periodic, 90.0, 0.0, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double p = _beat_periodicity(c.envelope, SR, c.bpm);
        EXPECT_GE(p, c.low);
        EXPECT_LE(p, c.high);
    }
}

TEST(EnergyHelpers, SectionActivity)
{
    // 345 frames per section at 22050 Hz.
    {
        SCOPED_TRACE("empty envelope: no sections");
        const auto s = _section_activity(std::vector<double>(100, -20.0), {}, SR);
        EXPECT_EQ(s.peak, 0.0);
        EXPECT_EQ(s.contrast, 0.0);
    }
    {
        SCOPED_TRACE("shorter than one section: one value, no contrast");
        const auto s = _section_activity(std::vector<double>(100, -10.0), std::vector<float>(100, 1.0f), SR);
        EXPECT_DOUBLE_EQ(s.peak, 1.0);
        EXPECT_EQ(s.contrast, 0.0);
    }
    {
        SCOPED_TRACE("a quiet section then a loud one; a 3-frame tail adds nothing");
        // 693 = 2 * 345 + 3. The first section stays at -38 dB without onsets and scores 0; the
        // second scores 1.
        std::vector<double> db(693, -38.0);
        std::vector<float> onset(693, 0.0f);
        for (std::size_t i = 345; i < 690; ++i) {
            db[i] = -10.0;
            onset[i] = 1.0f;
        }
        const auto s = _section_activity(db, onset, SR);
        // Sections 0 and 1: P85 = 0.85, P20 = 0.2 -> contrast clip(0.65 / 0.45).
        EXPECT_NEAR(s.peak, 0.85, 1e-12);
        // Interpolating linearly between 0 and 1 gives the two percentiles; 0.65 / 0.45 = 1.44 is
        // clipped to 1.
        EXPECT_EQ(s.contrast, 1.0);
        // Only the common frames count: an envelope cut at 345 leaves the quiet section alone.
        const auto cut = _section_activity(db, std::span<const float>(onset).first(345), SR);
        // A single section has nothing to differ from, and the peak of 0 shows that the loud
        // frames from 345 on were not read.
        EXPECT_EQ(cut.contrast, 0.0);
        EXPECT_EQ(cut.peak, 0.0);
    }
}

// ---- Timeline ----

EnergyTimelineFrames frames(std::size_t count, double rms, double low, double high)
{
    EnergyTimelineFrames f;
    f.rms.assign(count, rms);
    f.low.assign(count, low);
    f.high.assign(count, high);
    // With the total near 10, the high share is a tenth of `high`: 1.0 gives 0.1 and 5.0 gives
    // 0.5.
    f.total.assign(count, 10.0 + 1e-12);
    return f;
}

TEST(EnergyTimeline, SingleWindowScalesToMiddle)
{
    // 1295 frames: one full window of 1292 and a 3-frame tail that is left out.
    const auto f = frames(1295, 0.1, 1.0, 1.0);
    const auto rows = _energy_timeline_from_frames(f, std::vector<float>(1295, 0.5f), SR);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].energy, 6);  // 1 + 9 * 0.5 = 5.5, to even
    EXPECT_EQ(rows[0].start_seconds, 0.0);
    // 1292 * 512 / 22050 is 30.0002, which the row holds rounded to 30.0. The 3 dropped frames do
    // not extend it.
    EXPECT_EQ(rows[0].end_seconds, 30.0);
    EXPECT_EQ(rows[0].rms_db, -20.0);
    EXPECT_EQ(rows[0].onset, 0.5);
    EXPECT_EQ(rows[0].low_transient, 0.0);
    EXPECT_EQ(rows[0].high_density, 0.1);
}

TEST(EnergyTimeline, TwoWindowsSpanTheScale)
{
    // A loud, busy first window and a silent second window of 40 frames.
    const std::size_t count = 1292 + 40;
    auto f = frames(count, 0.0, 0.0, 0.0);
    std::vector<float> onset(count, 0.0f);
    for (std::size_t t = 0; t < 1292; ++t) {
        f.rms[t] = 0.5;
        // The low band jumps between 1 and 4 on alternate frames, giving the first window low
        // transients; the zeros left from frame 1292 on give the second none.
        f.low[t] = (t % 2) ? 4.0 : 1.0;
        f.high[t] = 5.0;
        onset[t] = 2.0f;
    }
    const auto rows = _energy_timeline_from_frames(f, onset, SR);
    // Forty frames are enough for a row of their own, unlike the 3-frame tail above.
    ASSERT_EQ(rows.size(), 2u);
    // The window that leads lands on 1 + 9 * 1 = 10 and the other on 1 + 9 * 0 = 1.
    EXPECT_EQ(rows[0].energy, 10);
    EXPECT_EQ(rows[1].energy, 1);
    EXPECT_EQ(rows[1].rms_db, -100.0);  // digital silence sits on the decibel floor
    EXPECT_EQ(rows[1].start_seconds, 30.0);
    EXPECT_EQ(rows[1].end_seconds, 30.93);  // 1332 * 512 / 22050
    EXPECT_EQ(rows[0].high_density, 0.5);
}

TEST(EnergyTimeline, DiagnosticsRowsKeepKeyOrder)
{
    EnergyTimelineRow row;
    row.start_seconds = 30.0;
    row.end_seconds = 60.0;
    row.energy = 7;
    const auto json = _energy_timeline_json({row});
    ASSERT_TRUE(json.is_array());
    // Comparing the text pins the key order and the number form: seconds print as 30.0, energy as
    // 7.
    EXPECT_EQ(json.dump(), R"([{"start_seconds":30.0,"end_seconds":60.0,"energy":7,"rms_db":0.0,"onset":0.0,)"
                           R"("low_transient":0.0,"high_density":0.0}])");
    EXPECT_EQ(_energy_timeline_json({}).dump(), "[]");
}

TEST(EnergyTimeline, NoCommonFramesOrOnlyATinyWindow)
{
    EXPECT_TRUE(_energy_timeline_from_frames(frames(100, 0.1, 1, 1), {}, SR).empty());
    EXPECT_TRUE(_energy_timeline_from_frames(frames(3, 0.1, 1, 1), std::vector<float>(3, 1.0f), SR).empty());
    // The series are cut to the shortest one.
    const auto rows = _energy_timeline_from_frames(frames(5000, 0.1, 1, 1), std::vector<float>(1300, 1.0f), SR);
    // 1300 = 1292 + 8: an 8-frame tail counts as a window, while 3 frames alone give none.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.back().end_seconds, 30.19);  // 1300 * 512 / 22050 = 30.186
}

}  // namespace
}  // namespace analyzer
