// Opening and saving files through TagLib. TagLib reports failures only as an invalid
// file or a false save(); every such result is checked here and turned into an error
// naming the file.

#include <unistd.h>

#include <cerrno>

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "base/errors.h"
#include "tags/metadata_internal.h"

namespace metadata::internal {

namespace {

const char* kind_name(Container kind)
{
    switch (kind) {
    case Container::Mpeg: return "MP3";
    case Container::Wave: return "WAVE";
    case Container::Aiff: return "AIFF";
    case Container::Flac: return "FLAC";
    case Container::OggVorbis: return "Ogg Vorbis";
    case Container::OggOpus: return "Ogg Opus";
    case Container::Mp4: return "MP4";
    }
    return "audio";
}

// Missing and unreadable files get the system's reason rather than a guess at the format;
// anything but a regular file is refused before it is opened (a FIFO would block the
// thread for good), and so are tag areas no music file has (TagLib would allocate them).
void check_readable(const std::string& path, const std::string& shown)
{
    require_regular_file(path, shown);
    if (::access(path.c_str(), R_OK) != 0) throw_system_failure("Không đọc được file", shown, errno);
    check_tag_sizes(path, shown);
}

}  // namespace

std::optional<Container> container_for_extension(const std::string& ext)
{
    if (ext == ".mp3") return Container::Mpeg;
    if (ext == ".wav" || ext == ".wave") return Container::Wave;
    if (ext == ".aif" || ext == ".aiff") return Container::Aiff;
    if (ext == ".flac") return Container::Flac;
    if (ext == ".ogg" || ext == ".oga") return Container::OggVorbis;
    if (ext == ".opus") return Container::OggOpus;
    if (ext == ".m4a" || ext == ".mp4" || ext == ".aac") return Container::Mp4;
    return std::nullopt;
}

TagFile::TagFile() = default;
TagFile::TagFile(TagFile&&) noexcept = default;
TagFile::~TagFile() = default;

TagFile open_tag_file(const std::string& path, Container kind, const std::string& shown_path)
{
    check_readable(path, shown_path.empty() ? path : shown_path);
    TagFile t;
    t.kind = kind;
    t.path = path;
    t.shown_path = shown_path.empty() ? path : shown_path;
    const char* name = path.c_str();
    // Audio properties are not needed to edit tags; skipping them saves a stream scan.
    constexpr bool no_properties = false;
    switch (kind) {
    case Container::Mpeg: {
        auto f = std::make_unique<TagLib::MPEG::File>(name, no_properties);
        // TagLib opens any bytes as MPEG; without a tag and without a single MPEG frame
        // the file is no MP3 and must not be given a tag.
        if (f->isValid() && (f->hasID3v2Tag() || f->firstFrameOffset() >= 0)) t.id3 = f->ID3v2Tag(true);
        t.file = std::move(f);
        break;
    }
    case Container::Wave: {
        auto f = std::make_unique<TagLib::RIFF::WAV::File>(name, no_properties);
        if (f->isValid()) t.id3 = f->ID3v2Tag();
        t.file = std::move(f);
        break;
    }
    case Container::Aiff: {
        auto f = std::make_unique<TagLib::RIFF::AIFF::File>(name, no_properties);
        if (f->isValid()) t.id3 = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::Flac: {
        auto f = std::make_unique<TagLib::FLAC::File>(name, no_properties);
        if (f->isValid()) {
            t.xiph = f->xiphComment(true);
            t.flac = f.get();
        }
        t.file = std::move(f);
        break;
    }
    case Container::OggVorbis: {
        auto f = std::make_unique<TagLib::Ogg::Vorbis::File>(name, no_properties);
        if (f->isValid()) t.xiph = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::OggOpus: {
        auto f = std::make_unique<TagLib::Ogg::Opus::File>(name, no_properties);
        if (f->isValid()) t.xiph = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::Mp4: {
        auto f = std::make_unique<TagLib::MP4::File>(name, no_properties);
        if (f->isValid()) t.mp4 = f->tag();
        t.file = std::move(f);
        break;
    }
    }
    if (!t.file->isValid() || (t.id3 == nullptr && t.xiph == nullptr && t.mp4 == nullptr))
        throw_open_failure(t.shown_path, kind_name(kind));
    return t;
}

void TagFile::save()
{
    if (file->readOnly()) {
        const int error_number = ::access(path.c_str(), W_OK) != 0 ? errno : EACCES;
        throw_system_failure("Không ghi được tag vào", shown_path, error_number);
    }
    bool ok = false;
    if (kind == Container::Mpeg) {
        // ID3v2.3 for the widest player support. DoNotDuplicate: TagLib would otherwise
        // copy ID3v1 values into ID3v2 fields that were just cleared. StripNone leaves an
        // ID3v1 or APE tag as it is.
        auto* mpeg = static_cast<TagLib::MPEG::File*>(file.get());
        ok = mpeg->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
                        TagLib::File::DoNotDuplicate);
    } else {
        ok = file->save();
    }
    if (!ok) throw_save_failure(shown_path);
}

std::unique_ptr<TagLib::FileRef> open_detected(const std::string& path, const std::string& shown_path)
{
    check_readable(path, shown_path.empty() ? path : shown_path);
    auto ref = std::make_unique<TagLib::FileRef>(path.c_str(), /*readAudioProperties=*/false);
    // As in open_tag_file: bytes without a tag or an MPEG frame are no MP3.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref->file());
        mpeg != nullptr && !mpeg->hasID3v2Tag() && mpeg->firstFrameOffset() < 0)
        return std::make_unique<TagLib::FileRef>();
    return ref;
}

}  // namespace metadata::internal
