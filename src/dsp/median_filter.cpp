#include "dsp/median_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Lanes per group: one AVX2 vector of floats (two SSE ones in the baseline build).
constexpr std::size_t kGroup = 8;
typedef float Lanes __attribute__((vector_size(kGroup * sizeof(float))));

// One step of every group's sorted windows, without branches; `leave` and `enter` hold
// `groups` · kGroup values. Per lane, with w the window, x the leaving and e the entering
// value,
//   d[j] = w[j] < x ? w[j] : w[j + 1]  (j < k − 1),  d[k − 1] = +inf
// is the window without x (its first occurrence: every value before it is smaller), and
//   w'[0] = d[0] < e ? d[0] : e,  w'[j] = d[j] < e ? d[j] : (d[j − 1] < e ? e : d[j − 1])
// merges e in before the first larger-or-equal value. As d is sorted (d[j − 1] <= d[j]), the
// second form is d[j] < a ? d[j] : a with a = (d[j − 1] < e ? e : d[j − 1]), the same value
// and bits in every case, so both selections are a minimum and a maximum. w'[j] needs only
// w[j], w[j + 1] and d[j − 1]: a group's window is rewritten in place from the bottom up in
// one walk down its rows, the row read ahead and d[j − 1] held in registers. Each group's
// new row k / 2 goes to `medians`.
ZELVAR_VECTOR_CLONES void slide_groups(float* __restrict window, float* __restrict medians,
                                       const float* __restrict leave, const float* __restrict enter, std::size_t k,
                                       std::size_t groups)
{
    const Lanes inf = Lanes{} + std::numeric_limits<float>::infinity();
    const std::size_t rank = k / 2;
    for (std::size_t g = 0; g < groups; ++g) {
        float* __restrict w = window + g * k * kGroup;
        Lanes x;
        Lanes e;
        std::memcpy(&x, leave + g * kGroup, sizeof x);
        std::memcpy(&e, enter + g * kGroup, sizeof e);
        // NaN as +infinity.
        x = x != x ? inf : x;
        e = e != e ? inf : e;
        if (k == 1) {
            std::memcpy(w, &e, sizeof e);
        } else {
            Lanes c;
            Lanes next;
            std::memcpy(&c, w, sizeof c);
            std::memcpy(&next, w + kGroup, sizeof next);
            Lanes d = c < x ? c : next;
            Lanes merged = d < e ? d : e;
            std::memcpy(w, &merged, sizeof merged);
            Lanes carry = d;
            // Two rows per turn, so that the rows read ahead need no register copies.
            std::size_t j = 1;
            for (; j + 2 < k; j += 2) {
                Lanes after;
                std::memcpy(&after, w + (j + 1) * kGroup, sizeof after);
                d = next < x ? next : after;
                Lanes above = carry < e ? e : carry;
                merged = d < above ? d : above;
                std::memcpy(w + j * kGroup, &merged, sizeof merged);
                carry = d;
                std::memcpy(&next, w + (j + 2) * kGroup, sizeof next);
                d = after < x ? after : next;
                above = carry < e ? e : carry;
                merged = d < above ? d : above;
                std::memcpy(w + (j + 1) * kGroup, &merged, sizeof merged);
                carry = d;
            }
            for (; j + 1 < k; ++j) {
                c = next;
                std::memcpy(&next, w + (j + 1) * kGroup, sizeof next);
                d = c < x ? c : next;
                const Lanes above = carry < e ? e : carry;
                merged = d < above ? d : above;
                std::memcpy(w + j * kGroup, &merged, sizeof merged);
                carry = d;
            }
            // d[k − 1] = +inf is never below e.
            merged = carry < e ? e : carry;
            std::memcpy(w + (k - 1) * kGroup, &merged, sizeof merged);
        }
        std::memcpy(medians + g * kGroup, w + rank * kGroup, sizeof(Lanes));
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
    const std::size_t padded = (lanes + kGroup - 1) / kGroup * kGroup;
    // The lanes beyond `lanes` hold +infinity, leave it and take it again.
    window_.assign(k * padded, std::numeric_limits<float>::infinity());
    medians_.assign(padded, std::numeric_limits<float>::infinity());
    lane_.resize(k);
}

void LaneMedians::start(std::span<const float* const> rows)
{
    const auto k = static_cast<std::size_t>(size_);
    if (rows.size() != k) throw errors::ValueError("lane medians start with one row per window position");
    for (std::size_t l = 0; l < lanes_; ++l) {
        for (std::size_t j = 0; j < k; ++j) lane_[j] = orderable(rows[j][l]);
        std::sort(lane_.begin(), lane_.end());
        float* group = window_.data() + (l / kGroup) * k * kGroup + l % kGroup;
        for (std::size_t j = 0; j < k; ++j) group[j * kGroup] = lane_[j];
        medians_[l] = lane_[k / 2];
    }
}

void LaneMedians::step(const float* leaving, const float* entering)
{
    const auto k = static_cast<std::size_t>(size_);
    const std::size_t whole = lanes_ / kGroup;
    slide_groups(window_.data(), medians_.data(), leaving, entering, k, whole);
    const std::size_t rest = lanes_ - whole * kGroup;
    if (rest == 0) return;
    // The last, partial group through copies filled up with +infinity.
    float leave[kGroup];
    float enter[kGroup];
    std::fill(leave, leave + kGroup, std::numeric_limits<float>::infinity());
    std::fill(enter, enter + kGroup, std::numeric_limits<float>::infinity());
    std::copy(leaving + whole * kGroup, leaving + lanes_, leave);
    std::copy(entering + whole * kGroup, entering + lanes_, enter);
    slide_groups(window_.data() + whole * k * kGroup, medians_.data() + whole * kGroup, leave, enter, k, 1);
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
