// Tempo stages on envelopes and section values: master tempo, sections, transition,
// beat-grid rating and the combined record.
#include "analysis/tempo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "base/errors.h"

namespace analyzer {
namespace {

constexpr int SR = SAMPLE_RATE;
// 60 * 22050 / 256: the tempo of lag 1.
constexpr double LAG_BPM = 5167.96875;

std::vector<float> spike_train(std::size_t length, std::size_t period, float height = 1.0f, std::size_t first = 0)
{
    std::vector<float> e(length, 0.0f);
    for (std::size_t i = first; i < length; i += period) e[i] = height;
    return e;
}

void expect_no_stable_tempo(const std::vector<float>& envelope)
{
    try {
        _tempo_from_envelope(envelope, SR);
        FAIL() << "expected the no-stable-tempo error";
    } catch (const errors::ValueError& e) {
        EXPECT_STREQ(e.what(), "Khong tim thay nhip on dinh de tinh BPM.");
    }
}

TEST(MasterTempo, SpikeTrainsGiveTheirLagTempo)
{
    struct Case {
        const char* label;
        std::size_t length, period;
        double bpm;
    };
    const Case cases[] = {
        {"spikes every 43 frames, zero neighbours, no offset", 1000, 43, LAG_BPM / 43},
        {"peak on the fast edge of the window (lag 29)", 60, 29, LAG_BPM / 29},
        {"peak on the slow edge of the window (lag 73)", 1000, 73, LAG_BPM / 73},
        {"peak at lag 30 of a 32-value envelope", 32, 30, LAG_BPM / 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double bpm = _tempo_from_envelope(spike_train(c.length, c.period), SR);
        EXPECT_TRUE(std::isfinite(bpm));
        EXPECT_DOUBLE_EQ(bpm, c.bpm);
    }
    EXPECT_NEAR(LAG_BPM / 43, 120.19, 0.005);
}

TEST(MasterTempo, EdgePeaksNeverGiveNaN)
{
    // A flat envelope ties every lag in the window; the tie picks lag 29, whose outer
    // neighbour lies outside the window.
    const std::vector<float> flat(500, 0.0f);
    EXPECT_DOUBLE_EQ(_tempo_from_envelope(flat, SR), LAG_BPM / 29);
    // Clicks at 179 BPM land between lags 28 and 29, so the peak sits on the window's edge.
    std::vector<float> fast(3000, 0.0f);
    for (double t = 0; t < 3000; t += 60.0 * SR / (TEMPO_HOP_LENGTH * 179.0)) fast[static_cast<std::size_t>(t)] = 1.0f;
    const double bpm = _tempo_from_envelope(fast, SR);
    EXPECT_TRUE(std::isfinite(bpm));
    EXPECT_GE(bpm, 70.0);
    EXPECT_LE(bpm, 180.0);
}

TEST(MasterTempo, RefinementPlacesTempoBetweenLags)
{
    // 130 BPM is 39.75 frames per beat: integer lags alone give 129.20 or 132.51 BPM.
    std::vector<float> e(6000, 0.0f);
    const double period = 60.0 * SR / (TEMPO_HOP_LENGTH * 130.0);
    for (double t = 10; t < e.size(); t += period) e[static_cast<std::size_t>(std::lround(t))] = 1.0f;
    const double bpm = _tempo_from_envelope(e, SR);
    EXPECT_GT(bpm, LAG_BPM / 40);
    EXPECT_LT(bpm, LAG_BPM / 39);
    EXPECT_NEAR(bpm, 130.0, 0.8);
    // For a peak away from the window edges the result stays within half a lag.
    const double at43 = _tempo_from_envelope(spike_train(2000, 43, 1.0f, 3), SR);
    EXPECT_GE(at43, 118.80);
    EXPECT_LE(at43, 121.60);
}

// Onsets a fractional number of frames apart split the autocorrelation peak between two
// lags, which the three-point refinement reads up to half a percent off; the beats tracked
// over the envelope give the period itself. A reading that close to its beats is left as it
// is, so the bound is 0.15 %. A tempo that changes halfway is no one period: its reading
// stays with one of the two tempos instead of a fit between them.
TEST(MasterTempo, FractionalPeriodsReadCloseToTheirTempo)
{
    const double frames_per_minute = 60.0 * SR / TEMPO_HOP_LENGTH;
    for (const double truth : {87.3, 112.5, 124.0, 130.0, 132.0, 171.0}) {
        SCOPED_TRACE(truth);
        std::vector<float> e(2584, 0.0f);  // 30 s
        for (double t = 10; t < static_cast<double>(e.size()); t += frames_per_minute / truth) {
            e[static_cast<std::size_t>(std::lround(t))] = 1.0f;
        }
        EXPECT_NEAR(_tempo_from_envelope(e, SR), truth, 0.0015 * truth);
    }
    {
        SCOPED_TRACE("120, then 126 BPM");
        std::vector<float> e(2584, 0.0f);
        double t = 10;
        for (; t < 1292; t += frames_per_minute / 120.0) e[static_cast<std::size_t>(std::lround(t))] = 1.0f;
        for (; t < static_cast<double>(e.size()); t += frames_per_minute / 126.0) {
            e[static_cast<std::size_t>(std::lround(t))] = 1.0f;
        }
        const double bpm = _tempo_from_envelope(e, SR);
        EXPECT_TRUE(std::abs(bpm - 120.0) < 1.2 || std::abs(bpm - 126.0) < 1.2) << bpm;
    }
}

// Spikes of `height` at round(first + j * period), added onto `e`.
void add_pulse(std::vector<float>& e, double period, float height, double first = 3.0)
{
    for (double t = first; t < static_cast<double>(e.size()); t += period) {
        const auto i = static_cast<std::size_t>(std::lround(t));
        if (i < e.size()) e[i] += height;
    }
}

TEST(MasterTempo, ChosenLagExplainsTheWholeBar)
{
    constexpr double beat150 = LAG_BPM / 150.0;  // 34.45 frames
    struct Case {
        const char* label;
        std::vector<float> envelope;
        double low, high;  // accepted tempo range
    };
    std::vector<Case> cases;
    {
        // Beats split their energy between lags 34 and 35, while one and a half beats
        // (51.7 frames) line beats up with off-beats: the bar's multiples name the beat.
        std::vector<float> e(2584, 0.0f);
        add_pulse(e, beat150, 1.0f);
        add_pulse(e, beat150, 0.7f, 3.0 + beat150 / 2);
        cases.push_back({"beats and off-beats at 150", e, 149.5, 150.5});
    }
    {
        std::vector<float> e(2584, 0.0f);
        add_pulse(e, 30.0, 1.0f);
        cases.push_back({"equal spikes every 30 frames: the fast pulse, not its half", e, LAG_BPM / 30 - 1e-9,
                         LAG_BPM / 30 + 1e-9});
    }
    {
        std::vector<float> e(2584, 0.0f);
        add_pulse(e, 60.0, 1.0f);
        add_pulse(e, 60.0, 0.05f, 33.0);
        cases.push_back({"strong spikes every 60 frames, faint ones between: the slow pulse", e,
                         LAG_BPM / 60 - 1e-9, LAG_BPM / 60 + 1e-9});
    }
    {
        // A fast pulse every 30 frames, but the slow beats (every 60) alternate strong and
        // weak: a backbeat of their own, so the slow tempo is the counted one.
        std::vector<float> e(2584, 0.0f);
        add_pulse(e, 120.0, 1.0f);
        add_pulse(e, 120.0, 0.3f, 63.0);
        add_pulse(e, 60.0, 0.5f, 33.0);
        cases.push_back({"slow beats with a backbeat: the slow pulse", e, LAG_BPM / 60 - 0.5, LAG_BPM / 60 + 0.5});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double bpm = _tempo_from_envelope(c.envelope, SR);
        EXPECT_GE(bpm, c.low);
        EXPECT_LE(bpm, c.high);
    }
}

// Onsets of `height` every `period` frames from `first`, each spread over four frames as the
// envelope of a drum hit is (a rise, its peak and two falling frames).
void add_hits(std::vector<float>& e, double period, float height, double first)
{
    constexpr float shape[] = {0.4f, 1.0f, 0.6f, 0.25f};
    for (double t = first; t < static_cast<double>(e.size()); t += period) {
        const auto i = static_cast<std::size_t>(std::lround(t));
        for (std::size_t j = 0; j < 4 && i + j < e.size(); ++j) e[i + j] += height * shape[j];
    }
}

// Clap-less techno at 127.6 with a rim every 3/4 of a beat: the rim meets the kicks and the
// off-beat hats at every multiple of 3/2 beats, so the lags read 85.07, 2/3 of the tempo, and
// the pulse between those slow beats is the rim's. Doubling that reading would give 170.1, 4/3
// of the tempo: the octave check leaves it alone. A break at 170 read at its half is still
// doubled: there the half of the slow lag is the beat, the 2/3 lag meets the drums once a bar.
TEST(MasterTempo, NoDoubleOfAReadingAtThreeHalvesOfTheBeat)
{
    const double techno = LAG_BPM / 127.6;
    std::vector<float> rim_over_hats(2584, 0.0f);
    add_hits(rim_over_hats, techno, 2.0f, 10.0);               // kick on every beat
    add_hits(rim_over_hats, techno, 1.5f, 10.0 + techno / 2);  // open hat on the off-beats
    add_hits(rim_over_hats, techno / 4, 0.2f, 10.0);           // closed sixteenths
    add_hits(rim_over_hats, 0.75 * techno, 1.0f, 10.0);        // the 3/16 rim
    const double reading = _tempo_from_envelope(rim_over_hats, SR);
    EXPECT_GT(std::abs(reading - 4.0 / 3.0 * 127.6), 1.0) << reading;
    EXPECT_TRUE(std::abs(reading - 127.6) < 0.5 || std::abs(reading - 2.0 / 3.0 * 127.6) < 0.5) << reading;

    const double breaks = LAG_BPM / 170.0;
    std::vector<float> two_step(2584, 0.0f);
    add_hits(two_step, 4 * breaks, 2.0f, 10.0);                 // kick on 1
    add_hits(two_step, 4 * breaks, 2.0f, 10.0 + 2.5 * breaks);  // and on the "and" of 3
    add_hits(two_step, 2 * breaks, 2.0f, 10.0 + breaks);        // snare on 2 and 4
    add_hits(two_step, breaks / 2, 0.5f, 10.0);                 // eighth hats
    EXPECT_NEAR(_tempo_from_envelope(two_step, SR), 170.0, 0.5);
}

TEST(MasterTempo, RefusedPeaks)
{
    SCOPED_TRACE("29 values: no lag inside the window");
    expect_no_stable_tempo(spike_train(29, 5));
    SCOPED_TRACE("30 values: the only window lag is the last one");
    expect_no_stable_tempo(spike_train(30, 29));
    SCOPED_TRACE("peak on the last lag (31 of 32)");
    expect_no_stable_tempo(spike_train(32, 31));
    SCOPED_TRACE("empty envelope");
    expect_no_stable_tempo({});
    SCOPED_TRACE("values that are not numbers");
    auto corrupt = spike_train(500, 43);
    corrupt[100] = std::numeric_limits<float>::quiet_NaN();
    expect_no_stable_tempo(corrupt);
}

TEST(MasterTempo, EstimateTempoUsesGivenEnvelopeWithoutSamples)
{
    const auto e = spike_train(1000, 43);
    EXPECT_DOUBLE_EQ(estimate_tempo({}, SR, std::span<const float>(e)), LAG_BPM / 43);
}

TEST(MasterTempo, OctaveFold)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, out;
    };
    const Case cases[] = {{70, 70},    {180, 180}, {69.9, 139.8}, {0, 0},     {-50, -50}, {35, 70},
                          {181, 90.5}, {360, 180}, {361, 90.25},  {120, 120}, {inf, inf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_DOUBLE_EQ(_normalized_tempo(c.in), c.out);
    }
    EXPECT_TRUE(std::isnan(_normalized_tempo(nan)));
}

// ---- Local sections ----

TEST(LocalSections, WindowLayoutFollowsEnvelopeLength)
{
    constexpr double fps = static_cast<double>(SR) / TEMPO_HOP_LENGTH;
    struct Case {
        std::size_t length;
        std::vector<double> centers;
    };
    const Case cases[] = {
        {2584, {1292 / fps}},
        {2585, {1292 / fps, 1293 / fps}},
        {3876, {1292 / fps, 2584 / fps}},
        {5000, {1292 / fps, 2584 / fps, (2416 + 1292) / fps}},
        {1500, {750 / fps}},  // one window holding the whole envelope
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto sections = _local_tempo_sections(spike_train(c.length, 43), SR, 120.0);
        ASSERT_EQ(sections.centers.size(), c.centers.size());
        ASSERT_EQ(sections.values.size(), c.centers.size());
        for (std::size_t i = 0; i < c.centers.size(); ++i) {
            EXPECT_NEAR(sections.centers[i], c.centers[i], 1e-9);
            EXPECT_DOUBLE_EQ(sections.values[i], LAG_BPM / 43);
        }
    }
    EXPECT_NEAR(1292 / fps, 15.0001, 1e-4);
    EXPECT_NEAR(1293 / fps, 15.0117, 1e-4);
    EXPECT_EQ(_local_tempo_sections(spike_train(31008, 43), SR, 120.0).values.size(), 23u);
}

TEST(LocalSections, FallbackToMasterWhenNoWindowQualifies)
{
    struct Case {
        const char* label;
        std::vector<float> envelope;
    };
    const Case cases[] = {
        {"shorter than eight seconds", spike_train(600, 43)},
        {"silent", std::vector<float>(3000, 0.0f)},
        {"strongest value exactly at the silence level", spike_train(3000, 43, 1e-8f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto sections = _local_tempo_sections(c.envelope, SR, 123.4);
        ASSERT_EQ(sections.values.size(), 1u);
        EXPECT_EQ(sections.values[0], 123.4);
        EXPECT_NEAR(sections.centers[0], 0.5 * c.envelope.size() * TEMPO_HOP_LENGTH / SR, 1e-12);
    }
    EXPECT_NEAR(_local_tempo_sections(spike_train(600, 43), SR, 120).centers[0], 3.483, 5e-4);
    // Just above the silence level the window is estimated.
    const auto faint = _local_tempo_sections(spike_train(3000, 43, 2e-8f), SR, 90.0);
    EXPECT_DOUBLE_EQ(faint.values[0], LAG_BPM / 43);
}

TEST(LocalSections, WindowTempoTakesMasterOctave)
{
    const auto sections = _local_tempo_sections(spike_train(3000, 43), SR, 60.0);
    EXPECT_DOUBLE_EQ(sections.values[0], 0.5 * LAG_BPM / 43);
}

TEST(LocalSections, HarmonicNearest)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value, reference;
        std::optional<double> out;
    };
    const Case cases[] = {
        {88, 175, 176.0},         {170, 86, 85.0},         {120, 120, 120.0}, {60, 178, 120.0},
        {50, 120, 100.0},         {230, 120, 115.0},       {440, 120, 220.0}, {27.5, 120, 55.0},
        {120, 0, 60.0},           {120, -5, 60.0},         {120, nan, 60.0},  {nan, 120, std::nullopt},
        {500, 120, std::nullopt}, {20, 120, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " ref " + std::to_string(c.reference));
        EXPECT_EQ(_tempo_harmonic_nearest(c.value, c.reference), c.out);
    }
}

// ---- Transition ----

TEST(TempoTransition, SplitSearch)
{
    struct Case {
        const char* label;
        std::vector<double> values;
        std::optional<TempoTransition> out;
    };
    const Case cases[] = {
        {"128 to 140, earliest of equal splits",
         {128, 128, 128, 128, 140, 140, 140, 140},
         TempoTransition{128, 140, 52.5}},
        {"three sections never", {128, 140, 140}, std::nullopt},
        {"four sections, one split", {128, 128, 140, 140}, TempoTransition{128, 140, 37.5}},
        {"separation of exactly 1.5 passes", {128, 128, 129.5, 129.5}, TempoTransition{128, 129.5, 37.5}},
        {"separation below 1.5", {128, 128, 129.4, 129.4}, std::nullopt},
        {"sides too unsteady", {126, 128, 130, 140, 142, 144}, std::nullopt},
        {"steady", {128, 128, 128, 128, 128}, std::nullopt},
        // A song's windows that drift by more than the fixed limit still step cleanly into the next
        // song 35 BPM away; the same drift around a step of 3 BPM is no clean step.
        {"a drifting 140 cut to 104",
         {138.94, 139.0, 139.45, 139.88, 104.26, 103.87, 104.03, 104.01, 104.12},
         TempoTransition{139.225, 104.03, 67.5}},
        {"the same drift, a step of 3",
         {138.94, 139.0, 139.45, 139.88, 142.26, 141.87, 142.03, 142.01, 142.12},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> centers;
        for (std::size_t i = 0; i < c.values.size(); ++i) centers.push_back(15.0 * (i + 1));
        EXPECT_EQ(_tempo_transition(c.values, centers), c.out);
    }
}

// Four sections, 107.67 and 161.5 BPM (lags 48 and 32, 2/3 of each other), each side with its
// accents on its own beat. The tempos are one grid's when the stretch before the split also
// plays the eighths of 161.5 (every 16 frames) and its kick keeps to the bar of 161.5 (every 64
// frames); faint eighths leave that within the margins, and so does a track without its low band;
// its own sixteenths (every 12 frames) are another grid, and a kick on its own beat (every 48
// frames) another beat over the shared eighths: a change of tempo.
TEST(TempoTransition, TwoThirdsApartOnOneGridIsOneTempo)
{
    const double slow = LAG_BPM / 48;
    const double fast = LAG_BPM / 32;
    const std::vector<float> after = spike_train(6460, 32);
    const std::vector<float> after_eighths = spike_train(6460, 16, 0.5f);
    struct Case {
        const char* label;
        std::size_t grid;
        float height;
        std::size_t kick;  // 0: no low band
        std::vector<double> values;
        bool doubtful;
    };
    const Case cases[] = {
        {"the other tempo's eighths", 16, 0.5f, 64, {fast, fast, fast, fast}, false},
        {"the other tempo's eighths, no low band", 16, 0.5f, 0, {slow, slow, fast, fast}, true},
        {"the other tempo's eighths, a kick on its own beat", 16, 0.5f, 48, {slow, slow, fast, fast}, false},
        {"faint eighths", 16, 0.1f, 64, {slow, slow, fast, fast}, true},
        {"its own sixteenths", 12, 0.5f, 64, {slow, slow, fast, fast}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<float> accents = spike_train(6460, 48);
        const std::vector<float> grid = spike_train(6460, c.grid, c.height);
        std::vector<float> envelope(6460);
        std::vector<float> low;
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            envelope[i] = i < 2584 ? std::max(accents[i], grid[i]) : std::max(after[i], after_eighths[i]);
        }
        if (c.kick > 0) {
            const std::vector<float> kick_before = spike_train(6460, c.kick);
            low.resize(envelope.size());
            for (std::size_t i = 0; i < low.size(); ++i) low[i] = i < 2584 ? kick_before[i] : after[i];
        }
        // The four windows of 6460 values start at 0, 1292, 2584 and 3876.
        LocalTempoSections sections;
        sections.values = {slow, slow, fast, fast};
        for (const double start : {0.0, 1292.0, 2584.0, 3876.0}) sections.centers.push_back((start + 1292) * 256 / SR);
        const LatticeSections out = _one_lattice_sections(envelope, SR, sections, fast, low);
        ASSERT_EQ(out.sections.values.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(out.sections.values[i], c.values[i], 1e-9);
        EXPECT_EQ(out.sections.centers, sections.centers);
        EXPECT_EQ(out.doubtful, c.doubtful);
    }
}

// A figure that groups a tempo's sixteenths in threes keeps to that tempo's sixteenth lattice, as the
// tempo's own sixteenths do; the eighths of a tempo 4/3 as fast fall between its sixteenths every
// other time, and triplet eighths twice in three: near chance.
TEST(TempoLattice, SixteenthLatticeShare)
{
    const double bpm = LAG_BPM / 48;  // a sixteenth every 12 frames
    struct Case {
        const char* label;
        std::size_t period;
        double low;
        double high;
    };
    const Case cases[] = {
        {"its own sixteenths", 12, 0.95, 1.0},
        {"a figure every three sixteenths", 36, 0.95, 1.0},
        {"the eighths of 4/3 of the tempo", 18, 0.35, 0.65},
        {"triplet eighths", 16, 0.2, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const double share = _sixteenth_lattice_share(spike_train(4000, c.period), SR, bpm);
        EXPECT_GE(share, c.low);
        EXPECT_LE(share, c.high);
    }
    EXPECT_EQ(_sixteenth_lattice_share(std::vector<float>(4000, 0.0f), SR, bpm), 0.0);  // silence
}

// A split whose shorter side holds only the first or the last windows and beats more weakly in
// each of them than in every other window (a sparse intro, a fade) is no change; where those
// windows beat as strongly as the rest, or the change lies inside the track, the split stands.
TEST(TempoTransition, WeakEdgeWindowsAreNoChange)
{
    struct Case {
        const char* label;
        std::vector<double> values;
        std::vector<double> strengths;
        bool transition;
    };
    const Case cases[] = {
        {"weak intro", {146.1, 146.3, 148, 148, 148, 148, 148}, {0.4, 1.6, 8, 8, 8, 8, 8}, false},
        {"weak fade", {174, 174, 174, 174, 174, 172.3, 172.1}, {8, 8, 8, 8, 8, 3.9, 1.7}, false},
        {"intro as strong as the rest", {146.1, 146.3, 148, 148, 148, 148, 148}, {8, 8, 8, 8, 8, 8, 8}, true},
        {"one intro window as strong as a window of the rest",
         {146.1, 146.3, 148, 148, 148, 148, 148}, {0.4, 5, 8, 8, 5, 8, 8}, true},
        {"a change inside the track", {128, 128, 128, 140, 140, 140}, {1, 1, 1, 8, 8, 8}, true},
        {"no strengths measured", {146.1, 146.3, 148, 148, 148, 148, 148}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> centers;
        for (std::size_t i = 0; i < c.values.size(); ++i) centers.push_back(15.0 * (i + 1));
        EXPECT_EQ(_tempo_transition(c.values, centers, c.strengths).has_value(), c.transition);
    }
}

// ---- Beat-grid rating ----

std::vector<std::int64_t> even_beats(std::size_t count, std::int64_t period, std::int64_t first = 10)
{
    std::vector<std::int64_t> beats;
    for (std::size_t i = 0; i < count; ++i) beats.push_back(first + static_cast<std::int64_t>(i) * period);
    return beats;
}

TEST(BeatGrid, ConfidenceFromRegularityAndCount)
{
    const double bpm = LAG_BPM / 43;  // exactly 43 frames per beat
    const std::vector<float> onset(2000, 1.0f);
    struct Case {
        const char* label;
        std::vector<std::int64_t> beats;
        double confidence;
    };
    const Case cases[] = {
        {"27 even beats", even_beats(27, 43), 0.99},
        {"4 even beats", even_beats(4, 43), 0.75 + 0.25 / 24},
        {"3 beats", even_beats(3, 43), 0.15},
        {"beats outside the envelope are dropped", {-43, 0, 43, 2000, 2043}, 0.15},
        {"beats 14% off the period", even_beats(27, 49), 0.25},
        {"none", {}, 0.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto evidence = _beatgrid_from_beats(c.beats, onset, SR, bpm);
        EXPECT_NEAR(evidence.confidence, c.confidence, 1e-9);
        EXPECT_EQ(evidence.meter, "Chưa chắc chắn");
    }
}

TEST(BeatGrid, MeterFromAccentPattern)
{
    const double bpm = LAG_BPM / 43;
    struct Case {
        const char* label;
        std::size_t beats;
        std::vector<float> pattern;
        std::string meter;
    };
    const Case cases[] = {
        {"bar of four", 12, {2, 1, 1, 1}, "4/4"},
        {"bar of three", 12, {2, 1, 1}, "3/4"},
        {"equal accents", 12, {1}, "Chưa chắc chắn"},
        {"eleven beats decide nothing", 11, {2, 1, 1, 1}, "Chưa chắc chắn"},
        {"silent at every beat", 12, {0}, "Chưa chắc chắn"},
        // One strong first beat: A(4) = 0.308 and A(3) = 0.231 both pass 0.12, but neither
        // leads the other by 0.1.
        {"both fit, neither by the margin", 12, {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "Chưa chắc chắn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto beats = even_beats(c.beats, 43);
        std::vector<float> onset(2000, 0.0f);
        for (std::size_t i = 0; i < beats.size(); ++i) onset[beats[i]] = c.pattern[i % c.pattern.size()];
        EXPECT_EQ(_beatgrid_from_beats(beats, onset, SR, bpm).meter, c.meter);
    }
}

// ---- Combined record ----

BeatGridEvidence evidence(double confidence, const char* meter)
{
    BeatGridEvidence e;
    e.confidence = confidence;
    e.meter = meter;
    return e;
}

TempoAnalysis record(double master, std::vector<double> values, BeatGridEvidence beats, bool doubtful = false)
{
    LocalTempoSections sections;
    sections.values = std::move(values);
    for (std::size_t i = 0; i < sections.values.size(); ++i) sections.centers.push_back(15.0 * (i + 1));
    return _tempo_analysis_record(_tempo_agreement(master, sections.values), sections, beats, doubtful);
}

TEST(TempoGrid, WorkedExamples)
{
    {
        SCOPED_TRACE("straight, blended");
        const auto r = record(127.8, {128, 128, 128}, evidence(0.9, "4/4"));
        EXPECT_NEAR(r.bpm, 127.87, 1e-9);
        EXPECT_EQ(r.bpm_type, "Straight");
        EXPECT_EQ(r.minimum, 128.0);
        EXPECT_EQ(r.maximum, 128.0);
        EXPECT_NEAR(r.grid_confidence, 0.928, 1e-9);
        EXPECT_EQ(r.transition_at, std::nullopt);
        EXPECT_EQ(r.note, "Straight BPM 127.87 · Grid 93% · Meter 4/4");
        EXPECT_EQ(r.local_bpms, (std::vector<double>{128, 128, 128}));
    }
    {
        SCOPED_TRACE("dynamic");
        const auto r = record(128.1, {127.6, 128.0, 128.3}, evidence(0.8, "Chưa chắc chắn"));
        EXPECT_NEAR(r.bpm, 128.065, 1e-9);
        EXPECT_EQ(r.bpm_type, "Dynamic");
        EXPECT_NEAR(r.grid_confidence, 0.8, 1e-9);
        EXPECT_EQ(r.note, "Dynamic BPM 127.60–128.30 · Grid 80% · Meter Chưa chắc chắn");
    }
    {
        SCOPED_TRACE("transition");
        const auto r = record(128.0, {128, 128, 128, 128, 140, 140, 140, 140}, evidence(0.9, "4/4"));
        EXPECT_EQ(r.bpm, 128.0);
        EXPECT_EQ(r.bpm_type, "Transition");
        EXPECT_EQ(r.minimum, 128.0);
        EXPECT_EQ(r.maximum, 140.0);
        EXPECT_EQ(r.transition_at, 52.5);
        EXPECT_NEAR(r.grid_confidence, 0.648, 1e-9);
        EXPECT_EQ(r.note, "Transition BPM 128.00 → 140.00 tại 52.5s · Grid 65% · Meter 4/4");
    }
    {
        SCOPED_TRACE("one section: no blend, note shows the master tempo");
        const auto r = record(128.0, {128.5}, evidence(0.9, "4/4"));
        EXPECT_EQ(r.bpm, 128.0);
        EXPECT_EQ(r.bpm_type, "Straight");
        EXPECT_EQ(r.minimum, 128.5);
        EXPECT_EQ(r.note.substr(0, 19), "Straight BPM 128.00");
    }
}

TEST(TempoGrid, BlendAndTypeBoundaries)
{
    EXPECT_NEAR(_tempo_agreement(126.5, std::vector<double>{128, 128}).bpm, 127.025, 1e-9);
    EXPECT_EQ(_tempo_agreement(126.4, std::vector<double>{128, 128}).bpm, 126.4);
    // Many sections that agree closely know the tempo better than a whole-track estimate 0.75 %
    // away from all of them (two windows of a part in another figure aside): their median is shown.
    const std::vector<double> steady = {139.85, 140.1, 139.95, 140.0, 118.3,  140.2,  139.9, 140.05,
                                        140.0,  139.9, 140.1,  141.05, 139.95, 140.0, 140.15};
    EXPECT_NEAR(_tempo_agreement(141.05, steady).bpm, 140.0, 1e-9);
    // A master within 0.3 % of them, or fewer than four sections, keeps the blend; one at another
    // level of their beat (4/3 of 60 BPM) is not blended at all.
    EXPECT_EQ(_tempo_agreement(80.05, std::vector<double>(10, 60.0)).bpm, 80.05);
    EXPECT_NEAR(_tempo_agreement(140.3, steady).bpm, 0.65 * 140.3 + 0.35 * 140.0, 1e-9);
    EXPECT_NEAR(_tempo_agreement(141.05, std::vector<double>{140.0, 140.0, 140.1}).bpm,
                0.65 * 141.05 + 0.35 * 140.0, 1e-9);
    EXPECT_EQ(record(120, {120.0, 120.1}, evidence(0.9, "4/4")).bpm_type, "Straight");
    EXPECT_EQ(record(128, {127.9, 128.1}, evidence(0.9, "4/4")).bpm_type, "Dynamic");
    EXPECT_EQ(record(128, {128, 140, 140}, evidence(0.9, "4/4")).bpm_type, "Dynamic");
}

TEST(TempoGrid, GridConfidenceBounds)
{
    const auto few_beats = evidence(0.15, "Chưa chắc chắn");
    const auto agreeing = record(128, {128, 128}, few_beats);
    EXPECT_NEAR(agreeing.grid_confidence, 0.388, 1e-9);
    EXPECT_NE(agreeing.note.find("· Grid 39% ·"), std::string::npos);
    const auto scattered = record(128, {120, 125, 131, 140}, few_beats);
    EXPECT_EQ(scattered.grid_confidence, 0.15);
    EXPECT_NE(scattered.note.find("· Grid 15% ·"), std::string::npos);
    const auto best = record(128, {128, 128}, evidence(0.99, "4/4"));
    EXPECT_EQ(best.grid_confidence, 0.99);
    EXPECT_NE(best.note.find("· Grid 99% ·"), std::string::npos);
    // A doubtful master tempo keeps its reading, tempo type and meter, with a lower grid confidence,
    // still floored at 0.15.
    const auto doubtful = record(128, {128, 128}, evidence(0.99, "4/4"), true);
    EXPECT_NEAR(doubtful.grid_confidence, 0.7 * (0.72 * 0.99 + 0.28), 1e-9);
    EXPECT_EQ(doubtful.note, "Straight BPM 128.00 · Grid 69% · Meter 4/4");
    EXPECT_EQ(record(128, {120, 125, 131, 140}, few_beats, true).grid_confidence, 0.15);
}

}  // namespace
}  // namespace analyzer
