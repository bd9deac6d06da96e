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

void median_filter_rows(Matrix& m, int size) {
    SlidingMedian filter(size);
    std::vector<float> row(m.cols);
    for (std::size_t r = 0; r < m.rows; ++r) {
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
