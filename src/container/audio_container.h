#pragma once
// The structure of an audio file's container, read byte by byte without the tag library:
// the kind its first bytes name, where its tag areas and its audio bytes lie, and whether
// its headers hold together. TagLib trusts the sizes it reads (a truncated RIFF data
// chunk, an ID3 header longer than the file) and allocates whatever a tag area declares,
// so every reader of a file first passes the checks here, and every tag write compares a
// copy's audio bytes with the original's through the walk.
//
// Reentrant; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/regular_file.h"

namespace audio_container {

enum class Container { Mpeg, Wave, Aiff, Flac, OggVorbis, OggOpus, Mp4 };
// The kind as messages name it ("MP3", "Ogg Vorbis", ...).
const char* kind_label(Container kind);

// Tag areas larger than this are refused before anything is allocated for them: no
// music file's tags come near it.
constexpr std::uint64_t MAX_TAG_BYTES = 64ull * 1024 * 1024;

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// Bytes written over a file, in the order they were written.
struct Patch {
    std::uint64_t offset = 0;
    std::string bytes;
};
using Patches = std::vector<Patch>;

// Lays the patches that cover part of `block` (the file's bytes from `offset`) over it.
void apply_patches(const Patches& patches, std::uint64_t offset, std::string& block);

// Positioned reads of one open file, seen through `patches` when given (which must outlive
// the reader). Opening throws RuntimeError naming `shown` unless the file is a regular
// file that can be read; a read error throws, a read past the end comes back short.
class Reader {
public:
    Reader(const std::string& path, const std::string& shown, const Patches* patches = nullptr);
    std::uint64_t size() const { return size_; }
    std::string read(std::uint64_t offset, std::size_t length) const;

private:
    regular_file::Descriptor fd_;
    std::string shown_;
    const Patches* patches_ = nullptr;
    std::uint64_t size_ = 0;
};

// What a walk over the file's structure found.
struct Layout {
    std::vector<ByteRange> payload;  // the audio bytes, in file order
    std::uint64_t largest_tag = 0;   // the largest tag area the headers declare
    std::string fault;               // why the file is not a sound file of its kind ("" when it is)
};

// Walks the file's structure as `kind` (magic, chunk, block, page or box walk, ID3 sizes
// within the file). With `tags_only`, stops once the tag areas are known (a reader needs
// no more). Faults of the file are reported in the layout; only read errors throw.
Layout walk(const Reader& r, Container kind, bool tags_only = false);

// Throws RuntimeError unless `path`, links followed, is a regular file (a FIFO or a
// device would block or never end). Checked before the file is opened.
void require_regular_file(const std::string& path, const std::string& shown);
[[noreturn]] void throw_not_regular(const std::string& shown);
// Throws RuntimeError when a tag area the file's headers declare (found by content) is
// larger than MAX_TAG_BYTES.
void check_tag_sizes(const std::string& path, const std::string& shown);
// Checks the file's structure as `kind` and returns its audio bytes; throws RuntimeError
// naming the file when the file is not a sound file of that kind.
std::vector<ByteRange> checked_payload(const std::string& path, Container kind, const std::string& shown);
// Whether the file is a bare AAC stream (ADTS frames, or an ADIF header), perhaps behind an
// ID3v2 tag: audio without any container, so without a place that holds tags. Throws
// RuntimeError naming `shown` when the file cannot be read.
bool is_bare_aac_stream(const std::string& path, const std::string& shown);

}  // namespace audio_container
