#include "dsp/hpss.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "base/errors.h"
#include "dsp/matrix.h"
#include "dsp/median_filter.h"
#include "dsp/stft.h"

namespace dsp {

namespace {

// Below this a mask denominator counts as zero (the smallest normal float32).
constexpr float kTinyFloat = std::numeric_limits<float>::min();

void validate(const HpssParams& p) {
    if (p.kernel_size < 1) {
        throw errors::ValueError("HPSS kernel size must be at least 1, got " + std::to_string(p.kernel_size));
    }
    if (!(p.power > 0.0) || !std::isfinite(p.power)) {
        throw errors::ValueError("HPSS mask power must be positive and finite");
    }
    if (!(p.margin >= 1.0) || !std::isfinite(p.margin)) {
        throw errors::ValueError("HPSS margin must be at least 1");
    }
    if (p.n_fft < 2 || p.n_fft % 2 != 0) {
        throw errors::ValueError("HPSS n_fft must be even and at least 2, got " + std::to_string(p.n_fft));
    }
    if (p.hop_length < 0) {
        throw errors::ValueError("HPSS hop length must not be negative, got " + std::to_string(p.hop_length));
    }
}

float mask_power(float x, double power) {
    // The usual power 2 squares in float32, as the reference's float32 arrays do.
    if (power == 2.0) return x * x;
    return static_cast<float>(std::pow(static_cast<double>(x), power));
}

// Harmonic soft mask of one bin: (H / Z)^p / ((H / Z)^p + (R / Z)^p), Z = max(H, R), with
// R = margin · P; bins where Z is below the smallest normal float get `zero_value`.
float harmonic_mask(float h, float r, double power, float zero_value) {
    float z = std::max(h, r);
    if (!(z >= kTinyFloat)) return zero_value;
    const float m = mask_power(h / z, power);
    const float ref = mask_power(r / z, power);
    return m / (m + ref);
}

}  // namespace

std::vector<float> harmonic(std::span<const float> y, const HpssParams& params) {
    validate(params);
    if (y.empty()) return {};

    StftParams stft_params;
    stft_params.n_fft = params.n_fft;
    stft_params.hop_length = params.hop_length > 0 ? params.hop_length : params.n_fft / 4;
    stft_params.center = true;
    stft_params.pad_mode = PadMode::Constant;

    const std::size_t n_fft = static_cast<std::size_t>(stft_params.n_fft);
    const std::size_t hop = static_cast<std::size_t>(stft_params.hop_length);
    const std::size_t bins = n_fft / 2 + 1;
    const std::size_t half = n_fft / 2;

    // Harmonic estimate: magnitudes median-filtered along time, in place.
    Matrix harm = stft_magnitude(y, stft_params);
    const std::size_t n_frames = harm.cols;
    median_filter_rows(harm, params.kernel_size);

    // Frames that reach the kept samples; the rest add nothing to the output.
    const std::size_t useful = (half + y.size() + hop - 1) / hop;
    const std::size_t used_frames = std::min(n_frames, useful);
    const std::size_t total = n_fft + hop * (used_frames - 1);
    // Overlap-add buffer, then the result in place; with a hop longer than the transform the
    // frames may end before the signal does.
    std::vector<float> out = make_buffer<float>(std::max(total, y.size()), 0.0f);

    const std::vector<double> window = stft_window(stft_params);
    const float margin = static_cast<float>(params.margin);
    // With no margin both estimates split an all-zero bin evenly.
    const float zero_value = params.margin == 1.0 ? 0.5f : 0.0f;

    // Frames are taken in batches so that the frequency medians of a batch run side by side
    // (one row per frame).
    constexpr std::size_t kBatch = 8;
    Matrix batch_mag(kBatch, bins);
    std::vector<std::complex<float>> batch_spec(kBatch * bins);
    RealFft inverse(stft_params.n_fft);
    const double scale = 1.0 / static_cast<double>(n_fft);
    std::size_t batch_start = 0;
    std::size_t batch_count = 0;

    auto finish_batch = [&]() {
        Matrix perc = batch_mag;
        if (batch_count < kBatch) {
            perc.rows = batch_count;
            perc.data.resize(batch_count * bins);
        }
        median_filter_rows(perc, params.kernel_size);
        // Masked spectra of the batch, in place; bin by bin, so that the harmonic estimate is
        // read one short row run at a time.
        for (std::size_t k = 0; k < bins; ++k) {
            const float* h = &harm(k, batch_start);
            for (std::size_t j = 0; j < batch_count; ++j) {
                const float m = harmonic_mask(h[j], perc(j, k) * margin, params.power, zero_value);
                const float s = batch_mag(j, k);
                std::complex<float>& v = batch_spec[j * bins + k];
                if (s > 0.0f) {
                    const float scaled = s * m;
                    v = {scaled * (v.real() / s), scaled * (v.imag() / s)};
                } else {
                    v = {0.0f, 0.0f};
                }
            }
        }
        for (std::size_t j = 0; j < batch_count; ++j) {
            // The imaginary parts of the 0 Hz and Nyquist bins take no part in a real inverse
            // transform.
            const std::span<std::complex<double>> in = inverse.spectrum();
            const std::complex<float>* spec = batch_spec.data() + j * bins;
            for (std::size_t k = 0; k < bins; ++k) in[k] = std::complex<double>(spec[k]);
            inverse.inverse();
            const std::span<const double> time = inverse.time();
            float* dst = out.data() + (batch_start + j) * hop;
            for (std::size_t i = 0; i < n_fft; ++i) dst[i] += static_cast<float>(window[i] * (time[i] * scale));
        }
        batch_start += batch_count;
        batch_count = 0;
    };

    stft_for_each_frame(y, stft_params, [&](std::size_t t, std::span<const std::complex<double>> frame) {
        if (t >= used_frames) return;
        std::complex<float>* spec = batch_spec.data() + batch_count * bins;
        auto mag = batch_mag.row(batch_count);
        for (std::size_t k = 0; k < bins; ++k) {
            spec[k] = {static_cast<float>(frame[k].real()), static_cast<float>(frame[k].imag())};
            const double re = spec[k].real();
            const double im = spec[k].imag();
            mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
        }
        ++batch_count;
        if (batch_count == kBatch || t + 1 == used_frames) finish_batch();
    });

    // Normalise by the overlapped squared window and drop the centring pad.
    const std::size_t length = y.size();
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t p = i + half;
        if (p >= total) {
            out[i] = 0.0f;
            continue;
        }
        // Frames t with t·hop <= p < t·hop + n_fft.
        const std::size_t t_last = std::min(p / hop, used_frames - 1);
        const std::size_t t_first = p >= n_fft ? (p - n_fft) / hop + 1 : 0;
        double wss = 0.0;
        for (std::size_t t = t_first; t <= t_last; ++t) {
            const double w = window[p - t * hop];
            wss += w * w;
        }
        const float norm = static_cast<float>(wss);
        out[i] = norm > kTinyFloat ? out[p] / norm : out[p];
    }
    out.resize(length);
    return out;
}

}  // namespace dsp
