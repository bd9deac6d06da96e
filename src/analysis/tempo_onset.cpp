// The two onset envelopes of a track from one Mel spectrogram, and the master tempo of
// samples without a ready envelope.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <functional>
#include <utility>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "dsp/convert.h"
#include "dsp/matrix.h"
#include "dsp/mel.h"
#include "dsp/onset.h"
#include "dsp/stft.h"

namespace analyzer {

namespace {

constexpr int ONSET_N_FFT = 2048;
constexpr int ONSET_MEL_BANDS = 128;
// Dynamic range kept in the decibel spectrogram: quieter detail is noise for onsets.
constexpr double ONSET_TOP_DB = 80.0;
// The energy envelope takes every second spectrogram frame: hop 2 × 256.
constexpr int ENERGY_ONSET_HOP = 2 * TEMPO_HOP_LENGTH;
constexpr int ENERGY_FRAME_STEP = ENERGY_ONSET_HOP / TEMPO_HOP_LENGTH;
// Kicks and bass notes sound below this: the Mel bands whose upper edge lies under it (the five
// lowest at 22050 Hz) make the low-band envelope, where a kick rises on its own.
constexpr double LOW_BAND_TOP_HZ = 160.0;

std::vector<float> median_onset_strength(const dsp::Matrix& db, int hop, int frame_step)
{
    dsp::OnsetStrengthParams params;
    params.aggregate = dsp::OnsetAggregate::Median;
    params.n_fft = ONSET_N_FFT;
    params.hop_length = hop;
    params.frame_step = frame_step;
    return dsp::onset_strength(db, params);
}

// The mean rise of the lowest Mel bands (at least one), at the tempo envelope's hop and delay.
std::vector<float> low_band_onset_strength(const dsp::Matrix& db, int sr)
{
    const std::vector<double> edges = dsp::mel_frequencies(ONSET_MEL_BANDS + 2, 0.0, 0.5 * sr);
    std::size_t bands = 1;
    while (bands < db.rows && edges[bands + 2] <= LOW_BAND_TOP_HZ) ++bands;
    dsp::Matrix low(bands, db.cols);
    std::copy(db.data.begin(), db.data.begin() + static_cast<std::ptrdiff_t>(bands * db.cols), low.data.begin());
    dsp::OnsetStrengthParams params;
    params.aggregate = dsp::OnsetAggregate::Mean;
    params.n_fft = ONSET_N_FFT;
    params.hop_length = TEMPO_HOP_LENGTH;
    return dsp::onset_strength(low, params);
}

// Both envelopes from the Mel spectrogram; `on_frame`, when set, also sees every frame's
// spectrum of the one transform.
OnsetEnvelopes envelopes_of(std::span<const float> y, int sr,
                            const std::function<void(std::size_t, std::span<const std::complex<double>>)>& on_frame)
{
    dsp::StftParams stft;
    stft.n_fft = ONSET_N_FFT;
    stft.hop_length = TEMPO_HOP_LENGTH;
    dsp::MelParams mel;
    mel.n_mels = ONSET_MEL_BANDS;
    mel.fmin = 0.0;
    mel.fmax = 0.5 * sr;
    dsp::PowerDbParams decibels;
    decibels.top_db = ONSET_TOP_DB;
    const dsp::Matrix db = dsp::power_to_db(dsp::mel_spectrogram(y, sr, stft, mel, on_frame), decibels);

    OnsetEnvelopes envelopes;
    envelopes.tempo_onset = median_onset_strength(db, TEMPO_HOP_LENGTH, 1);
    envelopes.low_onset = low_band_onset_strength(db, sr);
    // Every second spectrogram frame, read in place.
    envelopes.energy_onset = median_onset_strength(db, ENERGY_ONSET_HOP, ENERGY_FRAME_STEP);
    return envelopes;
}

}  // namespace

OnsetEnvelopes _onset_envelopes(std::span<const float> y, int sr)
{
    return envelopes_of(y, sr, nullptr);
}

OnsetAndEnergySpectrum _onset_envelopes_and_energy_spectrum(std::span<const float> y, int sr)
{
    EnergySpectrumBuilder builder(sr);
    dsp::MagnitudeBlocks blocks(ONSET_N_FFT / 2 + 1, [&](const dsp::Matrix& block) { builder.add_block(block); });
    OnsetAndEnergySpectrum result;
    result.envelopes = envelopes_of(y, sr, [&](std::size_t t, std::span<const std::complex<double>> spectrum) {
        if (t % ENERGY_FRAME_STEP == 0) blocks.add(spectrum);
    });
    blocks.flush();
    result.energy_spectrum = std::move(builder).finish();
    return result;
}

double estimate_tempo(std::span<const float> y, int sr, std::optional<std::span<const float>> onset_envelope)
{
    if (onset_envelope) return _tempo_from_envelope(*onset_envelope, sr);
    const OnsetEnvelopes envelopes = _onset_envelopes(y, sr);
    return _tempo_from_envelope(envelopes.tempo_onset, sr);
}

}  // namespace analyzer
