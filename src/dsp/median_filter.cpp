#include "dsp/median_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace dsp {

namespace {

void check_size(int size) {
    if (size < 1) {
        throw errors::ValueError("median filter size must be at least 1, got " + std::to_string(size));
    }
}

// Index into a sequence of n values extended by mirroring with the end sample repeated;
// the extension has period 2n.
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) {
    const auto period = static_cast<std::ptrdiff_t>(2 * n);
    std::ptrdiff_t k = i % period;
    if (k < 0) k += period;
    if (k >= static_cast<std::ptrdiff_t>(n)) k = period - 1 - k;
    return static_cast<std::size_t>(k);
}

// NaN sorts as +infinity, so the window stays totally ordered.
float orderable(float v) { return std::isnan(v) ? std::numeric_limits<float>::infinity() : v; }

}  // namespace

SlidingMedian::SlidingMedian(int size) : size_(size) {
    check_size(size);
    window_.resize(static_cast<std::size_t>(size));
}

void SlidingMedian::run(std::span<const float> in, std::span<float> out) {
    if (in.size() != out.size()) {
        throw errors::ValueError("median filter output length differs from its input");
    }
    const std::size_t n = in.size();
    if (n == 0) return;
    const auto k = static_cast<std::size_t>(size_);
    const std::ptrdiff_t before = size_ / 2;
    const std::size_t rank = k / 2;

    // padded_[j] is the input at position j − before, mirrored beyond the ends.
    padded_.resize(n + k - 1);
    for (std::size_t j = 0; j < padded_.size(); ++j) {
        const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(j) - before;
        const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(n);
        padded_[j] = orderable(in[inside ? static_cast<std::size_t>(pos) : reflect_index(pos, n)]);
    }

    float* w = window_.data();
    std::copy(padded_.begin(), padded_.begin() + static_cast<std::ptrdiff_t>(k), w);
    std::sort(w, w + k);
    out[0] = w[rank];
    for (std::size_t i = 1; i < n; ++i) {
        const float leaving = padded_[i - 1];
        const float entering = padded_[i + k - 1];
        if (leaving != entering) {
            // Replace the leaving value by the entering one and move it to its sorted place;
            // only the values between the two positions shift.
            std::size_t p = static_cast<std::size_t>(std::lower_bound(w, w + k, leaving) - w);
            if (entering > leaving) {
                while (p + 1 < k && w[p + 1] < entering) {
                    w[p] = w[p + 1];
                    ++p;
                }
            } else {
                while (p > 0 && w[p - 1] > entering) {
                    w[p] = w[p - 1];
                    --p;
                }
            }
            w[p] = entering;
        }
        out[i] = w[rank];
    }
}

void median_filter(std::span<const float> in, int size, std::span<float> out) {
    SlidingMedian filter(size);
    filter.run(in, out);
}

std::vector<float> median_filter(std::span<const float> in, int size) {
    std::vector<float> out(in.size());
    median_filter(in, size, out);
    return out;
}

namespace {

// Sequences filtered side by side; the per-lane loops below compile to vector instructions.
constexpr std::size_t kLanes = 8;

// One lane-parallel step of removing the leaving value from a sorted window.
inline void drop_step(float* __restrict out, const float* __restrict cur, const float* __restrict next,
                      const float* __restrict leave) {
    // Both candidates are loaded unconditionally so that the selection needs no branch.
    float c[kLanes];
    float nx[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        c[l] = cur[l];
        nx[l] = next[l];
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = c[l] < leave[l] ? c[l] : nx[l];
}

// One lane-parallel step of inserting the entering value into a sorted window.
inline void insert_step(float* __restrict out, const float* __restrict cur, const float* __restrict prev,
                        const float* __restrict enter) {
    float above[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) above[l] = prev[l] < enter[l] ? enter[l] : prev[l];
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = cur[l] < enter[l] ? cur[l] : above[l];
}

inline void insert_first_step(float* __restrict out, const float* __restrict cur, const float* __restrict enter) {
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = cur[l] < enter[l] ? cur[l] : enter[l];
}

// Filters kLanes rows of `m` (starting at `first`) at once. Each lane keeps its own sorted
// window; one step removes the leaving value and inserts the entering one without branches:
// first the window without the leaving value (its first occurrence: every value before it is
// smaller), then the entering value merged in before the first larger-or-equal value.
void filter_row_block(Matrix& m, std::size_t first, int size, std::vector<float>& padded, std::vector<float>& window,
                      std::vector<float>& spare) {
    const std::size_t n = m.cols;
    const auto k = static_cast<std::size_t>(size);
    const std::ptrdiff_t before = size / 2;
    const std::size_t rank = k / 2;

    padded.resize((n + k - 1) * kLanes);
    for (std::size_t l = 0; l < kLanes; ++l) {
        const auto row = m.row(first + l);
        for (std::size_t j = 0; j < n + k - 1; ++j) {
            const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(j) - before;
            const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(n);
            padded[j * kLanes + l] = orderable(row[inside ? static_cast<std::size_t>(pos) : reflect_index(pos, n)]);
        }
    }

    window.resize(k * kLanes);
    spare.resize((k + 1) * kLanes);
    std::vector<float> lane(k);
    for (std::size_t l = 0; l < kLanes; ++l) {
        for (std::size_t j = 0; j < k; ++j) lane[j] = padded[j * kLanes + l];
        std::sort(lane.begin(), lane.end());
        for (std::size_t j = 0; j < k; ++j) window[j * kLanes + l] = lane[j];
    }
    for (std::size_t l = 0; l < kLanes; ++l) m(first + l, 0) = window[rank * kLanes + l];

    float* __restrict w = window.data();
    float* __restrict d = spare.data();
    const float inf = std::numeric_limits<float>::infinity();
    float leave[kLanes];
    float enter[kLanes];
    for (std::size_t i = 1; i < n; ++i) {
        std::copy_n(padded.data() + (i - 1) * kLanes, kLanes, leave);
        std::copy_n(padded.data() + (i + k - 1) * kLanes, kLanes, enter);
        // d = window without the leaving value (k − 1 values, then +inf).
        for (std::size_t j = 0; j + 1 < k; ++j) drop_step(d + j * kLanes, w + j * kLanes, w + (j + 1) * kLanes, leave);
        for (std::size_t l = 0; l < kLanes; ++l) d[(k - 1) * kLanes + l] = inf;
        // window = d with the entering value inserted.
        insert_first_step(w, d, enter);
        for (std::size_t j = 1; j < k; ++j) insert_step(w + j * kLanes, d + j * kLanes, d + (j - 1) * kLanes, enter);
        for (std::size_t l = 0; l < kLanes; ++l) m(first + l, i) = w[rank * kLanes + l];
    }
}

}  // namespace

void median_filter_rows(Matrix& m, int size) {
    check_size(size);
    if (m.cols == 0) return;
    std::size_t r = 0;
    if (size > 1) {
        std::vector<float> padded;
        std::vector<float> window;
        std::vector<float> spare;
        for (; r + kLanes <= m.rows; r += kLanes) filter_row_block(m, r, size, padded, window, spare);
    }
    SlidingMedian filter(size);
    std::vector<float> row(m.cols);
    for (; r < m.rows; ++r) {
        auto target = m.row(r);
        std::copy(target.begin(), target.end(), row.begin());
        filter.run(row, target);
    }
}

Matrix median_filter_columns(const Matrix& m, int size) {
    SlidingMedian filter(size);
    Matrix result(m.rows, m.cols);
    std::vector<float> column(m.rows);
    std::vector<float> filtered(m.rows);
    for (std::size_t c = 0; c < m.cols; ++c) {
        for (std::size_t r = 0; r < m.rows; ++r) column[r] = m(r, c);
        filter.run(column, filtered);
        for (std::size_t r = 0; r < m.rows; ++r) result(r, c) = filtered[r];
    }
    return result;
}

}  // namespace dsp
