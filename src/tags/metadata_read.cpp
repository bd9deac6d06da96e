// Reading the editable tags and the front cover of a file.

#include "tags/metadata.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/aifffile.h>
#include <taglib/xiphcomment.h>

#include "base/errors.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

// Must stay equal to the description the tag writer gives its energy COMM frame; read_id3 skips
// frames that carry it, so the energy marker does not show up as the user's comment.
const char* const ENERGY_COMMENT_DESCRIPTION = "PellarinEnergy";
const char* const OWN_COMMENT_DESCRIPTION = "PellarinComment";

// Builds the result from the whole byte range, so cover data no longer depends on the TagLib file,
// which is closed when read_editable_metadata returns.
Bytes to_bytes(const TagLib::ByteVector& v) { return Bytes(v.begin(), v.end()); }

std::string first_id3_text(TagLib::ID3v2::Tag& tag, const char* id)
{
    // Only the first frame with this id counts; an id the tag does not hold gives an empty string.
    const auto frames = tag.frameList(id);
    return frames.isEmpty() ? std::string() : frame_text(frames.front());
}

void read_id3(TagLib::ID3v2::Tag& tag, EditableMetadata& out)
{
    // Our own comment frame first: an ordinary comment of another program that happens to
    // come earlier in the tag must not hide what the user wrote here. Then any other
    // comment except the energy frame.
    const TagLib::ID3v2::CommentsFrame* own = nullptr;
    const TagLib::ID3v2::CommentsFrame* other = nullptr;
    for (auto* frame : tag.frameList("COMM")) {
        auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        // The cast gives null for a COMM frame that TagLib did not build as a CommentsFrame, and
        // such a frame is passed over.
        if (comment == nullptr || comment->description() == ENERGY_COMMENT_DESCRIPTION) continue;
        if (own == nullptr && comment->description() == OWN_COMMENT_DESCRIPTION) own = comment;
        // This may also pick up our own frame, which does no harm because own is preferred below.
        // With frames described "PellarinEnergy", "" and "PellarinComment" in that order, other is
        // the second, own is the third, and the third supplies the comment.
        if (other == nullptr) other = comment;
    }
    const std::string title = first_id3_text(tag, "TIT2");
    // The caller has already put the file name's stem in out.title, so a missing or empty title
    // keeps that fallback. The other fields have no fallback and are assigned as read.
    if (!title.empty()) out.title = title;
    out.artist = first_id3_text(tag, "TPE1");
    out.remixer = first_id3_text(tag, "TPE4");
    out.album = first_id3_text(tag, "TALB");
    out.album_artist = first_id3_text(tag, "TPE2");
    out.genre = first_id3_text(tag, "TCON");
    out.label = first_id3_text(tag, "TPUB");
    if (const auto* comment = own != nullptr ? own : other) out.comment = frame_text(comment);
    // TagLib converts the year frame of older ID3v2 versions to TDRC while parsing, so this one id
    // is enough.
    out.year = first_id3_text(tag, "TDRC");
    out.track_number = first_id3_text(tag, "TRCK");
    const auto pictures = tag.frameList("APIC");
    if (!pictures.isEmpty()) {
        // The first APIC frame is used whatever picture type it declares. If it cannot be cast,
        // both cover fields stay unset.
        if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.front())) {
            out.cover_data = to_bytes(picture->picture());
            out.cover_mime = picture->mimeType().isEmpty() ? "image/jpeg" : from_tl(picture->mimeType());
        }
    }
}

std::string mp4_text(const TagLib::MP4::Tag& tag, const TagLib::String& name)
{
    // The contains test turns an absent atom into an empty string, matching what first_id3_text
    // does for frames.
    return tag.contains(name) ? frame_text(tag.item(name)) : std::string();
}

void read_mp4(const TagLib::MP4::Tag& tag, EditableMetadata& out)
{
    const std::string title = mp4_text(tag, latin1("\251nam"));
    if (!title.empty()) out.title = title;
    out.artist = mp4_text(tag, latin1("\251ART"));
    out.remixer = mp4_text(tag, "----:com.apple.iTunes:REMIXER");
    out.album = mp4_text(tag, latin1("\251alb"));
    out.album_artist = mp4_text(tag, "aART");
    out.genre = mp4_text(tag, latin1("\251gen"));
    out.label = mp4_text(tag, "----:com.apple.iTunes:LABEL");
    out.comment = mp4_text(tag, latin1("\251cmt"));
    out.year = mp4_text(tag, latin1("\251day"));
    if (tag.contains("trkn")) {
        // The pair is track number and total, where a total of 0 means none was given: (3, 12)
        // becomes "3/12" and (3, 0) becomes "3".
        const auto pair = tag.item("trkn").toIntPair();
        out.track_number = pair.second != 0 ? std::to_string(pair.first) + "/" + std::to_string(pair.second)
                                            : std::to_string(pair.first);
    }
    if (tag.contains("covr")) {
        const auto covers = tag.item("covr").toCoverArtList();
        if (!covers.isEmpty()) {
            out.cover_data = to_bytes(covers.front().data());
            // Every format other than PNG is reported as JPEG.
            out.cover_mime = covers.front().format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg";
        }
    }
}

// The first name present wins, even when its text is empty.
std::string mapping_text(const TagLib::PropertyMap& fields, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        // PropertyMap and Xiph comments keep names in upper case.
        const auto it = fields.find(tl(upper(name)));
        if (it != fields.end()) return frame_text(it->second);
    }
    return {};
}

TagLib::PropertyMap xiph_fields(const TagLib::Ogg::XiphComment& xiph)
{
    // Rebuilding the fields as a PropertyMap lets read_mapping serve Xiph comments and TagLib's
    // generic property map alike. Embedded pictures are not among these fields and go through
    // take_picture.
    TagLib::PropertyMap map;
    for (const auto& [name, values] : xiph.fieldListMap()) map.insert(name.upper(), values);
    return map;
}

void read_mapping(const TagLib::PropertyMap& fields, EditableMetadata& out)
{
    const std::string title = mapping_text(fields, {"TITLE"});
    if (!title.empty()) out.title = title;
    out.artist = mapping_text(fields, {"ARTIST"});
    out.remixer = mapping_text(fields, {"REMIXER", "VERSION"});
    out.album = mapping_text(fields, {"ALBUM"});
    out.album_artist = mapping_text(fields, {"ALBUMARTIST", "ALBUM ARTIST"});
    out.genre = mapping_text(fields, {"GENRE"});
    out.label = mapping_text(fields, {"LABEL", "ORGANIZATION", "PUBLISHER"});
    out.comment = mapping_text(fields, {"COMMENT", "DESCRIPTION"});
    out.year = mapping_text(fields, {"DATE", "YEAR"});
    out.track_number = mapping_text(fields, {"TRACKNUMBER", "TRACK"});
}

void take_picture(const TagLib::List<TagLib::FLAC::Picture*>& pictures, EditableMetadata& out)
{
    // An empty list leaves the cover as it was. The Picture objects belong to the file or comment,
    // so only their content is taken over.
    if (pictures.isEmpty()) return;
    const TagLib::FLAC::Picture* picture = pictures.front();
    out.cover_data = to_bytes(picture->data());
    out.cover_mime = picture->mimeType().isEmpty() ? "image/jpeg" : from_tl(picture->mimeType());
}

}  // namespace

EditableMetadata read_editable_metadata(const std::string& path)
{
    // ref owns the File and, through it, the tags and pictures used below, so it has to live until
    // out is filled.
    const auto ref = open_detected(path);
    // This also covers the empty FileRef that open_detected returns for bytes with neither an
    // ID3v2 tag nor an MPEG frame.
    if (ref->isNull()) {
        const std::string ext = raw_extension(path);
        throw errors::ValueError("Không đọc được metadata của " + (ext.empty() ? std::string("file này") : ext) + ".");
    }
    EditableMetadata out;
    // Set before any reader runs, because the readers replace the title only with a non-empty one.
    out.title = split_name(file_name_of(path)).stem;
    TagLib::File* file = ref->file();

    // The branch follows the class TagLib chose, not the extension. For MPEG, WAVE and AIFF only
    // an ID3v2 tag is read; without one, the title from the file name is all that is filled in.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        if (mpeg->hasID3v2Tag()) read_id3(*mpeg->ID3v2Tag(), out);
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        if (wav->hasID3v2Tag()) read_id3(*wav->ID3v2Tag(), out);
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        if (aiff->hasID3v2Tag()) read_id3(*aiff->tag(), out);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (mp4->hasMP4Tag()) read_mp4(*mp4->tag(), out);
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // Text comes from the Xiph comment, but the cover is looked for first in FLAC's own
        // picture blocks and only then among the pictures inside the comment.
        if (flac->hasXiphComment()) read_mapping(xiph_fields(*flac->xiphComment()), out);
        // TagLib decodes METADATA_BLOCK_PICTURE fields into the comment's picture list
        // (and drops ones that are not valid Base64 or no valid picture block).
        if (!flac->pictureList().isEmpty())
            take_picture(flac->pictureList(), out);
        else if (flac->hasXiphComment())
            take_picture(flac->xiphComment()->pictureList(), out);
    } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
        // Matching on the tag type rather than the file class lets all Ogg codecs that carry a
        // Xiph comment share this branch.
        read_mapping(xiph_fields(*xiph), out);
        take_picture(xiph->pictureList(), out);
    } else {
        // Any other format goes through TagLib's generic property map, which yields text fields
        // but no cover here.
        read_mapping(file->properties(), out);
    }
    return out;
}

}  // namespace metadata
