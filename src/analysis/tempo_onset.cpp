// The two onset envelopes of a track from one Mel spectrogram, and the master tempo of
// samples without a ready envelope.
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

std::vector<float> median_onset_strength(const dsp::Matrix& db, int hop)
{
    dsp::OnsetStrengthParams params;
    params.aggregate = dsp::OnsetAggregate::Median;
    params.n_fft = ONSET_N_FFT;
    params.hop_length = hop;
    return dsp::onset_strength(db, params);
}

}  // namespace

OnsetEnvelopes _onset_envelopes(std::span<const float> y, int sr)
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
    const dsp::Matrix db = dsp::power_to_db(dsp::mel_spectrogram(y, sr, stft, mel), decibels);

    OnsetEnvelopes envelopes;
    envelopes.tempo_onset = median_onset_strength(db, TEMPO_HOP_LENGTH);

    dsp::Matrix every_second(db.rows, (db.cols + 1) / 2);
    for (std::size_t band = 0; band < db.rows; ++band) {
        const auto from = db.row(band);
        auto to = every_second.row(band);
        for (std::size_t t = 0; t < to.size(); ++t) to[t] = from[2 * t];
    }
    envelopes.energy_onset = median_onset_strength(every_second, ENERGY_ONSET_HOP);
    return envelopes;
}

double estimate_tempo(std::span<const float> y, int sr, std::optional<std::span<const float>> onset_envelope)
{
    if (onset_envelope) return _tempo_from_envelope(*onset_envelope, sr);
    const OnsetEnvelopes envelopes = _onset_envelopes(y, sr);
    return _tempo_from_envelope(envelopes.tempo_onset, sr);
}

}  // namespace analyzer
