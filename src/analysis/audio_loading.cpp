// Decoding through the audio library first and the external decoder second, and the
// file's length for display.
#include "analysis/audio_loading.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "analysis/analyzer_constants.h"
#include "base/errors.h"
#include "base/regular_file.h"
#include "dsp/audio_load.h"
#include "container/metadata_duration.h"

namespace analyzer {

namespace {

DecodedAudio library_load(const std::string& path, std::optional<double> seconds)
{
    dsp::LoadParams params;
    params.target_rate = SAMPLE_RATE;
    params.duration = seconds;
    // A float file can hold NaN or infinite samples (a broken encoder or editor). Every
    // later stage assumes finite sound: such a sample would read as silence in the
    // silence check and leave NaN in the tempo, confidences and components. They carry
    // no sound, so they become digital silence before resampling (neighbours keep their
    // values); finite samples are left untouched. The pass below catches anything the
    // resampler itself could still overflow to.
    params.zero_non_finite = true;
    dsp::AudioBuffer buffer = dsp::load_audio(path, params);
    for (float& sample : buffer.samples) {
        if (!std::isfinite(sample)) sample = 0.0f;
    }
    return DecodedAudio{std::move(buffer.samples), buffer.sample_rate};
}

// Throws `error` with `cause` nested in it, so callers that care can reach the library's
// reason while the user sees the finished message.
[[noreturn]] void raise_from(const errors::RuntimeError& error, const std::exception_ptr& cause)
{
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(error);
    }
}

// What the user reads for a header no music file has.
std::string layout_message(const dsp::UnsupportedLayout& error)
{
    if (error.channels() < 1 || error.channels() > dsp::MAX_CHANNELS)
        return "File khai báo " + std::to_string(error.channels()) + " kênh âm thanh; chỉ phân tích được file có từ 1 đến " +
               std::to_string(dsp::MAX_CHANNELS) + " kênh.";
    return "File khai báo sample rate " + std::to_string(error.sample_rate()) + " Hz, ngoài khoảng 1–" +
           std::to_string(dsp::MAX_SAMPLE_RATE) + " Hz.";
}

}  // namespace

DecodedAudio _load_audio(const std::string& path)
{
    return _load_audio(path, _default_decoder_search());
}

DecodedAudio _load_audio(const std::string& path, const DecoderSearch& search)
{
    // A FIFO would block the library and the decoder alike, a device never ends: neither
    // is opened. A missing file goes on, so the library and the decoder say why.
    if (regular_file::kind_of(path) == regular_file::Kind::NotRegular)
        throw errors::ValueError(NOT_REGULAR_FILE_MESSAGE + path);
    std::exception_ptr library_error;
    try {
        return library_load(path, MAX_ANALYSIS_SECONDS);
    } catch (const dsp::UnsupportedLayout& error) {
        // The decoder would decode such a file the same way; the header itself is refused.
        throw errors::ValueError(layout_message(error));
    } catch (const std::exception&) {
        // Whatever the library's reason, the external decoder gets its chance.
        library_error = std::current_exception();
    }
    const std::optional<std::string> decoder = _find_decoder(search);
    if (!decoder) raise_from(errors::RuntimeError(NO_DECODER_MESSAGE), library_error);
    try {
        // The decoded file holds at most MAX_ANALYSIS_SECONDS already, mono at SAMPLE_RATE.
        return _decode_with_ffmpeg(*decoder, path,
                                   [](const std::string& file) { return library_load(file, std::nullopt); });
    } catch (const DecoderFailure& failure) {
        raise_from(failure, library_error);
    }
}

double _audio_duration(const std::string& path, std::span<const float> y, int sr)
{
    double seconds = 0.0;
    try {
        seconds = dsp::audio_duration(path);
    } catch (const std::exception&) {
        seconds = 0.0;
    }
    if (!dsp::plausible_seconds(seconds)) {
        const std::optional<double> container = metadata::read_audio_duration(path);
        seconds = container.value_or(0.0);
    }
    const double decoded = static_cast<double>(y.size()) / std::max(sr, 1);
    if (!dsp::plausible_seconds(seconds)) return decoded;
    // A cut file keeps the header of the whole: when the decode ended at the file's end
    // (before the analysis limit) well short of the header's length, the audio that is
    // there is the file's length.
    const double decoded_until = std::min(seconds, MAX_ANALYSIS_SECONDS) - dsp::SHORT_DECODE_TOLERANCE_SECONDS;
    if (!y.empty() && decoded < decoded_until) return decoded;
    return seconds;
}

}  // namespace analyzer
