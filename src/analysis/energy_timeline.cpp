// Energy timeline: loudness, onset activity, low-band transients and high-band share per
// 30-second window, each scaled between this track's quiet and busy windows and combined
// into a relative 1..10 rating per window.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/energy.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// Window length and the reported seconds both derive from this hop, so it must equal the hop the
// RMS, band-power and onset frames were measured at.
constexpr int TIMELINE_HOP = 512;
// Also keeps the window loop advancing: a tiny, zero or negative window length still gives a step
// of 8 frames.
constexpr long TIMELINE_MIN_BLOCK = 8;
// A last window shorter than this is too short to measure.
constexpr std::size_t TIMELINE_MIN_WINDOW_FRAMES = 4;
constexpr double TIMELINE_RMS_FLOOR = 1e-9;
// Higher than the RMS floor, so this one sets the quietest reading: 20·log10(1e-5) = -100 dB.
constexpr double TIMELINE_DB_AMPLITUDE_FLOOR = 1e-5;
constexpr double TIMELINE_SCALE_FLOOR = 1e-12;
// Scaling runs from the 10th to the 90th percentile of the windows so one outlier
// window does not squash the others.
constexpr double TIMELINE_SCALE_LOW_PERCENTILE = 10.0;
constexpr double TIMELINE_SCALE_HIGH_PERCENTILE = 90.0;
constexpr double TIMELINE_FLAT_SPREAD = 1e-9;

// Unrounded measurements of one window. The rows are filled by position and every field is a
// double, so reordering fields here without the initialiser would compile and silently swap
// measurements.
struct RawRow {
    double start_seconds;
    double end_seconds;
    double rms_db;
    double onset;
    double low_transient;
    double high_density;
};

// Maps one field of all windows to 0..1 between its own low and high percentiles, clipping the
// windows outside them. When the spread is practically nil, as with a single window, every value
// becomes 0.5, which avoids dividing by zero and leaves that measure neutral. The rows must not be
// empty.
std::vector<double> normalize(const std::vector<RawRow>& rows, double RawRow::*field)
{
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(row.*field);
    const double low_value = numeric::percentile(values, TIMELINE_SCALE_LOW_PERCENTILE);
    const double high_value = numeric::percentile(values, TIMELINE_SCALE_HIGH_PERCENTILE);
    std::vector<double> scaled(values.size(), 0.5);
    if (high_value - low_value <= TIMELINE_FLAT_SPREAD) return scaled;
    for (std::size_t i = 0; i < values.size(); ++i) {
        scaled[i] = numeric::clip((values[i] - low_value) / (high_value - low_value), 0.0, 1.0);
    }
    return scaled;
}

}  // namespace

// Works in two passes: each window is measured first, then the windows are scaled against each
// other. Ratings are therefore relative to this track and cannot be compared between tracks.
std::vector<EnergyTimelineRow> _energy_timeline_from_frames(const EnergyTimelineFrames& frames,
                                                            std::span<const float> onset_envelope, int sr,
                                                            double window_seconds)
{
    // The series may differ in length; cutting to the shortest keeps every index and subspan below
    // in range.
    const std::size_t frame_count = std::min(
        {frames.rms.size(), onset_envelope.size(), frames.low.size(), frames.high.size(), frames.total.size()});
    if (frame_count == 0) return {};

    std::vector<double> low_transient(frame_count, 0.0);
    std::vector<double> high_density(frame_count, 0.0);
    {
        // Dividing by the track's median bass power makes the steps independent of overall level.
        // With a median of 4, a move from 4 to 10 counts as |2.5 - 1| = 1.5. Frame 0 has no
        // predecessor and stays 0.
        const double scale =
            std::max(numeric::median(std::span<const double>(frames.low).first(frame_count)), TIMELINE_SCALE_FLOOR);
        for (std::size_t t = 1; t < frame_count; ++t) {
            low_transient[t] = std::abs(frames.low[t] / scale - frames.low[t - 1] / scale);
        }
        // There is no floor on this division: the totals must arrive above zero, which
        // _dynamic_energy_timeline ensures by adding a small power to each.
        for (std::size_t t = 0; t < frame_count; ++t) high_density[t] = frames.high[t] / frames.total[t];
    }

    // At 44100 Hz, 30 s is 2583.98 frames, rounded to 2584.
    const auto block_frames = static_cast<std::size_t>(
        std::max(TIMELINE_MIN_BLOCK, static_cast<long>(numeric::round_half_even(window_seconds * sr / TIMELINE_HOP))));
    const double seconds_per_frame = static_cast<double>(TIMELINE_HOP) / sr;
    std::vector<RawRow> rows;
    for (std::size_t start = 0; start < frame_count; start += block_frames) {
        const std::size_t stop = std::min(start + block_frames, frame_count);
        const std::size_t len = stop - start;
        // Only the last window can be this short, since full ones hold at least 8 frames.
        if (len < TIMELINE_MIN_WINDOW_FRAMES) continue;
        const double rms_value =
            std::max(numeric::median(std::span<const double>(frames.rms).subspan(start, len)), TIMELINE_RMS_FLOOR);
        rows.push_back(RawRow{
            static_cast<double>(start) * seconds_per_frame,
            static_cast<double>(stop) * seconds_per_frame,
            20.0 * std::log10(std::max(rms_value, TIMELINE_DB_AMPLITUDE_FLOOR)),
            numeric::percentile(onset_envelope.subspan(start, len), 75.0),
            numeric::percentile(std::span<const double>(low_transient).subspan(start, len), 75.0),
            numeric::mean(std::span<const double>(high_density).subspan(start, len)),
        });
    }
    if (rows.empty()) return {};

    // Needs the complete set of rows, because the percentiles are taken across windows.
    const auto loudness_norm = normalize(rows, &RawRow::rms_db);
    const auto onset_norm = normalize(rows, &RawRow::onset);
    const auto low_norm = normalize(rows, &RawRow::low_transient);
    const auto high_norm = normalize(rows, &RawRow::high_density);

    std::vector<EnergyTimelineRow> timeline;
    timeline.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Loudness and bass movement carry most of what a dancer hears as energy.
        const double normalized =
            0.3 * loudness_norm[i] + 0.25 * onset_norm[i] + 0.3 * low_norm[i] + 0.15 * high_norm[i];
        EnergyTimelineRow row;
        row.start_seconds = numeric::round_to(rows[i].start_seconds, 2);
        row.end_seconds = numeric::round_to(rows[i].end_seconds, 2);
        // The weights sum to 1, so the mix stays in 0..1 and maps onto 1..10: 0.65 gives 6.85,
        // hence 7.
        row.energy = static_cast<int>(numeric::clip(numeric::round_half_even(1.0 + 9.0 * normalized), 1.0, 10.0));
        row.rms_db = numeric::round_to(rows[i].rms_db, 3);
        row.onset = numeric::round_to(rows[i].onset, 3);
        row.low_transient = numeric::round_to(rows[i].low_transient, 6);
        row.high_density = numeric::round_to(rows[i].high_density, 6);
        timeline.push_back(row);
    }
    return timeline;
}

// No rows give an empty array, not null.
ordered::OrderedJson _energy_timeline_json(const std::vector<EnergyTimelineRow>& rows)
{
    ordered::OrderedJson list = ordered::OrderedJson::array();
    for (const auto& row : rows) {
        ordered::OrderedJson item = ordered::OrderedJson::object();
        item["start_seconds"] = row.start_seconds;
        item["end_seconds"] = row.end_seconds;
        item["energy"] = row.energy;
        item["rms_db"] = row.rms_db;
        item["onset"] = row.onset;
        item["low_transient"] = row.low_transient;
        item["high_density"] = row.high_density;
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace analyzer
