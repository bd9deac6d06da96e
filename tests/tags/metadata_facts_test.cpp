#include "tags/metadata.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "records/models.h"
#include "scan/quality.h"
#include "tag_fixtures.h"

namespace {

// A FLAC whose STREAMINFO claims 2^36 - 1 samples: about 18 days at 44.1 kHz, and more
// milliseconds than an int holds at 8 kHz. The 36-bit total sits in the low nibble of
// byte 21 and bytes 22 to 25 of the file.
TEST(ReadAudioDuration, ImplausibleHeaderLengthsAreUnknown)
{
    QTemporaryDir dir;
    for (const char* rate : {"44100", "8000"}) {
        SCOPED_TRACE(rate);
        const std::string path =
            tag_fixtures::make_audio(dir.path(), QString("huge_%1.flac").arg(rate), std::string("-c:a flac -ar ") + rate, 1.0);
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(metadata::read_audio_duration(path).has_value());
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(21);
            const char nibble = static_cast<char>(file.get() | 0x0F);
            file.seekp(21);
            file.put(nibble);
            file.write("\xFF\xFF\xFF\xFF", 4);
            ASSERT_TRUE(file.good());
        }
        EXPECT_EQ(metadata::read_audio_duration(path), std::nullopt);
        const models::AudioQuality q = metadata::read_audio_quality(path);
        // Not the header's claim: the scan counts the frames really there instead.
        EXPECT_NEAR(q.duration.value_or(-1.0), 1.0, 0.05);
        EXPECT_EQ(q.sample_rate, std::stoi(rate)) << "the other header facts stay";
    }
}

struct QualityCase {
    const char* name;
    const char* args;
    const char* codec;
    bool lossless;
    std::optional<int> bit_depth;
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class AudioQualityPerContainer : public ::testing::TestWithParam<QualityCase> {};

TEST_P(AudioQualityPerContainer, ContainerFactsAndSignature)
{
    const QualityCase& c = GetParam();
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), c.name, c.args, 1.0);
    ASSERT_FALSE(path.empty());
    const models::AudioQuality q = metadata::read_audio_quality(path);
    EXPECT_EQ(q.codec, c.codec);
    EXPECT_EQ(q.lossless, c.lossless);
    EXPECT_EQ(q.bit_depth, c.bit_depth);
    EXPECT_EQ(q.channels, 2);
    EXPECT_EQ(q.sample_rate, std::string(c.name).ends_with(".opus") ? 48000 : 44100);
    ASSERT_TRUE(q.duration.has_value());
    EXPECT_NEAR(*q.duration, 1.0, 0.1);
    ASSERT_TRUE(q.bitrate.has_value());
    EXPECT_EQ(q.quality_analysis_version, quality::QUALITY_ANALYSIS_VERSION);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(q.source_size, st.st_size);
    EXPECT_EQ(q.source_mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    EXPECT_TRUE(q.state == "valid" || q.state == "unknown");
}

INSTANTIATE_TEST_SUITE_P(
    Containers, AudioQualityPerContainer,
    ::testing::Values(QualityCase{"a.WAV", "-c:a pcm_s16le", "WAV", true, 16},
                      QualityCase{"a.flac", "-c:a flac", "FLAC", true, 16},
                      QualityCase{"a.mp3", "-c:a libmp3lame -b:a 128k", "MP3", false, std::nullopt},
                      QualityCase{"a.m4a", "-c:a aac -b:a 96k", "aac", false, 16},
                      // ffmpeg's ALAC sample entry is not the layout TagLib decodes: codec
                      // from the entry type, no bit depth or bitrate from TagLib.
                      QualityCase{"b.m4a", "-c:a alac", "alac", true, std::nullopt},
                      QualityCase{"a.opus", "-c:a libopus -b:a 64k -ar 48000", "OPUS", false, std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

// The channel count of an AAC stream in MP4 is the one its own configuration declares, as
// decoders and ffprobe read it: the sample entry's field says 2 for a mono stream (ffmpeg
// writes it so, as iTunes does).
TEST(ReadAudioQuality, AacChannelsAreTheStreamsOwn)
{
    QTemporaryDir dir;
    for (const int channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        const std::string path = tag_fixtures::make_audio(dir.path(), QString("ch%1.m4a").arg(channels),
                                                          "-c:a aac -b:a 96k -ac " + std::to_string(channels), 1.0);
        ASSERT_FALSE(path.empty());
        QByteArray probed;
        ASSERT_TRUE(tag_fixtures::run(
            "ffprobe",
            {"-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0", QString::fromStdString(path)},
            &probed));
        ASSERT_EQ(probed.trimmed().toInt(), channels);
        EXPECT_EQ(metadata::read_audio_quality(path).channels, channels);
    }
}

TEST(ReadAudioQuality, UnrecognisedMissingAndBareFiles)
{
    QTemporaryDir dir;
    const std::string text = dir.filePath("noise.mp3").toStdString();
    std::ofstream(text) << std::string(4096, 'z');
    const models::AudioQuality garbage = metadata::read_audio_quality(text);
    EXPECT_EQ(garbage.codec, "MP3");
    EXPECT_FALSE(garbage.lossless);
    EXPECT_EQ(garbage.state, "unknown");
    EXPECT_FALSE(garbage.error.empty());
    EXPECT_FALSE(garbage.bitrate.has_value());
    EXPECT_EQ(garbage.source_size, 4096);

    const models::AudioQuality gone = metadata::read_audio_quality(dir.filePath("gone.flac").toStdString());
    EXPECT_EQ(gone.codec, "FLAC");
    EXPECT_TRUE(gone.lossless);
    EXPECT_FALSE(gone.source_size.has_value());
    EXPECT_FALSE(gone.source_mtime_ns.has_value());
    EXPECT_FALSE(gone.error.empty());

    // No suffix: the codec is the container kind found from the content.
    const std::string flac = tag_fixtures::make_audio(dir.path(), "x.flac", "-c:a flac", 1.0);
    const std::string bare = dir.filePath("bare").toStdString();
    ASSERT_TRUE(QFile::copy(QString::fromStdString(flac), QString::fromStdString(bare)));
    const models::AudioQuality kind = metadata::read_audio_quality(bare);
    EXPECT_EQ(kind.codec, "FLAC");
    EXPECT_TRUE(kind.lossless);  // by the codec word
    const std::string unknown = dir.filePath("unknown").toStdString();
    std::ofstream(unknown) << "plain";
    const models::AudioQuality none = metadata::read_audio_quality(unknown);
    EXPECT_EQ(none.codec, "");
    EXPECT_FALSE(none.lossless);
}

}  // namespace
