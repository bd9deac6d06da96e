#pragma once
// Mel scale, Mel filter banks and Mel power spectrograms.
//
// The default scale is Slaney's (Auditory Toolbox): linear below 1 kHz at 3 mel per 200/3 Hz
// step, logarithmic above (27 mel per factor 6.4); `htk` selects 2595 · log10(1 + f / 700).
// Filters are triangles between consecutive points of n_mels + 2 mel-spaced frequencies,
// with Slaney normalisation scaling each triangle to unit area (2 / bandwidth in Hz).

#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "dsp/matrix.h"
#include "dsp/stft.h"

namespace dsp {

enum class MelNorm {
    None,    // triangles peak at 1
    Slaney,  // each triangle divided by half its width in Hz: constant energy per band
};

struct MelParams {
    // Number of bands, >= 1.
    int n_mels = 128;
    // Lowest band edge in Hz, >= 0.
    double fmin = 0.0;
    // Highest band edge in Hz, > fmin; 0 means sr / 2.
    double fmax = 0.0;
    // HTK formula instead of Slaney's scale.
    bool htk = false;
    MelNorm norm = MelNorm::Slaney;
};

// Hz → mel and back on the chosen scale; defined for every f >= 0 / m >= 0.
double hz_to_mel(double hz, bool htk = false);
double mel_to_hz(double mel, bool htk = false);

// `n` frequencies in Hz evenly spaced on the mel scale from fmin to fmax inclusive (n >= 1).
std::vector<double> mel_frequencies(int n, double fmin, double fmax, bool htk = false);

// Filter bank: n_mels × (n_fft / 2 + 1) float32 weights over the FFT bins k · sr / n_fft.
// sr > 0, n_fft >= 2. Throws errors::ValueError for invalid parameters.
Matrix mel_filter_bank(double sr, int n_fft, const MelParams& params = {});

// Mel spectrogram of a power (or magnitude) spectrogram `spectrum` ((n_fft / 2 + 1) × frames):
// the filter bank applied to every frame, n_mels × frames float32.
// Throws errors::ValueError when the bin count does not fit n_fft.
Matrix mel_spectrogram(const Matrix& spectrum, double sr, int n_fft, const MelParams& params = {});

// Mel power spectrogram of samples `y` at rate `sr`: |STFT|² through the filter bank,
// computed frame by frame without storing the STFT (the powers are formed in double, within a
// few float32 ulps of stft_power). n_mels × STFT frames float32.
Matrix mel_spectrogram(std::span<const float> y, double sr, const StftParams& stft_params,
                       const MelParams& params = {});

// The same Mel power spectrogram, also handing each frame's double-precision spectrum to
// `on_frame(t, spectrum)` (as stft_for_each_frame does: n_fft / 2 + 1 values, valid only during
// the call, frames in order), so that other per-frame measures share the one transform.
Matrix mel_spectrogram(std::span<const float> y, double sr, const StftParams& stft_params, const MelParams& params,
                       const std::function<void(std::size_t, std::span<const std::complex<double>>)>& on_frame);

}  // namespace dsp
