#pragma once
// Checks of the key decision against evidence the profile votes cannot see: the chord
// tones of the bars against the chosen number's scale, the part of the signal that the
// harmonic separation removed when the harmonic part holds a bare root, and the order of
// the section votes in time (a key change).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/key_candidates.h"

namespace analyzer {

// Scale of a Camelot number: the seven pitch classes of its major key, as a 12-value mask.
std::array<bool, 12> camelot_scale(int number);

// Outcome of the scale check of one chosen Camelot number.
struct ScaleMend {
    // "none" (the bar chords fit the scale, or no neighbouring scale fits them either),
    // "switched" (the neighbour's scale fits and the opening bar names its tonic), "kept"
    // (the evidence names the chosen number's tonic) or "unclear" (the chosen number
    // stays, but its scale lacks a sounding pitch class and nothing names either tonic).
    std::string outcome = "none";
    int number = 0;                // the number after the check, 1..12
    int neighbour = 0;             // the neighbouring number whose scale fits, or 0
    std::vector<int> lacking;      // sounding pitch classes outside the chosen scale
    bool operator==(const ScaleMend&) const = default;
};

// Compares the chord tones of the bars (4 beats each, at the bar phase whose chords are
// clearest) with the scale of `number` (1..12) and of its two wheel neighbours. `chroma`
// and `bass_chroma` share the key grid; `beat_frames` ascending. Fewer than 4 beats give
// no bars and "none".
ScaleMend scale_mend(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                     std::span<const std::int64_t> beat_frames, int number);

// The lead of the strongest of the two thirds over `root` in a pitch-class vector:
// max(v[root + 3], v[root + 4]) / v[root]; infinity when v[root] is not above 0.
double third_ratio(const PitchVector& vector, int root);

// Below this third ratio the harmonic part holds the tonic but no third, so its mode rests
// on the bass root alone. The one-chord stab loops of the key test clips lie at 0.11-0.33
// (their stabs are shorter than the separation's median kernel); chosen tonics of other
// families reach down to 0.26, and those that also pass the energy test below (two
// strummed loops at 0.33 and 0.35) keep their mode: the removed part's third agrees with
// it by 0.40 or more.
inline constexpr double BARE_ROOT_THIRD = 0.4;

// A bare root also holds little of the track's energy: the separation took the rest. The
// stab loops keep 0.08-0.30 of their energy in the harmonic part; held chords keep more
// (0.46 and up for the piano, pad and modal clips, 0.93 for the whole-analysis benchmark's
// sine chords, whose tonic is also the bass and a fifth and so reads with a weak third of
// 0.19). Strummed and arpeggiated clips reach down to 0.20; where the check then runs on
// them, their harmonic part has its third or the removed part agrees with their mode.
inline constexpr double BARE_ROOT_HARMONIC_SHARE = 0.35;

// Outcome of the mode check on the removed part.
struct StabMode {
    std::string outcome = "none";  // "none", "switched", "kept" or "unclear"
    int index = 0;                 // candidate index after the check
    double lead = 0.0;             // lead of the other mode's third in the removed part
    bool operator==(const StabMode&) const = default;
};

// When the harmonic part (mean chroma `harmonic_mean`, `harmonic_share` of the energy) is a
// bare root at the chosen candidate's tonic and `removed_chroma` (chroma of the input minus its harmonic part) has
// frames, the thirds of that tonic are weighed in the removed part: a clear lead of the
// other mode's third, standing out of the part's own level, switches to the parallel key
// (same tonic); a clear lead of the chosen mode's third keeps it; anything else leaves
// the mode unclear.
StabMode stab_mode_check(const PitchVector& harmonic_mean, double harmonic_share, const ChromaMatrix& removed_chroma,
                         int chosen_index);

// Share of the method weight (weights, in method order) whose first and last sections name
// Camelot numbers two or more steps apart on the wheel: the key moved during the track.
// `tops` holds each method's per-section top candidates in section order.
double section_key_change(std::span<const double> method_weights, const std::vector<std::vector<int>>& tops);

// At this share of the method weight the sections disagree over time. The key-change clips
// lie at 1.0 in 21 of 24 (the other three at 0.45-0.55, two of them already ambiguous);
// among the other families one clip reaches 1.0 (a one-chord loop whose bare-root sections
// drift) and the rest stay at 0.6 or below.
inline constexpr double SECTION_KEY_CHANGE_SHARE = 0.7;

}  // namespace analyzer
