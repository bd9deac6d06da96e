#pragma once
// Constant-Q transform by the multirate method (Schörkhuber & Klapuri 2010), as the reference
// feature library's cqt computes it (gamma 0, Hann-windowed wavelet filters, L1-normalised):
//
// - Bin k has centre frequency fmin · 2^(tuning / bpo) · 2^(k / bpo) and filter length
//   Q · sr / f_k with Q = filter_scale / alpha, alpha = (r² − 1) / (r² + 1), r = 2^(1 / bpo).
// - The top octave is filtered at the input rate; then the signal is halved in rate with
//   libsoxr's high-quality recipe (scaled by √2) and the hop halved, for each lower octave,
//   as long as the hop stays whole. Each octave's filters are applied in the frequency domain
//   (FFT of the filter, sparsified to drop the smallest 1 % of its L1 mass) to a rectangular-
//   window STFT of the signal at that rate, centred frames, zero padding.
// - With `scale`, every bin is divided by √(its filter length at the input rate).
// - The result has one column per hop of the input (1 + ⌊N / hop⌋ for N samples, the
//   smallest count over the octaves).

#include <optional>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

// Frequency of C1 in Hz (MIDI note 24 at A4 = 440 Hz), about 32.70 Hz.
double note_c1_hz();

struct CqtParams {
    // Samples between columns at the input rate; >= 1. The octaves below the top one run at
    // half the rate per octave while the hop stays even.
    int hop_length = 512;
    // Lowest bin's frequency in Hz before the tuning shift; 0 selects C1.
    double fmin = 0.0;
    // Number of bins; >= 1. The top bin's filter must stay below the Nyquist frequency.
    int n_bins = 84;
    // Bins per octave; >= 1.
    int bins_per_octave = 12;
    // Tuning deviation in fractions of a bin, shifting every bin; empty: estimated from the
    // signal (estimate_tuning with this bins_per_octave).
    std::optional<double> tuning = 0.0;
    // Filter length factor; > 0 (smaller: shorter filters, finer time resolution).
    double filter_scale = 1.0;
    // Fraction of each filter's L1 mass that may be dropped from its spectrum; in [0, 1).
    double sparsity = 0.01;
    // Divide each bin by the square root of its filter length.
    bool scale = true;
};

// Centre frequencies (Hz) of n_bins bins from fmin at bins_per_octave.
std::vector<double> cqt_frequencies(int n_bins, double fmin, int bins_per_octave);

// Complex constant-Q transform of `y` at sample rate `sr` (> 0): n_bins × columns, complex64.
// Throws errors::ValueError for invalid parameters, a top filter above the Nyquist frequency
// or a signal too short for the early rate reduction. An empty signal gives one column of 0.
ComplexMatrix cqt(std::span<const float> y, double sr, const CqtParams& params = {});

// |cqt(y)| (float32).
Matrix cqt_magnitude(std::span<const float> y, double sr, const CqtParams& params = {});

// The signal at half the rate through libsoxr's high-quality recipe, ⌈N / 2⌉ samples, scaled by
// √2 (the rate reduction between two octaves of the transform).
std::vector<float> halve_rate(std::span<const float> y);

}  // namespace dsp
