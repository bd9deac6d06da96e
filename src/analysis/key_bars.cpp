/*
 * Turns beat positions and chroma into normalised beat vectors, a four-beat bar phase, one triad
 * per bar and a cadence score. The phase selectors and the bar builder both count in positions of
 * the beat vector list, so a phase only fits bars built from the same beats and bass chroma. Each
 * bar's lead over its second-best triad becomes the weight of its chord, and through it scales the
 * cadence rewards. Nothing is kept between calls.
 */
#include "analysis/key_bars.h"

#include <algorithm>
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

constexpr double SUM_FLOOR = 1e-12;
// Each pair of shares sums to 1, so a phase score stays on the scale of the values it blends.
constexpr double TONIC_PHASE_MEDIAN_SHARE = 0.65, TONIC_PHASE_UPPER_SHARE = 0.35;
constexpr double GENERIC_PHASE_MEDIAN_SHARE = 0.6, GENERIC_PHASE_UPPER_SHARE = 0.4;
constexpr double PHASE_UPPER_PERCENTILE = 75.0;
// A bar shorter than this holds too little chroma to name a chord.
constexpr std::int64_t MIN_BAR_FRAMES = 2;
constexpr double CLARITY_BASE = 0.2, CLARITY_SCALE = 0.25, CLARITY_MIN = 0.15, CLARITY_MAX = 1.0;

// Cadence rewards: a tonic bar anywhere, more as the opening bar and in the last two bars,
// more again when approached from the dominant, subdominant, subtonic or leading tone.
constexpr double CADENCE_BASE = 0.15;
constexpr double CADENCE_TONIC_BAR = 0.65;
constexpr double CADENCE_FIRST_BAR = 0.25;
constexpr double CADENCE_LAST_BARS = 0.55;
constexpr double CADENCE_MAJOR_DOMINANT = 1.55;
constexpr double CADENCE_MINOR_DOMINANT = 1.2;
constexpr double CADENCE_SUBDOMINANT = 0.75;
constexpr double CADENCE_STEP_APPROACH = 0.45;

// Reads every fourth vector per phase: with nine vectors, phase 0 takes positions 0, 4 and 8, and
// phase 1 takes 1 and 5. The median keeps one odd beat from deciding, while the percentile still
// credits a phase whose stronger beats stand out.
int best_phase(const BeatVectors& vectors, double median_share, double upper_share,
               double (*value_of)(const PitchVector&, int, int), int a, int b)
{
    if (vectors.size() < static_cast<std::size_t>(MODE_BAR_BEATS)) return 0;
    int best = 0;
    double best_score = 0.0;
    for (int phase = 0; phase < MODE_BAR_BEATS; ++phase) {
        std::vector<double> values;
        for (std::size_t pos = static_cast<std::size_t>(phase); pos < vectors.size(); pos += MODE_BAR_BEATS) {
            values.push_back(value_of(vectors[pos], a, b));
        }
        // With at least four vectors every phase has one.
        const double score = median_share * numeric::median(values) +
                             upper_share * numeric::percentile(values, PHASE_UPPER_PERCENTILE);
        // Phase 0 seeds the best score with a real value. The strict comparison then keeps the
        // lowest phase on a tie.
        if (phase == 0 || score > best_score) {
            best = phase;
            best_score = score;
        }
    }
    return best;
}

// Both roots index the vector directly and must lie in 0..11. For A minor and C major this is v[9]
// + v[0].
double tonic_mass(const PitchVector& v, int minor_root, int major_root)
{
    return v[minor_root] + v[major_root];
}

// The two unused integers give it the signature that best_phase calls. For non-negative vectors of
// sum 1 the result runs from 1/12 (flat) to 1 (a single pitch class).
double concentration(const PitchVector& v, int, int)
{
    return *std::max_element(v.begin(), v.end());
}

}  // namespace

BeatVectors _beat_vectors(const ChromaMatrix& chroma, std::span<const std::int64_t> beat_frames)
{
    const auto n = static_cast<std::int64_t>(chroma.frames);
    BeatVectors out;
    out.reserve(beat_frames.size());
    for (std::int64_t b : beat_frames) {
        // With n = 10, beat 0 reads frames 0 and 1, and beat 10 still reads frame 9. Beat 11 gets
        // an empty range and is skipped, which also protects mean_columns from a zero count.
        const std::int64_t start = std::max<std::int64_t>(0, b - 1);
        const std::int64_t stop = std::min<std::int64_t>(n, b + 2);
        if (stop <= start) continue;
        PitchVector v = chroma.mean_columns(static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
        double total = 0.0;
        for (double x : v) total += x;
        // Written as a negated comparison so that a NaN total is dropped along with silence.
        if (!(total > SUM_FLOOR)) continue;
        for (double& x : v) x /= total;
        out.push_back(v);
    }
    return out;
}

int _select_downbeat_phase(const BeatVectors& beat_vectors, int minor_root, int major_root)
{
    return best_phase(beat_vectors, TONIC_PHASE_MEDIAN_SHARE, TONIC_PHASE_UPPER_SHARE, tonic_mass, minor_root,
                      major_root);
}

int _generic_downbeat_phase(const BeatVectors& beat_vectors)
{
    return best_phase(beat_vectors, GENERIC_PHASE_MEDIAN_SHARE, GENERIC_PHASE_UPPER_SHARE, concentration, 0, 0);
}

std::vector<TriadCandidate> _rank_triad_candidates(std::span<const double> vector)
{
    std::vector<TriadCandidate> ranked;
    ranked.reserve(24);
    for (int root = 0; root < 12; ++root) {
        ranked.push_back({_profile_score(vector, MAJOR_TRIAD_PROFILE, root), root, "major"});
        ranked.push_back({_profile_score(vector, MINOR_TRIAD_PROFILE, root), root, "minor"});
    }
    // A flat vector scores -1.0 against every triad, so the sort changes nothing and root 0 major
    // leads with no margin.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const TriadCandidate& x, const TriadCandidate& y) { return x.score > y.score; });
    return ranked;
}

std::vector<BarObservation> _bar_observations(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                                              std::span<const std::int64_t> beat_frames, int phase)
{
    const auto n = static_cast<std::int64_t>(chroma.frames);
    std::vector<std::int64_t> kept;
    for (std::int64_t b : beat_frames) {
        // A beat at exactly n could still get a bass vector from the frame before it, but it has
        // no chroma frame of its own from which to start a bar.
        if (b < n) kept.push_back(b);
    }
    const BeatVectors bass = _beat_vectors(bass_chroma, kept);
    std::vector<BarObservation> observations;
    // A silent or out-of-range bass beat shortens the vector list; beats and vectors are
    // then paired by list position and the surplus beats at the end are not used.
    const std::size_t usable = std::min(kept.size(), bass.size());
    if (usable < static_cast<std::size_t>(MODE_BAR_BEATS)) return observations;
    kept.resize(usable);

    std::vector<double> diffs;
    for (std::size_t i = 1; i < usable; ++i) diffs.push_back(static_cast<double>(kept[i] - kept[i - 1]));
    // At least four beats are left here, so the list of gaps is not empty. The median ignores a
    // single missed beat: gaps of 5, 5, 10 and 5 give 5.
    const auto beat_length = std::max<std::int64_t>(1, static_cast<std::int64_t>(numeric::round_half_even(numeric::median(diffs))));

    std::vector<std::size_t> downbeats;
    // A negative phase counts as 0. With ten usable beats and phase 1 the downbeats are positions
    // 1, 5 and 9, so the last bar may hold fewer than four tracked beats.
    for (std::size_t pos = static_cast<std::size_t>(std::max(0, phase)); pos < usable; pos += MODE_BAR_BEATS) {
        downbeats.push_back(pos);
    }
    std::vector<double> column;
    for (std::size_t d = 0; d < downbeats.size(); ++d) {
        const std::int64_t start = kept[downbeats[d]];
        // The last bar has no next downbeat, so its end is estimated: a start at 90 with beat
        // length 5 would reach 110, but is cut to 100 when n is 100.
        const std::int64_t stop = d + 1 < downbeats.size() ? kept[downbeats[d + 1]]
                                                           : std::min(n, start + MODE_BAR_BEATS * beat_length);
        // A skipped bar leaves no placeholder, so neighbours in the result need not be
        // neighbouring bars.
        if (stop - start < MIN_BAR_FRAMES) continue;
        PitchVector bar{};
        for (int row = 0; row < 12; ++row) {
            column.clear();
            for (std::int64_t f = std::max<std::int64_t>(0, start); f < stop; ++f) {
                column.push_back(chroma.at(row, static_cast<std::size_t>(f)));
            }
            // The median per row discounts short hits: 0.1, 0.1, 0.1, 0.9, 0.9 gives 0.1, where a
            // mean would give 0.42.
            bar[row] = numeric::median(column);
        }
        const std::vector<TriadCandidate> ranked = _rank_triad_candidates(bar);
        // Scores of 0.80 and 0.75 give 0.2 + 0.05 / 0.25 = 0.4, and a lead of 0.2 or more reaches
        // the cap of 1.0.
        const double clarity =
            numeric::clip(CLARITY_BASE + (ranked[0].score - ranked[1].score) / CLARITY_SCALE, CLARITY_MIN, CLARITY_MAX);
        observations.push_back({ranked[0].root, ranked[0].mode, clarity, bass[downbeats[d]]});
    }
    return observations;
}

std::vector<BarChord> bar_chords(const std::vector<BarObservation>& observations)
{
    std::vector<BarChord> chords;
    chords.reserve(observations.size());
    for (const BarObservation& o : observations) chords.push_back({o.root, o.mode, o.clarity});
    return chords;
}

// Only bars that match tonic and mode add to the sum; other bars count just as the chord before
// one. The sum is not divided by the bar count, so scores compare fairly only over the same chord
// list.
double _cadence_score(const std::vector<BarChord>& chords, int tonic, std::string_view mode)
{
    double score = CADENCE_BASE;
    const auto n = static_cast<std::ptrdiff_t>(chords.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const BarChord& c = chords[static_cast<std::size_t>(i)];
        if (c.root != tonic || c.mode != mode) continue;
        score += CADENCE_TONIC_BAR * c.weight;
        if (i == 0) score += CADENCE_FIRST_BAR * c.weight;
        // The rewards stack: a lone tonic bar of weight 1 is both first and last and scores 0.15 +
        // 0.65 + 0.25 + 0.55 = 1.6.
        if (i >= std::max<std::ptrdiff_t>(0, n - 2)) score += CADENCE_LAST_BARS * c.weight;
        if (i == 0) continue;
        const BarChord& prev = chords[static_cast<std::size_t>(i - 1)];
        // The less clear of the two bars limits the reward for the move.
        const double transition = std::min(c.weight, prev.weight);
        // Adding 12 is needed because % keeps the sign: from root 4 to tonic 9, -5 becomes 7, the
        // dominant.
        const int interval = ((prev.root - tonic) % 12 + 12) % 12;
        if (interval == 7 && prev.mode == "major") {
            score += CADENCE_MAJOR_DOMINANT * transition;
        } else if (interval == 7) {
            score += CADENCE_MINOR_DOMINANT * transition;
        } else if (interval == 5) {
            score += CADENCE_SUBDOMINANT * transition;
        } else if (mode == "minor" && interval == 10) {
            // The step below the tonic depends on the mode: root 7 before A minor gives 10, root
            // 11 before C major gives 11.
            score += CADENCE_STEP_APPROACH * transition;
        } else if (mode == "major" && interval == 11) {
            score += CADENCE_STEP_APPROACH * transition;
        }
    }
    return score;
}

}  // namespace analyzer
