#pragma once
// Beats and bars on the key frame grid: per-beat pitch-class vectors, the downbeat
// phase, bar chords (best triad per bar) and the cadence evidence of a chord sequence.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/key_candidates.h"

namespace analyzer {

// Pitch-class vectors of the beats that gave one, in beat order, each scaled to sum 1.
// Beats outside the chroma or over silent frames are left out, so a list position is
// not a beat number: the bar phase counts list positions. The key thresholds were tuned
// on this counting; keeping empty slots instead moves minor tracks with a silent
// intro to their relative major.
using BeatVectors = std::vector<PitchVector>;

using TriadCandidate = RankedKey;

struct BarObservation {
    int root = 0;                     // root of the bar's best triad, 0..11
    std::string mode = "major";       // "major" or "minor"
    double clarity = 0.0;             // 0.2..1.0: lead of the best triad over the second
    PitchVector bass{};               // bass beat vector at the downbeat's list position
    bool operator==(const BarObservation&) const = default;
};

// A bar chord for the cadence score: (root, mode, weight = the bar's clarity).
struct BarChord {
    int root = 0;
    std::string mode = "major";
    double weight = 0.0;
    bool operator==(const BarChord&) const = default;
};

// Mean of the frames b-1..b+1 around each beat b (cut at the chroma's edges), scaled to sum 1.
BeatVectors _beat_vectors(const ChromaMatrix& chroma, std::span<const std::int64_t> beat_frames);

// Bar phase 0..3 whose beats carry the most bass at the two tonics
// (0.65 median + 0.35 75th percentile of the tonic masses); 0 with fewer than 4 vectors.
int _select_downbeat_phase(const BeatVectors& beat_vectors, int minor_root, int major_root);

// Bar phase 0..3 whose beats carry the most concentrated bass, without a key
// (0.6 median + 0.4 75th percentile of the largest elements); 0 with fewer than 4 vectors.
int _generic_downbeat_phase(const BeatVectors& beat_vectors);

// The 24 major and minor triads ranked against a 12-value vector, best first (stable:
// lower root first, major before minor).
std::vector<TriadCandidate> _rank_triad_candidates(std::span<const double> vector);

// One observation per bar of 4 beats from the downbeat `phase` (0..3). Beats at or past
// the chroma's end are dropped first. Only the first `usable` beats count, `usable` being
// the smaller of the kept beats and their bass vectors; each bar takes the bass vector at
// its downbeat's list position. Fewer than 4 usable beats give no bars.
std::vector<BarObservation> _bar_observations(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                                              std::span<const std::int64_t> beat_frames, int phase);

// (root, mode, clarity) of each observation, in bar order.
std::vector<BarChord> bar_chords(const std::vector<BarObservation>& observations);

// Cadence evidence of a bar-chord sequence for one tonic (0..11) and mode; at least 0.15.
double _cadence_score(const std::vector<BarChord>& chords, int tonic, std::string_view mode);

}  // namespace analyzer
