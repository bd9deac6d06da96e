#pragma once
// Spectral-peak pitch tracking and tuning estimation, as the reference feature library's
// piptrack, pitch_tuning and estimate_tuning compute them.
//
// Tuning is the deviation of the signal's pitches from the equal-tempered grid based on
// A4 = 440 Hz, in fractions of one bin of a `bins_per_octave` grid, in [−0.5, 0.5).

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "dsp/matrix.h"

namespace dsp {

struct PiptrackParams {
    // Transform length for a signal input (ignored for a spectrogram input, whose n_fft is
    // 2 · (rows − 1)); even, >= 2.
    int n_fft = 2048;
    // Samples between frames for a signal input; 0 selects n_fft / 4.
    int hop_length = 0;
    // Frequency range searched for peaks, Hz: fmin <= f < fmax (fmax capped at sr / 2).
    double fmin = 150.0;
    double fmax = 4000.0;
    // A peak must exceed threshold × the frame's largest value; in [0, 1].
    double threshold = 0.1;
};

// Per-bin, per-frame pitch (Hz) and magnitude of the spectral peaks; both bins × frames,
// 0 where a bin holds no peak.
struct PitchTrack {
    Matrix pitches;
    Matrix magnitudes;
};

// Pitch track of the magnitude STFT of `y` (periodic Hann, centred frames, zero padding).
// sr > 0. Throws errors::ValueError for invalid parameters.
PitchTrack piptrack(std::span<const float> y, double sr, const PiptrackParams& params = {});

// Pitch track of a given non-negative spectrogram S (bins × frames, bins >= 2), used as it
// is (a power spectrogram is not converted to magnitudes).
PitchTrack piptrack(const Matrix& spectrogram, double sr, const PiptrackParams& params = {});

struct TuningParams {
    // Histogram resolution in fractions of a bin; in (0, 1].
    double resolution = 0.01;
    // Bins per octave of the grid the deviation is measured against; >= 1.
    int bins_per_octave = 12;
    // Pitch tracking settings (defaults: 150–4000 Hz, threshold 0.1, n_fft 2048, hop 512).
    PiptrackParams piptrack{};
};

// Tuning of a set of frequencies (Hz; values <= 0 are ignored): the left edge of the most
// populated bin of a histogram of the deviations over ceil(1 / resolution) equal bins
// spanning [−0.5, 0.5]. No positive frequency gives 0.0.
double pitch_tuning(std::span<const float> frequencies, double resolution = 0.01, int bins_per_octave = 12);

// Tuning of the signal `y`: pitch_tuning of the tracked peaks whose magnitude is at least the
// median magnitude of all tracked peaks.
double estimate_tuning(std::span<const float> y, double sr, const TuningParams& params = {});

// The same for a given spectrogram (bins × frames), e.g. a power spectrogram.
double estimate_tuning(const Matrix& spectrogram, double sr, const TuningParams& params = {});

// estimate_tuning of a spectrogram handed over frame by frame, so that a long one need not be
// held whole: after the frames of S in order, tuning() equals estimate_tuning(S, sr, params).
// One object per thread.
class FrameTuning {
public:
    // bins >= 2 values per frame; throws errors::ValueError for invalid parameters.
    FrameTuning(std::size_t bins, double sr, const TuningParams& params = {});
    ~FrameTuning();
    FrameTuning(const FrameTuning&) = delete;
    FrameTuning& operator=(const FrameTuning&) = delete;
    FrameTuning(FrameTuning&&) noexcept;
    FrameTuning& operator=(FrameTuning&&) noexcept;

    // One frame of `bins` values (a column of S); throws errors::ValueError for another size.
    void add(std::span<const float> frame);
    double tuning() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dsp
