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
#include <string>
#include <string_view>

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

// Removes the named entry on every way out, unless released.
class TempName {
public:
    TempName() = default;
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    ~TempName();
    void set(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

// Length of the random part of a temporary name, after its infix.
inline constexpr std::size_t TEMP_RANDOM_LENGTH = 8;

// A fresh hidden name ".stem<infix>XXXXXXXX.ext" in `folder` for `target_name`
// (TEMP_RANDOM_LENGTH random letters and digits; the stem shortened so the name fits).
// `make(candidate)` creates the entry and returns true, or false with errno set; EEXIST
// tries another name (a bounded number of times), any other errno throws `step` naming
// `shown`.
std::string fresh_hidden_name(const std::string& folder, const std::string& target_name, std::string_view infix,
                              std::string_view step, const std::string& shown,
                              const std::function<bool(const std::string& candidate)>& make);

// ---- placing without replacing

// What place_no_replace did. Unsupported is only seen inside it.
enum class Placed { Done, Taken, Unsupported, CrossDevice };
// Puts the entry `from` at `to` unless something is there: the kernel's no-replace
// rename, else a hard link (which fails on a taken name) and unlink, and on volumes
// without links a test, then a rename. Taken when `to` exists, CrossDevice when the two
// lie on different file systems; other failures throw `step` naming `shown`.
Placed place_no_replace(const std::string& from, const std::string& to, std::string_view step,
                        const std::string& shown);

}  // namespace file_safety
