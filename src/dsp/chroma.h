#pragma once
// Chroma features (12 pitch classes, row 0 = C unless stated) as the reference feature library
// computes them: from a constant-Q transform (chroma_cqt), its CENS variant (chroma_cens), and
// from a power spectrogram through a Gaussian chroma filter bank (chroma_stft).
// All chromas are n_chroma × frames, float32.

#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "dsp/matrix.h"
#include "dsp/stft.h"

namespace dsp {

// Per-frame (per-column) normalisation.
enum class ChromaNorm {
    None,
    Max,  // divide by the largest magnitude (the infinity norm)
    L1,   // divide by the sum of magnitudes
    L2,   // divide by the Euclidean length
};

// Divides every column by its norm, computed in double; columns whose norm is below the
// smallest normal float32 are left unchanged.
void normalize_columns(Matrix& m, ChromaNorm norm);

// Folding matrix from constant-Q bins to chroma classes (n_chroma × n_input, 0/1 entries):
// each class collects the bins_per_octave / n_chroma bins centred on it in every octave, the
// classes aligned so that the first row is C (base_c) or A. fmin is the frequency of the first
// constant-Q bin (0 selects C1). bins_per_octave must be a multiple of n_chroma.
// Throws errors::ValueError otherwise.
Matrix cq_to_chroma(int n_input, int bins_per_octave = 12, int n_chroma = 12, double fmin = 0.0, bool base_c = true);

struct ChromaFilterParams {
    // Number of chroma classes; >= 1.
    int n_chroma = 12;
    // Tuning deviation from A440 in fractions of a chroma bin.
    double tuning = 0.0;
    // Centre (in octaves above A0 = 27.5 Hz) and Gaussian half-width (octaves) of the octave
    // weighting; no width: all octaves weigh the same.
    double ctroct = 5.0;
    std::optional<double> octwidth = 2.0;
    // Normalisation of each frequency bin's weights over the classes (applied before the octave
    // weighting).
    ChromaNorm norm = ChromaNorm::L2;
    // First row is C (else A).
    bool base_c = true;
};

// Chroma filter bank for an n_fft-point transform at sample rate sr: n_chroma × (n_fft/2 + 1),
// Gaussian bumps around each class centre in every octave.
// Throws errors::ValueError for sr <= 0, n_fft < 2 or n_chroma < 1.
Matrix chroma_filter_bank(double sr, int n_fft, const ChromaFilterParams& params = {});

struct ChromaStftParams {
    // Number of chroma classes; >= 1.
    int n_chroma = 12;
    // Tuning in fractions of a chroma bin; empty: estimated from the given spectrogram
    // (estimate_tuning with n_chroma bins per octave).
    std::optional<double> tuning;
    // Octave weighting and alignment of the filter bank (see ChromaFilterParams).
    double ctroct = 5.0;
    std::optional<double> octwidth = 2.0;
    bool base_c = true;
    // Per-frame normalisation of the result.
    ChromaNorm norm = ChromaNorm::Max;
};

// Chroma of a power spectrogram (bins × frames, n_fft = 2 · (bins − 1)) at sample rate sr.
// Throws errors::ValueError for fewer than 2 bins or invalid parameters.
Matrix chroma_stft(const Matrix& power_spectrogram, double sr, const ChromaStftParams& params = {});

// A band of a spectrogram's bins: those with min_hz <= centre frequency <= max_hz.
struct FrequencyBand {
    double min_hz = 0.0;
    double max_hz = std::numeric_limits<double>::infinity();
};

// chroma_stft of the power spectrogram of `y` (stft_power(y, stft)) with every bin outside
// the band set to 0, for each of `bands` (one result per band, in order). Two passes of the
// transform (the tunings from the first, the chromas from the second), so the spectrogram is
// never held whole; each result equals chroma_stft of the stored, band-limited spectrogram.
// Throws errors::ValueError for invalid parameters, as stft_power and chroma_stft do.
std::vector<Matrix> chroma_stft_bands(std::span<const float> y, double sr, const StftParams& stft,
                                      const ChromaStftParams& params, std::span<const FrequencyBand> bands);

struct ChromaCqtParams {
    // Samples between frames; >= 1.
    int hop_length = 512;
    // Frequency of the first constant-Q bin before tuning, Hz; 0 selects C1.
    double fmin = 0.0;
    // Tuning in fractions of a constant-Q bin; empty: estimated from the signal.
    std::optional<double> tuning;
    int n_chroma = 12;
    int n_octaves = 7;
    // Constant-Q resolution; a multiple of n_chroma.
    int bins_per_octave = 36;
    // Chroma values below this are set to 0 before normalising.
    float threshold = 0.0f;
    // Per-frame normalisation of the result.
    ChromaNorm norm = ChromaNorm::Max;
};

// Constant-Q chroma of `y`: the magnitude CQT (n_octaves · bins_per_octave bins from fmin,
// filter defaults of CqtParams) folded onto the classes, thresholded and normalised.
// Throws errors::ValueError for invalid parameters.
Matrix chroma_cqt(std::span<const float> y, double sr, const ChromaCqtParams& params = {});

// The same from a magnitude CQT computed beforehand (rows = constant-Q bins); only fmin,
// n_chroma, bins_per_octave, threshold and norm are used.
Matrix chroma_from_cqt(const Matrix& cqt_magnitude, const ChromaCqtParams& params = {});

struct ChromaCensParams {
    // Constant-Q settings (its norm and threshold are not used: CENS normalises itself).
    ChromaCqtParams cqt{};
    // Length in frames of the Hann smoothing window; 0 disables smoothing.
    int win_len_smooth = 41;
    // Final per-frame normalisation.
    ChromaNorm norm = ChromaNorm::L2;
};

// Chroma energy normalised statistics of `y`: the unnormalised constant-Q chroma divided per
// frame by its sum, each value quantised to 0.25 for each of the steps 0.4, 0.2, 0.1 and 0.05
// that it exceeds, smoothed along time with a Hann window of win_len_smooth + 2 points whose
// end points are zero (normalised to sum 1, zeros beyond the signal), then normalised.
Matrix chroma_cens(std::span<const float> y, double sr, const ChromaCensParams& params = {});

// The same from a magnitude CQT computed beforehand.
Matrix chroma_cens_from_cqt(const Matrix& cqt_magnitude, const ChromaCensParams& params = {});

}  // namespace dsp
