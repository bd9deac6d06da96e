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
#include "base/errors.h"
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
// A side of edge windows (an intro or an outro, see TRANSITION_EDGE_WINDOWS) before or after the
// body of the track whose low band beats far more weakly than the body's (see `low_beat`) plays no
// kick or bass line of its own: its low band holds only what its hats, stabs and pads spill there,
// and says nothing of the beat. Such a side is no evidence of a change: it is read at the level of
// the body, doubtful. The measure counts beats per second, so a kick on every beat of a part at 2/3
// of the body's tempo gives about 2/3 of the body's: 0.66 to 0.72 on generated real changes at 2/3,
// 3/4, 4/3 and 3/2 with short first or last parts (a bass line on the off-beats masking the kicks of
// the faster part included), above 1.2 where the edge is the faster or its kicks are the louder. On
// generated club tracks whose kickless intro leans on every third eighth the intro gives 0.33 to
// 0.49, with dotted eighths 0.57 to 0.61. Under LATTICE_UNTOLD_LOW_SHARE the edge tells no beat;
// from there up to LATTICE_TOLD_LOW_SHARE the evidence lies within its margins and the other rules
// decide, doubtful. Two songs' low bands differ more than a kickless intro from a groove (0.29 to 3.4
// between the sides of real two-song edits at these ratios), so the share tells only against the body
// of the same track: where both sides are edges (a short track) or neither is (an edit of two long
// parts), the rule does not apply.
constexpr double LATTICE_UNTOLD_LOW_SHARE = 0.5;
constexpr double LATTICE_TOLD_LOW_SHARE = 0.65;
// Where the low band lies within those margins (LATTICE_UNTOLD_LOW_SHARE up to LATTICE_TOLD_LOW_SHARE)
// two other measures tell a grouping in threes of the body's beat (a stab every dotted eighth) from a
// part at a tempo of its own, and both must agree:
// - The onsets' lattice (see `_sixteenth_lattice_share`): a grouping plays nothing off the body's
//   sixteenths, so the edge's periodicity keeps to that lattice as closely as the body's own does
//   (0.996 to 1.002 of the body's share on the generated intros, dotted eighths included); a part at
//   4/3, 3/4 or 3/2 of the body's tempo with subdivisions of its own puts them between the body's
//   sixteenths and stays near chance (0.31 to 0.59 of the body's share on generated real changes,
//   the body's own share 0.95 to 1.0). The edge keeps to the lattice from LATTICE_SURE_GRID_SHARE up.
//   The lattice tells only where the body keeps to its sixteenths itself (LATTICE_BODY_GRID_SHARE;
//   bodies of triplet hats give 0.46 to 0.62, one window half triplets 0.85). A part at 2/3 of the
//   tempo that plays only its beats and eighths lies on the lattice too (0.95 to 0.99): its eighths
//   are every third sixteenth of the body.
// - The low band's echo of the figure (see `low_echo`): a kick marks its part's beat and not the
//   subdivisions its hats play, so at the edge's fastest pulse the low band of a real part beats no
//   more than chance (-0.10 to -0.06 against its beat at twice that pulse, on generated parts at 2/3
//   with a kick on every beat, kicks at 0.6 of the body's gain included); a figure without a kick
//   spills into the low band at every note (dotted eighths 1.02 to 1.03). It is an echo from
//   LATTICE_ECHO_SHARE up. A part whose bass fills its eighths echoes too (0.91 to 0.97) but beats
//   strongly in the low band (1.19 to 1.35 of the body), outside these margins; a part at 4/3 or 3/4
//   echoes where its kick falls on every pulse (1.0 to 1.07, a faint kick within these margins
//   included), and the lattice tells it by the eighths it plays (0.58).
// Such an edge is read at the body's level, doubtful; otherwise the earlier rules decide, doubtful.
constexpr double LATTICE_BODY_GRID_SHARE = 0.9;
constexpr double LATTICE_SURE_GRID_SHARE = 0.85;
constexpr double LATTICE_ECHO_SHARE = 0.5;
// A sixteenth's lattice takes the lags within a quarter of a sixteenth of its multiples: half of all
// lags, so that onsets on no common grid give a share of about 0.5.
constexpr int LATTICE_SUBDIVISIONS = 4;
constexpr double LATTICE_GRID_TOLERANCE = 0.25;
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

// How strongly a stretch of the low band beats at either of two tempos or their halves (a window
// may read the double of a slow part's beat): the strongest `_beat_strength` of the four.
double low_beat(std::span<const float> low_stretch, int sr, double one_bpm, double other_bpm)
{
    double strongest = 0.0;
    for (const double bpm : {one_bpm, other_bpm, 0.5 * one_bpm, 0.5 * other_bpm}) {
        strongest = std::max(strongest, _beat_strength(low_stretch, sr, bpm));
    }
    return strongest;
}

// Whether the side before (or after) `split` of `n` section tempos holds only edge windows (the
// other side may be as short: an intro of three windows before two of the groove).
bool split_is_edge(std::size_t split, std::size_t n, bool before)
{
    return before ? split <= TRANSITION_EDGE_WINDOWS : n - split <= TRANSITION_EDGE_WINDOWS;
}

// How the low band of an edge (`low_edge`) beats at the fastest pulse of its figure at `edge_bpm`: that
// tempo in the octave above the body's beat at `body_bpm` (folded into 70..180 BPM), up to the body's
// eighths. The mean excess autocorrelation at the first and third multiples of the pulse over that at
// the second and fourth; minus infinity where the low band beats at neither.
double low_echo(std::span<const float> low_edge, int sr, double edge_bpm, double body_bpm)
{
    constexpr double none = -std::numeric_limits<double>::infinity();
    const double body = _normalized_tempo(body_bpm);
    if (!(edge_bpm > 0.0) || !(body > 0.0) || !std::isfinite(edge_bpm)) return none;
    const double octaves = std::ceil(std::log2(body / edge_bpm) + 1e-9);
    const double pulse = lag_frames(sr, edge_bpm * std::exp2(octaves));
    const ExcessAutocorrelation excess(low_edge, LATTICE_BAR_BEATS * pulse, LATTICE_BAR_BEATS * pulse);
    const std::optional<double> odd = excess.mean_at(pulse, 1, 2, 2);
    const std::optional<double> even = excess.mean_at(pulse, 2, 2, 2);
    if (!odd || !even || !(*even > 0.0)) return none;
    return *odd / *even;
}

// Whether an edge whose low band lies within the margins of LATTICE_UNTOLD_LOW_SHARE is a grouping of
// the body's beat: its onsets (`edge`, against the body's `body`) keep to the body's sixteenths and its
// low band (`low_edge`) echoes its figure (see LATTICE_SURE_GRID_SHARE and LATTICE_ECHO_SHARE).
bool edge_is_grouping(std::span<const float> edge, std::span<const float> body, std::span<const float> low_edge,
                      int sr, double edge_bpm, double body_bpm)
{
    const double body_share = _sixteenth_lattice_share(body, sr, body_bpm);
    if (!(body_share >= LATTICE_BODY_GRID_SHARE)) return false;
    if (!(_sixteenth_lattice_share(edge, sr, body_bpm) / body_share >= LATTICE_SURE_GRID_SHARE)) return false;
    return low_echo(low_edge, sr, edge_bpm, body_bpm) >= LATTICE_ECHO_SHARE;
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

double _sixteenth_lattice_share(std::span<const float> stretch, int sr, double bpm)
{
    const double folded = _normalized_tempo(bpm);
    if (!(folded > 0.0) || !std::isfinite(folded)) return 0.0;
    const double beat = lag_frames(sr, folded);
    const double sixteenth = beat / LATTICE_SUBDIVISIONS;
    const double reach = LATTICE_BAR_BEATS * beat;
    const ExcessAutocorrelation excess(stretch, reach, reach);
    double on = 0.0;
    double all = 0.0;
    // `at(j)` reads the lags j and j + 1 together: their pair is centred on j + 0.5.
    for (std::size_t j = 1; static_cast<double>(j) + 0.5 <= reach; ++j) {
        const std::optional<double> at = excess.at(static_cast<double>(j));
        if (!at) break;
        const double periodic = std::max(*at, 0.0);
        const double position = (static_cast<double>(j) + 0.5) / sixteenth;
        if (std::abs(position - std::round(position)) <= LATTICE_GRID_TOLERANCE) on += periodic;
        all += periodic;
    }
    return all > 0.0 ? on / all : 0.0;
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
    LatticeSections result{sections, false, std::nullopt};
    auto& values = result.sections.values;
    const auto& centers = result.sections.centers;
    const double frames_per_second = static_cast<double>(sr) / TEMPO_HOP_LENGTH;
    const double half_window = 0.5 * numeric::round_half_even(TEMPO_SECTION_SECONDS * frames_per_second);
    const auto frame_at = [&](double seconds) {
        const double frame = numeric::round_half_even(seconds * frames_per_second);
        return static_cast<std::size_t>(std::clamp(frame, 0.0, static_cast<double>(onset.size())));
    };
    const bool has_low = low_onset.size() == onset.size() && !onset.empty();
    for (int round = 0; round < LATTICE_MAX_ROUNDS; ++round) {
        const std::optional<std::size_t> split = _tempo_transition_split(values, result.sections.strengths);
        if (!split) break;
        const std::size_t n = values.size();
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
        // The side farther from the master tempo is the one to level, unless one side is an edge
        // whose low band tells no beat (see LATTICE_UNTOLD_LOW_SHARE): then that side is.
        bool level_before = std::abs(std::log2(first / master_bpm)) > std::abs(std::log2(second / master_bpm));
        // A side's low band is read at whichever tempo it beats at more strongly, so that a kick
        // keeping to the other side's beat counts as one.
        double low_share = std::numeric_limits<double>::infinity();
        std::optional<bool> edge_before;
        if (has_low) {
            const auto low_before = low_onset.subspan(0, before_end);
            const auto low_after = low_onset.subspan(std::min(after_begin, onset.size()));
            const double low_first = low_beat(low_before, sr, first, second);
            const double low_second = low_beat(low_after, sr, first, second);
            const bool before_edge = split_is_edge(*split, n, true);
            const bool after_edge = split_is_edge(*split, n, false);
            // The rest must be the body of the track: where both sides are edges (a short track) no
            // side is known to be the groove.
            if (before_edge != after_edge) edge_before = before_edge;
            if (edge_before) {
                const double edge_low = *edge_before ? low_first : low_second;
                const double rest_low = *edge_before ? low_second : low_first;
                if (rest_low > 0.0) low_share = std::max(edge_low, 0.0) / rest_low;
            }
        }
        const bool untold_edge = low_share < LATTICE_UNTOLD_LOW_SHARE;
        const bool told_within_margins = !untold_edge && low_share < LATTICE_TOLD_LOW_SHARE;
        if (told_within_margins) result.doubtful = true;
        // Within those margins an edge whose onsets keep to the body's sixteenths and whose low band
        // echoes its figure is a grouping of the body's beat (see LATTICE_SURE_GRID_SHARE).
        const bool grouped_edge =
            told_within_margins &&
            edge_is_grouping(*edge_before ? before : after, *edge_before ? after : before,
                             *edge_before ? low_onset.subspan(0, before_end)
                                          : low_onset.subspan(std::min(after_begin, onset.size())),
                             sr, *edge_before ? first : second, *edge_before ? second : first);
        const bool levels_edge = untold_edge || grouped_edge;
        // ...where its kicks keep to the other side's beat.
        const auto beat_of = [&](bool before_side) {
            if (!has_low) return -std::numeric_limits<double>::infinity();
            return before_side
                       ? _beat_on_lattice(low_onset.subspan(0, before_end), sr, first, second)
                       : _beat_on_lattice(low_onset.subspan(std::min(after_begin, onset.size())), sr, second, first);
        };
        if (levels_edge) {
            // The kick rule agrees only where it would level the same side surely.
            const bool agrees = level_before == *edge_before && carried >= LATTICE_SURE_CARRY &&
                                beat_of(level_before) >= LATTICE_SURE_BEAT;
            if (!agrees) result.doubtful = true;
            level_before = *edge_before;
        } else {
            if (carried < LATTICE_SURE_CARRY) {
                if (carried >= LATTICE_DOUBT_CARRY) result.doubtful = true;
                break;
            }
            const double beat = beat_of(level_before);
            if (beat < LATTICE_SURE_BEAT) {
                const bool untold = beat == -std::numeric_limits<double>::infinity();
                if (untold || beat >= LATTICE_DOUBT_BEAT) result.doubtful = true;
                break;
            }
        }
        // The levelled side is read at the other side's level, and so is any window of the other
        // side that read the same grouping (a window across the split).
        const double level = level_before ? *ratio : 1.0 / *ratio;
        const double other = level_before ? second : first;
        const double grouped = level_before ? first : second;
        for (double& value : values) {
            if (std::abs(value * level / other - 1.0) <= LATTICE_RATIO_MARGIN) value *= level;
        }
        // A master tempo read at the levelled edge's grouping (the intro outweighed the groove in
        // the whole envelope) gives way to the tempo the rest of the track plays, read over the
        // rest's windows alone; the sections follow it into its octave.
        const std::optional<double> master_near = _tempo_harmonic_nearest(master_bpm, grouped);
        if (levels_edge && master_near && std::abs(*master_near / grouped - 1.0) <= LATTICE_RATIO_MARGIN) {
            const std::size_t rest_begin =
                level_before ? frame_at(centers[*split] - half_window / frames_per_second) : 0;
            const std::size_t rest_end =
                level_before ? onset.size() : frame_at(centers[*split - 1] + half_window / frames_per_second);
            try {
                const TempoReading rest = _tempo_reading(onset.subspan(rest_begin, rest_end - rest_begin), sr);
                master_bpm = rest.bpm;
                result.master = rest;
                for (double& value : values) value = _tempo_harmonic_nearest(value, master_bpm).value_or(value);
            } catch (const errors::ValueError&) {
                result.doubtful = true;  // the rest has no stable tempo of its own: the master stands
            }
        }
    }
    // A lone first or last window makes no split, but one that reads such an edge's grouping would
    // still widen the track's range to a tempo it never plays: it is read at the rest's level on the
    // same evidence.
    for (const bool opening : {true, false}) {
        const std::size_t n = values.size();
        if (!has_low || n <= TRANSITION_EDGE_WINDOWS + 1) break;
        const std::size_t edge = opening ? 0 : n - 1;
        const std::size_t neighbour = opening ? 1 : n - 2;
        const std::span<const double> all(values);
        const double rest = numeric::median(opening ? all.subspan(1) : all.subspan(0, n - 1));
        const std::optional<double> ratio = lattice_ratio(rest, values[edge]);
        // Alone: its neighbour, which straddles the edge's end, does not read the grouping too.
        if (!ratio || std::abs(values[neighbour] / values[edge] - 1.0) <= LATTICE_RATIO_MARGIN) continue;
        // The rest is one tempo: every window but the one that straddles the edge reads it.
        bool steady = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (i != edge && i != neighbour && std::abs(values[i] / rest - 1.0) > LATTICE_RATIO_MARGIN) steady = false;
        }
        if (!steady) continue;
        // The edge is what the neighbour does not cover, the rest what the edge window does not.
        const auto start_of = [&](std::size_t w) { return frame_at(centers[w] - half_window / frames_per_second); };
        const auto end_of = [&](std::size_t w) { return frame_at(centers[w] + half_window / frames_per_second); };
        const auto low_edge =
            opening ? low_onset.subspan(0, start_of(neighbour)) : low_onset.subspan(end_of(neighbour));
        const auto low_rest = opening ? low_onset.subspan(end_of(edge)) : low_onset.subspan(0, start_of(edge));
        const double edge_bpm = values[edge];
        const double edge_low = low_beat(low_edge, sr, edge_bpm, rest);
        const double rest_low = low_beat(low_rest, sr, edge_bpm, rest);
        if (!(rest_low > 0.0)) continue;
        const double low_share = std::max(edge_low, 0.0) / rest_low;
        if (low_share >= LATTICE_TOLD_LOW_SHARE) continue;
        result.doubtful = true;
        const auto grouped = [&] {
            const auto onset_edge = opening ? onset.subspan(0, start_of(neighbour)) : onset.subspan(end_of(neighbour));
            const auto onset_rest = opening ? onset.subspan(end_of(edge)) : onset.subspan(0, start_of(edge));
            return edge_is_grouping(onset_edge, onset_rest, low_edge, sr, edge_bpm, rest);
        };
        if (low_share < LATTICE_UNTOLD_LOW_SHARE || grouped()) values[edge] /= *ratio;
    }
    return result;
}

}  // namespace analyzer
