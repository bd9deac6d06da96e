/*
 * Cuts chroma into half-overlapping blocks and matches each block's mean against the key
 * candidates' profiles. One path votes over the sections of a single chroma, weighting them by
 * clarity and loudness, and returns averages for the whole track and its opening along with each
 * section's best candidate. The other blends several methods' chromas window by window into a
 * timeline of rounded, displayable entries. Both get their block positions from _section_starts.
 */
#include "analysis/key_sections.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/analyzer_constants.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

constexpr double SUM_FLOOR = 1e-12;
// Keeps the loudness and clarity divisions finite on silent input.
constexpr double SPREAD_FLOOR = 1e-9;
constexpr std::size_t MIN_SECTION_FRAMES = 8;
// Sections counted into the early vote: the opening of a track states its key most plainly.
constexpr std::size_t EARLY_SECTIONS = 4;
// A high percentile instead of the maximum, so a few isolated peaks do not make the rest of the
// track look quiet.
constexpr double RMS_REFERENCE_PERCENTILE = 90.0;
// With the loudness limits below, a section's weight stays between 0.15 * 0.25 = 0.0375 and 2.0 *
// 1.5 = 3.0: none drops out and none dominates without bound.
constexpr double CLARITY_MIN = 0.15, CLARITY_MAX = 2.0;
// A section at the reference level gets 0.25 + 1 = 1.25; the cap of 1.5 is reached at 1.25 times
// the reference.
constexpr double LOUDNESS_OFFSET = 0.25, LOUDNESS_MIN = 0.25, LOUDNESS_MAX = 1.5;

// The clamp to zero comes before the cast, because converting a negative double to an unsigned
// type is undefined.
std::size_t block_frames_for(double seconds, int sr)
{
    const double frames = numeric::round_half_even(seconds * sr / KEY_HOP_LENGTH);
    return std::max<std::size_t>(MIN_SECTION_FRAMES, static_cast<std::size_t>(std::max(0.0, frames)));
}

}  // namespace

// Blocks overlap by half, and the last one ends exactly at the final frame. For 110 frames and
// blocks of 40, the step is 20 and the tail 70, giving starts 0, 20, 40, 60 and 70. Input no
// longer than one block, even empty, gives the single start 0.
std::vector<std::size_t> _section_starts(std::size_t frame_count, std::size_t block_frames)
{
    if (frame_count <= block_frames) return {0};
    // A step of at least 1 keeps the loop below moving when the block is a single frame.
    const std::size_t step = std::max<std::size_t>(1, block_frames / 2);
    const std::size_t tail = frame_count - block_frames;
    std::vector<std::size_t> starts;
    for (std::size_t s = 0; s <= tail; s += step) starts.push_back(s);
    if (starts.back() != tail) starts.push_back(tail);
    return starts;
}

SectionVotes _section_key_votes(const ChromaMatrix& chroma, std::span<const double> rms, int sr)
{
    const std::size_t block = block_frames_for(KEY_SECTION_SECONDS, sr);
    const std::size_t frames = chroma.frames;
    SectionVotes out;
    CandidateScores votes{}, early{};
    double early_weight = 0.0;
    // Without RMS values each section falls back to this reference, so loudness is 1 throughout
    // and clarity alone sets the weights apart.
    const double reference =
        rms.empty() ? 1.0 : std::max(numeric::percentile(rms, RMS_REFERENCE_PERCENTILE), SPREAD_FLOOR);

    for (std::size_t start : _section_starts(frames, block)) {
        const std::size_t stop = std::min(start + block, frames);
        const PitchVector vector = chroma.mean_columns(start, stop);
        const double top = *std::max_element(vector.begin(), vector.end());
        const double mid = numeric::median(vector);
        const double avg = numeric::mean(vector);
        // How far the strongest pitch class stands above the middle one, relative to the mean:
        // 0.9, 0.3 and 0.4 give 1.5. A flat chroma gives 0.
        const double clarity = (top - mid) / std::max(avg, SPREAD_FLOOR);

        // The RMS series may be shorter than the chroma. A section partly past its end averages
        // what is there; one wholly past it keeps the reference level.
        const std::size_t rms_stop = std::min(stop, rms.size());
        double section_rms = reference;
        if (rms_stop > start) {
            section_rms = std::accumulate(rms.begin() + start, rms.begin() + rms_stop, 0.0) /
                          static_cast<double>(rms_stop - start);
        }
        const double loudness = section_rms / reference;
        const double weight = numeric::clip(clarity, CLARITY_MIN, CLARITY_MAX) *
                              numeric::clip(LOUDNESS_OFFSET + loudness, LOUDNESS_MIN, LOUDNESS_MAX);

        const CandidateScores probabilities = _softmax(_candidate_profile_scores(vector));
        for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) votes[i] += weight * probabilities[i];
        // The size of tops is the number of sections already finished, so this test has to come
        // before the push below.
        if (out.tops.size() < EARLY_SECTIONS) {
            for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) early[i] += weight * probabilities[i];
            early_weight += weight;
        }
        out.tops.push_back(static_cast<int>(numeric::argmax(probabilities)));
        out.weights.push_back(weight);
    }
    double total = 0.0;
    for (double w : out.weights) total += w;
    // Dividing by the summed weights makes the votes weighted means, comparable between tracks of
    // different length.
    total = std::max(total, SUM_FLOOR);
    early_weight = std::max(early_weight, SUM_FLOOR);
    for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) {
        out.votes[i] = votes[i] / total;
        out.early_votes[i] = early[i] / early_weight;
    }
    return out;
}

// The chroma pointers are dereferenced unchecked and must not be null. No methods, or a method
// without frames, gives an empty timeline.
std::vector<RollingKeyWindow> _rolling_key_timeline(const std::vector<std::pair<double, const ChromaMatrix*>>& method_chromas,
                                                    int sr, double window_seconds)
{
    std::vector<RollingKeyWindow> timeline;
    if (method_chromas.empty()) return timeline;
    std::size_t frame_count = method_chromas.front().second->frames;
    // The shortest chroma sets the length, so each window covers frames that all the methods have.
    for (const auto& [weight, chroma] : method_chromas) frame_count = std::min(frame_count, chroma->frames);
    if (frame_count == 0) return timeline;
    const std::size_t block = block_frames_for(window_seconds, sr);
    for (std::size_t start : _section_starts(frame_count, block)) {
        const std::size_t stop = std::min(frame_count, start + block);
        CandidateScores scores{};
        for (const auto& [weight, chroma] : method_chromas) {
            const CandidateScores p = _softmax(_candidate_profile_scores(chroma->mean_columns(start, stop)));
            for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) scores[i] += weight * p[i];
        }
        const std::vector<std::size_t> order = numeric::argsort_descending(scores);
        const int top = static_cast<int>(order[0]);
        const int runner_up = static_cast<int>(order[1]);
        // The lead is relative to the winner, so the method weights need not sum to 1: scores of
        // 0.30 and 0.24 give 0.2.
        const double margin = std::max(0.0, scores[top] - scores[runner_up]) / std::max(scores[top], SUM_FLOOR);
        RollingKeyWindow w;
        w.start_seconds = numeric::round_to(static_cast<double>(start) * KEY_HOP_LENGTH / sr, 2);
        w.end_seconds = numeric::round_to(static_cast<double>(stop) * KEY_HOP_LENGTH / sr, 2);
        w.camelot = candidate_camelot(top);
        w.musical_key = candidate_display_key(top);
        w.profile_margin = numeric::round_to(margin, 4);
        timeline.push_back(std::move(w));
    }
    return timeline;
}

// Values are written as stored; _rolling_key_timeline has already rounded the seconds to 2
// decimals and the margin to 4.
ordered::OrderedJson to_json(const RollingKeyWindow& window)
{
    ordered::OrderedJson j = ordered::OrderedJson::object();
    j["start_seconds"] = window.start_seconds;
    j["end_seconds"] = window.end_seconds;
    j["camelot"] = window.camelot;
    j["musical_key"] = window.musical_key;
    j["profile_margin"] = window.profile_margin;
    return j;
}

}  // namespace analyzer
