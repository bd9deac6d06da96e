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
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sndfile.h>

#include "base/errors.h"

namespace dsp {

// Headers beyond these describe no music file; they are refused before anything is
// allocated for them (a 1024-channel header would otherwise cost hundreds of megabytes
// per decode block).
inline constexpr int MAX_CHANNELS = 64;
inline constexpr int MAX_SAMPLE_RATE = 768000;  // Hz; the highest rate audio hardware records
// A header length beyond this (or libsndfile's "unknown" SF_COUNT_MAX) is not a length.
inline constexpr double MAX_PLAUSIBLE_SECONDS = 24.0 * 3600.0;
// A decode that ends more than this short of the header's length is a damaged or cut
// file; less is the slack of lossy headers (encoder delay and padding, frame rounding).
inline constexpr double SHORT_DECODE_TOLERANCE_SECONDS = 1.0;

// A header whose channel count or sample rate lies above MAX_CHANNELS or
// MAX_SAMPLE_RATE. what() is a developer message; callers word their own from the
// numbers.
class UnsupportedLayout : public errors::ValueError {
public:
    UnsupportedLayout(const std::string& message, int channels, int sample_rate)
        : errors::ValueError(message), channels_(channels), sample_rate_(sample_rate)
    {
    }
    int channels() const { return channels_; }
    int sample_rate() const { return sample_rate_; }

private:
    int channels_;
    int sample_rate_;
};

struct SndfileCloser {
    void operator()(SNDFILE* file) const;
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Opens `path` (bytes, as the system names it) with libsndfile for reading and fills
// `info`. Only a regular file is opened (links followed; a FIFO or device never is), and
// libsndfile's process-wide error text is read under the same lock as the open, so two
// threads failing at once each get their own reason. Throws errors::RuntimeError naming
// the file and the reason; UnsupportedLayout for a header outside the limits above.
SndfileHandle open_sound_file(const std::string& path, SF_INFO& info);

// The header's frame count when it is a plausible length at `sample_rate`: positive,
// not libsndfile's "unknown" marker and at most MAX_PLAUSIBLE_SECONDS; none otherwise.
std::optional<std::int64_t> plausible_frames(std::int64_t frames, int sample_rate);

// `seconds` when it is a plausible track length (finite, positive, at most
// MAX_PLAUSIBLE_SECONDS); none otherwise. The same rule as plausible_frames, for readers
// whose headers give the length in time units (the tag library's milliseconds).
std::optional<double> plausible_seconds(double seconds);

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

// Decodes `path` to mono at params.target_rate.
// Throws errors::RuntimeError naming the file and libsndfile's or libsoxr's reason when the
// file cannot be opened or decoded or the resampler fails, also when decoding ends short of
// the length the header states (a damaged frame or a cut file: libsndfile then just stops);
// UnsupportedLayout as open_sound_file; errors::ValueError for invalid parameters.
AudioBuffer load_audio(const std::string& path, const LoadParams& params = {});

// Length of the file in seconds as its header states it (frames / rate), without decoding;
// NaN when the header gives no plausible length (see plausible_frames).
// Throws errors::RuntimeError when libsndfile cannot open the file.
double audio_duration(const std::string& path);

// Resamples mono `y` from source_rate to target_rate (both Hz, > 0) with libsoxr's HQ recipe:
// ⌈y.size() · target_rate / source_rate⌉ samples. Equal rates return `y` unchanged.
// Throws errors::ValueError for a non-positive rate, errors::RuntimeError if libsoxr fails.
std::vector<float> resample(std::span<const float> y, double source_rate, double target_rate);

}  // namespace dsp
