#pragma once
// Decoding a file to the analysis signal (mono, SAMPLE_RATE, at most MAX_ANALYSIS_SECONDS),
// with the external FFmpeg decoder as fallback for formats the audio library cannot read,
// and the file's length for display.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "decoding/ffmpeg_decoder.h"

namespace analyzer {

// Messages of the decoder fallback (errors::RuntimeError).
inline constexpr const char* NO_DECODER_MESSAGE =
    "Khong doc duoc dinh dang nay. Hay cai FFmpeg hoac doi file sang WAV/MP3/FLAC.";
inline constexpr const char* DECODER_FAILED_MESSAGE = "FFmpeg khong the giai ma file.";
// A path that names a FIFO, socket or device (links followed): reading one would block or
// never end. Followed by the path.
inline constexpr const char* NOT_REGULAR_FILE_MESSAGE =
    "Không phân tích được vì đây không phải là file thông thường (FIFO, thiết bị hoặc socket): ";

// Prefix of the private folder each decoder run writes into, and the file it writes.
inline constexpr const char* DECODE_FOLDER_PREFIX = "pellarin-";
inline constexpr const char* DECODE_FILE_NAME = "decoded.wav";

// The decoder ran and exited with a failure; what() is the message the user reads.
class DecoderFailure : public errors::RuntimeError {
   public:
    using errors::RuntimeError::RuntimeError;
};

struct DecodedAudio {
    std::vector<float> samples;  // mono, -1..1
    int sample_rate = 0;         // always SAMPLE_RATE

    bool operator==(const DecodedAudio&) const = default;
};

// Where to look for the decoder executable (candidates, then the search path).
using DecoderSearch = ffmpeg_decoder::DecoderSearch;

// The decoder search of this process, shared with the quality scan and the self-check
// (ffmpeg_decoder::default_search).
DecoderSearch _default_decoder_search();

// First regular executable file among the candidates, then on the search path; a folder
// or a non-executable file of that name is passed over (ffmpeg_decoder::find).
std::optional<std::string> _find_decoder(const DecoderSearch& search);

// The decoder of this process (`_find_decoder(_default_decoder_search())`).
std::optional<std::string> _ffmpeg_path();

// First MAX_ANALYSIS_SECONDS of the file at `path`, mixed to mono and resampled to
// SAMPLE_RATE, with any non-finite sample (NaN, ±inf in a float file) replaced by 0.0.
// Files the audio library cannot read are decoded by FFmpeg into a private
// temporary folder (removed on every path). Throws errors::RuntimeError with
// NO_DECODER_MESSAGE when no decoder is found, or with the decoder's trimmed error output
// (DECODER_FAILED_MESSAGE when it wrote none) when it fails; both nest the library's
// error. A path that exists but is not a regular file (links followed) is refused with
// errors::ValueError (NOT_REGULAR_FILE_MESSAGE and the path) before it is opened; a header
// beyond dsp::MAX_CHANNELS channels or dsp::MAX_SAMPLE_RATE is refused with
// errors::ValueError before anything is allocated for it, without trying the decoder.
// A decode that stops well short of the header's length is a library failure, so the
// decoder gets its turn. Failures to create the folder or start the decoder propagate as
// std::system_error / std::filesystem::filesystem_error; a failure to read the decoded
// file propagates as the library's own error.
DecodedAudio _load_audio(const std::string& path);
DecodedAudio _load_audio(const std::string& path, const DecoderSearch& search);

// Runs `decoder` on `path` into a fresh DECODE_FOLDER_PREFIX folder of the temporary
// location and returns `read_output` of the decoded file; the folder and its contents are
// removed before this returns or throws. Throws DecoderFailure when the decoder exits
// with a failure. The user's path reaches the decoder only as a
// local file ("file:" and the absolute path), never as an option, protocol or device.
DecodedAudio _decode_with_ffmpeg(const std::string& decoder, const std::string& path,
                                 const std::function<DecodedAudio(const std::string& decoded_file)>& read_output);

// Length of the file in seconds for display: the audio library's own figure, else the
// container's (metadata::read_audio_duration), else samples / max(sr, 1). A figure beyond
// dsp::MAX_PLAUSIBLE_SECONDS counts as none. When `y` ends more than
// dsp::SHORT_DECODE_TOLERANCE_SECONDS before that figure (or before MAX_ANALYSIS_SECONDS,
// where the decode stops anyway), the file was cut and `y`'s own length is given.
// Greater than zero whenever `y` is not empty; not rounded.
double _audio_duration(const std::string& path, std::span<const float> y, int sr);

}  // namespace analyzer
