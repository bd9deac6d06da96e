#pragma once
// Energy stages of the analysis engine: the track's energy rating 1..10 with its 31
// reported components, and the per-window relative energy timeline (diagnostics only).
//
// All functions are pure: they read their arguments only and may run on any thread.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ordered.h"
#include "dsp/matrix.h"

namespace analyzer {

// The per-frame spectral series the energy stages take from the magnitude spectrogram of a
// track (2048-sample frames, hop 512, centred, zero padding): one value per frame, except the
// flux, one value per pair of consecutive frames.
struct EnergySpectrumFrames {
    std::vector<double> centroid;   // Hz
    std::vector<double> bandwidth;  // Hz
    std::vector<float> flatness;    // 0..1
    std::vector<double> low;        // power below 250 Hz
    std::vector<double> high;       // power above 4000 Hz
    std::vector<double> total;      // power over all bins
    std::vector<double> flux;       // change of the sum-normalised spectrum, Euclidean norm

    bool operator==(const EnergySpectrumFrames&) const = default;
};

// Collects EnergySpectrumFrames from blocks of consecutive magnitude frames, in time order, so
// that any transform pass that has the 2048 / 512 frames at hand (the onset spectrogram's every
// second frame) can feed it. Block boundaries do not change the result.
class EnergySpectrumBuilder {
   public:
    explicit EnergySpectrumBuilder(int sr);
    // `block`: 1025 bins × any number of frames, continuing the frames added so far.
    // Throws errors::ValueError for another bin count.
    void add_block(const dsp::Matrix& block);
    EnergySpectrumFrames finish() &&;

   private:
    int sr_;
    std::vector<double> frequencies_;
    std::vector<double> previous_;  // last sum-normalised frame so far, empty before the first
    EnergySpectrumFrames frames_;
};

// EnergySpectrumFrames of mono samples `y` at `sr` Hz from their own transform.
EnergySpectrumFrames _energy_spectrum_frames(std::span<const float> y, int sr);

// Named components in their fixed report order (key, rounded value).
using EnergyFeatures = std::vector<std::pair<std::string, double>>;

struct EnergyRating {
    int energy = 1;           // 1..10
    EnergyFeatures features;  // exactly 31 entries, rounded as reported

    bool operator==(const EnergyRating&) const = default;
};

// Energy rating of mono samples `y` at `sr` Hz. `bpm` is the master tempo, 0.0 for none;
// `onset_envelope` the energy onset envelope (one value per 512 samples). Never throws
// on degenerate input (silence, empty envelope); feature-layer failures propagate.
EnergyRating calculate_energy(std::span<const float> y, int sr, double bpm, std::span<const float> onset_envelope);

// The same rating with the spectral series already measured (from the onset spectrogram's
// transform); `spectrum` must be _energy_spectrum_frames(y, sr) or equal to it.
EnergyRating calculate_energy(std::span<const float> y, int sr, double bpm, std::span<const float> onset_envelope,
                              const EnergySpectrumFrames& spectrum);

// The measured quantities the rating combines (units as in the component report).
struct EnergyMeasures {
    double rms_db = -100.0;          // median frame RMS, dB
    double rms_p90_db = -100.0;      // 90th-percentile frame RMS, dB
    double dynamic_range_db = 0.0;   // P90 - P20 of the frame RMS in dB
    double crest_factor_db = 0.0;    // P99.9 of |y| over the median RMS, dB
    double centroid = 0.0;           // median spectral centroid, Hz
    double bandwidth = 0.0;          // median spectral bandwidth, Hz
    double bass_ratio = 0.0;         // share of power below 250 Hz
    double high_ratio = 0.0;         // share of power above 4000 Hz
    double spectral_flatness = 0.0;  // median spectral flatness
    double spectral_flux = 0.0;      // P75 of the normalised spectral flux
    double onset = 0.0;              // P75 of the onset envelope
    double onset_p95 = 0.0;          // P95 of the onset envelope
    double onset_density = 0.0;      // picked onsets per second
    double beat_periodicity = 0.0;   // 0..1
    double section_peak = 0.0;       // 0..1
    double section_contrast = 0.0;   // 0..1
    double bpm = 0.0;                // master tempo, 0.0 for none
};

// Steps from the measures to the rating: normalised terms, corrections, raw score,
// half-even rounding into 1..10 and the rounded component map.
EnergyRating _energy_rating_from_measures(const EnergyMeasures& m);

// The whole-number rating of a raw score: nearest integer (exact halves to even), 1..10.
int _energy_rating_value(double energy_score);

// Correlation of the median-centred envelope with itself one beat later, clipped to 0..1;
// 0.0 for bpm <= 0, envelopes of at most 4 values, or a beat lag not shorter than the envelope.
double _beat_periodicity(std::span<const float> onset_envelope, int sr, double bpm);

struct SectionActivity {
    double peak = 0.0;      // P85 of the section activities
    double contrast = 0.0;  // clip((P85 - P20) / 0.45)
};

// Loudness and onset activity of consecutive 8-second blocks, over the frames common to
// `rms_frame_db` and `onset_envelope` (both at the 512-sample hop).
SectionActivity _section_activity(std::span<const double> rms_frame_db, std::span<const float> onset_envelope, int sr);

// ---- Energy timeline -------------------------------------------------------------------

struct EnergyTimelineRow {
    double start_seconds = 0.0;  // 2 decimals
    double end_seconds = 0.0;    // 2 decimals
    int energy = 1;              // 1..10, relative to the track's other windows
    double rms_db = 0.0;         // 3 decimals
    double onset = 0.0;          // 3 decimals
    double low_transient = 0.0;  // 6 decimals
    double high_density = 0.0;   // 6 decimals

    bool operator==(const EnergyTimelineRow&) const = default;
};

inline constexpr double ENERGY_TIMELINE_WINDOW_SECONDS = 30.0;

// Relative energy of consecutive windows of `window_seconds`; empty when no window of at
// least 4 frames exists. Rows in time order.
std::vector<EnergyTimelineRow> _dynamic_energy_timeline(std::span<const float> y, int sr,
                                                        std::span<const float> onset_envelope,
                                                        double window_seconds = ENERGY_TIMELINE_WINDOW_SECONDS);

// The same timeline with the spectral series already measured (see calculate_energy).
std::vector<EnergyTimelineRow> _dynamic_energy_timeline(std::span<const float> y, int sr,
                                                        std::span<const float> onset_envelope,
                                                        const EnergySpectrumFrames& spectrum,
                                                        double window_seconds = ENERGY_TIMELINE_WINDOW_SECONDS);

// The rows as the diagnostics map holds them: a list of objects with the keys
// "start_seconds", "end_seconds", "energy", "rms_db", "onset", "low_transient" and
// "high_density", in that order.
ordered::OrderedJson _energy_timeline_json(const std::vector<EnergyTimelineRow>& rows);

// Per-frame series the timeline windows summarise (all at the 512-sample hop).
struct EnergyTimelineFrames {
    std::vector<double> rms;    // frame RMS
    std::vector<double> low;    // power below 250 Hz
    std::vector<double> high;   // power above 4000 Hz
    std::vector<double> total;  // total power (+1e-12)
};

// The window and scaling steps of the timeline on per-frame series; the series are cut to
// their common length with the envelope.
std::vector<EnergyTimelineRow> _energy_timeline_from_frames(const EnergyTimelineFrames& frames,
                                                            std::span<const float> onset_envelope, int sr,
                                                            double window_seconds = ENERGY_TIMELINE_WINDOW_SECONDS);

}  // namespace analyzer
