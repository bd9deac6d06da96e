#pragma once
// The file-system steps every writer of the user's and the program's files is built from,
// so that no file is ever lost or half-replaced: hidden temporary names beside a target,
// putting an entry in place without replacing whatever is already there, writing every
// byte, and making a rename survive a power cut. The tag writer, the file actions and the
// saved track list all stand on these.
//
// Failures throw errors::RuntimeError with the finished user message: the step, the file's
// name and the system's reason. Reentrant; callable from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/regular_file.h"

struct stat;

namespace file_safety {

// ---- names

// Longest file name most file systems store (bytes of the UTF-8 name).
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

struct NameParts {
    std::string stem;
    std::string extension;  // from the last dot, "" when that dot is first or last
};
NameParts split_name(std::string_view file_name);
std::string file_name_of(const std::string& path);
std::string folder_of(const std::string& path);  // "" for a bare name
std::string join_path(const std::string& folder, const std::string& name);

// The longest prefix of `stem` such that stem + reserve + extension fits a file name
// (MAX_FILE_NAME_BYTES), cut at a code point boundary, trailing blanks and dots dropped.
std::string fit_stem(const std::string& stem, const std::string& extension, std::size_t reserve = 0);

// The absolute form of `path` (against the current folder), with "." and ".." steps and
// repeated separators removed; links are not resolved, a trailing separator is kept.
// "" stays "".
std::string absolute(const std::string& path);

// ---- errors naming the file and the step

// A failed system call on `path`: `step`, the file's name and the system's reason.
[[noreturn]] void throw_system_failure(std::string_view step, const std::string& path, int error_number);

// ---- entries

// Whether a file-system entry (a dangling link included) is at `path`; an entry that
// cannot be found is absent, other errors throw naming `path`.
bool entry_exists(const std::string& path);

// Best-effort fsync of a folder ("" is the current one), so a rename or new entry in it
// survives a power cut; not every file system allows it.
void sync_folder(const std::string& folder);

// Writes all `size` bytes (EINTR retried); a failure throws `step` naming `shown`.
void write_all(int fd, const char* data, std::size_t size, std::string_view step, const std::string& shown);

// ---- hidden temporary names

// Removes the named entry on every way out, unless released. Either way the name stops
// counting as in use (hidden_name_in_use) once this lets go of it.
class TempName {
public:
    TempName() = default;
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    ~TempName();
    void set(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    // The entry was put in place (or is kept on purpose): it is no longer removed.
    void release();

private:
    std::string path_;
};

// Length of the random part of a temporary name, after its infix.
inline constexpr std::size_t TEMP_RANDOM_LENGTH = 8;

// Whether a name made by fresh_hidden_name is written to the leftover journal first.
enum class Journalled { No, Yes };

// A fresh hidden name ".stem<infix>XXXXXXXX.ext" in `folder` for `target_name`
// (TEMP_RANDOM_LENGTH random letters and digits; the stem shortened so the name fits).
// `make(candidate)` creates the entry and returns true, or false with errno set; EEXIST
// tries another name (a bounded number of times), any other errno throws `step` naming
// `shown`. With Journalled::Yes and a leftover journal open, the name is in the journal, on
// disk, before `make` runs; a journal that cannot take it throws (nothing is made).
std::string fresh_hidden_name(const std::string& folder, const std::string& target_name, std::string_view infix,
                              std::string_view step, const std::string& shown,
                              const std::function<bool(const std::string& candidate)>& make,
                              Journalled journalled = Journalled::No);

// Hidden names this process made with fresh_hidden_name and still holds: taken before the
// entry is created, let go by the TempName that holds it. A sweep of leftover copies must
// not take the age of a file for proof that nobody writes it: file times come from clocks
// that may lag the one the sweep compares with.
bool hidden_name_in_use(const std::string& path);
// Whether any process (this one included) has the file `st` describes (device and inode) open,
// as far as the system lets this user see: the descriptor lists of /proc. True when they cannot
// be read at all, as nothing then says the file is free.
bool open_by_any_process(const struct ::stat& st);

// Who a leftover must belong to for a sweep to remove it.
enum class Owner { Anyone, ThisUser };
// Removes the regular file at `path` unless this process holds its name or any process has the
// file open (open_by_any_process: a copy being written or read stays); with Owner::ThisUser also
// unless the file is another user's. The test and the making of a hidden name cannot
// interleave. True when it was removed.
bool remove_unless_in_use(const std::string& path, Owner owner = Owner::Anyone);

// ---- the leftover journal

// Hidden names made in folders that no start-up sweep looks at (the destination of a copy or a
// move) are written to a journal before their entry is made, so that a start after a kill
// finds what the kill left there. The journal file holds NUL-terminated absolute paths; it is
// cut back to the names carried over from the last start whenever no journalled name is held.
//
// Removes each name the journal at `journal_path` lists that is still a leftover: its file
// name passes `is_leftover`, and it is a regular file (or a symbolic link) of this user with
// no other name that no process has open and this process does not hold. Then this process
// writes its journalled names there, after the names that could not be removed yet (they stay
// for the next start). Only the first LEFTOVER_JOURNAL_MAX_BYTES of a journal are read.
// Returns the number of entries removed. Never throws: a journal that cannot be read gives no
// names. One that cannot be made (its folder is not there yet) is made at the first journalled
// name; where that fails too, names are made without a note, as in a process that opens no
// journal (the saved list in the same folder fails then, and says so).
inline constexpr std::size_t LEFTOVER_JOURNAL_MAX_BYTES = 1 << 20;
int open_leftover_journal(const std::string& journal_path,
                          const std::function<bool(std::string_view name)>& is_leftover);
// Stops writing the journal (the names already in it stay for the next start).
void close_leftover_journal();

// ---- placing without replacing

// What place_no_replace did. Unsupported is only seen inside it.
enum class Placed { Done, Taken, Unsupported, CrossDevice };
// Puts the entry `from` at `to` unless something is there: the kernel's no-replace
// rename, else a hard link (which fails on a taken name) and unlink, and on volumes
// without links a test, then a rename. Taken when `to` exists, CrossDevice when the two
// lie on different file systems; other failures throw `step` naming `shown`.
Placed place_no_replace(const std::string& from, const std::string& to, std::string_view step,
                        const std::string& shown);

// Moves the entry `name` of `folder` (shown as `shown`) out of the way, untouched, under a
// fresh hidden name "<name>.left" beside it, and returns that name; the name stays held
// by this process (let_go_of_hidden_name). Throws `step` naming `shown` when it cannot.
std::string set_aside(const std::string& folder, const std::string& name, const std::string& shown,
                      std::string_view step);

// ---- private files and folders

// What is at a path itself, a symbolic link not followed.
enum class EntryKind {
    Missing,  // nothing (or a step of the path is not a folder)
    Regular,
    Folder,
    Other,  // a link (dangling or not), FIFO, socket or device
};
// Throws errors::RuntimeError naming `path` when the entry cannot be examined.
EntryKind entry_kind(const std::string& path);

// Mode of a file only its owner may read or write.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
// Mode of a folder only its owner may enter, list or change.
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;

// A new, empty regular file of mode PRIVATE_FILE_MODE at `path`, open for writing: whatever
// was left at the name and is not a folder (a file, a link, a FIFO) is removed first (a link
// goes, never what it points to), then the name is created exclusively, so an entry put
// back in between fails the open instead of being followed or reused. An invalid descriptor
// with errno set on failure.
regular_file::Descriptor create_private_file(const std::string& path);

// The regular file at `path` itself, open for appending, when it is this user's and has no
// other name: a link at the name is never followed (ELOOP), anything else that is not a
// regular file is refused (EINVAL; a FIFO does not block the open), and so is a file of
// another user or one with a second hard link (EPERM), whose bytes someone else could change.
// An invalid descriptor with errno set on failure.
regular_file::Descriptor open_regular_for_append(const std::string& path);

// Makes `path` a folder only this user may change: created with PRIVATE_FOLDER_MODE (its
// missing parents with the usual mode) when absent; an existing one of ours that group or
// others may write to is set to PRIVATE_FOLDER_MODE. The folder holding it is checked too:
// one of ours that group or others may write to loses those write bits; one of another user
// (other than the superuser) that others may write to is refused. A folder of another user,
// a link to a folder that is not private, or an entry that is not a folder throws
// errors::RuntimeError with the message to show; so do failures to create or repair.
void make_private_folder(const std::string& path);

// The same test without creating anything: false when no folder is at `path`, true when one
// is there and private (repaired as above when it can be); throws as make_private_folder.
bool private_folder_exists(const std::string& path);

// A private folder (see make_private_folder) held open: its entries are examined, made,
// opened, renamed and removed relative to it, so a step of its path swapped for a link after
// the check cannot send a file anywhere else. Names are single file names. Move-only.
class PrivateFolder {
   public:
    // make_private_folder, then the folder held open; throws as make_private_folder.
    static PrivateFolder make(const std::string& path);
    // make, for a folder whose name nobody else may claim: whatever is at `path` itself that is
    // not a folder of this user (a link, even to a private folder of ours; a folder of another
    // user; a file) is never followed, used or refused but set aside beside it under a fresh
    // hidden name, untouched, and a new private folder made there.
    static PrivateFolder make_owned(const std::string& path);
    // private_folder_exists: nullopt when no folder is at `path`.
    static std::optional<PrivateFolder> open_existing(const std::string& path);

    const std::string& path() const { return path_; }
    int fd() const { return folder_.get(); }
    // The entry's path, for messages and for the few steps that need a path.
    std::string path_of(const std::string& name) const { return join_path(path_, name); }

    // What is at the name itself (a link is not followed); throws naming the entry.
    EntryKind kind(const std::string& name) const;
    // True for a regular file of this user with no other name: one that nobody else can have
    // written or can still change.
    bool own_file(const std::string& name) const;
    // create_private_file in this folder.
    regular_file::Descriptor create_file(const std::string& name) const;
    // open_regular_for_append in this folder.
    regular_file::Descriptor open_for_append(const std::string& name) const;
    // The file at the name itself for reading, under the rules of open_for_append.
    regular_file::Descriptor open_for_reading(const std::string& name) const;
    // Removes the entry at the name (not a folder); an absent one is no error. Throws
    // errors::RuntimeError naming the entry.
    void remove(const std::string& name) const;
    // Renames `from` to `to` within the folder, replacing what is at `to` in one step.
    // False with errno set on failure.
    bool rename(const std::string& from, const std::string& to) const;

   private:
    static PrivateFolder make_in_place(const std::string& path, bool set_aside_others);
    PrivateFolder(regular_file::Descriptor folder, std::string path)
        : folder_(std::move(folder)), path_(std::move(path))
    {
    }
    regular_file::Descriptor folder_;
    std::string path_;
};

// A short Vietnamese reason for a system error number (read-only file system, no space, no
// permission, a folder in the way...), the system's own text for the rarer ones.
std::string system_reason(int error_number);

}  // namespace file_safety
