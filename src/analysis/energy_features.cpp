// Measuring a decoded track for the energy rating and the energy timeline: the magnitude
// spectrogram and the frame RMS at hop 512, summarised per track or per window.
//
// The spectrogram is never held whole (1025 x 15504 values for a six-minute track): its
// frames are gathered into small blocks, each block is reduced to per-frame series, and the
// block is reused. The frames can come from this module's own transform or from any other
// pass over the same 2048 / 512 frames (the onset spectrogram's every second frame).
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/energy.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/convert.h"
#include "dsp/features.h"
#include "dsp/matrix.h"
#include "dsp/onset.h"
#include "dsp/stft.h"
#include "dsp/vector_clones.h"

namespace analyzer {

namespace {

constexpr int ENERGY_N_FFT = 2048;
constexpr int ENERGY_HOP = 512;
// Below this the power is bass (kick and sub); above the other, hats and air.
constexpr double BASS_CUTOFF_HZ = 250.0;
constexpr double HIGH_CUTOFF_HZ = 4000.0;
constexpr double RMS_FLOOR = 1e-8;
constexpr double POWER_FLOOR = 1e-12;
constexpr double PEAK_PERCENTILE = 99.9;

std::vector<float> frame_rms(std::span<const float> y)
{
    dsp::RmsParams params;
    params.frame_length = ENERGY_N_FFT;
    params.hop_length = ENERGY_HOP;
    return dsp::rms(y, params);
}

// 20·log10(max(a, 1e-5)): one value in decibels, reference 1.0.
double amplitude_db(double amplitude)
{
    return 20.0 * std::log10(std::max(amplitude, 1e-5));
}

// Samples per block of the candidate search in abs_percentile.
constexpr std::size_t KEY_BLOCK = 256;

// Whether the sign-cleared bit pattern of any of the n values lies in [low, low + width].
ZELVAR_VECTOR_CLONES bool any_key_in(const float* values, std::size_t n, std::uint32_t low, std::uint32_t width)
{
    // Or-ed rather than searched, so that the loop vectorises; keys below `low` wrap above `width`.
    std::uint32_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu;
        hits |= key - low <= width ? 1u : 0u;
    }
    return hits != 0;
}

// Linear-interpolation percentile of |y| without sorting or copying eight million
// samples: a histogram over the top bits of the (sign-cleared) float patterns, which order
// like the values, finds the one or two buckets holding the wanted ranks.
double abs_percentile(std::span<const float> y, double q)
{
    if (y.empty()) return 0.0;
    const auto key = [](float v) { return std::bit_cast<std::uint32_t>(v) & 0x7fffffffu; };
    constexpr int SHIFT = 16;
    std::vector<std::size_t> counts((0x7fffffffu >> SHIFT) + 1, 0);
#pragma GCC unroll 4
    for (const float v : y) ++counts[key(v) >> SHIFT];
    const double position = static_cast<double>(y.size() - 1) * (q / 100.0);
    const auto lower = static_cast<std::size_t>(std::floor(position));
    const std::size_t upper = std::min(lower + 1, y.size() - 1);
    const double fraction = position - static_cast<double>(lower);

    std::size_t before = 0;
    std::size_t bucket_lower = 0;
    while (before + counts[bucket_lower] <= lower) before += counts[bucket_lower++];
    std::size_t bucket_upper = bucket_lower;
    std::size_t through = before + counts[bucket_lower];
    while (through <= upper) through += counts[++bucket_upper];

    // The candidates in sample order. Blocks without one (nearly all: the wanted ranks lie in
    // the loudest buckets) are passed over after a branch-free check.
    const std::uint32_t key_low = static_cast<std::uint32_t>(bucket_lower) << SHIFT;
    const std::uint32_t key_width = ((static_cast<std::uint32_t>(bucket_upper - bucket_lower) << SHIFT) | 0xffffu);
    std::vector<float> candidates;
    candidates.reserve(through - before);
    for (std::size_t start = 0; start < y.size(); start += KEY_BLOCK) {
        const std::size_t n = std::min(KEY_BLOCK, y.size() - start);
        if (!any_key_in(y.data() + start, n, key_low, key_width)) continue;
        for (const float v : y.subspan(start, n)) {
            const std::uint32_t b = key(v) >> SHIFT;
            if (b >= bucket_lower && b <= bucket_upper) candidates.push_back(std::abs(v));
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const double a = candidates[lower - before];
    const double b = candidates[upper - before];
    const double diff = b - a;
    return fraction >= 0.5 ? b - diff * (1.0 - fraction) : a + diff * fraction;
}

double percentile_or_zero(std::span<const float> values, double q)
{
    return values.empty() ? 0.0 : numeric::percentile(values, q);
}

// Per-frame power in the bass band, the high band and all bins of one spectrum block,
// appended to the running series.
ZELVAR_VECTOR_CLONES void add_band_powers(const dsp::Matrix& block, const std::vector<double>& frequencies,
                                          EnergySpectrumFrames& out)
{
    const std::size_t offset = out.total.size();
    out.low.resize(offset + block.cols, 0.0);
    out.high.resize(offset + block.cols, 0.0);
    out.total.resize(offset + block.cols, 0.0);
    double* low = out.low.data() + offset;
    double* high = out.high.data() + offset;
    double* total = out.total.data() + offset;
    for (std::size_t bin = 0; bin < block.rows; ++bin) {
        const auto row = block.row(bin);
        const bool is_low = frequencies[bin] < BASS_CUTOFF_HZ;
        const bool is_high = frequencies[bin] > HIGH_CUTOFF_HZ;
        for (std::size_t t = 0; t < block.cols; ++t) {
            const double p = static_cast<double>(row[t]) * row[t];
            total[t] += p;
            if (is_low) low[t] += p;
            if (is_high) high[t] += p;
        }
    }
}

// Frame-to-frame change of the sum-normalised spectrum (Euclidean norm) over one block;
// `previous` carries the last normalised frame from block to block.
ZELVAR_VECTOR_CLONES void add_flux(const dsp::Matrix& block, std::vector<double>& previous, std::vector<double>& values)
{
    if (block.cols == 0) return;
    std::vector<double> inverse_sums(block.cols, 0.0);
    for (std::size_t bin = 0; bin < block.rows; ++bin) {
        const auto row = block.row(bin);
        for (std::size_t t = 0; t < block.cols; ++t) inverse_sums[t] += row[t];
    }
    for (double& s : inverse_sums) s = 1.0 / std::max(s, POWER_FLOOR);
    const bool carry = !previous.empty();
    const std::size_t offset = values.size();
    values.resize(offset + block.cols - (carry ? 0 : 1), 0.0);
    previous.resize(block.rows, 0.0);
    // One bin at a time: its normalised values over the block first, then the squared steps
    // between neighbours (both loops free of a carried dependency, so they vectorise).
    std::vector<double> normalised(block.cols + 1);
    const std::size_t first = carry ? 0 : 1;
    for (std::size_t bin = 0; bin < block.rows; ++bin) {
        const auto row = block.row(bin);
        normalised[0] = carry ? previous[bin] : row[0] * inverse_sums[0];
        for (std::size_t t = 0; t < block.cols; ++t) normalised[t + 1] = row[t] * inverse_sums[t];
        for (std::size_t t = first; t < block.cols; ++t) {
            const double d = normalised[t + 1] - normalised[t];
            values[offset + t - first] += d * d;
        }
        previous[bin] = normalised[block.cols];
    }
    for (std::size_t i = offset; i < values.size(); ++i) values[i] = std::sqrt(values[i]);
}

}  // namespace

EnergySpectrumBuilder::EnergySpectrumBuilder(int sr) : sr_(sr), frequencies_(dsp::fft_frequencies(sr, ENERGY_N_FFT)) {}

void EnergySpectrumBuilder::add_block(const dsp::Matrix& block)
{
    if (block.rows != frequencies_.size())
        throw errors::ValueError("spectrum block of " + std::to_string(block.rows) + " bins, expected " +
                                 std::to_string(frequencies_.size()));
    const dsp::SpectralShape shape = dsp::spectral_shape(block, sr_);
    frames_.centroid.insert(frames_.centroid.end(), shape.centroid.begin(), shape.centroid.end());
    frames_.bandwidth.insert(frames_.bandwidth.end(), shape.bandwidth.begin(), shape.bandwidth.end());
    frames_.flatness.insert(frames_.flatness.end(), shape.flatness.begin(), shape.flatness.end());
    add_band_powers(block, frequencies_, frames_);
    add_flux(block, previous_, frames_.flux);
}

EnergySpectrumFrames EnergySpectrumBuilder::finish() &&
{
    return std::move(frames_);
}

EnergySpectrumFrames _energy_spectrum_frames(std::span<const float> y, int sr)
{
    dsp::StftParams params;
    params.n_fft = ENERGY_N_FFT;
    params.hop_length = ENERGY_HOP;
    EnergySpectrumBuilder builder(sr);
    dsp::MagnitudeBlocks blocks(ENERGY_N_FFT / 2 + 1, [&](const dsp::Matrix& block) { builder.add_block(block); });
    dsp::stft_for_each_frame(
        y, params, [&](std::size_t, std::span<const std::complex<double>> spectrum) { blocks.add(spectrum); });
    blocks.flush();
    return std::move(builder).finish();
}

EnergyRating calculate_energy(std::span<const float> y, int sr, double bpm, std::span<const float> onset_envelope)
{
    return calculate_energy(y, sr, bpm, onset_envelope, _energy_spectrum_frames(y, sr));
}

EnergyRating calculate_energy(std::span<const float> y, int sr, double bpm, std::span<const float> onset_envelope,
                              const EnergySpectrumFrames& spectrum)
{
    const std::vector<double>& centroids = spectrum.centroid;
    const std::vector<double>& bandwidths = spectrum.bandwidth;
    const std::vector<float>& flatness = spectrum.flatness;

    EnergyMeasures m;
    m.bpm = bpm;
    const std::vector<float> rms = frame_rms(y);
    const double rms_median = rms.empty() ? 0.0 : numeric::median(std::span<const float>(rms));
    m.rms_db = amplitude_db(std::max(rms_median, RMS_FLOOR));
    m.rms_p90_db = amplitude_db(std::max(percentile_or_zero(rms, 90.0), RMS_FLOOR));
    std::vector<double> rms_frame_db;
    {
        std::vector<float> floored(rms.size());
        for (std::size_t i = 0; i < rms.size(); ++i) floored[i] = std::max(rms[i], static_cast<float>(RMS_FLOOR));
        const std::vector<float> db = dsp::amplitude_to_db(floored);
        rms_frame_db.assign(db.begin(), db.end());
    }
    if (!rms_frame_db.empty()) {
        m.dynamic_range_db = numeric::percentile(rms_frame_db, 90.0) - numeric::percentile(rms_frame_db, 20.0);
    }
    const double peak = std::max(abs_percentile(y, PEAK_PERCENTILE), RMS_FLOOR);
    m.crest_factor_db = 20.0 * std::log10(peak / std::max(rms_median, RMS_FLOOR));

    m.centroid = centroids.empty() ? 0.0 : numeric::median(centroids);
    m.bandwidth = bandwidths.empty() ? 0.0 : numeric::median(bandwidths);
    m.spectral_flatness = flatness.empty() ? 0.0 : numeric::median(std::span<const float>(flatness));
    {
        double total = 0.0, low = 0.0, high = 0.0;
        for (std::size_t t = 0; t < spectrum.total.size(); ++t) {
            total += spectrum.total[t];
            low += spectrum.low[t];
            high += spectrum.high[t];
        }
        total = std::max(total, POWER_FLOOR);
        m.bass_ratio = low / total;
        m.high_ratio = high / total;
    }
    m.spectral_flux = spectrum.flux.empty() ? 0.0 : numeric::percentile(spectrum.flux, 75.0);

    m.onset = percentile_or_zero(onset_envelope, 75.0);
    m.onset_p95 = percentile_or_zero(onset_envelope, 95.0);
    std::size_t onset_events = 0;
    if (!onset_envelope.empty()) {
        dsp::OnsetDetectParams params;
        params.sr = sr;
        params.hop_length = ENERGY_HOP;
        onset_events = dsp::onset_detect(onset_envelope, params).size();
    }
    const double duration_seconds = std::max(static_cast<double>(y.size()) / sr, 1e-6);
    m.onset_density = static_cast<double>(onset_events) / duration_seconds;
    m.beat_periodicity = _beat_periodicity(onset_envelope, sr, bpm);

    const SectionActivity sections = _section_activity(rms_frame_db, onset_envelope, sr);
    m.section_peak = sections.peak;
    m.section_contrast = sections.contrast;
    return _energy_rating_from_measures(m);
}

std::vector<EnergyTimelineRow> _dynamic_energy_timeline(std::span<const float> y, int sr,
                                                        std::span<const float> onset_envelope, double window_seconds)
{
    return _dynamic_energy_timeline(y, sr, onset_envelope, _energy_spectrum_frames(y, sr), window_seconds);
}

std::vector<EnergyTimelineRow> _dynamic_energy_timeline(std::span<const float> y, int sr,
                                                        std::span<const float> onset_envelope,
                                                        const EnergySpectrumFrames& spectrum, double window_seconds)
{
    const std::vector<float> rms = frame_rms(y);
    EnergyTimelineFrames frames;
    frames.rms.assign(rms.begin(), rms.end());
    frames.low = spectrum.low;
    frames.high = spectrum.high;
    frames.total = spectrum.total;
    // Keeps the high-band share defined for silent frames.
    for (double& t : frames.total) t += POWER_FLOOR;
    return _energy_timeline_from_frames(frames, onset_envelope, sr, window_seconds);
}

}  // namespace analyzer
