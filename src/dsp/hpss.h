#pragma once
// Harmonic/percussive separation by median filtering (Fitzgerald 2010, with the soft masks
// and separation margin of Driedger et al. 2014), as the reference feature library's
// decompose.hpss / effects.harmonic compute it:
//
//   D = STFT(y) (periodic Hann window of n_fft, centred frames, zero padding), S = |D|
//   H = median of S over kernel_size frames along time, P = over kernel_size bins along
//       frequency, both with mirrored edges (end value repeated; see median_filter.h)
//   mask_H = H^p / (H^p + (margin · P)^p), 0 where both H and margin · P are below the
//       smallest normal float
//   harmonic = iSTFT(mask_H · D) to the input's length.
//
// The transform runs once and no full-size intermediate is kept: only the frames of one
// median window (and a batch) are held while each frame is masked and inverted.

#include <cstddef>
#include <span>
#include <vector>

namespace dsp {

struct HpssParams {
    // Median-filter length in frames (time) and in bins (frequency); >= 1.
    int kernel_size = 31;
    // Exponent of the soft mask; > 0 and finite.
    double power = 2.0;
    // Separation margin: the harmonic mask compares H with margin · P; >= 1.
    double margin = 1.0;
    // Transform length in samples; even, >= 2.
    int n_fft = 2048;
    // Samples between frames; >= 1. 0 selects n_fft / 4.
    int hop_length = 0;
};

// Harmonic part of the mono signal `y`, same length as `y` (float32).
// Throws errors::ValueError for invalid parameters. An empty input gives an empty output.
std::vector<float> harmonic(std::span<const float> y, const HpssParams& params = {});

}  // namespace dsp
