/*
 * Checks how an analysed track record becomes a file name and how the file is moved to it and
 * back. The pattern rename and the batch plan number past a name that is taken, while a typed
 * rename or an undo throws and leaves the record's path as it was. A rename moves the file and
 * updates the record's path and status but keeps original_path, which is where the undo returns
 * to. Tests that need files work in a temporary directory of their own; within a test, later steps
 * often start from the file or record an earlier step left.
 */
#include "tags/metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/errors.h"
#include "records/models.h"
#include "tag_fixtures.h"

namespace {

using tag_fixtures::message_of;

// Builds a record in memory and touches no file, so the pattern tests can use paths under /music/.
// The defaults fill the default pattern as "8A - 128". Since original_path equals path, a fresh
// record has nothing to undo until it is renamed.
models::TrackResult track(const std::string& path, std::optional<double> bpm = 128.0, std::string camelot = "8A",
                          std::optional<int> energy = 7, std::string musical = "A Minor")
{
    models::TrackResult r{.path = path, .original_path = path};
    r.bpm = bpm;
    r.camelot = camelot;
    r.musical_key = musical;
    r.energy = energy;
    return r;
}

// Creates the file, or truncates one of that name, and returns its full path. The temporary stream
// closes at the end of its statement, so the content is written before a rename looks at the file.
std::string touch(const QTemporaryDir& dir, const QString& name, const char* content = "x")
{
    const std::string path = dir.filePath(name).toStdString();
    std::ofstream(path) << content;
    return path;
}

// The last path component with its extension, so expectations do not depend on the random name of
// the temporary directory.
std::string name_of(const std::string& path) { return QFileInfo(QString::fromStdString(path)).fileName().toStdString(); }

TEST(BuildRenamedPath, FillsThePattern)
{
    // An absent base takes the stem from the record's path, while an empty string is a base of its
    // own and yields " - 8A.mp3". "Musical", "note" and "musical_key" each select the musical key.
    struct Case {
        const char* label;
        models::TrackResult record;
        const char* pattern;
        bool pad;
        std::optional<std::string> base;
        const char* key_format;
        const char* energy_format;
        const char* expected;
    };
    const std::string dir = "/music/";
    // Halves round to the even number, so 127.5 and 128.5 both give 128. Padding turns 8A into 08A
    // and leaves 12B and musical keys alone. A run of forbidden characters becomes one underscore
    // and the ends are trimmed: " a<b>>c:?d. " gives a_b_c_d. An empty musical key is derived from
    // the code (8A is A Minor), and an unknown code such as 99Z is used as it stands. The
    // control-character literal is split before its b because the hex escape would otherwise
    // swallow that letter.
    const std::vector<Case> cases = {
        {"default", track(dir + "Song.mp3"), "Tên file - Key - Tempo", false, std::nullopt, "camelot", "numeric",
         "Song - 8A - 128.mp3"},
        {"unknown pattern", track(dir + "Song.mp3"), "???", false, std::nullopt, "camelot", "numeric", "Song - 8A - 128.mp3"},
        {"padding", track(dir + "Song.mp3"), "Key - Tên file", true, std::nullopt, "camelot", "numeric", "08A - Song.mp3"},
        {"padding two digits", track(dir + "Song.mp3", 128.0, "12B"), "Key - Tên file", true, std::nullopt, "camelot",
         "numeric", "12B - Song.mp3"},
        {"musical not padded", track(dir + "Song.mp3"), "Key - Tên file", true, std::nullopt, "Musical", "numeric",
         "A Minor - Song.mp3"},
        {"musical from code", track(dir + "Song.mp3", 128.0, "8A", 7, ""), "Key - Tên file", false, std::nullopt,
         "note", "numeric", "A Minor - Song.mp3"},
        {"musical bad code", track(dir + "Song.mp3", 128.0, "99Z", 7, ""), "Key - Tên file", false, std::nullopt,
         "musical_key", "numeric", "99Z - Song.mp3"},
        {"bpm half up even", track(dir + "S.mp3", 127.5), "Tempo - Key - Tên file", false, std::nullopt, "camelot",
         "numeric", "128 - 8A - S.mp3"},
        {"bpm half down even", track(dir + "S.mp3", 128.5), "Tempo - Key - Tên file", false, std::nullopt, "camelot",
         "numeric", "128 - 8A - S.mp3"},
        {"energy letter", track(dir + "S.mp3"), "Kivo Energy - Key - Tên file", false, std::nullopt, "camelot", "letter",
         "AA - 8A - S.mp3"},
        {"forbidden runs", track(dir + "S.mp3"), "Tên file - Key", false, std::string(" a<b>>c:?d. "), "camelot",
         "numeric", "a_b_c_d - 8A.mp3"},
        {"empty base", track(dir + "S.mp3"), "Tên file - Key", false, std::string(""), "camelot", "numeric", " - 8A.mp3"},
        {"controls and overrides", track(dir + "S.mp3"), "Tên file - Key", false, std::string("a\x01\x1f" "b\u202Ec"),
         "camelot", "numeric", "a_b_c - 8A.mp3"},
        {"no extension", track(dir + "Song"), "Tên file - Key", false, std::nullopt, "camelot", "numeric", "Song - 8A"},
        {"braces in the name stay", track(dir + "Mix {bpm} {key}.mp3"), "Tên file - Key", false, std::nullopt,
         "camelot", "numeric", "Mix {bpm} {key} - 8A.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Compares whole paths, so the new name must also stay in the source's directory.
        EXPECT_EQ(metadata::build_renamed_path(c.record, c.pattern, c.pad, c.base, c.key_format, c.energy_format),
                  dir + c.expected);
    }
    // Only the path is set: without analysis values there is nothing to fill the pattern with, and
    // the call throws instead of leaving gaps in the name.
    models::TrackResult bare{.path = dir + "S.mp3"};
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::build_renamed_path(bare, "Key - Tên file"); }),
              "Bai nhac chua duoc phan tich.");
}

TEST(BuildRenamedPath, LongNamesFitTheFileSystem)
{
    // 300 bytes of stem exceed the 255 a file name may have, even before the key, tempo and
    // extension are added. The shortening has to come out of the text before the extension, or the
    // file would lose its type.
    const std::string stem(300, 'x');
    auto r = track("/music/" + stem + ".flac");
    const std::string out = metadata::build_renamed_path(r, "Tên file - Key - Tempo");
    const std::string name = name_of(out);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 5), ".flac");
    // Multi-byte text is cut between characters, never inside one.
    auto wide = track("/music/" + std::string(100, 'a') + std::string(60, ' ') + ".mp3");
    // Each of these letters takes two bytes in UTF-8, so the 120 letters count as 240 bytes
    // towards the limit.
    std::string vi;
    for (int i = 0; i < 120; ++i) vi += "Đ";
    const std::string cut = name_of(metadata::build_renamed_path(wide, "Tên file - Key", false, vi));
    EXPECT_LE(cut.size(), 255u);
    // Half a character would decode to U+FFFD and encode back as different bytes, so an unchanged
    // round trip shows that the name is whole UTF-8.
    EXPECT_TRUE(QString::fromUtf8(cut.c_str()).toUtf8().toStdString() == cut);
    EXPECT_EQ(QString::fromUtf8(cut.c_str()).count(QChar(0xFFFD)), 0);
}

TEST(RenameTrack, NumbersTakenNamesAndNeverReplaces)
{
    QTemporaryDir dir;
    const std::string src = touch(dir, "Song.mp3", "audio");
    touch(dir, "Song - 8A - 128.mp3", "other");
    // A dangling link is an entry too: renaming onto it would replace it.
    ASSERT_EQ(::symlink("/nonexistent/target", dir.filePath("Song - 8A - 128 (2).mp3").toLocal8Bit().constData()), 0);
    auto r = track(src);
    // The plain name is held by a file and (2) by the link, so the search ends at (3). An
    // existence check that follows links would report (2) as free.
    const std::string out = metadata::rename_track(r, "Tên file - Key - Tempo");
    EXPECT_EQ(name_of(out), "Song - 8A - 128 (3).mp3");
    EXPECT_EQ(r.path, out);
    EXPECT_EQ(r.status, "Da doi ten");
    // The first path has to survive the rename, because undo_rename reads it from here.
    EXPECT_EQ(r.original_path, src);
    // Reading the content back shows that the file holding the wanted name was not overwritten,
    // which its mere existence would not.
    std::ifstream other(dir.filePath("Song - 8A - 128.mp3").toStdString());
    std::string content;
    other >> content;
    EXPECT_EQ(content, "other");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(src)));

    // Already named by the pattern: nothing happens, the status stays.
    auto fits = track(touch(dir, "Fit - 8A - 128.mp3"));
    // A marker no rename writes, so that a call that does nothing can be told from one that
    // renames and sets the status.
    fits.status = "before";
    // The base is needed here: without it the stem "Fit - 8A - 128" would go into the pattern
    // again and get a second key and tempo.
    EXPECT_EQ(metadata::rename_track(fits, "Tên file - Key - Tempo", false, std::string("Fit")), fits.path);
    EXPECT_EQ(fits.status, "before");
}

TEST(AvailableDestination, SameFileCountsAsFree)
{
    QTemporaryDir dir;
    const std::string src = touch(dir, "a.mp3");
    // Another name of the same file stands in for a case-only change on a volume that
    // ignores letter case.
    const std::string alias = dir.filePath("A.mp3").toStdString();
    // Creating this link needs a volume that tells A.mp3 from a.mp3; elsewhere the name would
    // already exist and the assertion would stop the test.
    ASSERT_EQ(::link(src.c_str(), alias.c_str()), 0);
    EXPECT_EQ(metadata::_available_destination(alias, src), alias);
    const std::string other = touch(dir, "b.mp3");
    // b.mp3 is a different file from the source, so it counts as taken and numbering starts at 2.
    EXPECT_EQ(name_of(metadata::_available_destination(other, src)), "b (2).mp3");
    touch(dir, "c (2).mp3");
    const std::string wanted_with_number = touch(dir, "c (2).mp3");
    // A number already in the wanted name is part of its stem: the result is "c (2) (2).mp3", not
    // "c (3).mp3".
    EXPECT_EQ(name_of(metadata::_available_destination(wanted_with_number, src)), "c (2) (2).mp3");
}

// POSIX rename between two links of one file does nothing and reports success: another
// hard link of the file under another name is a taken name, never "the same file".
TEST(Renames, AHardLinkOfTheSourceIsATakenName)
{
    QTemporaryDir dir;
    const std::string src = touch(dir, "Song.mp3");
    const std::string link = dir.filePath("Linked.mp3").toStdString();
    ASSERT_EQ(::link(src.c_str(), link.c_str()), 0);

    auto typed = track(src);
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::rename_track_to(typed, "Linked"); }),
              "Đã có file trùng tên: Linked.mp3");
    EXPECT_EQ(typed.path, src);

    auto undo = track(src);
    // Points the undo at the other link, so that it meets the same clash as the typed rename
    // above.
    undo.original_path = link;
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::undo_rename(undo); }),
              "Khong the khoi phuc vi file da ton tai: Linked.mp3");
    EXPECT_EQ(undo.path, src);
    // Unlike A.mp3 for a.mp3 in the test before, this name differs by more than letter case, so it
    // is numbered although both names lead to one file.
    EXPECT_EQ(name_of(metadata::_available_destination(link, src)), "Linked (2).mp3");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(src)));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(link)));
}

// A NUL would end the name the system sees: the file would get the part before it and
// lose its extension while the record pointed at a path that does not exist.
TEST(Renames, NulInANameIsRefused)
{
    QTemporaryDir dir;
    const std::string src = touch(dir, "Song.mp3");
    auto typed = track(src);
    // The explicit length of 8 (3 + 1 + 4) keeps the NUL and what follows; built from the bare
    // literal, the string would end after "New".
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::rename_track_to(typed, std::string("New\0Name", 8)); }),
              "Tên file không được chứa ký tự NUL.");
    auto undo = track(src);
    // The undo takes its name from the record and not from typed text, so it needs the check as
    // well. The 5 bytes are the NUL and ".mp3".
    undo.original_path = dir.filePath("Old").toStdString() + std::string("\0.mp3", 5);
    EXPECT_THROW(metadata::undo_rename(undo), errors::ValueError);
    EXPECT_EQ(typed.path, src);
    EXPECT_EQ(undo.path, src);
    // The full listing also shows that no file named "New" or "Old", the parts before the NUL, was
    // created.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Song.mp3"});
}

TEST(RenameTrackTo, ValidatesTheTypedName)
{
    QTemporaryDir dir;
    const std::string src = touch(dir, "Old.mp3");
    const std::string chars = "Tên file không được chứa < > : \" / \\ | ? * hoặc kết thúc bằng dấu chấm.";
    struct Case {
        const char* typed;
        const char* message;
    };
    // Blank text counts as empty once trimmed, and a trailing dot gets the same message as a
    // forbidden character. Reserved device names match in any letter case, as "aux" and "Com1"
    // show.
    for (const Case& c : {
             Case{"   \t", "Tên bài nhạc không được để trống."}, Case{"", "Tên bài nhạc không được để trống."},
             Case{"name.", chars.c_str()}, Case{"a/b", chars.c_str()}, Case{"what?", chars.c_str()},
             Case{"aux", "Tên này được Windows dành riêng, vui lòng chọn tên khác."},
             Case{"Com1", "Tên này được Windows dành riêng, vui lòng chọn tên khác."},
         }) {
        SCOPED_TRACE(c.typed);
        auto r = track(src);
        EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::rename_track_to(r, c.typed); }), c.message);
        EXPECT_EQ(r.path, src);
    }
    touch(dir, "Taken.mp3");
    auto r = track(src);
    // The typed name is trimmed and given the source's extension before the clash check, so "
    // Taken " collides with Taken.mp3.
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::rename_track_to(r, " Taken "); }),
              "Đã có file trùng tên: Taken.mp3");
    // The track's present name is not a clash with itself: the path comes back unchanged. From
    // here on the same record is renamed again and again, each step starting from the file the
    // last one left.
    EXPECT_EQ(metadata::rename_track_to(r, "Old"), src);
    EXPECT_EQ(name_of(metadata::rename_track_to(r, "  con mix  ")), "con mix.mp3");
    EXPECT_EQ(r.status, "Đã sửa tên");
    // COM0 is accepted although Com1 above is reserved.
    EXPECT_EQ(name_of(metadata::rename_track_to(r, "COM0")), "COM0.mp3");
    // The extension is appended to whatever was typed and never parsed out of it, so typing it as
    // well doubles it.
    EXPECT_EQ(name_of(metadata::rename_track_to(r, "twice.mp3")), "twice.mp3.mp3");
}

// A name held beyond the disk (a listed track whose file is missing) is taken like a file:
// the typed rename and the undo refuse it, the pattern rename and the batch plan number past
// it, and no file is touched where a name was refused.
TEST(Renames, NamesInUseAreTaken)
{
    QTemporaryDir dir;
    // None of these files is created: the names are known only through the callback below, so a
    // check of the disk alone would find them free.
    const std::set<std::string> held = {dir.filePath("Held.mp3").toStdString(),
                                        dir.filePath("Song - 8A - 128.mp3").toStdString(),
                                        dir.filePath("Song - 8A - 128 (2).mp3").toStdString()};
    const file_ops::NameInUse in_use = [&](const std::string& path) { return held.count(path) != 0; };
    const std::string src = touch(dir, "Song.mp3", "audio");

    auto typed = track(src);
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::rename_track_to(typed, "Held", in_use); }),
              "Đã có file trùng tên: Held.mp3");
    auto undo = track(src);
    undo.original_path = dir.filePath("Held.mp3").toStdString();
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::undo_rename(undo, in_use); }),
              "Khong the khoi phuc vi file da ton tai: Held.mp3");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Song.mp3"}) << "nothing renamed";

    metadata::BatchRenameSpec spec;
    spec.template_ = "Held";
    auto planned = track(src);
    // Planning only computes the target, and the source stays where it is for the pattern rename
    // that follows.
    EXPECT_EQ(name_of(metadata::plan_batch_rename({&planned}, spec, in_use)[0].path), "Held (2).mp3");

    auto pattern = track(src);
    // The plain name and (2) are both held by the callback, which must therefore be asked again
    // for each numbered candidate.
    EXPECT_EQ(name_of(metadata::rename_track(pattern, "Tên file - Key - Tempo", false, std::nullopt, "camelot",
                                             "numeric", in_use)),
              "Song - 8A - 128 (3).mp3");
    // The own name is never in the way.
    EXPECT_EQ(metadata::rename_track_to(pattern, "Song - 8A - 128 (3)", in_use), pattern.path);
}

TEST(UndoRename, RestoresOnceAndRefusesAnOccupiedName)
{
    QTemporaryDir dir;
    const std::string first = touch(dir, "First.mp3");
    auto r = track(first);
    metadata::rename_track_to(r, "Second");
    EXPECT_EQ(metadata::undo_rename(r), first);
    EXPECT_EQ(r.status, "Da khoi phuc ten");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(first)));
    // Marks the record so that the second undo, which finds the file already at its original path,
    // can be seen to leave the status alone.
    r.status = "kept";
    EXPECT_EQ(metadata::undo_rename(r), first);  // already there
    EXPECT_EQ(r.status, "kept");

    metadata::rename_track_to(r, "Third");
    // A different file takes the old name while the track is called Third; restoring over it would
    // destroy that file.
    touch(dir, "First.mp3", "someone else");
    const std::string at = r.path;
    EXPECT_EQ(message_of<errors::FileExistsError>([&] { metadata::undo_rename(r); }),
              "Khong the khoi phuc vi file da ton tai: First.mp3");
    EXPECT_EQ(r.path, at);

    auto old_record = track(at);
    // A record without an original path has nowhere to go back to: the undo returns the present
    // path and does not throw.
    old_record.original_path.reset();
    EXPECT_EQ(metadata::undo_rename(old_record), at);
}

TEST(SanitizeFilenameStem, Cases)
{
    struct Case {
        std::optional<std::string> value;
        const char* fallback;
        const char* expected;
    };
    // Whitespace runs, including newline and U+0085, become one space; other control characters
    // and the override U+202E become an underscore. A value that is missing or trims to nothing
    // gives way to the fallback, which is cleaned the same way and ends at "Track" if it is empty
    // too. Reserved names get a leading underscore here, where rename_track_to refuses them.
    for (const Case& c : {
             Case{std::string("a  \t b"), "Track", "a b"},
             Case{std::string("..."), " .Fallback. ", "Fallback"},
             Case{std::string(""), " . ", "Track"},
             Case{std::nullopt, "Stem", "Stem"},
             Case{std::string("nul"), "Track", "_nul"},
             Case{std::string("COM1"), "Track", "_COM1"},
             Case{std::string("a<>b"), "Track", "a_b"},
             Case{std::string(" .x. "), "Track", "x"},
             Case{std::string("a\nb"), "Track", "a b"},
             Case{std::string("a\x07" "b"), "Track", "a_b"},
             Case{std::string("evil\u202Egpj.mp3"), "Track", "evil_gpj.mp3"},
             Case{std::string("x\u0085y"), "Track", "x y"},
             Case{std::string("a\u0091b"), "Track", "a_b"},
         }) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        EXPECT_EQ(metadata::_sanitize_filename_stem(c.value, c.fallback), c.expected);
    }
    // The stem is capped on its own as well, without a pattern or extension around it.
    EXPECT_LE(metadata::_sanitize_filename_stem(std::string(400, 'y')).size(), 255u);
}

}  // namespace
