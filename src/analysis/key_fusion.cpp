/*
 * Scores the 24 major and minor keys from bar chords and blends four views of the key into one
 * distribution. The fusion finds the bar phase from the beat-wise bass, cuts the beats into bars
 * with it, and draws bass and chord evidence from those bars, while the phrase edges come straight
 * from the chroma. These are mixed with the caller's profile scores under weights that depend on
 * the number of bars. A view that cannot be formed stays uniform and so favours no key. The plain
 * chord count is a separate ranking that shares only the role tables.
 */
#include "analysis/key_fusion.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "analysis/analyzer_constants.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

constexpr double SUM_FLOOR = 1e-12;
constexpr double UNIFORM = 1.0 / KEY_CANDIDATE_COUNT;
// A chord with no role in a key counts slightly against it, in proportion to the chord's weight.
constexpr double OFF_KEY_CHORD = -0.1;
constexpr double CADENCE_SHARE = 0.75;
constexpr double CHORD_MIN_TEMPERATURE = 0.35, CHORD_TEMPERATURE_PER_STD = 1.4;

// Bass: a sharp softmax, since root masses differ by a few hundredths only.
constexpr double BASS_TEMPERATURE = 0.045;
constexpr double BASS_MEDIAN_SHARE = 0.65, BASS_UPPER_SHARE = 0.35;
// Phrase edges: twelve seconds, at most a quarter of the track; the ending counts more.
constexpr double EDGE_SECONDS = 12.0;
constexpr std::size_t EDGE_MIN_FRAMES = 8;
constexpr double EDGE_ENDING_SHARE = 0.7, EDGE_BEGINNING_SHARE = 0.3, EDGE_TEMPERATURE = 0.16;
constexpr double FULL_RELIABILITY_BARS = 10.0, RELIABILITY_MIN = 0.2, RELIABILITY_MAX = 1.0;
constexpr double BASS_WEIGHT_BASE = 0.1, BASS_WEIGHT_SPAN = 0.05;
constexpr double CHORD_WEIGHT_BASE = 0.06, CHORD_WEIGHT_SPAN = 0.07;
constexpr double EDGE_WEIGHT = 0.07;

// One chord function within a key: `offset` is the chord root in semitones above the tonic, modulo
// 12. The two weights belong to different scorers, the clarity-weighted bar chords and the plain
// counts.
struct Role {
    int offset;
    const char* quality;
    double evidence_weight;
    double count_weight;
};

constexpr Role MAJOR_ROLES[] = {{0, "major", 1.8, 2.0}, {2, "minor", 0.55, 0.7}, {4, "minor", 0.5, 0.5},
                                {5, "major", 0.85, 1.0}, {7, "major", 1.0, 1.2}, {9, "minor", 0.65, 0.8}};
// The fifth degree appears twice, so a minor key accepts both a minor and a major dominant: E
// minor and E major each support A minor ((9 + 7) % 12 = 4).
constexpr Role MINOR_ROLES[] = {{0, "minor", 1.8, 2.0}, {3, "major", 0.65, 0.8},  {5, "minor", 0.85, 1.0},
                                {7, "minor", 0.55, 0.7}, {7, "major", 0.55, 0.7}, {8, "major", 0.75, 1.0},
                                {10, "major", 0.75, 1.0}};

std::span<const Role> roles_of(std::string_view mode)
{
    return mode == "major" ? std::span<const Role>(MAJOR_ROLES) : std::span<const Role>(MINOR_ROLES);
}

// The pointer refers to the constant tables above and stays valid; null means the chord lies
// outside the key.
const Role* role_for(std::string_view mode, int tonic, int root, std::string_view quality)
{
    for (const Role& r : roles_of(mode)) {
        if ((tonic + r.offset) % 12 == root && quality == r.quality) return &r;
    }
    return nullptr;
}

CandidateScores uniform()
{
    CandidateScores u{};
    u.fill(UNIFORM);
    return u;
}

}  // namespace

CandidateScores _weighted_chord_scores(const std::vector<BarObservation>& observations)
{
    const std::vector<BarChord> chords = bar_chords(observations);
    CandidateScores scores{};
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (const char* mode : {"major", "minor"}) {
            double support = 0.0;
            for (const BarChord& c : chords) {
                const Role* role = role_for(mode, tonic, c.root, c.mode);
                // With weight 1, an A minor chord adds 1.8 to A minor and 0.65 to C major, and
                // takes 0.1 from F sharp major.
                support += c.weight * (role ? role->evidence_weight : OFF_KEY_CHORD);
            }
            scores[_candidate_index(tonic, mode)] = support + CADENCE_SHARE * _cadence_score(chords, tonic, mode);
        }
    }
    const double m = numeric::mean(scores);
    double var = 0.0;
    for (double s : scores) var += (s - m) * (s - m);
    const double sigma = std::sqrt(var / KEY_CANDIDATE_COUNT);
    // Scaling the temperature with the spread keeps widely spread scores from collapsing onto one
    // key: a deviation of 1 gives 1.4. Below 0.25 the floor of 0.35 takes over, so nearly equal
    // scores stay nearly equal.
    const double temperature = std::isnan(sigma) ? CHORD_MIN_TEMPERATURE
                                                 : std::max(CHORD_MIN_TEMPERATURE, CHORD_TEMPERATURE_PER_STD * sigma);
    return _softmax(scores, temperature);
}

std::vector<RankedKey> _chord_key_scores(const std::vector<std::pair<int, std::string>>& chords)
{
    std::map<std::pair<int, std::string>, int> counts;
    for (const auto& c : chords) ++counts[c];
    std::vector<RankedKey> results;
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (const char* mode : {"major", "minor"}) {
            double score = 0.0;
            for (const Role& r : roles_of(mode)) {
                const auto it = counts.find({(tonic + r.offset) % 12, r.quality});
                // Chords outside the key cost nothing here. Two C major chords and one G major
                // give C major 2 x 2.0 + 1.2 = 5.2 and G major 2.0 + 2 x 1.0 = 4.0.
                if (it != counts.end()) score += it->second * r.count_weight;
            }
            results.push_back({score, tonic, mode});
        }
    }
    // Ties keep the insertion order, lower tonic first and major before minor, so an empty chord
    // list still yields all 24 keys at score 0.
    std::stable_sort(results.begin(), results.end(),
                     [](const RankedKey& a, const RankedKey& b) { return a.score > b.score; });
    return results;
}

RootFusion _root_signal_fusion(const CandidateScores& profile_scores, const ChromaMatrix& chroma,
                               const ChromaMatrix& bass_chroma, std::span<const std::int64_t> beat_frames,
                               ordered::OrderedJson* diagnostics)
{
    const BeatVectors bass_vectors = _beat_vectors(bass_chroma, beat_frames);
    const int phase = _generic_downbeat_phase(bass_vectors);
    const std::vector<BarObservation> observations = _bar_observations(chroma, bass_chroma, beat_frames, phase);

    // Bass on the downbeats (or on every beat when no bar could be formed).
    std::vector<PitchVector> downbeats;
    if (!observations.empty()) {
        for (const BarObservation& o : observations) downbeats.push_back(o.bass);
    } else {
        downbeats = bass_vectors;
    }
    CandidateScores bass_scores = uniform();
    if (!downbeats.empty()) {
        PitchVector root_mass{};
        std::vector<double> values(downbeats.size());
        for (int p = 0; p < 12; ++p) {
            for (std::size_t i = 0; i < downbeats.size(); ++i) values[i] = downbeats[i][p];
            // The upper quartile lets a root heard in only some bars count: over 0, 0, 0, 1, 1 the
            // median is 0 and the mass is still 0.35.
            root_mass[p] = BASS_MEDIAN_SHARE * numeric::median(values) + BASS_UPPER_SHARE * numeric::percentile(values, 75.0);
        }
        CandidateScores per_key{};
        // Both modes of a root receive the same mass, so the bass argues for a root and not for
        // major or minor.
        for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) per_key[i] = root_mass[_candidate_from_index(i).root];
        bass_scores = _softmax(per_key, BASS_TEMPERATURE);
    }

    const CandidateScores chord_scores = observations.empty() ? uniform() : _weighted_chord_scores(observations);

    const std::size_t frames = chroma.frames;
    const auto twelve_seconds =
        static_cast<std::size_t>(numeric::round_half_even(EDGE_SECONDS * SAMPLE_RATE / KEY_HOP_LENGTH));
    // The minimum is applied last and wins over the quarter: 20 frames give edges of 8, not 5. In
    // very short tracks the two edges may overlap.
    const std::size_t edge_frames = std::max(EDGE_MIN_FRAMES, std::min(frames / 4, twelve_seconds));
    CandidateScores edge_scores = uniform();
    // Besides requiring enough material, this keeps the unsigned subtraction below from wrapping.
    if (frames > edge_frames) {
        const CandidateScores ending = _candidate_profile_scores(chroma.mean_columns(frames - edge_frames, frames));
        const CandidateScores beginning = _candidate_profile_scores(chroma.mean_columns(0, edge_frames));
        CandidateScores blend{};
        for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) {
            blend[i] = EDGE_ENDING_SHARE * ending[i] + EDGE_BEGINNING_SHARE * beginning[i];
        }
        edge_scores = _softmax(blend, EDGE_TEMPERATURE);
    }

    double profile_sum = 0.0;
    for (double s : profile_scores) profile_sum += s;
    // The profile scores arrive on an arbitrary scale and must sum to 1 before they are weighted
    // against the softmax outputs; the floor turns all-zero scores into zeros instead of a
    // division by zero.
    profile_sum = std::max(profile_sum, SUM_FLOOR);
    CandidateScores profile_probabilities{};
    for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) profile_probabilities[i] = profile_scores[i] / profile_sum;

    // Few bars shift weight from bass and chords to the profiles. Five bars give r = 0.5, hence
    // bass 0.125, chords 0.095, edges 0.07 and profiles 0.71; from ten bars on the profiles hold
    // 0.65.
    const double r = numeric::clip(static_cast<double>(observations.size()) / FULL_RELIABILITY_BARS, RELIABILITY_MIN,
                                   RELIABILITY_MAX);
    const double bass_weight = BASS_WEIGHT_BASE + BASS_WEIGHT_SPAN * r;
    const double chord_weight = CHORD_WEIGHT_BASE + CHORD_WEIGHT_SPAN * r;
    const double profile_weight = 1.0 - bass_weight - chord_weight - EDGE_WEIGHT;

    RootFusion result;
    double total = 0.0;
    for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) {
        result.fused[i] = profile_weight * profile_probabilities[i] + bass_weight * bass_scores[i] +
                          chord_weight * chord_scores[i] + EDGE_WEIGHT * edge_scores[i];
        total += result.fused[i];
    }
    total = std::max(total, SUM_FLOOR);
    for (double& v : result.fused) v /= total;

    // Same order as `weights` below; the loop pairs them by position.
    const std::array<int, 4> winners{static_cast<int>(numeric::argmax(profile_probabilities)),
                                     static_cast<int>(numeric::argmax(bass_scores)),
                                     static_cast<int>(numeric::argmax(chord_scores)),
                                     static_cast<int>(numeric::argmax(edge_scores))};
    const std::array<double, 4> weights{profile_weight, bass_weight, chord_weight, EDGE_WEIGHT};
    const int chosen = static_cast<int>(numeric::argmax(result.fused));
    for (std::size_t k = 0; k < 4; ++k) {
        // Whole candidates are compared, so a view that picks the right root in the other mode
        // adds nothing. With ten bars, profiles and chords agreeing alone give 0.65 + 0.13 = 0.78.
        if (winners[k] == chosen) result.signal_agreement += weights[k];
    }

    if (diagnostics != nullptr) {
        ordered::OrderedJson entry = ordered::OrderedJson::object();
        entry["phase"] = phase;
        entry["bars"] = observations.size();
        entry["signal_agreement"] = result.signal_agreement;
        ordered::OrderedJson w = ordered::OrderedJson::object();
        w["profile"] = profile_weight;
        w["bass"] = bass_weight;
        w["chord_cadence"] = chord_weight;
        w["phrase_edges"] = EDGE_WEIGHT;
        entry["weights"] = std::move(w);
        entry["winners"] = winners;
        (*diagnostics)["root_fusion"] = std::move(entry);
    }
    return result;
}

}  // namespace analyzer
