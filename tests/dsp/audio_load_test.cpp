/*
 * Checks loading, downmixing, length limits and resampling by comparing what dsp::load_audio
 * returns with values obtained another way: stored references, arithmetic on a generated signal,
 * or libsndfile's own float read. Inputs are either stored files or small ones written into a
 * temporary directory by the helpers. A written file is closed before it is loaded, because the
 * loader is given a path and sees only what has reached the disk. The last tests cover rejected
 * input and the error text that two threads get when they fail at the same time.
 */
#include "dsp/audio_load.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <thread>

#include "base/errors.h"
#include "golden.h"

namespace {

// Writes interleaved float samples as a WAV file with the given sample format.
void write_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate, int format)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The count is in frames, not values: 44100 interleaved stereo values are 22050 frames. A
    // failed assertion above returns from this helper only, so the calling test goes on and fails
    // again at its load.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

std::vector<float> sine(std::size_t n, double freq, double rate, float amp = 0.5f)
{
    std::vector<float> y(n);
    // The phase is computed afresh from i in double and narrowed after the sine, so rounding does
    // not build up along the signal.
    for (std::size_t i = 0; i < n; ++i) y[i] = amp * static_cast<float>(std::sin(2 * M_PI * freq * i / rate));
    return y;
}

TEST(AudioLoad, MatchesReferenceLoads)
{
    struct Case {
        const char* label;
        const char* input;
        const char* reference;
    };
    const Case cases[] = {
        {"44.1 kHz stereo float", "in_44100_stereo.wav", "load_44100_stereo"},
        {"48 kHz mono 16-bit", "in_48000_mono.wav", "load_48000_mono"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const dsp::AudioBuffer got = dsp::load_audio(golden::path("loader", c.input), {.duration = 360.0});
        const std::vector<float> ref = golden::floats("loader", c.reference);
        EXPECT_EQ(got.sample_rate, 22050);
        ASSERT_EQ(got.samples.size(), ref.size());
        // The same libsoxr recipe; only its FFT backend's rounding may differ.
        EXPECT_LT(golden::noted("max abs error / peak", golden::max_abs_error(got.samples, ref) / golden::max_value(ref)), 1e-4);
    }
}

TEST(AudioLoad, MixesLimitsAndKeepsTheRate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("stereo.wav").toStdString();
    // Left a sine, right its negative plus 0.25: the channel mean is exactly 0.125.
    const std::vector<float> s = sine(22050, 440, 22050);
    std::vector<float> interleaved;
    for (float v : s) {
        interleaved.push_back(v);
        interleaved.push_back(-v + 0.25f);
    }
    write_wav(path, interleaved, 2, 22050, SF_FORMAT_FLOAT);

    const dsp::AudioBuffer all = dsp::load_audio(path);
    EXPECT_EQ(all.sample_rate, 22050);
    ASSERT_EQ(all.samples.size(), 22050u);
    // The right channel was rounded to float when 0.25 was added, so the mean may miss 0.125 by a
    // rounding step; the tolerance leaves room for that and little more.
    for (float v : all.samples) ASSERT_NEAR(v, 0.125f, 1e-7f);

    // The limit is in seconds: 0.5 * 22050 is 11025 samples. Zero means no samples rather than no
    // limit, and a limit past the end of this one-second file adds no padding.
    EXPECT_EQ(dsp::load_audio(path, {.duration = 0.5}).samples.size(), 11025u);
    EXPECT_EQ(dsp::load_audio(path, {.duration = 0.0}).samples.size(), 0u);
    EXPECT_EQ(dsp::load_audio(path, {.duration = 10.0}).samples.size(), 22050u);
    EXPECT_EQ(dsp::load_audio(path, {.target_rate = 0}).sample_rate, 22050);
    EXPECT_DOUBLE_EQ(dsp::audio_duration(path), 1.0);
}

TEST(AudioLoad, ResamplesToTheCeilingLengthAndKeepsTones)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* label;
        int rate;
        std::size_t frames;
    };
    // The frame counts make the rounding visible: 44101 frames halve to 22050.5 and must give
    // 22051, 7999 give 22047.24 and so 22048, and 100000 give 22968.75 and so 22969. The 48 kHz
    // case comes out whole at 22050, where rounding up must not add a sample.
    const Case cases[] = {
        {"44.1 kHz", 44100, 44101},
        {"48 kHz", 48000, 48000},
        {"8 kHz", 8000, 7999},
        {"96 kHz", 96000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.filePath(QString("t%1.wav").arg(c.rate)).toStdString();
        write_wav(path, sine(c.frames, 1000, c.rate), 1, c.rate, SF_FORMAT_PCM_16);
        const dsp::AudioBuffer got = dsp::load_audio(path);
        const auto expected = static_cast<std::size_t>(std::ceil(c.frames * (22050.0 / c.rate)));
        ASSERT_EQ(got.samples.size(), expected);
        // Away from the filter's edge transients the 1 kHz tone comes through at its level.
        const std::vector<float> ideal = sine(expected, 1000, 22050);
        // Samples are compared index by index, so a delay fails as well as a wrong level: one
        // sample's shift of this tone changes values by up to about 0.14. The bound is written as
        // i + 2000 because expected - 2000 would wrap around for a short unsigned length.
        for (std::size_t i = 2000; i + 2000 < expected; ++i) ASSERT_NEAR(got.samples[i], ideal[i], 2e-3) << i;
        // The in-memory resampler gives the same samples.
        const std::vector<float> direct = dsp::resample(golden::read_wav(path), c.rate, 22050);
        EXPECT_EQ(direct, got.samples);
    }
}

// 16-bit PCM is read as integers and mixed down in one pass: it must give the very floats that
// libsndfile's float read and the channel mean give, in each container that takes that path, over
// the whole range (both extremes, odd sums, a channel that cancels the other).
TEST(AudioLoad, SixteenBitPcmGivesTheFloatReadsChannelMean)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr int rate = 22050;
    constexpr std::size_t frames = 30000;
    std::vector<short> pcm(frames * 2);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same samples on
        // every run. The upper and lower halves of the state become the two channels.
        state = state * 1664525u + 1013904223u;
        const auto l = static_cast<short>(state >> 16);
        short r = static_cast<short>(state & 0xffff);
        // Negating -32768 gives 32768, which does not fit a short, so that value is paired with
        // 32767 and the sum is -1 instead of 0.
        if (i % 7 == 0) r = static_cast<short>(l == -32768 ? 32767 : -l);
        // This comes after the cancelling case and overrides it where both apply: frame 77 is a
        // multiple of 7 and of 11, and gets 32767.
        if (i % 11 == 0) r = (i % 22 == 0) ? short{-32768} : short{32767};
        pcm[2 * i] = l;
        pcm[2 * i + 1] = r;
    }
    struct Case {
        const char* label;
        const char* name;
        int format;
        int channels;
    };
    const Case cases[] = {
        {"stereo WAV", "s.wav", SF_FORMAT_WAV, 2},   {"mono WAV", "m.wav", SF_FORMAT_WAV, 1},
        {"stereo AIFF", "s.aiff", SF_FORMAT_AIFF, 2}, {"stereo FLAC", "s.flac", SF_FORMAT_FLAC, 2},
        {"mono FLAC", "m.flac", SF_FORMAT_FLAC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.filePath(c.name).toStdString();
        std::vector<short> samples(frames * c.channels);
        // For stereo, i counts single values and copies the interleaved data as it is; for mono it
        // counts frames and picks the left channel.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = c.channels == 2 ? pcm[i] : pcm[2 * i];
        SF_INFO info{};
        info.channels = c.channels;
        info.samplerate = rate;
        info.format = c.format | SF_FORMAT_PCM_16;
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_writef_short(out, samples.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        sf_close(out);

        // libsndfile wants the format field to be zero when a file is opened for reading, which
        // the empty braces ensure.
        SF_INFO read_info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &read_info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        std::vector<float> floats(frames * c.channels);
        ASSERT_EQ(sf_readf_float(in, floats.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        sf_close(in);
        // The float read scales by 1/32768, and the sum of two such values needs at most 17 bits,
        // so a float holds the mean without rounding. For 32767 and -32768 it is -1/65536. That is
        // why the comparison below can ask for equality.
        std::vector<float> expected(frames);
        for (std::size_t i = 0; i < frames; ++i)
            expected[i] = c.channels == 2 ? (floats[2 * i] + floats[2 * i + 1]) / 2.0f : floats[i];

        const dsp::AudioBuffer got = dsp::load_audio(path, {.target_rate = rate});
        ASSERT_EQ(got.sample_rate, rate);
        ASSERT_EQ(got.samples.size(), frames);
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(got.samples[i], expected[i]) << i;
            // Negative zero compares equal to zero, so the equality check cannot tell them apart.
            // Channels of 100 and -100 must give plain positive zero.
            ASSERT_FALSE(std::signbit(got.samples[i]) && got.samples[i] == 0.0f) << i;
        }
    }
}

TEST(AudioLoad, Errors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string missing = dir.filePath("missing.wav").toStdString();
    EXPECT_THROW(dsp::load_audio(missing), errors::RuntimeError);
    EXPECT_THROW(dsp::audio_duration(missing), errors::RuntimeError);
    const std::string junk = dir.filePath("junk.mp3").toStdString();
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        std::fputs("this is not audio at all", f);
        std::fclose(f);
    }
    try {
        dsp::load_audio(junk);
        FAIL() << "junk decoded";
    } catch (const errors::RuntimeError& e) {
        // The message has to name the file that failed.
        EXPECT_NE(std::string(e.what()).find(junk), std::string::npos);
    }
    EXPECT_THROW(dsp::resample(std::vector<float>(10), 0, 22050), errors::ValueError);
    // The file is missing too, so getting ValueError shows that the duration is checked before the
    // open is tried.
    EXPECT_THROW(dsp::load_audio(missing, {.duration = -1.0}), errors::ValueError);
    EXPECT_TRUE(dsp::resample({}, 44100, 22050).empty());
}

TEST(AudioLoad, FailingOpensOnTwoThreadsEachGetTheirOwnReason)
{
    // libsndfile cannot read M4A; its reason for a failed open sits in one process-wide
    // buffer, which two analyses failing at once used to write together.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        files[i] = dir.filePath(QString("track%1.m4a").arg(i)).toStdString();
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a",
                                "aac", QString::fromStdString(files[i])});
        // waitForFinished returns false if ffmpeg cannot be started or takes longer than 60
        // seconds, so the test needs ffmpeg on the search path.
        ASSERT_TRUE(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    }
    std::string messages[2];
    // Each thread writes only its own element of messages, so no lock is needed, and the checks
    // wait until both are joined. Only RuntimeError is caught; another exception leaving the
    // thread would end the process.
    auto open_repeatedly = [&](int i) {
        for (int round = 0; round < 20; ++round) {
            try {
                dsp::load_audio(files[i]);
                messages[i] = "decoded";
            } catch (const errors::RuntimeError& error) {
                messages[i] = error.what();
            }
            // Stopping at the first message without this thread's own path keeps it for the checks
            // below, where a later round would overwrite it. "decoded" holds no path and stops the
            // loop too.
            if (messages[i].find(files[i]) == std::string::npos) return;
        }
    };
    std::thread first(open_repeatedly, 0);
    std::thread second(open_repeatedly, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        // rfind with position 0 can match only at the start, so this is a prefix test; the size
        // check after it requires some reason to follow the prefix.
        EXPECT_EQ(messages[i].rfind("Cannot open audio file " + files[i] + ": ", 0), 0u) << messages[i];
        EXPECT_GT(messages[i].size(), ("Cannot open audio file " + files[i] + ": ").size());
    }
}

}  // namespace
