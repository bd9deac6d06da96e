#pragma once
// Sliding medians with mirrored edges, as used by median-filtering source separation.
//
// Edge rule ("reflect", the end sample repeated): beyond the ends the signal continues as
// its mirror image, d c b a | a b c d | d c b a, repeated as often as the window needs (so a
// window longer than the signal is still well defined).
//
// Window of `size` values for output i: inputs i − size / 2 … i + (size − 1) − size / 2
// (centred for odd sizes). The result is the value of rank size / 2 in that window, i.e. the
// exact median for odd sizes and the upper of the two middle values for even sizes. No
// arithmetic is done on the values, so the output holds input values bit for bit.
//
// NaN inputs are ordered as +infinity. All functions are reentrant.

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

// Median filter of one sequence. size >= 1; out.size() must equal in.size() (in and out may
// not overlap). Throws errors::ValueError for size < 1 or mismatched lengths.
void median_filter(std::span<const float> in, int size, std::span<float> out);

// Convenience form returning a new vector.
std::vector<float> median_filter(std::span<const float> in, int size);

// Median filter of every row of `m` along the row (for a bins × frames spectrogram: along
// time), in place.
void median_filter_rows(Matrix& m, int size);

// Median filter of every column of `m` along the column (for a bins × frames spectrogram:
// along frequency); returns a new matrix.
Matrix median_filter_columns(const Matrix& m, int size);

// Reusable sliding-median state for one window size; filtering many sequences with one
// instance avoids per-sequence allocation. Not thread-safe: one instance per thread.
class SlidingMedian {
public:
    // size >= 1; throws errors::ValueError otherwise.
    explicit SlidingMedian(int size);

    int size() const { return size_; }

    // Filters `in` into `out` (same length, not overlapping) with the edge rule above.
    void run(std::span<const float> in, std::span<float> out);

private:
    int size_;
    std::vector<float> padded_;  // the sequence with its mirrored extensions
    std::vector<float> window_;  // the current window, sorted ascending
};

}  // namespace dsp
