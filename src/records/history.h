#pragma once
// The saved track list: every TrackResult of the window, in list order, kept in one JSON
// file between runs. The window is the only user; it loads once at start, appends each moved
// or analysed record to the journal at once and saves the whole list on a worker thread.
// The layout of the file and its reader are in saved_list_format.cpp, the journal in
// saved_list_journal.cpp, the worker that writes lists in saved_list_writer.cpp.
//
// File layout (version 2), one record per line so a damaged file can be read record by
// record:
//   {"format":"zelvar-history","version":2,"list":"<id>","generation":7,
//    "feature_sets_check":"<16 hex>","feature_sets_copy":[["rms","onset",...]],
//    "feature_sets":[["rms","onset",...]],"records":[
//   {"p":"/music/a.mp3","s":"Đã phân tích",...,"q":{...}},
//   ...
//   ]}
// "list" names the list for its whole life (made at its first save, kept by every later one),
// "generation" counts its saves. Records use short keys and leave out every field that holds
// its default (an absent "o" means original_path equals path; "o":null means none); whole
// numbers are JSON integers, reals carry a decimal point or an exponent, and reals that are
// not finite are the texts "NaN", "Infinity", "-Infinity". Energy components are the values
// "f" of the name list "feature_sets"["fs"], or [name, value] pairs "F". The name lists are
// written twice, with a check of their text (FNV-1a, 64 bits): a list whose copies or check
// disagree is a damaged read, and the copy its check vouches for is used. Lists written before
// the copy and the check are read by their one "feature_sets". Readers take unknown keys as
// absent and absent keys as their defaults. Version 1 files (long keys, every field written,
// "original_path" in full) are still read.
//
// Journal "<path>.journal": a changed record appended as one line
//   {"list":"<id>","generation":7,"previous_path":"/music/old.mp3","record":{...}}
// `generation` is that of the newest list whose records were taken before the change: a list
// of generation G holds every line below G, so load_history applies the lines of its own list
// from G on (each replaces its entry under previous_path and moves to the end) and passes over
// the older ones. A line cannot be applied when it is damaged or names another list; such a
// journal is kept aside ("<journal>.unreadable-…") at the next save, never just removed. The
// earlier version's lines name the list file's identity, which a copy does not keep: one that
// does not match is kept the same way, and applied only where its move plainly did not reach
// the list (the list names the old path, the file is gone from it and at the new one).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/models.h"

namespace history {

// Written into every file; a reader that finds a higher number keeps the fields it knows
// and sets the file aside before its first save, so it never narrows a newer list.
inline constexpr int HISTORY_FORMAT_VERSION = 2;
inline constexpr std::string_view HISTORY_FORMAT_NAME = "zelvar-history";
inline constexpr std::string_view HISTORY_FILE_NAME = "history.json";
// The previous good save, kept beside the list: "<path>.bak".
inline constexpr std::string_view HISTORY_BACKUP_SUFFIX = ".bak";
// Changes appended since the last save: "<path>.journal".
inline constexpr std::string_view HISTORY_JOURNAL_SUFFIX = ".journal";
// A damaged list (or journal) is kept as "<file>.unreadable-YYYYMMDD-HHMMSS" (UTC; ".2",
// ".3", ... appended when that name is taken).
inline constexpr std::string_view HISTORY_SET_ASIDE_INFIX = ".unreadable-";

// Path of the saved list: HISTORY_FILE_NAME in the per-user data folder of the
// application ("Velmora/Pellarin" under the platform's generic data location, the folder
// the start-up guard keeps its "security" and "updates" folders in). Creates nothing;
// save_history makes the folder. Never throws.
std::string default_history_path();

// What a read found that it could not take in whole, for the one message the user gets.
struct HistoryFindings {
    // The list is there but was not read in whole (damaged, cut short, of a newer format, not
    // readable); the next save keeps it aside first.
    bool list_damaged = false;
    // No list, only the journal of one that had been saved.
    bool list_lost = false;
    // The journal is there but cannot be read at all (a folder in its place, no permission);
    // the next save keeps it aside (a folder is moved aside, which frees the journal's name).
    bool journal_unreadable = false;
    bool journal_folder = false;  // ... because a folder has its name
    // Journal lines that could not be matched to the list: damaged, of another list, or
    // written by an earlier version after another file (a copy of the pair). Some of the last
    // may still have been applied; the next save keeps the journal aside.
    int journal_unmatched = 0;
    // Records the list holds, readable or not, as far as its lines tell.
    std::size_t listed = 0;
};

// What load_history read: the records, and whether the list and its journal were read
// completely (false when records were skipped, dropped or read without their energy
// components, the file could not be read or parsed, it has a newer format, a journal line
// could not be matched, or only a journal was found for a list that had been saved). The
// window tells the user once when it is false.
struct HistoryRead {
    std::vector<models::TrackResult> records;
    bool complete = true;
    HistoryFindings found;
};

// The saved records in saved order, each with its quality facts, with the journal applied. A
// missing file gives an empty list. Never throws: a file that cannot be opened or parsed gives
// the records that could be read (none when nothing could), skipping unreadable records one
// by one. Two records naming one path give one bare record for it (path and original path),
// placed where the first was: one of the paths is damaged, nothing tells which, and the window
// keys records by path, so neither's results go on that file, which is analysed again. A list
// that was not read completely is remembered for this process, and the next save to the same
// path first keeps it aside so what could be read never replaces it; a journal with lines that
// could not be applied is kept aside the same way. Waits for the saves of `path` that this
// process has handed to its worker.
HistoryRead read_history(const std::string& path);
std::vector<models::TrackResult> load_history(const std::string& path);

// Replaces the saved list at `path` by `records`, in this order (an empty sequence saves
// an empty list); creates the folder of `path` when needed. The file is written through
// QSaveFile (temporary file in the same folder, flushed to disk, renamed over the old
// one), so a crash or a failure leaves the previous list intact. Before the replace, the
// previous file is kept as "<path>.bak" (a damaged one is kept aside instead); once the new
// list is in place, the journal keeps only the lines written after its records were taken.
// Texts that are not valid UTF-8 are stored with U+FFFD in place of the bad bytes. Runs after
// the saves already handed to the worker.
// Throws std::filesystem::filesystem_error when the folder cannot be made, a damaged file
// cannot be kept aside, or the new file cannot be written; nothing else.
void save_history(const std::string& path, const std::vector<models::TrackResult>& records);

// Outcome of the save that served one save_history_async call: `error` is empty on success,
// else the file-system error's text. Requests made while an earlier one still waited are
// folded into that save, which reports to each of their callbacks once.
struct SaveOutcome {
    std::string error;
    std::exception_ptr failure;  // the error itself, for a caller that passes it on
};
using SaveDone = std::function<void(const SaveOutcome&)>;

// Hands `records` to the process's saved-list worker and returns at once; the worker writes them
// as save_history does. While a save of `path` waits to start, a new request replaces its
// records. Changes journalled after this call belong to the new list. `done` runs on the
// worker thread once the save that served this request has ended (it must not throw).
void save_history_async(const std::string& path, std::vector<models::TrackResult> records, SaveDone done = {});

// The same with records shared with the caller, which must not change them: a caller that
// saves often keeps the records of its last save and hands over only new copies of the
// changed ones.
using SharedRecords = std::vector<std::shared_ptr<const models::TrackResult>>;
void save_history_async(const std::string& path, SharedRecords records, SaveDone done = {});

// Blocks until every save of `path` handed to the worker so far has ended.
void wait_for_history_saves(const std::string& path);

// Appends one changed record to the journal of the list at `path` and syncs it: about one
// record's bytes written whatever the list's size, where a save rewrites the whole list.
// `previous_path` is the path the record was listed under before (its own path when it did
// not move). Returns true once the line is written (it outlives a kill of the program from
// then on); the saved-list worker syncs it to the disk right after. Throws
// std::filesystem::filesystem_error when the journal cannot be written.
bool append_history_change(const std::string& path, const std::string& previous_path,
                           const models::TrackResult& record);

// Appends the rename about to be made of the file at `previous_path` to record.path, with the
// record as it is once renamed, so that a kill between the rename and the line that follows
// it (append_history_change with the same `previous_path`, also after a failed rename) loses
// neither the file nor its record. load_history applies such a line only when no later line
// follows it, `previous_path` names nothing and record.path names something; a save keeps it
// in the journal until it is followed or a saved list names record.path. Throws as
// append_history_change; the caller then leaves the file where it is.
bool append_intended_rename(const std::string& path, const std::string& previous_path,
                            const models::TrackResult& record);

}  // namespace history
