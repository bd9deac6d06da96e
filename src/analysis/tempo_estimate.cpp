// Master tempo from an onset envelope: prior-weighted autocorrelation peak with a
// three-point refinement between lags, folded into 70..180 BPM.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/tempo.h"
#include "base/errors.h"

namespace analyzer {

namespace {

// The slowest tempo that sets how many lags are searched; the window below is the
// tempo range we report.
constexpr double SLOWEST_LAG_BPM = 55.0;
constexpr double TEMPO_WINDOW_LOW_BPM = 70.0;
constexpr double TEMPO_WINDOW_HIGH_BPM = 180.0;

// Log-normal prior over tempo: most club music sits within an octave of 120 BPM.
constexpr double PRIOR_CENTER_BPM = 120.0;
constexpr double PRIOR_WIDTH_OCTAVES = 0.7;
constexpr double PRIOR_TEMPO_FLOOR = 1e-9;

// Below this curvature the parabola through the peak is flat: no refinement.
constexpr double REFINEMENT_MIN_DENOMINATOR = 1e-12;
constexpr double REFINEMENT_MAX_OFFSET = 0.5;

double lag_tempo(int sr, double lag)
{
    return 60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * lag);
}

}  // namespace

double _tempo_from_envelope(std::span<const float> o, int sr)
{
    const auto n = static_cast<long>(o.size());
    // Truncated, not rounded: 93 lags at 22050 Hz.
    const long max_lags = static_cast<long>(60.0 * sr / (static_cast<double>(TEMPO_HOP_LENGTH) * SLOWEST_LAG_BPM));
    const long lags = std::min(max_lags, n);
    if (lags <= 0) throw errors::ValueError(NO_STABLE_TEMPO_MESSAGE);

    constexpr double minus_inf = -std::numeric_limits<double>::infinity();
    std::vector<double> score(static_cast<std::size_t>(lags), minus_inf);
    for (long k = 1; k < lags; ++k) {
        const double bpm = lag_tempo(sr, static_cast<double>(k));
        if (!(bpm >= TEMPO_WINDOW_LOW_BPM && bpm <= TEMPO_WINDOW_HIGH_BPM)) continue;
        // Linear, unnormalised autocorrelation; summed directly so that lags without
        // any coinciding onsets score exactly zero.
        double r = 0.0;
        for (long i = 0; i + k < n; ++i) r += static_cast<double>(o[i]) * static_cast<double>(o[i + k]);
        const double octaves = std::log2(std::max(bpm, PRIOR_TEMPO_FLOOR) / PRIOR_CENTER_BPM) / PRIOR_WIDTH_OCTAVES;
        score[static_cast<std::size_t>(k)] = r * std::exp(-0.5 * octaves * octaves);
    }

    // First index of the largest score; a NaN score wins over every number, so that a
    // corrupt envelope is refused below rather than skipped.
    long peak = 0;
    for (long k = 1; k < lags; ++k) {
        const double s = score[static_cast<std::size_t>(k)];
        const double best = score[static_cast<std::size_t>(peak)];
        if (std::isnan(best)) break;
        if (std::isnan(s) || s > best) peak = k;
    }
    if (peak <= 0 || peak >= lags - 1 || !std::isfinite(score[static_cast<std::size_t>(peak)])) {
        throw errors::ValueError(NO_STABLE_TEMPO_MESSAGE);
    }

    const double a = score[static_cast<std::size_t>(peak - 1)];
    const double b = score[static_cast<std::size_t>(peak)];
    const double c = score[static_cast<std::size_t>(peak + 1)];
    double offset = 0.0;
    // A peak on the edge of the tempo window has a neighbour outside it (minus infinity):
    // the parabola is undefined there, so the integer lag stands.
    if (std::isfinite(a) && std::isfinite(c)) {
        const double q = a - 2.0 * b + c;
        if (std::abs(q) >= REFINEMENT_MIN_DENOMINATOR) offset = 0.5 * (a - c) / q;
        offset = std::clamp(offset, -REFINEMENT_MAX_OFFSET, REFINEMENT_MAX_OFFSET);
    }
    return _normalized_tempo(lag_tempo(sr, static_cast<double>(peak) + offset));
}

double _normalized_tempo(double raw_tempo)
{
    double tempo = raw_tempo;
    // An infinite value would never leave the halving loop.
    if (!std::isfinite(tempo)) return tempo;
    while (tempo > 0.0 && tempo < TEMPO_WINDOW_LOW_BPM) tempo *= 2.0;
    while (tempo > TEMPO_WINDOW_HIGH_BPM) tempo *= 0.5;
    return tempo;
}

}  // namespace analyzer
