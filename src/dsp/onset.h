#pragma once
// Onset strength envelopes and onset peak picking.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

// How the per-band rises of one frame are combined.
enum class OnsetAggregate {
    Mean,
    Median,  // the mean of the two middle values for an even band count
};

struct OnsetStrengthParams {
    // Frames between the compared spectra, >= 1.
    int lag = 1;
    // Width in bands of the maximum filter applied along frequency to the reference spectrum
    // (SciPy's maximum_filter1d, reflected edges), >= 1; 1 compares with the spectrum itself.
    int max_size = 1;
    // Transform length and hop the spectrogram was made with (>= 1); with `center` the
    // envelope is delayed by ⌊n_fft / (2 · hop_length)⌋ frames beyond the lag, which aligns
    // it with centred frames (lag 1, 2048 / 256: 5 leading zeros; 2048 / 512: 3).
    int n_fft = 2048;
    int hop_length = 512;
    bool center = true;
    OnsetAggregate aggregate = OnsetAggregate::Mean;
    // High-pass the envelope with y[n] = x[n] − x[n−1] + 0.99 · y[n−1].
    bool detrend = false;
    // Use only the spectrogram's frames 0, step, 2·step, ... (>= 1), as if it had been made
    // with step times the hop: step 2 gives the hop-512 envelope of a hop-256 spectrogram
    // without copying it. hop_length is the hop of the frames used.
    int frame_step = 1;
};

// Onset strength of a spectrogram in dB (bands × frames, e.g. power_to_db of a Mel
// spectrogram): per frame j ≥ lag the aggregate over bands of max(0, S[b, j] − ref[b, j − lag]),
// preceded by `lag` zeros (plus ⌊n_fft / (2 · hop)⌋ more when centred) and cut to the frame
// count. float32, one value per frame used (⌈frames / frame_step⌉). Throws errors::ValueError
// for invalid parameters.
std::vector<float> onset_strength(const Matrix& spectrogram_db, const OnsetStrengthParams& params = {});

// Peak-picking thresholds in frames (see peak_pick).
struct PeakPickParams {
    int pre_max = 1;      // frames before n in the local-maximum window, >= 0
    int post_max = 1;     // frames from n on in the local-maximum window, >= 1
    int pre_avg = 4;      // frames before n in the moving-average window, >= 0
    int post_avg = 5;     // frames from n on in the moving-average window, >= 1
    double delta = 0.07;  // margin above the moving average a peak must reach
    int wait = 1;         // frames to skip after a peak, >= 0
};

// Frames n where x[n] is the maximum of x[n − pre_max .. n + post_max − 1] (x > 0),
// x[n] >= mean(x[n − pre_avg .. n + post_avg − 1]) + delta (windows truncated at the ends),
// and n lies more than `wait` frames after the previous peak; in ascending order.
// Throws errors::ValueError for out-of-range parameters.
std::vector<std::int64_t> peak_pick(std::span<const float> x, const PeakPickParams& params);

// The default onset thresholds for an envelope at `sr` / `hop_length`: 30 ms before the
// maximum, 100 ms either side of the average, a 30 ms wait and delta 0.07, each converted to
// whole frames (⌊seconds · sr / hop⌋, +1 for the post windows). At 22050 Hz and hop 512:
// 1, 1, 4, 5, 0.07, 1.
PeakPickParams onset_peak_params(double sr, int hop_length);

struct OnsetDetectParams {
    double sr = 22050;                     // Hz, > 0
    int hop_length = 512;                  // samples per envelope frame, >= 1
    bool normalize = true;                 // scale the envelope to 0..1 (minimum subtracted, divided by the maximum)
    std::optional<PeakPickParams> peaks;   // no value: onset_peak_params(sr, hop_length)
};

// Onset frames of an onset strength envelope (no backtracking): normalised, then peak-picked.
// An envelope without any non-zero value, or with a non-finite one, has no onsets.
std::vector<std::int64_t> onset_detect(std::span<const float> onset_envelope, const OnsetDetectParams& params = {});

}  // namespace dsp
