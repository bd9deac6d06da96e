/*
 * Exercises the metadata editing functions on files in temporary folders: a test builds a file,
 * writes through write_editable_metadata or write_metadata_patch, then reopens it from disk to
 * compare. Where the reader's fallbacks could hide what was really stored, the check goes to
 * TagLib or probe_tags instead. The parameterised tests run for each entry of
 * tag_fixtures::containers(); the EditableMetadata tests cover rules of single formats and
 * refusals. The MetadataPatch tests add the file-level rules: order of refusals, permissions,
 * links, and no temporary copy left behind. Tests share only constants and small helpers, so they
 * can run in any order.
 */
#include "tags/metadata.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/errors.h"
#include "records/models.h"
#include "tag_fixtures.h"

namespace {

using metadata::Bytes;
using metadata::EditableMetadata;
using tag_fixtures::Container;

using tag_fixtures::message_of;

// Minimal headers are enough: readers tell PNG and JPEG apart by their first bytes.
const Bytes PNG_BYTES = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const Bytes JPEG_BYTES = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};

// Fills all ten text fields and the cover. The values are chosen to be awkward: a padded title
// that must come back trimmed, Vietnamese letters, a comment with a line break and a track number
// with a total.
EditableMetadata full_record()
{
    EditableMetadata m;
    m.title = "  Đêm Trắng  ";
    m.artist = "Nghệ Sĩ";
    m.remixer = "Remixer";
    m.album = "Album";
    m.album_artist = "Album Artist";
    m.genre = "Deep House";
    m.label = "Nhãn";
    m.comment = "line one\nline two";
    m.year = "2024";
    m.track_number = "3/12";
    m.cover_data = PNG_BYTES;
    m.cover_mime = "image/png";
    return m;
}

// Lists leftovers directly in dir, not in subfolders. QDir::Hidden is needed because entryList
// otherwise skips names starting with a dot. The ".tarnov-" marker has to match the name the patch
// code gives its copies, or the emptiness checks would pass without proving anything.
std::vector<std::string> temp_copies(const QString& dir)
{
    std::vector<std::string> names;
    for (const QString& n : QDir(dir).entryList(QDir::Files | QDir::Hidden))
        if (n.contains(".tarnov-")) names.push_back(n.toStdString());
    return names;
}

// Returns the raw content, so a call before and one after an operation show whether a single byte
// moved. A file that cannot be opened gives an empty array, so callers need a readable path.
QByteArray bytes_of(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Holds no state; it exists so that TEST_P bodies can fetch their Container with GetParam().
class EditablePerContainer : public ::testing::TestWithParam<Container> {};

// Write every field and a cover, reopen, compare; then check the analysis tags written
// before are still there, another program's reader agrees, and the audio decodes.
TEST_P(EditablePerContainer, RoundTripKeepsTheRestOfTheFile)
{
    const Container& c = GetParam();
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), c, "song", 0.5);
    ASSERT_FALSE(path.empty());
    models::TrackResult record{.path = path};
    record.bpm = 128.0;
    record.camelot = "8A";
    record.energy = 7;
    // Has to come before the editable write, which then has analysis tags to preserve.
    metadata::write_tags(record, "energy");

    // No field set is passed, which selects all the text fields; the later calls pass a set to
    // narrow this.
    metadata::write_editable_metadata(path, full_record(), /*cover_changed=*/true);
    const EditableMetadata back = metadata::read_editable_metadata(path);
    EXPECT_EQ(back.title, "Đêm Trắng");
    EXPECT_EQ(back.artist, "Nghệ Sĩ");
    EXPECT_EQ(back.remixer, "Remixer");
    EXPECT_EQ(back.album, "Album");
    EXPECT_EQ(back.album_artist, "Album Artist");
    EXPECT_EQ(back.genre, "Deep House");
    EXPECT_EQ(back.label, "Nhãn");
    EXPECT_EQ(back.comment, "line one\nline two");
    EXPECT_EQ(back.year, "2024");
    EXPECT_EQ(back.track_number, "3/12");
    EXPECT_EQ(back.cover_data, PNG_BYTES);
    EXPECT_EQ(back.cover_mime, "image/png");

    const auto analysis = metadata::read_existing_analysis(path);
    EXPECT_EQ(analysis.bpm, 128);
    // For m4a the key is left unchecked. For the other containers it is dereferenced, so it must
    // have been read back.
    if (std::string(c.label) != "m4a") {
        EXPECT_EQ(analysis.key->camelot, "8A");
    }

    const auto probed = tag_fixtures::probe_tags(path);
    // The count test turns a missing tag into "", which fails as a plain mismatch; at() alone
    // would throw and hide the later checks.
    EXPECT_EQ(probed.count("title") ? probed.at("title") : "", "Đêm Trắng");
    EXPECT_EQ(probed.count("album") ? probed.at("album") : "", "Album");
    EXPECT_TRUE(tag_fixtures::decodes(path));

    // A JPEG replaces the PNG; clearing fields removes them; no cover change keeps it.
    EditableMetadata second;
    // The text fields of this record are all empty, so the field set alone decides what is
    // cleared: artist and track_number go, while album keeps its value although the record holds
    // "" for it.
    second.cover_data = JPEG_BYTES;
    metadata::write_editable_metadata(path, second, true, std::set<std::string>{"artist", "track_number"});
    const EditableMetadata after = metadata::read_editable_metadata(path);
    EXPECT_EQ(after.artist, "");
    EXPECT_EQ(after.track_number, "");
    EXPECT_EQ(after.album, "Album");  // not selected: untouched
    EXPECT_EQ(after.cover_data, JPEG_BYTES);
    EXPECT_EQ(after.cover_mime, "image/jpeg");
    // An empty set means no fields, unlike leaving the argument out. With cover_changed false, the
    // missing cover in the record is ignored and the stored JPEG stays.
    metadata::write_editable_metadata(path, EditableMetadata{}, false, std::set<std::string>{});
    EXPECT_EQ(metadata::read_editable_metadata(path).cover_data, JPEG_BYTES);
    // The same empty record with cover_changed true removes the picture: the flag tells "no cover
    // wanted" from "cover not touched".
    metadata::write_editable_metadata(path, EditableMetadata{}, true, std::set<std::string>{});
    EXPECT_FALSE(metadata::read_editable_metadata(path).cover_data.has_value());
}

// The title is written when the caller names it, whatever it holds: the reader's
// fallback (the file name) saved with all ten fields becomes the title, a title the user
// typed equal to the file name is kept, and a save that leaves the title out adds none.
TEST_P(EditablePerContainer, TitleIsWrittenExactlyWhenSelected)
{
    const Container& c = GetParam();
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), c, "My Track", 0.5);
    // The new file has no title tag, so the reader supplies the file name without its suffix.
    const EditableMetadata read = metadata::read_editable_metadata(path);
    EXPECT_EQ(read.title, "My Track");
    metadata::write_editable_metadata(path, read, false, std::set<std::string>{"artist", "album"});
    // Asked of probe_tags because read_editable_metadata would answer "My Track" whether or not a
    // title is stored.
    EXPECT_EQ(tag_fixtures::probe_tags(path).count("title"), 0u);
    metadata::write_editable_metadata(path, read);
    EXPECT_EQ(tag_fixtures::probe_tags(path)["title"], "My Track");
    // Under the new name the fallback would give "Other", so reading "My Track" proves that the
    // title now lives in the tag.
    const std::string renamed = dir.filePath(QString("Other%1").arg(c.extension)).toStdString();
    ASSERT_EQ(::rename(path.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(metadata::read_editable_metadata(renamed).title, "My Track");
}

// The label becomes the suffix of the test name, so labels must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Containers, EditablePerContainer, ::testing::ValuesIn(tag_fixtures::containers()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EditableMetadata, Id3CommentsOwnFrameFirstOthersKept)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "c.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    {
        // The inner scope closes TagLib's handle before the code under test opens the same path.
        // The false argument skips reading audio properties, which are not needed here.
        TagLib::MPEG::File f(path.c_str(), false);
        auto* tag = f.ID3v2Tag(true);
        // Adds one COMM frame. addFrame hands ownership to the tag, so the frame must not be
        // deleted here.
        const auto add = [&](const char* description, const char* language, const char* text) {
            auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
            frame->setDescription(description);
            frame->setLanguage(language);
            frame->setText(TagLib::String(text, TagLib::String::UTF8));
            tag->addFrame(frame);
        };
        // Stands first and has an empty description, so a reader that simply took the first COMM
        // frame would return this text.
        add("", "eng", "other program");
        add("PellarinEnergy", "eng", "Energy: 7");
        add("PellarinComment", "deu", "old own comment");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
    }
    // Our own comment is what the user edited last, even behind another program's.
    EXPECT_EQ(metadata::read_editable_metadata(path).comment, "old own comment");

    EditableMetadata m;
    m.comment = "new text";
    metadata::write_editable_metadata(path, m, false, std::set<std::string>{"comment"});
    EXPECT_EQ(metadata::read_editable_metadata(path).comment, "new text");
    std::vector<std::string> frames;
    {
        TagLib::MPEG::File f(path.c_str(), false);
        for (auto* frame : f.ID3v2Tag()->frameList("COMM")) {
            // The cast relies on TagLib parsing COMM frames into CommentsFrame objects.
            auto* comment = static_cast<TagLib::ID3v2::CommentsFrame*>(frame);
            frames.push_back(comment->description().to8Bit(true) + "|" + std::string(comment->language().data(), 3) +
                             "|" + comment->text().to8Bit(true));
        }
    }
    // The own frame is replaced, not doubled: "deu" with the old text is gone and one "eng" frame
    // holds the new text. The two other frames keep their description, language and text.
    EXPECT_EQ(frames, (std::vector<std::string>{"|eng|other program", "PellarinEnergy|eng|Energy: 7",
                                                "PellarinComment|eng|new text"}));
    // Clearing ours: the other program's comment shows; the energy comment never does.
    m.comment = "  ";
    // Two spaces count as empty after trimming, so the own frame is removed instead of being
    // stored blank.
    metadata::write_editable_metadata(path, m, false, std::set<std::string>{"comment"});
    EXPECT_EQ(metadata::read_editable_metadata(path).comment, "other program");
}

// TagLib would copy ID3v1 values into ID3v2 fields left empty; a cleared title must stay
// cleared.
TEST(EditableMetadata, Mp3ClearedFieldDoesNotComeBackFromId3v1)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "v1.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    {
        TagLib::MPEG::File f(path.c_str(), false);
        f.ID3v1Tag(true)->setTitle("Old v1 title");
        f.ID3v1Tag(true)->setArtist("Old v1 artist");
        f.ID3v2Tag(true)->setTitle("Title");
        // DoNotDuplicate keeps this setup save from copying values between the two tags. The file
        // thus starts with an artist in ID3v1 only, the case where a copy on the next save would
        // show.
        ASSERT_TRUE(f.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v3,
                           TagLib::File::DoNotDuplicate));
    }
    EditableMetadata m;
    metadata::write_editable_metadata(path, m, false, std::set<std::string>{"title", "artist"});
    // Shows that "Old v1 artist" returns neither through the writer nor through the reader.
    EXPECT_EQ(metadata::read_editable_metadata(path).artist, "");
    TagLib::MPEG::File f(path.c_str(), false);
    // The frames are inspected directly because an empty title would be masked by the reader's
    // file name fallback.
    EXPECT_TRUE(f.ID3v2Tag()->frameList("TIT2").isEmpty());
    EXPECT_TRUE(f.ID3v2Tag()->frameList("TPE1").isEmpty());
}

// Other programs' DESCRIPTION and VERSION fields are theirs: clearing our COMMENT and
// REMIXER leaves them, and the reader then shows them through its fallbacks.
TEST(EditableMetadata, VorbisClearedFieldKeepsOtherProgramsAliases)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "v.ogg", "-c:a libvorbis -q:a 2", 0.5);
    {
        TagLib::Ogg::Vorbis::File f(path.c_str(), false);
        auto* x = f.tag();
        x->addField("title", "lower");
        // TagLib upper-cases field names, and false means append rather than replace, so TITLE now
        // holds two values, "lower" and "upper".
        x->addField("TITLE", "upper", false);
        x->addField("DESCRIPTION", "old description");
        x->addField("VERSION", "old version");
        x->addField("METADATA_BLOCK_PICTURE", "!!not base64!!");
        ASSERT_TRUE(f.save());
    }
    const auto before = metadata::read_editable_metadata(path);
    EXPECT_EQ(before.remixer, "old version");  // no REMIXER: its alias VERSION
    EXPECT_EQ(before.comment, "old description");
    EXPECT_FALSE(before.cover_data.has_value());  // bad Base64: no cover, no failure

    EditableMetadata m;
    m.title = "New";
    // Title has a new value while comment and remixer are selected but empty, so one call covers
    // both replacing and clearing.
    metadata::write_editable_metadata(path, m, false, std::set<std::string>{"title", "comment", "remixer"});
    const auto after = metadata::read_editable_metadata(path);
    EXPECT_EQ(after.title, "New");
    EXPECT_EQ(after.comment, "old description");
    EXPECT_EQ(after.remixer, "old version");
    // Opened with TagLib because the aliases make the reader return text even when COMMENT and
    // REMIXER are absent.
    TagLib::Ogg::Vorbis::File f(path.c_str(), false);
    // Writing a title replaces the whole list: the two earlier values become one.
    EXPECT_EQ(f.tag()->fieldListMap()["TITLE"].size(), 1u);
    EXPECT_FALSE(f.tag()->contains("COMMENT"));
    EXPECT_FALSE(f.tag()->contains("REMIXER"));
}

TEST(EditableMetadata, OggPictureIsAFlacPictureBlock)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "p.opus", "-c:a libopus -b:a 32k -ar 48000", 0.5);
    EditableMetadata m;
    m.cover_data = JPEG_BYTES;  // MIME left empty: written as JPEG
    // The cover does not depend on the field set: an empty set with cover_changed true writes the
    // picture alone.
    metadata::write_editable_metadata(path, m, true, std::set<std::string>{});
    const auto back = metadata::read_editable_metadata(path);
    EXPECT_EQ(back.cover_data, JPEG_BYTES);
    EXPECT_EQ(back.cover_mime, "image/jpeg");
}

TEST(EditableMetadata, Mp4TrackNumbers)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "t.m4a", "-c:a aac -b:a 64k", 0.5);
    // The cases overwrite one another in the same file. "Side A" has no number and must read back
    // as "", which also shows that the "0" written before it was removed. "07 / 09" is kept as the
    // numbers 7 and 9, so zeros and spaces are lost, and "0" stays distinct from no track number.
    for (const auto& [written, read] : std::vector<std::pair<std::string, std::string>>{
             {"3/12", "3/12"}, {" 7 ", "7"}, {"0", "0"}, {"Side A", ""}, {"07 / 09", "7/9"}}) {
        SCOPED_TRACE(written);
        EditableMetadata m;
        m.track_number = written;
        metadata::write_editable_metadata(path, m, false, std::set<std::string>{"track_number"});
        EXPECT_EQ(metadata::read_editable_metadata(path).track_number, read);
    }
    EditableMetadata huge;
    huge.track_number = "70000";
    // 70000 does not fit in 16 bits, whose largest value is 65535. The test asks for some
    // ValueError without fixing its wording.
    EXPECT_NE(message_of<errors::ValueError>(
                  [&] { metadata::write_editable_metadata(path, huge, false, std::set<std::string>{"track_number"}); }),
              "<no error>");
}

TEST(EditableMetadata, ReaderRefusals)
{
    QTemporaryDir dir;
    const std::string notes = dir.filePath("notes.txt").toStdString();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the reader looks.
    std::ofstream(notes) << "text";
    const std::string bare = dir.filePath("plain").toStdString();
    std::ofstream(bare) << "text";
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::read_editable_metadata(notes); }),
              "Không đọc được metadata của .txt.");
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::read_editable_metadata(bare); }),
              "Không đọc được metadata của file này.");
    // The suffix is supported here, so the missing file is what gets reported, as a RuntimeError
    // carrying the bare file name without its folder.
    EXPECT_EQ(message_of<errors::RuntimeError>([&] { metadata::read_editable_metadata(dir.filePath("x.mp3").toStdString()); }),
              "Không tìm thấy file: x.mp3");
    // a.wma was never created, yet the message is about the suffix: the writer checks the format
    // before it looks for the file.
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_editable_metadata(dir.filePath("a.wma").toStdString(), {}); }),
              "Chưa hỗ trợ sửa metadata cho .wma.");
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_editable_metadata(bare, {}); }),
              "Chưa hỗ trợ sửa metadata cho file này.");
}

TEST(MetadataPatch, ChangesOnlyTheGivenFieldsAndLeavesNoCopy)
{
    QTemporaryDir dir;
    // The upper-case suffix checks that the format is recognised whatever the letter case.
    const std::string path = tag_fixtures::make_audio(dir.path(), "Song.FLAC", "-c:a flac", 0.5);
    metadata::write_editable_metadata(path, full_record(), true);
    ::chmod(path.c_str(), 0640);
    metadata::write_metadata_patch(path, {{"genre", "Techno"}, {"year", "1999"}});
    auto back = metadata::read_editable_metadata(path);
    EXPECT_EQ(back.genre, "Techno");
    EXPECT_EQ(back.year, "1999");
    EXPECT_EQ(back.artist, "Nghệ Sĩ");
    EXPECT_EQ(back.cover_data, PNG_BYTES);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The patched copy takes the place of the original, so the permissions set before the patch
    // have to be carried over to it.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(temp_copies(dir.path()).empty());

    // An empty field map with a cover is still a real change: only the picture is replaced, and
    // genre keeps "Techno" from the patch before.
    metadata::write_metadata_patch(path, {}, std::optional<Bytes>{JPEG_BYTES}, "image/jpeg");
    back = metadata::read_editable_metadata(path);
    EXPECT_EQ(back.cover_data, JPEG_BYTES);
    EXPECT_EQ(back.genre, "Techno");
    // Passing an empty optional removes the cover, while leaving the argument out, as in the first
    // patch above, keeps it.
    metadata::write_metadata_patch(path, {}, std::optional<Bytes>{});
    EXPECT_FALSE(metadata::read_editable_metadata(path).cover_data.has_value());
    EXPECT_TRUE(tag_fixtures::decodes(path));
}

TEST(MetadataPatch, RefusalsBeforeAnyFileAccess)
{
    QTemporaryDir dir;
    const std::string missing = dir.filePath("missing.wma").toStdString();
    // With no fields and no cover there is nothing to do, so neither the unsupported suffix nor
    // the missing file is reported.
    EXPECT_NO_THROW(metadata::write_metadata_patch(missing, {}));
    // The patch accepts fewer fields than the full editor: label can be written by
    // write_editable_metadata but is refused here.
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_metadata_patch(missing, {{"label", "x"}}); }),
              "Trường metadata không được hỗ trợ: label");
    // All refused names appear in one message in alphabetical order, although track_number was
    // given first.
    EXPECT_EQ(message_of<errors::ValueError>(
                  [&] { metadata::write_metadata_patch(missing, {{"track_number", "1"}, {"album_artist", "x"}}); }),
              "Trường metadata không được hỗ trợ: album_artist, track_number");
    // title is accepted, so the next check speaks: field names first, then the suffix, and only
    // then the file.
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_metadata_patch(missing, {{"title", "x"}}); }),
              "Chưa hỗ trợ sửa metadata cho .wma.");
}

// A file whose content does not match its suffix fails inside the patch: the original
// stays byte for byte and no temporary copy is left.
TEST(MetadataPatch, FailureMidPatchLeavesOriginalIntact)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("broken.flac").toStdString();
    std::ofstream(path) << "RIFF but really nothing useful";
    const QByteArray before = bytes_of(path);
    const std::string message =
        message_of<errors::RuntimeError>([&] { metadata::write_metadata_patch(path, {{"title", "x"}}); });
    // Only the file name is required in the message, since the rest may depend on where the
    // failure arises.
    EXPECT_NE(message.find("broken.flac"), std::string::npos) << message;
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

TEST(MetadataPatch, SymlinkTargetIsPatchedAndLinkKept)
{
    QTemporaryDir dir;
    const std::string real = tag_fixtures::make_audio(dir.path(), "real.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    const std::string link = dir.filePath("link.mp3").toStdString();
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The rename must land on the real file. Renaming over the link's own name would turn it into
    // a regular file and leave real.mp3 with its old tags.
    metadata::write_metadata_patch(link, {{"title", "Through link"}});
    struct stat st {};
    // lstat describes the link itself; stat would follow it and S_ISLNK could not be true.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(metadata::read_editable_metadata(real).title, "Through link");
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

// The patched copy replaces the name in one rename; another hard link of the old file
// keeps the old content (writing back into a shared inode could not be atomic).
TEST(MetadataPatch, HardLinkedNameIsReplacedOtherLinksKeepOldContent)
{
    QTemporaryDir dir;
    const std::string first = tag_fixtures::make_audio(dir.path(), "one.m4a", "-c:a aac -b:a 64k", 0.5);
    const std::string second = dir.filePath("two.m4a").toStdString();
    // From here both names share one inode with a link count of 2.
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    const QByteArray old_bytes = bytes_of(second);
    metadata::write_metadata_patch(first, {{"artist", "Shared"}});
    struct stat a {}, b {};
    ::stat(first.c_str(), &a);
    ::stat(second.c_str(), &b);
    // Different inodes with a link count of 1 each show that the first name moved to a new file,
    // while the second alone still holds the old one.
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 1u);
    EXPECT_EQ(b.st_nlink, 1u);
    EXPECT_EQ(metadata::read_editable_metadata(first).artist, "Shared");
    EXPECT_EQ(bytes_of(second), old_bytes);
    EXPECT_TRUE(tag_fixtures::decodes(first));
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

// Replacing a file needs only a writable folder, so the patch must check the file itself:
// a read-only file in a folder anyone may write stays as it is.
TEST(MetadataPatch, RefusesAFileTheUserCannotWrite)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "ro.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    ::chmod(dir.path().toLocal8Bit().constData(), 0777);
    ::chmod(path.c_str(), 0444);
    const QByteArray before = bytes_of(path);
    // Only a RuntimeError counts as a refusal; any other exception passes through and is not
    // mistaken for one.
    const auto attempt = [&]() -> bool {  // true when refused
        try {
            metadata::write_metadata_patch(path, {{"title", "x"}});
        } catch (const errors::RuntimeError&) {
            return true;
        }
        return false;
    };
    if (::geteuid() == 0) {
        // root may write anything: try as an ordinary user in a child process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on each path, so it runs no destructors: QTemporaryDir
        // would otherwise delete the folder the parent still checks. Exit code 0 means refused, 1
        // means the write went through and 3 means the user could not be switched.
        if (child == 0) {
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(attempt() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_TRUE(attempt());
    }
    // Checked in the parent for both branches: a refusal alone is not enough, the content must be
    // unchanged too.
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

}  // namespace
