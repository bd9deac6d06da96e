#include "dsp/hpss.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>

#include "base/errors.h"
#include "dsp/matrix.h"
#include "dsp/median_filter.h"
#include "dsp/stft.h"
#include "dsp/transpose.h"
#include "dsp/vector_clones.h"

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

// `a` where `c` holds, else `b`, chosen on the bit patterns: both values are computed
// whatever `c` is, so the compiler may keep the loop free of branches (a ternary on floats
// would make it keep the branch, in case the unused division traps).
inline float select_bits(bool c, float a, float b) {
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & keep) | (std::bit_cast<std::uint32_t>(b) & ~keep));
}

// The harmonic mask of one frame applied to its spectrum in place, for the usual power 2:
// harmonic_mask's arithmetic for every bin at once, the bins it leaves at `zero_value`
// selected afterwards, so that the loop has no branch and vectorises.
ZELVAR_VECTOR_CLONES void mask_frame_power2(const float* __restrict harm, const float* __restrict perc,
                                            const float* __restrict mag, float* __restrict spec, std::size_t bins,
                                            float margin, float zero_value) {
    for (std::size_t k = 0; k < bins; ++k) {
        const float h = harm[k];
        const float r = perc[k] * margin;
        const float z = select_bits(h < r, r, h);
        const float hz = h / z;
        const float rz = r / z;
        const float m = hz * hz;
        const float ref = rz * rz;
        const float ratio = m / (m + ref);
        const float mask = select_bits(z >= kTinyFloat, ratio, zero_value);
        const float s = mag[k];
        const float scaled = s * mask;
        const float re = scaled * (spec[2 * k] / s);
        const float im = scaled * (spec[2 * k + 1] / s);
        spec[2 * k] = select_bits(s > 0.0f, re, 0.0f);
        spec[2 * k + 1] = select_bits(s > 0.0f, im, 0.0f);
    }
}

ZELVAR_VECTOR_CLONES void to_complex64(const std::complex<double>* __restrict in, std::complex<float>* __restrict out,
                                       std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<float>(in[i].real()), static_cast<float>(in[i].imag())};
}

ZELVAR_VECTOR_CLONES void widen(const std::complex<float>* __restrict in, std::complex<double>* __restrict out,
                                std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::complex<double>(in[i]);
}

// One inverse-transformed frame, windowed and scaled, added into the float32 output.
ZELVAR_VECTOR_CLONES void overlap_add(float* __restrict dst, const double* __restrict window,
                                      const double* __restrict time, double scale, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] += static_cast<float>(window[i] * (time[i] * scale));
}

// dst[i] = src[i] / norm[i] where norm[i] is above kTinyFloat, else src[i] (dst and src not
// overlapping).
ZELVAR_VECTOR_CLONES void normalise_run(float* __restrict dst, const float* __restrict src,
                                        const float* __restrict norm, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = select_bits(norm[i] > kTinyFloat, src[i] / norm[i], src[i]);
}

// transpose_block in this file's vector clones.
ZELVAR_VECTOR_CLONES void transpose_rows(const float* __restrict src, std::size_t src_stride, float* __restrict dst,
                                         std::size_t dst_stride, std::size_t rows, std::size_t cols) {
    transpose_block(src, src_stride, dst, dst_stride, rows, cols);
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
    const std::size_t n_frames = stft_frame_count(y.size(), stft_params);
    const auto k = static_cast<std::size_t>(params.kernel_size);
    const std::ptrdiff_t before = params.kernel_size / 2;
    const std::ptrdiff_t after = params.kernel_size - 1 - before;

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

    // One pass of the transform. The harmonic estimate of frame t is the median of the
    // magnitudes of frames t − before … t + after (mirrored at both ends, see median_filter.h),
    // so only those frames are kept, in a ring: the spectrogram is never held whole. Each
    // frame's magnitudes and complex spectrum (complex64) are stored on arrival; frame t is
    // finished once frame t + after (or the last frame) has arrived. Finished frames are
    // taken in batches: the frequency medians of a batch run side by side (one lane per
    // frame), then each frame is masked in the ring and inverted. The ring holds the window
    // and a batch.
    constexpr std::size_t kBatch = 16;
    const std::size_t ring = k + 2 + kBatch;
    // When the window is longer than the track the mirrored positions may reach any frame:
    // then every frame is kept.
    const std::size_t slots = std::min(n_frames, ring);
    std::vector<float> ring_mag(slots * bins);
    std::vector<std::complex<float>> ring_spec(slots * bins);
    auto mag_of = [&](std::size_t frame) { return ring_mag.data() + (frame % slots) * bins; };
    auto spec_of = [&](std::size_t frame) { return ring_spec.data() + (frame % slots) * bins; };
    auto frame_at = [&](std::ptrdiff_t pos) {
        const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(n_frames);
        return inside ? static_cast<std::size_t>(pos) : mirrored_index(pos, n_frames);
    };
    LaneMedians along_time(bins, params.kernel_size);
    std::vector<const float*> first_rows(k);

    std::vector<float> batch_harm(kBatch * bins);        // frame-major
    std::vector<float> batch_bins(bins * kBatch, 0.0f);  // bin-major: one row of the batch's frames per bin
    LaneMedians along_frequency(kBatch, params.kernel_size);
    std::vector<float> perc_bins(bins * kBatch);  // bin-major, as the medians come
    std::vector<float> perc(kBatch * bins);       // frame-major
    RealFft inverse(stft_params.n_fft);
    const double scale = 1.0 / static_cast<double>(n_fft);
    std::size_t batch_start = 0;
    std::size_t batch_count = 0;

    auto finish_batch = [&]() {
        // The batch's magnitudes bin-major, from the ring's runs of consecutive slots.
        for (std::size_t j = 0; j < batch_count;) {
            const std::size_t slot = (batch_start + j) % slots;
            const std::size_t run = std::min(batch_count - j, slots - slot);
            transpose_rows(mag_of(batch_start + j), bins, batch_bins.data() + j, kBatch, run, bins);
            j += run;
        }
        // Percussive estimate: medians along frequency, mirrored at 0 Hz and Nyquist.
        const auto bin_row = [&](std::ptrdiff_t pos) {
            const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(bins);
            return batch_bins.data() + (inside ? static_cast<std::size_t>(pos) : mirrored_index(pos, bins)) * kBatch;
        };
        for (std::size_t j = 0; j < k; ++j) first_rows[j] = bin_row(static_cast<std::ptrdiff_t>(j) - before);
        along_frequency.start(first_rows);
        for (std::size_t b = 0; b < bins; ++b) {
            const auto pos = static_cast<std::ptrdiff_t>(b);
            if (b > 0) along_frequency.step(bin_row(pos - 1 - before), bin_row(pos + after));
            const std::span<const float> medians = along_frequency.medians();
            std::copy(medians.begin(), medians.begin() + static_cast<std::ptrdiff_t>(batch_count),
                      perc_bins.begin() + static_cast<std::ptrdiff_t>(b * kBatch));
        }
        transpose_rows(perc_bins.data(), kBatch, perc.data(), bins, bins, batch_count);
        // Masked spectra of the batch, in place.
        for (std::size_t j = 0; j < batch_count; ++j) {
            const float* h = batch_harm.data() + j * bins;
            const float* p = perc.data() + j * bins;
            const float* mag = mag_of(batch_start + j);
            std::complex<float>* spec = spec_of(batch_start + j);
            if (params.power == 2.0) {
                mask_frame_power2(h, p, mag, reinterpret_cast<float*>(spec), bins, margin, zero_value);
                continue;
            }
            for (std::size_t kb = 0; kb < bins; ++kb) {
                const float m = harmonic_mask(h[kb], p[kb] * margin, params.power, zero_value);
                const float s = mag[kb];
                std::complex<float>& v = spec[kb];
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
            widen(spec_of(batch_start + j), inverse.spectrum().data(), bins);
            inverse.inverse();
            overlap_add(out.data() + (batch_start + j) * hop, window.data(), inverse.time().data(), scale, n_fft);
        }
        batch_start += batch_count;
        batch_count = 0;
    };

    // Finishes frame t: its harmonic estimate, and its place in the batch.
    std::size_t next = 0;
    auto finish_frame = [&](std::size_t t) {
        const auto pos = static_cast<std::ptrdiff_t>(t);
        if (t == 0) {
            for (std::size_t j = 0; j < k; ++j) first_rows[j] = mag_of(frame_at(static_cast<std::ptrdiff_t>(j) - before));
            along_time.start(first_rows);
        } else {
            along_time.step(mag_of(frame_at(pos - 1 - before)), mag_of(frame_at(pos + after)));
        }
        const std::span<const float> harm = along_time.medians();
        std::copy(harm.begin(), harm.end(), batch_harm.begin() + static_cast<std::ptrdiff_t>(batch_count * bins));
        ++batch_count;
        if (batch_count == kBatch || t + 1 == used_frames) finish_batch();
    };

    stft_for_each_frame(y, stft_params, [&](std::size_t f, std::span<const std::complex<double>> frame) {
        // |X| of the complex64 value, as the magnitude spectrogram holds it, and the value.
        frame_magnitudes(frame, std::span<float>(mag_of(f), bins));
        to_complex64(frame.data(), spec_of(f), bins);
        const bool last = f + 1 == n_frames;
        while (next < used_frames && (last || next + static_cast<std::size_t>(after) <= f)) finish_frame(next++);
    });

    // Normalise by the overlapped squared window and drop the centring pad.
    // Frames t with t·hop <= p < t·hop + n_fft overlap position p.
    auto window_sum_square = [&](std::size_t p) {
        const std::size_t t_last = std::min(p / hop, used_frames - 1);
        const std::size_t t_first = p >= n_fft ? (p - n_fft) / hop + 1 : 0;
        double wss = 0.0;
        for (std::size_t t = t_first; t <= t_last; ++t) {
            const double w = window[p - t * hop];
            wss += w * w;
        }
        return static_cast<float>(wss);
    };
    // Where every frame that could overlap p exists (p >= n_fft, frame p / hop used), the sum
    // runs over the same window offsets in the same order for every p of one residue modulo
    // the hop: it is computed once per residue.
    std::vector<float> interior_norm(hop, 0.0f);
    for (std::size_t r = 0; r < hop; ++r) {
        // The first such p of residue r.
        const std::size_t p = n_fft + (r + hop - n_fft % hop) % hop;
        if (p / hop < used_frames) interior_norm[r] = window_sum_square(p);
    }
    const std::size_t length = y.size();
    auto finish_sample = [&](std::size_t i) {
        const std::size_t p = i + half;
        if (p >= total) {
            out[i] = 0.0f;
            return;
        }
        float norm = 0.0f;
        if (p >= n_fft && p / hop < used_frames) {
            norm = interior_norm[p % hop];
        } else {
            norm = window_sum_square(p);
        }
        out[i] = norm > kTinyFloat ? out[p] / norm : out[p];
    };
    // The samples whose p lies in the interior, [n_fft, min(total, used_frames · hop)), run
    // over whole periods of the hop, each read against the residues' norms in order; the
    // others are finished one by one. Sample i reads p = i + half before any later sample
    // writes, so a period (hop <= half values) reads none of the values it writes.
    const std::size_t interior_begin = std::min(length, n_fft - half);
    const std::size_t interior_p_end = std::min(total, used_frames * hop);
    const std::size_t interior_end =
        std::clamp(interior_p_end > half ? interior_p_end - half : 0, interior_begin, length);
    std::size_t i = 0;
    for (; i < interior_begin; ++i) finish_sample(i);
    if (hop <= half) {
        std::size_t residue = (i + half) % hop;
        while (i < interior_end) {
            const std::size_t run = std::min(hop - residue, interior_end - i);
            normalise_run(out.data() + i, out.data() + i + half, interior_norm.data() + residue, run);
            i += run;
            residue = 0;
        }
    }
    for (; i < length; ++i) finish_sample(i);
    out.resize(length);
    return out;
}

}  // namespace dsp
