// Evidence beyond the master tempo: a single lasting tempo change between the section
// tempos, and how regular and numerous the tracked beats are (with the meter they imply).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// Each side of a change must hold at least two sections.
constexpr std::size_t TRANSITION_MIN_SIDE = 2;
// A change smaller than this is drift, not a transition (BPM).
constexpr double TRANSITION_MIN_SEPARATION = 1.5;
// Sum of both sides' 75th-percentile spread above which a side is not one tempo (BPM).
constexpr double TRANSITION_MAX_SPREAD = 0.45;
constexpr double TRANSITION_SPREAD_PERCENTILE = 75.0;
// A step far larger than the windows' scatter is clean even where a song's windows drift by more
// than TRANSITION_MAX_SPREAD (a 140 song whose windows read 138.9 to 139.9 before a cut to 104):
// the sides may spread by this share of the step between them. Steps under 22.5 BPM keep the
// fixed limit; a 35 BPM step allows 0.7 BPM.
constexpr double TRANSITION_STEP_SPREAD_SHARE = 0.02;

// Fewer beats than this say nothing about a grid.
constexpr std::size_t GRID_MIN_BEATS = 4;
// A typical beat deviation of 12 % of the period means no usable grid.
constexpr double GRID_TIMING_TOLERANCE = 0.12;
// From 27 beats (3 + 24) on, the number of beats adds full confidence.
constexpr double GRID_COVERAGE_BEATS = 24.0;
constexpr double GRID_INTERVAL_WEIGHT = 0.75;
constexpr double GRID_COVERAGE_WEIGHT = 0.25;
constexpr double GRID_CONFIDENCE_MIN = 0.15;
constexpr double GRID_CONFIDENCE_MAX = 0.99;
constexpr double GRID_FLOOR = 1e-9;

// The meter is judged only on three bars of four and a trustworthy grid.
constexpr std::size_t METER_MIN_BEATS = 12;
constexpr double METER_MIN_CONFIDENCE = 0.6;
// One accent pattern must beat the other by this margin and be this strong itself.
constexpr double METER_MARGIN = 0.1;
constexpr double METER_MIN_ACCENT = 0.12;

double deviation_percentile(std::span<const double> values, double centre)
{
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (const double v : values) deviations.push_back(std::abs(v - centre));
    return numeric::percentile(deviations, TRANSITION_SPREAD_PERCENTILE);
}

double accent_score(const std::vector<double>& accents, std::size_t m, double mean_accent)
{
    std::vector<double> sums(m, 0.0);
    std::vector<std::size_t> counts(m, 0);
    for (std::size_t i = 0; i < accents.size(); ++i) {
        sums[i % m] += accents[i];
        ++counts[i % m];
    }
    double total = 0.0;
    double strongest = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < m; ++k) {
        const double phase_mean = counts[k] ? sums[k] / static_cast<double>(counts[k]) : 0.0;
        total += phase_mean;
        strongest = std::max(strongest, phase_mean);
    }
    const double others = (total - strongest) / static_cast<double>(std::max<std::size_t>(1, m - 1));
    return (strongest - others) / std::max(mean_accent, GRID_FLOOR);
}

// Whether two tempos lie less than one autocorrelation lag apart (1.9 % at 96 BPM, 2.9 % at 148):
// within what a window's lag peak resolves, where a window of weak onsets may read either.
bool within_one_lag(double first, double second)
{
    const double frames = 60.0 * SAMPLE_RATE / static_cast<double>(TEMPO_HOP_LENGTH);
    return std::abs(frames / first - frames / second) < 1.0;
}

// Whether the split's shorter side holds only edge windows that each beat more weakly than every
// window of the other side.
bool weak_edge_side(std::span<const double> strengths, std::size_t split)
{
    const std::size_t n = strengths.size();
    const bool before_is_edge = split <= TRANSITION_EDGE_WINDOWS && split <= n - split;
    const bool after_is_edge = n - split <= TRANSITION_EDGE_WINDOWS && n - split <= split;
    const auto weaker = [&](std::span<const double> edge, std::span<const double> rest) {
        return *std::max_element(edge.begin(), edge.end()) < *std::min_element(rest.begin(), rest.end());
    };
    return (before_is_edge && weaker(strengths.subspan(0, split), strengths.subspan(split))) ||
           (after_is_edge && weaker(strengths.subspan(split), strengths.subspan(0, split)));
}

}  // namespace

std::optional<std::size_t> _tempo_transition_split(std::span<const double> values, std::span<const double> strengths)
{
    const std::size_t n = values.size();
    if (n < 2 * TRANSITION_MIN_SIDE) return std::nullopt;
    const bool judge_edges = strengths.size() == n;
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t split = TRANSITION_MIN_SIDE; split + TRANSITION_MIN_SIDE <= n; ++split) {
        const auto before = values.subspan(0, split);
        const auto after = values.subspan(split);
        const double first = numeric::median(before);
        const double second = numeric::median(after);
        const double separation = std::abs(second - first);
        const double stability = deviation_percentile(before, first) + deviation_percentile(after, second);
        const double allowed = std::max(TRANSITION_MAX_SPREAD, TRANSITION_STEP_SPREAD_SHARE * separation);
        if (separation < TRANSITION_MIN_SEPARATION || stability > allowed) continue;
        if (judge_edges && within_one_lag(first, second) && weak_edge_side(strengths, split)) continue;
        const double score = separation - stability;
        if (!best || score > best_score) {
            best = split;
            best_score = score;
        }
    }
    return best;
}

std::optional<TempoTransition> _tempo_transition(std::span<const double> values, std::span<const double> centers,
                                                 std::span<const double> strengths)
{
    const std::optional<std::size_t> split = _tempo_transition_split(values, strengths);
    if (!split) return std::nullopt;
    return TempoTransition{numeric::median(values.subspan(0, *split)), numeric::median(values.subspan(*split)),
                           (centers[*split - 1] + centers[*split]) * 0.5};
}

MeterAccents _meter_accents(std::span<const std::int64_t> beats, std::span<const float> onset)
{
    std::vector<double> accents;
    accents.reserve(beats.size());
    for (const std::int64_t b : beats) {
        if (b >= 0 && b < static_cast<std::int64_t>(onset.size())) {
            accents.push_back(static_cast<double>(onset[static_cast<std::size_t>(b)]));
        }
    }
    if (accents.empty()) return {};
    const double mean_accent = numeric::mean(accents);
    return {accent_score(accents, 3, mean_accent), accent_score(accents, 4, mean_accent)};
}

BeatGridEvidence _beatgrid_from_beats(std::span<const std::int64_t> tracked, std::span<const float> onset, int sr,
                                      double bpm)
{
    std::vector<std::int64_t> beats;
    beats.reserve(tracked.size());
    for (const std::int64_t b : tracked) {
        if (b >= 0 && b < static_cast<std::int64_t>(onset.size())) beats.push_back(b);
    }
    const std::size_t n = beats.size();
    if (n < GRID_MIN_BEATS) return {};

    const double seconds_per_frame = static_cast<double>(TEMPO_HOP_LENGTH) / sr;
    const double expected = 60.0 / std::max(bpm, GRID_FLOOR);
    std::vector<double> deviations;
    deviations.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) {
        const double interval = static_cast<double>(beats[i] - beats[i - 1]) * seconds_per_frame;
        deviations.push_back(std::abs(interval - expected));
    }
    const double timing_error = numeric::median(deviations) / std::max(expected, GRID_FLOOR);
    const double interval_score = numeric::clip(1.0 - timing_error / GRID_TIMING_TOLERANCE, 0.0, 1.0);
    const double coverage_score = numeric::clip((static_cast<double>(n) - 3.0) / GRID_COVERAGE_BEATS, 0.0, 1.0);

    BeatGridEvidence result;
    result.confidence = numeric::clip(GRID_INTERVAL_WEIGHT * interval_score + GRID_COVERAGE_WEIGHT * coverage_score,
                                      GRID_CONFIDENCE_MIN, GRID_CONFIDENCE_MAX);
    if (n >= METER_MIN_BEATS && result.confidence >= METER_MIN_CONFIDENCE) {
        const MeterAccents scores = _meter_accents(beats, onset);
        const double a3 = scores.three;
        const double a4 = scores.four;
        if (a4 >= a3 + METER_MARGIN && a4 >= METER_MIN_ACCENT) {
            result.meter = METER_FOUR_FOUR;
        } else if (a3 >= a4 + METER_MARGIN && a3 >= METER_MIN_ACCENT) {
            result.meter = METER_THREE_FOUR;
        }
    }
    return result;
}

}  // namespace analyzer
