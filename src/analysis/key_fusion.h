#pragma once
// Chord evidence and the fusion of four views of the key (section profiles, downbeat
// bass, chords and cadences, phrase edges) into one distribution with an agreement.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/key_bars.h"
#include "analysis/key_candidates.h"
#include "base/ordered.h"

namespace analyzer {

struct RootFusion {
    CandidateScores fused{};        // sums to 1
    double signal_agreement = 0.0;  // 0..1: weight of the views whose winner is the fused winner
};

// 24 key probabilities from the bar chords' diatonic roles (weighted by clarity) plus
// 0.75 x the cadence score; softmax at max(0.35, 1.4 x population std of the scores).
CandidateScores _weighted_chord_scores(const std::vector<BarObservation>& observations);

// 24 (score, tonic, mode) from plain chord counts, best first (stable).
std::vector<RankedKey> _chord_key_scores(const std::vector<std::pair<int, std::string>>& chords);

// Fuses `profile_scores` (any positive scale) with the bass on downbeats, the bar chords
// and the opening and closing phrases of `chroma`. Writes "root_fusion" when
// `diagnostics` is given.
RootFusion _root_signal_fusion(const CandidateScores& profile_scores, const ChromaMatrix& chroma,
                               const ChromaMatrix& bass_chroma, std::span<const std::int64_t> beat_frames,
                               ordered::OrderedJson* diagnostics);

}  // namespace analyzer
