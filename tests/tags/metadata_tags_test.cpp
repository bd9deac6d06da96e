/*
 * Generates short audio files, writes analysis results and edited metadata into them, and checks
 * what the files hold afterwards. Most tests build a record with the helper below, pass it to the
 * write functions and read the same path back, so the file on disk is the state that links one
 * step to the next. Where the project's own reader is not enough, TagLib, ffprobe output or the
 * raw RIFF bytes are inspected instead. Files opened directly are scoped so that they are closed
 * before the next call works on that path. Refusals are checked by their message text.
 */
#include <gtest/gtest.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>

#include "base/errors.h"
#include "records/models.h"
#include "tag_fixtures.h"
#include "tags/metadata.h"

namespace {

using tag_fixtures::Container;

// Builds the record a finished analysis would leave, without running one. The default tempo of
// 127.6 is fractional on purpose: it must come back as 128, which shows the rounding. The key name
// is "A Minor" for any non-empty camelot value, so it matches "8A" but not, say, "12B"; tests
// using other keys should not check the name.
models::TrackResult analysed(const std::string& path, std::optional<double> bpm = 127.6, std::string camelot = "8A",
                             std::optional<int> energy = 7)
{
    models::TrackResult r{.path = path, .original_path = path};
    r.bpm = bpm;
    r.camelot = camelot;
    r.musical_key = camelot.empty() ? "" : "A Minor";
    r.energy = energy;
    return r;
}

using tag_fixtures::message_of;

// Carries no state of its own; each container from the fixtures arrives through GetParam().
class WriteTagsPerContainer : public ::testing::TestWithParam<Container> {};

// Every energy target: what we write reads back through our reader and, for the artist,
// through ffprobe; the audio still decodes afterwards.
TEST_P(WriteTagsPerContainer, EveryTargetRoundTrips)
{
    const Container& c = GetParam();
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), c, "track", 0.5);
    ASSERT_FALSE(path.empty());
    const bool mp4 = std::string(c.label) == "m4a";
    // All four targets go to the same file, so each pass also meets the energy left by the one
    // before. "artist" has to stay last, because the checks after the loop expect the energy there
    // and no label.
    for (const char* target : {"energy", "comment", "label", "artist"}) {
        SCOPED_TRACE(target);
        // A fresh record per pass, so the status check cannot succeed on a value left by the
        // previous write.
        auto record = analysed(path);
        metadata::write_tags(record, target, "numeric");
        EXPECT_EQ(record.status, "Da ghi tag");
        const auto back = metadata::read_existing_analysis(record.path);
        EXPECT_EQ(back.bpm, 128);
        // MP4 keeps the key and the plain energy in freeform atoms the read-back skips.
        if (!mp4) {
            ASSERT_TRUE(back.key.has_value());
            EXPECT_EQ(back.key->camelot, "8A");
            EXPECT_EQ(back.key->musical_key, "A Minor");
        }
        // For MP4 the check is skipped for the "energy" target alone; the comment, label and
        // artist targets must read back as 7 there too.
        if (!mp4 || std::string(target) != "energy") EXPECT_EQ(back.energy, 7);
    }
    const auto probed = tag_fixtures::probe_tags(path);
    // Containers expose the same field under different names, so the first name present wins. The
    // "<missing>" result makes an absent field show up as a readable mismatch instead of an
    // exception from at().
    const auto first_of = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (probed.count(n)) return probed.at(n);
        return std::string("<missing>");
    };
    EXPECT_EQ(first_of({"tkey", "initialkey"}), "8A");
    if (!mp4) EXPECT_EQ(first_of({"tbpm", "bpm"}), "128");  // ffprobe does not list MP4 tmpo
    EXPECT_EQ(probed.count("artist") ? probed.at("artist") : "", "Energy: 7");
    // The marked label of the earlier "label" write was ours and went with the move.
    EXPECT_EQ(probed.count("label") + probed.count("publisher"), 0u);
    EXPECT_TRUE(tag_fixtures::decodes(path));
}

// The container label becomes the end of the test name, so labels must be unique and limited to
// characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Containers, WriteTagsPerContainer, ::testing::ValuesIn(tag_fixtures::containers()),
                         [](const auto& info) { return std::string(info.param.label); });

// Looks at the ID3 frames themselves, since a round trip through our own reader would not show the
// tag version, the frame used or the exact text.
TEST(WriteTags, Id3FramesAndLetterFormat)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "a.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    // 126.5 is a tie: rounding to even gives 126, where rounding half up would give 127.
    auto record = analysed(path, 126.5, "12B", 7);
    metadata::write_tags(record, "energy", "letter");
    {
        // The inner scope closes this handle before the path is written again. The false argument
        // skips reading the audio properties, which are not needed here.
        TagLib::MPEG::File f(path.c_str(), false);
        ASSERT_TRUE(f.hasID3v2Tag());
        auto* tag = f.ID3v2Tag();
        EXPECT_EQ(tag->header()->majorVersion(), 3u);
        EXPECT_EQ(tag->frameList("TKEY").front()->toString().to8Bit(true), "12B");
        EXPECT_EQ(tag->frameList("TBPM").front()->toString().to8Bit(true), "126");  // half to even
        auto* energy = TagLib::ID3v2::UserTextIdentificationFrame::find(tag, "ENERGY");
        ASSERT_NE(energy, nullptr);
        // The field list of a user text frame starts with its description, so the value is taken
        // from the back.
        EXPECT_EQ(energy->fieldList().back().to8Bit(true), "AA");
    }
    // Moving the energy to the comment: the TXXX frame goes, a PellarinEnergy comment
    // appears, and another program's comment stays.
    {
        TagLib::MPEG::File f(path.c_str(), false);
        auto* other = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        other->setLanguage("eng");
        other->setText("from another player");
        // The tag takes ownership of the added frame, so it must not be deleted here.
        f.ID3v2Tag()->addFrame(other);
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
    }
    metadata::write_tags(record, "comment", "letter");
    TagLib::MPEG::File f(path.c_str(), false);
    auto* tag = f.ID3v2Tag();
    EXPECT_EQ(TagLib::ID3v2::UserTextIdentificationFrame::find(tag, "ENERGY"), nullptr);
    std::vector<std::pair<std::string, std::string>> comments;
    for (auto* frame : tag->frameList("COMM")) {
        auto* c = static_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        comments.emplace_back(c->description().to8Bit(true), c->text().to8Bit(true));
    }
    // The comparison covers order as well as content: the foreign comment with its empty
    // description comes first, ours second, and no third may exist.
    EXPECT_EQ(comments, (std::vector<std::pair<std::string, std::string>>{{"", "from another player"},
                                                                           {"PellarinEnergy", "Energy: AA"}}));
    EXPECT_EQ(metadata::read_existing_analysis(path).energy, 6);  // AA reads as its band's lowest score
}

// Shared fields are cleared only when they carry our marker.
TEST(WriteTags, SharedFieldsClearedOnlyWhenMarked)
{
    QTemporaryDir dir;
    struct Case {
        const char* label;
        const char* extension;
        const char* args;
    };
    for (const Case& c : {Case{"mp3", ".mp3", "-c:a libmp3lame -b:a 64k"}, Case{"flac", ".flac", "-c:a flac"},
                          Case{"m4a", ".m4a", "-c:a aac -b:a 64k"}}) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), QString("m") + c.extension, c.args, 0.5);
        auto record = analysed(path, 128.0, "8A", 5);
        // No format is passed, so this also checks that the default writes the number: "Energy:
        // 5", not letters.
        metadata::write_tags(record, "artist");
        EXPECT_EQ(metadata::read_editable_metadata(path).artist, "Energy: 5");
        // Target back to the energy field: the marked artist goes.
        metadata::write_tags(record, "energy");
        EXPECT_EQ(metadata::read_editable_metadata(path).artist, "");
        // An ordinary artist stays whatever the target.
        metadata::EditableMetadata m;
        m.artist = "Real Artist";
        metadata::write_editable_metadata(path, m, false, std::set<std::string>{"artist"});
        // The energy now goes to the label, so the artist field is no longer the target. Its text
        // lacks the "Energy:" marker and must therefore survive.
        metadata::write_tags(record, "label");
        const auto edited = metadata::read_editable_metadata(path);
        EXPECT_EQ(edited.artist, "Real Artist");
        EXPECT_EQ(edited.label, "Energy: 5");
    }
}

// A record without key, tempo or energy must not wipe what the file holds, and must not
// put "0" or a bare marker anywhere.
TEST(WriteTags, PlaceholderValuesLeaveExistingTags)
{
    QTemporaryDir dir;
    for (const Container& c : tag_fixtures::containers()) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), c, "placeholder", 0.5);
        auto full = analysed(path, 124.0, "5A", 8);
        metadata::write_tags(full, "artist");
        // Later results are compared with this snapshot and not with literals, so the same checks
        // serve containers whose key is not read back.
        const auto before = metadata::read_existing_analysis(path);
        const auto editable_before = metadata::read_editable_metadata(path);

        // A hand-set record may lack pieces: no tempo (0.0) here. Energy and key missing
        // are tried on a record that bypasses analyzed() by keeping bpm/camelot/energy set
        // in turn.
        auto no_bpm = analysed(path, 0.0, "5A", 8);
        // Called without the analyzed() guard used below: a tempo of 0.0 must not make the write
        // throw, and the stored 124 must remain.
        metadata::write_tags(no_bpm, "artist");
        EXPECT_EQ(metadata::read_existing_analysis(path).bpm, before.bpm);

        auto no_energy = analysed(path, 124.0, "5A", std::nullopt);
        // write_tags refuses a record that does not count as analysed, so the checks run only if a
        // record lacking energy passes that test.
        if (no_energy.analyzed()) {
            metadata::write_tags(no_energy, "artist");
            EXPECT_EQ(metadata::read_existing_analysis(path).energy, before.energy);
            // The energy lives in the artist text here, so the raw field is compared too; a bare
            // marker would show up in it.
            EXPECT_EQ(metadata::read_editable_metadata(path).artist, editable_before.artist);
        }
        auto no_key = analysed(path, 124.0, "", 8);
        if (no_key.analyzed()) {
            metadata::write_tags(no_key, "artist");
            EXPECT_EQ(metadata::read_existing_analysis(path).key, before.key);
        }
    }
}

// Most paths here are never created. Getting a message about the record, target or suffix, and not
// about a missing file, shows that those checks come first.
TEST(WriteTags, RefusalsComeBeforeTheFileIsTouched)
{
    QTemporaryDir dir;
    models::TrackResult bare{.path = dir.filePath("x.mp3").toStdString()};
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_tags(bare); }), "Bai nhac chua duoc phan tich.");
    EXPECT_EQ(bare.status, models::TrackResult{}.status);

    // The suffix is unsupported as well, yet the target message is expected, so the target is
    // validated before the suffix. "Energy" shows that the match is case-sensitive, and "" that an
    // empty target is not taken as the default.
    for (const char* target : {"Energy", ""}) {
        auto r = analysed(dir.filePath("x.wma").toStdString());
        EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_tags(r, target); }),
                  "Vị trí ghi Energy không hợp lệ.");
    }
    auto wma = analysed(dir.filePath("x.wma").toStdString());
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_tags(wma); }),
              "Chua ho tro ghi tag cho .wma; van co the doi ten va xuat ket qua.");
    // Without a suffix, its place in the message stays blank.
    auto none = analysed(dir.filePath("noext").toStdString());
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::write_tags(none); }),
              "Chua ho tro ghi tag cho ; van co the doi ten va xuat ket qua.");

    // Content that is not what the suffix says fails with a message naming the file.
    const std::string fake = dir.filePath("fake.flac").toStdString();
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // write_tags opens the file.
    std::ofstream(fake) << "definitely not flac";
    auto bad = analysed(fake);
    const std::string message = message_of<errors::RuntimeError>([&] { metadata::write_tags(bad); });
    EXPECT_NE(message.find("fake.flac"), std::string::npos) << message;
    // A failed write must leave the status as it was in a fresh record, or the track would look
    // tagged.
    EXPECT_EQ(bad.status, analysed(fake).status);
    // An .mp3 holding no MPEG audio and no tag is refused, and gets no tag.
    const std::string text_mp3 = dir.filePath("text.mp3").toStdString();
    std::ofstream(text_mp3) << std::string(2048, 'z');
    auto not_mp3 = analysed(text_mp3);
    EXPECT_NE(message_of<errors::RuntimeError>([&] { metadata::write_tags(not_mp3); }).find("text.mp3"), std::string::npos);
    // Still 2048 bytes, so no tag was put in front of or behind the text.
    EXPECT_EQ(QFileInfo(QString::fromStdString(text_mp3)).size(), 2048);
    auto missing = analysed(dir.filePath("gone.mp3").toStdString());
    // The file name alone appears in the message, without its directory.
    EXPECT_EQ(message_of<errors::RuntimeError>([&] { metadata::write_tags(missing); }), "Không tìm thấy file: gone.mp3");
}

TEST(WriteTags, UpperCaseSuffixIsWritten)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "LOUD.MP3", "-c:a libmp3lame -b:a 64k", 0.5);
    ASSERT_FALSE(path.empty());
    auto r = analysed(path);
    metadata::write_tags(r);
    EXPECT_EQ(metadata::read_existing_analysis(path).bpm, 128);
}

// Fills each container with analysis tags, a title and a cover first, so that there is something
// of each kind to remove.
TEST(RemoveAllTags, ClearsEveryContainerAndKeepsAudio)
{
    QTemporaryDir dir;
    for (const Container& c : tag_fixtures::containers()) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), c, "strip", 0.5);
        auto r = analysed(path);
        metadata::write_tags(r, "comment");
        metadata::EditableMetadata m;
        m.title = "Title";
        // Starts like a PNG but is no complete picture; the test asks only whether a cover is
        // still present after removal.
        m.cover_data = metadata::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
        m.cover_mime = "image/png";
        metadata::write_editable_metadata(path, m, true, std::set<std::string>{"title"});
        metadata::remove_all_tags(path);
        EXPECT_EQ(metadata::read_existing_analysis(path), metadata::ExistingAnalysis{});
        const auto after = metadata::read_editable_metadata(path);
        // With the title tag gone, the reader falls back to the file name without its suffix, so
        // "strip" and not "Title" is the sign of success.
        EXPECT_EQ(after.title, "strip");
        EXPECT_FALSE(after.cover_data.has_value());
        EXPECT_TRUE(tag_fixtures::decodes(path));
        metadata::remove_all_tags(path);  // nothing left: no change, no error
    }
}

// Both files exist and have content, so the refusal depends on their kind. A name without a suffix
// gets a wording of its own instead of an empty gap.
TEST(RemoveAllTags, UnknownKindNamesTheSuffix)
{
    QTemporaryDir dir;
    const std::string notes = dir.filePath("notes.txt").toStdString();
    std::ofstream(notes) << "hello";
    const std::string bare = dir.filePath("README").toStdString();
    std::ofstream(bare) << "hello";
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::remove_all_tags(notes); }),
              "Khong doc duoc metadata cua .txt.");
    EXPECT_EQ(message_of<errors::ValueError>([&] { metadata::remove_all_tags(bare); }),
              "Khong doc duoc metadata cua file nay.");
}

TEST(ReadExistingAnalysis, ValuesOutOfRangeOrBroken)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "r.mp3", "-c:a libmp3lame -b:a 64k", 0.5);
    // Replaces the four frames and returns what the reader makes of them. A null argument leaves
    // that frame out, and since old frames are removed first, no call sees values from an earlier
    // one.
    const auto with = [&](const char* tkey, const char* tbpm, const char* level, const char* artist) {
      {
        TagLib::MPEG::File f(path.c_str(), false);
        // Passing true creates the tag if the file has none, so the pointer can be used without a
        // check.
        auto* tag = f.ID3v2Tag(true);
        for (const char* id : {"TKEY", "TBPM", "TXXX", "TPE1"}) tag->removeFrames(id);
        const auto text = [&](const char* id, const char* value) {
            if (!value) return;
            auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
            frame->setText(TagLib::String(value, TagLib::String::UTF8));
            tag->addFrame(frame);
        };
        text("TKEY", tkey);
        text("TBPM", tbpm);
        text("TPE1", artist);
        if (level) {
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
            // A different description from the "ENERGY" frame that write_tags produces; the reader
            // has to accept this one too.
            frame->setDescription("EnergyLevel");
            frame->setText(level);
            tag->addFrame(frame);
        }
        f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3);
      }  // closed before reading: TagLib flushes on close
        return metadata::read_existing_analysis(path);
    };
    // A tempo of 300 is out of range and dropped.
    EXPECT_EQ(with("8A", "300", nullptr, nullptr).bpm, std::nullopt);
    // Text that is no number costs only the tempo; the key beside it is still returned.
    EXPECT_EQ(with("8A", "abc", nullptr, nullptr).key->camelot, "8A");
    EXPECT_EQ(with(nullptr, "127.6", nullptr, nullptr).bpm, 128);
    // Unlike "abc", "inf" empties the whole result, including the valid key "8A".
    EXPECT_EQ(with("8A", "inf", nullptr, nullptr), metadata::ExistingAnalysis{});
    EXPECT_FALSE(with("H", "128", nullptr, nullptr).key.has_value());
    // "E#" also discards everything, even the valid tempo of 128, whereas for "H" above only the
    // absence of the key is checked.
    EXPECT_EQ(with("E#", "128", nullptr, nullptr), metadata::ExistingAnalysis{});
    EXPECT_EQ(with(nullptr, nullptr, "AA", nullptr).energy, 6);
    EXPECT_EQ(with(nullptr, nullptr, nullptr, "Energy: 8").energy, 8);
    // A bare number in the artist field is not an energy; without the marker it may be part of a
    // name.
    EXPECT_EQ(with(nullptr, nullptr, nullptr, "8").energy, std::nullopt);
}

}  // namespace

namespace {

// The chunks of a RIFF file as (id, whole chunk bytes) in file order.
std::vector<std::pair<std::string, QByteArray>> riff_chunks(const QByteArray& bytes)
{
    std::vector<std::pair<std::string, QByteArray>> chunks;
    // Skips the RIFF id, the size field and the form type, four bytes each; the first chunk
    // follows.
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset + 4);
        // The size is little-endian. The top byte is widened before the shift, because a value of
        // 0x80 or more moved by 24 bits would not fit a 32-bit int.
        const qsizetype size = p[0] | (p[1] << 8) | (p[2] << 16) | (qsizetype{p[3]} << 24);
        // A chunk is its 8-byte header, its body and a pad byte if the body is odd: size 5 gives 8
        // + 5 + 1 = 14. The minimum cuts a truncated last chunk at the end of the file.
        const qsizetype length = std::min(8 + size + (size & 1), bytes.size() - offset);
        chunks.emplace_back(bytes.mid(offset, 4).toStdString(), bytes.mid(offset, length));
        offset += length;
    }
    return chunks;
}

// Returns an empty array if the file cannot be opened, which callers then see as a file without
// chunks.
QByteArray read_all(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// A WAV whose tag chunks stand before its audio (as other programs write them): a tag that
// grows keeps every other tag and the audio bytes, and ends up after the audio.
TEST(WriteTagsWave, TagChunksBeforeTheAudioEndUpAfterIt)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), "t.wav", "-c:a pcm_s16le", 1.0);
    ASSERT_FALSE(path.empty());
    // Stored first so that the file holds a title next to the analysis tags; the non-ASCII text
    // exercises the encoding as well.
    metadata::write_metadata_patch(path, {{"title", "Giữ lại"}});
    models::TrackResult first = analysed(path);
    metadata::write_tags(first);

    // Tags first: the header, then every tag chunk, then the others in their order.
    const QByteArray written = read_all(path);
    // The RIFF header can be copied unchanged because the chunks are only reordered, so the total
    // size it records stays right.
    QByteArray moved = written.left(12);
    QByteArray audio;
    for (const auto& [id, bytes] : riff_chunks(written))
        if (id == "ID3 " || id == "id3 " || id == "LIST") moved += bytes;
    for (const auto& [id, bytes] : riff_chunks(written))
        if (!(id == "ID3 " || id == "id3 " || id == "LIST")) {
            moved += bytes;
            // Keeps the whole chunk, header and padding included, for the byte comparison at the
            // end.
            if (id == "data") audio = bytes;
        }
    ASSERT_FALSE(audio.isEmpty());
    ASSERT_EQ(moved.size(), written.size());
    {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(moved), moved.size());
    }
    // Confirms the rearranged layout is really on disk; otherwise the rewrite below would start
    // from a tag already at the end.
    ASSERT_NE(riff_chunks(moved).back().first, "ID3 ");

    // A title far past the tag's padding: the tag grows, so the file is rewritten.
    const std::string title(6000, 'x');
    metadata::write_metadata_patch(path, {{"title", title}});
    EXPECT_EQ(metadata::read_editable_metadata(path).title, title);
    const metadata::ExistingAnalysis now = metadata::read_existing_analysis(path);
    // The patch names only the title, so tempo and energy must come through the rewrite untouched.
    EXPECT_EQ(now.bpm, 128);
    EXPECT_EQ(now.energy, 7);
    const auto chunks = riff_chunks(read_all(path));
    const auto data = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.first == "data"; });
    ASSERT_NE(data, chunks.end());
    EXPECT_EQ(data->second, audio);
    // The tag must have left the front of the file, not merely have been copied to the end.
    EXPECT_NE(chunks.front().first, "ID3 ");
    EXPECT_TRUE(tag_fixtures::decodes(path));
}
