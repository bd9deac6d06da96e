#include "dsp/mel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/errors.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// Slaney's scale: linear part 200/3 Hz per mel up to 1 kHz, then log steps of 6.4^(1/27).
constexpr double kSlaneyLinearHzPerMel = 200.0 / 3;
constexpr double kSlaneyLogStartHz = 1000.0;
const double kSlaneyLogStep = std::log(6.4) / 27.0;
constexpr double kSlaneyLogStartMel = kSlaneyLogStartHz / kSlaneyLinearHzPerMel;

// numpy.linspace as it evaluates: start + i · step, the last point exactly `stop`.
std::vector<double> linspace(double start, double stop, int n)
{
    std::vector<double> v(static_cast<std::size_t>(n));
    if (n == 1) {
        v[0] = start;
        return v;
    }
    const double step = (stop - start) / static_cast<double>(n - 1);
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<double>(i) * step + start;
    v.back() = stop;
    return v;
}

// One filter's non-zero weights: bins first..first + weights.size().
struct Band {
    std::size_t first = 0;
    std::vector<float> weights;
};

std::vector<Band> bands_of(const Matrix& bank)
{
    std::vector<Band> bands(bank.rows);
    for (std::size_t m = 0; m < bank.rows; ++m) {
        const auto row = bank.row(m);
        std::size_t lo = 0;
        while (lo < row.size() && row[lo] == 0.0f) ++lo;
        std::size_t hi = row.size();
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        bands[m].first = lo;
        bands[m].weights.assign(row.begin() + static_cast<std::ptrdiff_t>(lo), row.begin() + static_cast<std::ptrdiff_t>(hi));
    }
    return bands;
}

// One band of a block of frames: out[j] = Σ_k w_k · power[k][j] over the band's bins, each
// frame summed in double in bin order. `power` holds `stride` frames per bin row; the loop
// over frames is independent per frame and vectorises.
ZELVAR_VECTOR_CLONES void apply_band(const Band& band, const float* power, std::size_t stride, std::size_t count,
                                     double* acc, float* out)
{
    std::fill(acc, acc + count, 0.0);
    for (std::size_t i = 0; i < band.weights.size(); ++i) {
        const double w = band.weights[i];
        const float* p = power + (band.first + i) * stride;
        for (std::size_t j = 0; j < count; ++j) acc[j] += w * static_cast<double>(p[j]);
    }
    for (std::size_t j = 0; j < count; ++j) out[j] = static_cast<float>(acc[j]);
}

ZELVAR_VECTOR_CLONES void frame_powers(std::span<const std::complex<double>> spec, float* out, std::size_t stride)
{
    for (std::size_t k = 0; k < spec.size(); ++k) {
        const double re = spec[k].real();
        const double im = spec[k].imag();
        out[k * stride] = static_cast<float>(re * re + im * im);
    }
}

}  // namespace

double hz_to_mel(double hz, bool htk)
{
    if (htk) return 2595.0 * std::log10(1.0 + hz / 700.0);
    if (hz >= kSlaneyLogStartHz) return kSlaneyLogStartMel + std::log(hz / kSlaneyLogStartHz) / kSlaneyLogStep;
    return hz / kSlaneyLinearHzPerMel;
}

double mel_to_hz(double mel, bool htk)
{
    if (htk) return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    if (mel >= kSlaneyLogStartMel) return kSlaneyLogStartHz * std::exp(kSlaneyLogStep * (mel - kSlaneyLogStartMel));
    return kSlaneyLinearHzPerMel * mel;
}

std::vector<double> mel_frequencies(int n, double fmin, double fmax, bool htk)
{
    if (n < 1) throw errors::ValueError("mel_frequencies needs at least one point");
    std::vector<double> mels = linspace(hz_to_mel(fmin, htk), hz_to_mel(fmax, htk), n);
    for (double& m : mels) m = mel_to_hz(m, htk);
    return mels;
}

Matrix mel_filter_bank(double sr, int n_fft, const MelParams& params)
{
    if (!(sr > 0.0)) throw errors::ValueError("sample rate must be positive");
    if (n_fft < 2) throw errors::ValueError("n_fft must be at least 2, got " + std::to_string(n_fft));
    if (params.n_mels < 1) throw errors::ValueError("n_mels must be at least 1, got " + std::to_string(params.n_mels));
    const double fmax = params.fmax > 0.0 ? params.fmax : sr / 2.0;
    if (!(params.fmin >= 0.0) || !(fmax > params.fmin)) throw errors::ValueError("mel band limits must satisfy 0 <= fmin < fmax");

    const std::vector<double> fft_f = fft_frequencies(sr, n_fft);
    const std::vector<double> mel_f = mel_frequencies(params.n_mels + 2, params.fmin, fmax, params.htk);
    const auto n_mels = static_cast<std::size_t>(params.n_mels);
    Matrix bank(n_mels, fft_f.size());
    for (std::size_t m = 0; m < n_mels; ++m) {
        const double lower_width = mel_f[m + 1] - mel_f[m];
        const double upper_width = mel_f[m + 2] - mel_f[m + 1];
        // Slaney normalisation is applied to the float32 triangle, in double, as the
        // reference scales its float32 weights in place.
        const double enorm = params.norm == MelNorm::Slaney ? 2.0 / (mel_f[m + 2] - mel_f[m]) : 1.0;
        for (std::size_t k = 0; k < fft_f.size(); ++k) {
            const double lower = -(mel_f[m] - fft_f[k]) / lower_width;
            const double upper = (mel_f[m + 2] - fft_f[k]) / upper_width;
            const auto w = static_cast<float>(std::max(0.0, std::min(lower, upper)));
            bank(m, k) = params.norm == MelNorm::Slaney ? static_cast<float>(static_cast<double>(w) * enorm) : w;
        }
    }
    return bank;
}

Matrix mel_spectrogram(const Matrix& spectrum, double sr, int n_fft, const MelParams& params)
{
    const Matrix bank = mel_filter_bank(sr, n_fft, params);
    if (spectrum.rows != bank.cols)
        throw errors::ValueError("spectrum of " + std::to_string(spectrum.rows) + " bins does not fit n_fft " +
                                 std::to_string(n_fft));
    const std::vector<Band> bands = bands_of(bank);
    Matrix out(bank.rows, spectrum.cols);
    std::vector<double> acc(spectrum.cols);
    for (std::size_t m = 0; m < bands.size(); ++m)
        apply_band(bands[m], spectrum.data.data(), spectrum.cols, spectrum.cols, acc.data(), &out(m, 0));
    return out;
}

Matrix mel_spectrogram(std::span<const float> y, double sr, const StftParams& stft_params, const MelParams& params)
{
    return mel_spectrogram(y, sr, stft_params, params, nullptr);
}

Matrix mel_spectrogram(std::span<const float> y, double sr, const StftParams& stft_params, const MelParams& params,
                       const std::function<void(std::size_t, std::span<const std::complex<double>>)>& on_frame)
{
    const Matrix bank = mel_filter_bank(sr, stft_params.n_fft, params);
    const std::vector<Band> bands = bands_of(bank);
    const std::size_t n_frames = stft_frame_count(y.size(), stft_params);
    Matrix out(bank.rows, n_frames);
    // Powers of a block of frames are gathered bin-major, so that each band is applied to the
    // whole block at once and written as a contiguous run of its output row.
    constexpr std::size_t kBlock = 64;
    const std::size_t bins = bank.cols;
    std::vector<float> block(bins * kBlock);
    std::vector<double> acc(kBlock);
    std::size_t block_start = 0;
    auto flush = [&](std::size_t count) {
        for (std::size_t m = 0; m < bands.size(); ++m)
            apply_band(bands[m], block.data(), kBlock, count, acc.data(), &out(m, block_start));
    };
    stft_for_each_frame(y, stft_params, [&](std::size_t t, std::span<const std::complex<double>> spec) {
        const std::size_t j = t - block_start;
        // |X|² straight from the double spectrum (frame_powers). The reference squares a float32 magnitude of
        // complex64 parts; that differs by a few float32 ulps, far below what the band sums
        // resolve, and skipping the square root halves the cost of this loop.
        frame_powers(spec, block.data() + j, kBlock);
        if (on_frame) on_frame(t, spec);
        if (j + 1 == kBlock) {
            flush(kBlock);
            block_start += kBlock;
        }
    });
    if (n_frames > block_start) flush(n_frames - block_start);
    return out;
}

}  // namespace dsp
