#pragma once
// The 24 key candidates, their profile scores and the Camelot-number view of them.
// Candidate index: 2 * root for the major key, 2 * root + 1 for the minor key, root the
// pitch class 0..11 from C. Every 24-value key vector of the engine uses this order.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace analyzer {

// 12 pitch-class values, element 0 = C.
using PitchVector = std::array<double, 12>;
// 24 per-key values in candidate index order.
using CandidateScores = std::array<double, 24>;

inline constexpr int KEY_CANDIDATE_COUNT = 24;

// (root 0..11, mode "major" or "minor").
struct KeyCandidate {
    int root = 0;
    std::string mode = "major";
    bool operator==(const KeyCandidate&) const = default;
};

// One entry of a ranked key or triad list.
struct RankedKey {
    double score = 0.0;
    int root = 0;
    std::string mode = "major";
    bool operator==(const RankedKey&) const = default;
};

// 12 x frames pitch-class matrix (rows C..B), one column per frame of the key grid.
struct ChromaMatrix {
    std::size_t frames = 0;
    std::vector<double> values;  // row-major: row * frames + frame

    static ChromaMatrix zeros(std::size_t frame_count) { return {frame_count, std::vector<double>(12 * frame_count)}; }
    double at(int row, std::size_t frame) const { return values[static_cast<std::size_t>(row) * frames + frame]; }
    double& at(int row, std::size_t frame) { return values[static_cast<std::size_t>(row) * frames + frame]; }
    // Per-row mean of the columns start..stop-1 (stop > start).
    PitchVector mean_columns(std::size_t start, std::size_t stop) const;
    bool operator==(const ChromaMatrix&) const = default;
};

// Ordered map "1".."12" -> summed score, in that order.
using NumberScores = std::vector<std::pair<std::string, double>>;

// 2 * root, plus 1 when mode is exactly "minor" (any other text counts as major).
int _candidate_index(int root, std::string_view mode);

// Inverse of _candidate_index: (index / 2, "minor" for odd indices). Not bounded.
KeyCandidate _candidate_from_index(int index);

// Camelot code ("8A", "8B", ...) and number ("8") of a candidate index 0..23.
std::string candidate_camelot(int index);
std::string candidate_camelot_number(int index);
// Key text of a candidate index 0..23, e.g. "A Minor".
std::string candidate_display_key(int index);
// Note name of a root 0..11.
std::string note_name(int root);

// Pearson correlation of `chroma` with `profile` rotated so its tonic lies on `root`;
// exactly -1.0 when either side is flat (norm product below 1e-8). NaN passes through.
double _profile_score(std::span<const double> chroma, std::span<const double> profile, int root);

// 0.65 x the second profile pair + 0.35 x the Krumhansl-Kessler pair, per candidate; in -1..1.
CandidateScores _candidate_profile_scores(std::span<const double> vector);

// Softmax with temperature (floored at 1e-6), exponents clipped to -40..0, normalised
// by the sum floored at 1e-12.
std::vector<double> _softmax(std::span<const double> scores, double temperature);
CandidateScores _softmax(const CandidateScores& scores, double temperature);
CandidateScores _softmax(const CandidateScores& scores);  // KEY_SECTION_TEMPERATURE

// 24 keys of a pitch-class histogram by the second profile pair only, best first (stable).
std::vector<RankedKey> _rank_key_candidates(std::span<const double> vector);

// Message when no frame of the signal yields a melody pitch (errors::ValueError).
inline constexpr const char* NO_MELODY_MESSAGE = "Khong tim thay melody du ro de xac dinh tong.";

// 24 keys of the histogram of the strongest pitch per frame (C2..C7) of `harmonic` at
// `sr` Hz, best first. Throws errors::ValueError(NO_MELODY_MESSAGE) when no frame has one.
std::vector<RankedKey> _melody_key_candidates(std::span<const float> harmonic, int sr);

// Sum of the minor and major candidate scores of each Camelot number, "1".."12".
NumberScores _camelot_number_scores(const CandidateScores& candidate_scores);

// Best number of a number-score map: the first with the highest score.
std::string best_camelot_number(const NumberScores& scores);

// (minor index, major index) of a Camelot number "1".."12".
// Throws errors::KeyError for any other text ("13", "08", "8A").
std::pair<int, int> _indices_for_camelot_number(std::string_view number);

// Probability pair of two evidence values: negatives count as 0; (0.5, 0.5) when the
// total is at most 1e-12.
std::pair<double, double> _pair_probabilities(double first, double second);

// Bar-based section lengths (weight, seconds) for 4, 8 and 16 bars, each held in
// 7.5..48 s; a missing, non-finite or non-positive tempo counts as 128 BPM.
std::vector<std::pair<double, double>> _section_durations_seconds(std::optional<double> bpm);

}  // namespace analyzer
