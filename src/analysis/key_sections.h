#pragma once
// Section votes over a chroma matrix and the rolling key timeline built on the same
// section layout.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/key_candidates.h"
#include "base/ordered.h"

namespace analyzer {

struct SectionVotes {
    CandidateScores votes{};        // weighted mean over all sections, sums to 1
    CandidateScores early_votes{};  // the same over the first four sections
    std::vector<int> tops;          // each section's most probable candidate
    std::vector<double> weights;    // each section's weight, same length as tops
    bool operator==(const SectionVotes&) const = default;
};

struct RollingKeyWindow {
    double start_seconds = 0.0;  // rounded to 2 decimals
    double end_seconds = 0.0;    // rounded to 2 decimals
    std::string camelot;
    std::string musical_key;
    double profile_margin = 0.0;  // rounded to 4 decimals
    bool operator==(const RollingKeyWindow&) const = default;
};

// Start frames of half-overlapping sections of `block_frames`, plus a tail section
// ending at the last frame; [0] when the track is no longer than one section.
std::vector<std::size_t> _section_starts(std::size_t frame_count, std::size_t block_frames);

// Section votes of one chroma (at least one frame) against the 24 candidates, each
// section weighted by its clarity and its loudness against the track. `rms` is the
// level curve on the same frame grid (may be shorter or empty); `sr` in Hz.
SectionVotes _section_key_votes(const ChromaMatrix& chroma, std::span<const double> rms, int sr);

// Prevailing key in half-overlapping windows of `window_seconds`, from (weight, chroma)
// pairs; only the frames of the shortest chroma are used. Empty for no frames.
std::vector<RollingKeyWindow> _rolling_key_timeline(const std::vector<std::pair<double, const ChromaMatrix*>>& method_chromas,
                                                    int sr, double window_seconds = 30.0);

ordered::OrderedJson to_json(const RollingKeyWindow& window);

}  // namespace analyzer
