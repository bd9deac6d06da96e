#include "dsp/cqt.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <string>

#include "base/errors.h"
#include "dsp/stft.h"
#include "dsp/tuning.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// Equivalent noise bandwidth of the Hann window in bins; decides how far above its centre
// the top filter reaches.
constexpr double kHannBandwidth = 1.50018310546875;

// Output samples per libsoxr call (the input chunk is this times the rate factor), as the
// reference's resampler feeds it.
constexpr std::size_t kSoxrChunkOut = 48000;

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

// What libsoxr may write for N input samples taken down by `factor`: ⌊N / factor + 1⌋.
std::size_t soxr_capacity(std::size_t n, int factor) {
    return static_cast<std::size_t>(static_cast<double>(n) / static_cast<double>(factor) + 1.0);
}

// The room soxr_downsample_into needs for N input samples: what libsoxr may write and what is
// kept (⌈N / factor⌉). At most N for N >= 1.
std::size_t downsample_room(std::size_t n, int factor) {
    const auto f = static_cast<std::size_t>(factor);
    return std::max(soxr_capacity(n, factor), (n + f - 1) / f);
}

// Resamples by an integral factor (in_rate = factor, out_rate = 1) with libsoxr's HQ recipe,
// fed in chunks and flushed, the output cut or zero-extended to ⌈N / factor⌉ and scaled by
// √factor, into `out` (downsample_room(N, factor) values); returns ⌈N / factor⌉. `out` may be
// `y` itself: libsoxr copies each chunk in before it writes the output it gives for it, and
// the output so far (about a factor-th of the input taken) stays short of the next chunk.
std::size_t soxr_downsample_into(std::span<const float> y, int factor, float* out) {
    const std::size_t n = y.size();
    const auto f = static_cast<std::size_t>(factor);
    const std::size_t target = (n + f - 1) / f;
    if (n == 0) return 0;

    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::unique_ptr<soxr, SoxrDeleter> resampler(
        soxr_create(static_cast<double>(factor), 1.0, 1, &err, &io, &quality, nullptr));
    if (err != nullptr || !resampler) {
        throw errors::RuntimeError(std::string("resampler could not be created: ") + (err ? err : "unknown error"));
    }
    const std::size_t capacity = soxr_capacity(n, factor);
    const std::size_t room = downsample_room(n, factor);
    std::size_t written = 0;
    std::size_t done = 0;
    const std::size_t chunk = kSoxrChunkOut * f;
    for (std::size_t i = 0; i < n; i += chunk) {
        const std::size_t len = std::min(chunk, n - i);
        err = soxr_process(resampler.get(), y.data() + i, len, nullptr, out + written, capacity - written, &done);
        if (err != nullptr) throw errors::RuntimeError(std::string("resampling failed: ") + err);
        written += done;
    }
    err = soxr_process(resampler.get(), nullptr, 0, nullptr, out + written, capacity - written, &done);
    if (err != nullptr) throw errors::RuntimeError(std::string("resampling failed: ") + err);
    written += done;

    std::fill(out + std::min(written, room), out + room, 0.0f);
    // Keeps the energy per sample: divided by √(1 / factor), in float32.
    const float gain = static_cast<float>(std::sqrt(1.0 / static_cast<double>(factor)));
    for (std::size_t i = 0; i < target; ++i) out[i] /= gain;
    return target;
}

std::vector<float> soxr_downsample(std::span<const float> y, int factor) {
    std::vector<float> out(downsample_room(y.size(), factor), 0.0f);
    out.resize(soxr_downsample_into(y, factor, out.data()));
    return out;
}

double bpo_to_alpha(int bins_per_octave) {
    const double r = std::pow(2.0, 1.0 / static_cast<double>(bins_per_octave));
    return (r * r - 1.0) / (r * r + 1.0);
}

std::vector<double> filter_lengths(std::span<const double> freqs, double sr, double q) {
    std::vector<double> lengths(freqs.size());
    for (std::size_t i = 0; i < freqs.size(); ++i) lengths[i] = q * sr / freqs[i];
    return lengths;
}

int two_factors(int x) {
    int count = 0;
    while (x > 0 && x % 2 == 0) {
        ++count;
        x /= 2;
    }
    return count;
}

// Sparse frequency-domain filter bank of one octave: row j holds the kept bins of filter j.
struct OctaveBasis {
    int n_fft = 0;
    std::vector<std::vector<std::pair<std::size_t, std::complex<float>>>> rows;
};

// Frequency-domain wavelet filters for `freqs` at rate `sr`: Hann-windowed complex sinusoids of
// length Q · sr / f, L1-normalised, centred in a power-of-two frame, scaled by length / n_fft,
// transformed, and sparsified.
OctaveBasis octave_basis(std::span<const double> freqs, double sr, double q, double sparsity) {
    const std::vector<double> lengths = filter_lengths(freqs, sr, q);
    const double max_len = *std::max_element(lengths.begin(), lengths.end());
    const int n_fft = static_cast<int>(std::pow(2.0, std::ceil(std::log2(max_len))));
    const auto n = static_cast<std::size_t>(n_fft);

    OctaveBasis basis;
    basis.n_fft = n_fft;
    basis.rows.resize(freqs.size());
    std::vector<std::complex<double>> frame(n);
    std::vector<double> mags(n / 2 + 1);
    std::vector<double> sorted(n / 2 + 1);
    for (std::size_t j = 0; j < freqs.size(); ++j) {
        const double ilen = lengths[j];
        const double start = std::floor(-ilen / 2.0);
        const double stop = std::floor(ilen / 2.0);
        const auto len = static_cast<std::size_t>(stop - start);
        const std::vector<double> window = hann_window(static_cast<int>(len), true);

        std::vector<std::complex<double>> sig(len);
        double l1 = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double angle = (start + static_cast<double>(i)) * 2.0 * std::numbers::pi * freqs[j] / sr;
            sig[i] = std::complex<double>(std::cos(angle), std::sin(angle)) * window[i];
            l1 += std::abs(sig[i]);
        }
        if (!(l1 >= static_cast<double>(std::numeric_limits<double>::min()))) l1 = 1.0;

        // Centred in the frame and rounded to complex64, as the reference stores its basis.
        std::fill(frame.begin(), frame.end(), std::complex<double>(0.0, 0.0));
        const std::size_t lpad = (n - len) / 2;
        const double gain = ilen / static_cast<double>(n_fft);
        for (std::size_t i = 0; i < len; ++i) {
            const std::complex<double> v = sig[i] / l1;
            const std::complex<float> stored(static_cast<float>(v.real()), static_cast<float>(v.imag()));
            const std::complex<double> scaled = std::complex<double>(stored) * gain;
            frame[lpad + i] = std::complex<double>(static_cast<float>(scaled.real()), static_cast<float>(scaled.imag()));
        }
        const std::vector<std::complex<double>> spectrum = fft(frame);

        // Drop the smallest values whose summed magnitude stays below `sparsity` of the total.
        const std::size_t bins = n / 2 + 1;
        double total = 0.0;
        for (std::size_t k = 0; k < bins; ++k) {
            mags[k] = std::abs(spectrum[k]);
            total += mags[k];
        }
        std::copy(mags.begin(), mags.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end());
        double cumulative = 0.0;
        std::size_t cut = 0;
        for (; cut < bins; ++cut) {
            cumulative += sorted[cut] / total;
            if (!(cumulative < sparsity)) break;
        }
        if (cut == bins) cut = 0;
        const double keep_from = sorted[cut];
        for (std::size_t k = 0; k < bins; ++k) {
            if (mags[k] >= keep_from) {
                basis.rows[j].emplace_back(
                    k, std::complex<float>(static_cast<float>(spectrum[k].real()), static_cast<float>(spectrum[k].imag())));
            }
        }
    }
    return basis;
}

// Frames filtered side by side.
constexpr std::size_t kCqtFrames = 8;

// The sparse filters applied to kCqtFrames frame spectra at once (bin-major, one lane per
// frame): each lane sums its filter's taps in order, the product of a complex64 filter value
// and a complex64 spectrum value formed in double as a complex product is
// ((a·c − b·d), (a·d + b·c)), so every lane has the bits of one frame filtered alone.
ZELVAR_VECTOR_CLONES void filter_frames(const std::size_t* taps, const double* gains_re, const double* gains_im,
                                        const std::size_t* row_end, std::size_t rows, const double* frames_re,
                                        const double* frames_im, double* out_re, double* out_im) {
    std::size_t i = 0;
    for (std::size_t j = 0; j < rows; ++j) {
        double acc_re[kCqtFrames] = {};
        double acc_im[kCqtFrames] = {};
        for (; i < row_end[j]; ++i) {
            const double a = gains_re[i];
            const double b = gains_im[i];
            const double* c = frames_re + taps[i] * kCqtFrames;
            const double* d = frames_im + taps[i] * kCqtFrames;
            for (std::size_t l = 0; l < kCqtFrames; ++l) {
                acc_re[l] += a * c[l] - b * d[l];
                acc_im[l] += a * d[l] + b * c[l];
            }
        }
        for (std::size_t l = 0; l < kCqtFrames; ++l) {
            out_re[j * kCqtFrames + l] = acc_re[l];
            out_im[j * kCqtFrames + l] = acc_im[l];
        }
    }
}

void validate(const CqtParams& p, double sr) {
    if (!(sr > 0.0) || !std::isfinite(sr)) throw errors::ValueError("sample rate must be positive");
    if (p.hop_length < 1) throw errors::ValueError("CQT hop length must be at least 1");
    if (p.n_bins < 1) throw errors::ValueError("CQT needs at least one bin");
    if (p.bins_per_octave < 1) throw errors::ValueError("CQT bins per octave must be at least 1");
    if (!(p.fmin >= 0.0) || !std::isfinite(p.fmin)) throw errors::ValueError("CQT fmin must be positive");
    if (p.tuning && !std::isfinite(*p.tuning)) throw errors::ValueError("CQT tuning must be finite");
    if (!(p.filter_scale > 0.0) || !std::isfinite(p.filter_scale)) {
        throw errors::ValueError("CQT filter scale must be positive");
    }
    if (!(p.sparsity >= 0.0 && p.sparsity < 1.0)) throw errors::ValueError("CQT sparsity must lie in [0, 1)");
}

}  // namespace

double note_c1_hz() { return 440.0 * std::pow(2.0, (24.0 - 69.0) / 12.0); }

std::vector<double> cqt_frequencies(int n_bins, double fmin, int bins_per_octave) {
    std::vector<double> f(static_cast<std::size_t>(std::max(n_bins, 0)));
    for (std::size_t k = 0; k < f.size(); ++k) {
        f[k] = fmin * std::pow(2.0, static_cast<double>(k) / static_cast<double>(bins_per_octave));
    }
    return f;
}

std::vector<float> halve_rate(std::span<const float> y) { return soxr_downsample(y, 2); }

namespace {

// The filtered octaves of `y`, before they are joined: one response per octave from the top,
// each with the filters of that octave as rows, and the filter lengths at the base rate.
struct OctaveResponses {
    std::vector<ComplexMatrix> responses;
    std::vector<double> lengths;
    std::size_t columns = 0;  // the frames every octave has
};

// `params` are valid; no responses for an empty `y`.
OctaveResponses octave_responses(std::span<const float> y, double sr, const CqtParams& params) {
    const int bpo = params.bins_per_octave;
    const int n_bins = params.n_bins;
    const int n_octaves = (n_bins + bpo - 1) / bpo;
    const int n_filters = std::min(bpo, n_bins);

    const double tuning =
        params.tuning ? *params.tuning : estimate_tuning(y, sr, TuningParams{.bins_per_octave = bpo});
    const double fmin = (params.fmin > 0.0 ? params.fmin : note_c1_hz()) * std::pow(2.0, tuning / bpo);
    const std::vector<double> freqs = cqt_frequencies(n_bins, fmin, bpo);
    const double alpha = bpo_to_alpha(bpo);
    const double q = params.filter_scale / alpha;

    double filter_cutoff = 0.0;
    for (const double f : freqs) filter_cutoff = std::max(filter_cutoff, f * (1.0 + 0.5 * kHannBandwidth / q));
    const double nyquist = sr / 2.0;
    if (filter_cutoff > nyquist) {
        throw errors::ValueError("CQT top filter reaches " + std::to_string(filter_cutoff) +
                                 " Hz, above the Nyquist frequency");
    }

    OctaveResponses result;
    if (y.empty()) return result;

    // Early rate reduction when even the top octave fits well below the Nyquist frequency.
    std::vector<float> reduced;
    std::span<const float> signal = y;
    double base_sr = sr;
    int hop = params.hop_length;
    const int count_by_band = std::max(0, static_cast<int>(std::ceil(std::log2(nyquist / filter_cutoff)) - 1) - 1);
    const int count_by_hop = std::max(0, two_factors(hop) - n_octaves + 1);
    const int early = std::min(count_by_band, count_by_hop);
    if (early > 0) {
        const int factor = 1 << early;
        if (y.size() < static_cast<std::size_t>(factor)) {
            throw errors::ValueError("signal of " + std::to_string(y.size()) + " samples is too short for a " +
                                     std::to_string(n_octaves) + "-octave CQT");
        }
        hop /= factor;
        reduced = soxr_downsample(y, factor);
        if (!params.scale) {
            const float comp = static_cast<float>(std::sqrt(static_cast<double>(factor)));
            for (float& v : reduced) v *= comp;
        }
        signal = reduced;
        base_sr = sr / static_cast<double>(factor);
    }

    // Octave by octave from the top, each at its own rate.
    std::vector<ComplexMatrix> responses;
    std::vector<float> octave_signal;
    std::span<const float> current = signal;
    double my_sr = base_sr;
    int my_hop = hop;
    for (int i = 0; i < n_octaves; ++i) {
        const int hi = n_bins - n_filters * i;
        const int lo = std::max(0, n_bins - n_filters * (i + 1));
        const std::span<const double> freqs_oct(freqs.data() + lo, static_cast<std::size_t>(hi - lo));
        const OctaveBasis basis = octave_basis(freqs_oct, my_sr, q, params.sparsity);
        // Compensates the filters for the rate reduction so far.
        const float rate_gain = static_cast<float>(std::sqrt(base_sr / my_sr));

        StftParams stft_params;
        stft_params.n_fft = basis.n_fft;
        stft_params.hop_length = my_hop;
        stft_params.window.assign(static_cast<std::size_t>(basis.n_fft), 1.0);
        stft_params.center = true;
        stft_params.pad_mode = PadMode::Constant;

        const std::size_t frames = stft_frame_count(current.size(), stft_params);
        ComplexMatrix response(freqs_oct.size(), frames);
        // The filters with the rate gain applied (in complex64), all rows in one run.
        std::vector<std::size_t> row_end(basis.rows.size());
        std::vector<std::size_t> taps;
        std::vector<double> gains_re;
        std::vector<double> gains_im;
        for (std::size_t j = 0; j < basis.rows.size(); ++j) {
            for (const auto& [k, w] : basis.rows[j]) {
                taps.push_back(k);
                gains_re.push_back(w.real() * rate_gain);
                gains_im.push_back(w.imag() * rate_gain);
            }
            row_end[j] = taps.size();
        }
        // Frames are filtered kCqtFrames at a time, one lane per frame. Only the bins the filters
        // read are copied; the others stay zero and are never read.
        const std::size_t bins = static_cast<std::size_t>(basis.n_fft) / 2 + 1;
        const std::size_t tap_lo = taps.empty() ? 0 : *std::min_element(taps.begin(), taps.end());
        const std::size_t tap_hi = taps.empty() ? 0 : std::min(bins, *std::max_element(taps.begin(), taps.end()) + 1);
        std::vector<double> frames_re(bins * kCqtFrames, 0.0);
        std::vector<double> frames_im(bins * kCqtFrames, 0.0);
        std::vector<double> out_re(row_end.size() * kCqtFrames);
        std::vector<double> out_im(row_end.size() * kCqtFrames);
        std::size_t first = 0;
        stft_for_each_frame(current, stft_params, [&](std::size_t t, std::span<const std::complex<double>> spec) {
            const std::size_t lane = t - first;
            // The spectrum as the reference stores it (complex64).
            for (std::size_t k = tap_lo; k < tap_hi; ++k) {
                frames_re[k * kCqtFrames + lane] = static_cast<float>(spec[k].real());
                frames_im[k * kCqtFrames + lane] = static_cast<float>(spec[k].imag());
            }
            if (lane + 1 < kCqtFrames && t + 1 < frames) return;
            filter_frames(taps.data(), gains_re.data(), gains_im.data(), row_end.data(), row_end.size(),
                          frames_re.data(), frames_im.data(), out_re.data(), out_im.data());
            for (std::size_t j = 0; j < row_end.size(); ++j) {
                for (std::size_t l = 0; l <= lane; ++l) {
                    response(j, first + l) = std::complex<float>(static_cast<float>(out_re[j * kCqtFrames + l]),
                                                                 static_cast<float>(out_im[j * kCqtFrames + l]));
                }
            }
            first = t + 1;
        });
        responses.push_back(std::move(response));

        // The next octave runs at half the rate while the hop stays whole (the reference also
        // resamples after the last octave; that output is never used).
        if (my_hop % 2 == 0 && i + 1 < n_octaves) {
            my_hop /= 2;
            my_sr /= 2.0;
            // The first halving reads the caller's signal (or the reduced one) into a buffer
            // of its own; every later one halves that buffer in place, so the pages of the
            // first half-rate signal serve all the lower octaves.
            if (octave_signal.empty()) {
                octave_signal = soxr_downsample(current, 2);
                reduced = std::vector<float>();
                current = octave_signal;
            } else {
                current = current.first(soxr_downsample_into(current, 2, octave_signal.data()));
            }
        }
    }

    result.columns = responses.front().cols;
    for (const auto& r : responses) result.columns = std::min(result.columns, r.cols);
    result.lengths = filter_lengths(freqs, base_sr, q);
    result.responses = std::move(responses);
    return result;
}

// Joins the octaves into n_bins rows, lowest first: out(row, t, value) receives each value as
// the complex64 result holds it (divided by √length with `scale`).
template <typename Out>
void join_octaves(const OctaveResponses& octaves, int n_bins, bool scale, Out&& out) {
    int end = n_bins;
    for (const auto& r : octaves.responses) {
        const int n_oct = static_cast<int>(r.rows);
        const int take = std::min(end, n_oct);
        for (int j = 0; j < take; ++j) {
            const auto src_row = static_cast<std::size_t>(n_oct - take + j);
            const auto dst_row = static_cast<std::size_t>(end - take + j);
            const double norm = scale ? std::sqrt(octaves.lengths[dst_row]) : 1.0;
            for (std::size_t t = 0; t < octaves.columns; ++t) {
                const std::complex<double> v(r(src_row, t));
                out(dst_row, t,
                    std::complex<float>(static_cast<float>(v.real() / norm), static_cast<float>(v.imag() / norm)));
            }
        }
        end -= n_oct;
        if (end <= 0) break;
    }
}

}  // namespace

ComplexMatrix cqt(std::span<const float> y, double sr, const CqtParams& params) {
    validate(params, sr);
    const OctaveResponses octaves = octave_responses(y, sr, params);
    if (octaves.responses.empty()) return ComplexMatrix(static_cast<std::size_t>(params.n_bins), 1);
    ComplexMatrix out(static_cast<std::size_t>(params.n_bins), octaves.columns);
    join_octaves(octaves, params.n_bins, params.scale,
                 [&](std::size_t row, std::size_t t, std::complex<float> v) { out(row, t) = v; });
    return out;
}

Matrix cqt_magnitude(std::span<const float> y, double sr, const CqtParams& params) {
    validate(params, sr);
    // The magnitudes straight from the octaves, without the complex result in between.
    const OctaveResponses octaves = octave_responses(y, sr, params);
    if (octaves.responses.empty()) return Matrix(static_cast<std::size_t>(params.n_bins), 1);
    Matrix m(static_cast<std::size_t>(params.n_bins), octaves.columns);
    join_octaves(octaves, params.n_bins, params.scale, [&](std::size_t row, std::size_t t, std::complex<float> v) {
        const double re = v.real();
        const double im = v.imag();
        m(row, t) = static_cast<float>(std::sqrt(re * re + im * im));
    });
    return m;
}

}  // namespace dsp
