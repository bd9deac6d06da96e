// Opening and saving files through TagLib. TagLib reports failures only as an invalid
// file or a false save(); every such result is checked here and turned into an error
// naming the file.

#include <unistd.h>

#include <cerrno>

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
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

// Missing and unreadable files get the system's reason rather than a guess at the format;
// anything but a regular file is refused before it is opened (a FIFO would block the
// thread for good), and so are tag areas no music file has (TagLib would allocate them).
void check_readable(const std::string& path, const std::string& shown)
{
    require_regular_file(path, shown);
    if (::access(path.c_str(), R_OK) != 0) throw_system_failure("Không đọc được file", shown, errno);
    check_tag_sizes(path, shown);
}

// The data offset and size of the one ID3 chunk of a RIFF (little-endian) or AIFF
// (big-endian) file; nullopt when there is none or more than one.
std::optional<std::pair<long, unsigned int>> id3_chunk(TagLib::File& file, bool big_endian)
{
    std::optional<std::pair<long, unsigned int>> found;
    const long end = file.length();
    long offset = 12;
    while (offset + 8 <= end) {
        file.seek(offset);
        const TagLib::ByteVector header = file.readBlock(8);
        if (header.size() < 8) break;
        const unsigned int size = header.toUInt(4, big_endian);
        const TagLib::ByteVector id = header.mid(0, 4);
        if (id == "ID3 " || id == "id3 ") {
            if (found) return std::nullopt;
            found = std::pair<long, unsigned int>{offset + 8, size};
        }
        offset += 8 + static_cast<long>(size) + static_cast<long>(size & 1);
    }
    return found;
}

// TagLib rewrites a WAVE or AIFF file's ID3 chunk by removing it and appending a new one,
// which moves everything after it and so needs a full copy of the file. A rendered tag of
// the chunk's own size (the tag keeps the padding it was read with) is written over the
// old one instead. False when that does not apply.
bool save_id3_chunk_in_place(TagLib::File& file, TagLib::ID3v2::Tag& tag, bool big_endian)
{
    if (tag.isEmpty()) return false;  // TagLib then removes the chunk
    const auto chunk = id3_chunk(file, big_endian);
    if (!chunk) return false;
    const TagLib::ByteVector rendered = tag.render(TagLib::ID3v2::v4);
    if (rendered.size() != chunk->second) return false;
    file.seek(chunk->first);
    file.writeBlock(rendered);
    return true;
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

TagFile open_tag_file(const std::string& path, Container kind, const std::string& shown_path, TagLib::IOStream* stream)
{
    check_readable(path, shown_path.empty() ? path : shown_path);
    TagFile t;
    t.kind = kind;
    t.path = path;
    t.shown_path = shown_path.empty() ? path : shown_path;
    const char* name = path.c_str();
    // Audio properties are not needed to edit tags; skipping them saves a stream scan.
    constexpr bool no_properties = false;
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (kind) {
    case Container::Mpeg: {
        auto f = stream ? std::make_unique<TagLib::MPEG::File>(stream, frames, no_properties)
                        : std::make_unique<TagLib::MPEG::File>(name, no_properties);
        // TagLib opens any bytes as MPEG; without a tag and without a single MPEG frame
        // the file is no MP3 and must not be given a tag.
        if (f->isValid() && (f->hasID3v2Tag() || f->firstFrameOffset() >= 0)) t.id3 = f->ID3v2Tag(true);
        t.file = std::move(f);
        break;
    }
    case Container::Wave: {
        auto f = stream ? std::make_unique<TagLib::RIFF::WAV::File>(stream, no_properties)
                        : std::make_unique<TagLib::RIFF::WAV::File>(name, no_properties);
        if (f->isValid()) t.id3 = f->ID3v2Tag();
        t.file = std::move(f);
        break;
    }
    case Container::Aiff: {
        auto f = stream ? std::make_unique<TagLib::RIFF::AIFF::File>(stream, no_properties)
                        : std::make_unique<TagLib::RIFF::AIFF::File>(name, no_properties);
        if (f->isValid()) t.id3 = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::Flac: {
        auto f = stream ? std::make_unique<TagLib::FLAC::File>(stream, frames, no_properties)
                        : std::make_unique<TagLib::FLAC::File>(name, no_properties);
        if (f->isValid()) {
            t.xiph = f->xiphComment(true);
            t.flac = f.get();
        }
        t.file = std::move(f);
        break;
    }
    case Container::OggVorbis: {
        auto f = stream ? std::make_unique<TagLib::Ogg::Vorbis::File>(stream, no_properties)
                        : std::make_unique<TagLib::Ogg::Vorbis::File>(name, no_properties);
        if (f->isValid()) t.xiph = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::OggOpus: {
        auto f = stream ? std::make_unique<TagLib::Ogg::Opus::File>(stream, no_properties)
                        : std::make_unique<TagLib::Ogg::Opus::File>(name, no_properties);
        if (f->isValid()) t.xiph = f->tag();
        t.file = std::move(f);
        break;
    }
    case Container::Mp4: {
        auto f = stream ? std::make_unique<TagLib::MP4::File>(stream, no_properties)
                        : std::make_unique<TagLib::MP4::File>(name, no_properties);
        if (f->isValid()) t.mp4 = f->tag();
        t.file = std::move(f);
        break;
    }
    }
    if (!t.file->isValid() || (t.id3 == nullptr && t.xiph == nullptr && t.mp4 == nullptr))
        throw_open_failure(t.shown_path, kind_label(kind));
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
    } else if (kind == Container::Wave && !static_cast<TagLib::RIFF::WAV::File*>(file.get())->hasInfoTag() &&
               save_id3_chunk_in_place(*file, *id3, /*big_endian=*/false)) {
        ok = true;
    } else if (kind == Container::Aiff && save_id3_chunk_in_place(*file, *id3, /*big_endian=*/true)) {
        ok = true;
    } else {
        ok = file->save();
    }
    if (!ok) throw_save_failure(shown_path);
}

std::unique_ptr<TagLib::FileRef> open_detected(const std::string& path, const std::string& shown_path,
                                               TagLib::IOStream* stream)
{
    check_readable(path, shown_path.empty() ? path : shown_path);
    auto ref = stream ? std::make_unique<TagLib::FileRef>(stream, /*readAudioProperties=*/false)
                      : std::make_unique<TagLib::FileRef>(path.c_str(), /*readAudioProperties=*/false);
    // As in open_tag_file: bytes without a tag or an MPEG frame are no MP3.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref->file());
        mpeg != nullptr && !mpeg->hasID3v2Tag() && mpeg->firstFrameOffset() < 0)
        return std::make_unique<TagLib::FileRef>();
    return ref;
}

}  // namespace metadata::internal
