#pragma once
// Global tempo estimation and dynamic-programming beat tracking (Ellis 2007) over an onset
// strength envelope, plus the autocorrelation they rest on.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dsp {

struct TempoParams {
    double sr = 22050;        // sample rate of the audio behind the envelope, Hz, > 0
    int hop_length = 512;     // samples per envelope frame, >= 1
    double start_bpm = 120;   // centre of the log-normal tempo prior, BPM, > 0
    double std_bpm = 1.0;     // width of the prior in octaves, > 0
    double ac_size = 8.0;     // autocorrelation window in seconds (⌊ac_size · sr / hop⌋ frames), > 0
    std::optional<double> max_tempo = 320.0;  // tempos at or above this are excluded, BPM; no value: no limit
};

// Tempo in BPM from the mean of the frame-wise autocorrelation tempogram (centred windows of
// ⌊ac_size · sr / hop⌋ frames with a periodic Hann window, linear ramps to zero beyond the
// ends, each frame's autocorrelation scaled to peak 1), weighted by the log-normal prior
// exp(−½ (log2(bpm / start_bpm) / std_bpm)²): the lag k maximising log1p(10⁶ · tg[k]) + log
// prior gives 60 · sr / (hop · k). Throws errors::ValueError for invalid parameters.
double tempo(std::span<const float> onset_envelope, const TempoParams& params = {});

// BPM of each autocorrelation lag: +∞ for lag 0, then 60 · sr / (hop · k) for k = 1..n_bins − 1.
std::vector<double> tempo_frequencies(int n_bins, double sr, int hop_length);

struct BeatTrackParams {
    double sr = 22050;           // Hz, > 0
    int hop_length = 512;        // samples per envelope frame, >= 1
    // Tempo to track at, BPM (finite, > 0). No value: estimated with tempo() from start_bpm.
    std::optional<double> bpm;
    double start_bpm = 120;      // prior centre for the own estimate, BPM, > 0
    double tightness = 100;      // how strongly beat spacing keeps to the period, > 0
    bool trim = true;            // drop leading/trailing beats weaker than half the RMS of the beat envelope
};

struct BeatTrackResult {
    double tempo = 0.0;                // the tempo tracked at, BPM (0 when the envelope is all zero)
    std::vector<std::int64_t> beats;   // beat positions as frame indices, ascending

    bool operator==(const BeatTrackResult&) const = default;
};

// Beats of an onset envelope: the envelope divided by its standard deviation, smoothed with a
// Gaussian of the beat period, then the best path of beats about one period apart (with a
// log-squared penalty on deviations) by dynamic programming, backtracked from the last strong
// local maximum of the cumulative score. Frames at the very start and end whose smoothed
// score does not exceed the trim threshold (0 without `trim`) are never beats. An all-zero
// envelope gives tempo 0 and no beats. Throws errors::ValueError for a bpm that is not a
// finite positive number and for other invalid parameters.
BeatTrackResult beat_track(std::span<const float> onset_envelope, const BeatTrackParams& params = {});

// Autocorrelation r[k] = Σ_n x[n] · x[n + k] for k = 0 .. max_size − 1 (max_size <= x.size();
// no value: x.size()), computed through the FFT in double precision.
std::vector<double> autocorrelate(std::span<const double> x, std::optional<std::size_t> max_size = std::nullopt);

}  // namespace dsp
