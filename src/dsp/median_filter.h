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
// arithmetic is done on the values: every output is one of the inputs.
//
// NaN inputs are ordered (and returned) as +infinity, so a stray NaN cannot corrupt the
// window. All functions are reentrant.

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

// The index that position i (any integer) of a sequence of n >= 1 values reads under the edge
// rule above: i itself inside, its mirror image beyond the ends.
std::size_t mirrored_index(std::ptrdiff_t i, std::size_t n);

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

// Sliding medians of many sequences side by side, one per lane, whose windows move on
// together one position at a time. A row is `lanes` values: one position of every sequence.
// The caller gives the rows of the first window, then the row that leaves and the row that
// enters at each step, and so decides the edge rule itself. Every step is a few passes over
// contiguous lanes, so it vectorises across the sequences (bins of a frame, frames of a
// batch). Values are ordered as above (NaN as +infinity), and every median is one of the
// inputs: the results equal median_filter's on each sequence. Not thread-safe: one instance
// per thread.
class LaneMedians {
public:
    // lanes >= 1, size >= 1; throws errors::ValueError otherwise.
    LaneMedians(std::size_t lanes, int size);

    std::size_t lanes() const { return lanes_; }
    int size() const { return size_; }

    // Fills the window with `size` rows (each `lanes` values), in any order.
    // Throws errors::ValueError when the number of rows is not `size`.
    void start(std::span<const float* const> rows);

    // Moves every window on by one position: `leaving` holds values given to the window
    // before (by start() or as an entering row) and still in it; `entering` the new ones.
    void step(const float* leaving, const float* entering);

    // The median (rank size / 2) of every lane's current window; valid until the next call.
    std::span<const float> medians() const { return {medians_.data(), lanes_}; }

private:
    std::size_t lanes_;
    int size_;
    // The lanes in groups of eight (the last one filled up with +infinity): per group, size
    // rows of eight values, each lane sorted ascending, so that a group's window is one
    // contiguous run that a step walks down once.
    std::vector<float> window_;
    std::vector<float> medians_;
    std::vector<float> lane_;  // start's one lane, sorted
};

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
