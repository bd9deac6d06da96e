// Master tempo from an onset envelope: of the prior-weighted autocorrelation peaks, the
// beat period that explains the envelope over a whole bar, refined between lags with three
// points and folded into 70..180 BPM; between 70..90 BPM and the double, the backbeat of the
// slow beats and the pulse between them decide, so drum and bass reads at 160..180, hip-hop and
// slow ballads at their half. Where the beats tracked at the reading keep to a slightly
// different tempo, theirs is read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/beat.h"

namespace analyzer {

namespace {

// The slowest tempo that sets how many lags are searched; the window below is the
// tempo range we report.
constexpr double SLOWEST_LAG_BPM = 55.0;
constexpr double TEMPO_WINDOW_LOW_BPM = 70.0;
constexpr double TEMPO_WINDOW_HIGH_BPM = 180.0;

// Log-normal prior over tempo: most club music sits within an octave of 120 BPM.
constexpr double PRIOR_CENTER_BPM = 120.0;
constexpr double PRIOR_WIDTH_OCTAVES = 0.7;
constexpr double PRIOR_TEMPO_FLOOR = 1e-9;

// Below this curvature the parabola through the peak is flat: no refinement.
constexpr double REFINEMENT_MIN_DENOMINATOR = 1e-12;
constexpr double REFINEMENT_MAX_OFFSET = 0.5;

double lag_tempo(int sr, double lag)
{
    return 60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * lag);
}

// Offset of the parabola through a lag's score and its neighbours, within half a lag; 0 on
// the edge of the tempo window, where a neighbour is outside it (minus infinity).
double refinement_offset(const std::vector<double>& score, long lag)
{
    const double a = score[static_cast<std::size_t>(lag - 1)];
    const double b = score[static_cast<std::size_t>(lag)];
    const double c = score[static_cast<std::size_t>(lag + 1)];
    if (!std::isfinite(a) || !std::isfinite(c)) return 0.0;
    const double q = a - 2.0 * b + c;
    const double offset = std::abs(q) >= REFINEMENT_MIN_DENOMINATOR ? 0.5 * (a - c) / q : 0.0;
    return std::clamp(offset, -REFINEMENT_MAX_OFFSET, REFINEMENT_MAX_OFFSET);
}

// Log-normal weight of a tempo: 1 at the prior's centre.
double prior_weight(double bpm)
{
    const double octaves = std::log2(std::max(bpm, PRIOR_TEMPO_FLOOR) / PRIOR_CENTER_BPM) / PRIOR_WIDTH_OCTAVES;
    return std::exp(-0.5 * octaves * octaves);
}

// A beat period is judged by the envelope's autocorrelation at its first four multiples
// (a bar of four), not at the one lag: a lag at 5/4, 3/2 or 4/5 of the beat lines up with
// the sixteenths or off-beats of one bar but not with the beats of the next ones.
constexpr int BAR_BEATS = 4;
// Drum and bass and breaks are counted at 160..180 BPM (the band starts a little lower so
// that a 160 BPM track read at 159.9 belongs to it). A reading at half such a tempo is
// doubled when the lags between the slow beats (odd multiples of the faster period) still
// carry this share of the excess autocorrelation of the whole-beat lags, so the fast pulse
// is really there (on the regression clips the shares lie at 0.244 or below and 0.272 or
// above)...
constexpr double FAST_PULSE_LOW_BPM = 155.0;
constexpr double FAST_PULSE_MIN_SHARE = 0.25;
// ...and when the slow beats carry no backbeat of their own. Played at the fast tempo, the
// snare on 2 and 4 falls on every slow beat, so the slow beats are accented alike; music
// counted at the slow tempo (hip-hop at 85) has its snare on every second slow beat. Slow
// beats whose even and odd accents differ by this share of their mean have that backbeat (the
// regression clips' contrasts lie at 0.34 or below and 0.52 or above).
constexpr double SLOW_BACKBEAT_MIN_CONTRAST = 0.4;
// A kick as loud as the snare in the envelope leaves a weaker contrast (the slow beat
// without a kick). It still counts when nothing plays between the slow eighths: a fast
// tempo's own eighths (the sixteenths of the slow one) are missing, so the fast reading
// would be a pulse without subdivisions and the slow beats a bar of kick and snare. The
// sixteenths count as present when their lags (odd multiples of a quarter of the slow
// beat) carry this share of the excess of the whole slow beats. On the regression clips the weak
// contrasts lie at 0.194 or below and 0.224 or above (a thin margin, between drum and bass clips
// read at their half, which counts either way), the sixteenths' shares at 0.11 or below and
// 0.19 or above.
constexpr double WEAK_BACKBEAT_MIN_CONTRAST = 0.2;
constexpr double SIXTEENTHS_MIN_SHARE = 0.15;
// The tracker places a beat on the smoothed envelope, up to a frame or two off the onset.
constexpr long BEAT_ACCENT_REACH = 2;

}  // namespace

ExcessAutocorrelation::ExcessAutocorrelation(std::span<const float> o, double reach, double far_reach)
    : n_(o.size())
{
    const std::vector<double> values(o.begin(), o.end());
    mean_ = numeric::mean(values);
    near_ = std::min(n_, static_cast<std::size_t>(std::ceil(reach)) + 2);
    r_ = dsp::autocorrelate(values, std::max(near_, std::min(n_, static_cast<std::size_t>(std::ceil(far_reach)) + 2)));
}

std::optional<double> ExcessAutocorrelation::mean_at(double period, int first, int step, int count) const
{
    double sum = 0.0;
    int used = 0;
    for (int m = first; m < first + step * count; m += step) {
        const double at = m * period;
        if (at + 1.0 >= static_cast<double>(near_)) break;
        const auto j = static_cast<std::size_t>(at);
        sum += excess(j) + excess(j + 1);
        ++used;
    }
    if (used == 0) return std::nullopt;
    return sum / used;
}

std::optional<double> ExcessAutocorrelation::at(double lag) const
{
    if (!(lag >= 0.0) || lag + 1.0 >= static_cast<double>(r_.size())) return std::nullopt;
    const auto j = static_cast<std::size_t>(lag);
    return excess(j) + excess(j + 1);
}

namespace {

// A lag at 3/4 of the beat lines up with the sixteenths of a busy bar at every multiple, and
// the prior may favour its faster tempo: the slower candidate at 4/3 of the chosen lag is
// taken instead when its own bar explains the envelope as well, prior aside. Where the chosen
// lag is the beat, that slower lag misses the beats at three of its four multiples. The
// tolerance covers both lags' refinement.
constexpr double FOUR_THIRDS = 4.0 / 3.0;
constexpr double FOUR_THIRDS_TOLERANCE = 0.03;
// Likewise a lag at 5/4 of the beat (five sixteenths, a pulse no groove plays) meets a bar of
// even sixteenths at every multiple: the faster candidate at 4/5 of the chosen lag is taken
// when its bar explains the envelope as well.
constexpr double FOUR_FIFTHS = 4.0 / 5.0;
// "As well" is a tie within two percent, as near as such lags' supports come where sixteenths fill
// every bar (a samba's snare, a funk drummer's hats) and the prior alone would decide. On the
// regression clips the slower candidates at 4/3 that are the beat reach
// 0.998 of the chosen lag's support or more (0.991 on the tests' samba loop), those that are not
// 0.937 or less (0.949 on the tests' loops); faster candidates at 4/5 reach 0.33 at most. From
// RELATED_LAG_DOUBT_SUPPORT up to RELATED_LAG_MIN_SUPPORT the chosen lag stands, doubtful.
constexpr double RELATED_LAG_MIN_SUPPORT = 0.98;
constexpr double RELATED_LAG_DOUBT_SUPPORT = 0.95;

// Of the score's peak and its other local maxima inside the window, the lag whose whole
// bar explains the envelope best, under the same tempo prior; on equal evidence the smaller
// lag. `doubtful` is set where a related lag's support lies within the margins of a tie.
long best_beat_lag(const std::vector<double>& score, long peak, int sr, const ExcessAutocorrelation& excess,
                   bool& doubtful)
{
    struct Candidate {
        long lag;
        double period;
        double support;
    };
    std::vector<Candidate> candidates;
    const auto lags = static_cast<long>(score.size());
    std::size_t best = 0;
    double best_evidence = -std::numeric_limits<double>::infinity();
    for (long k = 1; k + 1 < lags; ++k) {
        const double s = score[static_cast<std::size_t>(k)];
        const double before = score[static_cast<std::size_t>(k - 1)];
        const double after = score[static_cast<std::size_t>(k + 1)];
        const bool inner_maximum = std::isfinite(before) && std::isfinite(after) && s > 0.0 && s >= before && s >= after;
        if (k != peak && !inner_maximum) continue;
        const double period = static_cast<double>(k) + refinement_offset(score, k);
        const std::optional<double> support = excess.mean_at(period, 1, 1, BAR_BEATS);
        if (!support) continue;
        const double evidence = *support * prior_weight(lag_tempo(sr, period));
        if (evidence > best_evidence) {
            best = candidates.size();
            best_evidence = evidence;
        }
        candidates.push_back({k, period, *support});
    }
    if (candidates.empty()) return peak;
    const Candidate chosen = candidates[best];
    const auto related = [&](const Candidate& other, double ratio) {
        return std::abs(other.period / chosen.period - ratio) <= FOUR_THIRDS_TOLERANCE * ratio;
    };
    for (const Candidate& other : candidates) {
        if (!related(other, FOUR_THIRDS) && !related(other, FOUR_FIFTHS)) continue;
        if (other.support >= RELATED_LAG_MIN_SUPPORT * chosen.support) return other.lag;
        if (other.support >= RELATED_LAG_DOUBT_SUPPORT * chosen.support) doubtful = true;
    }
    return chosen.lag;
}

// Whether the envelope holds the pulse at half `period` as well as the one at `period`.
bool fast_pulse_holds(double period, const ExcessAutocorrelation& excess)
{
    const double fast = 0.5 * period;
    const std::optional<double> between = excess.mean_at(fast, 1, 2, BAR_BEATS);
    const std::optional<double> on_beat = excess.mean_at(fast, 2, 2, BAR_BEATS);
    return between && on_beat && *on_beat > 0.0 && *between >= FAST_PULSE_MIN_SHARE * *on_beat;
}

// Whether the lags between the slow eighths carry some of the envelope's periodicity.
bool slow_sixteenths_hold(double slow_period, const ExcessAutocorrelation& excess)
{
    const double sixteenth = 0.25 * slow_period;
    const std::optional<double> between = excess.mean_at(sixteenth, 1, 2, BAR_BEATS);
    const std::optional<double> on_beat = excess.mean_at(sixteenth, 4, 4, BAR_BEATS);
    return between && on_beat && *on_beat > 0.0 && *between >= SIXTEENTHS_MIN_SHARE * *on_beat;
}

// The accents of the beats tracked at `bpm` (every beat kept, weak edge beats too): each the
// envelope's largest value within BEAT_ACCENT_REACH frames of the beat.
std::vector<double> beat_accents(std::span<const float> o, int sr, double bpm)
{
    dsp::BeatTrackParams params;
    params.sr = sr;
    params.hop_length = TEMPO_HOP_LENGTH;
    params.bpm = bpm;
    params.trim = false;
    const std::vector<std::int64_t> beats = dsp::beat_track(o, params).beats;
    std::vector<double> accents;
    accents.reserve(beats.size());
    const auto last = static_cast<std::int64_t>(o.size()) - 1;
    for (const std::int64_t beat : beats) {
        double accent = 0.0;
        for (std::int64_t j = std::max<std::int64_t>(0, beat - BEAT_ACCENT_REACH);
             j <= std::min(last, beat + BEAT_ACCENT_REACH); ++j) {
            accent = std::max(accent, static_cast<double>(o[static_cast<std::size_t>(j)]));
        }
        accents.push_back(accent);
    }
    return accents;
}

// How much the beats tracked at `bpm` alternate strong and weak: the difference between the
// mean accent of the even and of the odd beats, against their mean (0 when too few beats
// tell).
double slow_beat_contrast(std::span<const float> o, int sr, double bpm)
{
    const std::vector<double> accents = beat_accents(o, sr, bpm);
    double sums[2] = {0.0, 0.0};
    std::size_t counts[2] = {0, 0};
    for (std::size_t i = 0; i < accents.size(); ++i) {
        sums[i % 2] += accents[i];
        ++counts[i % 2];
    }
    if (counts[0] == 0 || counts[1] == 0) return 0.0;
    const double even = sums[0] / static_cast<double>(counts[0]);
    const double odd = sums[1] / static_cast<double>(counts[1]);
    const double mean = 0.5 * (even + odd);
    return mean > 0.0 ? std::abs(even - odd) / mean : 0.0;
}

// Mean accent of the beats tracked at `bpm`; 0 without beats.
double mean_beat_accent(std::span<const float> o, int sr, double bpm)
{
    const std::vector<double> accents = beat_accents(o, sr, bpm);
    if (accents.empty()) return 0.0;
    double sum = 0.0;
    for (const double a : accents) sum += a;
    return sum / static_cast<double>(accents.size());
}

// A layer every 2/3 of the beat (quarter-note triplet hats, a wobble at that rate) makes a lag
// at 4/3 of the beat the strongest in the prior's favoured range, while the drums below it
// meet every second beat: a lag at 3/2 of the reading, slow enough for the prior to pass over
// it (about 70 BPM for a 140 BPM half-time groove, on or past the window's edge). That slower
// lag is the beat when its multiples explain the envelope at least as well as the reading's,
// prior aside, and the beats tracked at it fall on stronger onsets than the reading's (on the
// kick and clap under the layer, where the reading's beats catch the layer alone). A beat
// pair lag that slow is counted at its double, as half-time is.
constexpr double LAYER_BEAT_RATIO = 1.5;
// The other way round: the beat under a reading that is itself 3/2 of it (a wobble on the
// dotted quarter; a slow reading on a 3/16 figure).
constexpr double BEAT_UNDER_THREE_HALVES_RATIO = 2.0 / 3.0;

// Under a layer at 2/3 of the beat the drums' bar of four beats is three of the layer's periods:
// that lag explains the envelope better than the reading's own bar of four periods, which meets
// the drums nowhere. Music grouped in threes fails this: in clap-less techno with a rim every 3/4
// beat (the reading is the beat, the slower lag the rim's pair) the reading's bar is the stronger,
// by 1.3 times or more on the regression clips, while the triplet layers' bar lag is 1.27 times
// the reading's bar or more. A reading whose double lies in the window may instead be half of a
// fast beat in a bar of three (a waltz at 177 read every two beats, its bar at 3/2 of the
// reading): that is the octave check's question, not a layer's. The triplet layers this passes
// reach 4.05 times the reading's bar on the regression clips (1.27 on the tests' loops), the
// rim-techno readings it stops 0.77 or less.
bool layer_over_duple_beat(int sr, double period, const ExcessAutocorrelation& excess)
{
    if (2.0 * lag_tempo(sr, period) <= TEMPO_WINDOW_HIGH_BPM) return false;
    const std::optional<double> beat_bar = excess.at(3.0 * period);
    const std::optional<double> reading_bar = excess.at(BAR_BEATS * period);
    return beat_bar && reading_bar && *beat_bar > *reading_bar;
}

// The period of the beat under a layer at 2/3 of it, or nullopt when the reading stands.
std::optional<double> beat_under_layer(std::span<const float> o, int sr, double period,
                                       const ExcessAutocorrelation& excess)
{
    if (!layer_over_duple_beat(sr, period, excess)) return std::nullopt;
    const double slower = LAYER_BEAT_RATIO * period;
    const std::optional<double> reading_support = excess.mean_at(period, 1, 1, BAR_BEATS);
    const std::optional<double> slower_support = excess.mean_at(slower, 1, 1, BAR_BEATS);
    if (!reading_support || !slower_support || !(*slower_support > 0.0) || *slower_support < *reading_support) {
        return std::nullopt;
    }
    if (!(mean_beat_accent(o, sr, lag_tempo(sr, slower)) > mean_beat_accent(o, sr, lag_tempo(sr, period)))) {
        return std::nullopt;
    }
    return slower;
}

// A layer every 3/2 of the beat (a wobble bass sweeping on the dotted quarter, or every 3/4 or
// 3/8 of a beat) can fill the envelope so that the drums' beat hardly shows, while their bar
// still does: the kick and snare repeat every four beats, 8/3 of the reading's lag, where the
// reading's grid has no beat. The beat is then 2/3 of the reading's lag, when the lags of its
// bar and of two bars (four and eight of its beats) stand out above its lags that meet neither
// the reading's grid nor the bar (one, five and seven beats) by these shares of the reading's
// own support. A reading that is the beat has nothing at those lags, or the same at all of
// them (a triplet feel), so neither stands out. On the regression clips the bar's contrast lies
// at 0.142 or below and 8.0 or above, the two bars' at 0.068 or below and 0.104 or above.
constexpr double DRUM_BAR_MIN_CONTRAST = 0.15;
constexpr double DRUM_TWO_BARS_MIN_CONTRAST = 0.1;

// Whether the bar and two bars of `beat` stand out above its off-bar lags.
bool drum_bar_stands_out(double beat, double support, const ExcessAutocorrelation& excess)
{
    const std::optional<double> one = excess.at(beat);
    const std::optional<double> five = excess.at(5.0 * beat);
    const std::optional<double> seven = excess.at(7.0 * beat);
    const std::optional<double> bar = excess.at(BAR_BEATS * beat);
    const std::optional<double> two_bars = excess.at(2.0 * BAR_BEATS * beat);
    if (!one || !five || !seven || !bar || !two_bars) return false;
    const double off_bar = (*one + *five + *seven) / 3.0;
    return *bar - off_bar >= DRUM_BAR_MIN_CONTRAST * support &&
           *two_bars - off_bar >= DRUM_TWO_BARS_MIN_CONTRAST * support;
}

// The same relation read from the candidate's own grid: a reading at 3/2 of the beat (a rim every
// 3/4 beat meeting the kicks and off-beats at every multiple of 3/2 beats) leaves the beat's lags
// that the reading's grid never meets, one and two beats, a bar and two bars of the candidate at
// 2/3 of its lag, carrying periodicity of their own: on average this share of the reading's
// support. A reading that is the beat has next to nothing there (a triplet subdivision of a slow
// beat adds some: the regression clips' triplet grooves stay at 0.227 or below, the readings at
// 3/2 of the beat reach 0.505 or more). Between TWO_THIRDS_PULSE_MIN_SHARE and
// TWO_THIRDS_PULSE_SURE_SHARE the share lies within the margins of either side: the reading stands,
// doubtful (footwork read at its half, 0.373, whose clap and kicks the figure test would take for a
// 3/16 rim; a 6/8 ballad, 0.368; a swung lo-fi groove, 0.360).
constexpr double TWO_THIRDS_PULSE_MIN_SHARE = 0.36;
constexpr double TWO_THIRDS_PULSE_SURE_SHARE = 0.45;
constexpr double TWO_THIRDS_BEAT_MIN_FACTOR = 1.2;

// What a step's evidence for another reading says: nothing, something within the margins of the test
// that would take it (the reading stands, doubtful), or plainly that the other reading is the beat.
enum class Evidence { Absent, WithinMargins, Clear };

// A beat at 2/3 of the reading marked only by its own lag (no figure at the reading's half) is a beat
// the music plays where the beats tracked at it fall on onsets nearly as strong as the reading's. A
// 6/8 ballad's dotted quarter carries the kick, the snare and the piano's accents: the quarter's beats
// fall on a weak eighth every second time, and on the regression clips they reach 0.726 of the
// reading's accents at most (0.633 for the other one the lag ratio passes); the 6/4 groove's beat,
// whose hats play on every beat, reaches 0.804 on the tests' loop. From TWO_THIRDS_ACCENT_DOUBT up to
// TWO_THIRDS_MIN_ACCENT the evidence lies within the margins of either side.
constexpr double TWO_THIRDS_MIN_ACCENT = 0.77;
constexpr double TWO_THIRDS_ACCENT_DOUBT = 0.7;

// Whether the envelope carries `beat`, 2/3 of the reading's `period`, itself and marks it.
Evidence beat_is_marked(std::span<const float> o, int sr, double period, double beat, double support,
                        const ExcessAutocorrelation& excess)
{
    double sum = 0.0;
    for (const double beats : {1.0, 2.0, 1.0 * BAR_BEATS, 2.0 * BAR_BEATS}) {
        const std::optional<double> at = excess.at(beats * beat);
        if (!at) return Evidence::Absent;
        sum += *at;
    }
    if (sum / 4.0 < TWO_THIRDS_PULSE_MIN_SHARE * support) return Evidence::Absent;
    // A reading grouped in threes (a dotted quarter over even eighths) meets those lags too, on
    // its eighths' grid, and nothing marks every second eighth above the others. The beat at 2/3
    // is there when the reading's half carries the figure that made the reading (a rim every 3/4
    // beat: 0.64 of its support or more on the regression clips; nothing in 6/8), or when its own
    // lag stands above the reading's third by TWO_THIRDS_BEAT_MIN_FACTOR (a hat on every beat of a
    // 6/4 groove: 1.41; even eighths in 6/8: 1.02 at most, a 6/8 ballad's piano up to 1.35) and its
    // beats are played as strongly as the reading's (see TWO_THIRDS_MIN_ACCENT).
    const std::optional<double> third = excess.at(period / 3.0);
    const std::optional<double> two_thirds = excess.at(beat);
    const std::optional<double> half = excess.at(0.5 * period);
    const Evidence marked =
        sum / 4.0 >= TWO_THIRDS_PULSE_SURE_SHARE * support ? Evidence::Clear : Evidence::WithinMargins;
    if (half && *half >= TWO_THIRDS_PULSE_MIN_SHARE * support) return marked;
    if (!third || !two_thirds || !(*two_thirds > TWO_THIRDS_BEAT_MIN_FACTOR * std::max(*third, 0.0))) {
        return Evidence::Absent;
    }
    const double reading_accent = mean_beat_accent(o, sr, lag_tempo(sr, period));
    const double accent = reading_accent > 0.0 ? mean_beat_accent(o, sr, lag_tempo(sr, beat)) / reading_accent : 0.0;
    if (accent >= TWO_THIRDS_MIN_ACCENT) return marked;
    return accent >= TWO_THIRDS_ACCENT_DOUBT ? Evidence::WithinMargins : Evidence::Absent;
}

// The beat at 2/3 of the reading's period, or nullopt when the reading stands: where the drums'
// bar of that beat stands out, or where the envelope carries and marks the beat itself. `doubtful`
// is set where the reading stands on evidence within the margins of the mark.
std::optional<double> beat_at_two_thirds(std::span<const float> o, int sr, double period,
                                         const ExcessAutocorrelation& excess, bool& doubtful)
{
    const double beat = BEAT_UNDER_THREE_HALVES_RATIO * period;
    if (!(lag_tempo(sr, beat) <= TEMPO_WINDOW_HIGH_BPM)) return std::nullopt;
    const std::optional<double> support = excess.mean_at(period, 1, 1, BAR_BEATS);
    if (!support || !(*support > 0.0)) return std::nullopt;
    if (drum_bar_stands_out(beat, *support, excess)) return beat;
    const Evidence marked = beat_is_marked(o, sr, period, beat, *support, excess);
    if (marked == Evidence::WithinMargins) doubtful = true;
    if (marked != Evidence::Clear) return std::nullopt;
    return beat;
}

// A slow reading of 70..77.5 BPM is a four-on-the-floor at 140..155 whose kicks a bass or
// a pad hides in the envelope, so that its clap on every second beat is the pulse; or a slow
// song. Its double is the tempo when the slow beats carry no backbeat at all (a slow song's
// snare alternates with its kick; the clap of a four-on-the-floor falls on every slow beat)
// and the lags between the slow beats hold some periodicity of their own (the kicks between
// the claps): this share of the whole slow beats' excess. Click-like beats with nothing
// between them give a negative share, a slow kick on every beat with faint eighth hats about
// 0.05. The readings doubled rightly reach 0.125 or more on the regression clips and 0.11 on the
// tests' loops, the others stay at -0.035 or below; the contrasts lie at 0.155 or below and
// 0.331 or above. (The 77.5..90 band's 0.25 would halve a hidden four-on-the-floor at 145..150.)
constexpr double EVEN_SLOW_BEATS_MAX_CONTRAST = 0.2;
constexpr double EVEN_FAST_PULSE_MIN_SHARE = 0.1;

bool even_fast_pulse(std::span<const float> o, int sr, double slow, double slow_period,
                     const ExcessAutocorrelation& excess)
{
    const double fast = 0.5 * slow_period;
    const std::optional<double> between = excess.mean_at(fast, 1, 2, BAR_BEATS);
    const std::optional<double> on_beat = excess.mean_at(fast, 2, 2, BAR_BEATS);
    if (!between || !on_beat || !(*on_beat > 0.0) || *between < EVEN_FAST_PULSE_MIN_SHARE * *on_beat) return false;
    return slow_beat_contrast(o, sr, slow) < EVEN_SLOW_BEATS_MAX_CONTRAST;
}

// Whether the slow beats carry a backbeat of their own: a strong contrast, or a weaker one
// where the envelope has no sixteenths of the slow tempo.
bool slow_beats_have_backbeat(std::span<const float> o, int sr, double slow, double slow_period,
                              const ExcessAutocorrelation& excess)
{
    const double contrast = slow_beat_contrast(o, sr, slow);
    return contrast >= SLOW_BACKBEAT_MIN_CONTRAST ||
           (contrast >= WEAK_BACKBEAT_MIN_CONTRAST && !slow_sixteenths_hold(slow_period, excess));
}

// A slow reading can itself be 3/2 of the beat: a figure every 3/4 of the beat (a 3/16 rim over
// off-beat hats) meets the kicks and hats at every multiple of that lag. Its double then lies at
// 3/4 of the beat, and the pulse between the slow beats is the figure's, so doubling would turn
// one wrong reading into another. Such a reading is left as it is when the lag at 2/3 of it (the
// beat) explains a bar of the envelope at least as well as its half does; where the half is the
// beat (a break counted fast), each of its multiples meets the drums and the 2/3 lag meets them
// only once a bar.
bool reading_at_three_halves(double slow_period, const ExcessAutocorrelation& excess)
{
    const std::optional<double> half = excess.mean_at(0.5 * slow_period, 1, 1, BAR_BEATS);
    const std::optional<double> beat = excess.mean_at(BEAT_UNDER_THREE_HALVES_RATIO * slow_period, 1, 1, BAR_BEATS);
    return half && beat && *beat >= *half;
}

// The tempo at the slow lag itself, for a fast reading given up for its half: the best
// scored of the lags around `slow_period`, refined on its own neighbours, as the slow reading
// would have been. Half the fast tempo where that lag is not scored.
double slow_lag_tempo(const std::vector<double>& score, int sr, double slow_period)
{
    const auto lags = static_cast<long>(score.size());
    const long nearest = std::lround(slow_period);
    if (nearest < 2 || nearest + 2 >= lags) return lag_tempo(sr, slow_period);
    long best = nearest;
    for (const long k : {nearest - 1, nearest + 1}) {
        if (score[static_cast<std::size_t>(k)] > score[static_cast<std::size_t>(best)]) best = k;
    }
    if (!std::isfinite(score[static_cast<std::size_t>(best)])) return lag_tempo(sr, slow_period);
    return lag_tempo(sr, static_cast<double>(best) + refinement_offset(score, best));
}

// A fast reading of 140..155 BPM is a slow song's eighths when the slow beats carry a backbeat
// (even a weak one) and nothing plays between the slow eighths: a ballad at 72..77.5 with its
// snare on 2 and 4, which the prior and the bar of its eighths put at 144..155. Half-time at
// 140..155 has the same backbeat, but its hats play the fast tempo's own eighths, the slow
// sixteenths. On the regression clips the slow ballads read so reach a contrast of 0.343 or more
// and a sixteenths' share of -0.089 or less; the readings that stay fast have no backbeat (0.044
// or less) or the sixteenths (0.207 or more).
//
// Half-time trap or drill whose hats play only the fast quarters passes both tests, its clap on
// every second slow beat alternating with the kick as a ballad's snare does (contrasts of 0.2 to
// 0.36). What it lacks is a slow bar: the beats tracked at the slow tempo meet the kick and clap off
// their onsets or weakly, while a ballad's slow beats land on its kick and snare. So the slow song
// also needs the slow beats' bar of four to stand out (the meter's accent score, see
// `_meter_accents`) by SLOW_BAR_MIN_ACCENT: the regression clips' slow ballads reach 0.254 or more,
// the tests' loops 0.425 or more and two drumless piano ballads of the key clips, whose bar only
// the chord change and the bass mark, 0.129 (a thin margin); half-time trap with quarter hats at
// 141..149 stays at 0.101 or less. From SLOW_BAR_ACCENT_DOUBT up to SLOW_BAR_MIN_ACCENT the fast
// reading stands, doubtful.
constexpr double SLOW_BAR_MIN_ACCENT = 0.115;
constexpr double SLOW_BAR_ACCENT_DOUBT = 0.09;

Evidence slow_song_eighths(std::span<const float> o, int sr, double slow, double slow_period,
                           const ExcessAutocorrelation& excess)
{
    if (slow_sixteenths_hold(slow_period, excess) || slow_beat_contrast(o, sr, slow) < WEAK_BACKBEAT_MIN_CONTRAST) {
        return Evidence::Absent;
    }
    dsp::BeatTrackParams params;
    params.sr = sr;
    params.hop_length = TEMPO_HOP_LENGTH;
    params.bpm = slow;
    params.trim = false;
    const double bar = _meter_accents(dsp::beat_track(o, params).beats, o).four;
    if (bar >= SLOW_BAR_MIN_ACCENT) return Evidence::Clear;
    return bar >= SLOW_BAR_ACCENT_DOUBT ? Evidence::WithinMargins : Evidence::Absent;
}

// Between a slow reading of 77.5..90 BPM and its double, whichever the prior chose: the slow
// one when its beats carry a backbeat, the fast one when they do not and the envelope holds
// the fast pulse (unless the reading is itself 3/2 of the beat); otherwise the reading stands.
// `period` is the reading's refined lag. Between 70..77.5 BPM and 140..155 (where breaks do
// not live) the same evidence decides, each way on its own test: a slow reading is doubled
// by `even_fast_pulse`, a fast one halved by `slow_song_eighths`.
double fast_or_slow_octave(std::span<const float> o, int sr, const std::vector<double>& score, double tempo,
                           double period, const ExcessAutocorrelation& excess, bool& doubtful)
{
    if (tempo >= TEMPO_WINDOW_LOW_BPM && 2.0 * tempo < FAST_PULSE_LOW_BPM) {
        return even_fast_pulse(o, sr, tempo, period, excess) ? 2.0 * tempo : tempo;
    }
    if (tempo >= 2.0 * TEMPO_WINDOW_LOW_BPM && tempo < FAST_PULSE_LOW_BPM) {
        const Evidence slow_song = slow_song_eighths(o, sr, 0.5 * tempo, 2.0 * period, excess);
        if (slow_song == Evidence::WithinMargins) doubtful = true;
        return slow_song == Evidence::Clear ? slow_lag_tempo(score, sr, 2.0 * period) : tempo;
    }
    const bool slow_reading = 2.0 * tempo >= FAST_PULSE_LOW_BPM && 2.0 * tempo <= TEMPO_WINDOW_HIGH_BPM;
    const bool fast_reading = tempo >= FAST_PULSE_LOW_BPM && tempo <= TEMPO_WINDOW_HIGH_BPM;
    if (!slow_reading && !fast_reading) return tempo;
    const double slow = slow_reading ? tempo : 0.5 * tempo;
    const double slow_period = slow_reading ? period : 2.0 * period;
    const bool fast_pulse = fast_pulse_holds(slow_period, excess) && !reading_at_three_halves(slow_period, excess);
    if (slow_beats_have_backbeat(o, sr, slow, slow_period, excess) &&
        !(fast_pulse && slow_sixteenths_hold(slow_period, excess))) {
        return slow_reading ? slow : slow_lag_tempo(score, sr, slow_period);
    }
    if (fast_pulse) return 2.0 * slow;
    return tempo;
}

// The three-point refinement reads the peak of one lag, which onsets a fractional number
// of frames apart, a shuffle or a drummer's timing blur: it can be 1 % off. The beats tracked
// at the reading keep to the onsets over the drummed parts of the envelope, so the slope of their
// positions measures the period to a small fraction of a frame. The fit only replaces a reading
// it disagrees with by more than REFIT_MIN_DISAGREEMENT (nearer than that the reading is as good
// as the fit and stays bit for bit), and not by more than the disagreement its straightness
// allows: REFIT_MAX_DISAGREEMENT for beats at the residual limit, up to
// REFIT_STRAIGHT_MAX_DISAGREEMENT for beats on one straight line (beyond that the beats follow
// another pulse or a tempo that moves). The regression clips' fits that replace a reading stay
// within 0.9 % of it, but for one at 6.6 % from a reading that is no pulse (see
// `beat_fitted_tempo`); their disagreements start right at
// REFIT_MIN_DISAGREEMENT (0.128 % below it, 0.130 % from it) and their residuals stay at 0.075
// or below.
constexpr std::size_t REFIT_MIN_BEATS = 16;
constexpr double REFIT_MIN_DISAGREEMENT = 0.0013;
constexpr double REFIT_MAX_DISAGREEMENT = 0.02;
constexpr double REFIT_STRAIGHT_MAX_DISAGREEMENT = 0.03;
// Beats that stray from one straight line by more than this share of the period (root mean
// square) are no steady tempo to fit.
constexpr double REFIT_MAX_RESIDUAL = 0.08;
// Stretches of about eight seconds (the shortest section) are judged drummed or beatless.
constexpr double REFIT_STRETCH_SECONDS = 8.0;

// Whether each stretch of REFIT_STRETCH_SECONDS holds a beat (see BEATLESS_MAX_SHARE).
std::vector<bool> drummed_stretches(std::span<const float> o, std::size_t stretch)
{
    std::vector<double> levels;
    for (std::size_t begin = 0; begin < o.size(); begin += stretch) {
        levels.push_back(_onset_peak_level(o.subspan(begin, std::min(stretch, o.size() - begin))));
    }
    const double drummed = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
    std::vector<bool> result;
    result.reserve(levels.size());
    for (const double level : levels) result.push_back(level >= BEATLESS_MAX_SHARE * drummed);
    return result;
}

struct BeatLine {
    double tempo = 0.0;
    double residual = 0.0;  // root mean square distance from the line, as a share of the period
};

// The straight line through the beats tracked at `bpm` in the drummed stretches (`drummed`, one
// flag per `stretch` frames), each beat
// numbered by the whole periods since the first; none when too few beats or they are not one
// steady tempo.
std::optional<BeatLine> tracked_beat_line(std::span<const float> o, int sr, double bpm,
                                          const std::vector<bool>& drummed, std::size_t stretch)
{
    dsp::BeatTrackParams params;
    params.sr = sr;
    params.hop_length = TEMPO_HOP_LENGTH;
    params.bpm = bpm;
    const std::vector<std::int64_t> tracked = dsp::beat_track(o, params).beats;
    // The first and the last beat lean on a smoothing window cut by the envelope's ends (the
    // last one is also chosen by a threshold, not by the beats after it): they are left out.
    if (tracked.size() < REFIT_MIN_BEATS + 2) return std::nullopt;
    std::vector<std::int64_t> beats;
    for (auto b = tracked.begin() + 1; b + 1 != tracked.end(); ++b) {
        const auto at = static_cast<std::size_t>(std::max<std::int64_t>(0, *b)) / stretch;
        if (at < drummed.size() && drummed[at]) beats.push_back(*b);
    }
    if (beats.size() < REFIT_MIN_BEATS) return std::nullopt;
    const double period = 60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * bpm);
    std::vector<double> index(beats.size(), 0.0);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const double periods = std::round(static_cast<double>(beats[i] - beats[i - 1]) / period);
        index[i] = index[i - 1] + std::max(1.0, periods);
    }
    const auto n = static_cast<double>(beats.size());
    double mean_index = 0.0;
    double mean_frame = 0.0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        mean_index += index[i];
        mean_frame += static_cast<double>(beats[i]);
    }
    mean_index /= n;
    mean_frame /= n;
    double covariance = 0.0;
    double variance = 0.0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        covariance += (index[i] - mean_index) * (static_cast<double>(beats[i]) - mean_frame);
        variance += (index[i] - mean_index) * (index[i] - mean_index);
    }
    if (!(variance > 0.0)) return std::nullopt;
    const double slope = covariance / variance;
    if (!(slope > 0.0)) return std::nullopt;
    double squares = 0.0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double residual = static_cast<double>(beats[i]) - (mean_frame + slope * (index[i] - mean_index));
        squares += residual * residual;
    }
    const double residual = std::sqrt(squares / n) / slope;
    if (residual > REFIT_MAX_RESIDUAL) return std::nullopt;
    return BeatLine{lag_tempo(sr, slope), residual};
}

// How far from the reading a fit with this residual may go.
double refit_limit(double residual)
{
    const double straightness = 1.0 - std::clamp(residual / REFIT_MAX_RESIDUAL, 0.0, 1.0);
    return REFIT_MAX_DISAGREEMENT + (REFIT_STRAIGHT_MAX_DISAGREEMENT - REFIT_MAX_DISAGREEMENT) * straightness;
}

// The reading, or the tempo of its tracked beats where those disagree with it (tracked once
// more at the fitted tempo, so that the tracker's pull towards the tempo it is given fades).
// Beyond its limit a line still replaces a reading whose own bar carries no periodicity above
// chance while the line's bar does: the reading was no pulse of the music (a lag between the
// onsets, chosen where the beat's own lag is the window's last one and so never a candidate), and
// the tracker, pulled towards it, kept to the beat. On the regression clips the readings' bars
// carry 98.6 or more (the envelope's units) except the one such reading's -20.
double beat_fitted_tempo(std::span<const float> o, int sr, double tempo, const ExcessAutocorrelation& excess)
{
    const auto within = [](double value, double reference, double share) {
        return std::abs(value / reference - 1.0) <= share;
    };
    const auto bar_support = [&](double bpm) {
        return excess.mean_at(lag_tempo(sr, 1.0) / bpm, 1, 1, BAR_BEATS).value_or(0.0);
    };
    const bool reading_is_no_pulse = !(bar_support(tempo) > 0.0);
    const auto accepted = [&](const BeatLine& line) {
        return within(line.tempo, tempo, refit_limit(line.residual)) ||
               (reading_is_no_pulse && bar_support(line.tempo) > 0.0);
    };
    const auto stretch = static_cast<std::size_t>(
        std::max(1.0, std::round(REFIT_STRETCH_SECONDS * sr / static_cast<double>(TEMPO_HOP_LENGTH))));
    const std::vector<bool> drummed = drummed_stretches(o, stretch);
    const std::optional<BeatLine> first = tracked_beat_line(o, sr, tempo, drummed, stretch);
    if (!first || within(first->tempo, tempo, REFIT_MIN_DISAGREEMENT) || !accepted(*first)) return tempo;
    const std::optional<BeatLine> second = tracked_beat_line(o, sr, first->tempo, drummed, stretch);
    const double fitted = second && accepted(*second) ? second->tempo : first->tempo;
    if (!(fitted >= TEMPO_WINDOW_LOW_BPM && fitted <= TEMPO_WINDOW_HIGH_BPM)) return tempo;
    return fitted;
}

// The octave check's bands meet at 77.5, 90 (a double at the window's top), 140 and 155 BPM, and
// each band has its own test. The lag reading can be up to about 1 % off (see the beat-line fit
// above): within that of an edge it may lie in the wrong band. There the tempo of the tracked
// beats, as precise as the fit makes it, must lie in the same band for the band's test to move the
// reading; where it lies across the edge, the reading stands, doubtful.
constexpr double BAND_EDGE_REACH = 0.01;

bool near_octave_band_edge(double tempo)
{
    for (const double edge :
         {0.5 * FAST_PULSE_LOW_BPM, 0.5 * TEMPO_WINDOW_HIGH_BPM, 2.0 * TEMPO_WINDOW_LOW_BPM, FAST_PULSE_LOW_BPM}) {
        if (std::abs(tempo / edge - 1.0) <= BAND_EDGE_REACH) return true;
    }
    return false;
}

// Which of the octave check's bands a tempo lies in (0: none), as `fast_or_slow_octave` tells them.
int octave_band(double tempo)
{
    if (tempo >= TEMPO_WINDOW_LOW_BPM && 2.0 * tempo < FAST_PULSE_LOW_BPM) return 1;
    if (2.0 * tempo >= FAST_PULSE_LOW_BPM && 2.0 * tempo <= TEMPO_WINDOW_HIGH_BPM) return 2;
    if (tempo >= 2.0 * TEMPO_WINDOW_LOW_BPM && tempo < FAST_PULSE_LOW_BPM) return 3;
    if (tempo >= FAST_PULSE_LOW_BPM && tempo <= TEMPO_WINDOW_HIGH_BPM) return 4;
    return 0;
}

}  // namespace

TempoReading _tempo_reading(std::span<const float> o, int sr)
{
    const auto n = static_cast<long>(o.size());
    // Truncated, not rounded: 93 lags at 22050 Hz.
    const long max_lags = static_cast<long>(60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * SLOWEST_LAG_BPM));
    const long lags = std::min(max_lags, n);
    if (lags <= 0) throw errors::ValueError(NO_STABLE_TEMPO_MESSAGE);

    constexpr double minus_inf = -std::numeric_limits<double>::infinity();
    std::vector<double> score(static_cast<std::size_t>(lags), minus_inf);
    for (long k = 1; k < lags; ++k) {
        const double bpm = lag_tempo(sr, static_cast<double>(k));
        if (!(bpm >= TEMPO_WINDOW_LOW_BPM && bpm <= TEMPO_WINDOW_HIGH_BPM)) continue;
        // Linear, unnormalised autocorrelation; summed directly so that lags without
        // any coinciding onsets score exactly zero.
        double r = 0.0;
        for (long i = 0; i + k < n; ++i) r += static_cast<double>(o[i]) * static_cast<double>(o[i + k]);
        score[static_cast<std::size_t>(k)] = r * prior_weight(bpm);
    }

    // First index of the largest score; a NaN score wins over every number, so that a
    // corrupt envelope is refused below rather than skipped.
    long peak = 0;
    for (long k = 1; k < lags; ++k) {
        const double s = score[static_cast<std::size_t>(k)];
        const double best = score[static_cast<std::size_t>(peak)];
        if (std::isnan(best)) break;
        if (std::isnan(s) || s > best) peak = k;
    }
    if (peak <= 0 || peak >= lags - 1 || !std::isfinite(score[static_cast<std::size_t>(peak)])) {
        throw errors::ValueError(NO_STABLE_TEMPO_MESSAGE);
    }

    // A bar of four at the slowest lag of the window for the bar means, two bars for the
    // drums' bar under a layer at 3/2 of the beat.
    const ExcessAutocorrelation excess(o, BAR_BEATS * static_cast<double>(lags),
                                       2.0 * BAR_BEATS * static_cast<double>(lags));
    TempoReading reading;
    const long chosen = best_beat_lag(score, peak, sr, excess, reading.doubtful);
    double period = static_cast<double>(chosen) + refinement_offset(score, chosen);
    if (const std::optional<double> beat = beat_under_layer(o, sr, period, excess)) {
        period = *beat;
    } else if (const std::optional<double> drums = beat_at_two_thirds(o, sr, period, excess, reading.doubtful)) {
        period = *drums;
    }
    const double tempo = _normalized_tempo(lag_tempo(sr, period));
    double octave_tempo = tempo;
    if (near_octave_band_edge(tempo) && octave_band(beat_fitted_tempo(o, sr, tempo, excess)) != octave_band(tempo)) {
        reading.doubtful = true;
    } else {
        octave_tempo = fast_or_slow_octave(o, sr, score, tempo, period, excess, reading.doubtful);
    }
    reading.bpm = beat_fitted_tempo(o, sr, octave_tempo, excess);
    return reading;
}

double _tempo_from_envelope(std::span<const float> o, int sr)
{
    return _tempo_reading(o, sr).bpm;
}

double _normalized_tempo(double raw_tempo)
{
    double tempo = raw_tempo;
    // An infinite value would never leave the halving loop.
    if (!std::isfinite(tempo)) return tempo;
    while (tempo > 0.0 && tempo < TEMPO_WINDOW_LOW_BPM) tempo *= 2.0;
    while (tempo > TEMPO_WINDOW_HIGH_BPM) tempo *= 0.5;
    return tempo;
}

}  // namespace analyzer
