// Tempo grid analysis: master tempo, section tempos, transition and beat-grid evidence
// combined into the track's tempo facts and its display note.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/tempo.h"
#include "base/number_text.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// Sections that agree with the master tempo this closely pull it towards their median,
// which smooths the integer-lag bias of the whole-track estimate.
constexpr double BLEND_MAX_MEDIAN_DISTANCE = 1.5;
constexpr double BLEND_MAX_MAD = 0.5;
constexpr double BLEND_MASTER_WEIGHT = 0.65;
constexpr double BLEND_MEDIAN_WEIGHT = 0.35;

// The whole-track estimate reads one lag peak of the whole envelope, and a part of the track that
// leans on another figure can pull it off the beat that every section reads. Where at least
// SECTIONS_AGREE_MIN_COUNT sections agree within SECTIONS_AGREE_MAX_SHARE of their median
// (deviation) and the master lies more than SECTIONS_APART_SHARE from it but within the blend's
// reach, the median is the tempo: a 30-second window reads a steady beat to about 0.1 %, so that
// many agreeing windows know it better than a master 0.3 % away. A master farther off reads another
// level of the beat (4/3 of it, say): the tempo estimate's question, not a blend's.
constexpr std::size_t SECTIONS_AGREE_MIN_COUNT = 4;
constexpr double SECTIONS_AGREE_MAX_SHARE = 0.0015;
constexpr double SECTIONS_APART_SHARE = 0.003;

// A section spread of 1.5 BPM (median absolute deviation) means no agreement at all.
constexpr double AGREEMENT_MAD_SCALE = 1.5;
constexpr double GRID_BEAT_WEIGHT = 0.72;
constexpr double GRID_AGREEMENT_WEIGHT = 0.28;
constexpr double GRID_CONFIDENCE_MIN = 0.15;
constexpr double GRID_CONFIDENCE_MAX = 0.99;

// A range this small is one tempo.
constexpr double STRAIGHT_MAX_RANGE = 0.1;

}  // namespace

TempoAgreement _tempo_agreement(double master, std::span<const double> local_values)
{
    TempoAgreement result;
    result.median = numeric::median(local_values);
    std::vector<double> deviations;
    deviations.reserve(local_values.size());
    for (const double v : local_values) deviations.push_back(std::abs(v - result.median));
    result.mad = numeric::median(deviations);
    result.bpm = master;
    const double apart = std::abs(master - result.median);
    if (local_values.size() >= SECTIONS_AGREE_MIN_COUNT && result.mad <= SECTIONS_AGREE_MAX_SHARE * result.median &&
        apart > SECTIONS_APART_SHARE * result.median && apart <= BLEND_MAX_MEDIAN_DISTANCE) {
        result.bpm = result.median;
    } else if (local_values.size() >= 2 && apart <= BLEND_MAX_MEDIAN_DISTANCE &&
        result.mad <= BLEND_MAX_MAD) {
        result.bpm = BLEND_MASTER_WEIGHT * master + BLEND_MEDIAN_WEIGHT * result.median;
    }
    return result;
}

TempoAnalysis _tempo_analysis_record(const TempoAgreement& agreement, const LocalTempoSections& sections,
                                     const BeatGridEvidence& beats, bool doubtful)
{
    const auto& values = sections.values;
    TempoAnalysis result;
    result.bpm = agreement.bpm;
    result.minimum = *std::min_element(values.begin(), values.end());
    result.maximum = *std::max_element(values.begin(), values.end());
    result.time_signature = beats.meter;
    const double local_agreement = numeric::clip(1.0 - agreement.mad / AGREEMENT_MAD_SCALE, 0.0, 1.0);
    const double grid = GRID_BEAT_WEIGHT * beats.confidence + GRID_AGREEMENT_WEIGHT * local_agreement;
    result.grid_confidence =
        numeric::clip(doubtful ? DOUBTFUL_GRID_SHARE * grid : grid, GRID_CONFIDENCE_MIN, GRID_CONFIDENCE_MAX);

    std::string head;
    if (const auto transition = _tempo_transition(values, sections.centers, sections.strengths)) {
        result.bpm_type = "Transition";
        result.transition_at = transition->at;
        head = "Transition BPM " + number_text::fixed(transition->first, 2) + " → " +
               number_text::fixed(transition->second, 2) + " tại " + number_text::fixed(transition->at, 1) + "s";
    } else if (result.maximum - result.minimum <= STRAIGHT_MAX_RANGE) {
        result.bpm_type = "Straight";
        head = "Straight BPM " + number_text::fixed(result.bpm, 2);
    } else {
        result.bpm_type = "Dynamic";
        head = "Dynamic BPM " + number_text::fixed(result.minimum, 2) + "–" + number_text::fixed(result.maximum, 2);
    }
    const double grid_percent = numeric::round_half_even(result.grid_confidence * 100.0);
    result.note = head + " · Grid " + number_text::fixed(grid_percent, 0) + "% · Meter " + result.time_signature;
    result.local_bpms = values;
    return result;
}

}  // namespace analyzer
