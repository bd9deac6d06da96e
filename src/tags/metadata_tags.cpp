// Analysis tags: key, BPM and energy written into the file, read back, and removal of
// every tag of a file.

#include "tags/metadata.h"

#include <algorithm>
#include <cmath>

#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include "base/errors.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "records/models.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

// Tempos outside this range in someone else's tag are taken for noise, not a BPM.
constexpr int MIN_READ_BPM = 40;
// Both limits are inclusive and are compared after half-even rounding, so 39.5 is read as 40 and
// 260.5 as 260, and both are accepted.
constexpr int MAX_READ_BPM = 260;

// Identifies our own energy comment for replacing it and reading it back. read_id3 in
// metadata_read.cpp skips frames with the same description, so the two constants have to change
// together.
const char* const ENERGY_COMMENT_DESCRIPTION = "PellarinEnergy";
const char* const FREEFORM_KEY = "----:com.apple.iTunes:initialkey";
const char* const FREEFORM_ENERGY = "----:com.apple.iTunes:ENERGY";
// The label atom is shared with ordinary metadata: read_mp4 reads the same name as the label. It
// is therefore cleared only when its text carries the energy marker.
const char* const FREEFORM_LABEL = "----:com.apple.iTunes:LABEL";

bool is_energy_target(const std::string& target)
{
    // The comparison is exact, letter case included. write_tags relies on this check, because the
    // ID3 and MP4 writers treat whatever is not "comment", "artist" or "label" as the dedicated
    // energy field.
    return std::find(ENERGY_TARGETS.begin(), ENERGY_TARGETS.end(), target) != ENERGY_TARGETS.end();
}

// Insisting on the marker keeps ordinary text in shared fields, such as a real artist name, from
// being taken for an energy and deleted by the writers.
bool marked_energy(const std::string& text) { return _parse_energy_text(text, /*require_marker=*/true).has_value(); }

TagLib::ID3v2::TextIdentificationFrame* new_text_frame(const char* id, const std::string& text)
{
    // The frame is handed out as a raw pointer and Tag::addFrame takes ownership, so a caller has
    // to pass it to a tag and must not delete it.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id), TagLib::String::UTF8);
    frame->setText(tl(text));
    return frame;
}

void remove_user_text_frames(TagLib::ID3v2::Tag& tag, const TagLib::String& description)
{
    // removeFrame edits the tag's own frame lists and deletes the frame. The loop walks a separate
    // list object, which TagLib's copy-on-write lists leave unchanged by those edits.
    const TagLib::ID3v2::FrameList frames = tag.frameList("TXXX");
    for (auto* frame : frames) {
        auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        // The description has to match exactly, letter case included, which is why the caller
        // names each spelling it wants gone.
        if (user != nullptr && user->description() == description) tag.removeFrame(frame);
    }
}

// A null language matches every language. With "eng", a comment of the same description in another
// language stays in the tag.
void remove_comment_frames(TagLib::ID3v2::Tag& tag, const TagLib::String& description, const char* language)
{
    const TagLib::ID3v2::FrameList frames = tag.frameList("COMM");
    for (auto* frame : frames) {
        auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment == nullptr || comment->description() != description) continue;
        if (language != nullptr && comment->language() != TagLib::ByteVector(language)) continue;
        tag.removeFrame(frame);
    }
}

// What write_tags has to write; an item without a value is left as the file has it.
struct AnalysisTexts {
    std::optional<std::string> key;     // Camelot code
    std::optional<std::string> bpm;     // whole-number text
    // Set together with bpm or not at all, so the text and the number describe the same rounded
    // tempo.
    std::optional<int> bpm_number;      // for the MP4 tmpo atom
    std::optional<std::string> energy;  // plain energy text
    // Present exactly when energy is. The writers test only energy before they dereference marker,
    // so one must not be filled without the other.
    std::optional<std::string> marker;  // "Energy: …"
};

void write_id3_energy(TagLib::ID3v2::Tag& tag, const AnalysisTexts& t, const std::string& target)
{
    // addFrame appends instead of replacing, so the old frames have to go first or the tag would
    // end up with two keys. The same holds for the tempo.
    if (t.key) tag.removeFrames("TKEY");
    if (t.bpm) tag.removeFrames("TBPM");
    // Energy is cleared from every place an earlier write may have used, not just the current
    // target. If the last write went to "artist" and this one goes to "comment", the marked TPE1
    // is dropped here, so the old value cannot linger beside the new one.
    if (t.energy) {
        remove_user_text_frames(tag, "ENERGY");
        remove_user_text_frames(tag, "EnergyLevel");
        remove_comment_frames(tag, ENERGY_COMMENT_DESCRIPTION, "eng");
        // Shared frames are ours only when the first of them carries the marker.
        for (const char* id : {"TPE1", "TPUB"}) {
            // The list is held by value because removeFrames changes the tag's own list for this
            // id.
            const TagLib::ID3v2::FrameList frames = tag.frameList(id);
            if (!frames.isEmpty() && marked_energy(frame_text(frames.front()))) tag.removeFrames(id);
        }
    }
    if (t.key) tag.addFrame(new_text_frame("TKEY", *t.key));
    if (t.bpm) tag.addFrame(new_text_frame("TBPM", *t.bpm));
    if (!t.energy) return;
    if (target == "comment") {
        auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        // Language and description have to match what remove_comment_frames is given above and
        // what read_existing_analysis looks for, or the next write would add a second energy
        // comment.
        frame->setLanguage("eng");
        frame->setDescription(ENERGY_COMMENT_DESCRIPTION);
        frame->setText(tl(*t.marker));
        tag.addFrame(frame);
    } else if (target == "artist" || target == "label") {
        const char* id = target == "artist" ? "TPE1" : "TPUB";
        // With these targets the marker takes the place of the whole artist or publisher value,
        // including one that was no marker and so survived the cleanup above.
        tag.removeFrames(id);
        tag.addFrame(new_text_frame(id, *t.marker));
    } else {
        // The dedicated field holds the plain energy text without a marker, since its description
        // already says what it is.
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
        frame->setDescription("ENERGY");
        frame->setText(tl(*t.energy));
        tag.addFrame(frame);
    }
}

void write_mapping_energy(TagLib::Ogg::XiphComment& comment, const AnalysisTexts& t, const std::string& target)
{
    // The last argument makes addField replace all values stored under the name, so no separate
    // removal is needed for key and tempo.
    if (t.key) comment.addField("INITIALKEY", tl(*t.key), true);
    if (t.bpm) comment.addField("BPM", tl(*t.bpm), true);
    if (!t.energy) return;
    comment.removeFields("ENERGY");
    // A copy of the map, because removeFields changes the comment's own map while the iterator
    // found here is still in use.
    const TagLib::Ogg::FieldListMap fields = comment.fieldListMap();
    for (const char* name : {"COMMENT", "ARTIST", "LABEL"}) {
        const auto it = fields.find(name);
        if (it != fields.end() && !it->second.isEmpty() && marked_energy(frame_text(it->second)))
            comment.removeFields(name);
    }
    const char* field = target == "comment" ? "COMMENT" : target == "artist" ? "ARTIST" : target == "label" ? "LABEL" : "ENERGY";
    // Shared fields receive the marker so that a later write or read can tell our value from
    // ordinary text, while ENERGY receives the plain text. The replacing flag drops whatever the
    // chosen field held before.
    comment.addField(field, tl(target == "energy" ? *t.energy : *t.marker), true);
}

TagLib::MP4::Item freeform(const std::string& text) { return TagLib::MP4::Item(TagLib::StringList(tl(text))); }

void write_mp4_energy(TagLib::MP4::Tag& tag, const AnalysisTexts& t, const std::string& target)
{
    // tmpo stores an integer, so the rounded number is used instead of the text; a tempo of 127.6
    // is stored as 128.
    if (t.bpm_number) tag.setItem("tmpo", TagLib::MP4::Item(*t.bpm_number));
    if (t.key) tag.setItem(FREEFORM_KEY, freeform(*t.key));
    if (!t.energy) return;
    tag.removeItem(FREEFORM_ENERGY);
    // The same three shared places as in the other writers. A marker left by an earlier target is
    // removed before the new target is written, and unmarked text stays unless its own atom is the
    // target.
    for (const TagLib::String& name : {latin1("\251cmt"), latin1("\251ART"), latin1(FREEFORM_LABEL)}) {
        if (tag.contains(name) && marked_energy(frame_text(tag.item(name)))) tag.removeItem(name);
    }
    if (target == "comment")
        tag.setItem(latin1("\251cmt"), TagLib::MP4::Item(TagLib::StringList(tl(*t.marker))));
    else if (target == "artist")
        tag.setItem(latin1("\251ART"), TagLib::MP4::Item(TagLib::StringList(tl(*t.marker))));
    else if (target == "label")
        tag.setItem(FREEFORM_LABEL, freeform(*t.marker));
    else
        tag.setItem(FREEFORM_ENERGY, freeform(*t.energy));
}

std::string no_kind_message(const std::string& path)
{
    const std::string ext = raw_extension(path);
    return "Khong doc duoc metadata cua " + (ext.empty() ? std::string("file nay") : ext) + ".";
}

// One map from every lower-cased field or atom name to its first text.
std::map<std::string, std::vector<std::string>> lowered_fields(const TagLib::FileRef& ref)
{
    // Lower-casing the names makes later lookups independent of how a tagging program spelled
    // them. Each name keeps its whole list of trimmed texts, in file order.
    std::map<std::string, std::vector<std::string>> map;
    TagLib::Ogg::XiphComment* xiph = nullptr;
    // Passing false avoids creating a comment. A FLAC file without one leaves xiph null, fails the
    // MP4 cast below as well, and so yields an empty map.
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(ref.file()))
        xiph = flac->xiphComment(false);
    else if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(ref.file()))
        xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ogg->tag());
    if (xiph != nullptr) {
        for (const auto& [name, values] : xiph->fieldListMap()) {
            std::vector<std::string> texts;
            for (const auto& v : values) texts.push_back(_trim(from_tl(v)));
            map[lower(from_tl(name))] = texts;
        }
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
        if (mp4->tag() != nullptr) {
            for (const auto& [name, item] : mp4->tag()->itemMap()) {
                const std::string key = lower(from_tl(name));
                std::vector<std::string> texts;
                if (key == "tmpo") {
                    // The tempo atom holds an integer and has no string list, so it is turned into
                    // text here; 128 becomes "128" and can be parsed like a tempo from any other
                    // format.
                    texts.push_back(std::to_string(item.toInt()));
                } else {
                    for (const auto& v : item.toStringList()) texts.push_back(_trim(from_tl(v)));
                }
                // An item without text is stored with an empty list, so readers of the map have to
                // check for that before taking the first element.
                map[key] = texts;
            }
        }
    }
    return map;
}

TagLib::ID3v2::Tag* id3_tag_of(TagLib::File* file)
{
    // The has test is what turns a missing tag into null: for WAVE and AIFF files TagLib returns
    // an empty tag object even when the file holds none.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) return mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr;
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr;
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return aiff->hasID3v2Tag() ? aiff->tag() : nullptr;
    return nullptr;
}

bool is_id3_container(TagLib::File* file)
{
    // Needed beside id3_tag_of, whose null can mean either another container or an ID3 container
    // without a tag.
    return dynamic_cast<TagLib::MPEG::File*>(file) != nullptr || dynamic_cast<TagLib::RIFF::WAV::File*>(file) != nullptr ||
           dynamic_cast<TagLib::RIFF::AIFF::File*>(file) != nullptr;
}

}  // namespace

void write_tags(models::TrackResult& result, const std::string& energy_target, const std::string& energy_format)
{
    // All refusals come before the file is touched: an unanalysed record, an unknown target or an
    // unsupported extension leaves file and status unchanged.
    if (!result.analyzed()) throw errors::ValueError("Bai nhac chua duoc phan tich.");
    const std::string path = result.path;
    const std::string ext = lower_extension(path);
    if (!is_energy_target(energy_target)) throw errors::ValueError("Vị trí ghi Energy không hợp lệ.");
    // The kind comes from the extension here, unlike in remove_all_tags. open_tag_file then throws
    // if the content does not open as that kind.
    const auto kind = container_for_extension(ext);
    if (!kind) throw errors::ValueError("Chua ho tro ghi tag cho " + ext + "; van co the doi ten va xuat ket qua.");

    // A record without a key, a tempo or an energy must not overwrite what the file
    // already holds with an empty key, "0" or a bare "Energy: " marker.
    AnalysisTexts t;
    // A key made only of blanks counts as missing, so the key in the file is kept.
    if (!_trim(result.camelot).empty()) t.key = _trim(result.camelot);
    // The finite test has to come first, because converting NaN or infinity to int is undefined.
    // The test after rounding drops tempos that would be written as 0: 0.4 and 0.5 both round to
    // 0, the latter because halves go to the even number.
    if (result.bpm && std::isfinite(*result.bpm) && numeric::round_half_even(*result.bpm) > 0) {
        t.bpm = bpm_text(result.bpm);
        t.bpm_number = static_cast<int>(numeric::round_half_even(*result.bpm));
    }
    if (result.energy) {
        t.energy = format_kivo_energy(result.energy, energy_format);
        // Derived from the formatted text, so the marker and the plain field show the energy in
        // the same notation.
        t.marker = energy_marker_text(*t.energy);
    }

    rewrite_through_copy(path, *kind, [&](const std::string& copy, TagLib::IOStream* stream) {
        // The original path is passed as the name to show, so an error names the user's file and
        // not the working copy.
        TagFile file = open_tag_file(copy, *kind, path, stream);
        // open_tag_file returns only with at least one of the three tag pointers set, which is why
        // the last branch may dereference mp4 without a test.
        if (file.id3 != nullptr)
            write_id3_energy(*file.id3, t, energy_target);
        else if (file.xiph != nullptr)
            write_mapping_energy(*file.xiph, t, energy_target);
        else
            write_mp4_energy(*file.mp4, t, energy_target);
        // save throws on failure, so an unsuccessful write never reaches the normal end of this
        // callback.
        file.save();
    });
    // Set only once the rewrite has returned; an exception on the way leaves the earlier status in
    // the record.
    result.status = "Da ghi tag";
}

namespace {

// The container of a file TagLib detected; nullopt for kinds this program does not write.
std::optional<Container> detected_container(TagLib::File* file)
{
    // Goes by the class TagLib picked, whereas container_for_extension goes by the name, so a
    // misnamed file can give different answers in the two.
    if (dynamic_cast<TagLib::MPEG::File*>(file)) return Container::Mpeg;
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return Container::Wave;
    if (dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return Container::Aiff;
    // FLAC inside Ogg is a different TagLib class and does not match here; like Speex, it falls
    // through to nullopt.
    if (dynamic_cast<TagLib::FLAC::File*>(file)) return Container::Flac;
    if (dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return Container::OggOpus;
    if (dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return Container::OggVorbis;
    if (dynamic_cast<TagLib::MP4::File*>(file)) return Container::Mp4;
    return std::nullopt;
}

bool has_any_tag(TagLib::File* file)
{
    // ID3v1 and APE tags count too, although the readers here use only ID3v2, because strip_tags
    // removes all three.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file))
        return mpeg->hasID3v2Tag() || mpeg->hasID3v1Tag() || mpeg->hasAPETag();
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return wav->hasID3v2Tag() || wav->hasInfoTag();
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return aiff->hasID3v2Tag();
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file))
        return flac->hasXiphComment() || !flac->pictureList().isEmpty() || flac->hasID3v2Tag() || flac->hasID3v1Tag();
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (!mp4->hasMP4Tag()) return false;
        // Items that tell the decoder how to play the audio are not tags to remove.
        const TagLib::MP4::ItemMap& items = mp4->tag()->itemMap();
        // Has to agree with strip_tags, which keeps these items. Otherwise a file already cleared
        // down to its playback items would count as tagged and be rewritten on every call.
        return std::any_of(items.begin(), items.end(), [](const auto& item) {
            return !audio_container::changes_playback_key(from_tl(item.first));
        });
    }
    if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(file)) {
        auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ogg->tag());
        // Vorbis and Opus streams carry a comment header even when nothing is in it, so its
        // content decides and not its presence. Pictures are kept apart from the text fields and
        // need their own test.
        return xiph != nullptr && (!xiph->isEmpty() || !xiph->pictureList().isEmpty());
    }
    return false;
}

// Deletes every tag of an opened file; false when TagLib reports a failed save.
bool strip_tags(TagLib::File* file)
{
    // For MPEG, strip works on the file directly and reports success itself, so no save follows.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) return mpeg->strip(TagLib::MPEG::File::AllTags);
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return wav->save(TagLib::RIFF::WAV::File::NoTags, TagLib::File::StripOthers);
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        // AIFF drops its ID3 chunk when the tag is empty on save.
        // Frame ids first: a copy of the tag's own frame list shares its auto-delete flag.
        std::vector<TagLib::ByteVector> ids;
        for (const auto& [id, frames] : aiff->tag()->frameListMap()) ids.push_back(id);
        // removeFrames edits the lists inside the map walked above, so the ids are collected
        // completely before the first removal.
        for (const auto& id : ids) aiff->tag()->removeFrames(id);
        return aiff->save();
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // For FLAC, strip only drops the tags in memory and the save below makes it permanent.
        // Picture blocks are not tags to TagLib and have to be removed separately.
        flac->strip(TagLib::FLAC::File::AllTags);
        flac->removePictures();
        return flac->save();
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        // The gapless data and its kin stay: without them players start and end the audio
        // elsewhere.
        if (mp4->tag() == nullptr) return mp4->strip();
        std::vector<TagLib::String> removed;
        // This is a reference to the tag's live map. Names are therefore gathered first and
        // removed in a second loop, and the size comparison below has to happen before any
        // removal.
        const TagLib::MP4::ItemMap& items = mp4->tag()->itemMap();
        for (const auto& [name, item] : items)
            if (!audio_container::changes_playback_key(from_tl(name))) removed.push_back(name);
        // When nothing needs keeping, the whole tag is stripped. With five items of which one
        // affects playback, four names are collected, 4 differs from 5, and those four are removed
        // one by one and the tag is saved.
        if (removed.size() == items.size()) return mp4->strip();
        for (const TagLib::String& name : removed) mp4->tag()->removeItem(name);
        return mp4->save();
    }
    if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(file)) {
        auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ogg->tag());
        // No comment means nothing to delete, which counts as success.
        if (xiph == nullptr) return true;
        // The comment header is part of the Ogg stream, so it is emptied instead of dropped.
        // Fields and pictures are stored separately and each need their own call.
        xiph->removeAllFields();
        xiph->removeAllPictures();
        return ogg->save();
    }
    // remove_all_tags refuses kinds that detected_container does not know before it gets here, so
    // this is only a fallback.
    return false;
}

}  // namespace

void remove_all_tags(const std::string& path)
{
    std::optional<Container> kind;
    bool tagged = false;
    {
        // The inner block closes this probing handle before the file is checked or rewritten
        // below; only kind and tagged outlive it.
        const auto ref = open_detected(path);
        if (ref->isNull()) throw errors::ValueError(no_kind_message(path));
        kind = detected_container(ref->file());
        if (kind) tagged = has_any_tag(ref->file());
    }
    // Kinds this program does not write are not touched either, and whether they hold tags
    // is not for this program to say (TagLib reads no APE tag of a TrueAudio file): a renamed
    // WavPack or ASF file is refused, never reported cleared.
    if (!kind)
        throw errors::ValueError("Chua ho tro ghi tag cho " + lower_extension(path) +
                                 "; van co the doi ten va xuat ket qua.");
    // An untagged file is never sent through the rewrite, so its bytes stay as they are.
    if (!tagged) {
        // TagLib opens foreign bytes as a WAVE or AIFF file without tags; only a file that
        // walks as its kind is one without tags.
        audio_container::checked_layout(path, *kind, path);
        return;
    }
    rewrite_through_copy(path, *kind, [&](const std::string& copy, TagLib::IOStream* stream) {
        const auto ref = open_detected(copy, path, stream);
        // The copy is detected afresh and has to come out as the same kind as the original, since
        // strip_tags picks its method from the detected class.
        if (ref->isNull() || detected_container(ref->file()) != kind) throw_open_failure(path, "audio");
        // strip_tags reports failure only by its return value, so it is turned into an exception
        // here to end the rewrite with an error.
        if (!strip_tags(ref->file())) throw_save_failure(path);
    });
}

ExistingAnalysis read_existing_analysis(const std::string& path)
{
    // Any failure while reading gives an empty result: this only informs, it decides nothing.
    try {
        const auto ref = open_detected(path);
        if (ref->isNull()) return {};
        TagLib::File* file = ref->file();
        std::string key_text, bpm_text_read, energy_text;
        std::vector<std::string> marked;
        if (is_id3_container(file)) {
            TagLib::ID3v2::Tag* tag = id3_tag_of(file);
            // Without ID3 content every field of the result stays unset.
            if (tag == nullptr || tag->isEmpty()) return {};
            const auto first = [&](const char* id) {
                const auto frames = tag->frameList(id);
                return frames.isEmpty() ? std::string() : frame_text(frames.front());
            };
            key_text = first("TKEY");
            bpm_text_read = first("TBPM");
            // Returns nullopt when no frame has the description, but an empty string when the
            // frame exists without a text. The choice between the two energy names below depends
            // on that difference.
            const auto user_text = [&](const char* description) -> std::optional<std::string> {
                for (auto* frame : tag->frameList("TXXX")) {
                    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
                    if (user == nullptr || user->description() != description) continue;
                    const TagLib::StringList fields = user->fieldList();
                    // fieldList() holds the description first, then the texts.
                    return fields.size() > 1 ? _trim(from_tl(fields[1])) : std::string();
                }
                return std::nullopt;
            };
            auto level = user_text("EnergyLevel");
            // EnergyLevel wins whenever it exists, even with an empty text; ENERGY is consulted
            // only when it is absent. An energy that cannot be parsed still leaves the marked
            // texts to be tried.
            energy_text = level ? *level : user_text("ENERGY").value_or("");
            for (auto* frame : tag->frameList("COMM")) {
                auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
                if (comment != nullptr && comment->description() == ENERGY_COMMENT_DESCRIPTION &&
                    comment->language() == TagLib::ByteVector("eng"))
                    marked.push_back(frame_text(frame));
            }
            // Collected after the comments, so a marker in a comment wins over one in the artist,
            // and the artist wins over the publisher.
            for (const char* id : {"TPE1", "TPUB"})
                for (auto* frame : tag->frameList(id)) marked.push_back(frame_text(frame));
        } else {
            const auto fields = lowered_fields(*ref);
            if (fields.empty()) return {};
            const auto first_of = [&](std::initializer_list<const char*> names) {
                for (const char* name : names) {
                    const auto it = fields.find(name);
                    // A name that is present but has no texts falls through to the next name,
                    // while a present empty text ends the search.
                    if (it != fields.end() && !it->second.empty()) return it->second.front();
                }
                return std::string();
            };
            key_text = first_of({"initialkey", "key"});
            // "tmpo" is the MP4 tempo, which lowered_fields has already turned from a number into
            // text.
            bpm_text_read = first_of({"bpm", "tempo", "tmpo"});
            energy_text = first_of({"energy", "energylevel"});
            for (const char* name : {"comment", "artist", "label", "\xc2\xa9" "cmt", "\xc2\xa9" "art",
                                     "----:com.apple.itunes:label"}) {
                const auto it = fields.find(name);
                if (it != fields.end() && !it->second.empty()) marked.push_back(it->second.front());
            }
        }

        ExistingAnalysis out;
        if (!key_text.empty()) out.key = _parse_key(key_text);
        double bpm_value = 0.0;
        // Text that is no number, including an empty one, leaves the tempo unset but does not
        // affect key or energy.
        if (number_text::parse_double(bpm_text_read, bpm_value) && !std::isnan(bpm_value)) {
            if (std::isinf(bpm_value)) return {};  // an infinite tempo cannot be rounded: nothing read
            const double rounded = numeric::round_half_even(bpm_value);
            // The range test comes before the cast, so the conversion to int cannot overflow.
            // 128.5 rounds to 128 and is kept, while 300 leaves the tempo unset.
            if (rounded >= MIN_READ_BPM && rounded <= MAX_READ_BPM) out.bpm = static_cast<int>(rounded);
        }
        // The dedicated field is parsed without asking for a marker, since its name already says
        // what it holds.
        out.energy = _parse_energy_text(energy_text);
        if (!out.energy) {
            for (const auto& text : marked) {
                // Shared fields count only with the marker, and the first text that parses wins,
                // in the order they were collected. An artist name without a marker is skipped and
                // the next text tried.
                if (auto score = _parse_energy_text(text, true)) {
                    out.energy = score;
                    break;
                }
            }
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace metadata
