/*
 * Turns one audio file into a finished track record. The path is resolved, the file decoded and
 * checked for length and sound, and then tempo, key and energy run in that order, because the
 * tempo feeds the key stage and both rating stages reuse the onset envelopes. Values stay
 * unrounded between stages and are rounded only when they enter the record. The caller's
 * diagnostics object is first written after the last stage, so an analysis that throws leaves it
 * as it was.
 */
#include "analysis/analyzer.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/audio_loading.h"
#include "analysis/energy.h"
#include "analysis/key_decision.h"
#include "analysis/tempo.h"
#include "base/errors.h"
#include "base/numeric.h"
#include "records/engine_version.h"
#include "shared/camelot.h"

namespace analyzer {

namespace {

// Any sample louder than this counts as sound; below it a track is taken as silence.
constexpr double SILENCE_LEVEL = 1e-7;
constexpr const char* ANALYSED_STATUS = "Đã phân tích";

// Makes the path absolute and follows links in the part that exists; a missing tail is kept, so
// the not-found message can show the full path. Each failing step falls back to a plainer form of
// the path instead of throwing.
std::string resolve(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) p = fs::path(path);
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) resolved = p.lexically_normal();
    return resolved.string();
}

// An absent value stays absent instead of turning into 0.
std::optional<double> rounded(std::optional<double> v, int decimals)
{
    if (!v) return std::nullopt;
    return numeric::round_to(*v, decimals);
}

}  // namespace

void report(const ProgressCallback& progress_callback, double value)
{
    if (!progress_callback) return;
    const double cut = std::trunc(value);
    // The clip comes before the cast because converting an out-of-range double to int is
    // undefined. NaN is replaced by 0 first; 45.9 gives 45 and 150 gives 100.
    progress_callback(static_cast<int>(numeric::clip(std::isnan(cut) ? 0.0 : cut, 0.0, 100.0)));
}

// Stages run one after another on the calling thread, and nothing is caught here, so an exception
// from the callback also ends the analysis.
models::TrackResult analyze_file(const std::string& path, const ProgressCallback& progress_callback,
                                 ordered::OrderedJson* diagnostics)
{
    const auto started = std::chrono::steady_clock::now();
    const std::string source = resolve(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(source), ec)) {
        // A FIFO or device exists: "not found" would send the user looking for it.
        if (!ec && std::filesystem::exists(std::filesystem::path(source), ec) &&
            !std::filesystem::is_directory(std::filesystem::path(source), ec))
            throw errors::ValueError(NOT_REGULAR_FILE_MESSAGE + source);
        throw errors::RuntimeError(std::string(FILE_NOT_FOUND_MESSAGE) + source);
    }
    report(progress_callback, 5);

    const DecodedAudio audio = _load_audio(source);
    const std::vector<float>& y = audio.samples;
    const int sr = audio.sample_rate;
    const double duration = _audio_duration(source, y, sr);
    report(progress_callback, 20);

    // Counts decoded samples, not the header's length: at 22050 Hz, 22049 samples are refused and
    // 22050 pass. An empty decode stops here too, so later stages have at least one second to work
    // on.
    if (y.size() < static_cast<std::size_t>(sr)) throw errors::ValueError(TOO_SHORT_MESSAGE);
    bool sound = false;
    for (float s : y) {
        // One sample above the level is enough, so the scan usually ends early and only a silent
        // track is read to its end.
        if (std::abs(static_cast<double>(s)) > SILENCE_LEVEL) {
            sound = true;
            break;
        }
    }
    if (!sound) throw errors::ValueError(SILENT_MESSAGE);

    // One transform of the track feeds the onset envelopes and the energy spectrum.
    const OnsetAndEnergySpectrum shared = _onset_envelopes_and_energy_spectrum(y, sr);
    const OnsetEnvelopes& onsets = shared.envelopes;
    const TempoAnalysis tempo = analyze_tempo_grid(onsets.tempo_onset, sr, onsets.low_onset);
    report(progress_callback, 45);
    // 0.0 stands for "no tempo" in the key and energy stages; a NaN, infinite, zero or negative
    // result becomes that one value.
    const double bpm = (std::isfinite(tempo.bpm) && tempo.bpm > 0.0) ? tempo.bpm : 0.0;

    std::optional<ordered::OrderedJson> key_map;
    if (diagnostics != nullptr) key_map = ordered::OrderedJson::object();
    // Passing a map changes how the key is decided, so it is built only on request. It stays local
    // until the diagnostics are filled.
    const KeyAnalysis key = _detect_key_analysis(y, sr, bpm, std::span<const float>(onsets.tempo_onset),
                                                 key_map ? &*key_map : nullptr);
    report(progress_callback, 75);

    const EnergyRating energy = calculate_energy(y, sr, bpm, onsets.energy_onset, shared.energy_spectrum);
    std::vector<EnergyTimelineRow> timeline;
    // Only the diagnostics use the timeline, so a plain analysis skips the work.
    if (diagnostics != nullptr) timeline = _dynamic_energy_timeline(y, sr, onsets.energy_onset, shared.energy_spectrum);
    report(progress_callback, 95);

    models::TrackResult result{.path = source, .original_path = source};
    result.status = ANALYSED_STATUS;
    result.bpm = numeric::round_to(bpm, 2);
    result.bpm_type = tempo.bpm_type;
    result.bpm_min = numeric::round_to(tempo.minimum, 2);
    result.bpm_max = numeric::round_to(tempo.maximum, 2);
    // Empty when the tempo stage found no transition, and then written as null in the diagnostics.
    result.bpm_transition_at = rounded(tempo.transition_at, 1);
    result.grid_confidence = numeric::round_to(tempo.grid_confidence, 3);
    result.time_signature = tempo.time_signature;
    result.bpm_note = tempo.note;
    result.musical_key = camelot::display_key(key.root, key.mode);
    result.camelot = key.camelot;
    result.energy = energy.energy;
    result.duration = numeric::round_to(duration, 1);
    result.confidence = numeric::round_to(key.confidence, 3);
    result.key_ambiguous = key.ambiguous;
    result.analysis_engine_version = std::string(engine_version::ANALYSIS_ENGINE_VERSION);
    result.features = energy.features;

    if (diagnostics != nullptr) {
        ordered::OrderedJson& d = *diagnostics;
        // An existing object keeps its other entries, and those named below are overwritten; any
        // other JSON value is replaced by an empty object.
        if (!d.is_object()) d = ordered::OrderedJson::object();
        d["track"] = source;
        d["predicted_key"] = result.musical_key;
        d["camelot"] = result.camelot;
        // The optionals dereferenced in this block were all set above. Reading them from the
        // record keeps the diagnostics equal to the rounded values it stores.
        d["confidence"] = *result.confidence;
        d["ambiguous"] = result.key_ambiguous;
        d["bpm"] = *result.bpm;
        ordered::OrderedJson t = ordered::OrderedJson::object();
        t["type"] = result.bpm_type;
        t["minimum"] = ordered::value_or_null(result.bpm_min);
        t["maximum"] = ordered::value_or_null(result.bpm_max);
        t["transition_at"] = ordered::value_or_null(result.bpm_transition_at);
        t["grid_confidence"] = ordered::value_or_null(result.grid_confidence);
        t["time_signature"] = result.time_signature;
        t["note"] = result.bpm_note;
        ordered::OrderedJson rolling = ordered::OrderedJson::array();
        for (double v : tempo.local_bpms) rolling.push_back(numeric::round_to(v, 3));
        t["rolling_30s"] = std::move(rolling);
        d["tempo"] = std::move(t);
        d["key"] = key_map ? std::move(*key_map) : ordered::OrderedJson::object();
        ordered::OrderedJson components = ordered::OrderedJson::object();
        for (const auto& [name, value] : result.features) components[name] = value;
        d["energy_components"] = std::move(components);
        d["energy_timeline"] = _energy_timeline_json(timeline);
        d["final_energy"] = *result.energy;
        // Measured from entry, so decoding and the time spent in progress callbacks count as well.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        d["processing_seconds"] = numeric::round_to(seconds, 3);
        d["analysis_engine_version"] = result.analysis_engine_version;
    }
    report(progress_callback, 100);
    return result;
}

}  // namespace analyzer
