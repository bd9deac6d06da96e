#include "dsp/median_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

void check_size(int size) {
    if (size < 1) {
        throw errors::ValueError("median filter size must be at least 1, got " + std::to_string(size));
    }
}

// NaN sorts as +infinity, so the window stays totally ordered.
float orderable(float v) { return std::isnan(v) ? std::numeric_limits<float>::infinity() : v; }

}  // namespace

std::size_t mirrored_index(std::ptrdiff_t i, std::size_t n) {
    // The extension has period 2n.
    const auto period = static_cast<std::ptrdiff_t>(2 * n);
    std::ptrdiff_t k = i % period;
    if (k < 0) k += period;
    if (k >= static_cast<std::ptrdiff_t>(n)) k = period - 1 - k;
    return static_cast<std::size_t>(k);
}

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
        padded_[j] = orderable(in[inside ? static_cast<std::size_t>(pos) : mirrored_index(pos, n)]);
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

// One step of every lane's sorted window, in one pass and without branches. Per lane, with w
// the window, x the leaving and e the entering value,
//   d[j] = w[j] < x ? w[j] : w[j + 1]  (j < k − 1),  d[k − 1] = +inf
// is the window without x (its first occurrence: every value before it is smaller), and
//   w'[0] = d[0] < e ? d[0] : e,  w'[j] = d[j] < e ? d[j] : (d[j − 1] < e ? e : d[j − 1])
// merges e in before the first larger-or-equal value. w'[j] needs only w[j], w[j + 1] and
// d[j − 1], so the window is rewritten in place from the bottom up, `carry` holding d[j − 1]
// of every lane. Rows are `stride` values apart; both loads come before the selection, so
// that it needs no branch.
template <std::size_t Chunk>
inline void slide_chunk(float* __restrict w, float* __restrict carry, const float* __restrict lv,
                        const float* __restrict en, std::size_t k, std::size_t count, std::size_t stride)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::size_t n = Chunk > 0 ? Chunk : count;
    if (k == 1) {
        for (std::size_t l = 0; l < n; ++l) w[l] = en[l];
        return;
    }
    for (std::size_t l = 0; l < n; ++l) {
        const float c = w[l];
        const float next = w[stride + l];
        const float d = c < lv[l] ? c : next;
        w[l] = d < en[l] ? d : en[l];
        carry[l] = d;
    }
    for (std::size_t j = 1; j + 1 < k; ++j) {
        float* __restrict row = w + j * stride;
        const float* __restrict below = row + stride;
        for (std::size_t l = 0; l < n; ++l) {
            const float c = row[l];
            const float next = below[l];
            const float p = carry[l];
            const float d = c < lv[l] ? c : next;
            const float above = p < en[l] ? en[l] : p;
            row[l] = d < en[l] ? d : above;
            carry[l] = d;
        }
    }
    float* __restrict last = w + (k - 1) * stride;
    for (std::size_t l = 0; l < n; ++l) {
        const float p = carry[l];
        const float above = p < en[l] ? en[l] : p;
        last[l] = inf < en[l] ? inf : above;
    }
}

// Lanes worked through per pass, so that the carried values stay in the first-level cache.
constexpr std::size_t kLaneChunk = 256;

ZELVAR_VECTOR_CLONES void slide_lanes(float* __restrict window, float* __restrict carry, const float* __restrict leave,
                                      const float* __restrict enter, std::size_t k, std::size_t lanes,
                                      std::size_t stride)
{
    for (std::size_t first = 0; first < lanes; first += kLaneChunk) {
        const std::size_t count = std::min(kLaneChunk, lanes - first);
        slide_chunk<0>(window + first, carry, leave + first, enter + first, k, count, stride);
    }
}

// slide_lanes for exactly kFixedLanes lanes, rows packed: with the lane count known the
// passes over the window need no loop setup, which otherwise costs more than the few
// vectors of a narrow window (frames of a batch).
constexpr std::size_t kFixedLanes = 16;

ZELVAR_VECTOR_CLONES void slide_fixed_lanes(float* __restrict w, float* __restrict carry, const float* __restrict lv,
                                            const float* __restrict en, std::size_t k)
{
    slide_chunk<kFixedLanes>(w, carry, lv, en, k, kFixedLanes, kFixedLanes);
}

// NaN as +infinity, for a whole row.
ZELVAR_VECTOR_CLONES void orderable_row(const float* __restrict in, float* __restrict out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const float v = in[i];
        out[i] = v != v ? std::numeric_limits<float>::infinity() : v;
    }
}

// Rows filtered side by side per block: the block is laid out position-major with its
// mirrored extensions, one lane per row.
constexpr std::size_t kRowBlock = 16;

}  // namespace

LaneMedians::LaneMedians(std::size_t lanes, int size) : lanes_(lanes), size_(size)
{
    check_size(size);
    if (lanes < 1) throw errors::ValueError("lane medians need at least one lane");
    const auto k = static_cast<std::size_t>(size);
    window_.resize(k * lanes);
    carry_.resize(lanes);
    leave_.resize(lanes);
    enter_.resize(lanes);
    lane_.resize(k);
}

void LaneMedians::start(std::span<const float* const> rows)
{
    const auto k = static_cast<std::size_t>(size_);
    if (rows.size() != k) throw errors::ValueError("lane medians start with one row per window position");
    for (std::size_t l = 0; l < lanes_; ++l) {
        for (std::size_t j = 0; j < k; ++j) lane_[j] = orderable(rows[j][l]);
        std::sort(lane_.begin(), lane_.end());
        for (std::size_t j = 0; j < k; ++j) window_[j * lanes_ + l] = lane_[j];
    }
}

void LaneMedians::step(const float* leaving, const float* entering)
{
    orderable_row(leaving, leave_.data(), lanes_);
    orderable_row(entering, enter_.data(), lanes_);
    if (lanes_ == kFixedLanes) {
        slide_fixed_lanes(window_.data(), carry_.data(), leave_.data(), enter_.data(), static_cast<std::size_t>(size_));
        return;
    }
    slide_lanes(window_.data(), carry_.data(), leave_.data(), enter_.data(), static_cast<std::size_t>(size_), lanes_,
                lanes_);
}

void median_filter_rows(Matrix& m, int size) {
    check_size(size);
    if (m.cols == 0 || m.rows == 0) return;
    const std::size_t n = m.cols;
    const auto k = static_cast<std::size_t>(size);
    const std::ptrdiff_t before = size / 2;
    std::vector<float> padded;
    std::vector<const float*> first_rows(k);
    for (std::size_t r = 0; r < m.rows; r += kRowBlock) {
        const std::size_t lanes = std::min(kRowBlock, m.rows - r);
        // padded[j · lanes + l]: row r + l at position j − before, mirrored beyond the ends.
        padded.resize((n + k - 1) * lanes);
        for (std::size_t l = 0; l < lanes; ++l) {
            const auto row = m.row(r + l);
            for (std::size_t j = 0; j < n + k - 1; ++j) {
                const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(j) - before;
                const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(n);
                padded[j * lanes + l] = row[inside ? static_cast<std::size_t>(pos) : mirrored_index(pos, n)];
            }
        }
        LaneMedians medians(lanes, size);
        for (std::size_t j = 0; j < k; ++j) first_rows[j] = padded.data() + j * lanes;
        medians.start(first_rows);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) medians.step(padded.data() + (i - 1) * lanes, padded.data() + (i + k - 1) * lanes);
            const std::span<const float> out = medians.medians();
            for (std::size_t l = 0; l < lanes; ++l) m(r + l, i) = out[l];
        }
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
