#pragma once
// The saved track list: every TrackResult of the window, in list order, kept in one JSON
// file between runs. The window is the only user; it loads once at start and saves the
// whole list after each change. All three functions are synchronous (GUI thread).
//
// File layout (version 1), one record per line so a damaged file can be read record by
// record:
//   {"format":"zelvar-history","version":1,"records":[
//   {"path":"/music/a.mp3",...,"quality":{...}},
//   ...
//   ]}
// Every field of TrackResult and AudioQuality is stored under its own name ("auto_rename"
// is an object of "produced_stem" and "base_stem", or null; lists written before it lack
// it); none is JSON null, whole numbers are JSON integers, reals carry a decimal point or
// an exponent, and reals that are not finite are the texts "NaN", "Infinity", "-Infinity".
// `features` is an array of [name, value] pairs, in order. Readers take unknown keys as absent and
// absent keys as their defaults, so later versions read this file and this version reads
// theirs as far as it knows the fields.
//
// Journal "<path>.journal": between two saves, a changed record can be appended as one line
//   {"follows":"<device:inode:size:mtime of the list>","previous_path":"/music/old.mp3",
//    "record":{...}}
// which load_history applies over the list file it names (the record replaces its entry
// under previous_path and moves to the end); every save replaces the list file and removes
// the journal, so a line never applies to a later list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/models.h"

namespace history {

// Written into every file; a reader that finds a higher number keeps the fields it knows
// and sets the file aside before its first save, so it never narrows a newer list.
inline constexpr int HISTORY_FORMAT_VERSION = 1;
inline constexpr std::string_view HISTORY_FORMAT_NAME = "zelvar-history";
inline constexpr std::string_view HISTORY_FILE_NAME = "history.json";
// The previous good save, kept beside the list: "<path>.bak".
inline constexpr std::string_view HISTORY_BACKUP_SUFFIX = ".bak";
// Changes appended since the last save: "<path>.journal".
inline constexpr std::string_view HISTORY_JOURNAL_SUFFIX = ".journal";
// A damaged list is renamed to "<path>.unreadable-YYYYMMDD-HHMMSS" (UTC; ".2", ".3", ...
// appended when that name is taken).
inline constexpr std::string_view HISTORY_SET_ASIDE_INFIX = ".unreadable-";

// Path of the saved list: HISTORY_FILE_NAME in the per-user data folder of the
// application ("Velmora/Pellarin" under the platform's generic data location, the folder
// the start-up guard keeps its "security" and "updates" folders in). Creates nothing;
// save_history makes the folder. Never throws.
std::string default_history_path();

// The saved records in saved order, each with its quality facts. A missing file gives an
// empty list. Never throws: a file that cannot be opened or parsed gives the records that
// could be read (none when nothing could), skipping unreadable records one by one and
// dropping records whose path repeats an earlier one (the first is kept: the window keys
// records by path). A file that was not read completely (any record skipped or dropped,
// an unreadable or unparseable document, a newer format version) is remembered for this
// process, and the next save_history to the same path first renames it aside so what
// could be read never replaces it. The journal lines written after the file's save are
// applied; lines of an earlier save and a last line cut short are passed over.
std::vector<models::TrackResult> load_history(const std::string& path);

// Replaces the saved list at `path` by `records`, in this order (an empty sequence saves
// an empty list); creates the folder of `path` when needed. The file is written through
// QSaveFile (temporary file in the same folder, flushed to disk, renamed over the old
// one), so a crash or a failure leaves the previous list intact. Before the replace, the
// previous file is kept as "<path>.bak", or set aside (see load_history) when it was found
// damaged; once the new list is in place the journal is removed. Texts that are not valid
// UTF-8 are stored with U+FFFD in place of the bad bytes.
// Throws std::filesystem::filesystem_error when the folder cannot be made, a damaged file
// cannot be set aside, or the new file cannot be written; nothing else.
void save_history(const std::string& path, const std::vector<models::TrackResult>& records);

// Appends one changed record to the journal of the list at `path` and syncs it: some 2 KB
// written whatever the list's size, where a save rewrites the whole list. `previous_path` is
// the path the record was listed under before (its own path when it did not move). Returns
// false, writing nothing, when this process has not read or written the list at `path`
// (the journal would have no list to follow) or the list was found damaged: the caller
// saves the whole list instead. Throws std::filesystem::filesystem_error when the journal
// cannot be written.
bool append_history_change(const std::string& path, const std::string& previous_path,
                           const models::TrackResult& record);

}  // namespace history
