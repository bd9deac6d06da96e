/*
 * Checks which paths count as audio, how a list of inputs becomes a list of files, and which job
 * counts are chosen or accepted. The functions under test are called directly. Only the folder
 * test needs files, which it makes in a temporary folder that goes away with it.
 */
#include <fstream>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "tool_paths.h"

namespace zelvar_analyze {
namespace {

TEST(ZelvarAnalyze, AudioSuffixes)
{
    for (const char* p : {"a.mp3", "b.WAV", "c.flac", "d.m4a", "e.mp4", "f.aac", "g.ogg", "h.opus", "i.aiff", "j.AIF",
                          "dir.x/k.wave", "l.oga", "m.OGA"}) {
        EXPECT_TRUE(is_audio_path(p)) << p;
    }
    // The last suffix decides, so b.mp3.bak fails. A name that is nothing but .wav has no suffix,
    // and d.wav/ ends without a file name.
    for (const char* p : {"a.txt", "mp3", "b.mp3.bak", ".wav", "c", "d.wav/"}) EXPECT_FALSE(is_audio_path(p)) << p;
}

TEST(ZelvarAnalyze, ExpandsFoldersRecursivelyInOrder)
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath("b/deep"));
    ASSERT_TRUE(root.mkpath("a"));
    // The stream is a temporary, so the file is closed, and on disk, before its path is returned.
    auto touch = [&](const QString& name) {
        std::ofstream(root.filePath(name).toStdString()) << "x";
        return root.filePath(name).toStdString();
    };
    const std::string loose = touch("loose.flac");
    touch("b/deep/z.mp3");
    touch("b/x.wav");
    touch("a/notes.txt");
    touch("a/y.OGG");
    const std::string text = touch("readme.md");

    std::vector<std::string> missing;
    const std::string gone = root.filePath("gone.wav").toStdString();
    // Inputs keep their order, so b comes before a. The second loose gives no second entry, and
    // gone lands in missing alone.
    const std::vector<std::string> files =
        expand_inputs({root.filePath("b").toStdString(), loose, text, gone, root.filePath("a").toStdString(), loose},
                      missing);
    // A folder gives its audio files alone; a file named on its own is taken whatever it is.
    const std::vector<std::string> expected{root.filePath("b/deep/z.mp3").toStdString(),
                                            root.filePath("b/x.wav").toStdString(), loose, text,
                                            root.filePath("a/y.OGG").toStdString()};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(missing, std::vector<std::string>{gone});
}

TEST(ZelvarAnalyze, JobCounts)
{
    struct Case {
        unsigned processors;
        int jobs;
    };
    // Half the processors, held between 2 and 6: 6 gives 3, while 0 gives 2 and 64 gives 6.
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{4, 2}, Case{6, 3}, Case{8, 4}, Case{12, 6}, Case{64, 6}}) {
        EXPECT_EQ(default_jobs(c.processors), c.jobs) << c.processors;
    }
    EXPECT_EQ(parse_jobs("8"), 8);
    EXPECT_EQ(parse_jobs("1"), 1);
    for (const char* bad : {"", "0", "-2", "x", "3x", "65", "1000"}) EXPECT_FALSE(parse_jobs(bad)) << bad;
}

}  // namespace
}  // namespace zelvar_analyze
