// Writing the editable tags and the cover: the per-family writers, and the full write and
// the patch, both made on a verified temporary copy that then replaces the file.

#include "tags/metadata.h"


#include <algorithm>
#include <climits>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <QRegularExpression>

#include "base/errors.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

// Marks the comment frames this writer owns. write_id3_metadata finds its earlier frames by this
// exact text, so after a change here the frames already in users' files would no longer match and
// would stay beside the new one.
const char* const OWN_COMMENT_DESCRIPTION = "PellarinComment";
// trkn stores number and total as 16-bit fields.
constexpr int MAX_MP4_TRACK_FIELD = 65535;

using FieldSet = std::set<std::string>;

// A field outside the set is left as it stands in the file; a field inside it with an empty value
// is removed. The writers below depend on this difference.
bool selected(const FieldSet& fields, const char* name) { return fields.count(name) != 0; }

// Joins the field names in the writers' tables to the record's members. A name without a branch
// here yields an empty string, which the writers take as a request to remove the tag, so a new
// table row needs a branch here as well.
std::string field_value(const EditableMetadata& m, std::string_view name)
{
    if (name == "title") return m.title;
    if (name == "artist") return m.artist;
    if (name == "remixer") return m.remixer;
    if (name == "album") return m.album;
    if (name == "album_artist") return m.album_artist;
    if (name == "genre") return m.genre;
    if (name == "label") return m.label;
    if (name == "comment") return m.comment;
    if (name == "year") return m.year;
    if (name == "track_number") return m.track_number;
    return {};
}

std::string cover_mime_or_jpeg(const EditableMetadata& m) { return m.cover_mime.empty() ? "image/jpeg" : m.cover_mime; }

// False both when no cover is held and when the held one has zero bytes. With cover_changed set,
// either case means that the old cover is removed and none is added.
bool has_cover(const EditableMetadata& m) { return m.cover_data && !m.cover_data->empty(); }

// ByteVector copies the bytes, so the result does not depend on how long the record lives.
TagLib::ByteVector to_vector(const Bytes& b)
{
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned int>(b.size()));
}

// ---- ID3

void replace_id3_text(TagLib::ID3v2::Tag& tag, const char* frame_id, const std::string& value)
{
    // Removing comes before the empty check, so a blank or all-space value clears the frame, and a
    // new value never ends up next to an old one.
    tag.removeFrames(frame_id);
    const std::string text = _trim(value);
    if (text.empty()) return;
    // UTF8 keeps letters outside Latin-1 intact. addFrame takes ownership of the frame, so it must
    // not be deleted here.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(frame_id), TagLib::String::UTF8);
    frame->setText(tl(text));
    tag.addFrame(frame);
}

// Changes only the tag in memory; write_in_place saves it afterwards. Text frames follow the
// selected fields, while the cover follows cover_changed alone, so either can be written without
// the other.
void write_id3_metadata(TagLib::ID3v2::Tag& tag, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    static constexpr std::pair<const char*, const char*> TEXT_FRAMES[] = {
        {"TIT2", "title"},  {"TPE1", "artist"}, {"TPE4", "remixer"}, {"TALB", "album"},        {"TPE2", "album_artist"},
        {"TCON", "genre"},  {"TPUB", "label"},  {"TDRC", "year"},    {"TRCK", "track_number"},
    };
    for (const auto& [id, name] : TEXT_FRAMES)
        if (selected(fields, name)) replace_id3_text(tag, id, field_value(m, name));

    if (selected(fields, "comment")) {
        // Drop only our own comment frames (any language); the energy comment and other
        // programs' comments stay in their order.
        const TagLib::ID3v2::FrameList frames = tag.frameList("COMM");
        // Walks a copy of the list because removeFrame changes the tag's own list and deletes the
        // frame. Each frame is looked at before it is removed and not touched again.
        for (auto* frame : frames) {
            auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
            if (comment != nullptr && comment->description() == OWN_COMMENT_DESCRIPTION) tag.removeFrame(frame);
        }
        const std::string text = _trim(m.comment);
        if (!text.empty()) {
            auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
            frame->setLanguage("eng");
            frame->setDescription(OWN_COMMENT_DESCRIPTION);
            frame->setText(tl(text));
            tag.addFrame(frame);
        }
    }
    if (!cover_changed) return;
    // Drops every attached picture of whatever type, not just the front cover, so after a cover
    // change the file holds one picture or none.
    tag.removeFrames("APIC");
    if (!has_cover(m)) return;
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
    picture->setTextEncoding(TagLib::String::UTF8);
    picture->setMimeType(tl(cover_mime_or_jpeg(m)));
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setDescription("Cover");
    picture->setPicture(to_vector(*m.cover_data));
    tag.addFrame(picture);
}

// ---- MP4

void write_mp4_metadata(TagLib::MP4::Tag& tag, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    // Built on each call and not constexpr like the ID3 table, since TagLib::String is constructed
    // at run time. The track number is missing here because trkn holds a pair of integers and not
    // text; it is handled below.
    const std::pair<TagLib::String, const char*> text_atoms[] = {
        {latin1("\251nam"), "title"}, {latin1("\251ART"), "artist"}, {latin1("\251alb"), "album"},
        {"aART", "album_artist"},     {latin1("\251gen"), "genre"},  {latin1("\251cmt"), "comment"},
        {latin1("\251day"), "year"},
        // Freeform atoms: TagLib stores a string list under a "----" name as UTF-8 data.
        {"----:com.apple.iTunes:REMIXER", "remixer"}, {"----:com.apple.iTunes:LABEL", "label"},
    };
    for (const auto& [atom, name] : text_atoms) {
        if (!selected(fields, name)) continue;
        // Removed first, so a selected field with blank text ends up absent from the file instead
        // of stored as an empty atom.
        tag.removeItem(atom);
        const std::string text = _trim(field_value(m, name));
        if (!text.empty()) tag.setItem(atom, TagLib::MP4::Item(TagLib::StringList(tl(text))));
    }
    if (selected(fields, "track_number")) {
        const auto pair = _parse_track_number(m.track_number);
        // Checked before trkn is touched and before write_in_place reaches save(), so a refused
        // number saves nothing. Numbers too big for an int arrive here as INT_MAX and are refused
        // too: 70000 and 99999999999 both throw, 65535 passes.
        if (pair && (pair->first > MAX_MP4_TRACK_FIELD || pair->second > MAX_MP4_TRACK_FIELD))
            throw errors::ValueError("Số thứ tự bài quá lớn cho file MP4 (tối đa 65535): " + _trim(m.track_number));
        tag.removeItem("trkn");
        // A missing total is stored as 0: "7" becomes (7, 0) and "7/12" becomes (7, 12). A blank
        // value gives no pair, so the old item is just removed.
        if (pair) tag.setItem("trkn", TagLib::MP4::Item(pair->first, pair->second));
    }
    if (!cover_changed) return;
    tag.removeItem("covr");
    if (!has_cover(m)) return;
    // An empty mime counts as JPEG, the same default that cover_mime_or_jpeg gives the other
    // families.
    const auto format = m.cover_mime == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(format, to_vector(*m.cover_data)));
    tag.setItem("covr", TagLib::MP4::Item(covers));
}

// ---- Vorbis comments

void replace_mapping_text(TagLib::Ogg::XiphComment& comment, const char* key, const std::string& value)
{
    // Xiph comments compare names without regard to case (TagLib keeps them upper case).
    // Other programs' fields that the reader also accepts (DESCRIPTION, VERSION,
    // ORGANIZATION, ...) are theirs and stay.
    comment.removeFields(key);
    // The old fields are already gone at this point, so returning on empty text is what clears the
    // tag.
    const std::string text = _trim(value);
    if (text.empty()) return;
    comment.addField(key, tl(text), true);
}

// The caller must check has_cover first, since cover_data is dereferenced unchecked, and must hand
// the picture to addPicture, which takes ownership of it.
TagLib::FLAC::Picture* new_picture(const EditableMetadata& m)
{
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType(tl(cover_mime_or_jpeg(m)));
    picture->setDescription("Cover");
    picture->setData(to_vector(*m.cover_data));
    return picture;
}

// Serves FLAC and the other Xiph-tagged files. file.xiph must be set in both cases, because the
// text always goes there; file.flac decides only where the cover is kept.
void write_mapping_metadata(TagFile& file, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    static constexpr std::pair<const char*, const char*> FIELDS[] = {
        {"TITLE", "title"}, {"ARTIST", "artist"},   {"REMIXER", "remixer"}, {"ALBUM", "album"},
        {"ALBUMARTIST", "album_artist"}, {"GENRE", "genre"}, {"LABEL", "label"}, {"COMMENT", "comment"},
        {"DATE", "year"},   {"TRACKNUMBER", "track_number"},
    };
    for (const auto& [key, name] : FIELDS)
        if (selected(fields, name)) replace_mapping_text(*file.xiph, key, field_value(m, name));
    if (!cover_changed) return;
    if (file.flac != nullptr) {
        // FLAC holds its pictures in metadata blocks of the file itself, outside the comment, so
        // they are replaced through the file object.
        file.flac->removePictures();
        if (has_cover(m)) file.flac->addPicture(new_picture(m));
    } else {
        // TagLib renders the comment's pictures as Base64 METADATA_BLOCK_PICTURE fields.
        file.xiph->removeAllPictures();
        // Also clears any picture field still held as plain text, so that no old cover is left
        // beside the new one.
        file.xiph->removeFields("METADATA_BLOCK_PICTURE");
        if (has_cover(m)) file.xiph->addPicture(new_picture(m));
    }
}

std::string unsupported_message(const std::string& ext)
{
    return "Chưa hỗ trợ sửa metadata cho " + (ext.empty() ? std::string("file này") : ext) + ".";
}

// Decides by the extension alone, without opening the file. Both public writers call it before
// rewrite_through_copy, so an unsupported type ends before any copy is made.
Container container_or_throw(const std::string& path_for_name)
{
    const std::string ext = lower_extension(path_for_name);
    const auto kind = container_for_extension(ext);
    if (!kind) throw errors::ValueError(unsupported_message(ext));
    return *kind;
}

// Opens `path` as `kind`, runs the family's writer and saves.
void write_in_place(const std::string& path, Container kind, const EditableMetadata& m, bool cover_changed,
                    const FieldSet& fields, const std::string& shown_path, TagLib::IOStream* stream)
{
    // `path` is the working copy and shown_path the name the caller gave. Exactly one family
    // writer runs, and the last branch needs file.xiph. If a writer throws, save() is not reached.
    TagFile file = open_tag_file(path, kind, shown_path, stream);
    if (file.id3 != nullptr)
        write_id3_metadata(*file.id3, m, cover_changed, fields);
    else if (file.mp4 != nullptr)
        write_mp4_metadata(*file.mp4, m, cover_changed, fields);
    else
        write_mapping_metadata(file, m, cover_changed, fields);
    file.save();
}

}  // namespace

// Accepts "7", "7/12" and " 7 / 12 ", giving (7, 0), (7, 12) and (7, 12). Empty text, "7/", "-7"
// or "A7" do not match and give nullopt.
std::optional<std::pair<int, int>> _parse_track_number(const std::string& value)
{
    static const QRegularExpression re("\\A\\s*(\\d+)(?:\\s*/\\s*(\\d+))?\\s*\\z",
                                       QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(qs(value));
    if (!m.hasMatch()) return std::nullopt;
    // Digits of any script count; QChar::digitValue gives their decimal value.
    const auto number = [](const QString& digits) -> int {
        long long v = 0;
        for (const QChar c : digits) {
            // The limit is tested after each digit, so v is at most INT_MAX before the
            // multiplication and long long cannot overflow, however long the digit string is.
            v = v * 10 + c.digitValue();
            if (v > INT_MAX) return INT_MAX;
        }
        return static_cast<int>(v);
    };
    return std::pair<int, int>{number(m.captured(1)), m.captured(2).isEmpty() ? 0 : number(m.captured(2))};
}

void write_editable_metadata(const std::string& path, const EditableMetadata& metadata, bool cover_changed,
                             const std::optional<std::set<std::string>>& changed_fields)
{
    // Without changed_fields every editable text field is written, so empty members of the record
    // clear their tags. An empty set is different: it writes no text, only the cover if that
    // changed. Names the writers do not know have no effect here, whereas write_metadata_patch
    // rejects them.
    const Container kind = container_or_throw(path);
    FieldSet fields;
    if (changed_fields)
        fields = *changed_fields;
    else
        fields = FieldSet(EDITABLE_TEXT_FIELDS.begin(), EDITABLE_TEXT_FIELDS.end());
    // Only the fields the caller names are written, the title included: a title the user
    // typed equal to the file name is a title like any other.
    rewrite_through_copy(path, kind, [&](const std::string& copy, TagLib::IOStream* stream) {
        write_in_place(copy, kind, metadata, cover_changed, fields, path, stream);
    });
}

void write_metadata_patch(const std::string& path, const std::map<std::string, std::string>& changes,
                          const CoverArgument& cover_data, const std::string& cover_mime)
{
    // All unknown keys are gathered before throwing, so the message names them together, and the
    // file has not been touched yet.
    std::vector<std::string> unknown;
    for (const auto& [key, value] : changes)
        if (std::find(EDITABLE_METADATA_FIELDS.begin(), EDITABLE_METADATA_FIELDS.end(), key) ==
            EDITABLE_METADATA_FIELDS.end())
            unknown.push_back(key);
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());  // byte order of UTF-8 = code-point order
        std::string joined;
        for (const auto& k : unknown) joined += (joined.empty() ? "" : ", ") + k;
        throw errors::ValueError("Trường metadata không được hỗ trợ: " + joined);
    }
    // Three cases: NoCoverChange keeps the cover, an empty optional removes it, and bytes replace
    // it.
    const bool cover_changed = !std::holds_alternative<NoCoverChange>(cover_data);
    // An empty patch returns before the extension is checked, so it does not throw even for an
    // unsupported type.
    if (changes.empty() && !cover_changed) return;

    EditableMetadata record;
    FieldSet fields;
    // Only keys present in the patch enter `fields`, so the record's other, empty members are not
    // written. A key that is present with an empty value clears its tag. A newly allowed key needs
    // its own branch here, or its value would stay empty and the tag would be removed.
    for (const auto& [key, value] : changes) {
        fields.insert(key);
        if (key == "title") record.title = value;
        else if (key == "artist") record.artist = value;
        else if (key == "album") record.album = value;
        else if (key == "genre") record.genre = value;
        else if (key == "year") record.year = value;
        else if (key == "comment") record.comment = value;
    }
    if (cover_changed) record.cover_data = std::get<std::optional<Bytes>>(cover_data);
    record.cover_mime = cover_mime;
    const Container kind = container_or_throw(path);

    // Always through the copy: the patched file replaces the name in one step, and other
    // hard links keep the old content.
    rewrite_through_copy(
        path, kind,
        [&](const std::string& copy, TagLib::IOStream* stream) {
            write_in_place(copy, kind, record, cover_changed, fields, path, stream);
        },
        /*in_place_allowed=*/false);
}

}  // namespace metadata
