// Beat tracking at the master tempo for the beat-grid evidence, and the tempo grid
// analysis that ties the tempo stages together.
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "dsp/beat.h"

namespace analyzer {

BeatGridEvidence _beatgrid_evidence(std::span<const float> onset, int sr, double bpm)
{
    // The tracker needs a real tempo; a tempo we could not measure has no grid.
    if (!std::isfinite(bpm) || bpm <= 0.0) return {};
    dsp::BeatTrackParams params;
    params.sr = sr;
    params.hop_length = TEMPO_HOP_LENGTH;
    params.bpm = bpm;
    // Every tracked beat counts, weak intro and outro beats included.
    params.trim = false;
    const dsp::BeatTrackResult tracked = dsp::beat_track(onset, params);
    return _beatgrid_from_beats(tracked.beats, onset, sr, bpm);
}

TempoAnalysis analyze_tempo_grid(std::span<const float> onset, int sr, std::span<const float> low_onset)
{
    const TempoReading master = _tempo_reading(onset, sr);
    const LatticeSections sections =
        _one_lattice_sections(onset, sr, _local_tempo_sections(onset, sr, master.bpm), master.bpm, low_onset);
    // The lattice check may hand back the tempo the groove plays where the master read an intro's
    // grouping.
    const TempoReading groove = sections.master.value_or(master);
    const TempoAgreement agreement = _tempo_agreement(groove.bpm, sections.sections.values);
    const BeatGridEvidence beats = _beatgrid_evidence(onset, sr, agreement.bpm);
    return _tempo_analysis_record(agreement, sections.sections, beats,
                                  master.doubtful || groove.doubtful || sections.doubtful);
}

}  // namespace analyzer
