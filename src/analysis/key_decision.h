#pragma once
// The key decision: Camelot number from the section votes of three chroma methods, then
// minor or major from bar, bass, cadence and profile evidence, with a confidence and an
// ambiguity flag. Ambiguous low-confidence results are decided once more with a denser
// harmonic separation.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/key_candidates.h"
#include "base/ordered.h"

namespace analyzer {

struct KeyAnalysis {
    std::string root;  // tonic note name, one of the twelve sharp names
    std::string mode;  // "major" or "minor"
    std::string camelot;  // "1A".."12B"
    double confidence = 0.0;  // 0.16..0.9, not rounded
    bool ambiguous = false;
    bool operator==(const KeyAnalysis&) const = default;
};

// The key features of one pass, all on the key grid (hop 2048).
struct KeyFeatures {
    ChromaMatrix cqt_chroma;   // constant-Q chroma of the harmonic part, frames scaled to max 1
    ChromaMatrix cens_chroma;  // CENS chroma of the harmonic part, unit length frames
    ChromaMatrix stft_chroma;  // chroma of the harmonic power spectrum, frames scaled to max 1
    ChromaMatrix bass_chroma;  // chroma of the power spectrum limited to 45..500 Hz
    std::vector<double> rms;   // level of the unseparated signal, 4096-sample frames
    // Energy of the harmonic part over the energy of the input, 0..1.
    double harmonic_share = 1.0;
    // Chroma of what the separation removed (the input minus its harmonic part), frames
    // scaled to max 1; left empty unless the harmonic part is a bare root (little of the
    // track's energy, its strongest pitch class without a third), the only case the
    // decision reads it.
    ChromaMatrix removed_chroma;
};

// Harmonic separation (hop, kernel), chromas and level of one pass. `y` mono at `sr` Hz.
KeyFeatures compute_key_features(std::span<const float> y, int sr, int hpss_hop_length, int hpss_kernel_size);

// Beat positions on the key grid: the beat tracker over `onset_envelope` (hop 256) or,
// without one, over the onset strength of `y` at hop 2048; `bpm` is a fixed tempo only
// when finite and above 0. Ascending, unique, non-negative; may be empty.
std::vector<std::int64_t> _key_beat_frames(std::span<const float> y, int sr, std::optional<double> bpm,
                                           std::optional<std::span<const float>> onset_envelope);

// Beat frames of an envelope at `source_hop` samples turned into key frames: through
// seconds, rounded half to even, negatives dropped, ascending without duplicates.
std::vector<std::int64_t> beat_frames_to_key_frames(std::span<const std::int64_t> beats, int source_hop, int sr);

// Steps of one decision pass over ready features and beats (no fallback). Fills
// `diagnostics` when given; `detailed_diagnostics` adds the root fusion and the rolling
// timeline (only with a map).
KeyAnalysis decide_key(const KeyFeatures& features, std::span<const std::int64_t> beat_frames, int sr,
                       ordered::OrderedJson* diagnostics, bool detailed_diagnostics = true);

// The whole decision of one track. `hpss_hop_length` / `hpss_kernel_size` of 0 select
// 640 / 23. An ambiguous result below 0.35 confidence is replaced, once, by a pass with
// hop 512 and kernel 31 unless that was already the setting or `allow_deep_fallback`
// is false. Failures of the feature operations pass through.
KeyAnalysis _detect_key_analysis(std::span<const float> y, int sr, std::optional<double> bpm = std::nullopt,
                                 std::optional<std::span<const float>> onset_envelope = std::nullopt,
                                 ordered::OrderedJson* diagnostics = nullptr, bool detailed_diagnostics = true,
                                 int hpss_hop_length = 0, int hpss_kernel_size = 0, bool allow_deep_fallback = true);

// (root, mode, camelot, confidence) of _detect_key_analysis.
std::tuple<std::string, std::string, std::string, double> detect_key(
    std::span<const float> y, int sr, std::optional<double> bpm = std::nullopt,
    std::optional<std::span<const float>> onset_envelope = std::nullopt, ordered::OrderedJson* diagnostics = nullptr,
    bool detailed_diagnostics = true);

}  // namespace analyzer
