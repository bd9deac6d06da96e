#include "dsp/tuning.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "dsp/stft.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// Frequency of the reference's octave numbering origin: A4 / 16 = A0, 27.5 Hz.
constexpr float kOctaveOrigin = 440.0f / 16.0f;

void validate(const PiptrackParams& p, double sr) {
    if (!(sr > 0.0) || !std::isfinite(sr)) throw errors::ValueError("sample rate must be positive");
    if (p.n_fft < 2 || p.n_fft % 2 != 0) {
        throw errors::ValueError("pitch tracking n_fft must be even and at least 2, got " + std::to_string(p.n_fft));
    }
    if (p.hop_length < 0) throw errors::ValueError("pitch tracking hop length must not be negative");
    if (!(p.threshold >= 0.0 && p.threshold <= 1.0)) {
        throw errors::ValueError("pitch tracking threshold must lie in 0..1");
    }
    if (std::isnan(p.fmin) || std::isnan(p.fmax)) throw errors::ValueError("pitch tracking range is not a number");
}

void validate(const TuningParams& p) {
    if (!(p.resolution > 0.0 && p.resolution <= 1.0)) throw errors::ValueError("tuning resolution must lie in (0, 1]");
    if (p.bins_per_octave < 1) throw errors::ValueError("bins per octave must be at least 1");
}

// The largest of s[0 .. n), n >= 1, as the running std::max from s[0] on gives it: in eight
// running maxima, one per position modulo eight, each started from s[0], then the maxima in
// order and the values left over. A NaN counts only as s[0] (then it is the result), later
// ones are passed over, as in the running form; of equal values any gives the same bits but
// for the sign of a zero. Inlined into each caller's vector clone.
template <typename T>
[[gnu::always_inline]] inline T running_largest(const T* __restrict s, std::size_t n) {
    constexpr std::size_t kLanes = 8;
    T lanes[kLanes];
    for (T& v : lanes) v = s[0];
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = lanes[j] < s[k + j] ? s[k + j] : lanes[j];
    T largest = lanes[0];
    for (std::size_t j = 1; j < kLanes; ++j) largest = std::max(largest, lanes[j]);
    for (; k < n; ++k) largest = std::max(largest, s[k]);
    return largest;
}

// The frame's largest value (the peak search only compares with it, so a zero's sign is of no
// matter).
ZELVAR_VECTOR_CLONES float largest_value(const float* __restrict s, std::size_t n) { return running_largest(s, n); }

// flags[k] = 1 where x[k] > x[k − 1] and x[k] >= x[k + 1], else 0, for begin <= k < end
// (begin >= 1, x[end] readable).
ZELVAR_VECTOR_CLONES void mark_local_maxima(const float* __restrict x, unsigned char* __restrict flags,
                                            std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
        flags[k] = static_cast<unsigned char>((x[k] > x[k - 1] ? 1 : 0) & (x[k] >= x[k + 1] ? 1 : 0));
}

// Peak picking of one frame (contiguous bins), shared by the matrix and the streaming forms.
class FramePeaks {
public:
    FramePeaks(std::size_t bins, double sr, const PiptrackParams& p)
        : bins_(bins), sr_(sr), n_fft_(2 * (bins - 1)), threshold_(static_cast<float>(p.threshold)),
          thresholded_(bins + (bins + sizeof(float) - 1) / sizeof(float)) {
        const double fmin = std::max(p.fmin, 0.0);
        const double fmax = std::min(p.fmax, sr / 2.0);
        const std::vector<double> freqs = fft_frequencies(sr, static_cast<int>(n_fft_));
        // The bin frequencies rise, so the bins in range are one run [first_, end_); bin 0
        // never counts.
        first_ = 1;
        while (first_ < bins && !(fmin <= freqs[first_] && freqs[first_] < fmax)) ++first_;
        end_ = first_;
        while (end_ < bins && fmin <= freqs[end_] && freqs[end_] < fmax) ++end_;
    }

    // Calls on_peak(bin, pitch_hz, magnitude) for each peak of `s` in bin order.
    template <typename Fn>
    void run(const float* s, Fn&& on_peak) {
        if (bins_ < 3 || first_ >= end_) return;
        run(s, largest_value(s, bins_), on_peak);
    }

    // The same with the frame's largest value given: only s[used_begin(), used_end()) is read.
    template <typename Fn>
    void run(const float* s, float peak, Fn&& on_peak) {
        if (bins_ < 3 || first_ >= end_) return;
        const float ref = threshold_ * peak;
        // Only the bins in range and their neighbours are compared.
        const std::size_t upper = std::min(end_ + 1, bins_);
        for (std::size_t k = first_ - 1; k < upper; ++k) thresholded_[k] = s[k] > ref ? s[k] : 0.0f;

        const float* x = thresholded_.data();
        auto emit = [&](std::size_t k) {
            // Parabolic interpolation of the peak position on the unthresholded spectrum
            // (no shift at the end bins or when the vertex lies outside the neighbours).
            float shift = 0.0f;
            if (k + 1 < bins_) {
                const double a = static_cast<double>(s[k + 1] + s[k - 1]) - 2.0 * static_cast<double>(s[k]);
                const double b = static_cast<double>(s[k + 1] - s[k - 1]) / 2.0;
                if (std::abs(b) < std::abs(a)) shift = static_cast<float>(-b / a);
            }
            // Central-difference slope (one-sided at the top bin).
            const float slope = k + 1 < bins_ ? (s[k + 1] - s[k - 1]) / 2.0f : s[k] - s[k - 1];
            const float skew = 0.5f * slope * shift;
            const auto pitch = static_cast<float>((static_cast<double>(k) + static_cast<double>(shift)) * sr_ /
                                                  static_cast<double>(n_fft_));
            on_peak(k, pitch, s[k] + skew);
        };
        // Local maxima: above the lower neighbour, not below the upper one, marked for the bins
        // below the top one at once; runs of eight unmarked bins are passed in one test. The
        // top bin only needs to exceed its lower neighbour.
        const std::size_t inner_end = std::min(end_, bins_ - 1);
        unsigned char* maxima = reinterpret_cast<unsigned char*>(thresholded_.data() + bins_);
        if (first_ < inner_end) mark_local_maxima(x, maxima, first_, inner_end);
        std::size_t k = first_;
        while (k < inner_end) {
            if (k + 8 <= inner_end) {
                std::uint64_t eight = 0;
                std::memcpy(&eight, maxima + k, sizeof eight);
                if (eight == 0) {
                    k += 8;
                    continue;
                }
            }
            if (maxima[k] != 0) emit(k);
            ++k;
        }
        if (end_ == bins_ && x[bins_ - 1] > x[bins_ - 2]) emit(bins_ - 1);
    }

    // The bins a peak search reads besides the largest value: those in range and their
    // neighbours.
    std::size_t used_begin() const { return first_ - 1; }
    std::size_t used_end() const { return std::min(end_ + 1, bins_); }

private:
    std::size_t bins_;
    double sr_;
    std::size_t n_fft_;
    float threshold_;
    // The thresholded frame, then per bin below the top one a byte: 1 for a local maximum.
    std::vector<float> thresholded_;
    std::size_t first_ = 1;  // the bins in range: [first_, end_)
    std::size_t end_ = 1;
};

// Frames of a bins × frames spectrogram taken kColumnBlock at a time, each copied out as a
// contiguous column: the rows are read in runs instead of one value per row per frame.
constexpr std::size_t kColumnBlock = 16;

template <typename Fn>
void for_each_column(const Matrix& s, Fn&& fn) {
    std::vector<float> block(kColumnBlock * s.rows);
    for (std::size_t t0 = 0; t0 < s.cols; t0 += kColumnBlock) {
        const std::size_t count = std::min(kColumnBlock, s.cols - t0);
        for (std::size_t k = 0; k < s.rows; ++k) {
            const float* src = &s(k, t0);
            for (std::size_t j = 0; j < count; ++j) block[j * s.rows + k] = src[j];
        }
        for (std::size_t j = 0; j < count; ++j) fn(t0 + j, block.data() + j * s.rows);
    }
}

// re² + im² in double of the complex64-rounded values, the square of the magnitude before its
// root.
ZELVAR_VECTOR_CLONES void squared_magnitudes(const std::complex<double>* __restrict spectrum, double* __restrict out,
                                             std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const double re = static_cast<float>(spectrum[k].real());
        const double im = static_cast<float>(spectrum[k].imag());
        out[k] = re * re + im * im;
    }
}

// The largest of a frame's sums of squares (no negative zeros among them).
ZELVAR_VECTOR_CLONES double largest_square(const double* __restrict values, std::size_t n) {
    return running_largest(values, n);
}

StftParams analysis_params(const PiptrackParams& p) {
    StftParams s;
    s.n_fft = p.n_fft;
    s.hop_length = p.hop_length > 0 ? p.hop_length : p.n_fft / 4;
    s.center = true;
    s.pad_mode = PadMode::Constant;
    return s;
}

void check_spectrogram(const Matrix& s) {
    if (s.rows < 2) throw errors::ValueError("spectrogram needs at least 2 frequency bins");
}

// Tuning from the collected peaks: those at or above the median peak magnitude.
double tuning_from_peaks(const std::vector<float>& pitches, const std::vector<float>& mags, const TuningParams& params)
{
    if (pitches.empty()) return 0.0;
    std::vector<float> sorted = mags;
    const std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    float threshold = sorted[mid];
    if (sorted.size() % 2 == 0) {
        const float lower = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid));
        threshold = (lower + threshold) / 2.0f;
    }
    std::vector<float> selected;
    selected.reserve(pitches.size());
    for (std::size_t i = 0; i < pitches.size(); ++i) {
        if (mags[i] >= threshold) selected.push_back(pitches[i]);
    }
    return pitch_tuning(selected, params.resolution, params.bins_per_octave);
}

}  // namespace

PitchTrack piptrack(const Matrix& spectrogram, double sr, const PiptrackParams& params) {
    validate(params, sr);
    check_spectrogram(spectrogram);
    PitchTrack track{Matrix(spectrogram.rows, spectrogram.cols), Matrix(spectrogram.rows, spectrogram.cols)};
    FramePeaks peaks(spectrogram.rows, sr, params);
    for_each_column(spectrogram, [&](std::size_t t, const float* column) {
        peaks.run(column, [&](std::size_t k, float pitch, float mag) {
            track.pitches(k, t) = pitch;
            track.magnitudes(k, t) = mag;
        });
    });
    return track;
}

PitchTrack piptrack(std::span<const float> y, double sr, const PiptrackParams& params) {
    validate(params, sr);
    return piptrack(stft_magnitude(y, analysis_params(params)), sr, params);
}

double pitch_tuning(std::span<const float> frequencies, double resolution, int bins_per_octave) {
    if (!(resolution > 0.0 && resolution <= 1.0)) throw errors::ValueError("tuning resolution must lie in (0, 1]");
    if (bins_per_octave < 1) throw errors::ValueError("bins per octave must be at least 1");

    const auto n_bins = static_cast<std::size_t>(std::ceil(1.0 / resolution));
    // Bin edges as numpy's linspace(-0.5, 0.5, n_bins + 1) computes them.
    std::vector<double> edges(n_bins + 1);
    const double step = 1.0 / static_cast<double>(n_bins);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<double>(i) * step + -0.5;
    edges.back() = 0.5;

    std::vector<std::size_t> counts(n_bins, 0);
    bool any = false;
    const float bpo = static_cast<float>(bins_per_octave);
    for (const float f : frequencies) {
        if (!(f > 0.0f)) continue;
        any = true;
        // Deviation from the grid in float32, as the reference's float32 arrays compute it;
        // a deviation of 0.95 is read as −0.05 from the next grid step.
        const float octs = std::log2(f / kOctaveOrigin);
        float residual = std::fmod(bpo * octs, 1.0f);
        if (residual < 0.0f) residual += 1.0f;
        if (residual >= 0.5f) residual -= 1.0f;
        const double r = residual;
        if (r < edges.front() || r > edges.back()) continue;
        // Bin i holds edges[i] <= r < edges[i + 1]; the last bin also holds its upper edge.
        auto it = std::upper_bound(edges.begin(), edges.end(), r);
        std::size_t bin = static_cast<std::size_t>(it - edges.begin());
        bin = bin == 0 ? 0 : bin - 1;
        if (bin >= n_bins) bin = n_bins - 1;
        ++counts[bin];
    }
    if (!any) return 0.0;
    const std::size_t best = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    return edges[best];
}

struct FrameTuning::State {
    State(std::size_t bins_, double sr, const TuningParams& p) : bins(bins_), params(p), peaks(bins_, sr, p.piptrack) {}
    std::size_t bins;
    TuningParams params;
    FramePeaks peaks;
    std::vector<float> pitches;
    std::vector<float> mags;
};

FrameTuning::FrameTuning(std::size_t bins, double sr, const TuningParams& params) {
    validate(params);
    validate(params.piptrack, sr);
    if (bins < 2) throw errors::ValueError("spectrogram needs at least 2 frequency bins");
    state_ = std::make_unique<State>(bins, sr, params);
}

FrameTuning::~FrameTuning() = default;
FrameTuning::FrameTuning(FrameTuning&&) noexcept = default;
FrameTuning& FrameTuning::operator=(FrameTuning&&) noexcept = default;

void FrameTuning::add(std::span<const float> frame) {
    if (frame.size() != state_->bins) {
        throw errors::ValueError("frame of " + std::to_string(frame.size()) + " bins, expected " +
                                 std::to_string(state_->bins));
    }
    state_->peaks.run(frame.data(), [&](std::size_t, float pitch, float mag) {
        if (pitch > 0.0f) {
            state_->pitches.push_back(pitch);
            state_->mags.push_back(mag);
        }
    });
}

double FrameTuning::tuning() const {
    return tuning_from_peaks(state_->pitches, state_->mags, state_->params);
}

double estimate_tuning(const Matrix& spectrogram, double sr, const TuningParams& params) {
    validate(params);
    validate(params.piptrack, sr);
    check_spectrogram(spectrogram);
    FramePeaks peaks(spectrogram.rows, sr, params.piptrack);
    std::vector<float> pitches;
    std::vector<float> mags;
    for_each_column(spectrogram, [&](std::size_t, const float* column) {
        peaks.run(column, [&](std::size_t, float pitch, float mag) {
            if (pitch > 0.0f) {
                pitches.push_back(pitch);
                mags.push_back(mag);
            }
        });
    });
    return tuning_from_peaks(pitches, mags, params);
}

double estimate_tuning(std::span<const float> y, double sr, const TuningParams& params) {
    validate(params);
    validate(params.piptrack, sr);
    if (y.empty()) return 0.0;
    const StftParams stft_params = analysis_params(params.piptrack);
    const std::size_t bins = static_cast<std::size_t>(stft_params.n_fft) / 2 + 1;
    FramePeaks peaks(bins, sr, params.piptrack);
    std::vector<float> pitches;
    std::vector<float> mags;
    std::vector<float> column(bins);
    std::vector<double> squares(bins);
    const std::size_t begin = peaks.used_begin();
    const std::size_t end = std::max(begin, peaks.used_end());
    // Frame by frame, so the magnitude spectrogram of a long signal is never held whole.
    stft_for_each_frame(y, stft_params, [&](std::size_t, std::span<const std::complex<double>> frame) {
        // |X| of the complex64-rounded spectrum, as the stored magnitude spectrogram holds it:
        // the float32 root of the double sum of squares. Both the root and the rounding keep
        // the order, so the largest magnitude is the one of the largest sum, and only the bins
        // the search reads need their root.
        squared_magnitudes(frame.data(), squares.data(), bins);
        const double largest = largest_square(squares.data(), bins);
        for (std::size_t k = begin; k < end; ++k) column[k] = static_cast<float>(std::sqrt(squares[k]));
        peaks.run(column.data(), static_cast<float>(std::sqrt(largest)), [&](std::size_t, float pitch, float mag) {
            if (pitch > 0.0f) {
                pitches.push_back(pitch);
                mags.push_back(mag);
            }
        });
    });
    return tuning_from_peaks(pitches, mags, params);
}

}  // namespace dsp
