#pragma once
// Short-time Fourier transform, its inverse, and the FFT helpers built on the same cached
// FFTW plans.
//
// Conventions (those of the reference feature library the engine was tuned on):
// - Spectra are bins × frames: n_fft / 2 + 1 rows (0 Hz .. Nyquist), one column per frame.
// - With `center`, frame t is centred on sample t · hop_length: the signal is extended by
//   n_fft / 2 samples at both ends (zeros by default) and there are 1 + ⌊N / hop_length⌋ frames
//   for N samples (even n_fft). Without `center`, frame t starts at sample t · hop_length and
//   there are 1 + ⌊(N − n_fft) / hop_length⌋ frames.
// - Frames are windowed and transformed in double precision; results are stored as float32
//   (complex64), as the reference does.
// - No normalisation on the forward transform (X[k] = Σ w[n] x[n] e^{−2πikn/N}).
//
// Every function is reentrant and may be called from several threads at once. FFTW plans are
// created once per size behind a lock and executed with FFTW's new-array interface.

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

// How a centred transform extends the signal beyond its ends (numpy.pad's modes).
enum class PadMode {
    Constant,  // zeros (the default)
    Reflect,   // mirrored about the end sample, which is not repeated: c b | a b c d | c b
    Edge,      // the end sample repeated: a a | a b c d | d d
};

struct StftParams {
    // Transform length in samples; >= 2. Even sizes give the frame counts stated above.
    int n_fft = 2048;
    // Samples between consecutive frames; >= 1.
    int hop_length = 512;
    // Analysis window. Empty: the periodic Hann window of n_fft samples. Otherwise at most
    // n_fft values; a shorter window is centred in n_fft with zeros on both sides.
    std::vector<double> window;
    // Frames centred on t · hop_length (signal extended by n_fft / 2 at both ends).
    bool center = true;
    // How the signal is extended when `center` is set; ignored otherwise and by istft.
    PadMode pad_mode = PadMode::Constant;
};

// Hann window of `length` samples (>= 0): 0.5 − 0.5 cos(2πn / M) with M = length for the
// periodic form (the FFT analysis window) or length − 1 for the symmetric form.
std::vector<double> hann_window(int length, bool periodic = true);

// The window `params` selects, centred and zero-extended to n_fft samples.
// Throws errors::ValueError for invalid parameters (as every function below does).
std::vector<double> stft_window(const StftParams& params);

// Number of frames the transform of `n_samples` samples has (see the conventions above).
// Throws errors::ValueError when the parameters are invalid or, without `center`, when the
// signal is shorter than n_fft.
std::size_t stft_frame_count(std::size_t n_samples, const StftParams& params);

// Complex STFT of `y`: (n_fft / 2 + 1) × frames, complex64.
ComplexMatrix stft(std::span<const float> y, const StftParams& params = {});

// |STFT| (float32), computed without keeping the complex spectrum. Equal to magnitude(stft(y)).
Matrix stft_magnitude(std::span<const float> y, const StftParams& params = {});

// |STFT|² (float32), the float32 magnitude squared in float32. Equal to power(stft(y)).
Matrix stft_power(std::span<const float> y, const StftParams& params = {});

// Runs the transform frame by frame without storing it: `on_frame(t, spectrum)` receives the
// double-precision spectrum of frame t (n_fft / 2 + 1 values, valid only during the call), in
// frame order. For fused operations (Mel spectrogram, per-frame features) on long signals.
void stft_for_each_frame(std::span<const float> y, const StftParams& params,
                         const std::function<void(std::size_t, std::span<const std::complex<double>>)>& on_frame);

// Element-wise magnitude |X| (float32, as numpy's abs of complex64).
Matrix magnitude(const ComplexMatrix& spectrum);

// The float32 magnitudes of one double-precision frame spectrum as stft_magnitude stores
// them (|X| of the complex64-rounded value): bin k goes to out[k · stride]. `out` must hold
// (spectrum.size() − 1) · stride + 1 values; stride >= 1.
void frame_magnitudes(std::span<const std::complex<double>> spectrum, std::span<float> out, std::size_t stride = 1);

// Gathers the float32 magnitudes (as frame_magnitudes forms them) of consecutive frame spectra
// into bins × frames blocks and hands each full block, and on flush() the last partial one, to
// `on_block`, in frame order: a magnitude spectrogram consumed block by block without being
// stored whole. One object per thread.
class MagnitudeBlocks {
   public:
    // bins >= 1, block_frames >= 1; throws errors::ValueError otherwise.
    MagnitudeBlocks(std::size_t bins, std::function<void(const Matrix&)> on_block, std::size_t block_frames = 64);
    // One frame; throws errors::ValueError when it does not have `bins` values.
    void add(std::span<const std::complex<double>> spectrum);
    // Hands over the frames added since the last block, if any.
    void flush();

   private:
    std::function<void(const Matrix&)> on_block_;
    Matrix block_;
    std::vector<float> frames_;  // the frames added since the last block, frame-major
    std::size_t count_ = 0;
};

// Element-wise power |X|² (float32: the float32 magnitude squared).
Matrix power(const ComplexMatrix& spectrum);

// Inverse STFT by weighted overlap-add: each frame is inverse-transformed (the imaginary parts
// of the 0 Hz and Nyquist bins are ignored), multiplied by the synthesis window (the same
// window as `params` selects) and added at t · hop_length; the sum is divided by the
// overlapped window sum-square wherever that exceeds the smallest normal float, and, with
// `center`, the first n_fft / 2 samples are dropped. The result has exactly `length` samples
// (zeros beyond the frames). params.n_fft must equal 2 · (spectrum.rows − 1); pad_mode is
// ignored. Throws errors::ValueError on a size mismatch or invalid parameters.
std::vector<float> istft(const ComplexMatrix& spectrum, std::size_t length, const StftParams& params = {});

// Centre frequencies of the n_fft / 2 + 1 bins in Hz: k · sr / n_fft. sr > 0, n_fft >= 2.
std::vector<double> fft_frequencies(double sr, int n_fft);

// Real forward FFT of x (any length n >= 1): the n / 2 + 1 non-negative-frequency bins,
// unnormalised.
std::vector<std::complex<double>> rfft(std::span<const double> x);

// Complex forward FFT of x (any length >= 1), unnormalised.
std::vector<std::complex<double>> fft(std::span<const std::complex<double>> x);

// A reusable real FFT of one size over its own aligned buffers, for loops that transform many
// frames. Fill time(), call forward(), read spectrum() (n / 2 + 1 bins); or fill spectrum(),
// call inverse(), read time() (unnormalised: n times the inverse DFT; the imaginary parts of
// the 0 Hz and Nyquist bins are ignored and spectrum() is overwritten). One object per thread;
// creating one is cheap once a plan of its size exists.
class RealFft {
public:
    explicit RealFft(int n);  // n >= 1; throws errors::ValueError otherwise
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n_; }
    std::span<double> time() { return {time_, static_cast<std::size_t>(n_)}; }
    std::span<std::complex<double>> spectrum() { return {spectrum_, static_cast<std::size_t>(n_) / 2 + 1}; }
    void forward();
    void inverse();

private:
    int n_;
    double* time_;
    std::complex<double>* spectrum_;
    void* forward_plan_;
    void* inverse_plan_;
};

}  // namespace dsp
