#pragma once
// Decoding audio files to mono float32 samples at a chosen rate, and resampling.
//
// Decoding uses libsndfile (WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3 and the other formats the
// installed libsndfile reads); samples arrive as float32 in −1..1 (integer formats scaled by
// 1 / 2^(bits−1)). Channels are mixed to mono by their mean. Resampling uses libsoxr's
// high-quality recipe (SOXR_HQ: 20-bit precision, linear phase) and gives exactly
// ⌈n · target / source⌉ samples for n input samples, zero-padded or cut to that length.
// The file is decoded and resampled in blocks, so memory holds only the mono result.
//
// All functions are reentrant.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dsp {

// Mono samples and their rate.
struct AudioBuffer {
    std::vector<float> samples;  // float32, nominally −1..1
    int sample_rate = 0;         // Hz

    bool operator==(const AudioBuffer&) const = default;
};

struct LoadParams {
    // Rate of the returned samples in Hz (> 0), or 0 to keep the file's own rate. A file
    // already at this rate is returned as decoded, without resampling.
    int target_rate = 22050;
    // Decode at most this many seconds from the start (>= 0): the first ⌊duration · file rate⌋
    // frames. No value decodes the whole file.
    std::optional<double> duration;
    // Replace NaN and infinite decoded samples by 0.0 before the channel mean and the
    // resampler, so a broken sample silences only itself instead of the resampler's whole
    // filter span. Off by default: the plain decode keeps every value as the file holds it.
    bool zero_non_finite = false;
};

// Decodes `path` (UTF-8) to mono at params.target_rate.
// Throws errors::RuntimeError naming the file and libsndfile's or libsoxr's reason when the
// file cannot be opened or decoded or the resampler fails; errors::ValueError for invalid
// parameters.
AudioBuffer load_audio(const std::string& path, const LoadParams& params = {});

// Length of the file in seconds as its header states it (frames / rate), without decoding.
// Throws errors::RuntimeError when libsndfile cannot open the file.
double audio_duration(const std::string& path);

// Resamples mono `y` from source_rate to target_rate (both Hz, > 0) with libsoxr's HQ recipe:
// ⌈y.size() · target_rate / source_rate⌉ samples. Equal rates return `y` unchanged.
// Throws errors::ValueError for a non-positive rate, errors::RuntimeError if libsoxr fails.
std::vector<float> resample(std::span<const float> y, double source_rate, double target_rate);

}  // namespace dsp
