// Damaged, cut and hostile inputs through both decoders (the analysis loader and the
// spectral scan): every one ends, within a time limit, in a result over the audio that is
// really there or in a clear error. The files are made here from generated noise.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "analysis/analyzer_constants.h"
#include "analysis/audio_loading.h"
#include "audio_fixtures.h"
#include "scan/quality.h"

namespace {

namespace fs = std::filesystem;

constexpr int RATE = 44100;
constexpr double SECONDS = 8.0;
// A hang guard, not a speed goal: sanitizer builds are several times slower.
constexpr auto TIME_LIMIT = std::chrono::seconds(120);

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `work` on its own thread and waits at most TIME_LIMIT. A call that hangs (a FIFO
// opened for reading) is left behind on its detached thread and reported, so the suite
// itself never hangs on it.
template <typename T>
std::optional<T> within_time_limit(std::function<T()> work)
{
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    std::thread([promise, work = std::move(work)] {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(TIME_LIMIT) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// What a decode gave: the decoded length and the length shown, or its error.
struct Outcome {
    std::optional<double> decoded;
    std::optional<double> duration;
    std::string error;
};

struct HostileAudio : ::testing::Test {
    QTemporaryDir dir;
    std::string file(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }

    // 8 s of stereo noise as FLAC; its bytes are then damaged by the cases.
    std::string flac_bytes()
    {
        const std::string path = file("clean.flac");
        if (!fs::exists(path)) {
            EXPECT_TRUE(fixtures::write_sound(path, fixtures::white_noise(static_cast<std::size_t>(SECONDS * RATE), 2), 2,
                                              RATE, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
        }
        return read_all(path);
    }
};

// A WAVE header for 1024 channels over a small data chunk: the header alone would make a
// loader allocate hundreds of megabytes per block.
std::string many_channel_wave(int channels, int frames)
{
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(channels) * 2u * static_cast<std::uint32_t>(frames);
    std::string bytes = "RIFF" + le(36 + data_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                        le(static_cast<std::uint32_t>(channels), 2) + le(RATE, 4) +
                        le(static_cast<std::uint32_t>(RATE * channels * 2), 4) + le(static_cast<std::uint32_t>(channels * 2), 2) +
                        le(16, 2) + "data" + le(data_bytes, 4);
    std::mt19937 generator(3);
    for (std::uint32_t i = 0; i < data_bytes; ++i) bytes += static_cast<char>(generator() & 0xFF);
    return bytes;
}

TEST_F(HostileAudio, EveryFileEndsInTheWholeAudioOrAClearError)
{
    const std::string clean = flac_bytes();
    ASSERT_GT(clean.size(), 100000u);
    std::mt19937 generator(11);

    // A 4 KiB run of random bytes in the middle: libsndfile stops there without an error.
    std::string random_middle = clean;
    for (std::size_t i = 0; i < 4096; ++i) random_middle[clean.size() / 2 + i] = static_cast<char>(generator() & 0xFF);
    // 50 bytes flipped just after the first 8 KiB: libsndfile stops after a fraction of a second.
    std::string flipped = clean;
    for (std::size_t i = 0; i < 50; ++i) flipped[8192 + i * 37] = static_cast<char>(~flipped[8192 + i * 37]);
    // STREAMINFO claims 2^36 - 1 samples (about 18 days): the 36-bit total sits in the low
    // nibble of byte 21 and bytes 22 to 25 of the file.
    std::string huge_total = clean;
    huge_total[21] = static_cast<char>(huge_total[21] | 0x0F);
    for (int i = 22; i < 26; ++i) huge_total[static_cast<std::size_t>(i)] = static_cast<char>(0xFF);

    const auto noise = fixtures::white_noise(static_cast<std::size_t>(SECONDS * RATE), 2, 5);
    ASSERT_TRUE(fixtures::write_sound(file("whole.ogg"), noise, 2, RATE, SF_FORMAT_OGG | SF_FORMAT_VORBIS));
    ASSERT_TRUE(fixtures::write_sound(file("whole.opus"), noise, 2, 48000, SF_FORMAT_OGG | SF_FORMAT_OPUS));
    // Ogg streams cut at 60 %: libsndfile then reports an unknown length (SF_COUNT_MAX).
    const std::string ogg = read_all(file("whole.ogg"));
    const std::string opus = read_all(file("whole.opus"));

    write_all(file("random_middle.flac"), random_middle);
    write_all(file("flipped.flac"), flipped);
    write_all(file("huge_total.flac"), huge_total);
    write_all(file("cut.flac"), clean.substr(0, clean.size() / 3));
    write_all(file("cut.ogg"), ogg.substr(0, ogg.size() * 6 / 10));
    write_all(file("cut.opus"), opus.substr(0, opus.size() * 6 / 10));
    write_all(file("channels.wav"), many_channel_wave(1024, 100));
    ASSERT_EQ(::mkfifo(file("y.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/urandom", file("random.mp3"));

    const std::string not_regular_load = analyzer::NOT_REGULAR_FILE_MESSAGE;
    const std::string not_regular_scan = quality::NOT_REGULAR_FILE_MESSAGE;
    struct Case {
        const char* name;
        double min_seconds;  // a result over the audio really there: the decoded length lies here
        double max_seconds;
        const char* load_error;  // or these errors, as the start of the message
        const char* scan_error;
        // The scan's fallback decoder decodes a damaged file whole: one flipped FLAC stands
        // for both kinds of damage there (the same short read sends both to it).
        bool scanned = true;
    };
    const Case cases[] = {
        {"random_middle.flac", SECONDS - 1.0, SECONDS + 0.1, nullptr, nullptr},
        {"flipped.flac", SECONDS - 1.0, SECONDS + 0.1, nullptr, nullptr, false},
        {"huge_total.flac", SECONDS - 0.1, SECONDS + 0.1, nullptr, nullptr},
        {"cut.flac", 0.25 * SECONDS, 0.4 * SECONDS, nullptr, nullptr},
        {"cut.ogg", 0.45 * SECONDS, 0.7 * SECONDS, nullptr, nullptr},
        {"cut.opus", 0.45 * SECONDS, 0.7 * SECONDS, nullptr, nullptr},
        {"channels.wav", 0, 0, "File khai báo 1024 kênh âm thanh", "File khai báo 1024 kênh âm thanh"},
        {"y.wav", 0, 0, not_regular_load.c_str(), not_regular_scan.c_str()},
        {"random.mp3", 0, 0, not_regular_load.c_str(), not_regular_scan.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name);

        const std::optional<Outcome> load = within_time_limit<Outcome>([path] {
            Outcome outcome;
            try {
                const analyzer::DecodedAudio audio = analyzer::_load_audio(path);
                outcome.decoded = static_cast<double>(audio.samples.size()) / audio.sample_rate;
                outcome.duration = analyzer::_audio_duration(path, audio.samples, audio.sample_rate);
            } catch (const std::exception& error) {
                outcome.error = error.what();
            }
            return outcome;
        });
        ASSERT_TRUE(load.has_value()) << "the analysis decoder did not return";
        if (c.load_error) {
            EXPECT_FALSE(load->decoded.has_value());
            EXPECT_EQ(load->error.rfind(c.load_error, 0), 0u) << load->error;
        } else {
            ASSERT_TRUE(load->decoded.has_value()) << load->error;
            EXPECT_GE(*load->decoded, c.min_seconds);
            EXPECT_LE(*load->decoded, c.max_seconds);
            // The length shown is what the stream holds, never an "unknown" marker, an
            // absurd claim or a cut file's header taken as a number.
            EXPECT_GE(*load->duration, c.min_seconds);
            EXPECT_LE(*load->duration, c.max_seconds);
        }

        if (!c.scanned) continue;
        const std::optional<quality::SpectralQuality> scan =
            within_time_limit<quality::SpectralQuality>([path] { return quality::analyze_spectral_bandwidth(path); });
        ASSERT_TRUE(scan.has_value()) << "the scan did not return";
        if (c.scan_error) {
            EXPECT_EQ(scan->state, "unknown");
            EXPECT_EQ(scan->error.rfind(c.scan_error, 0), 0u) << scan->error;
        } else {
            EXPECT_EQ(scan->state, "valid") << scan->error;
            ASSERT_TRUE(scan->duration.has_value());
            EXPECT_GE(*scan->duration, c.min_seconds);
            EXPECT_LE(*scan->duration, SECONDS + 0.1);
        }
    }
}

}  // namespace
