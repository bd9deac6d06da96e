#pragma once
// Generated audio for the job tests: noise, band-limited noise, silence, and files made
// from them with libsndfile or the ffmpeg executable.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <sndfile.h>

#include <QProcess>
#include <QStringList>

namespace fixtures {

// Interleaved white noise, uniform in [-0.5, 0.5], reproducible per seed.
inline std::vector<float> white_noise(std::size_t frames, int channels, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (float& s : samples) s = uniform(generator);
    return samples;
}

// Scales each channel's spectrum by gain_db(frequency in Hz), with one DFT of the whole
// signal: a smooth treble roll-off, a shelf, or a wall where the gain is -infinity.
template <typename Gain>
inline std::vector<float> shape_spectrum(const std::vector<float>& samples, int channels, int rate, Gain gain_db)
{
    std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    std::size_t bins = frames / 2 + 1;
    std::vector<double> signal(frames);
    std::vector<fftw_complex> spectrum(bins);
    std::vector<double> gains(bins);
    for (std::size_t k = 0; k < bins; ++k) gains[k] = std::pow(10.0, gain_db(static_cast<double>(k) * rate / frames) / 20.0);
    fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(frames), signal.data(), spectrum.data(), FFTW_ESTIMATE);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(static_cast<int>(frames), spectrum.data(), signal.data(), FFTW_ESTIMATE);
    std::vector<float> out(samples.size());
    for (int c = 0; c < channels; ++c) {
        for (std::size_t n = 0; n < frames; ++n) signal[n] = samples[n * channels + c];
        fftw_execute(forward);
        for (std::size_t k = 0; k < bins; ++k) {
            spectrum[k][0] *= gains[k];
            spectrum[k][1] *= gains[k];
        }
        fftw_execute(inverse);
        for (std::size_t n = 0; n < frames; ++n) out[n * channels + c] = static_cast<float>(signal[n] / frames);
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    return out;
}

// Removes everything at and above cutoff_hz from each channel with one DFT of the whole
// signal: a brick wall, as a steep encoder low-pass leaves it.
inline std::vector<float> brick_wall(const std::vector<float>& samples, int channels, int rate, double cutoff_hz)
{
    return shape_spectrum(samples, channels, rate, [cutoff_hz](double hz) {
        return hz >= cutoff_hz ? -std::numeric_limits<double>::infinity() : 0.0;
    });
}

// Writes interleaved float samples as 16-bit PCM WAVE; returns false on failure.
inline bool write_wav(const std::string& path, const std::vector<float>& samples, int channels, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

// Writes interleaved float samples in any libsndfile format (FLAC, Ogg Vorbis, Opus, ...).
inline bool write_sound(const std::string& path, const std::vector<float>& samples, int channels, int rate, int format)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

// Runs ffmpeg to convert `input` into `output` with extra encoder arguments.
inline bool ffmpeg_convert(const std::string& input, const std::string& output, const QStringList& codec_arguments)
{
    QProcess process;
    QStringList arguments = {"-nostdin", "-v", "error", "-y", "-i", QString::fromStdString(input)};
    arguments += codec_arguments;
    arguments << QString::fromStdString(output);
    process.start("ffmpeg", arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace fixtures
