#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "analysis/key_decision.h"
#include "analysis/key_mends.h"
#include "base/numeric.h"
#include "dsp/beat.h"
#include "dsp/chroma.h"
#include "dsp/convert.h"
#include "dsp/cqt.h"
#include "dsp/features.h"
#include "dsp/hpss.h"
#include "dsp/mel.h"
#include "dsp/onset.h"
#include "dsp/stft.h"

namespace analyzer {

namespace {

// Separation: a 2048-point transform; the margin of 3 keeps only clearly sustained partials.
constexpr int HPSS_N_FFT = 2048;
constexpr double HPSS_MARGIN = 3.0;
constexpr double HPSS_MASK_POWER = 2.0;
// Constant-Q analysis: 7 octaves from C1 at a third of a semitone.
constexpr int CQT_OCTAVES = 7;
constexpr int CQT_BINS_PER_OCTAVE = 36;
constexpr int CENS_SMOOTHING_FRAMES = 41;
// Short-time spectrum and level: 4096-point frames at the key hop.
constexpr int KEY_N_FFT = 4096;
// The bass band: the fundamentals of bass lines and kick-free low notes.
constexpr double BASS_MIN_HZ = 45.0;
constexpr double BASS_MAX_HZ = 500.0;

ChromaMatrix to_chroma(const dsp::Matrix& m)
{
    ChromaMatrix c = ChromaMatrix::zeros(m.cols);
    for (int row = 0; row < 12 && static_cast<std::size_t>(row) < m.rows; ++row) {
        for (std::size_t f = 0; f < m.cols; ++f) c.at(row, f) = static_cast<double>(m(static_cast<std::size_t>(row), f));
    }
    return c;
}

}  // namespace

KeyFeatures compute_key_features(std::span<const float> y, int sr, int hpss_hop_length, int hpss_kernel_size)
{
    dsp::HpssParams hp;
    hp.kernel_size = hpss_kernel_size;
    hp.power = HPSS_MASK_POWER;
    hp.margin = HPSS_MARGIN;
    hp.n_fft = HPSS_N_FFT;
    hp.hop_length = hpss_hop_length;
    std::vector<float> harmonic = dsp::harmonic(y, hp);

    KeyFeatures f;
    // One constant-Q analysis (tuning estimated from the harmonic part) serves both chromas.
    dsp::ChromaCqtParams cq;
    cq.hop_length = KEY_HOP_LENGTH;
    cq.n_octaves = CQT_OCTAVES;
    cq.bins_per_octave = CQT_BINS_PER_OCTAVE;
    cq.norm = dsp::ChromaNorm::Max;
    dsp::CqtParams cqt_params;
    cqt_params.hop_length = cq.hop_length;
    cqt_params.fmin = cq.fmin;
    cqt_params.n_bins = cq.n_octaves * cq.bins_per_octave;
    cqt_params.bins_per_octave = cq.bins_per_octave;
    cqt_params.tuning = std::nullopt;
    const dsp::Matrix cqt = dsp::cqt_magnitude(harmonic, sr, cqt_params);
    f.cqt_chroma = to_chroma(dsp::chroma_from_cqt(cqt, cq));
    dsp::ChromaCensParams cens;
    cens.cqt = cq;
    cens.win_len_smooth = CENS_SMOOTHING_FRAMES;
    f.cens_chroma = to_chroma(dsp::chroma_cens_from_cqt(cqt, cens));

    // The short-time chroma and the bass chroma (the same spectrum with every bin outside the
    // bass band cleared), from one spectrogram that is never stored.
    dsp::StftParams sp;
    sp.n_fft = KEY_N_FFT;
    sp.hop_length = KEY_HOP_LENGTH;
    dsp::ChromaStftParams cs;
    cs.norm = dsp::ChromaNorm::Max;
    const dsp::FrequencyBand whole_band{};
    const dsp::FrequencyBand bass_band{.min_hz = BASS_MIN_HZ, .max_hz = BASS_MAX_HZ};
    const std::vector<dsp::Matrix> chromas = dsp::chroma_stft_bands(harmonic, sr, sp, cs, std::array{whole_band, bass_band});
    f.stft_chroma = to_chroma(chromas[0]);
    f.bass_chroma = to_chroma(chromas[1]);

    dsp::RmsParams rp;
    rp.frame_length = KEY_N_FFT;
    rp.hop_length = KEY_HOP_LENGTH;
    const std::vector<float> level = dsp::rms(y, rp);
    f.rms.assign(level.begin(), level.end());

    // Both sums in sample order; past the end of the harmonic part (were it shorter) its
    // terms are +0 and leave its non-negative sum as it is.
    double harmonic_energy = 0.0, input_energy = 0.0;
    const std::size_t both = std::min(y.size(), harmonic.size());
#pragma GCC unroll 4
    for (std::size_t n = 0; n < both; ++n) {
        const double h = harmonic[n];
        harmonic_energy += h * h;
        input_energy += static_cast<double>(y[n]) * y[n];
    }
    for (std::size_t n = both; n < y.size(); ++n) input_energy += static_cast<double>(y[n]) * y[n];
    f.harmonic_share = input_energy > 0.0 ? harmonic_energy / input_energy : 1.0;

    // Notes shorter than the median kernel (a stab of a fifth of a beat) leave the harmonic
    // part with the bass root alone; their chords are then only in what was removed.
    if (f.cqt_chroma.frames > 0 && f.harmonic_share < BARE_ROOT_HARMONIC_SHARE) {
        const PitchVector mean = f.cqt_chroma.mean_columns(0, f.cqt_chroma.frames);
        const auto strongest = static_cast<int>(numeric::argmax(std::span<const double>(mean)));
        if (third_ratio(mean, strongest) < BARE_ROOT_THIRD) {
            // The harmonic part is not needed any more: it becomes the removed part in place.
            harmonic.resize(y.size(), 0.0f);
            for (std::size_t n = 0; n < y.size(); ++n) harmonic[n] = y[n] - harmonic[n];
            f.removed_chroma = to_chroma(dsp::chroma_stft_bands(harmonic, sr, sp, cs, std::array{whole_band})[0]);
        }
    }
    return f;
}

std::vector<std::int64_t> _key_beat_frames(std::span<const float> y, int sr, std::optional<double> bpm,
                                           std::optional<std::span<const float>> onset_envelope)
{
    std::vector<float> own_envelope;
    std::span<const float> envelope;
    int source_hop = TEMPO_HOP_LENGTH;
    if (onset_envelope) {
        envelope = *onset_envelope;
    } else {
        // Without the tempo envelope, the onset strength of a log-power Mel spectrogram on the key hop.
        source_hop = KEY_HOP_LENGTH;
        dsp::StftParams sp;
        sp.n_fft = 2048;
        sp.hop_length = KEY_HOP_LENGTH;
        const dsp::Matrix mel = dsp::mel_spectrogram(y, sr, sp);
        dsp::OnsetStrengthParams op;
        op.n_fft = sp.n_fft;
        op.hop_length = KEY_HOP_LENGTH;
        op.aggregate = dsp::OnsetAggregate::Median;
        own_envelope = dsp::onset_strength(dsp::power_to_db(mel), op);
        envelope = own_envelope;
    }
    dsp::BeatTrackParams bp;
    bp.sr = sr;
    bp.hop_length = source_hop;
    bp.trim = false;
    // A missing or unusable tempo hint lets the tracker estimate its own tempo.
    if (bpm && std::isfinite(*bpm) && *bpm > 0.0) bp.bpm = *bpm;
    const dsp::BeatTrackResult tracked = dsp::beat_track(envelope, bp);

    return beat_frames_to_key_frames(tracked.beats, source_hop, sr);
}

}  // namespace analyzer
