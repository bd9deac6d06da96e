/*
 * Measures the length of generated audio files and checks that unusable input gives an empty
 * optional instead of an error. The fixtures are encoded afresh into a temporary folder that goes
 * away with each test.
 */
#include "container/metadata_duration.h"

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "tags/tag_fixtures.h"

namespace {

TEST(ReadAudioDuration, EveryContainerGivesItsLength)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& c : tag_fixtures::containers()) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), c, "two_seconds", 2.0);
        ASSERT_FALSE(path.empty());
        const auto seconds = metadata::read_audio_duration(path);
        // Stops the test here, since reading an empty optional below would be undefined.
        ASSERT_TRUE(seconds.has_value());
        // Lossy encoders add priming and padding frames; 0.1 s covers every codec here.
        EXPECT_NEAR(*seconds, 2.0, 0.1);
    }
}

TEST(ReadAudioDuration, ContentDecidesNotTheName)
{
    QTemporaryDir dir;
    const std::string flac = tag_fixtures::make_audio(dir.path(), "x.flac", "-c:a flac", 1.0);
    ASSERT_FALSE(flac.empty());
    // With no suffix to go by, the format can only be found from the bytes.
    const std::string bare = dir.filePath("no_suffix").toStdString();
    ASSERT_TRUE(QFile::copy(QString::fromStdString(flac), QString::fromStdString(bare)));
    const auto seconds = metadata::read_audio_duration(bare);
    ASSERT_TRUE(seconds.has_value());
    // FLAC is lossless and needs no allowance for encoder padding, so the tolerance is half of
    // that above.
    EXPECT_NEAR(*seconds, 1.0, 0.05);
}

TEST(ReadAudioDuration, UnusableFilesGiveNone)
{
    QTemporaryDir dir;
    const std::string text = dir.filePath("notes.txt").toStdString();
    std::ofstream(text) << "not audio at all\n";
    const std::string empty_mp3 = dir.filePath("empty.mp3").toStdString();
    // The braces matter: with parentheses this would declare a new stream named empty_mp3. As
    // written, a temporary stream creates the file and closes it at once, leaving zero bytes.
    std::ofstream{empty_mp3};
    for (const auto& [label, path] : std::vector<std::pair<const char*, std::string>>{
             {"missing", dir.filePath("missing.wav").toStdString()},
             {"text", text},
             {"empty mp3", empty_mp3},
             {"folder", dir.path().toStdString()}}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(metadata::read_audio_duration(path).has_value());
    }
}

}  // namespace
