#pragma once
// The records every area passes around: the quality facts of one file (AudioQuality), the
// record of one track in the list (TrackResult) and the shared BPM formatter. Plain values,
// safe to copy across threads; no Qt types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered.h"

namespace models {

// Spectral cutoff (Hz) below which a file counts as coming from a lossy or band-limited source;
// the spectral scan uses the same threshold.
inline constexpr double LOW_QUALITY_CUTOFF_HZ = 18500.0;

// Status of a fresh record that has not been analysed yet.
inline constexpr std::string_view DEFAULT_TRACK_STATUS = "Chờ phân tích";
// State of an AudioQuality made without one (neither "pending" nor "error").
inline constexpr std::string_view DEFAULT_QUALITY_STATE = "unknown";
// Text format_bpm gives for a missing tempo unless the caller names another.
inline constexpr std::string_view DEFAULT_BPM_EMPTY = "—";

// Container and spectral quality facts of one file. Built whole by the quality reader, or as a
// "pending" / "error" placeholder by the window; replaced whole, never changed in place.
struct AudioQuality {
    std::string codec;                              // codec or container name for display
    std::optional<std::int64_t> bitrate;            // container bitrate, bits per second
    std::optional<int> sample_rate;                 // Hz
    std::optional<int> bit_depth;                   // bits per sample
    std::optional<int> channels;                    // channel count
    std::optional<double> duration;                 // seconds
    bool lossless = false;                          // container or codec is lossless
    std::string state = std::string(DEFAULT_QUALITY_STATE);  // "pending", "error", "valid", "unknown"
    std::string error;                              // scan or container error text
    std::optional<double> spectral_cutoff_hz;       // measured upper edge of the spectrum, Hz
    std::optional<double> nyquist_hz;               // half the sample rate, Hz
    std::optional<double> high_band_energy_db;      // energy of the high band, dB
    std::optional<double> cutoff_confidence;        // 0..1
    std::int64_t analyzed_frames = 0;               // frames the scan read
    std::int64_t valid_frames = 0;                  // frames loud enough to be used
    std::optional<int> quality_analysis_version;    // version of the scan that made the facts
    std::optional<std::int64_t> source_size;        // file size in bytes when scanned
    std::optional<std::int64_t> source_mtime_ns;    // file modification time (ns) when scanned
    std::string reason;                             // the scan's explanation

    bool operator==(const AudioQuality&) const = default;

    // A cutoff was measured and lies below LOW_QUALITY_CUTOFF_HZ. Uses the spectral facts only.
    bool low_quality() const;
    // "low", "good" (cutoff measured at or above the threshold), else "pending", "error" or
    // "unknown" by state.
    std::string quality_status() const;
    // Short text of the quality column.
    std::string indicator() const;
    // Tooltip of the quality column: the measured band and the reason.
    std::string tooltip() const;
    // Short quality label, part of the table's search text.
    std::string label() const;
};

// Energy components of a rating, in the order the rating produced them.
using Features = std::vector<std::pair<std::string, double>>;

// Number of seconds since the Unix epoch, now (the default of TrackResult::added_at).
double current_epoch_seconds();

// What the window's last automatic rename of a track produced: the stem it gave the file and
// the base stem it was made from. Kept with the record so that a later automatic rename
// starts from the same base, after a restart or a relink too, instead of from the longer name.
struct AutoRename {
    std::string produced_stem;
    std::string base_stem;
    bool operator==(const AutoRename&) const = default;
};

// The record of one track in the list. Build with designated initialisers:
//   models::TrackResult{.path = p, .original_path = p}
// Paths are UTF-8 text; the text of `path` keys the track everywhere.
struct TrackResult {
    std::string path;                               // current file
    std::optional<std::string> original_path;       // path before the system renamed the file
    std::string status = std::string(DEFAULT_TRACK_STATUS);  // short status of the last step
    std::string error;                              // non-empty marks the track failed
    std::optional<double> bpm;                      // 2 decimals; 0.0 when no usable tempo
    std::string bpm_type;                           // "Straight", "Dynamic", "Transition", "Manual"
    std::optional<double> bpm_min;                  // lowest local tempo, 2 decimals
    std::optional<double> bpm_max;                  // highest local tempo, 2 decimals
    std::optional<double> bpm_transition_at;        // seconds, 1 decimal
    std::optional<double> grid_confidence;          // 3 decimals
    std::string time_signature;                     // "4/4", "3/4", "Chưa chắc chắn" or ""
    std::string bpm_note;                           // beat-grid note (tempo tooltip)
    std::string musical_key;                        // "A Minor" (camelot::display_key)
    std::string camelot;                            // "1A" .. "12B"
    std::optional<int> energy;                      // 1..10
    std::optional<double> duration;                 // seconds, 1 decimal
    std::optional<double> confidence;               // key confidence 0..1, 3 decimals
    bool key_ambiguous = false;
    std::string analysis_engine_version;            // engine_version::ANALYSIS_ENGINE_VERSION
    Features features;                              // energy components (not exported)
    double added_at = current_epoch_seconds();      // seconds since the epoch (not exported)
    AudioQuality quality;                           // replaced whole
    std::optional<AutoRename> auto_rename;          // last automatic rename (not exported)

    bool operator==(const TrackResult&) const = default;

    // The record carries a tempo, a wheel code and an energy rating (a tempo of 0.0 counts).
    bool analyzed() const;

    // Flat export view: exactly EXPORT_COLUMNS in order; values are text, integers, reals,
    // truths or null (never nested). Does not change the record.
    ordered::OrderedJson as_export_dict() const;
};

// The 35 export columns, in order.
inline constexpr std::string_view EXPORT_COLUMNS[] = {
    "path", "original_path", "status", "bpm", "bpm_type", "bpm_min", "bpm_max",
    "bpm_transition_at", "grid_confidence", "time_signature", "bpm_note", "musical_key",
    "camelot", "energy", "duration", "confidence", "key_ambiguous", "analysis_engine_version",
    "error", "codec", "bitrate_kbps", "sample_rate", "bit_depth", "channels", "quality",
    "quality_state", "quality_error", "spectral_cutoff_hz", "nyquist_hz", "high_band_energy_db",
    "cutoff_confidence", "analyzed_frames", "valid_frames", "quality_analysis_version",
    "quality_reason",
};

// Tempo rounded to the nearest whole number (exact ties to even) as decimal digits ("128" for
// 127.6 and 128.0, "0" for 0.0); `empty` for none and for a tempo that is not finite. Pure.
std::string format_bpm(std::optional<double> bpm, std::string_view empty = DEFAULT_BPM_EMPTY);

}  // namespace models
