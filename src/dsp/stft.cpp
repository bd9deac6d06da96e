/*
 * Cuts a signal into overlapping windowed frames, takes their Fourier transforms and can rebuild a
 * signal from the result. The forward STFT functions all go through run_frames, which hands each
 * frame's bins to a callback: spectrogram's callback converts and stores them, while
 * stft_for_each_frame passes them straight to the caller. istft goes the other way by overlap-add,
 * and rfft, fft and RealFft do single transforms. All of them get their plan from plan_for, whose
 * map and mutex are the state shared between threads; sample and bin buffers belong to one call or
 * object.
 */
#include "dsp/stft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/errors.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// FFTW's planner keeps global state and must not run on two threads at once; executing a
// finished plan on fresh arrays is safe. Plans are made once per (kind, size) and kept for
// the life of the process. FFTW_ESTIMATE picks the algorithm from the size alone, so the
// same input gives the same bits in every run (FFTW_MEASURE may choose differently per run).
enum class PlanKind { RealToComplex, ComplexToReal, ComplexToComplex };

// A function-local static is constructed on first use, under the language's own guard, so the
// mutex exists however early the first plan is requested.
std::mutex& plan_mutex()
{
    static std::mutex m;
    return m;
}

// Owns an FFTW-aligned array. All buffers passed to cached plans come from fftw_malloc, so
// their alignment matches that of the arrays the plans were made with.
template <typename T>
class FftwArray {
public:
    // A request for zero elements still allocates one, because an allocator may answer a zero-byte
    // request with null, which the constructor body would take for running out of memory.
    explicit FftwArray(std::size_t n) : ptr_(static_cast<T*>(fftw_malloc(sizeof(T) * (n == 0 ? 1 : n))))
    {
        if (!ptr_) throw std::bad_alloc();
    }
    ~FftwArray() { fftw_free(ptr_); }
    // The destructor frees ptr_, so a copy would free the same block twice.
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    T* get() const { return ptr_; }
    T& operator[](std::size_t i) const { return ptr_[i]; }

private:
    T* ptr_;
};

// Returns the cached plan for this kind and size, creating it on the first request. The cache owns
// the plan: callers must not destroy it, and must execute it through the new-array calls on
// buffers from fftw_malloc, since the arrays it was planned on are freed before this returns.
fftw_plan plan_for(PlanKind kind, int n)
{
    // The lock covers both lookup and creation, so two threads asking for the same new size cannot
    // both plan it, and no thread reads the map while another inserts.
    std::lock_guard lock(plan_mutex());
    // Never destroyed: a pool thread may still run a plan while the process ends, and
    // plans that stay reachable from here are not leaks to a leak checker either.
    static auto& plans = *new std::map<std::pair<int, int>, fftw_plan>();
    const auto key = std::make_pair(static_cast<int>(kind), n);
    if (auto it = plans.find(key); it != plans.end()) return it->second;

    // A real signal's spectrum is conjugate-symmetric, so FFTW stores only the non-negative
    // frequencies: 1025 bins for n = 2048, 3 for n = 5.
    const std::size_t half = static_cast<std::size_t>(n) / 2 + 1;
    fftw_plan plan = nullptr;
    switch (kind) {
        case PlanKind::RealToComplex: {
            FftwArray<double> in(n);
            FftwArray<fftw_complex> out(half);
            plan = fftw_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
            break;
        }
        case PlanKind::ComplexToReal: {
            FftwArray<fftw_complex> in(half);
            FftwArray<double> out(n);
            // The inverse may use its input as scratch space, so the bins have to be filled again
            // before each execution.
            plan = fftw_plan_dft_c2r_1d(n, in.get(), out.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
            break;
        }
        case PlanKind::ComplexToComplex: {
            FftwArray<fftw_complex> in(n);
            FftwArray<fftw_complex> out(n);
            plan = fftw_plan_dft_1d(n, in.get(), out.get(), FFTW_FORWARD, FFTW_ESTIMATE);
            break;
        }
    }
    // Thrown before the insertion below, so a failed attempt leaves no null plan in the cache and
    // a later call tries again.
    if (!plan) throw errors::RuntimeError("FFT plan of size " + std::to_string(n) + " could not be created");
    plans.emplace(key, plan);
    return plan;
}

// Called by stft_window, stft_frame_count and istft before they convert the ints to unsigned
// sizes, where a negative value would turn into a huge one. An empty window passes, as it selects
// the default.
void validate(const StftParams& p)
{
    if (p.n_fft < 2) throw errors::ValueError("n_fft must be at least 2, got " + std::to_string(p.n_fft));
    if (p.hop_length < 1)
        throw errors::ValueError("hop_length must be at least 1, got " + std::to_string(p.hop_length));
    if (p.window.size() > static_cast<std::size_t>(p.n_fft))
        throw errors::ValueError("window of " + std::to_string(p.window.size()) + " samples is longer than n_fft " +
                                 std::to_string(p.n_fft));
}

// Sample `j` of the signal extended beyond both ends the way numpy.pad does.
inline double extended_sample(std::span<const float> y, std::int64_t j, PadMode mode)
{
    const auto n = static_cast<std::int64_t>(y.size());
    if (j >= 0 && j < n) return y[static_cast<std::size_t>(j)];
    // An empty signal has no end sample to repeat or mirror, so every mode yields zeros; the cases
    // below can rely on n >= 1.
    if (n == 0) return 0.0;
    switch (mode) {
        case PadMode::Constant:
            return 0.0;
        case PadMode::Edge:
            return y[j < 0 ? 0 : static_cast<std::size_t>(n - 1)];
        case PadMode::Reflect: {
            // With one sample the period below would be 0, and the remainder by it undefined.
            if (n == 1) return y[0];
            // Mirror reflection without repeating the end sample is periodic in 2(n − 1).
            const std::int64_t period = 2 * (n - 1);
            // The remainder keeps the sign of j in C++, hence the correction that follows. For n =
            // 4 the period is 6: j = −1 becomes 5 and then folds to sample 1, while j = 4 folds to
            // sample 2.
            std::int64_t m = j % period;
            if (m < 0) m += period;
            if (m >= n) m = period - m;
            return y[static_cast<std::size_t>(m)];
        }
    }
    return 0.0;
}

// The per-sample and per-bin loops run for every frame, hence their vector clones.
ZELVAR_VECTOR_CLONES void window_frame(const double* window, const float* src, double* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) out[i] = window[i] * static_cast<double>(src[i]);
}

// Windowed frames through the cached real FFT; calls fn(t, bins) for each frame in order.
template <typename Fn>
void run_frames(std::span<const float> y, const StftParams& params, Fn&& fn)
{
    // This also validates the parameters, so the size arithmetic below works on n_fft >= 2 and
    // hop_length >= 1.
    const std::vector<double> window = stft_window(params);
    const std::size_t n_frames = stft_frame_count(y.size(), params);
    const int n_fft = params.n_fft;
    const std::size_t nfft = static_cast<std::size_t>(n_fft);
    const std::size_t bins = nfft / 2 + 1;
    const std::int64_t pad = params.center ? n_fft / 2 : 0;
    const auto n = static_cast<std::int64_t>(y.size());

    const fftw_plan plan = plan_for(PlanKind::RealToComplex, n_fft);
    FftwArray<double> in(nfft);
    FftwArray<fftw_complex> out(bins);
    // fftw_complex and std::complex<double> share one layout, a real and an imaginary double. The
    // span views `out` directly, so each transform overwrites what the previous callback saw.
    const std::span<const std::complex<double>> spectrum(reinterpret_cast<const std::complex<double>*>(out.get()),
                                                         bins);
    for (std::size_t t = 0; t < n_frames; ++t) {
        // Computed in signed 64-bit, since centred frames begin before the signal. With n_fft 2048
        // and hop 512, frame 0 starts at −1024 and frame 2 at 0.
        const std::int64_t start = static_cast<std::int64_t>(t) * params.hop_length - pad;
        // Frames wholly inside the signal take the vectorised loop; those that overlap an end look
        // up each sample through the padding rule.
        if (start >= 0 && start + n_fft <= n) {
            window_frame(window.data(), y.data() + start, in.get(), nfft);
        } else {
            for (std::size_t i = 0; i < nfft; ++i)
                in[i] = window[i] * extended_sample(y, start + static_cast<std::int64_t>(i), params.pad_mode);
        }
        fftw_execute_dft_r2c(plan, in.get(), out.get());
        fn(t, spectrum);
    }
}

// Frames are gathered into blocks and written out bin by bin, so the bins × frames result is
// filled row-contiguously instead of with one cache miss per bin per frame.
constexpr std::size_t kFrameBlock = 32;

// Builds a bins × frames matrix by applying `convert` to each bin. Values of one frame are
// adjacent in `block` but lie in different rows of `result`, so flush transposes a block at a
// time.
template <typename T, typename Convert>
Array2D<T> spectrogram(std::span<const float> y, const StftParams& params, Convert convert)
{
    // Evaluated before the parameters have been validated: clamping n_fft to 2 keeps a negative
    // value from becoming an enormous bin count, and the next line then throws for it.
    const std::size_t bins = static_cast<std::size_t>(params.n_fft >= 2 ? params.n_fft : 2) / 2 + 1;
    const std::size_t n_frames = stft_frame_count(y.size(), params);
    Array2D<T> result(bins, n_frames);
    std::vector<T> block(bins * kFrameBlock);
    std::size_t block_start = 0;
    // Reads block_start by reference as the first column to write, so it has to run before
    // block_start advances.
    auto flush = [&](std::size_t count) {
        for (std::size_t k = 0; k < bins; ++k) {
            T* dst = &result(k, block_start);
            for (std::size_t j = 0; j < count; ++j) dst[j] = block[j * bins + k];
        }
    };
    run_frames(y, params, [&](std::size_t t, std::span<const std::complex<double>> spec) {
        const std::size_t j = t - block_start;
        T* dst = block.data() + j * bins;
        for (std::size_t k = 0; k < bins; ++k) dst[k] = convert(spec[k]);
        if (j + 1 == kFrameBlock) {
            flush(kFrameBlock);
            block_start += kFrameBlock;
        }
    });
    // Writes the last, partly filled block. With 70 frames, the callback flushes at 32 and 64 and
    // the remaining 6 are written here.
    if (n_frames > block_start) flush(n_frames - block_start);
    return result;
}

// numpy's abs of a complex64 value: the exact modulus of the float32 parts, rounded to float32.
inline float magnitude_of(std::complex<float> c)
{
    // Squaring in double cannot overflow or vanish for finite float32 parts, whose squares stay
    // far inside double's range.
    const double re = c.real();
    const double im = c.imag();
    return static_cast<float>(std::sqrt(re * re + im * im));
}

// Rounding happens before any magnitude is taken, which is what makes the direct magnitude and
// power paths agree with those going through a stored complex spectrum.
inline std::complex<float> to_complex64(std::complex<double> c)
{
    return {static_cast<float>(c.real()), static_cast<float>(c.imag())};
}

ZELVAR_VECTOR_CLONES void strided_magnitudes(const std::complex<double>* spectrum, std::size_t bins, float* out,
                                             std::size_t stride)
{
    for (std::size_t k = 0; k < bins; ++k) out[k * stride] = magnitude_of(to_complex64(spectrum[k]));
}

// The same into consecutive values, which vectorises.
ZELVAR_VECTOR_CLONES void contiguous_magnitudes(const std::complex<double>* __restrict spectrum, std::size_t bins,
                                                float* __restrict out)
{
    for (std::size_t k = 0; k < bins; ++k) out[k] = magnitude_of(to_complex64(spectrum[k]));
}

// Frames of `bins` values each (frame-major) into the first `count` columns of a
// bins × frames matrix, in tiles that stay in cache on both sides.
void transpose_frames(const float* frames, std::size_t count, std::size_t bins, Matrix& out)
{
    // Each tile touches at most 16 frames and 16 bins, and std::min trims the tiles at the edges,
    // so neither dimension has to be a multiple of 16.
    constexpr std::size_t kTile = 16;
    for (std::size_t k0 = 0; k0 < bins; k0 += kTile) {
        const std::size_t k1 = std::min(bins, k0 + kTile);
        for (std::size_t t0 = 0; t0 < count; t0 += kTile) {
            const std::size_t t1 = std::min(count, t0 + kTile);
            for (std::size_t k = k0; k < k1; ++k) {
                float* dst = &out(k, 0);
                for (std::size_t t = t0; t < t1; ++t) dst[t] = frames[t * bins + k];
            }
        }
    }
}

}  // namespace

std::vector<double> hann_window(int length, bool periodic)
{
    if (length < 0) throw errors::ValueError("window length must not be negative, got " + std::to_string(length));
    if (length == 0) return {};
    // The symmetric form would otherwise have a single point and divide by zero in the step below.
    if (length == 1) return {1.0};
    // Evaluated as the generalised cosine window 0.5 + 0.5 cos(θ), θ spaced evenly over
    // [−π, π] on M + 1 points (periodic) or M points (symmetric), matching SciPy's values to
    // the last bit.
    const int points = periodic ? length + 1 : length;
    // For length 4, periodic, there are 5 points and the step is π/2: θ runs −π, −π/2, 0, π/2 and
    // the window is 0, 0.5, 1, 0.5. The closing zero is left off because the next period begins
    // with it.
    const double step = (2.0 * M_PI) / static_cast<double>(points - 1);
    std::vector<double> w(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        // The last point is set to π exactly instead of carrying the rounding of i · step. Only
        // the symmetric form reaches it, as the periodic loop stops one point earlier.
        const double theta = (i == points - 1) ? M_PI : static_cast<double>(i) * step + (-M_PI);
        w[static_cast<std::size_t>(i)] = 0.5 * 1.0 + 0.5 * std::cos(theta);
    }
    return w;
}

std::vector<double> stft_window(const StftParams& params)
{
    validate(params);
    const auto nfft = static_cast<std::size_t>(params.n_fft);
    if (params.window.empty()) return hann_window(params.n_fft, true);
    std::vector<double> w(nfft, 0.0);
    // An odd surplus puts the extra zero at the end: 5 values in n_fft 8 get one zero before and
    // two after.
    const std::size_t offset = (nfft - params.window.size()) / 2;
    for (std::size_t i = 0; i < params.window.size(); ++i) w[offset + i] = params.window[i];
    return w;
}

std::size_t stft_frame_count(std::size_t n_samples, const StftParams& params)
{
    validate(params);
    const std::size_t nfft = static_cast<std::size_t>(params.n_fft);
    // The padding is twice the halved size, so an even n_fft adds exactly n_fft samples and even
    // an empty signal has one frame; n_fft 5 adds only 4.
    const std::size_t padded = params.center ? n_samples + 2 * (nfft / 2) : n_samples;
    if (padded < nfft)
        throw errors::ValueError("signal of " + std::to_string(n_samples) + " samples is shorter than n_fft " +
                                 std::to_string(params.n_fft));
    // The division drops a tail too short for another hop. For 22050 samples, centred, with 2048 /
    // 512: 1 + 22050 / 512 = 44 frames.
    return 1 + (padded - nfft) / static_cast<std::size_t>(params.hop_length);
}

ComplexMatrix stft(std::span<const float> y, const StftParams& params)
{
    return spectrogram<std::complex<float>>(y, params, [](std::complex<double> c) { return to_complex64(c); });
}

Matrix stft_magnitude(std::span<const float> y, const StftParams& params)
{
    return spectrogram<float>(y, params, [](std::complex<double> c) { return magnitude_of(to_complex64(c)); });
}

// The square is taken in float32 from the rounded magnitude; adding the squared parts in double
// instead could differ from power() in the last bit.
Matrix stft_power(std::span<const float> y, const StftParams& params)
{
    return spectrogram<float>(y, params, [](std::complex<double> c) {
        const float m = magnitude_of(to_complex64(c));
        return m * m;
    });
}

// The callback runs on the calling thread. If it throws, the remaining frames are skipped and the
// frame buffers are still released by their destructors.
void stft_for_each_frame(std::span<const float> y, const StftParams& params,
                         const std::function<void(std::size_t, std::span<const std::complex<double>>)>& on_frame)
{
    run_frames(y, params, on_frame);
}

// Works on the flat data of two matrices of equal shape, so element order carries over unchanged.
Matrix magnitude(const ComplexMatrix& spectrum)
{
    Matrix out(spectrum.rows, spectrum.cols);
    for (std::size_t i = 0; i < spectrum.data.size(); ++i) out.data[i] = magnitude_of(spectrum.data[i]);
    return out;
}

void frame_magnitudes(std::span<const std::complex<double>> spectrum, std::span<float> out, std::size_t stride)
{
    if (stride < 1) throw errors::ValueError("stride must be at least 1");
    // Must precede the size check, where size() − 1 would wrap around for an empty spectrum.
    if (spectrum.empty()) return;
    // The required size is the last index written plus one: 1025 bins at stride 44 need 1024 · 44
    // + 1 = 45057 values.
    if (out.size() < (spectrum.size() - 1) * stride + 1)
        throw errors::ValueError("output of " + std::to_string(out.size()) + " values is too short for " +
                                 std::to_string(spectrum.size()) + " bins");
    if (stride == 1)
        contiguous_magnitudes(spectrum.data(), spectrum.size(), out.data());
    else
        strided_magnitudes(spectrum.data(), spectrum.size(), out.data(), stride);
}

// Storage is allocated in the body, after the check, and then reused for every full block.
MagnitudeBlocks::MagnitudeBlocks(std::size_t bins, std::function<void(const Matrix&)> on_block,
                                 std::size_t block_frames)
    : on_block_(std::move(on_block))
{
    if (bins < 1 || block_frames < 1) throw errors::ValueError("magnitude blocks need at least one bin and one frame");
    block_ = Matrix(bins, block_frames);
    frames_.resize(block_frames * bins);
}

void MagnitudeBlocks::add(std::span<const std::complex<double>> spectrum)
{
    // The row offset into frames_ assumes exactly block_.rows values per frame; a longer one would
    // run into the next frame or past the buffer.
    if (spectrum.size() != block_.rows)
        throw errors::ValueError("frame of " + std::to_string(spectrum.size()) + " bins, expected " +
                                 std::to_string(block_.rows));
    // Frame by frame into contiguous rows first; the block is transposed once it is full.
    contiguous_magnitudes(spectrum.data(), spectrum.size(), frames_.data() + count_ * block_.rows);
    if (++count_ == block_.cols) {
        transpose_frames(frames_.data(), count_, block_.rows, block_);
        // The callback gets a reference to the reused block_, so a receiver that needs the values
        // after the next full block has to copy them.
        on_block_(block_);
        count_ = 0;
    }
}

// To be called once after the last add(), or the trailing frames are never delivered. With 150
// frames and blocks of 64, add() delivers two blocks and this one the remaining 22.
void MagnitudeBlocks::flush()
{
    if (count_ == 0) return;
    // A separate matrix with exactly count_ columns, so the receiver sees no columns left over
    // from an earlier block.
    Matrix last(block_.rows, count_);
    transpose_frames(frames_.data(), count_, block_.rows, last);
    count_ = 0;
    on_block_(last);
}

Matrix power(const ComplexMatrix& spectrum)
{
    Matrix out(spectrum.rows, spectrum.cols);
    for (std::size_t i = 0; i < spectrum.data.size(); ++i) {
        const float m = magnitude_of(spectrum.data[i]);
        out.data[i] = m * m;
    }
    return out;
}

// Accumulates windowed inverse frames in `signal` and squared windows in `window_ss`, then divides
// one by the other over the requested range. The window has to be the one used for the forward
// transform, as the division undoes its being applied twice.
std::vector<float> istft(const ComplexMatrix& spectrum, std::size_t length, const StftParams& params)
{
    validate(params);
    // Testing rows first keeps rows − 1 from wrapping at zero. An odd n_fft is always refused,
    // because 2 · (rows − 1) is even.
    if (spectrum.rows < 2 || static_cast<std::size_t>(params.n_fft) != 2 * (spectrum.rows - 1))
        throw errors::ValueError("spectrum of " + std::to_string(spectrum.rows) + " bins does not match n_fft " +
                                 std::to_string(params.n_fft));
    const std::vector<double> window = stft_window(params);
    const std::size_t nfft = static_cast<std::size_t>(params.n_fft);
    const std::size_t hop = static_cast<std::size_t>(params.hop_length);
    const std::size_t bins = spectrum.rows;
    const std::size_t offset = params.center ? nfft / 2 : 0;

    std::vector<float> result(length, 0.0f);
    // Past this point n_frames is at least 1; otherwise n_frames − 1 below could wrap.
    if (spectrum.cols == 0 || length == 0) return result;

    // Frames starting at or beyond offset + length add nothing to the kept samples.
    const std::size_t useful = (offset + length + hop - 1) / hop;
    // For length 22050, offset 1024 and hop 512, `useful` is 46: frame 45 starts at 23040, before
    // the end at 23074, and frame 46 would start at 23552.
    const std::size_t n_frames = std::min(spectrum.cols, useful);
    const std::size_t total = nfft + hop * (n_frames - 1);
    std::vector<double> signal(total, 0.0);
    std::vector<double> window_ss(total, 0.0);

    const fftw_plan plan = plan_for(PlanKind::ComplexToReal, params.n_fft);
    FftwArray<fftw_complex> in(bins);
    FftwArray<double> out(nfft);
    // FFTW's inverse is unnormalised and returns nfft times the signal.
    const double scale = 1.0 / static_cast<double>(nfft);
    for (std::size_t t = 0; t < n_frames; ++t) {
        for (std::size_t k = 0; k < bins; ++k) {
            // The bins are copied out of the matrix anew for each frame, widened to double,
            // because the transform below overwrites `in`.
            const std::complex<float> c = spectrum(k, t);
            in[k][0] = c.real();
            in[k][1] = c.imag();
        }
        fftw_execute_dft_c2r(plan, in.get(), out.get());
        double* dst = signal.data() + t * hop;
        double* wss = window_ss.data() + t * hop;
        for (std::size_t i = 0; i < nfft; ++i) {
            dst[i] += window[i] * (out[i] * scale);
            wss[i] += window[i] * window[i];
        }
    }
    // Samples the windows barely reach are left unnormalised rather than blown up.
    const double tiny = std::numeric_limits<float>::min();
    // The second condition stops at the end of the overlapped frames; a longer request keeps the
    // zeros `result` was filled with.
    for (std::size_t i = 0; i < length && offset + i < total; ++i) {
        const double s = signal[offset + i];
        // Rounded to float32 before the test, so a sum too small for a normal float fails it and
        // that sample is copied undivided.
        const double w = static_cast<float>(window_ss[offset + i]);
        result[i] = static_cast<float>(w > tiny ? s / w : s);
    }
    return result;
}

std::vector<double> fft_frequencies(double sr, int n_fft)
{
    // Written as a negated comparison so that NaN is rejected too.
    if (!(sr > 0.0)) throw errors::ValueError("sample rate must be positive");
    if (n_fft < 2) throw errors::ValueError("n_fft must be at least 2, got " + std::to_string(n_fft));
    // Written as numpy's rfftfreq computes it, so the values agree to the last bit.
    const double step = 1.0 / (static_cast<double>(n_fft) * (1.0 / sr));
    // At 22050 Hz and n_fft 2048 the step is about 10.77 Hz and the last of the 1025 bins is 11025
    // Hz. With an odd n_fft the last bin lies below sr / 2.
    std::vector<double> f(static_cast<std::size_t>(n_fft) / 2 + 1);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * step;
    return f;
}

std::vector<std::complex<double>> rfft(std::span<const double> x)
{
    if (x.empty()) throw errors::ValueError("FFT of an empty signal");
    const int n = static_cast<int>(x.size());
    const fftw_plan plan = plan_for(PlanKind::RealToComplex, n);
    // The input is copied because a caller's span need not have the alignment the cached plan was
    // made for.
    FftwArray<double> in(x.size());
    FftwArray<fftw_complex> out(x.size() / 2 + 1);
    for (std::size_t i = 0; i < x.size(); ++i) in[i] = x[i];
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    std::vector<std::complex<double>> result(x.size() / 2 + 1);
    for (std::size_t k = 0; k < result.size(); ++k) result[k] = {out[k][0], out[k][1]};
    return result;
}

std::vector<std::complex<double>> fft(std::span<const std::complex<double>> x)
{
    if (x.empty()) throw errors::ValueError("FFT of an empty signal");
    const int n = static_cast<int>(x.size());
    const fftw_plan plan = plan_for(PlanKind::ComplexToComplex, n);
    FftwArray<fftw_complex> in(x.size());
    FftwArray<fftw_complex> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        in[i][0] = x[i].real();
        in[i][1] = x[i].imag();
    }
    fftw_execute_dft(plan, in.get(), out.get());
    // Complex input has no symmetry to exploit, so all n bins are returned, the negative
    // frequencies in the upper half.
    std::vector<std::complex<double>> result(x.size());
    for (std::size_t k = 0; k < result.size(); ++k) result[k] = {out[k][0], out[k][1]};
    return result;
}

RealFft::RealFft(int n) : n_(n), time_(nullptr), spectrum_(nullptr), forward_plan_(nullptr), inverse_plan_(nullptr)
{
    if (n < 1) throw errors::ValueError("FFT size must be at least 1, got " + std::to_string(n));
    // Both plans are fetched before the buffers are allocated, so an exception from plan_for
    // leaves nothing to free.
    forward_plan_ = plan_for(PlanKind::RealToComplex, n);
    inverse_plan_ = plan_for(PlanKind::ComplexToReal, n);
    time_ = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n)));
    spectrum_ = static_cast<std::complex<double>*>(fftw_malloc(sizeof(fftw_complex) * (static_cast<std::size_t>(n) / 2 + 1)));
    // The destructor does not run when a constructor throws, so whichever buffer was obtained is
    // released here.
    if (!time_ || !spectrum_) {
        fftw_free(time_);
        fftw_free(spectrum_);
        throw std::bad_alloc();
    }
}

// Frees the buffers alone; the plans belong to the shared cache and may be in use by other objects
// of the same size.
RealFft::~RealFft()
{
    fftw_free(time_);
    fftw_free(spectrum_);
}

void RealFft::forward()
{
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), time_, reinterpret_cast<fftw_complex*>(spectrum_));
}

// A round trip needs dividing by size(): for n = 4, time 1, 0, 0, 0 gives the spectrum 1, 1, 1,
// and the inverse of that is 4, 0, 0, 0.
void RealFft::inverse()
{
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_), reinterpret_cast<fftw_complex*>(spectrum_), time_);
}

}  // namespace dsp
