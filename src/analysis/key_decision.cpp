/*
 * Decides one key for a signal and says how far to trust it. Three chroma methods vote over the 24
 * candidates, the votes choose a Camelot number, and bar evidence then chooses minor or major
 * within it. One check can move the number before the mode is read and another can replace the key
 * afterwards, so the order of these steps matters. Confidence blends how well the signals agree
 * and shrinks with each doubt. An ambiguous result of low confidence may be computed once more
 * with a denser separation.
 */
#include "analysis/key_decision.h"

#include <algorithm>
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "analysis/key_fusion.h"
#include "analysis/key_mends.h"
#include "analysis/key_mode.h"
#include "analysis/key_sections.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

constexpr double SUM_FLOOR = 1e-12;

// Chroma methods and their weights (sum 1): STFT and constant-Q carry the vote, CENS
// smooths over passing notes.
constexpr double CQT_WEIGHT = 0.4, CENS_WEIGHT = 0.15, STFT_WEIGHT = 0.45;
// The opening sections state the key more plainly than drops and breakdowns.
constexpr double GLOBAL_SHARE = 0.65, EARLY_SHARE = 0.35;

// A single dominant key may override the grouped number when the numbers are close.
constexpr double RESCUE_MAX_NUMBER_MARGIN = 0.1;
constexpr double RESCUE_MIN_DOMINANCE = 0.55;
constexpr double RESCUE_MAX_GROUPED_GAP = 0.1;

// Confidence blend (weights sum to 0.85 over the 0.15 base).
constexpr double CONF_BASE = 0.15, CONF_NUMBER = 0.18, CONF_NUMBER_SCALE = 2.5, CONF_METHOD = 0.13,
                 CONF_SECTION = 0.16, CONF_ROOT = 0.11, CONF_MODE_AGREEMENT = 0.1, CONF_MODE_RELIABILITY = 0.08,
                 CONF_HARMONIC = 0.09;
// Base and span sum to 1, so an unclear mode costs at most 28 percent and a margin of 0.25 or more
// costs nothing.
constexpr double MODE_CLARITY_SCALE = 0.25, MODE_CLARITY_BASE = 0.72, MODE_CLARITY_SPAN = 0.28;
constexpr double DIRECT_RESCUE_FACTOR = 0.9;
constexpr double MOVED_KEY_FACTOR = 0.9;
constexpr double HARMONIC_MINOR_FACTOR = 0.92;
constexpr double AMBIGUOUS_FACTOR = 0.78;
constexpr double CONFLICT_FACTOR = 0.86;
constexpr double CONFIDENCE_MIN = 0.16, CONFIDENCE_MAX = 0.9;
constexpr double HARMONIC_EVIDENCE_SCALE = 3.0;

// Ambiguity thresholds.
constexpr double AMBIGUOUS_MODE_MARGIN = 0.075;
constexpr double AMBIGUOUS_MODE_AGREEMENT = 0.52;
constexpr double AMBIGUOUS_SECTION_AGREEMENT = 0.28;
constexpr double AMBIGUOUS_ROOT_AGREEMENT = 0.62;
constexpr double AMBIGUOUS_NUMBER_MARGIN = 0.12;

// The denser separation of the second pass.
constexpr int DEEP_HPSS_HOP_LENGTH = 512;
constexpr int DEEP_HPSS_KERNEL_SIZE = 31;

constexpr std::size_t TOP_CANDIDATES = 5;

// Without frames the mean stays all zero, since mean_columns would divide by a zero count.
PitchVector mean_chroma_of(const ChromaMatrix& chroma)
{
    PitchVector mean{};
    if (chroma.frames > 0) mean = chroma.mean_columns(0, chroma.frames);
    return mean;
}

// One minus the entropy as a share of its maximum, log2(12): a flat vector gives 0 and a single
// pitch class gives 1. Two equal classes have an entropy of 1 bit and give about 0.72. The floor
// inside the logarithm lets an empty class add 0 instead of NaN.
double harmonic_quality_of(const PitchVector& mean)
{
    double sum = 0.0;
    for (double v : mean) sum += v;
    sum = std::max(sum, SUM_FLOOR);
    double entropy = 0.0;
    for (double v : mean) {
        const double p = v / sum;
        entropy -= p * std::log2(std::max(p, SUM_FLOOR));
    }
    return 1.0 - entropy / std::log2(12.0);
}

}  // namespace

std::vector<std::int64_t> beat_frames_to_key_frames(std::span<const std::int64_t> beats, int source_hop, int sr)
{
    std::vector<std::int64_t> frames;
    frames.reserve(beats.size());
    for (std::int64_t beat : beats) {
        // Through seconds, multiply first: a half in exact arithmetic may land a hair off it.
        const double seconds = static_cast<double>(beat * source_hop) / sr;
        // The sample rate cancels out: with a source hop of 256, beat 24 lands on 24 * 256 / 2048
        // = 3.
        const double key_frame = numeric::round_half_even(seconds * sr / KEY_HOP_LENGTH);
        if (key_frame >= 0.0) frames.push_back(static_cast<std::int64_t>(key_frame));
    }
    // Coarser frames can merge beats: at hop 256, beats 24 and 25 fall on 3.0 and 3.125 and both
    // become frame 3. Sorting must come first because unique only drops equal neighbours.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

// Works on finished features and never reads the signal, so the whole decision can be run on
// prepared chroma. The diagnostics pointer may be null. Passing it is more than a report switch:
// the harmonic-minor factor is read back from the object, and with detailed diagnostics the root
// fusion supplies one of the confidence terms.
KeyAnalysis decide_key(const KeyFeatures& features, std::span<const std::int64_t> beat_frames, int sr,
                       ordered::OrderedJson* diagnostics, bool detailed_diagnostics)
{
    struct Method {
        double weight;
        SectionVotes votes;
    };
    // Section votes per method.
    const std::vector<Method> methods{{CQT_WEIGHT, _section_key_votes(features.cqt_chroma, features.rms, sr)},
                                      {CENS_WEIGHT, _section_key_votes(features.cens_chroma, features.rms, sr)},
                                      {STFT_WEIGHT, _section_key_votes(features.stft_chroma, features.rms, sr)}};

    // Candidate scores.
    CandidateScores global{}, early{}, candidate_scores{};
    // The method weights sum to 1, so global and early keep the scale of a single method's votes.
    for (const Method& m : methods) {
        for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) {
            global[i] += m.weight * m.votes.votes[i];
            early[i] += m.weight * m.votes.early_votes[i];
        }
    }
    // A key with 0.2 overall and 0.4 in the early sections scores 0.13 + 0.14 = 0.27.
    for (int i = 0; i < KEY_CANDIDATE_COUNT; ++i) candidate_scores[i] = GLOBAL_SHARE * global[i] + EARLY_SHARE * early[i];

    // Camelot number: stable ranking, equal scores keep the lower number first.
    const NumberScores number_scores = _camelot_number_scores(candidate_scores);
    std::vector<double> number_values;
    for (const auto& [n, s] : number_scores) number_values.push_back(s);
    const std::vector<std::size_t> ranked_numbers = numeric::argsort_descending(number_values);
    std::string camelot_number = number_scores[ranked_numbers[0]].first;
    const double top_number = number_values[ranked_numbers[0]];
    const double second_number = number_values[ranked_numbers[1]];
    // The lead is relative to the top score: 0.5 against 0.4 gives 0.2. The floor prevents a
    // division by zero when no candidate has a score.
    const double number_margin = std::max(0.0, top_number - second_number) / std::max(top_number, SUM_FLOOR);

    // Direct candidate and its rescue of the number.
    const std::vector<std::size_t> direct_order = numeric::argsort_descending(candidate_scores);
    const int direct_top_index = static_cast<int>(direct_order[0]);
    const std::string direct_top_number = candidate_camelot_number(direct_top_index);
    // These indices belong to the number with the highest sum and must be read before the rescue
    // below can replace it.
    const auto [grouped_minor, grouped_major] = _indices_for_camelot_number(camelot_number);
    const double direct_top_score = candidate_scores[direct_top_index];
    const double direct_third_score = candidate_scores[direct_order[2]];
    const double grouped_best = std::max(candidate_scores[grouped_minor], candidate_scores[grouped_major]);
    // Measured against the third score, so a close runner-up does not hide the lead: 0.50, 0.45
    // and 0.20 give 0.6.
    const double direct_dominance = (direct_top_score - direct_third_score) / std::max(direct_top_score, SUM_FLOOR);
    const double grouped_gap = (direct_top_score - grouped_best) / std::max(direct_top_score, SUM_FLOOR);
    // Example: number 8 holds 0.37 + 0.08 = 0.45 and number 9 holds 0.40 + 0.02 = 0.42. The number
    // margin is 0.067, the dominance (0.40 - 0.08) / 0.40 = 0.8 and the gap 0.03 / 0.40 = 0.075,
    // so the key scored 0.40 takes the number to 9. All conditions must hold, because the sum is
    // the normal rule and this is its exception.
    const bool direct_number_rescue = direct_top_number != camelot_number &&
                                      number_margin < RESCUE_MAX_NUMBER_MARGIN &&
                                      direct_dominance >= RESCUE_MIN_DOMINANCE && grouped_gap >= 0.0 &&
                                      grouped_gap <= RESCUE_MAX_GROUPED_GAP;
    if (direct_number_rescue) camelot_number = direct_top_number;
    // The number the votes chose: the agreement measures below weigh the votes against it.
    // The checks that follow read evidence the votes cannot see (chord tones outside the
    // scale, a mode hidden from the harmonic part), so a key they move to does not make
    // the votes disagree with it.
    const std::string voted_number = camelot_number;

    // Scale check: a number whose scale lacks a chord tone that the bars play clearly gives
    // way to the neighbour whose scale holds them all, when the opening bar names its tonic.
    const ScaleMend mend = scale_mend(features.cqt_chroma, features.bass_chroma, beat_frames, std::stoi(camelot_number));
    // Only "switched" moves the number. "unclear" keeps it and marks the result as ambiguous
    // further down.
    if (mend.outcome == "switched") camelot_number = std::to_string(mend.number);

    // Relative pair and mode evidence.
    const auto [minor_index, major_index] = _indices_for_camelot_number(camelot_number);
    const int minor_root = _candidate_from_index(minor_index).root;
    const int major_root = _candidate_from_index(major_index).root;
    const RelativeModeEvidence mode_evidence =
        _relative_mode_evidence(features.cqt_chroma, features.bass_chroma, beat_frames, minor_root, major_root,
                                {candidate_scores[minor_index], candidate_scores[major_index]}, diagnostics);
    // Equal evidence goes to minor.
    int chosen_index = mode_evidence.minor_evidence >= mode_evidence.major_evidence ? minor_index : major_index;

    // A harmonic part that holds the tonic without a third cannot tell major from minor:
    // the mode is then read from what the separation removed (short stabs).
    const PitchVector mean_chroma = mean_chroma_of(features.cqt_chroma);
    const StabMode stab = stab_mode_check(mean_chroma, features.harmonic_share, features.removed_chroma, chosen_index);
    if (stab.outcome == "switched") {
        // The new index need not belong to the current number, so the number is derived again to
        // keep the two in step.
        chosen_index = stab.index;
        camelot_number = candidate_camelot_number(chosen_index);
    }
    const KeyCandidate chosen = _candidate_from_index(chosen_index);

    // Method and section agreement.
    double method_agreement = 0.0, section_total = 0.0, section_agree = 0.0;
    // The weights and the per-section top candidates are parallel lists, one entry per method in
    // the same order, for section_key_change.
    std::vector<double> method_weights;
    std::vector<std::vector<int>> method_tops;
    for (const Method& m : methods) {
        method_weights.push_back(m.weight);
        method_tops.push_back(m.votes.tops);
        // A method counts with its full weight or not at all: if only CENS disagrees, the
        // agreement is 0.85.
        if (best_camelot_number(_camelot_number_scores(m.votes.votes)) == voted_number) method_agreement += m.weight;
        for (std::size_t k = 0; k < m.votes.tops.size(); ++k) {
            const double w = m.weight * m.votes.weights.at(k);
            section_total += w;
            // Numbers are compared, not keys, so a section that prefers the relative major or
            // minor still agrees.
            if (candidate_camelot_number(m.votes.tops[k]) == voted_number) section_agree += w;
        }
    }
    // A share of the weighted sections, 0 when there were none; the floor covers that empty case.
    const double section_agreement = section_agree / std::max(section_total, SUM_FLOOR);
    const double key_change = section_key_change(method_weights, method_tops);

    // A relative margin: evidence of 0.55 against 0.45 gives 0.1, whatever the absolute size of
    // the two values.
    const double mode_margin = std::abs(mode_evidence.minor_evidence - mode_evidence.major_evidence) /
                               std::max(mode_evidence.minor_evidence + mode_evidence.major_evidence, SUM_FLOOR);

    const bool detailed = diagnostics != nullptr && detailed_diagnostics;
    // Without detailed diagnostics the method agreement stands in for the root signals, so it
    // carries 0.13 + 0.11 = 0.24 of the blend.
    double root_signal_agreement = method_agreement;
    if (detailed) {
        root_signal_agreement = _root_signal_fusion(candidate_scores, features.cqt_chroma, features.bass_chroma,
                                                    beat_frames, diagnostics)
                                    .signal_agreement;
    }

    const double harmonic_quality = harmonic_quality_of(mean_chroma);
    // A quality of one third already earns the full harmonic term.
    const double harmonic_evidence = numeric::clip(HARMONIC_EVIDENCE_SCALE * harmonic_quality, 0.0, 1.0);

    // The number term is capped: a margin of 0.2 gives 0.18 * 0.5 = 0.09, and 0.4 or more gives
    // the full 0.18.
    const double raw_confidence = CONF_BASE + CONF_NUMBER * std::min(1.0, CONF_NUMBER_SCALE * number_margin) +
                                  CONF_METHOD * method_agreement + CONF_SECTION * section_agreement +
                                  CONF_ROOT * root_signal_agreement + CONF_MODE_AGREEMENT * mode_evidence.agreement +
                                  CONF_MODE_RELIABILITY * mode_evidence.reliability + CONF_HARMONIC * harmonic_evidence;
    const double mode_clarity = numeric::clip(mode_margin / MODE_CLARITY_SCALE, 0.0, 1.0);
    // A mode margin of 0.1 gives a clarity of 0.4 and a factor of 0.72 + 0.28 * 0.4 = 0.832.
    double confidence = raw_confidence * (MODE_CLARITY_BASE + MODE_CLARITY_SPAN * mode_clarity);
    if (direct_number_rescue) confidence *= DIRECT_RESCUE_FACTOR;
    // Like the rescue, a moved key is one the votes did not name.
    if (mend.outcome == "switched" || stab.outcome == "switched") confidence *= MOVED_KEY_FACTOR;
    // Reads a flag from the diagnostics object, which was passed to the mode step above, so this
    // must stay after that call. The tests run from left to right: the pointer is checked before
    // it is used, and the type before get<bool>, which would throw on another type.
    const bool harmonic_minor_rescue = diagnostics != nullptr && diagnostics->is_object() && !diagnostics->empty() &&
                                       diagnostics->contains("harmonic_minor_rescue") &&
                                       (*diagnostics)["harmonic_minor_rescue"].is_boolean() &&
                                       (*diagnostics)["harmonic_minor_rescue"].get<bool>();
    if (harmonic_minor_rescue) confidence *= HARMONIC_MINOR_FACTOR;
    const bool resolution_conflict = mode_evidence.resolution_conflict;
    // One doubt is enough, except that weak root agreement counts only together with a small
    // number margin. The flag lowers the confidence here and is also a condition for the second
    // pass in detect_pass.
    const bool ambiguous = mode_margin < AMBIGUOUS_MODE_MARGIN || mode_evidence.agreement < AMBIGUOUS_MODE_AGREEMENT ||
                           section_agreement < AMBIGUOUS_SECTION_AGREEMENT || resolution_conflict ||
                           (root_signal_agreement < AMBIGUOUS_ROOT_AGREEMENT && number_margin < AMBIGUOUS_NUMBER_MARGIN) ||
                           mend.outcome == "unclear" || stab.outcome == "unclear" ||
                           key_change >= SECTION_KEY_CHANGE_SHARE;
    if (ambiguous) confidence *= AMBIGUOUS_FACTOR;
    // A conflict also sets ambiguous, so both factors apply and leave 0.78 * 0.86, about 0.67 of
    // the value.
    if (resolution_conflict) confidence *= CONFLICT_FACTOR;
    // Clipping comes after all factors, so the result stays within 0.16..0.9 however many of them
    // applied.
    confidence = numeric::clip(confidence, CONFIDENCE_MIN, CONFIDENCE_MAX);

    KeyAnalysis result;
    result.root = note_name(chosen.root);
    result.mode = chosen.mode;
    // Derived from the index, like root and mode, so the three fields name the same key.
    result.camelot = candidate_camelot(chosen_index);
    result.confidence = confidence;
    result.ambiguous = ambiguous;

    if (diagnostics != nullptr) {
        std::vector<RollingKeyWindow> rolling;
        // The timeline is built only on request. Otherwise the list stays empty, and the report
        // shows an empty array and an agreement of 0.
        if (detailed_diagnostics) {
            rolling = _rolling_key_timeline({{CQT_WEIGHT, &features.cqt_chroma},
                                             {CENS_WEIGHT, &features.cens_chroma},
                                             {STFT_WEIGHT, &features.stft_chroma}},
                                            sr);
        }
        double master = 0.0;
        ordered::OrderedJson rolling_json = ordered::OrderedJson::array();
        for (const RollingKeyWindow& w : rolling) {
            // Compares the whole code with its letter, so a window in the relative key does not
            // count, unlike in the section agreement.
            if (w.camelot == result.camelot) master += 1.0;
            rolling_json.push_back(to_json(w));
        }
        if (!rolling.empty()) master /= static_cast<double>(rolling.size());

        ordered::OrderedJson top = ordered::OrderedJson::array();
        // direct_order ranks all 24 candidates, so five entries exist. It reflects the votes
        // before the checks, so the chosen key need not be listed first.
        for (std::size_t k = 0; k < TOP_CANDIDATES; ++k) {
            ordered::OrderedJson entry = ordered::OrderedJson::object();
            entry["camelot"] = candidate_camelot(static_cast<int>(direct_order[k]));
            entry["score"] = candidate_scores[direct_order[k]];
            top.push_back(std::move(entry));
        }
        // Sets only the keys below and leaves other entries of the object alone, such as those
        // added by earlier steps.
        ordered::OrderedJson& d = *diagnostics;
        d["camelot_number"] = camelot_number;
        d["direct_number_rescue"] = direct_number_rescue;
        d["direct_dominance"] = direct_dominance;
        d["grouped_gap"] = grouped_gap;
        d["minor_evidence"] = mode_evidence.minor_evidence;
        d["major_evidence"] = mode_evidence.major_evidence;
        d["chosen_mode"] = result.mode;
        d["confidence"] = confidence;
        d["ambiguous"] = ambiguous;
        d["number_margin"] = number_margin;
        d["method_agreement"] = method_agreement;
        d["section_agreement"] = section_agreement;
        d["harmonic_quality"] = harmonic_quality;
        d["resolution_conflict"] = resolution_conflict;
        d["rolling_30s"] = std::move(rolling_json);
        d["rolling_master_agreement"] = numeric::round_to(master, 4);
        d["top_candidates"] = std::move(top);
        d["scale_mend"] = mend.outcome;
        d["stab_mode"] = stab.outcome;
        d["section_key_change"] = key_change;
    }
    return result;
}

namespace {

// Runs features and decision once and, if the result is weak, calls itself with the denser pair.
// That call passes allow_deep as false, so there are at most two passes. A hop or kernel of 0 or
// less selects the default size.
KeyAnalysis detect_pass(std::span<const float> y, int sr, std::span<const std::int64_t> beats,
                        ordered::OrderedJson* diagnostics, bool detailed, int hop, int kernel, bool allow_deep)
{
    const int effective_hop = hop > 0 ? hop : KEY_HPSS_HOP_LENGTH;
    const int effective_kernel = kernel > 0 ? kernel : KEY_HPSS_KERNEL_SIZE;
    const KeyFeatures features = compute_key_features(y, sr, effective_hop, effective_kernel);
    KeyAnalysis result = decide_key(features, beats, sr, diagnostics, detailed);
    // The pair as passed in decides whether this already was the deep pass.
    const bool already_deep = hop == DEEP_HPSS_HOP_LENGTH && kernel == DEEP_HPSS_KERNEL_SIZE;
    // All four conditions must hold: an ambiguous 0.34 is retried, while 0.36 is kept, as is a
    // clear result of any confidence. The second result replaces the first without comparing the
    // two.
    if (allow_deep && result.ambiguous && result.confidence < KEY_DEEP_FALLBACK_CONFIDENCE && !already_deep) {
        // Starts the report afresh, so that a harmonic_minor_rescue flag from the first pass
        // cannot lower the confidence of the second.
        if (diagnostics != nullptr) *diagnostics = ordered::OrderedJson::object();
        result = detect_pass(y, sr, beats, diagnostics, detailed, DEEP_HPSS_HOP_LENGTH, DEEP_HPSS_KERNEL_SIZE, false);
        // Written after the second pass into the object it filled. A single pass leaves the key
        // out.
        if (diagnostics != nullptr) (*diagnostics)["adaptive_deep_fallback"] = true;
    }
    return result;
}

}  // namespace

// Finds the beats once, then hands over to detect_pass. The separation sizes go through unchanged,
// because detect_pass needs the values as passed to tell whether the deep pair was already asked
// for.
KeyAnalysis _detect_key_analysis(std::span<const float> y, int sr, std::optional<double> bpm,
                                 std::optional<std::span<const float>> onset_envelope,
                                 ordered::OrderedJson* diagnostics, bool detailed_diagnostics, int hpss_hop_length,
                                 int hpss_kernel_size, bool allow_deep_fallback)
{
    // The beat grid does not depend on the separation, so both passes share it.
    const std::vector<std::int64_t> beats = _key_beat_frames(y, sr, bpm, onset_envelope);
    return detect_pass(y, sr, beats, diagnostics, detailed_diagnostics, hpss_hop_length, hpss_kernel_size,
                       allow_deep_fallback);
}

// Returns root, mode, Camelot code and confidence in that order. The first three are all strings,
// so the compiler will not catch a swap. The ambiguous flag is not part of the tuple; a caller who
// needs it can read it from the diagnostics.
std::tuple<std::string, std::string, std::string, double> detect_key(
    std::span<const float> y, int sr, std::optional<double> bpm, std::optional<std::span<const float>> onset_envelope,
    ordered::OrderedJson* diagnostics, bool detailed_diagnostics)
{
    const KeyAnalysis k = _detect_key_analysis(y, sr, bpm, onset_envelope, diagnostics, detailed_diagnostics);
    return {k.root, k.mode, k.camelot, k.confidence};
}

}  // namespace analyzer
