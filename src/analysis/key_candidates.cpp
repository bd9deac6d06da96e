/*
 * Converts between candidate indices, note names and Camelot codes, and scores pitch-class vectors
 * against rotated key profiles. One correlation function feeds both the blended 24-value score
 * vector and the ranked key list. Softmax turns such a score vector into shares, and the Camelot
 * helpers fold it into twelve numbers that each join a relative minor and major. All of this rests
 * on the shared index order, so a change to the index mapping must be carried into every loop that
 * fills slots by root.
 */
#include "analysis/key_candidates.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/analyzer_constants.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "shared/camelot.h"

namespace analyzer {

namespace {

// Below this product of norms a correlation is meaningless (a flat vector or profile).
constexpr double PROFILE_DEGENERATE_NORM = 1e-8;
constexpr double SOFTMAX_MIN_TEMPERATURE = 1e-6;
constexpr double SOFTMAX_MIN_EXPONENT = -40.0;
constexpr double SUM_FLOOR = 1e-12;
// Blend of the two profile pairs: the second pair (tonic-normalised) carries more weight.
constexpr double SECOND_PROFILE_SHARE = 0.65;
// The two shares sum to 1, which keeps the blend of two correlations within the range of a
// correlation.
constexpr double KK_PROFILE_SHARE = 0.35;
constexpr double DEFAULT_SECTION_BPM = 128.0;
constexpr double SECTION_MIN_SECONDS = 7.5;
constexpr double SECTION_MAX_SECONDS = 48.0;

}  // namespace

// An empty range would divide 0 by 0, and a reversed one would wrap the unsigned count. Callers
// such as _beat_vectors check the range first.
PitchVector ChromaMatrix::mean_columns(std::size_t start, std::size_t stop) const
{
    PitchVector v{};
    const double count = static_cast<double>(stop - start);
    for (int row = 0; row < 12; ++row) {
        double sum = 0.0;
        for (std::size_t f = start; f < stop; ++f) sum += at(row, f);
        v[row] = sum / count;
    }
    return v;
}

// A negative root turns into a huge unsigned value, so at() rejects it just as it rejects 12.
std::string note_name(int root)
{
    return std::string(camelot::NOTE_NAMES.at(static_cast<std::size_t>(root)));
}

std::string candidate_display_key(int index)
{
    const KeyCandidate c = _candidate_from_index(index);
    return camelot::display_key(note_name(c.root), c.mode);
}

int _candidate_index(int root, std::string_view mode)
{
    return root * 2 + (mode == "minor" ? 1 : 0);
}

KeyCandidate _candidate_from_index(int index)
{
    return KeyCandidate{index / 2, (index % 2 != 0) ? "minor" : "major"};
}

std::string candidate_camelot(int index)
{
    const KeyCandidate c = _candidate_from_index(index);
    return camelot::to_camelot(note_name(c.root), c.mode);
}

// Cuts only the final letter, so a two-digit code such as "10B" keeps its whole number "10".
std::string candidate_camelot_number(int index)
{
    std::string code = candidate_camelot(index);
    code.pop_back();
    return code;
}

double _profile_score(std::span<const double> chroma, std::span<const double> profile, int root)
{
    std::array<double, 12> a{};
    std::array<double, 12> b{};
    for (int i = 0; i < 12; ++i) {
        a[i] = chroma[i];
        // For root 9, element 9 reads profile[0], the tonic, and element 4 reads profile[7], the
        // fifth. The added 12 keeps the index from going negative.
        b[i] = profile[((i - root) % 12 + 12) % 12];
    }
    // Removing both means makes the score compare shapes: a constant added to the chroma does not
    // change it.
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / 12.0;
    const double mb = std::accumulate(b.begin(), b.end(), 0.0) / 12.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (int i = 0; i < 12; ++i) {
        a[i] -= ma;
        b[i] -= mb;
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double d = std::sqrt(na) * std::sqrt(nb);
    // -1.0 is the lowest possible correlation, so a flat input cannot outrank a real match. The
    // norms are absolute, so a very faint vector also lands here unless it was scaled up first.
    if (d < PROFILE_DEGENERATE_NORM) return -1.0;
    return dot / d;
}

CandidateScores _candidate_profile_scores(std::span<const double> vector)
{
    CandidateScores scores{};
    for (int root = 0; root < 12; ++root) {
        scores[2 * root] = SECOND_PROFILE_SHARE * _profile_score(vector, BRAW_MAJOR_PROFILE, root) +
                           KK_PROFILE_SHARE * _profile_score(vector, MAJOR_PROFILE, root);
        scores[2 * root + 1] = SECOND_PROFILE_SHARE * _profile_score(vector, BRAW_MINOR_PROFILE, root) +
                               KK_PROFILE_SHARE * _profile_score(vector, MINOR_PROFILE, root);
    }
    return scores;
}

std::vector<double> _softmax(std::span<const double> scores, double temperature)
{
    std::vector<double> out(scores.size(), 0.0);
    if (scores.empty()) return out;
    const double m = *std::max_element(scores.begin(), scores.end());
    const double t = std::max(temperature, SOFTMAX_MIN_TEMPERATURE);
    double sum = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. At
        // temperature 0.12, scores 0.50 and 0.38 give exponents 0 and -1 and shares of about 0.73
        // and 0.27. The lower clip leaves even the weakest score a tiny positive share.
        out[i] = std::exp(numeric::clip((scores[i] - m) / t, SOFTMAX_MIN_EXPONENT, 0.0));
        sum += out[i];
    }
    sum = std::max(sum, SUM_FLOOR);
    for (double& v : out) v /= sum;
    return out;
}

CandidateScores _softmax(const CandidateScores& scores, double temperature)
{
    // The explicit span picks the vector overload; passing the array itself would call this
    // function again without end.
    const std::vector<double> p = _softmax(std::span<const double>(scores), temperature);
    CandidateScores out{};
    std::copy(p.begin(), p.end(), out.begin());
    return out;
}

CandidateScores _softmax(const CandidateScores& scores)
{
    return _softmax(scores, KEY_SECTION_TEMPERATURE);
}

std::vector<RankedKey> _rank_key_candidates(std::span<const double> vector)
{
    double norm = 0.0;
    for (int i = 0; i < 12; ++i) norm += vector[i] * vector[i];
    // Unit length lets the flatness test in _profile_score judge the shape and not the loudness.
    // The floor leaves an all-zero vector at zero instead of dividing by zero.
    norm = std::max(std::sqrt(norm), 1e-9);
    PitchVector normalized{};
    for (int i = 0; i < 12; ++i) normalized[i] = vector[i] / norm;
    std::vector<RankedKey> ranked;
    ranked.reserve(24);
    for (int root = 0; root < 12; ++root) {
        ranked.push_back({_profile_score(normalized, BRAW_MAJOR_PROFILE, root), root, "major"});
        ranked.push_back({_profile_score(normalized, BRAW_MINOR_PROFILE, root), root, "minor"});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedKey& x, const RankedKey& y) { return x.score > y.score; });
    return ranked;
}

NumberScores _camelot_number_scores(const CandidateScores& candidate_scores)
{
    NumberScores out;
    // The entries are created in order, so number n sits at position n - 1, which the additions
    // below rely on.
    for (int n = 1; n <= 12; ++n) out.emplace_back(std::to_string(n), 0.0);
    for (int index = 0; index < KEY_CANDIDATE_COUNT; ++index) {
        const int number = std::stoi(candidate_camelot_number(index));
        // Relative keys meet here: A minor (index 19) and C major (index 0) both add to number 8.
        out[number - 1].second += candidate_scores[index];
    }
    return out;
}

std::string best_camelot_number(const NumberScores& scores)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i].second > scores[best].second) best = i;
    }
    // On an empty list best stays 0 and at() throws instead of reading past the end.
    return scores.at(best).first;
}

std::pair<int, int> _indices_for_camelot_number(std::string_view number)
{
    // Searches all 24 codes and sorts the matches by letter: "8" finds index 19 for A and index 0
    // for B. An empty optional afterwards means that the text named no number.
    std::optional<int> minor, major;
    for (int index = 0; index < KEY_CANDIDATE_COUNT; ++index) {
        const std::string code = candidate_camelot(index);
        if (std::string_view(code).substr(0, code.size() - 1) != number) continue;
        (code.back() == 'A' ? minor : major) = index;
    }
    if (!minor) throw errors::KeyError("A");
    if (!major) throw errors::KeyError("B");
    return {*minor, *major};
}

std::pair<double, double> _pair_probabilities(double first, double second)
{
    // Evidence of 3 and 1 gives 0.75 and 0.25, while -2 and 1 gives 0 and 1.
    const double a = std::max(first, 0.0);
    const double b = std::max(second, 0.0);
    const double total = a + b;
    if (total <= SUM_FLOOR) return {0.5, 0.5};
    return {a / total, b / total};
}

std::vector<std::pair<double, double>> _section_durations_seconds(std::optional<double> bpm)
{
    const double effective = (bpm && std::isfinite(*bpm) && *bpm > 0.0) ? *bpm : DEFAULT_SECTION_BPM;
    const double bar = 60.0 * MODE_BAR_BEATS / effective;
    auto held = [](double s) { return numeric::clip(s, SECTION_MIN_SECONDS, SECTION_MAX_SECONDS); };
    // At 128 BPM a bar lasts 1.875 s, so the lengths are 7.5, 15 and 30 s. At 60 BPM they are 16,
    // 32 and 64 s, the last held at 48. The weights sum to 1.
    return {{0.2, held(4 * bar)}, {0.5, held(8 * bar)}, {0.3, held(16 * bar)}};
}

}  // namespace analyzer
