// Energy rating from measured loudness, brightness, onset, rhythm and section facts:
// a bounded base mix plus named corrections, rounded half-even into 1..10.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/energy.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

double clip01(double v)
{
    return numeric::clip(v, 0.0, 1.0);
}

// Section blocks of about 8 s; shorter tails than 4 frames say nothing.
constexpr double SECTION_SECONDS = 8.0;
constexpr long SECTION_MIN_BLOCK = 8;
constexpr long SECTION_MIN_FRAMES = 4;
constexpr int ENERGY_HOP = 512;

constexpr double ENERGY_MIN = 1.0;
constexpr double ENERGY_MAX = 10.0;

}  // namespace

double _beat_periodicity(std::span<const float> onset_envelope, int sr, double bpm)
{
    const auto n = static_cast<long>(onset_envelope.size());
    if (n <= 4 || !(bpm > 0.0)) return 0.0;
    const long beat_lag =
        std::max(1L, static_cast<long>(numeric::round_half_even(static_cast<double>(sr) * 60.0 / (ENERGY_HOP * bpm))));
    if (beat_lag >= n) return 0.0;
    const double centre = numeric::median(onset_envelope);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (long i = 0; i + beat_lag < n; ++i) {
        const double a = static_cast<double>(onset_envelope[i]) - centre;
        const double b = static_cast<double>(onset_envelope[i + beat_lag]) - centre;
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    const double denominator = std::sqrt(aa * bb);
    if (!(denominator > 1e-12)) return 0.0;
    return clip01(ab / denominator);
}

SectionActivity _section_activity(std::span<const double> rms_frame_db, std::span<const float> onset_envelope, int sr)
{
    const std::size_t common = std::min(rms_frame_db.size(), onset_envelope.size());
    SectionActivity result;
    if (common == 0) return result;
    const auto section_frames = static_cast<std::size_t>(
        std::max(SECTION_MIN_BLOCK, static_cast<long>(numeric::round_half_even(SECTION_SECONDS * sr / ENERGY_HOP))));

    // The onset scale is the loud end of this track's own onsets, so busy and sparse
    // tracks both spread over 0..1.
    const double onset_scale = std::max(numeric::percentile(onset_envelope.first(common), 90.0), 1e-9);
    std::vector<double> activity(common);
    for (std::size_t i = 0; i < common; ++i) {
        // -38 dB is quiet, -10 dB is loud for a frame of mastered music.
        const double rms_norm = clip01((rms_frame_db[i] + 38.0) / 28.0);
        const double onset_norm = clip01(static_cast<double>(onset_envelope[i]) / onset_scale);
        activity[i] = 0.45 * rms_norm + 0.55 * onset_norm;
    }
    std::vector<double> sections;
    for (std::size_t start = 0; start < common; start += section_frames) {
        const std::size_t stop = std::min(common, start + section_frames);
        if (stop - start < static_cast<std::size_t>(SECTION_MIN_FRAMES)) continue;
        sections.push_back(numeric::mean(std::span<const double>(activity).subspan(start, stop - start)));
    }
    if (sections.empty()) return result;
    result.peak = numeric::percentile(sections, 85.0);
    const double floor = numeric::percentile(sections, 20.0);
    // A swing of 0.45 in activity between quiet and busy sections is a full contrast.
    result.contrast = clip01((result.peak - floor) / 0.45);
    return result;
}

int _energy_rating_value(double energy_score)
{
    return static_cast<int>(numeric::clip(numeric::round_half_even(energy_score), ENERGY_MIN, ENERGY_MAX));
}

EnergyRating _energy_rating_from_measures(const EnergyMeasures& m)
{
    // Normalised terms, each 0..1. The ranges are where the reference library of club
    // tracks spreads: -38..-10 dB median loudness, -12..-2 dB loud passages, 0..5 kHz
    // centroid, 0..3.5 onset units, 0..0.42 flux, 70..180 BPM.
    const double loudness_norm = clip01((m.rms_db + 38.0) / 28.0);
    const double drive_norm = clip01((m.rms_p90_db + 12.0) / 10.0);
    const double brightness_norm = clip01(m.centroid / 5000.0);
    const double activity_norm = clip01(m.onset / 3.5);
    const double transient_norm = clip01(m.spectral_flux / 0.42);
    // Onset density only counts when something moves: picked peaks of a static pad are noise.
    const double motion_gate = clip01(2.5 * activity_norm + 2.0 * transient_norm + 0.6 * brightness_norm);
    const double rhythm_density_norm = clip01(m.onset_density / 3.5) * motion_gate;
    const double bass_activity_norm = clip01((m.bass_ratio - 0.35) / 0.55);
    const double tempo_norm = clip01((m.bpm - 70.0) / 110.0);
    // Fast and bright (drum and bass, hard techno) reads higher than loudness alone says.
    const double speed_drive = clip01((m.bpm - 135.0) / 10.0) * clip01((m.centroid - 2400.0) / 600.0);
    // Loud material with strong onsets.
    const double sustained_lift = clip01((m.rms_db + 11.0) / 2.0) * clip01((m.onset - 0.6) / 0.4);
    // Quiet material whose loud passages are quiet too.
    const double quiet_low_drive = clip01((-m.rms_db - 11.0) / 3.0) * clip01((-m.rms_p90_db - 7.0) / 3.0);
    const double sustained_groove = clip01((8.4 - m.onset_p95) / 1.2);
    const double bright_drive = clip01((m.high_ratio - 0.022) / 0.004);
    const double dense_bass =
        std::min(clip01((m.bass_ratio - 0.8) / 0.04), clip01((m.spectral_flatness - 0.004) / 0.004));
    const double arrangement_lift = std::max({sustained_groove, bright_drive, dense_bass});
    // Sparse, static, dark material (ambient, drones).
    const double low_motion_penalty = clip01((0.18 - m.onset) / 0.18) * clip01((0.03 - m.spectral_flux) / 0.03) *
                                      clip01((800.0 - m.centroid) / 650.0);

    const double combined =
        0.3 * loudness_norm + 0.3 * drive_norm + 0.15 * brightness_norm + 0.15 * activity_norm + 0.1 * tempo_norm;
    const double onset_sustain_ratio = m.onset / std::max(m.onset_p95, 1e-6);
    const double onset_sustain_norm = clip01((onset_sustain_ratio - 0.04) / 0.1);
    const double section_consensus =
        clip01(0.45 * m.section_contrast + 0.35 * onset_sustain_norm + 0.2 * m.beat_periodicity);
    const double section_adjustment = 1.5 * (section_consensus - 0.5);
    const double rhythmic_drive =
        clip01(0.4 * activity_norm + 0.3 * transient_norm + 0.2 * rhythm_density_norm + 0.1 * m.beat_periodicity);
    // Quiet but clearly rhythmic material (a soft house mix) is not low energy.
    const double quiet_rhythm_rescue = 2.5 * clip01((-m.rms_db - 14.0) / 12.0) * rhythmic_drive;

    double energy_score = 0.5;
    energy_score += 9.0 * combined;
    energy_score += 1.1 * speed_drive;
    energy_score += 0.8 * sustained_lift;
    energy_score -= 0.8 * quiet_low_drive;
    energy_score += 0.65 * arrangement_lift;
    energy_score += section_adjustment;
    energy_score += quiet_rhythm_rescue;
    energy_score -= 2.0 * low_motion_penalty;

    EnergyRating result;
    result.energy = _energy_rating_value(energy_score);
    const auto r = [](double v, int decimals) { return numeric::round_to(v, decimals); };
    result.features = {
        {"energy_score", r(energy_score, 3)},
        {"rms_db", r(m.rms_db, 3)},
        {"rms_p90_db", r(m.rms_p90_db, 3)},
        {"spectral_centroid", r(m.centroid, 3)},
        {"onset_activity", r(m.onset, 3)},
        {"onset_p95", r(m.onset_p95, 3)},
        {"bass_ratio", r(m.bass_ratio, 6)},
        {"high_ratio", r(m.high_ratio, 6)},
        {"spectral_flatness", r(m.spectral_flatness, 6)},
        {"dynamic_range_db", r(m.dynamic_range_db, 3)},
        {"crest_factor_db", r(m.crest_factor_db, 3)},
        {"spectral_bandwidth", r(m.bandwidth, 3)},
        {"onset_density", r(m.onset_density, 4)},
        {"spectral_flux", r(m.spectral_flux, 6)},
        {"beat_periodicity", r(m.beat_periodicity, 4)},
        {"onset_sustain_ratio", r(onset_sustain_ratio, 6)},
        {"rhythm_density", r(rhythm_density_norm, 3)},
        {"transient", r(transient_norm, 3)},
        {"bass_activity", r(bass_activity_norm, 3)},
        {"section_peak", r(m.section_peak, 3)},
        {"section_contrast", r(m.section_contrast, 3)},
        {"speed_drive", r(speed_drive, 3)},
        {"sustained_lift", r(sustained_lift, 3)},
        {"quiet_low_drive", r(quiet_low_drive, 3)},
        {"arrangement_lift", r(arrangement_lift, 3)},
        {"motion_gate", r(motion_gate, 3)},
        {"low_motion_penalty", r(low_motion_penalty, 3)},
        {"section_consensus", r(section_consensus, 3)},
        {"section_adjustment", r(section_adjustment, 3)},
        {"rhythmic_drive", r(rhythmic_drive, 3)},
        {"quiet_rhythm_rescue", r(quiet_rhythm_rescue, 3)},
    };
    return result;
}

}  // namespace analyzer
