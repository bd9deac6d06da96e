/*
 * Ranks the keys by how often each pitch class is the strongest tracked pitch of a frame. Each
 * frame with a pitch casts one vote regardless of its loudness, and the resulting histogram goes
 * to the shared candidate ranking. Input without a single pitch raises ValueError, which callers
 * must expect.
 */
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "analysis/key_candidates.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/tuning.h"

namespace analyzer {

namespace {

constexpr int MELODY_N_FFT = 4096;
// C2..C7 in equal temperament from A4 = 440 Hz: the range of lead and vocal lines.
constexpr double MELODY_MIN_HZ = 65.41;
constexpr double MELODY_MAX_HZ = 2093.0;
constexpr double MELODY_THRESHOLD = 0.15;

}  // namespace

std::vector<RankedKey> _melody_key_candidates(std::span<const float> harmonic, int sr)
{
    dsp::PiptrackParams p;
    p.n_fft = MELODY_N_FFT;
    p.hop_length = KEY_HOP_LENGTH;
    p.fmin = MELODY_MIN_HZ;
    p.fmax = MELODY_MAX_HZ;
    p.threshold = MELODY_THRESHOLD;
    const dsp::PitchTrack track = dsp::piptrack(harmonic, sr, p);
    PitchVector histogram{};
    for (std::size_t frame = 0; frame < track.pitches.cols; ++frame) {
        // The row count is no valid bin and stands for "nothing found yet".
        std::size_t best = track.pitches.rows;
        for (std::size_t bin = 0; bin < track.pitches.rows; ++bin) {
            // Rejects NaN as well as zero, which keeps the logarithm below finite.
            if (!(track.pitches(bin, frame) > 0.0f)) continue;
            if (best == track.pitches.rows || track.magnitudes(bin, frame) > track.magnitudes(best, frame)) best = bin;
        }
        if (best == track.pitches.rows) continue;
        const double midi = 69.0 + 12.0 * std::log2(static_cast<double>(track.pitches(best, frame)) / 440.0);
        const auto note = static_cast<long long>(numeric::round_half_even(midi));
        // 450 Hz gives about 69.39, rounds to 69 and lands in class 9.
        histogram[static_cast<std::size_t>(((note % 12) + 12) % 12)] += 1.0;
    }
    bool any = false;
    for (double v : histogram) any = any || v != 0.0;
    if (!any) throw errors::ValueError(NO_MELODY_MESSAGE);
    return _rank_key_candidates(histogram);
}

}  // namespace analyzer
