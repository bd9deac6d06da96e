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
#include <string_view>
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

// A tag item that tells the decoder how to play the audio rather than describing the
// music: an MP4 freeform item named `name` (the text after "----:mean:").
bool changes_playback(std::string_view name);
// The same for an item by TagLib's MP4 key ("----:com.apple.iTunes:iTunSMPB").
bool changes_playback_key(std::string_view mp4_key);

// What a walk over the file's structure found.
struct Layout {
    std::vector<ByteRange> payload;  // the audio bytes, in file order
    // "name=value" of each tag item that changes what a decoder plays (changes_playback), in
    // file order: an iTunes file's gapless data. A write must keep them as it keeps the audio.
    std::vector<std::string> playback;
    std::uint64_t largest_tag = 0;   // the largest tag area the headers declare
    std::string fault;               // why the file is not a sound file of its kind ("" when it is)
};

// Walks the file's structure as `kind` (magic, chunk, block, page or box walk, ID3 sizes
// within the file). An MP3's audio starts after every ID3v2 tag at its start, and after
// bytes that are neither tag nor audio before the first of them (what a tagger that missed
// a tag leaves): decoders skip both, and TagLib edits the tag it finds behind such bytes.
// Those bytes are kept with the audio. With `tags_only`, stops once the tag areas are known
// and reads no playback items (a reader needs no more). Faults of the file are reported in
// the layout; only read errors throw.
Layout walk(const Reader& r, Container kind, bool tags_only = false);

// Throws RuntimeError unless `path`, links followed, is a regular file (a FIFO or a
// device would block or never end). Checked before the file is opened.
void require_regular_file(const std::string& path, const std::string& shown);
[[noreturn]] void throw_not_regular(const std::string& shown);
// Throws RuntimeError when a tag area the file's headers declare (found by content) is
// larger than MAX_TAG_BYTES.
void check_tag_sizes(const std::string& path, const std::string& shown);
// Checks the file's structure as `kind` and returns what the walk found (audio bytes and
// playback items); throws RuntimeError naming the file when the file is not a sound file of
// that kind.
Layout checked_layout(const std::string& path, Container kind, const std::string& shown);
// checked_layout's audio bytes.
std::vector<ByteRange> checked_payload(const std::string& path, Container kind, const std::string& shown);

// The two forms of a bare AAC stream.
enum class BareAac { Adts, Adif };
// "ADTS" or "ADIF", as messages name them.
const char* bare_aac_label(BareAac form);
// The form of a bare AAC stream (ADTS frames, or an ADIF header), perhaps behind ID3v2
// tags: audio without any container, so without a place that holds tags; nullopt for any
// other file. Throws RuntimeError naming `shown` when the file cannot be read.
std::optional<BareAac> bare_aac_stream(const std::string& path, const std::string& shown);

}  // namespace audio_container
