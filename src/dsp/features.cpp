#include "dsp/features.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/errors.h"
#include "dsp/fast_log.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

void check_spectrum(const Matrix& s, double sr)
{
    if (s.rows < 2) throw errors::ValueError("spectrogram needs at least 2 frequency bins");
    if (!(sr > 0.0)) throw errors::ValueError("sample rate must be positive");
}

// The per-bin loops below run once per frame and bin of every spectrogram, hence their
// vector clones.

// Column sums of |S| in double, as the reference normalises; a column summing to less than
// the smallest normal float is left unnormalised (divided by 1), so a silent frame gives 0.
ZELVAR_VECTOR_CLONES std::vector<double> column_sums(const Matrix& s)
{
    std::vector<double> sums(s.cols, 0.0);
    for (std::size_t k = 0; k < s.rows; ++k) {
        const auto row = s.row(k);
        for (std::size_t t = 0; t < s.cols; ++t) sums[t] += std::abs(static_cast<double>(row[t]));
    }
    const double tiny = std::numeric_limits<float>::min();
    for (double& v : sums)
        if (v < tiny) v = 1.0;
    return sums;
}

// Frames of one RMS group (see rms).
constexpr std::size_t kRmsGroup = 8;

// out[i] = y[i]² formed in float32 and widened, as rms sums them.
ZELVAR_VECTOR_CLONES void widened_squares(const float* __restrict y, double* __restrict out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const float sq = y[i] * y[i];
        out[i] = sq;
    }
}

// Natural logarithm rounded to float32, for the flatness loop (see ln_positive).
inline float ln_positive_float(float x) { return static_cast<float>(ln_positive(x)); }

// Whether every value is finite (at most the largest float): the logarithm series only
// holds for those, once they are floored at a positive normal amin.
ZELVAR_VECTOR_CLONES bool all_finite(const Matrix& s)
{
    // Counted rather than and-ed, so that the loop vectorises; NaN fails the comparison too.
    std::size_t outside = 0;
    const float* v = s.data.data();
    for (std::size_t i = 0; i < s.data.size(); ++i) outside += std::fabs(v[i]) <= std::numeric_limits<float>::max() ? 0 : 1;
    return outside == 0;
}

// Σ log max(amin, S²) and Σ max(amin, S²) per frame, for finite S and a normal amin.
ZELVAR_VECTOR_CLONES void squared_flatness_sums(const Matrix& magnitude, float amin_f, double* log_sum, double* lin_sum)
{
    for (std::size_t k = 0; k < magnitude.rows; ++k) {
        const auto row = magnitude.row(k);
        for (std::size_t t = 0; t < magnitude.cols; ++t) {
            const float v = row[t];
            const float x = std::max(amin_f, v * v);
            log_sum[t] += ln_positive_float(x);
            lin_sum[t] += x;
        }
    }
}

ZELVAR_VECTOR_CLONES std::vector<double> centroid_from_sums(const Matrix& magnitude, const std::vector<double>& freq,
                                                            const std::vector<double>& sums)
{
    std::vector<double> centroid(magnitude.cols, 0.0);
    for (std::size_t k = 0; k < magnitude.rows; ++k) {
        const auto row = magnitude.row(k);
        for (std::size_t t = 0; t < magnitude.cols; ++t) {
            const auto w = static_cast<float>(row[t] / sums[t]);
            centroid[t] += freq[k] * w;
        }
    }
    return centroid;
}

ZELVAR_VECTOR_CLONES std::vector<double> bandwidth_from_centroid(const Matrix& magnitude,
                                                                 const std::vector<double>& freq,
                                                                 const std::vector<double>& sums,
                                                                 const std::vector<double>& centroid, double p)
{
    std::vector<double> acc(magnitude.cols, 0.0);
    for (std::size_t k = 0; k < magnitude.rows; ++k) {
        const auto row = magnitude.row(k);
        if (p == 2.0) {
            for (std::size_t t = 0; t < magnitude.cols; ++t) {
                const auto w = static_cast<float>(row[t] / sums[t]);
                const double dev = std::abs(centroid[t] - freq[k]);
                acc[t] += w * (dev * dev);
            }
        } else {
            for (std::size_t t = 0; t < magnitude.cols; ++t) {
                const auto w = static_cast<float>(row[t] / sums[t]);
                const double dev = std::abs(centroid[t] - freq[k]);
                acc[t] += w * std::pow(dev, p);
            }
        }
    }
    for (double& v : acc) v = p == 2.0 ? std::sqrt(v) : std::pow(v, 1.0 / p);
    return acc;
}

}  // namespace

std::vector<float> rms(std::span<const float> y, const RmsParams& params)
{
    if (params.frame_length < 1 || params.hop_length < 1)
        throw errors::ValueError("frame_length and hop_length must be at least 1");
    const auto frame = static_cast<std::size_t>(params.frame_length);
    const auto hop = static_cast<std::size_t>(params.hop_length);
    const std::size_t pad = params.center ? frame / 2 : 0;
    const std::size_t padded = y.size() + 2 * pad;
    if (padded < frame)
        throw errors::ValueError("signal of " + std::to_string(y.size()) + " samples is shorter than one frame");
    const std::size_t n_frames = 1 + (padded - frame) / hop;
    const auto n = static_cast<std::int64_t>(y.size());

    // Squares in float32 as the reference forms them, summed in double (its float32 sum is
    // pairwise and close to exact).
    auto sample = [&](std::int64_t j) -> float {
        if (j >= 0 && j < n) return y[static_cast<std::size_t>(j)];
        if (n == 0 || params.pad_mode == PadMode::Constant) return 0.0f;
        if (params.pad_mode == PadMode::Edge) return y[j < 0 ? 0 : static_cast<std::size_t>(n - 1)];
        if (n == 1) return y[0];
        const std::int64_t period = 2 * (n - 1);
        std::int64_t m = j % period;
        if (m < 0) m += period;
        if (m >= n) m = period - m;
        return y[static_cast<std::size_t>(m)];
    };
    std::vector<float> out(n_frames);
    const auto frame_start = [&](std::size_t t) {
        return static_cast<std::int64_t>(t * hop) - static_cast<std::int64_t>(pad);
    };
    const auto inside = [&](std::size_t t) {
        return frame_start(t) >= 0 && frame_start(t) + static_cast<std::int64_t>(frame) <= n;
    };
    // A group's squares, formed once for all its frames.
    std::vector<double> squares;
    for (std::size_t t = 0; t < n_frames;) {
        // Interior frames go in groups: each frame's sum still runs over its samples in order,
        // but the groups' independent running sums overlap instead of waiting on one another.
        if (t + kRmsGroup <= n_frames && inside(t) && inside(t + kRmsGroup - 1)) {
            const std::size_t span = (kRmsGroup - 1) * hop + frame;
            squares.resize(span);
            widened_squares(y.data() + frame_start(t), squares.data(), span);
            double sums[kRmsGroup] = {};
            const double* p = squares.data();
            for (std::size_t i = 0; i < frame; ++i) {
                for (std::size_t g = 0; g < kRmsGroup; ++g) sums[g] += p[g * hop + i];
            }
            for (std::size_t g = 0; g < kRmsGroup; ++g) {
                const auto mean = static_cast<float>(sums[g] / static_cast<double>(frame));
                out[t + g] = std::sqrt(mean);
            }
            t += kRmsGroup;
            continue;
        }
        const std::int64_t start = frame_start(t);
        double sum = 0.0;
        if (start >= 0 && start + static_cast<std::int64_t>(frame) <= n) {
            const float* p = y.data() + start;
            for (std::size_t i = 0; i < frame; ++i) {
                const float sq = p[i] * p[i];
                sum += sq;
            }
        } else {
            for (std::size_t i = 0; i < frame; ++i) {
                const float v = sample(start + static_cast<std::int64_t>(i));
                const float sq = v * v;
                sum += sq;
            }
        }
        const auto mean = static_cast<float>(sum / static_cast<double>(frame));
        out[t] = std::sqrt(mean);
        ++t;
    }
    return out;
}

std::vector<double> spectral_centroid(const Matrix& magnitude, double sr)
{
    check_spectrum(magnitude, sr);
    const std::vector<double> freq = fft_frequencies(sr, static_cast<int>(2 * (magnitude.rows - 1)));
    return centroid_from_sums(magnitude, freq, column_sums(magnitude));
}

std::vector<double> spectral_bandwidth(const Matrix& magnitude, double sr, double p)
{
    if (!(p > 0.0)) throw errors::ValueError("bandwidth order p must be positive");
    check_spectrum(magnitude, sr);
    const std::vector<double> freq = fft_frequencies(sr, static_cast<int>(2 * (magnitude.rows - 1)));
    const std::vector<double> sums = column_sums(magnitude);
    return bandwidth_from_centroid(magnitude, freq, sums, centroid_from_sums(magnitude, freq, sums), p);
}

SpectralShape spectral_shape(const Matrix& magnitude, double sr)
{
    check_spectrum(magnitude, sr);
    const std::vector<double> freq = fft_frequencies(sr, static_cast<int>(2 * (magnitude.rows - 1)));
    const std::vector<double> sums = column_sums(magnitude);
    SpectralShape shape;
    shape.centroid = centroid_from_sums(magnitude, freq, sums);
    shape.bandwidth = bandwidth_from_centroid(magnitude, freq, sums, shape.centroid, 2.0);
    shape.flatness = spectral_flatness(magnitude);
    return shape;
}

std::vector<float> spectral_flatness(const Matrix& magnitude, double power, double amin)
{
    if (!(amin > 0.0)) throw errors::ValueError("amin must be strictly positive");
    if (!(power > 0.0)) throw errors::ValueError("power must be positive");
    if (magnitude.rows < 1) throw errors::ValueError("spectrogram has no bins");
    const auto amin_f = static_cast<float>(amin);
    // Powers and logarithms in float32 as the reference forms them; the sums over bins
    // in double, close to the reference's pairwise float32 sums (a plain float32 running sum
    // drifts by ~1e-4 over 1025 bins).
    std::vector<double> log_sum(magnitude.cols, 0.0);
    std::vector<double> lin_sum(magnitude.cols, 0.0);
    if (power == 2.0 && amin_f >= std::numeric_limits<float>::min() && all_finite(magnitude)) {
        squared_flatness_sums(magnitude, amin_f, log_sum.data(), lin_sum.data());
    } else {
        for (std::size_t k = 0; k < magnitude.rows; ++k) {
            const auto row = magnitude.row(k);
            for (std::size_t t = 0; t < magnitude.cols; ++t) {
                const float v = row[t];
                const float s = power == 2.0 ? v * v : static_cast<float>(std::pow(static_cast<double>(v), power));
                const float x = std::max(amin_f, s);
                const float lg = std::log(x);
                log_sum[t] += lg;
                lin_sum[t] += x;
            }
        }
    }
    const auto count = static_cast<double>(magnitude.rows);
    std::vector<float> out(magnitude.cols);
    for (std::size_t t = 0; t < magnitude.cols; ++t) {
        const float gmean = static_cast<float>(std::exp(static_cast<double>(static_cast<float>(log_sum[t] / count))));
        const float amean = static_cast<float>(lin_sum[t] / count);
        out[t] = gmean / amean;
    }
    return out;
}

}  // namespace dsp
