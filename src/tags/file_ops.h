#pragma once
// File operations of the window's file actions: copies, moves, renames within a folder and
// deletion, each done so that a failure leaves the file either untouched or completely
// handled, and so that an existing file is never replaced by accident.
//
// - A copy is written to a hidden temporary file in the target folder, flushed to disk and
//   only then renamed into place, without replacing anything that appeared there meanwhile.
// - A move is a rename where one file system holds both places; across file systems it is a
//   copy that is read back and compared, placed the same way, and only then is the source
//   removed. A symbolic link moves as a link.
// - Deletion removes the entry at the path itself: a symbolic link is removed, never its
//   target.
//
// Paths are UTF-8. GUI thread (synchronous, short steps). Errors: errors::RuntimeError with
// the finished user message (the step, the file name and the system's reason).

#include <functional>
#include <string>
#include <string_view>

namespace file_ops {

// Says whether a path is held by something the disk does not show, such as a listed track
// whose file is missing; such a name counts as taken. Empty: the disk alone decides.
using NameInUse = std::function<bool(const std::string& path)>;

// Called with the path a file is about to take, right before it is moved or renamed there
// (the caller journals the move first, so that a kill after it loses no record). A hook that
// throws leaves the file where it is. Empty = none.
using BeforeMove = std::function<void(const std::string& destination)>;

// `destination` when nothing (no file, folder, link or other entry) is there and `in_use`
// does not hold it; else the first such "stem (n)suffix" in the same folder, n = 2, 3, …
// The counter is not read from the name: a taken "Track (2).mp3" gives "Track (2) (2).mp3".
// The suffix runs from the last dot unless that dot is the name's first or last character.
// Reads the file system only.
std::string available_copy_destination(const std::string& destination, const NameInUse& in_use = {});

// Copies the regular file `source` (contents, permission bits, access and modification
// times) to available_copy_destination(destination) and returns the path written. A name
// taken between the test and the final rename is skipped for the next free one.
std::string copy_to_free_name(const std::string& source, const std::string& destination);

// Writes a complete copy of `source` at `target`, replacing what is there (a link at
// `target` keeps pointing at the file it names, which gets the copy). Refuses when both
// name the same file. The old file stays whole until the copy is on disk.
void copy_replacing(const std::string& source, const std::string& target);

// Moves `source` to available_copy_destination(destination, in_use) and returns the new
// path. A symbolic link moves as a link that still names the same file: a relative target is
// rewritten for the link's new folder. `before` is called with each name tried, before the
// file is placed there.
std::string move_to_free_name(const std::string& source, const std::string& destination, const NameInUse& in_use = {},
                              const BeforeMove& before = {});

// Renames `source` to `destination` (same folder) unless something else is there: false
// when taken. A name that differs only in letter case on a volume that ignores case is the
// file itself, and the rename goes ahead.
bool rename_no_replace(const std::string& source, const std::string& destination);

// Removes the file at `path` for good (no trash). A symbolic link is removed itself; a
// folder is refused.
void delete_file(const std::string& path);

// Both paths reach the same file (device and inode, links followed). False when either is
// missing.
bool same_file_identity(const std::string& a, const std::string& b);

// Absolute form of `path` with its folder's links resolved and its last component kept,
// so that a symbolic link keeps naming the link. The path itself when the folder cannot be
// resolved.
std::string resolved_folder_path(const std::string& path);

// Test seam: called at named steps of the operations above ("copied": a temporary copy is
// complete, "placed": the copy or link stands at its final name, before a moved source is
// removed, "moved": a move is complete, "renaming": before a rename within a folder). A hook that throws makes the operation fail at that step.
// Empty = none.
using FaultHook = std::function<void(std::string_view step, const std::string& path)>;
void _set_fault_hook(FaultHook hook);

}  // namespace file_ops
