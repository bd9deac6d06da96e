// Section tempos that stand at 2/3, 3/4, 4/3 or 3/2 of each other over one onset lattice: the
// window estimate reads a stretch that leans on a grouping of the beat (accents every three
// eighths, a figure every three sixteenths) at that grouping's level, and the transition search
// would take the two levels for a tempo change. Such windows are read at the level of the rest,
// where the kick of the stretch keeps to the rest's beat too.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// The non-octave relations of two readings of one beat grid: a grouping in threes of its beats
// or eighths (2/3, 4/3 once folded) and in threes of its sixteenths (3/4, 3/2 once folded).
constexpr double LATTICE_RATIOS[] = {2.0 / 3.0, 3.0 / 4.0, 4.0 / 3.0, 3.0 / 2.0};
// Two windows reading one grid at two levels keep the ratio as closely as each reads its tempo:
// within 0.05 % on the recordings and generated tracks that show it. Sides farther from the ratio
// than this are tempos of their own.
constexpr double LATTICE_RATIO_MARGIN = 0.01;
// The other side's pulse is looked for at its tempo, its double and its half: a grouping in threes
// meets the beat's grid in one of them.
constexpr double LATTICE_OCTAVES[] = {0.5, 1.0, 2.0};
constexpr int LATTICE_BAR_BEATS = 4;
// How far the weaker side carries the other side's pulse (see `_lattice_carry`). On generated
// tracks whose intro leans on every third eighth over the same eighths the weaker side carries
// 0.36 or more (0.31 with 20 ms of timing noise), on the two recordings that read so 0.74 and
// 0.90; real changes to 2/3, 3/4, 4/3 and 3/2 of the tempo, with up to 20 ms of timing noise, give
// -0.044 or less. Between LATTICE_DOUBT_CARRY and LATTICE_SURE_CARRY the evidence lies within the
// margins of either side (an intro whose eighths hardly rise in the envelope gives -0.12 to 0.15):
// the sections stand, doubtful.
constexpr double LATTICE_SURE_CARRY = 0.25;
constexpr double LATTICE_DOUBT_CARRY = 0.05;
// A shared grid of hats is not a shared beat: triplet eighths at 128 BPM are the sixteenths of 96,
// so both halves of a 128 to 96 edit carry the other's pulse (0.66 to 0.70 above) while the kick
// moves. The low band tells the beat: on the side to be levelled, its onsets must keep to the other
// side's beat at least about half as well as to the side's own (see `_beat_on_lattice`). Real
// changes at 3/4 and 4/3 with triplet hats on one side give 0.17 to 0.18, the generated intro that
// leans on every third eighth 0.51 and the two recordings 0.96 and 1.20. From LATTICE_DOUBT_BEAT up
// to LATTICE_SURE_BEAT, and where the low band tells nothing, the sections stand, doubtful.
constexpr double LATTICE_SURE_BEAT = 0.45;
constexpr double LATTICE_DOUBT_BEAT = 0.3;
// Each round levels one split; a track has at most a few.
constexpr int LATTICE_MAX_ROUNDS = 3;

double lag_frames(int sr, double bpm)
{
    return 60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * bpm);
}

// The mean excess over the first bar's beats at `bpm`; none where a beat lies past the reach.
std::optional<double> bar_excess(const ExcessAutocorrelation& excess, int sr, double bpm)
{
    double sum = 0.0;
    for (int k = 1; k <= LATTICE_BAR_BEATS; ++k) {
        const std::optional<double> at = excess.at(k * lag_frames(sr, bpm));
        if (!at) return std::nullopt;
        sum += *at;
    }
    return sum / LATTICE_BAR_BEATS;
}

// The exact lattice ratio that `to` / `from` stands within the margin of, if any.
std::optional<double> lattice_ratio(double from, double to)
{
    if (!(from > 0.0) || !(to > 0.0)) return std::nullopt;
    for (const double ratio : LATTICE_RATIOS) {
        if (std::abs(to / from / ratio - 1.0) <= LATTICE_RATIO_MARGIN) return ratio;
    }
    return std::nullopt;
}

}  // namespace

double _lattice_carry(std::span<const float> stretch, int sr, double own_bpm, double other_bpm)
{
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (!(own_bpm > 0.0) || !(other_bpm > 0.0)) return none;
    const double slowest = std::min(own_bpm, other_bpm * LATTICE_OCTAVES[0]);
    const double reach = LATTICE_BAR_BEATS * lag_frames(sr, slowest);
    const ExcessAutocorrelation excess(stretch, reach, reach);
    const std::optional<double> own_bar = bar_excess(excess, sr, own_bpm);
    if (!own_bar || !(*own_bar > 0.0)) return none;
    const double own = *own_bar;
    double best = none;
    for (const double octave : LATTICE_OCTAVES) {
        const double period = lag_frames(sr, other_bpm * octave);
        double weakest = std::numeric_limits<double>::infinity();
        for (int k = 1; k <= LATTICE_BAR_BEATS && weakest > none; ++k) {
            const std::optional<double> at = excess.at(k * period);
            weakest = at ? std::min(weakest, *at) : none;
        }
        best = std::max(best, weakest / own);
    }
    return best;
}

double _beat_on_lattice(std::span<const float> low_stretch, int sr, double own_bpm, double other_bpm)
{
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (!(own_bpm > 0.0) || !(other_bpm > 0.0)) return none;
    const double reach = LATTICE_BAR_BEATS * lag_frames(sr, std::min(own_bpm, other_bpm));
    const ExcessAutocorrelation excess(low_stretch, reach, reach);
    const std::optional<double> own = bar_excess(excess, sr, own_bpm);
    const std::optional<double> other = bar_excess(excess, sr, other_bpm);
    if (!own || !other) return none;
    if (!(*own > 0.0)) return *other > 0.0 ? std::numeric_limits<double>::infinity() : none;
    return *other / *own;
}

LatticeSections _one_lattice_sections(std::span<const float> onset, int sr, const LocalTempoSections& sections,
                                      double master_bpm, std::span<const float> low_onset)
{
    LatticeSections result{sections, false};
    auto& values = result.sections.values;
    const auto& centers = result.sections.centers;
    const double frames_per_second = static_cast<double>(sr) / TEMPO_HOP_LENGTH;
    const double half_window = 0.5 * numeric::round_half_even(TEMPO_SECTION_SECONDS * frames_per_second);
    const auto frame_at = [&](double seconds) {
        const double frame = numeric::round_half_even(seconds * frames_per_second);
        return static_cast<std::size_t>(std::clamp(frame, 0.0, static_cast<double>(onset.size())));
    };
    for (int round = 0; round < LATTICE_MAX_ROUNDS; ++round) {
        const std::optional<std::size_t> split = _tempo_transition_split(values, result.sections.strengths);
        if (!split) break;
        const std::span<const double> all(values);
        const double first = numeric::median(all.subspan(0, *split));
        const double second = numeric::median(all.subspan(*split));
        const std::optional<double> ratio = lattice_ratio(first, second);
        if (!ratio) break;
        // Each side is the envelope no window of the other side covers.
        const std::size_t before_end = frame_at(centers[*split] - half_window / frames_per_second);
        const std::size_t after_begin = frame_at(centers[*split - 1] + half_window / frames_per_second);
        const auto before = onset.subspan(0, before_end);
        const auto after = onset.subspan(std::min(after_begin, onset.size()));
        const double carried =
            std::min(_lattice_carry(before, sr, first, second), _lattice_carry(after, sr, second, first));
        if (carried < LATTICE_DOUBT_CARRY) break;
        if (carried < LATTICE_SURE_CARRY) {
            result.doubtful = true;
            break;
        }
        // The side farther from the master tempo is read at the other side's level, and so is any
        // window of the other side that read the same grouping (a window across the split).
        const bool level_before = std::abs(std::log2(first / master_bpm)) > std::abs(std::log2(second / master_bpm));
        // ...where its kicks keep to the other side's beat.
        double beat = -std::numeric_limits<double>::infinity();
        if (low_onset.size() == onset.size()) {
            beat = level_before
                       ? _beat_on_lattice(low_onset.subspan(0, before_end), sr, first, second)
                       : _beat_on_lattice(low_onset.subspan(std::min(after_begin, onset.size())), sr, second, first);
        }
        if (beat < LATTICE_SURE_BEAT) {
            const bool untold = beat == -std::numeric_limits<double>::infinity();
            if (untold || beat >= LATTICE_DOUBT_BEAT) result.doubtful = true;
            break;
        }
        const double level = level_before ? *ratio : 1.0 / *ratio;
        const double other = level_before ? second : first;
        for (double& value : values) {
            if (std::abs(value * level / other - 1.0) <= LATTICE_RATIO_MARGIN) value *= level;
        }
    }
    return result;
}

}  // namespace analyzer
