#pragma once
// Tags, file naming and audio facts of one audio file.
//
// Everything here is synchronous and keeps no state beyond constant tables. The tag
// writers, renames and file actions belong to the GUI thread; read_audio_duration and
// read_audio_quality are reentrant and may run on pool threads.
//
// Errors: errors::ValueError / errors::FileExistsError with the user message; failures of
// the tag library (a file it cannot open or save) and of the file system are
// errors::RuntimeError naming the file and the step. Every message is finished text.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "container/metadata_duration.h"
#include "tags/file_ops.h"

namespace models {
struct TrackResult;
struct AudioQuality;
}  // namespace models

namespace metadata {

// ---------------------------------------------------------------------------------------
// Vocabulary

using Bytes = std::vector<std::uint8_t>;

// A write refused because the file has no place for tags at all (a bare AAC stream): no
// failure of the write or of the file, which stays as it was and is as it should be.
class NoTagsHeldError : public errors::RuntimeError {
public:
    using errors::RuntimeError::RuntimeError;
};

// The user-editable tags of one file, apart from the analysis results.
struct EditableMetadata {
    std::string title;
    std::string artist;
    std::string remixer;
    std::string album;
    std::string album_artist;
    std::string genre;
    std::string label;
    std::string comment;       // may hold several lines
    std::string year;          // year or date, as the tag stores it
    std::string track_number;  // "n" or "n/total"
    std::optional<Bytes> cover_data;  // front cover; nullopt = no cover
    std::string cover_mime;           // "image/jpeg", "image/png"; writers take JPEG when empty

    bool operator==(const EditableMetadata&) const = default;
};

// One batch rename rule as confirmed in the batch rename dialog. Treat as a value: make a
// changed copy rather than editing one that is shared.
struct BatchRenameSpec {
    std::string mode = "template";  // "prefix", "suffix", "replace", "number", anything else = template
    std::string prefix;
    std::string suffix;
    std::string find;
    std::string replace;
    std::string template_ = "{title} - {artist}";  // `template` is a C++ keyword
    int start_number = 1;
    int number_width = 3;
    std::string key_format = "camelot";     // "camelot", or "musical_key"/"musical"/"note"
    std::string energy_format = "numeric";  // handed to format_kivo_energy

    bool operator==(const BatchRenameSpec&) const = default;
};

// Rename patterns of the single rename, in the order the window lists them; the first is
// the default for an unknown name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> PATTERNS{{
    {"Tên file - Key - Tempo", "{filename} - {key} - {bpm}"},
    {"Tên file - Key", "{filename} - {key}"},
    {"Key - Tên file", "{key} - {filename}"},
    {"Key - Kivo Energy - Tên file", "{key} - {energy} - {filename}"},
    {"Tên file - Key - Kivo Energy", "{filename} - {key} - {energy}"},
    {"Key - BPM - Kivo Energy - Tên file", "{key} - {bpm} - {energy} - {filename}"},
    {"Kivo Energy - Key - Tên file", "{energy} - {key} - {filename}"},
    {"Key - Tempo - Tên file", "{key} - {bpm} - {filename}"},
    {"Tempo - Key - Tên file", "{bpm} - {key} - {filename}"},
    {"Energy - Key - Tempo - Tên file", "{energy} - {key} - {bpm} - {filename}"},
    {"Energy - Key - Tên file", "{energy} - {key} - {filename}"},
    {"Energy - Tempo - Tên file", "{energy} - {bpm} - {filename}"},
    {"Tên file - Energy - Key - Tempo - Tên file", "{filename} - {energy} - {key} - {bpm} - {filename}"},
    {"Tên file - Energy - Tempo - Tên file", "{filename} - {energy} - {bpm} - {filename}"},
    {"Tên file Tên file - Energy - Key - Tên file", "{filename} {filename} - {energy} - {key} - {filename}"},
}};

// Template of a pattern name; an unknown name gets the first pattern's template.
std::string_view pattern_template(std::string_view pattern_name);

// Upper-case flat spellings to the sharp names of the Camelot tables.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> FLAT_TO_SHARP{{
    {"CB", "B"}, {"DB", "C#"}, {"EB", "D#"}, {"FB", "E"}, {"GB", "F#"}, {"AB", "G#"}, {"BB", "A#"},
}};

// Where the analysis writer may put the energy (compared exactly).
inline constexpr std::array<std::string_view, 4> ENERGY_TARGETS{"energy", "comment", "artist", "label"};

inline constexpr std::array<std::string_view, 22> WINDOWS_RESERVED_NAMES{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Suffixes (lower case, with the dot) whose audio counts as lossless.
inline constexpr std::array<std::string_view, 6> LOSSLESS_EXTENSIONS{".wav", ".wave", ".flac", ".alac", ".aif", ".aiff"};

// The fields a metadata patch may change.
inline constexpr std::array<std::string_view, 6> EDITABLE_METADATA_FIELDS{"title", "artist", "album",
                                                                          "genre", "year",   "comment"};

// The ten text fields of EditableMetadata, in record order.
inline constexpr std::array<std::string_view, 10> EDITABLE_TEXT_FIELDS{
    "title", "artist", "remixer", "album", "album_artist", "genre", "label", "comment", "year", "track_number"};

// Energy letter code to the lowest score of its band, used when reading tags back.
inline constexpr std::array<std::pair<std::string_view, int>, 4> _ENERGY_CODE_TO_SCORE{{
    {"A-", 1}, {"A+", 4}, {"AA", 6}, {"AAA", 9},
}};

// The cover argument of write_metadata_patch: keep the cover (_NO_COVER_CHANGE), remove it
// (nullopt or empty bytes), or replace it (bytes).
struct NoCoverChange {
    bool operator==(const NoCoverChange&) const = default;
};
inline constexpr NoCoverChange _NO_COVER_CHANGE{};
using CoverArgument = std::variant<NoCoverChange, std::optional<Bytes>>;

// ---------------------------------------------------------------------------------------
// Key and energy text

// A key read from text: root is a sharp note name, mode "major"/"minor", camelot "1A".."12B",
// musical_key the display text ("A Minor").
struct ParsedKey {
    std::string root;
    std::string mode;
    std::string camelot;
    std::string musical_key;
    bool operator==(const ParsedKey&) const = default;
};

// A Camelot code ("8A", "08a") or key name ("C#m", "Eb", "D# Minor"); nullopt for text that
// is no key. Throws errors::KeyError for a key name whose root has no Camelot code ("E#").
std::optional<ParsedKey> _parse_key(const std::string& value);

// Energy score 1..10 from "7", "AA", "Energy: 7" ... (whole text, case ignored). With
// require_marker the word "energy" must lead. nullopt when the text is no energy.
std::optional<int> _parse_energy_text(const std::string& value, bool require_marker = false);

// "7" (numeric) or the band code "AA" (format "letter", "code", "letters", case-folded);
// empty for no score. No range check in the numeric form; "—" for an out-of-range code.
std::string format_kivo_energy(std::optional<int> score, const std::string& energy_format = "numeric");

// "Energy: " followed by the energy text.
std::string energy_marker_text(const std::string& energy_text);

// Text trimmed of Unicode white space at both ends.
std::string _trim(std::string_view text);

// ---------------------------------------------------------------------------------------
// Analysis tags
//
// Every write below (write_tags, remove_all_tags, write_editable_metadata,
// write_metadata_patch) works the same way: the file behind the path (symbolic links
// followed) must be a regular file that passes a structural check of its container
// (magic, chunk/block/page/box walk, ID3 sizes within the file), or RuntimeError
// "Không ghi tag vào …" refuses it untouched. A change that fits the room the tag already
// has (same file length, audio bytes untouched) is written in place and fsynced; any
// other change, and every patch, is made on a hidden copy beside the file that must keep
// the original's audio bytes exactly (a full disk shows up here), and the tag items that
// tell decoders how to play them (an iTunes file's gapless data), is fsynced and renamed
// over the file in one step (other hard links then keep the old content). Any failure on
// the way is thrown and leaves the file as it was. A bare AAC stream under an MP4 suffix
// holds no tags: every write refuses it with NoTagsHeldError.

// Writes the key (Camelot code), BPM and energy of an analysed record into the file at
// result.path, the energy at `energy_target` (one of ENERGY_TARGETS), then sets
// result.status to "Da ghi tag". A record without key, without BPM (none or 0) or without
// energy leaves the tags of that item as they are. Throws ValueError for an unanalysed
// record, a bad target or an unsupported suffix; RuntimeError when the file cannot be
// opened, checked or saved.
void write_tags(models::TrackResult& result, const std::string& energy_target = "energy",
                const std::string& energy_format = "numeric");

// Deletes every tag of the file but the items that change what a decoder plays (an MP4's
// iTunSMPB gapless data); a recognised file without tags is left alone. Throws ValueError
// "Khong doc duoc metadata cua …" when no file kind fits, ValueError "Chua ho tro ghi tag
// cho …" for a kind this program does not write (a renamed WavPack, ASF, TrueAudio file),
// RuntimeError when the file cannot be opened, checked or saved (a file TagLib opens as a
// kind it does not walk as is refused even when TagLib finds no tags).
void remove_all_tags(const std::string& path);

// Key, BPM (40..260) and energy already in the file's tags; all empty on any failure.
struct ExistingAnalysis {
    std::optional<ParsedKey> key;
    std::optional<int> bpm;
    std::optional<int> energy;
    bool operator==(const ExistingAnalysis&) const = default;
};
ExistingAnalysis read_existing_analysis(const std::string& path);

// ---------------------------------------------------------------------------------------
// Editable metadata

// The ten text fields and the front cover, read without changing the file. An empty
// title reads as the file name without its extension. Throws ValueError
// "Không đọc được metadata của …" when no file kind fits; RuntimeError when the file
// cannot be opened, is not a regular file (FIFO, device: refused before opening) or
// declares a tag area over 64 MB.
EditableMetadata read_editable_metadata(const std::string& path);

// Writes `metadata` into the file. changed_fields nullopt = all ten text fields (the
// title included, whatever it holds); a selected field with an empty value is removed;
// an unselected one is left alone; cover_changed replaces (or removes) the pictures.
// Throws ValueError "Chưa hỗ trợ sửa metadata cho …" for an unsupported extension;
// RuntimeError when the file cannot be opened, checked or saved.
void write_editable_metadata(const std::string& path, const EditableMetadata& metadata, bool cover_changed = false,
                             const std::optional<std::set<std::string>>& changed_fields = std::nullopt);

// Applies `changes` (keys from EDITABLE_METADATA_FIELDS) and optionally a cover change,
// through the same checked copy. A symbolic link is followed and its target patched.
// Throws ValueError "Trường metadata không được hỗ trợ: …" for other keys (before any file
// access), RuntimeError for a file the user cannot write and for tag or file failures.
void write_metadata_patch(const std::string& path, const std::map<std::string, std::string>& changes,
                          const CoverArgument& cover_data = _NO_COVER_CHANGE, const std::string& cover_mime = "");

// "3/12" -> (3, 12), " 7 " -> (7, 0); nullopt for text that is no track number.
std::optional<std::pair<int, int>> _parse_track_number(const std::string& value);

// ---------------------------------------------------------------------------------------
// Single rename and undo

// New path of the record's file by a PATTERNS entry; touches no file. Throws ValueError
// "Bai nhac chua duoc phan tich." for an unanalysed record.
std::string build_renamed_path(const models::TrackResult& result, const std::string& pattern_name,
                               bool zero_pad = false, const std::optional<std::string>& base_stem = std::nullopt,
                               const std::string& key_format = "camelot", const std::string& energy_format = "numeric");

// The renames below take `in_use` for names held beyond the disk (file_ops::NameInUse): a
// name it holds is taken, and so is decided before the file is touched. Those that take
// `before` call it with the new path right before the file is renamed; when it throws, the
// file keeps its name.

// Renames the file by the pattern, numbering " (2)", " (3)" … when taken; never replaces a
// file. Sets path and status "Da doi ten" after the rename. Returns the path afterwards.
std::string rename_track(models::TrackResult& result, const std::string& pattern_name, bool zero_pad = false,
                         const std::optional<std::string>& base_stem = std::nullopt,
                         const std::string& key_format = "camelot", const std::string& energy_format = "numeric",
                         const file_ops::NameInUse& in_use = {});

// Renames the file to a typed stem (extension kept). Throws ValueError for an empty,
// forbidden or reserved name or one holding NUL, FileExistsError "Đã có file trùng
// tên: …" when taken (another hard link of the same file included).
// The path of the file at `path` renamed to a typed stem, as rename_track_to makes it; touches
// no file. Throws ValueError as rename_track_to for a name that cannot be given.
std::string typed_rename_path(const std::string& path, const std::string& new_stem);
std::string rename_track_to(models::TrackResult& result, const std::string& new_stem,
                            const file_ops::NameInUse& in_use = {}, const file_ops::BeforeMove& before = {});

// True for the name of a temporary copy made by the tag writer or the file copier:
// "." + stem + ".tarnov-" or ".tarnov-copy-" + 8 lower-case letters or digits + the target's
// extension. A kill during a write can leave one beside the file; it is never a track.
bool is_temporary_copy_name(std::string_view file_name);

// Renames the file back to result.original_path. Throws FileExistsError
// "Khong the khoi phuc vi file da ton tai: …" when that name is taken.
std::string undo_rename(models::TrackResult& result, const file_ops::NameInUse& in_use = {},
                        const file_ops::BeforeMove& before = {});

// First free variant of `destination`; a name held by the source file itself is free.
std::string _available_destination(const std::string& destination, const std::string& source,
                                   const file_ops::NameInUse& in_use = {});

// A stem both Windows and macOS can store: forbidden and control characters replaced,
// white space folded, reserved names guarded, at most 255 bytes.
std::string _sanitize_filename_stem(const std::optional<std::string>& value, const std::string& fallback = "Track");

// ---------------------------------------------------------------------------------------
// Batch rename plan

struct PlannedRename {
    models::TrackResult* track = nullptr;  // the caller's own record
    std::string path;                      // planned new path
    // The new name was longer than a file name may be (file_safety::MAX_FILE_NAME_BYTES) and
    // is shortened: see shorten_batch_stem.
    bool shortened = false;
    bool operator==(const PlannedRename&) const = default;
};

// Unique new paths for the tracks, in order; reads tags, changes nothing on disk. A name
// that `in_use` holds is taken like one on disk.
std::vector<PlannedRename> plan_batch_rename(const std::vector<models::TrackResult*>& results,
                                             const BatchRenameSpec& spec, const file_ops::NameInUse& in_use = {});

// Whether `spec` leaves every name as it is: text put before or after the name that is empty
// or only white space, or a find and replace with nothing to find. Such a rule plans every
// track under its current path, and there is nothing to confirm.
bool batch_rename_changes_nothing(const BatchRenameSpec& spec);

// New path of one track for `number`; `metadata` nullopt = read the tags from the file.
// Text put before or after the name goes around the file's current name; only text that
// brings a key, BPM or energy token of its own goes around the stable name instead (the
// current one without our groups), so those groups never stand twice. Find and replace
// works on the current name.
// A name longer than a file name may be is shortened by shorten_batch_stem; `shortened`, when
// given, tells whether it was.
std::string build_batch_rename_path(const models::TrackResult& result, const BatchRenameSpec& spec, int number,
                                    const std::optional<EditableMetadata>& metadata = std::nullopt,
                                    bool* shortened = nullptr);

// `stem` cut to at most `room` bytes of UTF-8, for a batch rename's name that would not fit: the
// parts that hold the track's key, BPM or energy (parts are joined by " - ") stay whole, the
// longest other part loses whole words from its end (the next longest follows when that is not
// enough; a part left without words goes with its separator), and what ends a cut part without
// ending a word (blanks, dots, dashes, an opening bracket) goes too. A single word longer than
// the room is cut at a code point boundary. `stem` itself when it fits.
std::string shorten_batch_stem(const std::string& stem, std::size_t room, const models::TrackResult& result);

using TokenValues = std::vector<std::pair<std::string, std::string>>;  // ordered token -> text

TokenValues _batch_template_values(const models::TrackResult& result, const std::optional<EditableMetadata>& metadata,
                                   int number, const std::string& energy_format);
std::string _expand_batch_tokens(const std::string& value, const TokenValues& values);

// ---------------------------------------------------------------------------------------
// Stable file name for batch renames

std::string _clean_batch_filename(const models::TrackResult& result);
std::string _strip_known_tarnov_prefix(const std::string& stem, const models::TrackResult& result);
std::set<std::string> _known_batch_key_values(const models::TrackResult& result);
bool _looks_like_batch_bpm(const std::string& value, const models::TrackResult& result);
bool _looks_like_batch_energy(const std::string& value);

// ---------------------------------------------------------------------------------------
// Audio facts

// read_audio_duration (container/metadata_duration.h): the length from the container alone.

// Container facts plus the spectral scan, with the file's size and mtime (ns) as the
// signature for reuse. A path that is not a regular file gets state "unknown" and an
// error, and is never opened. Never throws for a problem of the file.
models::AudioQuality read_audio_quality(const std::string& path);

}  // namespace metadata
