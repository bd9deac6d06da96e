#pragma once
// What the files of the saved list share: the record layouts' key names, the reader's state,
// the journal's lines and this process's knowledge of each list. Only the saved list's own
// files include it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/history.h"

namespace history {

namespace fs = std::filesystem;
using nlohmann::json;

// Field names of the two record layouts: version 1 spelled every key out, version 2 (and its
// journal lines) uses short keys and leaves defaults out. The writer takes its names from
// SHORT_KEYS as the reader does, so each is stated once. A name a layout does not use is null.
struct Keys {
    bool lean;
    const char *path, *original_path, *status, *error, *bpm, *bpm_type, *bpm_min, *bpm_max, *bpm_transition_at,
        *grid_confidence, *time_signature, *bpm_note, *musical_key, *camelot, *energy, *duration, *confidence,
        *key_ambiguous, *analysis_engine_version, *added_at, *quality;
    const char *q_codec, *q_bitrate, *q_sample_rate, *q_bit_depth, *q_channels, *q_duration, *q_lossless, *q_state,
        *q_error, *q_cutoff, *q_nyquist, *q_high_band, *q_cutoff_confidence, *q_analyzed_frames, *q_valid_frames,
        *q_version, *q_size, *q_mtime, *q_reason;
    // Energy components as [name, value] pairs; in the short layout also as the index of a
    // header name list and the values in its order.
    const char *features, *feature_set = nullptr, *feature_values = nullptr;
    // The automatic-rename note: an object with its two stems (long layout), a pair (short).
    const char *auto_rename, *produced_stem = nullptr, *base_stem = nullptr;
};

constexpr Keys LONG_KEYS{
    .lean = false,
    .path = "path",
    .original_path = "original_path",
    .status = "status",
    .error = "error",
    .bpm = "bpm",
    .bpm_type = "bpm_type",
    .bpm_min = "bpm_min",
    .bpm_max = "bpm_max",
    .bpm_transition_at = "bpm_transition_at",
    .grid_confidence = "grid_confidence",
    .time_signature = "time_signature",
    .bpm_note = "bpm_note",
    .musical_key = "musical_key",
    .camelot = "camelot",
    .energy = "energy",
    .duration = "duration",
    .confidence = "confidence",
    .key_ambiguous = "key_ambiguous",
    .analysis_engine_version = "analysis_engine_version",
    .added_at = "added_at",
    .quality = "quality",
    .q_codec = "codec",
    .q_bitrate = "bitrate",
    .q_sample_rate = "sample_rate",
    .q_bit_depth = "bit_depth",
    .q_channels = "channels",
    .q_duration = "duration",
    .q_lossless = "lossless",
    .q_state = "state",
    .q_error = "error",
    .q_cutoff = "spectral_cutoff_hz",
    .q_nyquist = "nyquist_hz",
    .q_high_band = "high_band_energy_db",
    .q_cutoff_confidence = "cutoff_confidence",
    .q_analyzed_frames = "analyzed_frames",
    .q_valid_frames = "valid_frames",
    .q_version = "quality_analysis_version",
    .q_size = "source_size",
    .q_mtime = "source_mtime_ns",
    .q_reason = "reason",
    .features = "features",
    .auto_rename = "auto_rename",
    .produced_stem = "produced_stem",
    .base_stem = "base_stem",
};
constexpr Keys SHORT_KEYS{
    .lean = true,
    .path = "p",
    .original_path = "o",
    .status = "s",
    .error = "e",
    .bpm = "b",
    .bpm_type = "bt",
    .bpm_min = "b0",
    .bpm_max = "b1",
    .bpm_transition_at = "bx",
    .grid_confidence = "gc",
    .time_signature = "ts",
    .bpm_note = "bn",
    .musical_key = "k",
    .camelot = "c",
    .energy = "n",
    .duration = "d",
    .confidence = "kc",
    .key_ambiguous = "ka",
    .analysis_engine_version = "v",
    .added_at = "a",
    .quality = "q",
    .q_codec = "c",
    .q_bitrate = "br",
    .q_sample_rate = "sr",
    .q_bit_depth = "bd",
    .q_channels = "ch",
    .q_duration = "d",
    .q_lossless = "l",
    .q_state = "s",
    .q_error = "e",
    .q_cutoff = "cut",
    .q_nyquist = "ny",
    .q_high_band = "hb",
    .q_cutoff_confidence = "cc",
    .q_analyzed_frames = "af",
    .q_valid_frames = "vf",
    .q_version = "qv",
    .q_size = "sz",
    .q_mtime = "mt",
    .q_reason = "r",
    .features = "F",
    .feature_set = "fs",
    .feature_values = "f",
    .auto_rename = "ar",
};

using NameLists = std::vector<std::vector<std::string>>;

// Header keys of the energy components' name lists: the lists, their copy and the check of
// their text (name_lists_check of name_lists_text), in this order in the header.
inline constexpr std::string_view FEATURE_CHECK_KEY = "feature_sets_check";
inline constexpr std::string_view FEATURE_COPY_KEY = "feature_sets_copy";
inline constexpr std::string_view FEATURE_SETS_KEY = "feature_sets";
// The lists as the header holds them, and the check of such a text: 16 hex digits.
std::string name_lists_text(const NameLists& lists);
std::string name_lists_check(std::string_view text);

// A record whose fields do not have the kinds this file format gives them.
struct BadRecord {};

// ---- the layout: records to text and back (saved_list_format.cpp) -----------------------

void put_string(std::string& out, std::string_view s);
void put_int(std::string& out, std::int64_t x);
class FeatureSets;
void put_record(std::string& out, const models::TrackResult& r, FeatureSets* sets);
bool write_document(const SharedRecords& records, const std::string& id, std::int64_t generation,
                    const std::function<bool(const std::string&)>& sink);

const json* field(const json& obj, const char* key);
models::TrackResult record_of(const json& obj, const Keys& K, const NameLists* names = nullptr,
                              bool* partial = nullptr);
std::string_view trimmed(std::string_view line);

// The objects a line holds whole, for a line that does not parse as one value: each piece from
// a "{" to its matching "}" that parses as an object with one of `markers` among its keys, in
// order. `stray` counts the bytes outside them other than commas and blanks; `tail` is the text
// after the last of them.
struct ObjectPieces {
    std::vector<json> objects;
    std::size_t stray = 0;
    std::string_view tail;
};
ObjectPieces whole_objects(std::string_view line, std::initializer_list<const char*> markers);
// Stray bytes between two whole records that still mean only their line break was damaged.
inline constexpr std::size_t MAX_SEPARATOR_DAMAGE = 2;

struct Reader {
    std::vector<models::TrackResult> records;
    std::unordered_map<std::string, std::size_t> seen;  // path -> its record's index
    bool complete = true;
    std::size_t entries = 0;  // records the list holds, readable or not
    const Keys* keys = &LONG_KEYS;
    NameLists names;
    bool names_intact = true;  // false when the header's name lists are not as written
    // From the header of a version 2 list: its id and generation.
    std::string id;
    std::int64_t generation = 0;

    void take(const json& obj)
    {
        ++entries;
        try {
            // Each record is read with the keys it is written in, whatever the header (which
            // may be the damaged part) says.
            const Keys* own = keys;
            if (obj.is_object()) {
                if (obj.contains(SHORT_KEYS.path))
                    own = &SHORT_KEYS;
                else if (obj.contains(LONG_KEYS.path))
                    own = &LONG_KEYS;
            }
            bool partial = false;
            models::TrackResult r = record_of(obj, *own, &names, &partial);
            if (partial) complete = false;
            const auto [at, added] = seen.try_emplace(r.path, records.size());
            if (!added) {
                // Two records name one file: one of the paths is damaged, and nothing tells
                // which. Neither's results are put on the file, which is analysed again.
                complete = false;
                records[at->second] = models::TrackResult{.path = r.path, .original_path = r.path};
                return;
            }
            records.push_back(std::move(r));
        } catch (const BadRecord&) {
            complete = false;
        } catch (const json::exception&) {
            complete = false;
        }
    }
};

bool take_document_head(const json& doc, Reader& reader);

// ---- the journal (saved_list_journal.cpp) -------------------------------------------------

struct ListState {
    std::string id;  // the list's id; made here when no list names one yet
    std::int64_t generation = 0;
    bool damaged = false;            // keep the list aside before it is replaced
    bool journal_unapplied = false;  // keep the journal aside before it is trimmed
    // While a trim puts its new journal in place: that file, open. Appends then also write
    // their line there unless the journal's name already leads to it, so the line is in
    // whichever file holds the name when the rename has happened.
    int next_journal = -1;
    ino_t next_journal_inode = 0;
};

// Guards `lists` and every journal file operation; held only for short steps (never across a
// sync), since the window's journal appends take it on the GUI thread.
extern std::mutex state_mutex;
extern std::map<std::string, ListState> lists;  // absolute path -> state

std::string new_list_id();
std::string journal_of(const std::string& abs);

// One line of the journal, read.
struct JournalLine {
    bool v1 = false;
    std::string list;             // version 2: the list's id
    std::int64_t generation = 0;  // version 2
    std::string follows;          // version 1: the list file's identity
    std::string previous;
    models::TrackResult record;
    bool partial = false;   // its energy components name a list it does not hold
    bool intended = false;  // a rename about to be made (append_intended_rename)
};

std::optional<JournalLine> journal_line(std::string_view line);
// `torn_tail`, when given: whether the last line lacks its line break, as one a kill cut
// short does (every line is written with one).
std::optional<std::vector<std::string>> journal_lines(const std::string& abs, bool* torn_tail = nullptr);
std::vector<std::string> split_journal_lines(std::string_view text);

// What applying the journal found: its highest generation of the list's lines, and whether
// any line could not be applied.
struct JournalOutcome {
    std::int64_t newest = 0;
    bool unapplied = false;   // keep the journal aside at the next save
    bool unreadable = false;  // there, but not readable at all
    bool folder = false;      // ... because a folder has its name
    int unmatched = 0;        // lines that could not be matched to the list
    bool v1 = false;          // has lines of the earlier version, which follow a saved list
    // The last line was cut short, as a kill while it was written leaves it, and could not be
    // read: its change was never reported written. Passed over without a word; the journal
    // is still kept aside at the next save.
    bool torn_tail = false;
};

JournalOutcome apply_journal(const std::string& abs, Reader& reader);
ListState& state_of(const std::string& abs);
// Takes state_mutex itself, for short steps only.
void trim_journal(const std::string& abs, std::int64_t generation, const SharedRecords& records);

// ---- the writer (saved_list_writer.cpp) ----------------------------------------------------

[[noreturn]] void fail(const std::string& what, const std::string& path, std::error_code code = {});
void keep_aside(const std::string& abs);
// Removes the hidden names a program killed while it kept the bytes of a file of the list at
// `abs` left in its folder (".history.json.keep-XXXXXXXX.bak" and the like). Each is a second
// name, or a copy, of bytes still at the list's own names: a hidden name lives only until the
// rename that puts it in place, and nothing those bytes are kept for is replaced before that.
// Only the exact names kept_bytes makes for this list (its backup, the list or its journal set
// aside), and only regular files of this user: never one any process has open or this process
// holds, nor a copy (a file with no other name) made since the sweep began.
void sweep_kept_leftovers(const std::string& abs);
// Syncs the file at `path` to disk soon, on the writer's thread.
void sync_soon(const std::string& path);

}  // namespace history
