// Copies, moves, renames and deletion on real files in a temporary folder; moves across file
// systems use a folder on /dev/shm (a tmpfs) when that is another file system than the
// temporary folder. Failures in the middle are injected through the fault hook.

#include "tags/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <limits.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <stdexcept>

#include "base/errors.h"

namespace {

// Opening with WriteOnly empties a file that is already there, so a test may call this again on
// the same path to restore its content. The path comes back as the std::string the file operations
// take.
std::string write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    f.close();
    return path.toStdString();
}

// A file that can't be opened reads as "<missing>", so a comparison never mistakes it for an empty
// file. Opening follows symbolic links: reading a link gives its target's content.
QByteArray read_file(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

// Names in a folder, hidden ones included (a temporary copy left behind would show here).
QStringList entries(const QString& folder)
{
    // QDir::System adds entries such as FIFOs and dangling links, which would otherwise be left
    // out. The sort by name gives a fixed order, so tests can compare with a literal list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Names the point at which a ScopedFault throws. The step is compared as text with what the hook
// receives; one that is never reached throws nothing.
struct FaultAt {
    std::string step;
    int on_call = 1;  // the n-th time the step is reached
};

// Installs a hook that throws at a step; removed at scope end.
class ScopedFault {
   public:
    // The hook is set through a free function, not per call, so it applies to each file operation
    // until the scope ends. Do whatever must succeed before creating this object.
    explicit ScopedFault(FaultAt fault)
    {
        // The count lives in the closure and grows only for the matching step, because && stops
        // early for others. With on_call 2, the first arrival makes it 1 and passes, the second
        // throws, and a third makes it 3 and passes again.
        file_ops::_set_fault_hook([fault, calls = 0](std::string_view step, const std::string&) mutable {
            if (step == fault.step && ++calls == fault.on_call) throw std::runtime_error("injected failure");
        });
    }
    // Runs on an early return from a failed ASSERT too, so a fault can't leak into the next test.
    // It clears the hook instead of restoring an earlier one: an inner ScopedFault would also end
    // an outer one.
    ~ScopedFault() { file_ops::_set_fault_hook({}); }
};

class FileOpsTest : public ::testing::Test {
   protected:
    // GoogleTest builds a new fixture for each test, so each starts with an empty folder, which is
    // removed with its content afterwards.
    QTemporaryDir dir;
    QString p(const QString& name) const { return dir.filePath(name); }
};

TEST_F(FileOpsTest, FreeCopyNames)
{
    write_file(p("Track.mp3"), "a");
    write_file(p("Track (2).mp3"), "b");
    write_file(p("Taken (2).mp3"), "c");
    write_file(p("README"), "d");
    write_file(p("a.b.mp3"), "e");
    write_file(p(".hidden"), "f");
    QDir(dir.path()).mkdir("Folder.mp3");
    // Numbering starts at 2 and goes before the last suffix: Track.mp3 and Track (2).mp3 exist, so
    // the result is Track (3).mp3. A number already in the wanted name belongs to the stem, hence
    // Taken (2) (2).mp3 and not Taken (3).mp3.
    struct Case {
        const char* label;
        QString wanted;
        QString expected;
    } cases[] = {
        {"free name stands", p("New.mp3"), p("New.mp3")},
        {"first two taken", p("Track.mp3"), p("Track (3).mp3")},
        {"counter not read from the name", p("Taken (2).mp3"), p("Taken (2) (2).mp3")},
        {"no suffix", p("README"), p("README (2)")},
        {"several dots", p("a.b.mp3"), p("a.b (2).mp3")},
        {"leading dot is no suffix", p(".hidden"), p(".hidden (2)")},
        {"a folder counts as taken", p("Folder.mp3"), p("Folder (2).mp3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(file_ops::available_copy_destination(c.wanted.toStdString()), c.expected.toStdString());
    }
    // A name in use beyond the disk is passed over like a file.
    const file_ops::NameInUse in_use = [&](const std::string& path) { return path == p("New.mp3").toStdString(); };
    // New.mp3 is not on disk, so only the callback makes it taken; New (2).mp3 passes both checks.
    EXPECT_EQ(file_ops::available_copy_destination(p("New.mp3").toStdString(), in_use), p("New (2).mp3").toStdString());
}

TEST_F(FileOpsTest, CopyKeepsContentModeAndTimesAndLeavesNoTemporaryFile)
{
    QDir(dir.path()).mkdir("out");
    // The distinct ending after 300000 equal bytes makes a copy that lost its tail differ from the
    // source.
    const std::string source = write_file(p("Song.flac"), QByteArray(300000, 'x') + "end");
    ::chmod(source.c_str(), 0640);
    // Access time first, then modification time. They are set after the content, since writing
    // would move the modification time, and lie far in the past, so a copy stamped with the
    // current time can't match by chance.
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
    write_file(p("out/Song.flac"), "someone else's");

    const std::string placed = file_ops::copy_to_free_name(source, p("out/Song.flac").toStdString());
    EXPECT_EQ(placed, p("out/Song (2).flac").toStdString());
    EXPECT_EQ(read_file(placed), read_file(source));
    EXPECT_EQ(read_file(p("out/Song.flac").toStdString()), "someone else's");
    struct stat st {};
    ASSERT_EQ(::stat(placed.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(entries(p("out")), (QStringList{"Song (2).flac", "Song.flac"}));
}

TEST_F(FileOpsTest, FailuresLeaveNoCopyAndTheSourceWhole)
{
    const std::string source = write_file(p("Song.mp3"), "audio");
    write_file(p("plain"), "a regular file");
    {
        SCOPED_TRACE("fault after the temporary copy");
        QDir(dir.path()).mkdir("out");
        // Built as {step "copied", on_call 1}. The block ends its life, so the refusals tested
        // below come from the operation itself.
        ScopedFault fault({"copied"});
        EXPECT_THROW(file_ops::copy_to_free_name(source, p("out/Song.mp3").toStdString()), std::runtime_error);
        EXPECT_TRUE(entries(p("out")).isEmpty());
    }
    {
        SCOPED_TRACE("target folder under a regular file (fails as root too)");
        // A path that runs through a regular file can't be resolved whatever the user's rights,
        // while a write-protected folder would not stop root.
        EXPECT_THROW(file_ops::copy_to_free_name(source, p("plain/Song.mp3").toStdString()), errors::RuntimeError);
    }
    {
        SCOPED_TRACE("a FIFO is refused without blocking");
        // Opening a FIFO for reading normally waits for a writer. None exists here, so a plain
        // open would hang the test.
        ASSERT_EQ(::mkfifo(p("pipe.mp3").toUtf8().constData(), 0600), 0);
        EXPECT_THROW(file_ops::copy_to_free_name(p("pipe.mp3").toStdString(), p("out/pipe.mp3").toStdString()),
                     errors::RuntimeError);
    }
    {
        SCOPED_TRACE("missing source");
        EXPECT_THROW(file_ops::copy_to_free_name(p("gone.mp3").toStdString(), p("out/gone.mp3").toStdString()),
                     errors::RuntimeError);
    }
    // Checked after all four failures: none may have touched the source or left an entry in the
    // target folder.
    EXPECT_EQ(read_file(source), "audio");
    EXPECT_TRUE(entries(p("out")).isEmpty());
}

TEST_F(FileOpsTest, CopyReplacingWritesThroughALinkAndRefusesTheSourceItself)
{
    const std::string source = write_file(p("Song.mp3"), "new audio");
    const std::string old = write_file(p("Old.mp3"), "old audio");
    ASSERT_EQ(::symlink(old.c_str(), p("link.mp3").toUtf8().constData()), 0);
    // The link must survive and its target get the new content; replacing the entry at the link's
    // path would leave Old.mp3 with the old audio.
    file_ops::copy_replacing(source, p("link.mp3").toStdString());
    EXPECT_EQ(read_file(old), "new audio");
    EXPECT_EQ(QFileInfo(p("link.mp3")).symLinkTarget(), QString::fromStdString(old));

    ASSERT_EQ(::symlink(source.c_str(), p("self.mp3").toUtf8().constData()), 0);
    EXPECT_THROW(file_ops::copy_replacing(source, p("self.mp3").toStdString()), errors::RuntimeError);
    // A hard link is the same file under a second, equally real path. Resolving links can't reveal
    // that, so the refusal has to rest on the file's identity.
    ASSERT_EQ(::link(source.c_str(), p("hard.mp3").toUtf8().constData()), 0);
    EXPECT_THROW(file_ops::copy_replacing(source, p("hard.mp3").toStdString()), errors::RuntimeError);
    EXPECT_EQ(read_file(source), "new audio");
    {
        SCOPED_TRACE("a failed copy keeps the old target whole");
        const std::string target = write_file(p("Target.mp3"), "keep me");
        ScopedFault fault({"copied"});
        EXPECT_THROW(file_ops::copy_replacing(source, target), std::runtime_error);
        EXPECT_EQ(read_file(target), "keep me");
    }
}

// A folder on another file system than the temporary folder, or none.
QString other_file_system_folder(const QString& near)
{
    struct stat a {
    }, b{};
    // st_dev tells file systems apart. An empty string means no usable second one: /dev/shm is
    // absent, `near` can't be examined, or both are on the same device.
    if (::stat("/dev/shm", &b) != 0 || ::stat(near.toUtf8().constData(), &a) != 0 || a.st_dev == b.st_dev) return {};
    return QStringLiteral("/dev/shm");
}

TEST_F(FileOpsTest, MovesWithinAndAcrossFileSystems)
{
    const QString other_root = other_file_system_folder(dir.path());
    // Skips the moves within one file system too, as the check comes before them.
    if (other_root.isEmpty()) GTEST_SKIP() << "no second file system";
    QTemporaryDir other(other_root + "/zelvar-move-XXXXXX");
    ASSERT_TRUE(other.isValid());
    QDir(dir.path()).mkdir("near");

    const QByteArray audio = QByteArray(200000, 'y');
    const std::string a = write_file(p("A.mp3"), audio);
    write_file(p("near/A.mp3"), "taken");
    EXPECT_EQ(file_ops::move_to_free_name(a, p("near/A.mp3").toStdString()), p("near/A (2).mp3").toStdString());
    EXPECT_FALSE(QFileInfo::exists(p("A.mp3")));
    EXPECT_EQ(read_file(p("near/A (2).mp3").toStdString()), audio);

    const std::string b = write_file(p("B.mp3"), audio);
    const std::string moved = file_ops::move_to_free_name(b, other.filePath("B.mp3").toStdString());
    EXPECT_EQ(read_file(moved), audio);
    EXPECT_FALSE(QFileInfo::exists(p("B.mp3")));
    EXPECT_EQ(entries(other.path()), QStringList{"B.mp3"});

    // The source must stay whole and the far folder must hold just B.mp3 after a fault at either
    // step, so a copy that already reached its place has to be taken back.
    for (const char* step : {"copied", "placed"}) {
        SCOPED_TRACE(step);
        const std::string c = write_file(p("C.mp3"), audio);
        ScopedFault fault({step});
        EXPECT_THROW(file_ops::move_to_free_name(c, other.filePath("C.mp3").toStdString()), std::runtime_error);
        EXPECT_EQ(read_file(c), audio);
        EXPECT_EQ(entries(other.path()), QStringList{"B.mp3"});
    }
}

// A moved link still names the file it named: a relative target is rewritten for the link's
// new folder, an absolute one stays as it is.
TEST_F(FileOpsTest, ALinkMovesAsALink)
{
    const std::string target = write_file(p("real.mp3"), "audio");
    for (const char* folder : {"songs", "songs/deep", "elsewhere", "elsewhere/sub/sub"})
        QDir(dir.path()).mkpath(folder);
    // `via` points back at the temporary folder, so via/songs/deep is songs/deep under a longer
    // path. The system resolves a relative target from the real folder: ../../real.mp3 is right
    // there, while counting the folders as written would give ../../../real.mp3 and miss the file.
    ASSERT_EQ(::symlink(dir.path().toUtf8().constData(), p("via").toUtf8().constData()), 0);
    const struct {
        const char* label;
        const char* link;         // where the link is made
        std::string link_target;  // what it holds
        const char* moved_to;
    } cases[] = {
        {"into a subfolder", "rel.mp3", "real.mp3", "songs/rel.mp3"},
        {"into a sibling folder", "songs/rel.mp3", "../real.mp3", "elsewhere/rel.mp3"},
        {"deeper", "songs/rel.mp3", "../real.mp3", "elsewhere/sub/sub/rel.mp3"},
        {"up to the parent", "songs/deep/rel.mp3", "../../real.mp3", "rel.mp3"},
        {"through a folder link", "songs/rel.mp3", "../real.mp3", "via/songs/deep/rel.mp3"},
        {"absolute target", "abs.mp3", target, "songs/deep/abs.mp3"},
        {"within its folder", "songs/rel.mp3", "../real.mp3", "songs/renamed.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(::symlink(c.link_target.c_str(), p(c.link).toUtf8().constData()), 0);
        const std::string moved = file_ops::move_to_free_name(p(c.link).toStdString(), p(c.moved_to).toStdString());
        EXPECT_EQ(moved, p(c.moved_to).toStdString());
        const QFileInfo info(QString::fromStdString(moved));
        EXPECT_TRUE(info.isSymLink());
        EXPECT_EQ(read_file(moved), "audio");
        // Both sides are made canonical, because the temporary folder may itself be reached
        // through a link.
        EXPECT_EQ(info.canonicalFilePath(), QFileInfo(p("real.mp3")).canonicalFilePath());
        // A relative link stays relative, so a folder moved whole keeps its links working.
        char text[PATH_MAX] = {};
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        ASSERT_GT(::readlink(moved.c_str(), text, sizeof text - 1), 0);
        EXPECT_EQ(text[0] == '/', c.link_target.front() == '/') << text;
        // isSymLink looks at the entry itself, whereas exists() follows it and would also be false
        // for a link left dangling.
        EXPECT_FALSE(QFileInfo(p(c.link)).isSymLink()) << "the old link is gone";
        // Several cases reuse the same names, so the moved link must go before the next one is
        // made.
        QFile::remove(QString::fromStdString(moved));
    }

    // Without a second file system only this part is left out; the cases above have already run.
    const QString other_root = other_file_system_folder(dir.path());
    if (!other_root.isEmpty()) {
        QTemporaryDir other(other_root + "/zelvar-link-XXXXXX");
        ASSERT_EQ(::symlink("../real.mp3", p("songs/link.mp3").toUtf8().constData()), 0);
        const std::string across =
            file_ops::move_to_free_name(p("songs/link.mp3").toStdString(), other.filePath("link.mp3").toStdString());
        // Reading gives "audio" for a link and for a full copy alike, so this line is what proves
        // that a link arrived.
        EXPECT_TRUE(QFileInfo(QString::fromStdString(across)).isSymLink());
        EXPECT_EQ(read_file(across), "audio");
        EXPECT_FALSE(QFileInfo(p("songs/link.mp3")).isSymLink());
    }
    EXPECT_EQ(read_file(target), "audio");
}

TEST_F(FileOpsTest, RenameWithinAFolderNeverReplaces)
{
    const std::string a = write_file(p("a.mp3"), "a");
    const std::string b = write_file(p("b.mp3"), "b");
    EXPECT_FALSE(file_ops::rename_no_replace(a, b));
    // POSIX rename() reports success and does nothing when both names are the same file, so a.mp3
    // would stay although the rename seemed to work.
    ASSERT_EQ(::link(a.c_str(), p("a-link.mp3").toUtf8().constData()), 0);
    EXPECT_FALSE(file_ops::rename_no_replace(a, p("a-link.mp3").toStdString())) << "two names of one file";
    EXPECT_TRUE(file_ops::rename_no_replace(a, p("A.mp3").toStdString())) << "letter case only";
    EXPECT_EQ(read_file(p("A.mp3").toStdString()), "a");
    EXPECT_EQ(read_file(b), "b");
    // Installed only now, so that the renames above run without the fault.
    ScopedFault fault({"renaming"});
    EXPECT_THROW(file_ops::rename_no_replace(b, p("c.mp3").toStdString()), std::runtime_error);
    EXPECT_EQ(read_file(b), "b");
}

TEST_F(FileOpsTest, DeletionRemovesTheEntryNeverALinksTarget)
{
    const std::string target = write_file(p("real.mp3"), "audio");
    ASSERT_EQ(::symlink(target.c_str(), p("link.mp3").toUtf8().constData()), 0);
    file_ops::delete_file(p("link.mp3").toStdString());
    EXPECT_FALSE(QFileInfo(p("link.mp3")).isSymLink());
    EXPECT_EQ(read_file(target), "audio");

    QDir(dir.path()).mkdir("folder.mp3");
    // A folder is refused even when empty, and a missing name below is an error, not a silent
    // success.
    EXPECT_THROW(file_ops::delete_file(p("folder.mp3").toStdString()), errors::RuntimeError);
    EXPECT_TRUE(QFileInfo(p("folder.mp3")).isDir());
    EXPECT_THROW(file_ops::delete_file(p("gone.mp3").toStdString()), errors::RuntimeError);
    file_ops::delete_file(target);
    EXPECT_FALSE(QFileInfo::exists(p("real.mp3")));
}

TEST_F(FileOpsTest, IdentityAndResolvedFolder)
{
    const std::string a = write_file(p("a.mp3"), "a");
    ASSERT_EQ(::symlink(dir.path().toUtf8().constData(), p("dirlink").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(a.c_str(), p("alink.mp3").toUtf8().constData()), 0);
    EXPECT_TRUE(file_ops::same_file_identity(a, p("dirlink/a.mp3").toStdString()));
    EXPECT_TRUE(file_ops::same_file_identity(a, p("alink.mp3").toStdString()));
    // A path that doesn't exist gives false, not an exception.
    EXPECT_FALSE(file_ops::same_file_identity(a, p("missing.mp3").toStdString()));
    const QString real_folder = QFileInfo(dir.path()).canonicalFilePath();
    // Only the folder part is resolved: dirlink becomes the real folder, but alink.mp3 keeps its
    // own name and does not turn into a.mp3.
    EXPECT_EQ(file_ops::resolved_folder_path(p("dirlink/alink.mp3").toStdString()),
              (real_folder + "/alink.mp3").toStdString());
}

}  // namespace
