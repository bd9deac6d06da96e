#include "dsp/onset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"
#include "dsp/transpose.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// SciPy's maximum_filter1d along bands with mode "reflect" (edge value repeated: d c b a | a b c d).
Matrix band_maximum(const Matrix& s, int size)
{
    const auto bands = static_cast<std::int64_t>(s.rows);
    const std::int64_t before = size / 2;
    const std::int64_t after = size - before - 1;
    auto reflect = [bands](std::int64_t b) {
        const std::int64_t period = 2 * bands;
        std::int64_t m = b % period;
        if (m < 0) m += period;
        return m < bands ? m : period - 1 - m;
    };
    Matrix out(s.rows, s.cols);
    for (std::int64_t b = 0; b < bands; ++b) {
        float* dst = &out(static_cast<std::size_t>(b), 0);
        const auto first = s.row(static_cast<std::size_t>(reflect(b - before)));
        std::copy(first.begin(), first.end(), dst);
        for (std::int64_t j = b - before + 1; j <= b + after; ++j) {
            const auto row = s.row(static_cast<std::size_t>(reflect(j)));
            for (std::size_t t = 0; t < s.cols; ++t) dst[t] = std::max(dst[t], row[t]);
        }
    }
    return out;
}

// The value of rank k (0-based, k < n) among values[0 .. n), by quickselect with
// branch-free partitioning: the rises of one frame are in no useful order, and the branches of
// a comparison-based selection mispredict on almost every element. `scratch` holds 3n floats;
// `values` is left unchanged.
float select_rank(const float* values, std::size_t n, std::size_t k, float* scratch)
{
    float* const buffers[3] = {scratch, scratch + n, scratch + 2 * n};
    const float* src = values;
    int src_buffer = -1;  // which buffer holds src (-1: the caller's values)
    for (;;) {
        if (n <= 8) {
            float small[8] = {};
            for (std::size_t i = 0; i < n; ++i) {
                // Insertion into the sorted prefix.
                std::size_t j = i;
                for (; j > 0 && small[j - 1] > src[i]; --j) small[j] = small[j - 1];
                small[j] = src[i];
            }
            return small[k];
        }
        const float a = src[0];
        const float b = src[n / 2];
        const float c = src[n - 1];
        const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));  // median of three
        const int lo = src_buffer == 0 ? 1 : 0;
        const int hi = src_buffer == 2 ? 1 : (src_buffer == 1 ? 2 : (lo == 0 ? 1 : 2));
        float* below = buffers[lo];
        float* above = buffers[hi];
        std::size_t n_below = 0;
        std::size_t n_above = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = src[i];
            below[n_below] = v;
            n_below += v < pivot ? 1 : 0;
            above[n_above] = v;
            n_above += v > pivot ? 1 : 0;
        }
        if (k < n_below) {
            src = below;
            src_buffer = lo;
            n = n_below;
        } else if (k >= n - n_above) {
            k -= n - n_above;
            src = above;
            src_buffer = hi;
            n = n_above;
        } else {
            return pivot;  // rank k lies among the values equal to the pivot
        }
    }
}

// Median of non-negative values (the mean of the two middle ones for an even count, in
// float32). Most rises are exactly zero, so the zeros are counted out first and only the
// positive values take part in the selection.
float median_of_rises(std::span<float> values, std::vector<float>& scratch)
{
    const std::size_t n = values.size();
    const std::size_t upper_rank = n / 2;  // 0-based rank of the upper middle value
    std::size_t positives = 0;
    for (std::size_t i = 0; i < n; ++i) {
        values[positives] = values[i];
        positives += values[i] > 0.0f ? 1 : 0;
    }
    const std::size_t zeros = n - positives;
    const float upper = upper_rank < zeros ? 0.0f : select_rank(values.data(), positives, upper_rank - zeros, scratch.data());
    if (n % 2 == 1) return upper;
    // The lower middle value is the upper one unless exactly upper_rank values lie below it,
    // in which case it is the largest of those.
    if (upper_rank - 1 < zeros) return (0.0f + upper) / 2.0f;
    std::size_t count_below = zeros;
    float largest_below = 0.0f;
    for (std::size_t i = 0; i < positives; ++i) {
        const float v = values[i];
        const bool is_below = v < upper;
        count_below += is_below ? 1 : 0;
        largest_below = is_below ? std::max(largest_below, v) : largest_below;
    }
    const float lower = count_below == upper_rank ? largest_below : upper;
    return (lower + upper) / 2.0f;  // float32 mean of the two middle values
}

// max(0, cur[j · step] − prev[j · step]) for j < count, into out[j]: one band's rises over a
// block of frames, contiguous so the loop vectorises.
ZELVAR_VECTOR_CLONES void band_rises(const float* cur, const float* prev, std::size_t step, std::size_t count,
                                     float* out)
{
    if (step == 1) {
        for (std::size_t j = 0; j < count; ++j) {
            const float d = cur[j] - prev[j];
            out[j] = d > 0.0f ? d : 0.0f;
        }
        return;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const float d = cur[j * step] - prev[j * step];
        out[j] = d > 0.0f ? d : 0.0f;
    }
}

// transpose_block in this file's vector clones.
ZELVAR_VECTOR_CLONES void transpose_rows(const float* __restrict src, std::size_t src_stride, float* __restrict dst,
                                         std::size_t dst_stride, std::size_t rows, std::size_t cols)
{
    transpose_block(src, src_stride, dst, dst_stride, rows, cols);
}

// Python's float floor division a // b (used by the reference for its frame conversions).
double py_floordiv(double a, double b)
{
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
}

}  // namespace

std::vector<float> onset_strength(const Matrix& s, const OnsetStrengthParams& params)
{
    if (params.lag < 1) throw errors::ValueError("lag must be a positive integer, got " + std::to_string(params.lag));
    if (params.max_size < 1)
        throw errors::ValueError("max_size must be a positive integer, got " + std::to_string(params.max_size));
    if (params.n_fft < 1 || params.hop_length < 1) throw errors::ValueError("n_fft and hop_length must be positive");
    if (s.rows == 0) throw errors::ValueError("onset strength of a spectrogram without bands");
    if (params.frame_step < 1)
        throw errors::ValueError("frame_step must be a positive integer, got " + std::to_string(params.frame_step));

    const auto lag = static_cast<std::size_t>(params.lag);
    const auto step = static_cast<std::size_t>(params.frame_step);
    const std::size_t frames = (s.cols + step - 1) / step;  // frames 0, step, 2·step, ...
    Matrix filtered;
    if (params.max_size > 1) filtered = band_maximum(s, params.max_size);
    const Matrix& ref = params.max_size > 1 ? filtered : s;

    std::size_t delay = lag;
    if (params.center) delay += static_cast<std::size_t>(params.n_fft / (2 * params.hop_length));
    const std::size_t rises = frames > lag ? frames - lag : 0;
    std::vector<float> env(delay + rises, 0.0f);

    // Rises are gathered for blocks of frames with row-wise (contiguous) reads, then each
    // frame's column is aggregated: reading a bands × frames array column by column touches a
    // different page for every band.
    constexpr std::size_t kBlock = 64;
    const std::size_t bands = s.rows;
    std::vector<float> by_band(bands * kBlock);
    std::vector<float> block(kBlock * bands);
    std::vector<float> scratch(3 * bands);
    for (std::size_t j0 = 0; j0 < rises; j0 += kBlock) {
        const std::size_t count = std::min(kBlock, rises - j0);
        for (std::size_t b = 0; b < bands; ++b)
            band_rises(&s(b, (j0 + lag) * step), &ref(b, j0 * step), step, count, &by_band[b * kBlock]);
        transpose_rows(by_band.data(), kBlock, block.data(), bands, bands, count);
        for (std::size_t j = 0; j < count; ++j) {
            const std::span<float> column(block.data() + j * bands, bands);
            float value = 0.0f;
            if (params.aggregate == OnsetAggregate::Median) {
                value = median_of_rises(column, scratch);
            } else {
                double sum = 0.0;
                for (float v : column) sum += v;
                value = static_cast<float>(sum / static_cast<double>(bands));
            }
            env[delay + j0 + j] = value;
        }
    }
    if (params.detrend) {
        // High-pass y[n] = x[n] − x[n−1] + 0.99 y[n−1] from rest, over the delayed envelope.
        double prev_x = 0.0;
        double prev_y = 0.0;
        for (float& v : env) {
            const double x = v;
            const double y = x - prev_x + 0.99 * prev_y;
            prev_x = x;
            prev_y = y;
            v = static_cast<float>(y);
        }
    }
    if (params.center) env.resize(frames);
    return env;
}

std::vector<std::int64_t> peak_pick(std::span<const float> x, const PeakPickParams& p)
{
    if (p.pre_max < 0) throw errors::ValueError("pre_max must be non-negative");
    if (p.pre_avg < 0) throw errors::ValueError("pre_avg must be non-negative");
    if (p.post_max < 1) throw errors::ValueError("post_max must be positive");
    if (p.post_avg < 1) throw errors::ValueError("post_avg must be positive");
    if (!(p.delta >= 0.0)) throw errors::ValueError("delta must be non-negative");
    if (p.wait < 0) throw errors::ValueError("wait must be non-negative");
    const auto n = static_cast<std::int64_t>(x.size());
    if (n == 0) return {};

    // Local maximum over x[i − pre_max .. i + post_max − 1], outside the signal counting as its
    // minimum (SciPy's maximum_filter1d, constant mode, with the origin the reference uses).
    const float lowest = *std::min_element(x.begin(), x.end());
    const std::int64_t max_size = p.pre_max + p.post_max;
    const auto max_origin = static_cast<std::int64_t>(std::ceil(0.5 * (p.pre_max - p.post_max)));
    const std::int64_t max_before = max_size / 2 + max_origin;
    const std::int64_t max_after = max_size - max_size / 2 - 1 - max_origin;

    // Moving average: SciPy's uniform_filter1d with nearest-edge extension and its running
    // double sum, then the windows that cross either end recomputed as truncated means.
    const std::int64_t avg_size = p.pre_avg + p.post_avg;
    const auto avg_origin = static_cast<std::int64_t>(std::ceil(0.5 * (p.pre_avg - p.post_avg)));
    const std::int64_t avg_before = avg_size / 2 + avg_origin;
    auto nearest = [&](std::int64_t j) { return static_cast<double>(x[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, n - 1))]); };
    std::vector<float> mov_avg(x.size());
    {
        const double size = static_cast<double>(avg_size);
        double acc = 0.0;
        for (std::int64_t k = 0; k < avg_size; ++k) acc += nearest(k - avg_before);
        acc /= size;
        mov_avg[0] = static_cast<float>(acc);
        for (std::int64_t i = 1; i < n; ++i) {
            acc += (nearest(i - avg_before + avg_size - 1) - nearest(i - avg_before - 1)) / size;
            mov_avg[static_cast<std::size_t>(i)] = static_cast<float>(acc);
        }
    }
    auto truncated_mean = [&](std::int64_t i) {
        const std::int64_t start = std::max<std::int64_t>(0, i - p.pre_avg);
        const std::int64_t stop = std::min<std::int64_t>(n, i + p.post_avg);
        double sum = 0.0;
        for (std::int64_t j = start; j < stop; ++j) sum += x[static_cast<std::size_t>(j)];
        return static_cast<float>(sum / static_cast<double>(stop - start));
    };
    for (std::int64_t i = 0; i < p.pre_avg && i < n; ++i) mov_avg[static_cast<std::size_t>(i)] = truncated_mean(i);
    for (std::int64_t i = std::max<std::int64_t>(0, n - p.post_avg); i < n; ++i)
        mov_avg[static_cast<std::size_t>(i)] = truncated_mean(i);

    const auto delta = static_cast<float>(p.delta);
    std::vector<std::int64_t> peaks;
    std::int64_t last = std::numeric_limits<std::int64_t>::min() / 2;
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = x[static_cast<std::size_t>(i)];
        if (v == 0.0f) continue;
        float local_max = lowest;
        for (std::int64_t j = i - max_before; j <= i + max_after; ++j)
            local_max = std::max(local_max, (j >= 0 && j < n) ? x[static_cast<std::size_t>(j)] : lowest);
        if (v != local_max) continue;
        // The threshold is formed in float32, as the reference adds delta to its float32 average.
        if (!(v >= mov_avg[static_cast<std::size_t>(i)] + delta)) continue;
        if (i > last + p.wait) {
            peaks.push_back(i);
            last = i;
        }
    }
    return peaks;
}

PeakPickParams onset_peak_params(double sr, int hop_length)
{
    if (!(sr > 0.0) || hop_length < 1) throw errors::ValueError("sample rate and hop length must be positive");
    const double hop = hop_length;
    // Window lengths of the reference's large-scale parameter search, in seconds.
    constexpr double kMaxWindowSeconds = 0.03;
    constexpr double kAverageWindowSeconds = 0.10;
    constexpr double kWaitSeconds = 0.03;
    constexpr double kDelta = 0.07;
    PeakPickParams p;
    p.pre_max = static_cast<int>(py_floordiv(kMaxWindowSeconds * sr, hop));
    p.post_max = static_cast<int>(py_floordiv(0.0 * sr, hop) + 1);
    p.pre_avg = static_cast<int>(py_floordiv(kAverageWindowSeconds * sr, hop));
    p.post_avg = static_cast<int>(py_floordiv(kAverageWindowSeconds * sr, hop) + 1);
    p.wait = static_cast<int>(py_floordiv(kWaitSeconds * sr, hop));
    p.delta = kDelta;
    return p;
}

std::vector<std::int64_t> onset_detect(std::span<const float> onset_envelope, const OnsetDetectParams& params)
{
    const PeakPickParams peaks = params.peaks ? *params.peaks : onset_peak_params(params.sr, params.hop_length);
    if (onset_envelope.empty()) return {};
    std::vector<float> env(onset_envelope.begin(), onset_envelope.end());
    for (float v : env)
        if (!std::isfinite(v)) return {};
    if (params.normalize) {
        const float lo = *std::min_element(env.begin(), env.end());
        for (float& v : env) v -= lo;
        const float hi = *std::max_element(env.begin(), env.end());
        const float scale = hi + std::numeric_limits<float>::min();
        for (float& v : env) v /= scale;
    }
    if (std::all_of(env.begin(), env.end(), [](float v) { return v == 0.0f; })) return {};
    return peak_pick(env, peaks);
}

}  // namespace dsp
