#pragma once
// Helpers shared by the metadata sources (not part of the module's interface): text
// and file-name rules, TagLib string and value conversion, and the errors that name a
// file and the step that failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <taglib/tbytevector.h>
#include <taglib/tstring.h>
#include <taglib/tstringlist.h>

#include <QString>

#include "base/file_safety.h"
#include "base/regular_file.h"
#include "container/audio_container.h"
#include "shared/text_case.h"

namespace TagLib {
class File;
class FileRef;
class IOStream;
namespace ID3v2 {
class Frame;
class Tag;
}  // namespace ID3v2
namespace MP4 {
class Item;
class Tag;
}  // namespace MP4
namespace Ogg {
class XiphComment;
}
namespace FLAC {
class File;
}
}  // namespace TagLib

namespace metadata::internal {

// ---- text

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ss(const QString& s) { return s.toUtf8().toStdString(); }
// Case of text a person wrote: by Unicode rules.
using text_case::casefold;
using text_case::lower;
using text_case::upper;
// Bytes decoded as UTF-8 with undecodable bytes dropped.
std::string utf8_lossy(std::string_view bytes);

// ---- file names

// File names and entries, from the file-safety room.
using file_safety::entry_exists;
using file_safety::file_name_of;
using file_safety::fit_stem;
using file_safety::folder_of;
using file_safety::join_path;
using file_safety::NameParts;
using file_safety::split_name;
// `path` with its file name replaced by `name`.
std::string with_file_name(const std::string& path, const std::string& name);
// Lower-cased extension of the path's file name ("" when none).
std::string lower_extension(const std::string& path);
// Extension as written (for messages that quote it).
std::string raw_extension(const std::string& path);

// _sanitize_filename_stem without its limit on the length: a batch rename shortens what is
// too long by its own rule.
std::string sanitized_stem(const std::optional<std::string>& value, const std::string& fallback);

// Both paths name the same entry (device and inode, links not followed).
bool same_file(const std::string& a, const std::string& b);
// The name `destination` reaches the very entry `source` names: the same file, in the same
// folder, under a name that differs only in letter case (a volume that ignores case).
// Another hard link of the file is an entry of its own, and a name taken by it.
bool same_entry(const std::string& destination, const std::string& source);

// ---- numbers

// BPM rounded half to even as decimal digits; none and 0 give "0".
std::string bpm_text(std::optional<double> bpm);

// ---- TagLib values

inline TagLib::String tl(std::string_view s) { return TagLib::String(std::string(s), TagLib::String::UTF8); }
inline std::string from_tl(const TagLib::String& s) { return s.to8Bit(true); }
// Atom names such as "\251nam" are Latin-1 in TagLib.
inline TagLib::String latin1(const char* s) { return TagLib::String(s, TagLib::String::Latin1); }

// First text of a value, trimmed; "" for none.
std::string frame_text(const TagLib::StringList& list);
std::string frame_text(const TagLib::ID3v2::Frame* frame);
std::string frame_text(const TagLib::MP4::Item& item);

// ---- containers chosen by suffix

// The container kinds and their names in messages, from the container checks.
using audio_container::Container;
using audio_container::kind_label;

// The container a lower-cased extension names; nullopt for any other suffix.
std::optional<Container> container_for_extension(const std::string& lower_ext);

// A file opened for tag writing: exactly one of id3 / xiph / mp4 is set (flac as well for
// FLAC files, for its picture blocks).
struct TagFile {
    Container kind = Container::Mpeg;
    std::string path;
    std::string shown_path;  // the file the user knows (a patch edits a copy of it)
    std::unique_ptr<TagLib::File> file;
    TagLib::ID3v2::Tag* id3 = nullptr;
    TagLib::Ogg::XiphComment* xiph = nullptr;
    TagLib::MP4::Tag* mp4 = nullptr;
    TagLib::FLAC::File* flac = nullptr;

    TagFile();
    TagFile(TagFile&&) noexcept;
    ~TagFile();
    // Saves the tag (MP3 as ID3v2.3 without copying ID3v1 values into it); throws
    // RuntimeError when TagLib reports a failure.
    void save();
};

// Opens `path` as `kind` with an (empty, when missing) tag; throws RuntimeError naming
// the file when it is missing, unreadable or not of that kind. With `stream`, TagLib
// reads and writes through it instead of the file (which must outlive the result).
TagFile open_tag_file(const std::string& path, Container kind, const std::string& shown_path = {},
                      TagLib::IOStream* stream = nullptr);

// Opens `path` for reading with detection by content; nullopt-like null FileRef when no
// kind fits. Throws RuntimeError when the file is missing or unreadable.
std::unique_ptr<TagLib::FileRef> open_detected(const std::string& path, const std::string& shown_path = {},
                                               TagLib::IOStream* stream = nullptr);

// ---- container checks and the safe replace

// The checks every reader and writer of a file passes first: a regular file, tag areas of
// a size a music file can have, and (for a write) a structure that walks as its kind.
using audio_container::ByteRange;
using audio_container::check_tag_sizes;
using audio_container::checked_payload;
using audio_container::require_regular_file;

// Checks the file behind `path` (links followed) as `kind` and runs `edit(file, stream)`,
// which opens `file` through `stream` (when not null) and saves its change.
// When `in_place_allowed`, first on a stream that only records TagLib's writes: when they keep the file's length
// and leave its audio bytes alone (a tag that fits its padding), they are written into the
// file in place, fsynced and its structure checked again. Otherwise `edit` runs again on a
// new hidden copy beside the file, which must still be sound and hold the same audio
// bytes, is fsynced and renamed over the file. Every failure throws and leaves the file
// as it was.
using TagEdit = std::function<void(const std::string& file, TagLib::IOStream* stream)>;
void rewrite_through_copy(const std::string& path, Container kind, const TagEdit& edit, bool in_place_allowed = true);
// Test seam: called with the tagged copy's path once TagLib has written it, before it is
// checked (a test damages it there). Empty = none.
using CopyWrittenHook = std::function<void(const std::string& copy)>;
void _set_copy_written_hook(CopyWrittenHook hook);

// ---- descriptors and hidden temporary files

using Fd = regular_file::Descriptor;

// The file-safety steps the tag writer, the renames and the file actions take.
using file_safety::fresh_hidden_name;
using file_safety::Placed;
using file_safety::place_no_replace;
using file_safety::sync_folder;
using file_safety::TEMP_RANDOM_LENGTH;
using file_safety::TempName;
using file_safety::write_all;

// Infixes of the temporary names of the tag writer and the file copier.
inline constexpr std::string_view TEMP_WRITE_INFIX = ".tarnov-";
inline constexpr std::string_view TEMP_COPY_INFIX = ".tarnov-copy-";

// ---- errors naming the file and the step

[[noreturn]] void throw_open_failure(const std::string& path, std::string_view kind);
[[noreturn]] void throw_save_failure(const std::string& path);
// A failed system call on `path`, with the system's reason.
using file_safety::throw_system_failure;

}  // namespace metadata::internal
