#include "scan/quality.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/regular_file.h"
#include "base/subprocess.h"
#include "decoding/ffmpeg_decoder.h"
#include "dsp/audio_load.h"
#include "dsp/stft.h"

namespace quality {

namespace {

constexpr std::size_t BINS = QUALITY_BIN_COUNT;
constexpr std::size_t FFT = QUALITY_FFT_SIZE;
constexpr std::size_t HOP = QUALITY_HOP_LENGTH;

// Reference band: where music always carries energy, so levels are taken against it.
constexpr double REFERENCE_BAND_LOW_HZ = 200.0;
constexpr double REFERENCE_BAND_HIGH_HZ = 12000.0;
// Fallback band for absurdly low rates where the reference band holds no bin.
constexpr double FALLBACK_REFERENCE_LOW_HZ = 100.0;
constexpr double FALLBACK_REFERENCE_HIGH_FRACTION = 0.8;
// Lossy encoders keep everything below about 12 kHz even at low bitrates.
constexpr double EDGE_SEARCH_START_HZ = 12000.0;
constexpr double PASS_LEVEL_DB = -32.0;
constexpr double TAIL_LEVEL_DB = -48.0;
constexpr double MIN_EDGE_DROP_DB = 18.0;
constexpr double MIN_EDGE_PERSISTENCE = 0.6;
// Loudness gate: quieter frames say nothing about the spectrum's reach.
constexpr double MIN_RMS_DB_BELOW_PEAK = 45.0;
constexpr double MIN_FRAME_RMS = 1e-07;

constexpr double POWER_FLOOR = 1e-20;
constexpr double WIDTH_FLOOR = 1e-09;
constexpr double SMOOTH_WIDTH_HZ = 120.0;
constexpr std::int64_t MIN_SMOOTH_BINS = 3;
// Edge test bands relative to the candidate bin, Hz.
constexpr double PRE_BAND_FROM_HZ = 1000.0;
constexpr double PRE_BAND_TO_HZ = 200.0;
constexpr double POST_BAND_FROM_HZ = 200.0;
constexpr double POST_BAND_TO_HZ = 1500.0;
constexpr std::size_t MIN_BAND_BINS = 4;
// Keeps the top of the search clear of the post band's minimum width.
constexpr double SEARCH_TOP_MARGIN_HZ = 350.0;
constexpr double PROBE_SPACING_HZ = 20.0;
// The cutoff is put where the envelope crosses this level, between pass and tail levels.
constexpr double CROSSING_LEVEL_DB = -40.0;
constexpr std::size_t CROSSING_BINS_BELOW = 10;
constexpr std::size_t CROSSING_BINS_ABOVE = 400;
constexpr double CROSSING_MIN_STEP_DB = 1e-09;
// A drop of 36 dB is taken as full evidence.
constexpr double FULL_DROP_DB = 36.0;
constexpr double FALLBACK_MIN_SUPPORT = 0.35;
// A fall this deep across the edge test's bands is a filter's wall, however quiet the band
// below it: no instrument's spectrum loses 24 dB within a kilohertz and a half.
constexpr double QUIET_EDGE_MIN_DROP_DB = 24.0;
// A quiet band's edge is put where the envelope has fallen this far below the band: clear
// of the band's own ripple, near the top of the wall, where a loud band's edge is put too.
constexpr double QUIET_EDGE_CROSSING_BELOW_DB = 12.0;
// Energy at and above the threshold (against the reference band) from which the top octave
// is taken as present: a lossy encoder's low-pass leaves it at -61 dB or far less; music
// whose treble merely fades keeps it near -50 dB.
constexpr double HIGH_BAND_PRESENT_DB = -58.0;
constexpr double RUN_WIDTH_HZ = 300.0;
constexpr std::int64_t MIN_RUN_BINS = 5;
constexpr double RUN_FRACTION = 0.6;
constexpr double ENVELOPE_PERCENTILE = 75.0;
constexpr std::size_t ERROR_TEXT_LIMIT = 240;
// An FFmpeg run that takes longer than this is taken as hung. The run decodes a whole
// file: a three-hour mix takes well under a minute even on a loaded machine.
constexpr int DECODER_TIMEOUT_MS = 180000;
// Most decoded audio that may wait unconsumed (about 74 MB): 1.5 s of the most channels
// the scan accepts at 192 kHz, as 32-bit floats, and the WAVE header. Samples wait only
// until the decoder has described its input; a decoder writing more before it does was
// handed a stream no music file has, and the scan stops it before it fills memory.
constexpr std::size_t EXCERPT_LIMIT_RATE = 192000;
constexpr std::size_t MAX_PENDING_BYTES =
    static_cast<std::size_t>(QUALITY_WINDOW_SECONDS * EXCERPT_LIMIT_RATE) * dsp::MAX_CHANNELS * sizeof(float) + 65536;
// Frames decoded per block when a stream's length has to be counted.
constexpr sf_count_t COUNT_BLOCK_FRAMES = 16384;

const char* const TOO_MUCH_AUDIO_MESSAGE = "FFmpeg trả về quá nhiều dữ liệu audio cho một đoạn trích.";

const char* const REASON_EDGE =
    "Phổ cao suy giảm liên tục dưới ngưỡng; có thể do nguồn nén/chuyển đổi hoặc lọc chủ động.";
const char* const REASON_FULL = "Phổ âm thanh còn năng lượng trên ngưỡng yêu cầu.";
// Nothing from the search start up is well supported: the sentence above would claim
// energy that is not there.
const char* const REASON_SHORT = "Phổ âm thanh không còn năng lượng đáng kể trên ngưỡng yêu cầu.";
// The spectrum fades out below the threshold without a wall: where it crosses a level is no
// limit of the band, so no figure is given.
const char* const REASON_FADING = "Phổ cao giảm dần, không có ngưỡng cắt rõ rệt nên không đo được giới hạn dải tần.";

std::string sample_rate_reason(double nyquist)
{
    return "Sample rate giới hạn phổ ở " + number_text::general(nyquist / 1000.0, 6) + " kHz";
}

// What the user reads for a header no music file has.
std::string layout_message(const dsp::UnsupportedLayout& error)
{
    if (error.channels() < 1 || error.channels() > dsp::MAX_CHANNELS)
        return "File khai báo " + std::to_string(error.channels()) + " kênh âm thanh; chỉ quét được file có từ 1 đến " +
               std::to_string(dsp::MAX_CHANNELS) + " kênh.";
    return "File khai báo sample rate " + std::to_string(error.sample_rate()) + " Hz, ngoài khoảng 1–" +
           std::to_string(dsp::MAX_SAMPLE_RATE) + " Hz.";
}

// First `limit` code points of UTF-8 text.
std::string cut_code_points(const std::string& text, std::size_t limit)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

const std::vector<float>& hann_window()
{
    static const std::vector<float> window = [] {
        std::vector<float> w(FFT);
        for (std::size_t n = 0; n < FFT; ++n)
            w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                             static_cast<double>(FFT - 1)));
        return w;
    }();
    return window;
}

// Indices [first, last) of the ascending `frequencies` with low <= f <= high.
std::pair<std::size_t, std::size_t> bins_between(std::span<const double> frequencies, double low, double high)
{
    auto first = std::lower_bound(frequencies.begin(), frequencies.end(), low);
    auto last = std::upper_bound(first, frequencies.end(), high);
    return {static_cast<std::size_t>(first - frequencies.begin()), static_cast<std::size_t>(last - frequencies.begin())};
}

// Median that reorders its scratch buffer; equal to the sorted-copy median.
double median_in_place(std::vector<double>& values)
{
    std::size_t n = values.size();
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    double upper = *middle;
    if (n % 2 == 1) return upper;
    double lower = *std::max_element(values.begin(), middle);
    return (lower + upper) / 2.0;
}

// Whether the median of `values` is >= threshold (or <= it, with at_most), without
// sorting: only an even count with the threshold between the two middle values needs
// the exact median. Gives the same answer as comparing the sorted-copy median.
bool median_passes(const float* first, const float* last, double threshold, bool at_most, std::vector<double>& scratch)
{
    auto n = static_cast<std::size_t>(last - first);
    std::size_t on_side = 0;
    for (const float* v = first; v != last; ++v)
        on_side += at_most ? (static_cast<double>(*v) <= threshold) : (static_cast<double>(*v) >= threshold);
    if (n % 2 == 1) return on_side >= (n + 1) / 2;
    if (on_side != n / 2) return on_side > n / 2;
    scratch.assign(first, last);
    double median = median_in_place(scratch);
    return at_most ? median <= threshold : median >= threshold;
}

std::int64_t round_even(double x) { return static_cast<std::int64_t>(numeric::round_half_even(x)); }

std::int64_t window_length(std::int64_t total_frames, int sample_rate)
{
    std::int64_t wanted = std::max<std::int64_t>(QUALITY_FFT_SIZE, round_even(sample_rate * QUALITY_WINDOW_SECONDS));
    return std::min(total_frames, wanted);
}

// ---- libsndfile ---------------------------------------------------------------------

// Frames the stream really holds, counted by decoding it (its header gave no plausible
// length: a cut Ogg stream reports libsndfile's "unknown"; a FLAC may claim 2^36 - 1).
// Leaves the stream at its start.
std::int64_t count_frames(SNDFILE* file, int channels)
{
    std::vector<float> block(static_cast<std::size_t>(COUNT_BLOCK_FRAMES) * static_cast<std::size_t>(channels));
    std::int64_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file, block.data(), COUNT_BLOCK_FRAMES);
        if (got <= 0) break;
        total += got;
    }
    if (sf_seek(file, 0, SEEK_SET) < 0) throw errors::RuntimeError(sf_strerror(file));
    return total;
}

// ---- FFmpeg -------------------------------------------------------------------------

// The decoder the analysis uses too; none is a failure the user can mend.
std::string find_ffmpeg()
{
    if (auto found = ffmpeg_decoder::locate()) return *found;
    throw errors::RuntimeError("Không đọc được định dạng này. Hãy cài FFmpeg hoặc đổi file sang WAV/MP3/FLAC.");
}

// Runs the decoder through the shared launcher (argument vector, no shell, input
// closed), with a time limit and a limit on the output it may leave unconsumed.
subprocess::Result run_decoder(const std::string& program, std::vector<std::string> arguments,
                               std::function<bool(std::string&, const std::string&)> consume_output)
{
    subprocess::Options options;
    options.timeout = std::chrono::milliseconds(DECODER_TIMEOUT_MS);
    options.max_output_bytes = MAX_PENDING_BYTES;
    options.consume_output = std::move(consume_output);
    subprocess::Result result;
    try {
        result = ffmpeg_decoder::run(program, arguments, options);
    } catch (const std::system_error& error) {
        throw errors::RuntimeError("Không chạy được FFmpeg: " + error.code().message());
    }
    if (result.timed_out) throw errors::RuntimeError("FFmpeg không trả lời khi giải mã file.");
    if (result.output_limited) throw errors::RuntimeError(TOO_MUCH_AUDIO_MESSAGE);
    return result;
}

// Some inputs (playlists) name further inputs: besides the explicit local file, a
// file-only protocol list keeps a file's content from making the decoder open anything else.
std::vector<std::string> local_input(const std::string& path)
{
    return {"-protocol_whitelist", "file", "-i", ffmpeg_decoder::local_file(path)};
}

// Reads "Duration: HH:MM:SS.ss" from FFmpeg's description of its input; NaN when absent.
double parse_ffmpeg_duration(const std::string& text)
{
    auto at = text.find("Duration: ");
    if (at == std::string::npos) return std::nan("");
    at += std::strlen("Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0.0;
    auto colon1 = text.find(':', at);
    auto colon2 = colon1 == std::string::npos ? colon1 : text.find(':', colon1 + 1);
    auto end = colon2 == std::string::npos ? colon2 : text.find_first_of(", \r\n", colon2 + 1);
    if (colon2 == std::string::npos || end == std::string::npos) return std::nan("");
    double h = 0, m = 0;
    if (!number_text::parse_double(text.substr(at, colon1 - at), h) ||
        !number_text::parse_double(text.substr(colon1 + 1, colon2 - colon1 - 1), m) ||
        !number_text::parse_double(text.substr(colon2 + 1, end - colon2 - 1), seconds))
        return std::nan("");
    hours = static_cast<int>(h);
    minutes = static_cast<int>(m);
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t le16(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Where the samples of the 32-bit float WAVE stream FFmpeg writes to a pipe begin.
struct PipedWaveHeader {
    int sample_rate = 0;
    int channels = 0;
    std::size_t data_offset = 0;
};

// Parses the header at the start of `bytes`; none while it is still incomplete. The
// sizes in a piped header are placeholders, so the data chunk runs to the end of the
// stream.
std::optional<PipedWaveHeader> parse_piped_wave_header(const std::string& bytes)
{
    const errors::RuntimeError bad("FFmpeg trả về dữ liệu audio không hợp lệ.");
    if (bytes.size() < 12) return std::nullopt;
    if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) throw bad;
    std::size_t at = 12;
    int channels = 0, rate = 0, bits = 0, format = 0;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        std::uint32_t size = le32(bytes, at + 4);
        std::size_t body = at + 8;
        if (id == "fmt ") {
            if (body + std::max<std::size_t>(size, 16) > bytes.size()) return std::nullopt;
            if (size < 16) throw bad;
            format = le16(bytes, body);
            channels = le16(bytes, body + 2);
            rate = static_cast<int>(le32(bytes, body + 4));
            bits = le16(bytes, body + 14);
            constexpr int WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
            if (format == WAVE_FORMAT_EXTENSIBLE && size >= 26) format = le16(bytes, body + 24);
        } else if (id == "data") {
            constexpr int WAVE_FORMAT_IEEE_FLOAT = 3;
            if (format != WAVE_FORMAT_IEEE_FLOAT || bits != 32 || channels <= 0 || rate <= 0) throw bad;
            if (channels > dsp::MAX_CHANNELS || rate > dsp::MAX_SAMPLE_RATE)
                throw dsp::UnsupportedLayout("unsupported layout", channels, rate);
            return PipedWaveHeader{rate, channels, body};
        }
        at = body + size + (size & 1u);
    }
    return std::nullopt;
}

// Takes the excerpts out of one whole decode as its samples arrive, so that only the
// excerpts are ever held. The excerpt offsets follow from the length FFmpeg states in
// its description of the input, which it writes before any sample.
class ExcerptCollector {
   public:
    // For subprocess::Options::consume_output.
    bool consume(std::string& out, const std::string& err)
    {
        try {
            return take(out, err);
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    // After the run: the windows, or the reason there are none.
    DecodedWindows finish(const subprocess::Result& result)
    {
        if (failure_) std::rethrow_exception(failure_);
        if (!duration_) duration_ = parse_ffmpeg_duration(result.err);
        if (!std::isfinite(*duration_) || *duration_ <= 0.0)
            throw errors::ValueError("Không xác định được thời lượng audio.");
        if (!complete_ && result.exit_code != 0) {
            std::string message = error_lines(result.err);
            if (message.empty()) message = "FFmpeg không giải mã được file.";
            throw errors::RuntimeError(message);
        }
        if (!header_) throw errors::RuntimeError("FFmpeg trả về dữ liệu audio không hợp lệ.");
        DecodedWindows decoded;
        decoded.sample_rate = header_->sample_rate;
        decoded.channels = header_->channels;
        decoded.duration = *duration_;
        decoded.windows = std::move(windows_);
        return decoded;
    }

   private:
    bool take(std::string& out, const std::string& err)
    {
        if (!duration_) {
            // Until the description is complete the samples wait in `out` (the output
            // limit bounds them).
            auto at = err.find("Duration: ");
            if (at == std::string::npos || err.find('\n', at) == std::string::npos) return true;
            duration_ = parse_ffmpeg_duration(err);
            if (!std::isfinite(*duration_) || *duration_ <= 0.0) return false;
        }
        if (!header_) {
            header_ = parse_piped_wave_header(out);
            if (!header_) return true;
            out.erase(0, header_->data_offset);
            place_windows();
        }
        const std::size_t frame_bytes = static_cast<std::size_t>(header_->channels) * sizeof(float);
        const std::size_t frames = out.size() / frame_bytes;
        const std::int64_t first = decoded_frames_;
        const std::int64_t end = first + static_cast<std::int64_t>(frames);
        bool all_full = true;
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            Window& window = windows_[i];
            const std::int64_t from = std::max(first, starts_[i] + static_cast<std::int64_t>(window.frames));
            const std::int64_t to = std::min(end, starts_[i] + length_);
            if (from < to) {
                const std::size_t count = static_cast<std::size_t>(to - from) * window.channels;
                const std::size_t offset = static_cast<std::size_t>(from - first) * frame_bytes;
                const std::size_t old_size = window.samples.size();
                window.samples.resize(old_size + count);
                std::memcpy(window.samples.data() + old_size, out.data() + offset, count * sizeof(float));
                window.frames += static_cast<std::size_t>(to - from);
            }
            all_full = all_full && static_cast<std::int64_t>(window.frames) == length_;
        }
        out.erase(0, frames * frame_bytes);
        decoded_frames_ = end;
        // The rest of the file is not needed: stop decoding it.
        complete_ = all_full;
        return !complete_;
    }

    // The first excerpt from the very start, the others centred on their positions and
    // kept inside the file, as FFmpeg would start them when asked for an offset.
    void place_windows()
    {
        const double rate = header_->sample_rate;
        length_ = std::llround(QUALITY_WINDOW_SECONDS * rate);
        for (std::size_t i = 0; i < QUALITY_SAMPLE_POSITIONS.size(); ++i) {
            double offset =
                i == 0 ? 0.0
                       : std::max(0.0, std::min(*duration_ - QUALITY_WINDOW_SECONDS,
                                                *duration_ * QUALITY_SAMPLE_POSITIONS[i] - QUALITY_WINDOW_SECONDS / 2));
            starts_.push_back(std::llround(offset * rate));
            Window window;
            window.channels = static_cast<std::size_t>(header_->channels);
            windows_.push_back(std::move(window));
        }
    }

    // The decoder's own error lines without their level marks: the reason it gives.
    static std::string error_lines(const std::string& err)
    {
        std::string message;
        std::size_t begin = 0;
        while (begin < err.size()) {
            std::size_t end = std::min(err.find('\n', begin), err.size());
            std::string_view line(err.data() + begin, end - begin);
            begin = end + 1;
            for (std::string_view mark : {"[error] ", "[fatal] ", "[panic] "}) {
                auto at = line.find(mark);
                if (at == std::string_view::npos) continue;
                if (!message.empty()) message += '\n';
                message += line.substr(0, at);
                message += line.substr(at + mark.size());
                break;
            }
        }
        const char* space = " \t\n\r\f\v";
        const auto first = message.find_first_not_of(space);
        if (first == std::string::npos) return {};
        return message.substr(first, message.find_last_not_of(space) - first + 1);
    }

    std::optional<double> duration_;
    std::optional<PipedWaveHeader> header_;
    std::int64_t length_ = 0;
    std::vector<std::int64_t> starts_;
    std::vector<Window> windows_;
    std::int64_t decoded_frames_ = 0;
    bool complete_ = false;
    std::exception_ptr failure_;
};

}  // namespace

// ---- Framing ------------------------------------------------------------------------

FramePowers _frame_powers(const Window& window)
{
    FramePowers out;
    std::size_t rows = window.frames;
    std::size_t channels = window.channels;
    if (rows == 0 || channels == 0 || window.samples.size() < rows * channels) return out;

    std::size_t frames = 1 + (rows > FFT ? (rows - FFT) / HOP : 0);
    out.frame_count = frames;
    out.powers.assign(frames * BINS, 0.0f);
    out.rms.assign(frames, 0.0);

    const auto& hann = hann_window();
    // Plans come from the feature layer's cache, whose lock serialises every FFTW planner
    // call of the process; executing them on this job's own arrays needs no lock.
    dsp::RealFft fft(static_cast<int>(FFT));
    double* in = fft.time().data();
    const std::complex<double>* spectrum = fft.spectrum().data();
    std::vector<float> frame(FFT);

    for (std::size_t channel = 0; channel < channels; ++channel) {
        for (std::size_t j = 0; j < frames; ++j) {
            std::size_t start = j * HOP;
            double square_sum = 0.0;
            for (std::size_t n = 0; n < FFT; ++n) {
                std::size_t row = start + n;
                float x = row < rows ? window.samples[row * channels + channel] : 0.0f;
                if (!std::isfinite(x)) x = 0.0f;
                frame[n] = x;
                square_sum += static_cast<double>(x) * static_cast<double>(x);
            }
            double rms = std::sqrt(square_sum / static_cast<double>(FFT));
            // The window is applied in single precision, as the samples are.
            for (std::size_t n = 0; n < FFT; ++n) in[n] = static_cast<double>(frame[n] * hann[n]);
            fft.forward();
            // Channels combine by their maximum: a channel that carries the high band
            // must not be diluted by one that does not.
            float* row_out = out.powers.data() + j * BINS;
            for (std::size_t k = 0; k < BINS; ++k) {
                double re = spectrum[k].real();
                double im = spectrum[k].imag();
                auto power = static_cast<float>(re * re + im * im);
                if (channel == 0 || power > row_out[k]) row_out[k] = power;
            }
            if (channel == 0 || rms > out.rms[j]) out.rms[j] = rms;
        }
    }
    return out;
}

// ---- Levels and envelope ------------------------------------------------------------

Spectra _aggregate_spectra(std::span<const float> powers, std::size_t frame_count, int sample_rate)
{
    if (frame_count == 0 || powers.size() < frame_count * BINS || sample_rate <= 0)
        throw errors::ValueError("Không có frame audio để phân tích phổ.");
    Spectra out;
    out.frame_count = frame_count;
    out.nyquist = sample_rate / 2.0;
    out.frequencies.resize(BINS);
    // k * rate is exact in double and 16384 is a power of two, so every bin frequency is exact.
    for (std::size_t k = 0; k < BINS; ++k)
        out.frequencies[k] = static_cast<double>(k) * static_cast<double>(sample_rate) / static_cast<double>(FFT);

    double reference_high = std::min(REFERENCE_BAND_HIGH_HZ, 0.75 * out.nyquist);
    auto [ref_first, ref_last] = bins_between(out.frequencies, REFERENCE_BAND_LOW_HZ, reference_high);
    if (ref_first == ref_last)
        std::tie(ref_first, ref_last) = bins_between(out.frequencies, FALLBACK_REFERENCE_LOW_HZ,
                                                     FALLBACK_REFERENCE_HIGH_FRACTION * out.nyquist);

    out.frame_db.resize(frame_count * BINS);
    for (std::size_t j = 0; j < frame_count; ++j) {
        const float* row = powers.data() + j * BINS;
        double sum = 0.0;
        for (std::size_t k = ref_first; k < ref_last; ++k) sum += row[k];
        double count = static_cast<double>(ref_last - ref_first);
        double reference = std::max(count > 0 ? sum / count : std::nan(""), POWER_FLOOR);
        float* db = out.frame_db.data() + j * BINS;
        for (std::size_t k = 0; k < BINS; ++k)
            db[k] = static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(row[k]), POWER_FLOOR) / reference));
    }

    std::int64_t smooth_bins = _bin_steps(sample_rate).smooth_bins;
    auto half = static_cast<std::ptrdiff_t>((smooth_bins - 1) / 2);
    double weight = 1.0 / static_cast<double>(smooth_bins);

    // smoothed is bin-major so each bin's frames sit together for the percentile.
    std::vector<double> smoothed(BINS * frame_count);
    std::vector<double> prefix(BINS + 1);
    for (std::size_t j = 0; j < frame_count; ++j) {
        const float* db = out.frame_db.data() + j * BINS;
        prefix[0] = 0.0;
        for (std::size_t k = 0; k < BINS; ++k) prefix[k + 1] = prefix[k] + static_cast<double>(db[k]);
        // Bins past either end count as 0 dB, and the sum is always over the full kernel.
        for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(BINS); ++k) {
            std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, k - half);
            std::ptrdiff_t hi = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(BINS), k + half + 1);
            smoothed[static_cast<std::size_t>(k) * frame_count + j] = (prefix[hi] - prefix[lo]) * weight;
        }
    }
    out.envelope.resize(BINS);
    for (std::size_t k = 0; k < BINS; ++k)
        out.envelope[k] = numeric::percentile(
            std::span<const double>(smoothed.data() + k * frame_count, frame_count), ENVELOPE_PERCENTILE);
    return out;
}

// ---- Edge test and cutoff -----------------------------------------------------------

BinSteps _bin_steps(int sample_rate)
{
    double width = std::max(static_cast<double>(sample_rate) / static_cast<double>(FFT), WIDTH_FLOOR);
    BinSteps steps;
    steps.smooth_bins = std::max(MIN_SMOOTH_BINS, round_even(SMOOTH_WIDTH_HZ / width));
    if (steps.smooth_bins % 2 == 0) ++steps.smooth_bins;
    steps.probe_step = std::max<std::int64_t>(1, round_even(PROBE_SPACING_HZ / width));
    steps.run_bins = std::max(MIN_RUN_BINS, round_even(RUN_WIDTH_HZ / width));
    steps.run_threshold = static_cast<std::int64_t>(std::floor(RUN_FRACTION * static_cast<double>(steps.run_bins)));
    return steps;
}

namespace {

// The bands the edge tests compare around one bin, with the envelope's level in each.
struct EdgeBands {
    std::size_t pre_first = 0, pre_last = 0, post_first = 0, post_last = 0;
    double pre_level = 0.0, post_level = 0.0;
};

std::optional<EdgeBands> edge_bands(const Spectra& spectra, double nyquist, std::size_t index,
                                    std::vector<double>& scratch)
{
    const auto& freq = spectra.frequencies;
    double f = freq[index];
    EdgeBands bands;
    std::tie(bands.pre_first, bands.pre_last) = bins_between(freq, f - PRE_BAND_FROM_HZ, f - PRE_BAND_TO_HZ);
    std::tie(bands.post_first, bands.post_last) =
        bins_between(freq, f + POST_BAND_FROM_HZ, std::min(nyquist, f + POST_BAND_TO_HZ));
    if (bands.pre_last - bands.pre_first < MIN_BAND_BINS || bands.post_last - bands.post_first < MIN_BAND_BINS)
        return std::nullopt;
    const auto envelope = spectra.envelope.begin();
    scratch.assign(envelope + static_cast<std::ptrdiff_t>(bands.pre_first),
                   envelope + static_cast<std::ptrdiff_t>(bands.pre_last));
    bands.pre_level = median_in_place(scratch);
    scratch.assign(envelope + static_cast<std::ptrdiff_t>(bands.post_first),
                   envelope + static_cast<std::ptrdiff_t>(bands.post_last));
    bands.post_level = median_in_place(scratch);
    return bands;
}

// Where the envelope falls through level_db between bins first and last (exclusive),
// interpolated as _crossing_frequency does; none when it does not fall through it there.
std::optional<double> crossing_between(std::span<const double> frequencies, std::span<const double> envelope,
                                       std::size_t first, std::size_t last, double level_db)
{
    for (std::size_t i = std::max<std::size_t>(first, 1); i < std::min(last, envelope.size()); ++i) {
        double left = envelope[i - 1];
        double right = envelope[i];
        if (left > level_db && right <= level_db) {
            double fraction = std::abs(right - left) < CROSSING_MIN_STEP_DB ? 0.0 : (level_db - left) / (right - left);
            fraction = numeric::clip(fraction, 0.0, 1.0);
            return frequencies[i - 1] + fraction * (frequencies[i] - frequencies[i - 1]);
        }
    }
    return std::nullopt;
}

struct FoundEdge {
    std::size_t bin = 0;
    EdgeEvidence evidence;
};

// The lowest bin from the search start up that `test` accepts: probes about 20 Hz apart,
// then the bins just below the first probe that matches.
std::optional<FoundEdge> first_edge(const Spectra& spectra, double nyquist,
                                    EdgeEvidence (*test)(const Spectra&, double, std::size_t))
{
    const auto& freq = spectra.frequencies;
    double frequency_step = std::max(freq[1] - freq[0], WIDTH_FLOOR);
    auto [search_first, search_last] = bins_between(freq, EDGE_SEARCH_START_HZ, nyquist - SEARCH_TOP_MARGIN_HZ);
    if (search_first >= search_last) return std::nullopt;
    auto probe_step = static_cast<std::size_t>(std::max<std::int64_t>(1, round_even(PROBE_SPACING_HZ / frequency_step)));
    std::vector<std::size_t> probes;
    for (std::size_t p = search_first; p < search_last; p += probe_step) probes.push_back(p);
    if (probes.back() != search_last - 1) probes.push_back(search_last - 1);
    for (std::size_t p : probes) {
        if (!test(spectra, nyquist, p).matched) continue;
        std::size_t refine_start = p >= probe_step - 1 ? std::max(search_first, p - probe_step + 1) : search_first;
        for (std::size_t r = refine_start; r <= p; ++r) {
            EdgeEvidence evidence = test(spectra, nyquist, r);
            if (evidence.matched) return FoundEdge{r, evidence};
        }
    }
    return std::nullopt;
}

double edge_confidence(const EdgeEvidence& evidence)
{
    return numeric::clip(0.5 * evidence.persistence + 0.5 * evidence.drop / FULL_DROP_DB, 0.0, 1.0);
}

}  // namespace

EdgeEvidence _edge_evidence(const Spectra& spectra, double nyquist, std::size_t index)
{
    std::vector<double> scratch;
    const std::optional<EdgeBands> bands = edge_bands(spectra, nyquist, index, scratch);
    if (!bands) return {};
    std::size_t passing = 0;
    for (std::size_t j = 0; j < spectra.frame_count; ++j) {
        const float* db = spectra.frame_db.data() + j * BINS;
        if (!median_passes(db + bands->pre_first, db + bands->pre_last, PASS_LEVEL_DB, false, scratch)) continue;
        if (median_passes(db + bands->post_first, db + bands->post_last, TAIL_LEVEL_DB, true, scratch)) ++passing;
    }
    EdgeEvidence out;
    out.persistence = static_cast<double>(passing) / static_cast<double>(spectra.frame_count);
    out.drop = bands->pre_level - bands->post_level;
    out.pre_level = bands->pre_level;
    out.matched = bands->pre_level >= PASS_LEVEL_DB && bands->post_level <= TAIL_LEVEL_DB &&
                  out.drop >= MIN_EDGE_DROP_DB && out.persistence >= MIN_EDGE_PERSISTENCE;
    return out;
}

EdgeEvidence _quiet_edge_evidence(const Spectra& spectra, double nyquist, std::size_t index)
{
    std::vector<double> scratch;
    const std::optional<EdgeBands> bands = edge_bands(spectra, nyquist, index, scratch);
    if (!bands) return {};
    EdgeEvidence out;
    out.drop = bands->pre_level - bands->post_level;
    out.pre_level = bands->pre_level;
    // The frames are only worth counting where the envelope shows a wall.
    if (out.drop < QUIET_EDGE_MIN_DROP_DB) return out;
    // A frame shows the wall when the band above stays far below the band's level; a frame
    // that is quiet on both sides (a lossy encoder empties the whole top of a soft passage)
    // does not speak against it.
    const double tail = bands->pre_level - MIN_EDGE_DROP_DB;
    std::size_t passing = 0;
    for (std::size_t j = 0; j < spectra.frame_count; ++j) {
        const float* db = spectra.frame_db.data() + j * BINS;
        if (median_passes(db + bands->post_first, db + bands->post_last, tail, true, scratch)) ++passing;
    }
    out.persistence = static_cast<double>(passing) / static_cast<double>(spectra.frame_count);
    out.matched = out.persistence >= MIN_EDGE_PERSISTENCE;
    return out;
}

double _crossing_frequency(std::span<const double> frequencies, std::span<const double> envelope,
                           std::size_t start, double level_db)
{
    std::size_t first = start >= CROSSING_BINS_BELOW ? start - CROSSING_BINS_BELOW : 0;
    return crossing_between(frequencies, envelope, first, start + CROSSING_BINS_ABOVE, level_db)
        .value_or(frequencies[start]);
}

CutoffEstimate _estimate_cutoff(const Spectra& spectra, double nyquist, std::optional<double> high_band_db)
{
    if (nyquist < QUALITY_CUTOFF_THRESHOLD_HZ) return {nyquist, 1.0, sample_rate_reason(nyquist)};

    const auto& freq = spectra.frequencies;
    const auto& envelope = spectra.envelope;
    double frequency_step = std::max(freq[1] - freq[0], WIDTH_FLOOR);

    if (const std::optional<FoundEdge> edge = first_edge(spectra, nyquist, _edge_evidence))
        return {_crossing_frequency(freq, envelope, edge->bin, CROSSING_LEVEL_DB), edge_confidence(edge->evidence),
                REASON_EDGE};

    // Fallback: the upper end of the last well-supported stretch of spectrum.
    std::size_t bins = envelope.size();
    std::vector<double> support(bins, 0.0);
    std::vector<char> meaningful(bins, 0);
    bool any_meaningful = false;
    for (std::size_t k = 0; k < bins; ++k) {
        std::size_t seen = 0;
        for (std::size_t j = 0; j < spectra.frame_count; ++j)
            if (spectra.frame_db[j * BINS + k] >= TAIL_LEVEL_DB) ++seen;
        support[k] = static_cast<double>(seen) / static_cast<double>(spectra.frame_count);
        meaningful[k] = envelope[k] >= TAIL_LEVEL_DB && freq[k] >= EDGE_SEARCH_START_HZ &&
                        support[k] >= FALLBACK_MIN_SUPPORT;
        any_meaningful = any_meaningful || meaningful[k];
    }

    double cutoff = EDGE_SEARCH_START_HZ;
    double chosen_support = 0.0;
    if (any_meaningful) {
        std::int64_t run_bins = std::max(MIN_RUN_BINS, round_even(RUN_WIDTH_HZ / frequency_step));
        auto threshold = static_cast<std::int64_t>(std::floor(RUN_FRACTION * static_cast<double>(run_bins)));
        std::vector<std::int64_t> prefix(bins + 1, 0);
        for (std::size_t k = 0; k < bins; ++k) prefix[k + 1] = prefix[k] + meaningful[k];
        std::int64_t below = run_bins / 2;
        std::optional<std::size_t> last_eligible;
        std::size_t last_meaningful = 0;
        for (std::size_t k = 0; k < bins; ++k) {
            auto lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(k) - below, 0, static_cast<std::int64_t>(bins));
            auto hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(k) - below + run_bins, 0,
                                               static_cast<std::int64_t>(bins));
            if (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)] >= threshold) last_eligible = k;
            if (meaningful[k]) last_meaningful = k;
        }
        std::size_t last = last_eligible.value_or(last_meaningful);
        cutoff = freq[last];
        chosen_support = support[last];
    }
    auto index_it = std::lower_bound(freq.begin(), freq.end(), cutoff);
    std::size_t cutoff_index = std::min(static_cast<std::size_t>(index_it - freq.begin()), bins - 1);
    double confidence =
        numeric::clip(0.4 + 0.45 * chosen_support + 0.15 * std::min(1.0, envelope[cutoff_index] / 10.0), 0.0, 1.0);
    if (!any_meaningful) return {cutoff, confidence, REASON_SHORT, false};
    if (cutoff >= QUALITY_CUTOFF_THRESHOLD_HZ) return {cutoff, confidence, REASON_FULL};

    // The stretch ends below the threshold only where the envelope crossed the tail level,
    // which in music with a dark top octave says nothing of where the band ends. A wall
    // further up, however quiet the band before it, is the end; without one there is no figure.
    if (const std::optional<FoundEdge> wall = first_edge(spectra, nyquist, _quiet_edge_evidence)) {
        // The first bin that shows the wall lies up to a band's width below it; the bin of
        // the deepest fall within the band above is the wall's middle. The edge is put where
        // the envelope has fallen clearly below the band before the wall.
        const std::size_t top = bins_between(freq, 0.0, freq[wall->bin] + POST_BAND_TO_HZ).second;
        std::size_t middle = wall->bin;
        double deepest = wall->evidence.drop, level = wall->evidence.pre_level;
        std::vector<double> scratch;
        for (std::size_t k = wall->bin + 1; k < top; ++k) {
            const std::optional<EdgeBands> bands = edge_bands(spectra, nyquist, k, scratch);
            if (bands && bands->pre_level - bands->post_level > deepest) {
                deepest = bands->pre_level - bands->post_level;
                level = bands->pre_level;
                middle = k;
            }
        }
        const std::size_t to = bins_between(freq, 0.0, freq[middle] + POST_BAND_TO_HZ).second;
        const std::optional<double> edge =
            crossing_between(freq, envelope, wall->bin, to, level - QUIET_EDGE_CROSSING_BELOW_DB);
        // A wall below the threshold with the top octave still carrying energy above it is a
        // notch in the music, not the end of its band.
        const bool top_present = high_band_db && *high_band_db >= HIGH_BAND_PRESENT_DB;
        if (edge && (*edge >= QUALITY_CUTOFF_THRESHOLD_HZ || !top_present))
            return {*edge, edge_confidence(wall->evidence), REASON_EDGE};
    }
    return {cutoff, confidence, REASON_FADING, false};
}

// ---- Excerpts -----------------------------------------------------------------------

std::vector<std::int64_t> _sample_starts(std::int64_t total_frames, int sample_rate)
{
    std::vector<std::int64_t> starts;
    if (total_frames <= 0 || sample_rate <= 0) return starts;
    std::int64_t length = window_length(total_frames, sample_rate);
    if (total_frames <= length) return {0};
    for (double position : QUALITY_SAMPLE_POSITIONS) {
        std::int64_t centre = round_even(static_cast<double>(total_frames) * position);
        std::int64_t start = std::max<std::int64_t>(0, std::min(total_frames - length, centre - length / 2));
        if (std::find(starts.begin(), starts.end(), start) == starts.end()) starts.push_back(start);
    }
    return starts;
}

DecodedWindows _read_libsndfile_windows(const std::string& path)
{
    SF_INFO info{};
    dsp::SndfileHandle file = dsp::open_sound_file(path, info);
    DecodedWindows out;
    out.sample_rate = info.samplerate;
    out.channels = info.channels;
    if (info.channels <= 0 || info.samplerate <= 0) return out;
    const std::optional<std::int64_t> header_frames = dsp::plausible_frames(info.frames, info.samplerate);
    const std::int64_t frames = header_frames ? *header_frames : count_frames(file.get(), info.channels);
    out.duration = static_cast<double>(frames) / info.samplerate;
    const auto tolerance = static_cast<std::int64_t>(dsp::SHORT_DECODE_TOLERANCE_SECONDS * info.samplerate);
    std::int64_t length = window_length(frames, info.samplerate);
    for (std::int64_t start : _sample_starts(frames, info.samplerate)) {
        if (sf_seek(file.get(), start, SEEK_SET) < 0) throw errors::RuntimeError(sf_strerror(file.get()));
        Window window;
        window.channels = static_cast<std::size_t>(info.channels);
        window.samples.resize(static_cast<std::size_t>(length) * window.channels);
        sf_count_t got = sf_readf_float(file.get(), window.samples.data(), length);
        if (got < 0) throw errors::RuntimeError(sf_strerror(file.get()));
        // libsndfile stops at a damaged frame as if the file ended there; the fallback
        // decoder skips such frames.
        if (got < length && start + got + tolerance < frames)
            throw errors::RuntimeError("libsndfile stopped reading at frame " + std::to_string(start + got) + " of " +
                                       std::to_string(frames));
        window.frames = static_cast<std::size_t>(got);
        window.samples.resize(window.frames * window.channels);
        out.windows.push_back(std::move(window));
    }
    return out;
}

DecodedWindows _read_fallback_windows(const std::string& path)
{
    // One decoder run per file: starting FFmpeg costs far more than decoding a track,
    // so the file is decoded once from the start and the excerpts are cut from the
    // stream. Messages carry their level so that the description of the input (its
    // length) and the errors can be told apart; warnings are dropped with the rest.
    std::vector<std::string> arguments = {"-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info"};
    for (auto& a : local_input(path)) arguments.push_back(std::move(a));
    for (const char* a : {"-map", "0:a:0", "-map_metadata", "-1", "-c:a", "pcm_f32le", "-f", "wav", "pipe:1"})
        arguments.emplace_back(a);
    ExcerptCollector collector;
    subprocess::Result result =
        run_decoder(find_ffmpeg(), std::move(arguments),
                    [&collector](std::string& out, const std::string& err) { return collector.consume(out, err); });
    return collector.finish(result);
}

// ---- The scan -----------------------------------------------------------------------

namespace {

SpectralQuality scan(const std::string& path)
{
    DecodedWindows decoded;
    try {
        decoded = _read_libsndfile_windows(path);
    } catch (const dsp::UnsupportedLayout&) {
        // A header no music file has: refused, not handed to the fallback decoder.
        throw;
    } catch (...) {
        // A format libsndfile cannot read is the fallback decoder's job; libsndfile's
        // own complaint is not worth showing.
        decoded = _read_fallback_windows(path);
    }

    SpectralQuality result;
    result.sample_rate = decoded.sample_rate;
    result.channels = decoded.channels;
    result.duration = decoded.duration;
    double nyquist = decoded.sample_rate / 2.0;
    result.nyquist_hz = nyquist;
    if (nyquist < QUALITY_CUTOFF_THRESHOLD_HZ) {
        result.state = "valid";
        result.spectral_cutoff_hz = nyquist;
        result.cutoff_confidence = 1.0;
        result.reason = sample_rate_reason(nyquist);
        return result;
    }

    std::vector<float> powers;
    std::vector<double> rms;
    std::size_t analyzed = 0;
    for (const Window& window : decoded.windows) {
        FramePowers frames = _frame_powers(window);
        analyzed += frames.frame_count;
        if (frames.frame_count == 0) continue;
        powers.insert(powers.end(), frames.powers.begin(), frames.powers.end());
        rms.insert(rms.end(), frames.rms.begin(), frames.rms.end());
    }
    result.analyzed_frames = static_cast<int>(analyzed);
    if (rms.empty()) {
        result.error = "Không có cửa sổ PCM để phân tích.";
        return result;
    }

    double peak = *std::max_element(rms.begin(), rms.end());
    double floor = std::max(MIN_FRAME_RMS, peak * std::pow(10.0, -MIN_RMS_DB_BELOW_PEAK / 20.0));
    // Keep the valid frames' rows, compacted in place.
    std::size_t valid = 0;
    for (std::size_t j = 0; j < rms.size(); ++j) {
        if (rms[j] < floor) continue;
        if (valid != j)
            std::copy_n(powers.begin() + static_cast<std::ptrdiff_t>(j * BINS), BINS,
                        powers.begin() + static_cast<std::ptrdiff_t>(valid * BINS));
        ++valid;
    }
    powers.resize(valid * BINS);
    result.valid_frames = static_cast<int>(valid);
    if (valid == 0) {
        result.error = "Không có frame audio đủ năng lượng để phân tích.";
        return result;
    }

    Spectra spectra = _aggregate_spectra(powers, valid, decoded.sample_rate);
    const auto& freq = spectra.frequencies;
    auto high_first = static_cast<std::size_t>(std::lower_bound(freq.begin(), freq.end(), QUALITY_CUTOFF_THRESHOLD_HZ) - freq.begin());
    auto ref_first = static_cast<std::size_t>(std::lower_bound(freq.begin(), freq.end(), REFERENCE_BAND_LOW_HZ) - freq.begin());
    auto ref_last = static_cast<std::size_t>(std::lower_bound(freq.begin(), freq.end(), REFERENCE_BAND_HIGH_HZ) - freq.begin());
    std::vector<double> levels(valid);
    for (std::size_t j = 0; j < valid; ++j) {
        const float* row = powers.data() + j * BINS;
        double high = 0.0, reference = 0.0;
        for (std::size_t k = high_first; k < BINS; ++k) high += row[k];
        for (std::size_t k = ref_first; k < ref_last; ++k) reference += row[k];
        high /= static_cast<double>(BINS - high_first);
        reference /= static_cast<double>(ref_last - ref_first);
        levels[j] = 10.0 * std::log10(std::max(high, POWER_FLOOR) / std::max(reference, POWER_FLOOR));
    }

    const double high_band_db = numeric::percentile(std::span<const double>(levels), ENVELOPE_PERCENTILE);
    CutoffEstimate estimate = _estimate_cutoff(spectra, nyquist, high_band_db);

    result.state = "valid";
    // A dark recording (a solo bass, a dry piano) has nothing above the search start, and a
    // dark top octave may fade out without a wall: no band end was found, so there is no
    // cutoff to call low; the verdict stays unknown.
    if (estimate.measured) result.spectral_cutoff_hz = estimate.cutoff;
    result.cutoff_confidence = estimate.confidence;
    result.high_band_energy_db = high_band_db;
    result.reason = estimate.reason;
    return result;
}

}  // namespace

bool stored_cutoff_is_stale(std::optional<double> cutoff_hz, std::optional<double> nyquist_hz,
                            const std::string& reason)
{
    // A low sample rate is its own answer and an edge is measured; every other figure below
    // the threshold came from where the spectrum crossed the tail level.
    return cutoff_hz && *cutoff_hz < QUALITY_CUTOFF_THRESHOLD_HZ && nyquist_hz &&
           *nyquist_hz >= QUALITY_CUTOFF_THRESHOLD_HZ && reason != REASON_EDGE;
}

SpectralQuality analyze_spectral_bandwidth(const std::string& path)
{
    // Links followed. A name that cannot name a file (a NUL byte inside, which the system
    // would cut short and so name another file; a loop of links) names none. A FIFO
    // would block both readers and a device never ends: refused before it is opened.
    const regular_file::Kind kind = regular_file::kind_of(path);
    if (kind != regular_file::Kind::Regular) {
        SpectralQuality refused;
        refused.error = (kind == regular_file::Kind::NotRegular ? NOT_REGULAR_FILE_MESSAGE : "Không tìm thấy file: ") + path;
        return refused;
    }
    SpectralQuality failed;
    try {
        return scan(path);
    } catch (const dsp::UnsupportedLayout& error) {
        failed.error = layout_message(error);
    } catch (const std::exception& error) {
        failed.error = cut_code_points(error.what(), ERROR_TEXT_LIMIT);
    } catch (...) {
        failed.error = "Lỗi không xác định khi phân tích phổ.";
    }
    return failed;
}

}  // namespace quality
