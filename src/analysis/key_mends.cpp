#include "analysis/key_mends.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analyzer_constants.h"
#include "analysis/key_bars.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

constexpr int MAJOR_SCALE_STEPS[] = {0, 2, 4, 5, 7, 9, 11};

// A pitch class sounds when it is a tone of the bars' chords in at least this share of the
// bar weight (clarity). The pitch classes the check acted on in the key test clips carry
// 0.19-0.33 (the VI chord of a i-VII-VI-VII loop holds one bar in four); in the diatonic
// piano and EDM clips the strongest chord tone outside the chosen scale, left by a misread
// bar, carries 0.09 at most.
constexpr double SOUNDING_SHARE = 0.15;

// The opening bar names a tonic only when its chord is clear. Loops whose first bar is
// the tonic triad read 0.48-1.0; openings that straddle two chords (the beat grid starting
// a beat or two into the music) read 0.21-0.29.
constexpr double OPENING_MIN_CLARITY = 0.4;

// The other mode's third needs this lead over the chosen mode's third in the removed part,
// in units of the part's strongest pitch class. The major stab loops of the key test clips
// lead by 0.19-0.34, the minor ones trail by 0.09-0.20, and the other clips the check looks
// at trail by 0.27 or more: no clip lies inside the unclear band.
constexpr double STAB_THIRD_LEAD = 0.05;
// ... and must stand this far above the removed part's median pitch class, or the lead is
// only the colour of drums and percussion. The major stab loops' thirds stand 0.12-0.35
// above it; a 6/8 afro loop whose removed part is congas and shakers (a flat chroma, its
// thirds 0.06-0.16 under the median) would otherwise turn its minor key major.
constexpr double STAB_THIRD_OVER_MEDIAN = 0.08;

int wrap_number(int number)
{
    return ((number - 1) % 12 + 12) % 12 + 1;
}

int wheel_distance(int a, int b)
{
    const int d = ((a - b) % 12 + 12) % 12;
    return std::min(d, 12 - d);
}

int number_of(int candidate_index)
{
    return std::stoi(candidate_camelot_number(candidate_index));
}

// The two tonic triads of a number: (root, mode) of its minor and of its major key.
bool is_tonic_triad(int number, const BarObservation& bar)
{
    const auto [minor_index, major_index] = _indices_for_camelot_number(std::to_string(number));
    const KeyCandidate minor = _candidate_from_index(minor_index);
    const KeyCandidate major = _candidate_from_index(major_index);
    return (bar.root == minor.root && bar.mode == minor.mode) || (bar.root == major.root && bar.mode == major.mode);
}

double tonic_share(int number, const std::vector<BarObservation>& bars, double total)
{
    double share = 0.0;
    for (const BarObservation& b : bars) {
        if (is_tonic_triad(number, b)) share += b.clarity;
    }
    return share / total;
}

std::array<int, 3> triad_tones(const BarObservation& bar)
{
    return {bar.root, (bar.root + (bar.mode == "minor" ? 3 : 4)) % 12, (bar.root + 7) % 12};
}

}  // namespace

std::array<bool, 12> camelot_scale(int number)
{
    const auto [minor_index, major_index] = _indices_for_camelot_number(std::to_string(wrap_number(number)));
    const int tonic = _candidate_from_index(major_index).root;
    std::array<bool, 12> mask{};
    for (int step : MAJOR_SCALE_STEPS) mask[(tonic + step) % 12] = true;
    return mask;
}

ScaleMend scale_mend(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                     std::span<const std::int64_t> beat_frames, int number)
{
    ScaleMend mend;
    mend.number = number;
    // Chords change on bar lines, so the phase whose bars hold the clearest chords is the
    // one aligned with them (the bass alone cannot tell a root from the fifth it plays on
    // beat three).
    std::vector<BarObservation> bars;
    double best_clarity = -1.0;
    std::vector<BarObservation> opening_bars;
    for (int phase = 0; phase < MODE_BAR_BEATS; ++phase) {
        std::vector<BarObservation> candidate = _bar_observations(chroma, bass_chroma, beat_frames, phase);
        if (phase == 0) opening_bars = candidate;
        if (candidate.empty()) continue;
        double clarity = 0.0;
        for (const BarObservation& b : candidate) clarity += b.clarity;
        clarity /= static_cast<double>(candidate.size());
        if (clarity > best_clarity) {
            best_clarity = clarity;
            bars = std::move(candidate);
        }
    }
    if (bars.empty()) return mend;

    double total = 0.0;
    std::array<double, 12> sounding{};
    for (const BarObservation& b : bars) {
        total += b.clarity;
        for (int tone : triad_tones(b)) sounding[tone] += b.clarity;
    }
    for (double& s : sounding) s /= total;

    const std::array<bool, 12> scale = camelot_scale(number);
    for (int pc = 0; pc < 12; ++pc) {
        if (sounding[pc] >= SOUNDING_SHARE && !scale[pc]) mend.lacking.push_back(pc);
    }
    if (mend.lacking.empty()) return mend;
    for (int neighbour : {wrap_number(number - 1), wrap_number(number + 1)}) {
        const std::array<bool, 12> other = camelot_scale(neighbour);
        bool covers = true;
        for (int pc = 0; pc < 12; ++pc) covers = covers && (other[pc] || sounding[pc] < SOUNDING_SHARE);
        if (covers) mend.neighbour = neighbour;
    }
    // A chord from outside every neighbouring scale (a harmonic-minor dominant, a key
    // change) says nothing about which neighbour holds the key.
    if (mend.neighbour == 0) return mend;

    // The tonic: a loop starts on it. The opening bar is the one from the first beat.
    if (!opening_bars.empty()) {
        const BarObservation& opening = opening_bars.front();
        if (is_tonic_triad(mend.neighbour, opening)) {
            if (opening.clarity >= OPENING_MIN_CLARITY) {
                mend.outcome = "switched";
                mend.number = mend.neighbour;
            } else {
                mend.outcome = "unclear";
            }
            return mend;
        }
        if (is_tonic_triad(number, opening) && opening.clarity >= OPENING_MIN_CLARITY) {
            mend.outcome = "kept";
            return mend;
        }
    }
    // Without a clear opening, the tonic triad heard more often keeps the number.
    mend.outcome = tonic_share(number, bars, total) > tonic_share(mend.neighbour, bars, total) ? "kept" : "unclear";
    return mend;
}

double third_ratio(const PitchVector& vector, int root)
{
    const double tonic = vector[static_cast<std::size_t>(root)];
    if (!(tonic > 0.0)) return std::numeric_limits<double>::infinity();
    return std::max(vector[static_cast<std::size_t>((root + 3) % 12)], vector[static_cast<std::size_t>((root + 4) % 12)]) /
           tonic;
}

StabMode stab_mode_check(const PitchVector& harmonic_mean, double harmonic_share, const ChromaMatrix& removed_chroma,
                         int chosen_index)
{
    StabMode check;
    check.index = chosen_index;
    const KeyCandidate chosen = _candidate_from_index(chosen_index);
    if (removed_chroma.frames == 0 || harmonic_share >= BARE_ROOT_HARMONIC_SHARE ||
        third_ratio(harmonic_mean, chosen.root) >= BARE_ROOT_THIRD)
        return check;
    const PitchVector removed = removed_chroma.mean_columns(0, removed_chroma.frames);
    const double strongest = *std::max_element(removed.begin(), removed.end());
    if (!(strongest > 0.0)) return check;
    // The third alone: the rest of a one-chord loop (root, fifth, drums) is the same in
    // both modes, and the drums colour a whole profile more than one pitch class.
    const double major_third = removed[static_cast<std::size_t>((chosen.root + 4) % 12)];
    const double minor_third = removed[static_cast<std::size_t>((chosen.root + 3) % 12)];
    const double major_lead = (major_third - minor_third) / strongest;
    check.lead = chosen.mode == "minor" ? major_lead : -major_lead;
    const int parallel = chosen_index ^ 1;  // the same root, the other mode
    std::array<double, 12> sorted{};
    std::copy(removed.begin(), removed.end(), sorted.begin());
    const double median = numeric::median(std::span<const double>(sorted));
    const double other_third = chosen.mode == "minor" ? major_third : minor_third;
    const bool heard = (other_third - median) / strongest >= STAB_THIRD_OVER_MEDIAN;
    if (check.lead >= STAB_THIRD_LEAD && heard) {
        check.outcome = "switched";
        check.index = parallel;
    } else if (check.lead > -STAB_THIRD_LEAD) {  // also a lead that is not heard
        check.outcome = "unclear";
    } else {
        check.outcome = "kept";
    }
    return check;
}

double section_key_change(std::span<const double> method_weights, const std::vector<std::vector<int>>& tops)
{
    double share = 0.0;
    for (std::size_t m = 0; m < method_weights.size() && m < tops.size(); ++m) {
        if (tops[m].empty()) continue;
        if (wheel_distance(number_of(tops[m].front()), number_of(tops[m].back())) >= 2) share += method_weights[m];
    }
    return share;
}

}  // namespace analyzer
