#include "dsp/audio_load.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/regular_file.h"
#include "dsp/matrix.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// Frames decoded per block: large enough to keep libsndfile and libsoxr calls cheap, small
// enough that the interleaved block stays a few megabytes even for many channels.
constexpr sf_count_t kBlockFrames = 65536;

// Above this many frames (about 3 hours at 96 kHz) a header's count is not trusted for sizing.
constexpr sf_count_t kMaxReservedFrames = sf_count_t{1} << 30;

// libsndfile keeps the reason of a failed open in one process-wide buffer, which
// sf_strerror(nullptr) reads: a failing open and its message are one step under this lock.
std::mutex& open_mutex()
{
    static std::mutex m;
    return m;
}

// The output length the reference resampler is cut or padded to: ⌈n · target / source⌉,
// with the ratio taken first, as it is computed there.
std::size_t resampled_length(std::size_t n, double source_rate, double target_rate)
{
    const double ratio = target_rate / source_rate;
    return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio));
}

// Streaming libsoxr HQ resampler for one channel of float32.
class Resampler {
public:
    Resampler(double source_rate, double target_rate)
    {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        handle_ = soxr_create(source_rate, target_rate, 1, &error, &io, &quality, nullptr);
        if (error || !handle_) throw errors::RuntimeError(std::string("Cannot create the resampler: ") + (error ? error : "?"));
    }
    ~Resampler() { soxr_delete(handle_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Feeds `in` and appends what the resampler gives to `out`; an empty `in` flushes. Output
    // passes through a fixed scratch block, so `out` only grows by what is produced and keeps
    // the storage reserved for it.
    void process(std::span<const float> in, std::vector<float>& out)
    {
        const bool flush = in.empty();
        std::size_t consumed = 0;
        for (;;) {
            std::size_t in_done = 0;
            std::size_t out_done = 0;
            const soxr_error_t error =
                soxr_process(handle_, flush ? nullptr : in.data() + consumed, in.size() - consumed, &in_done,
                             scratch_.data(), scratch_.size(), &out_done);
            if (error) throw errors::RuntimeError(std::string("Resampling failed: ") + error);
            out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(out_done));
            consumed += in_done;
            if (flush ? out_done == 0 : (consumed >= in.size() && out_done < scratch_.size())) break;
        }
    }

private:
    soxr_t handle_ = nullptr;
    std::vector<float> scratch_ = std::vector<float>(16384);
};

// Non-finite samples become 0; finite ones are left as they are.
ZELVAR_VECTOR_CLONES void zero_non_finite(float* samples, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) samples[i] = std::isfinite(samples[i]) ? samples[i] : 0.0f;
}

// The channel mean of interleaved stereo frames: (left + right) / 2 in float32, the general
// form's sum and division for two channels.
ZELVAR_VECTOR_CLONES void stereo_mean(const float* __restrict interleaved, float* __restrict mono, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) / 2.0f;
}

void validate_rate(double rate, const char* what)
{
    if (!(rate > 0.0) || !std::isfinite(rate))
        throw errors::ValueError(std::string(what) + " must be a positive number of hertz");
}

}  // namespace

void SndfileCloser::operator()(SNDFILE* file) const { sf_close(file); }

SndfileHandle open_sound_file(const std::string& path, SF_INFO& info)
{
    info = SF_INFO{};
    regular_file::Descriptor fd;
    try {
        fd = regular_file::open_for_reading(path);
    } catch (const regular_file::NotRegularFile&) {
        throw errors::RuntimeError("Cannot open audio file " + path + ": not a regular file");
    } catch (const std::system_error& error) {
        throw errors::RuntimeError("Cannot open audio file " + path + ": " + error.code().message());
    }
    SNDFILE* file = nullptr;
    {
        std::lock_guard lock(open_mutex());
        // libsndfile owns the descriptor from here, also when the open fails.
        file = sf_open_fd(fd.release(), SFM_READ, &info, SF_TRUE);
        if (!file) throw errors::RuntimeError("Cannot open audio file " + path + ": " + sf_strerror(nullptr));
    }
    SndfileHandle handle(file);
    if (info.channels > MAX_CHANNELS || info.samplerate > MAX_SAMPLE_RATE)
        throw UnsupportedLayout("Unsupported audio layout in " + path + ": " + std::to_string(info.channels) +
                                    " channels at " + std::to_string(info.samplerate) + " Hz",
                                info.channels, info.samplerate);
    return handle;
}

std::optional<std::int64_t> plausible_frames(std::int64_t frames, int sample_rate)
{
    if (frames <= 0 || sample_rate <= 0 || frames >= std::numeric_limits<sf_count_t>::max()) return std::nullopt;
    if (!plausible_seconds(static_cast<double>(frames) / static_cast<double>(sample_rate))) return std::nullopt;
    return frames;
}

std::optional<double> plausible_seconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > MAX_PLAUSIBLE_SECONDS) return std::nullopt;
    return seconds;
}

AudioBuffer load_audio(const std::string& path, const LoadParams& params)
{
    if (params.target_rate < 0) throw errors::ValueError("target rate must not be negative");
    if (params.duration && !(*params.duration >= 0.0))
        throw errors::ValueError("duration must not be negative");

    SF_INFO info;
    SndfileHandle file = open_sound_file(path, info);
    if (info.channels < 1 || info.samplerate < 1)
        throw errors::RuntimeError("Cannot decode audio file " + path + ": no channels or sample rate");
    const int channels = info.channels;
    const double source_rate = info.samplerate;
    const int target_rate = params.target_rate == 0 ? info.samplerate : params.target_rate;

    sf_count_t remaining = -1;  // no limit
    if (params.duration) remaining = static_cast<sf_count_t>(*params.duration * source_rate);

    const bool resampling = target_rate != info.samplerate;
    std::unique_ptr<Resampler> resampler;
    if (resampling) resampler = std::make_unique<Resampler>(source_rate, target_rate);

    AudioBuffer result;
    result.sample_rate = target_rate;
    // What the header promises within the limit; an unknown or absurd count (streams report
    // SF_COUNT_MAX) promises nothing.
    const std::optional<std::int64_t> header_frames = plausible_frames(info.frames, info.samplerate);
    const std::optional<sf_count_t> promised =
        header_frames ? std::optional<sf_count_t>(remaining >= 0 ? std::min(remaining, *header_frames) : *header_frames)
                      : std::nullopt;
    // The header's frame count sizes the output up front.
    if (promised && *promised < kMaxReservedFrames) {
        const sf_count_t expected = *promised;
        result.samples.reserve(resampling ? resampled_length(expected, source_rate, target_rate) + 16
                                          : static_cast<std::size_t>(expected));
        advise_large_buffer(result.samples.data(), result.samples.capacity() * sizeof(float));
    }

    std::vector<float> interleaved(static_cast<std::size_t>(kBlockFrames) * channels);
    std::vector<float> mono(static_cast<std::size_t>(kBlockFrames));
    std::size_t decoded = 0;
    while (remaining != 0) {
        const sf_count_t want = remaining < 0 ? kBlockFrames : std::min(remaining, kBlockFrames);
        const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), want);
        if (got <= 0) {
            if (sf_error(file.get()) != SF_ERR_NO_ERROR)
                throw errors::RuntimeError("Cannot decode audio file " + path + ": " + sf_strerror(file.get()));
            break;
        }
        const std::size_t frames = static_cast<std::size_t>(got);
        if (params.zero_non_finite) zero_non_finite(interleaved.data(), frames * static_cast<std::size_t>(channels));
        if (channels == 1) {
            std::copy_n(interleaved.data(), frames, mono.data());
        } else if (channels == 2) {
            stereo_mean(interleaved.data(), mono.data(), frames);
        } else {
            // Channel mean in float32, summed in channel order and then divided, as the
            // reference's float32 mean does.
            const float count = static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                const float* frame = interleaved.data() + i * channels;
                float sum = frame[0];
                for (int c = 1; c < channels; ++c) sum += frame[c];
                mono[i] = sum / count;
            }
        }
        if (resampler)
            resampler->process(std::span<const float>(mono.data(), frames), result.samples);
        else
            result.samples.insert(result.samples.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(frames));
        decoded += frames;
        if (remaining > 0) remaining -= got;
    }
    // libsndfile ends a FLAC or MP3 at its first undecodable frame as if the file ended
    // there, without an error: a decode that stops well short of what the header promised
    // lost the rest of the track, and the caller must hear of it.
    if (promised && static_cast<double>(*promised - static_cast<sf_count_t>(decoded)) >
                        SHORT_DECODE_TOLERANCE_SECONDS * source_rate)
        throw errors::RuntimeError("Cannot decode audio file " + path + ": decoding stopped at frame " +
                                   std::to_string(decoded) + " of " + std::to_string(*promised));
    if (resampler) {
        resampler->process({}, result.samples);
        result.samples.resize(resampled_length(decoded, source_rate, target_rate), 0.0f);
    }
    return result;
}

double audio_duration(const std::string& path)
{
    SF_INFO info;
    SndfileHandle file = open_sound_file(path, info);
    const std::optional<std::int64_t> frames = plausible_frames(info.frames, info.samplerate);
    if (!frames) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(*frames) / static_cast<double>(info.samplerate);
}

std::vector<float> resample(std::span<const float> y, double source_rate, double target_rate)
{
    validate_rate(source_rate, "source rate");
    validate_rate(target_rate, "target rate");
    if (source_rate == target_rate) return {y.begin(), y.end()};
    std::vector<float> out;
    out.reserve(resampled_length(y.size(), source_rate, target_rate) + 16);
    advise_large_buffer(out.data(), out.capacity() * sizeof(float));
    Resampler resampler(source_rate, target_rate);
    // Fed in blocks: libsoxr given one huge block works through equally huge buffers.
    const auto block = static_cast<std::size_t>(kBlockFrames);
    for (std::size_t start = 0; start < y.size(); start += block)
        resampler.process(y.subspan(start, std::min(block, y.size() - start)), out);
    resampler.process({}, out);
    out.resize(resampled_length(y.size(), source_rate, target_rate), 0.0f);
    return out;
}

}  // namespace dsp
