#pragma once
// Frame-level features: RMS level of the samples and spectral shape descriptors of a
// magnitude spectrogram.
//
// The spectral features take a magnitude spectrogram S ((n_fft / 2 + 1) bins × frames, e.g.
// stft_magnitude) and return one value per frame. Bin k lies at k · sr / n_fft Hz with
// n_fft = 2 · (bins − 1).

#include <span>
#include <vector>

#include "dsp/matrix.h"
#include "dsp/stft.h"

namespace dsp {

struct RmsParams {
    int frame_length = 2048;            // samples per frame, >= 1
    int hop_length = 512;               // samples between frames, >= 1
    bool center = true;                 // frames centred on t · hop (signal extended by frame_length / 2)
    PadMode pad_mode = PadMode::Constant;
};

// Per frame √(mean of the squared samples); 1 + ⌊N / hop⌋ values when centred (even frame
// length), 1 + ⌊(N − frame_length) / hop⌋ otherwise. Throws errors::ValueError for invalid
// parameters or an uncentred signal shorter than one frame.
std::vector<float> rms(std::span<const float> y, const RmsParams& params = {});

// Per frame the magnitude-weighted mean bin frequency in Hz (weights S / Σ S; an all-zero
// frame gives 0). sr > 0; S needs at least 2 bins.
std::vector<double> spectral_centroid(const Matrix& magnitude, double sr);

// Per frame (Σ w_k |f_k − centroid|^p)^(1/p) in Hz with the centroid's weights; p > 0.
std::vector<double> spectral_bandwidth(const Matrix& magnitude, double sr, double p = 2.0);

// Per frame the geometric mean over the arithmetic mean of max(S^power, amin), in 0..1
// (an all-zero frame gives 1). power > 0, amin > 0. float32 as in the reference.
std::vector<float> spectral_flatness(const Matrix& magnitude, double power = 2.0, double amin = 1e-10);

// Centroid, bandwidth (p = 2) and flatness (power 2, amin 1e-10) of one spectrogram, equal to
// the three calls above with those arguments but sharing their per-frame sums.
struct SpectralShape {
    std::vector<double> centroid;   // Hz
    std::vector<double> bandwidth;  // Hz
    std::vector<float> flatness;    // 0..1

    bool operator==(const SpectralShape&) const = default;
};
SpectralShape spectral_shape(const Matrix& magnitude, double sr);

}  // namespace dsp
