#pragma once
// The relative-mode decision: between the minor (A) and the major (B) key of one
// Camelot number, from downbeat bass, cadences, eight-bar sections, tonic triads and
// the two candidates' profile scores. Pairs are always (minor, major).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/key_bars.h"
#include "analysis/key_candidates.h"
#include "base/ordered.h"

namespace analyzer {

using EvidencePair = std::pair<double, double>;

// (weight, minor value, major value).
struct VoteComponent {
    double weight = 0.0;
    double minor = 0.0;
    double major = 0.0;
};

struct PairVote {
    double minor = 0.5;
    double major = 0.5;
    double agreement = 0.0;
    bool operator==(const PairVote&) const = default;
};

struct RescueResult {
    double minor = 0.5;
    double major = 0.5;
    double agreement = 0.0;
    bool rescued = false;
    bool operator==(const RescueResult&) const = default;
};

struct RelativeModeEvidence {
    double minor_evidence = 0.5;
    double major_evidence = 0.5;
    double agreement = 0.0;    // 0..1: weight share of the components agreeing with one side
    double reliability = 0.25;  // trust in the bar grid
    bool resolution_conflict = false;
    bool operator==(const RelativeModeEvidence&) const = default;
};

// Votes of consecutive eight-bar sections: (minor total, major total), not normalised.
EvidencePair _section_mode_scores(const std::vector<BarObservation>& observations, int minor_root, int major_root);

// Weighted vote of (minor, major) pairs, each turned into probabilities first;
// (0.5, 0.5, 0.0) when the total weight is at most 1e-12.
PairVote _weighted_pair_vote(const std::vector<VoteComponent>& components);

// (minor mean, major mean) when cadence, tonic triad and profile all lean to one side
// (each at least 0.53, mean at least 0.59); none otherwise.
std::optional<EvidencePair> _resolution_consensus_vote(const EvidencePair& cadence, const EvidencePair& tonic_triad,
                                                       const EvidencePair& profile);

// Re-votes a major result with other weights; applies when it turns to minor by at
// least 0.01 and the profile's minor share is at least 0.3.
RescueResult _harmonic_minor_rescue(const EvidencePair& primary, const EvidencePair& downbeat,
                                    const EvidencePair& cadence, const EvidencePair& section,
                                    const EvidencePair& triad, const EvidencePair& profile);

// Minor/major decision of one Camelot number. `chroma` and `bass_chroma` share the key
// grid; `profile_scores` = (minor candidate score, major candidate score). When
// `diagnostics` is given, its keys "downbeat" .. "reliability" are set.
RelativeModeEvidence _relative_mode_evidence(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                                             std::span<const std::int64_t> beat_frames, int minor_root,
                                             int major_root, const EvidencePair& profile_scores,
                                             ordered::OrderedJson* diagnostics);

}  // namespace analyzer
