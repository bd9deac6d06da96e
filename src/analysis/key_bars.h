#pragma once
// Beats and bars on the key frame grid: per-beat pitch-class vectors, the downbeat
// phase, bar chords (best triad per bar) and the cadence evidence of a chord sequence.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/key_candidates.h"

namespace analyzer {

// One slot per beat, in beat order: the beat's pitch-class vector scaled to sum 1, or
// none when the beat lies outside the chroma or its frames are silent. Keeping the slot
// keeps a list position equal to a beat number, so one silent beat cannot shift the bar
// grid of every later beat.
using BeatVectors = std::vector<std::optional<PitchVector>>;

using TriadCandidate = RankedKey;

struct BarObservation {
    int root = 0;                     // root of the bar's best triad, 0..11
    std::string mode = "major";       // "major" or "minor"
    double clarity = 0.0;             // 0.2..1.0: lead of the best triad over the second
    std::optional<PitchVector> bass;  // bass vector of the downbeat; none when that beat is silent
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

// Number of beats that gave a vector.
std::size_t present_vector_count(const BeatVectors& vectors);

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
// the chroma's end are dropped first; fewer than 4 usable beats give no bars.
std::vector<BarObservation> _bar_observations(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                                              std::span<const std::int64_t> beat_frames, int phase);

// (root, mode, clarity) of each observation, in bar order.
std::vector<BarChord> bar_chords(const std::vector<BarObservation>& observations);

// Cadence evidence of a bar-chord sequence for one tonic (0..11) and mode; at least 0.15.
double _cadence_score(const std::vector<BarChord>& chords, int tonic, std::string_view mode);

}  // namespace analyzer
