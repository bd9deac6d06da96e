/*
 * Turns the stored measurements of a track into the words, texts and export row shown to the user.
 * The quality texts all start from quality_status, which settles on one word from the measured
 * cutoff and the check's state; indicator, tooltip and label only translate that word, so a change
 * to its rules reaches them and the export row together. Nothing here changes a record.
 */
#include "records/models.h"

#include <chrono>
#include <cmath>

#include "base/number_text.h"
#include "base/numeric.h"

namespace models {

namespace {

constexpr double kHzPerKhz = 1000.0;
constexpr double kBitsPerKilobit = 1000.0;

// One decimal is kept: 16000 Hz gives "16.0 kHz".
std::string khz_text(double hz) { return number_text::fixed(hz / kHzPerKhz, 1) + " kHz"; }

}  // namespace

// An unmeasured cutoff is not low, so false does not mean good. The limit itself is outside the
// low range.
bool AudioQuality::low_quality() const
{
    return spectral_cutoff_hz.has_value() && *spectral_cutoff_hz < LOW_QUALITY_CUTOFF_HZ;
}

std::string AudioQuality::quality_status() const
{
    // A measured cutoff outranks the state: a record with a cutoff above the limit is "good" even
    // while its state says "error". The state counts only when neither comparison holds, which is
    // the case for an absent cutoff and for NaN.
    if (low_quality()) return "low";
    if (spectral_cutoff_hz.has_value() && *spectral_cutoff_hz >= LOW_QUALITY_CUTOFF_HZ) return "good";
    if (state == "pending" || state == "error") return state;
    return "unknown";
}

std::string AudioQuality::indicator() const
{
    const std::string status = quality_status();
    // The dereference relies on "low" being returned only when a cutoff is present.
    if (status == "low") return "LQ " + khz_text(*spectral_cutoff_hz);
    if (status == "good") return "HQ";
    if (status == "pending") return "…";
    if (status == "error") return "Lỗi";
    return "?";
}

std::string AudioQuality::tooltip() const
{
    std::string text;
    const std::string status = quality_status();
    if (status == "pending") {
        text = "Đang kiểm tra chất lượng…";
    } else if (status == "error") {
        text = "Không kiểm tra được chất lượng.";
    } else if (spectral_cutoff_hz) {
        text = "Dải tần đo được: đến " + khz_text(*spectral_cutoff_hz);
        if (nyquist_hz) text += " (tối đa " + khz_text(*nyquist_hz) + ")";
        text += status == "low" ? " — có thể từ nguồn nén mất dữ liệu." : " — đủ dải tần.";
    } else {
        text = "Chưa đo được dải tần.";
    }
    // The reason wins when both texts are set, and the error is then left out.
    const std::string& detail = !reason.empty() ? reason : error;
    if (!detail.empty()) text += "\n" + detail;
    return text;
}

std::string AudioQuality::label() const
{
    const std::string status = quality_status();
    if (status == "low") return "Low quality";
    if (status == "good") return "High quality";
    if (status == "pending") return "Pending";
    if (status == "error") return "Error";
    return "Unknown";
}

// Wall-clock seconds with their fraction; the value can step backwards when the system clock is
// set, so it does not suit measuring elapsed time.
double current_epoch_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A musical_key without a camelot value does not count, and neither does a result lacking energy.
bool TrackResult::analyzed() const { return bpm.has_value() && !camelot.empty() && energy.has_value(); }

ordered::OrderedJson TrackResult::as_export_dict() const
{
    ordered::OrderedJson row = ordered::OrderedJson::object();
    row["path"] = path;
    row["original_path"] = ordered::value_or_null(original_path);
    row["status"] = status;
    row["bpm"] = ordered::value_or_null(bpm);
    row["bpm_type"] = bpm_type;
    row["bpm_min"] = ordered::value_or_null(bpm_min);
    row["bpm_max"] = ordered::value_or_null(bpm_max);
    row["bpm_transition_at"] = ordered::value_or_null(bpm_transition_at);
    row["grid_confidence"] = ordered::value_or_null(grid_confidence);
    row["time_signature"] = time_signature;
    row["bpm_note"] = bpm_note;
    row["musical_key"] = musical_key;
    row["camelot"] = camelot;
    row["energy"] = ordered::value_or_null(energy);
    row["duration"] = ordered::value_or_null(duration);
    row["confidence"] = ordered::value_or_null(confidence);
    row["key_ambiguous"] = key_ambiguous;
    row["analysis_engine_version"] = analysis_engine_version;
    row["error"] = error;
    row["codec"] = quality.codec;
    if (quality.bitrate) {
        // Whole kilobits per second, as players show bitrates.
        row["bitrate_kbps"] = static_cast<std::int64_t>(
            numeric::round_half_even(static_cast<double>(*quality.bitrate) / kBitsPerKilobit));
    } else {
        row["bitrate_kbps"] = nullptr;
    }
    row["sample_rate"] = ordered::value_or_null(quality.sample_rate);
    row["bit_depth"] = ordered::value_or_null(quality.bit_depth);
    row["channels"] = ordered::value_or_null(quality.channels);
    // The derived word and the raw state are both exported and may differ, for instance "good"
    // beside "pending".
    row["quality"] = quality.quality_status();
    row["quality_state"] = quality.state;
    row["quality_error"] = quality.error;
    row["spectral_cutoff_hz"] = ordered::value_or_null(quality.spectral_cutoff_hz);
    row["nyquist_hz"] = ordered::value_or_null(quality.nyquist_hz);
    row["high_band_energy_db"] = ordered::value_or_null(quality.high_band_energy_db);
    row["cutoff_confidence"] = ordered::value_or_null(quality.cutoff_confidence);
    row["analyzed_frames"] = quality.analyzed_frames;
    row["valid_frames"] = quality.valid_frames;
    row["quality_analysis_version"] = ordered::value_or_null(quality.quality_analysis_version);
    row["quality_reason"] = quality.reason;
    return row;
}

std::string format_bpm(std::optional<double> bpm, std::string_view empty)
{
    // NaN and infinities get the same placeholder as an absent tempo.
    if (!bpm || !std::isfinite(*bpm)) return std::string(empty);
    // Adding 0.0 turns a rounded -0.0 into 0.0, so tiny negative tempi never print "-0".
    return number_text::fixed(numeric::round_half_even(*bpm) + 0.0, 0);
}

}  // namespace models
