// Local tempo: the master-tempo estimate on overlapping 30-second windows of the tempo
// envelope, each window tempo brought into the master tempo's octave.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "base/errors.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// Shorter windows than this (about 8 s) hold too few beats for a stable autocorrelation.
constexpr double SECTION_MIN_SECONDS = 8.0;
constexpr long SECTION_MIN_FRAMES = 16;
constexpr long SECTION_WINDOW_MIN_FRAMES = 8;
// A window whose strongest onset is at most this is silent or perfectly steady.
constexpr double SECTION_SILENCE_LEVEL = 1e-8;

// Octave candidates outside this range are not musical tempos for our purposes.
constexpr double HARMONIC_LOW_BPM = 55.0;
constexpr double HARMONIC_HIGH_BPM = 220.0;
constexpr double HARMONIC_REFERENCE_FLOOR = 1e-9;

// A window's beat evidence is read over a bar of four of its beats.
constexpr int STRENGTH_BEATS = 4;

// The strongest onsets of a stretch, above the odd outlier.
constexpr double ONSET_PEAK_PERCENTILE = 99.0;

long nearest(double x)
{
    return static_cast<long>(numeric::round_half_even(x));
}

}  // namespace

double _onset_peak_level(std::span<const float> onset)
{
    if (onset.empty()) return 0.0;
    // Only the values from the percentile's lower rank up are needed, about one in a hundred:
    // they are kept in a small min-heap instead of sorting the stretch, since every section and
    // every fit asks for these levels.
    const std::size_t n = onset.size();
    const double position = static_cast<double>(n - 1) * (ONSET_PEAK_PERCENTILE / 100.0);
    const auto lower = static_cast<std::size_t>(position);
    const std::size_t kept = n - lower;
    std::vector<float> top;
    top.reserve(kept + 1);
    const auto greater = std::greater<float>();
    for (const float v : onset) {
        if (top.size() < kept) {
            top.push_back(v);
            std::push_heap(top.begin(), top.end(), greater);
        } else if (v > top.front()) {
            std::pop_heap(top.begin(), top.end(), greater);
            top.back() = v;
            std::push_heap(top.begin(), top.end(), greater);
        }
    }
    std::sort(top.begin(), top.end());
    const double a = top[0];
    if (top.size() < 2) return a;
    return a + (static_cast<double>(top[1]) - a) * (position - static_cast<double>(lower));
}

double _beat_strength(std::span<const float> stretch, int sr, double bpm)
{
    if (stretch.empty() || !(bpm > 0.0)) return 0.0;
    const double period = 60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * bpm);
    const ExcessAutocorrelation excess(stretch, STRENGTH_BEATS * period, STRENGTH_BEATS * period);
    return excess.mean_at(period, 1, 1, STRENGTH_BEATS).value_or(0.0) / static_cast<double>(stretch.size());
}

std::optional<double> _tempo_harmonic_nearest(double value, double reference)
{
    const double candidates[] = {value * 0.5, value, value * 2.0};
    const double ref = std::max(reference, HARMONIC_REFERENCE_FLOOR);
    std::optional<double> best;
    double best_distance = 0.0;
    for (const double candidate : candidates) {
        if (!(candidate >= HARMONIC_LOW_BPM && candidate <= HARMONIC_HIGH_BPM)) continue;
        const double distance = std::abs(std::log2(candidate / ref));
        // Strictly smaller only: ties (and a NaN reference) keep the earlier candidate.
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

LocalTempoSections _local_tempo_sections(std::span<const float> onset, int sr, double master_bpm)
{
    const double frames_per_second = static_cast<double>(sr) / TEMPO_HOP_LENGTH;
    const long window = std::max(SECTION_WINDOW_MIN_FRAMES, nearest(TEMPO_SECTION_SECONDS * frames_per_second));
    const long step = std::max(1L, nearest(static_cast<double>(window) * (1.0 - TEMPO_SECTION_OVERLAP)));
    const long minimum_frames = std::max(SECTION_MIN_FRAMES, nearest(SECTION_MIN_SECONDS * frames_per_second));
    const auto n = static_cast<long>(onset.size());

    std::vector<long> starts;
    if (n <= window) {
        starts.push_back(0);
    } else {
        for (long s = 0; s <= n - window; s += step) starts.push_back(s);
        // The last window always ends on the last envelope value.
        if (starts.back() != n - window) starts.push_back(n - window);
    }

    std::vector<std::span<const float>> sections;
    std::vector<double> levels;
    for (const long start : starts) {
        const long stop = std::min(n, start + window);
        sections.push_back(onset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start)));
        levels.push_back(_onset_peak_level(sections.back()));
    }
    const double drummed_level = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());

    LocalTempoSections result;
    for (std::size_t w = 0; w < starts.size(); ++w) {
        const long start = starts[w];
        const auto section = sections[w];
        if (static_cast<long>(section.size()) < minimum_frames) continue;
        if (*std::max_element(section.begin(), section.end()) <= SECTION_SILENCE_LEVEL) continue;
        if (levels[w] < BEATLESS_MAX_SHARE * drummed_level) continue;  // no beat of its own
        double tempo = 0.0;
        try {
            tempo = _tempo_from_envelope(section, sr);
        } catch (const errors::ValueError&) {
            continue;  // no stable tempo in this window
        }
        const std::optional<double> folded = _tempo_harmonic_nearest(tempo, master_bpm);
        if (!folded) continue;  // not a tempo we can place in any octave
        result.values.push_back(*folded);
        result.strengths.push_back(_beat_strength(section, sr, *folded));
        result.centers.push_back((static_cast<double>(start) + 0.5 * static_cast<double>(section.size())) /
                                 frames_per_second);
    }
    if (result.values.empty()) {
        result.values = {master_bpm};
        result.centers = {0.5 * static_cast<double>(n) / frames_per_second};
    }
    return result;
}

}  // namespace analyzer
