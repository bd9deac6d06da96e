// Loading through the library and through a real FFmpeg, the no-decoder and failing-decoder
// errors with their nested cause, and the display length.
#include "analysis/audio_loading.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "base/errors.h"

namespace analyzer {
namespace {

namespace fs = std::filesystem;

// Writes the same 440 Hz sine to every channel, with frames counted per channel. The ASSERT
// returns only from this helper, so the calling test carries on after a failed open.
void write_wav(const fs::path& file, int rate, int channels, std::size_t frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> block(4096 * static_cast<std::size_t>(channels));
    std::size_t written = 0;
    while (written < frames) {
        // The last block may be short: 44100 frames are ten blocks of 4096 and one of 3140.
        const std::size_t n = std::min<std::size_t>(4096, frames - written);
        for (std::size_t i = 0; i < n; ++i) {
            // The phase uses the position in the whole file, not in the block, so the sine runs on
            // without a jump at block borders.
            const auto v = static_cast<short>(8000 * std::sin(2 * M_PI * 440.0 * (written + i) / rate));
            // Samples are interleaved: in stereo, frame 3 fills entries 6 and 7.
            for (int c = 0; c < channels; ++c) block[i * channels + c] = v;
        }
        sf_writef_short(f, block.data(), static_cast<sf_count_t>(n));
        written += n;
    }
    sf_close(f);
}

std::vector<std::string> decode_folders(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("pellarin-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

// Each test gets a fresh fixture with its own root folder. TMPDIR points to a subfolder of it, so
// decode folders can be counted apart from the input files and fake decoders placed in the root.
class AudioLoading : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        temp_ = root_ / "tmp";
        fs::create_directories(temp_);
        const char* old = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the old pointer; the null check is needed
        // because a string cannot be built from null.
        old_tmp_ = old ? old : "";
        ::setenv("TMPDIR", temp_.c_str(), 1);
    }
    // Runs before dir_ is destroyed, so TMPDIR no longer names the folder when it is deleted.
    void TearDown() override
    {
        if (old_tmp_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmp_.c_str(), 1);
        }
    }
    // A decoder search that finds nothing unless told.
    static DecoderSearch nothing() { return {{}, ""}; }

    QTemporaryDir dir_;
    fs::path root_;
    fs::path temp_;
    std::string old_tmp_;
};

TEST_F(AudioLoading, LibraryFormatsNeedNoDecoder)
{
    write_wav(root_ / "a.wav", 44100, 2, 44100);
    // A decoder that would leave a trace if it were started.
    const fs::path trap = root_ / "ffmpeg";
    std::ofstream(trap) << "#!/bin/sh\ntouch '" << (root_ / "started").string() << "'\nexit 1\n";
    fs::permissions(trap, fs::perms(0755));

    // The trap is the only candidate, so any attempt to use a decoder would run it and create the
    // "started" file.
    const auto audio = _load_audio((root_ / "a.wav").string(), DecoderSearch{{trap.string()}, ""});
    EXPECT_EQ(audio.sample_rate, SAMPLE_RATE);
    // One second of stereo at 44100 Hz becomes one second of mono at the analysis rate, hence
    // 22050 samples and not 44100.
    EXPECT_EQ(audio.samples.size(), 22050u);
    EXPECT_FALSE(fs::exists(root_ / "started"));
    EXPECT_TRUE(decode_folders(temp_).empty());
}

// A float WAVE file whose samples are a quiet sine, except the non-finite ones given.
std::vector<float> write_float_wav(const fs::path& file, int rate, std::size_t frames,
                                   const std::vector<std::pair<std::size_t, float>>& broken)
{
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) samples[i] = 0.25f * std::sin(2 * M_PI * 440.0 * i / rate);
    // Every index must be below frames; the largest one used, 22049, is the last sample of the
    // shorter file.
    for (const auto& [index, value] : broken) samples[index] = value;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    // The float format keeps NaN and infinity as they are, which 16-bit PCM could not hold.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    // ASSERT cannot be used in a function that returns a value, so the failed open is reported
    // above and left by hand here.
    if (f == nullptr) return samples;
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return samples;
}

TEST_F(AudioLoading, NonFiniteFloatSamplesBecomeSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Covers a lone NaN, two neighbouring infinities of opposite sign, and the very last sample of
    // the 22050-frame file.
    const std::vector<std::pair<std::size_t, float>> broken = {{100, nan}, {5000, inf}, {5001, -inf}, {22049, nan}};
    {
        SCOPED_TRACE("at the analysis rate: only the broken samples change");
        const auto written = write_float_wav(root_ / "broken.wav", SAMPLE_RATE, 22050, broken);
        const auto audio = _load_audio((root_ / "broken.wav").string(), nothing());
        ASSERT_EQ(audio.samples.size(), written.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (std::isfinite(written[i])) {
                // Exact equality is possible because a file already at the analysis rate is not
                // resampled and its float samples need no conversion.
                ASSERT_EQ(audio.samples[i], written[i]) << i;
            } else {
                ASSERT_EQ(audio.samples[i], 0.0f) << i;
            }
        }
    }
    {
        SCOPED_TRACE("resampled: nothing non-finite comes out, the sine stays");
        write_float_wav(root_ / "broken44.wav", 44100, 44100, broken);
        const auto audio = _load_audio((root_ / "broken44.wav").string(), nothing());
        ASSERT_EQ(audio.samples.size(), 22050u);
        double energy = 0.0;
        for (const float s : audio.samples) {
            ASSERT_TRUE(std::isfinite(s));
            energy += static_cast<double>(s) * s;
        }
        // A sine of amplitude 0.25 has a mean square of about 0.031, so the limit leaves wide room
        // yet fails if the whole result was silenced.
        EXPECT_GT(energy / audio.samples.size(), 1e-3);

        // A broken sample silences only itself: the result equals the same file with
        // zeros written in its place, so the resampler's neighbourhood keeps its sound.
        std::vector<std::pair<std::size_t, float>> zeroed;
        for (const auto& [index, value] : broken) zeroed.emplace_back(index, 0.0f);
        write_float_wav(root_ / "zeroed44.wav", 44100, 44100, zeroed);
        const auto clean = _load_audio((root_ / "zeroed44.wav").string(), nothing());
        EXPECT_EQ(audio.samples, clean.samples);
    }
}

TEST_F(AudioLoading, OnlyTheFirstSixMinutesAreDecoded)
{
    // Ten minutes of input against a limit of six: 360 s at 22050 Hz gives the 7938000 samples
    // expected below.
    write_wav(root_ / "long.wav", SAMPLE_RATE, 1, static_cast<std::size_t>(SAMPLE_RATE) * 600);
    const auto audio = _load_audio((root_ / "long.wav").string(), nothing());
    EXPECT_EQ(audio.samples.size(), 7938000u);
}

TEST_F(AudioLoading, UnreadableFormatWithoutDecoder)
{
    std::ofstream(root_ / "song.m4a") << "not audio at all";
    try {
        _load_audio((root_ / "song.m4a").string(), nothing());
        // FAIL records the failure and returns, so a load that wrongly succeeds cannot pass by
        // skipping the catch block.
        FAIL() << "expected the no-decoder error";
    } catch (const errors::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Khong doc duoc dinh dang nay. Hay cai FFmpeg hoac doi file sang WAV/MP3/FLAC.");
        // The library's own reason stays reachable as the nested cause.
        EXPECT_THROW(std::rethrow_if_nested(e), errors::RuntimeError);
    }
}

TEST_F(AudioLoading, FailingDecoderMessageNestsLibraryError)
{
    std::ofstream(root_ / "song.m4a") << "not audio at all";
    const fs::path fake = root_ / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\necho 'song.m4a: Invalid data found when processing input' >&2\nexit 1\n";
    fs::permissions(fake, fs::perms(0755));
    try {
        // The library is tried first and fails on this text, then the fake decoder fails too. The
        // decoder's message is the outer error and the library's is nested in it.
        _load_audio((root_ / "song.m4a").string(), DecoderSearch{{fake.string()}, ""});
        FAIL() << "expected the decoder's error";
    } catch (const errors::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "song.m4a: Invalid data found when processing input");
        // rethrow_if_nested does nothing when no cause is attached, so this check fails if the
        // nesting is lost.
        EXPECT_THROW(std::rethrow_if_nested(e), errors::RuntimeError);
    }
    EXPECT_TRUE(decode_folders(temp_).empty());
}

TEST_F(AudioLoading, RealFfmpegDecodesM4a)
{
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    const fs::path m4a = root_ / "tone.m4a";
    const std::string make =
        "/usr/bin/ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 "
        "-ac 2 -c:a aac -b:a 96k '" +
        m4a.string() + "'";
    // The command goes through a shell, so the output path is quoted in it; a result of 0 means
    // the tone was really made.
    ASSERT_EQ(std::system(make.c_str()), 0);

    const auto audio = _load_audio(m4a.string(), DecoderSearch{{"/usr/bin/ffmpeg"}, ""});
    EXPECT_EQ(audio.sample_rate, SAMPLE_RATE);
    // The tolerance is 0.05 s, about 1100 samples around 44100, because AAC works in whole frames
    // and the decoded length need not be exact.
    EXPECT_NEAR(static_cast<double>(audio.samples.size()), 2.0 * SAMPLE_RATE, 0.05 * SAMPLE_RATE);
    double energy = 0.0;
    for (const float s : audio.samples) energy += static_cast<double>(s) * s;
    EXPECT_GT(energy / audio.samples.size(), 1e-3);  // a 1/8-amplitude sine: not silence
    EXPECT_TRUE(decode_folders(temp_).empty());

    // Runs at the same time never share a folder or an output file.
    std::vector<DecodedAudio> results(3);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        // Each thread writes only to its own element of results, which is sized beforehand so that
        // the references stay valid.
        threads.emplace_back([&r, &m4a] { r = _load_audio(m4a.string(), DecoderSearch{{"/usr/bin/ffmpeg"}, ""}); });
    }
    // All threads must finish before their results are compared with the earlier single run.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, audio);
    EXPECT_TRUE(decode_folders(temp_).empty());

    // The library cannot give its length; the container can.
    EXPECT_NEAR(_audio_duration(m4a.string(), audio.samples, audio.sample_rate), 2.0, 0.05);
}

TEST_F(AudioLoading, DurationSources)
{
    write_wav(root_ / "a.wav", 44100, 1, 44100 * 3);
    const std::vector<float> two_seconds(44100, 0.0f);
    // The header says 3 s and the samples last 2 s. The gap is exactly one second, not more, so
    // the header's length is kept.
    EXPECT_DOUBLE_EQ(_audio_duration((root_ / "a.wav").string(), two_seconds, SAMPLE_RATE), 3.0);
    // A decode more than a second short of the header: the file was cut, the audio there
    // is its length. The analysis limit is not such a cut.
    const std::vector<float> one_second(SAMPLE_RATE, 0.0f);
    // Here the gap is 2 s, so the decoded length of 1 s wins.
    EXPECT_DOUBLE_EQ(_audio_duration((root_ / "a.wav").string(), one_second, SAMPLE_RATE), 1.0);
    write_wav(root_ / "long.wav", 8000, 1, 8000 * 400);
    // The decode is 40 s short of the 400 s header but has exactly the length of the analysis
    // limit, so the header still counts.
    const std::vector<float> first_six_minutes(static_cast<std::size_t>(SAMPLE_RATE * MAX_ANALYSIS_SECONDS), 0.0f);
    EXPECT_DOUBLE_EQ(_audio_duration((root_ / "long.wav").string(), first_six_minutes, SAMPLE_RATE), 400.0);
    // Neither the library nor the container reader knows the file: the decoded length.
    std::ofstream(root_ / "junk.bin") << "junk";
    EXPECT_DOUBLE_EQ(_audio_duration((root_ / "junk.bin").string(), two_seconds, SAMPLE_RATE), 2.0);
    // With a rate of 0 the 44100 samples are divided by 1 instead, which avoids a division by
    // zero.
    EXPECT_DOUBLE_EQ(_audio_duration((root_ / "missing.wav").string(), two_seconds, 0), 44100.0);
    // With no readable file and no samples, the length is zero.
    EXPECT_EQ(_audio_duration((root_ / "missing.wav").string(), {}, SAMPLE_RATE), 0.0);
}

}  // namespace
}  // namespace analyzer
