// Copies, moves, renames and deletion that never replace a file by accident and leave each
// file untouched or completely handled.

#include "tags/file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "tags/metadata_internal.h"

namespace file_ops {

using namespace metadata::internal;

namespace {

constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;

FaultHook& fault_hook()
{
    static FaultHook hook;
    return hook;
}

void checkpoint(std::string_view step, const std::string& path)
{
    if (fault_hook()) fault_hook()(step, path);
}

// A fresh hidden name ".stem.tarnov-copy-XXXXXXXX.ext" in `folder` for `target_name`;
// `make` creates the entry and returns false (errno EEXIST) when the name is taken. The
// name is journalled first: the folder may be one that no start-up sweep looks at.
std::string fresh_temp_name(const std::string& folder, const std::string& target_name,
                            const std::function<bool(const std::string& candidate)>& make)
{
    return fresh_hidden_name(folder, target_name, TEMP_COPY_INFIX, "Không tạo được file tạm cho",
                             join_path(folder, target_name), make, file_safety::Journalled::Yes);
}

ssize_t read_some(int fd, char* data, std::size_t size, const std::string& path_for_message)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return n;
        if (errno != EINTR) throw_system_failure("Không đọc được", path_for_message, errno);
    }
}

// The source opened for reading; a FIFO, device or folder is refused (never opened so as
// to block, so a FIFO cannot hang the window).
Fd open_regular_source(const std::string& source, struct stat& st)
{
    Fd fd;
    try {
        fd = regular_file::open_for_reading(source);
    } catch (const regular_file::NotRegularFile&) {
        throw errors::RuntimeError("Không sao chép được " + file_name_of(source) + ": không phải file thường.");
    } catch (const std::system_error& e) {
        throw_system_failure("Không đọc được", source, e.code().value());
    }
    if (::fstat(fd.get(), &st) != 0) throw_system_failure("Không đọc được", source, errno);
    return fd;
}

// Compares the copy with its source byte for byte (both read from their start).
void verify_same_content(int a, int b, const std::string& path_for_message)
{
    if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0)
        throw_system_failure("Không kiểm tra được bản sao của", path_for_message, errno);
    std::vector<char> left(COPY_BUFFER_BYTES), right(COPY_BUFFER_BYTES);
    for (;;) {
        const ssize_t n = read_some(a, left.data(), left.size(), path_for_message);
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t m = read_some(b, right.data() + got, static_cast<std::size_t>(n) - got, path_for_message);
            if (m == 0) break;
            got += static_cast<std::size_t>(m);
        }
        if (got != static_cast<std::size_t>(n) || std::memcmp(left.data(), right.data(), got) != 0)
            throw errors::RuntimeError("Bản sao của " + file_name_of(path_for_message) +
                                       " không khớp với file gốc; file gốc được giữ nguyên.");
        if (n == 0) {
            char extra = 0;
            if (read_some(b, &extra, 1, path_for_message) != 0)
                throw errors::RuntimeError("Bản sao của " + file_name_of(path_for_message) +
                                           " không khớp với file gốc; file gốc được giữ nguyên.");
            return;
        }
    }
}

// A complete, flushed copy of `source` as a temporary file in `folder` (for `target_name`),
// with the source's permission bits and times. `verify` reads the copy back.
void write_temp_copy(const std::string& source, const std::string& folder, const std::string& target_name, bool verify,
                     TempName& temp)
{
    struct stat st {};
    Fd in(open_regular_source(source, st));
    int out_fd = -1;
    const std::string temp_path = fresh_temp_name(folder, target_name, [&](const std::string& candidate) {
        out_fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        return out_fd >= 0;
    });
    Fd out(out_fd);
    temp.set(temp_path);
    std::vector<char> buffer(COPY_BUFFER_BYTES);
    for (;;) {
        const ssize_t n = read_some(in.get(), buffer.data(), buffer.size(), source);
        if (n == 0) break;
        write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), "Không ghi được",
                  join_path(folder, target_name));
    }
    if (verify) verify_same_content(in.get(), out.get(), source);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        throw_system_failure("Không chép được quyền truy cập của", source, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_system_failure("Không chép được thời gian của", source, errno);
    if (::fsync(out.get()) != 0 || out.close() != 0)
        throw_system_failure("Không ghi được", join_path(folder, target_name), errno);
    checkpoint("copied", join_path(folder, target_name));
}

Placed place_temp(TempName& temp, const std::string& destination, const std::string& shown)
{
    const Placed placed = place_no_replace(temp.path(), destination, "Không chuyển được", shown);
    if (placed == Placed::CrossDevice) throw_system_failure("Không chuyển được", shown, EXDEV);
    if (placed == Placed::Done) {
        temp.release();
        sync_folder(folder_of(destination));
    }
    return placed;
}

// `path` against the current folder with its "." and ".." steps kept, unlike
// file_safety::absolute: both callers let the system resolve the folder, which follows a
// link before the ".." after it ("a/link/.." is the folder above the link's target, not "a").
std::string absolute_as_written(const std::string& path)
{
    if (!path.empty() && path.front() == '/') return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
    return join_path(buffer, path);
}

std::string read_link(const std::string& link)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) throw_system_failure("Không đọc được liên kết", link, errno);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// What the link must hold once it sits in `new_folder` to name the file it names now. An
// absolute target stays. A relative one is followed by the system from the folder the link
// really sits in, so the way from the new folder back to the old one (both resolved) is put
// before it; when a folder cannot be resolved the target is made absolute instead.
std::string link_target_for(const std::string& link, const std::string& new_folder)
{
    namespace fs = std::filesystem;
    const std::string target = read_link(link);
    if (target.empty() || target.front() == '/') return target;
    const std::string old_folder = folder_of(absolute_as_written(link));
    std::error_code from_error, to_error;
    const fs::path from = fs::canonical(new_folder.empty() ? "." : new_folder, from_error);
    const fs::path to = fs::canonical(old_folder.empty() ? "." : old_folder, to_error);
    if (from_error || to_error) return join_path(old_folder, target);
    const fs::path way = to.lexically_relative(from);
    return way == "." ? target : (way / target).string();
}

}  // namespace

void _set_fault_hook(FaultHook hook)
{
    fault_hook() = std::move(hook);
}

std::string available_copy_destination(const std::string& destination, const NameInUse& in_use)
{
    const auto free = [&](const std::string& path) { return !entry_exists(path) && !(in_use && in_use(path)); };
    if (free(destination)) return destination;
    const NameParts parts = split_name(file_name_of(destination));
    for (long long n = 2;; ++n) {
        const std::string candidate =
            with_file_name(destination, parts.stem + " (" + std::to_string(n) + ")" + parts.extension);
        if (free(candidate)) return candidate;
    }
}

std::string copy_to_free_name(const std::string& source, const std::string& destination)
{
    const std::string folder = folder_of(destination);
    for (;;) {
        const std::string target = available_copy_destination(destination);
        TempName temp;
        write_temp_copy(source, folder, file_name_of(target), false, temp);
        if (place_temp(temp, target, source) == Placed::Done) {
            checkpoint("placed", target);
            return target;
        }
        // Taken since the test: the next free name gets a fresh copy.
    }
}

void copy_replacing(const std::string& source, const std::string& target)
{
    if (same_file_identity(source, target))
        throw errors::RuntimeError("Không lưu được bản sao: " + file_name_of(target) + " chính là file gốc.");
    // A link at the target keeps its place; the file it names is replaced.
    std::string real_target = target;
    struct stat link_st {};
    if (::lstat(target.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        char buffer[PATH_MAX];
        if (::realpath(target.c_str(), buffer) != nullptr) real_target = buffer;
    }
    struct stat st {};
    if (::stat(real_target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw_system_failure("Không lưu được bản sao", target, EISDIR);
    TempName temp;
    write_temp_copy(source, folder_of(real_target), file_name_of(real_target), false, temp);
    if (::rename(temp.path().c_str(), real_target.c_str()) != 0)
        throw_system_failure("Không lưu được bản sao", target, errno);
    temp.release();
    sync_folder(folder_of(real_target));
    checkpoint("placed", real_target);
}

std::string move_to_free_name(const std::string& source, const std::string& destination, const NameInUse& in_use,
                              const BeforeMove& before)
{
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) throw_system_failure("Không di chuyển được", source, errno);
    if (S_ISDIR(st.st_mode)) throw_system_failure("Không di chuyển được", source, EISDIR);
    const bool link = S_ISLNK(st.st_mode);
    for (;;) {
        const std::string target = available_copy_destination(destination, in_use);
        if (before) before(target);
        // A link renamed into another folder keeps its text; when that text no longer names
        // the same file from there, the link is made anew with its target rewritten.
        const std::string link_target = link ? link_target_for(source, folder_of(target)) : std::string();
        if (!link || link_target == read_link(source)) {
            const Placed placed = place_no_replace(source, target, "Không chuyển được", source);
            if (placed == Placed::Done) {
                sync_folder(folder_of(target));
                checkpoint("moved", target);
                return target;
            }
            if (placed == Placed::Taken) continue;
        }
        // Another file system, or a link to rewrite: place a complete copy (or the new link),
        // then remove the source.
        TempName temp;
        if (link) {
            const std::string temp_path = fresh_temp_name(
                folder_of(target), file_name_of(target),
                [&](const std::string& candidate) { return ::symlink(link_target.c_str(), candidate.c_str()) == 0; });
            temp.set(temp_path);
            checkpoint("copied", target);
        } else {
            write_temp_copy(source, folder_of(target), file_name_of(target), true, temp);
        }
        if (place_temp(temp, target, source) == Placed::Taken) continue;
        try {
            checkpoint("placed", target);
            if (::unlink(source.c_str()) != 0) throw_system_failure("Không xóa được file gốc", source, errno);
        } catch (...) {
            // The source stays; the copy goes, so the file is where it was and nowhere else.
            ::unlink(target.c_str());
            throw;
        }
        sync_folder(folder_of(source));
        checkpoint("moved", target);
        return target;
    }
}

bool rename_no_replace(const std::string& source, const std::string& destination)
{
    if (source == destination) return true;
    checkpoint("renaming", source);
    if (same_file(source, destination)) {
        // The same entry under another spelling (a volume that ignores case): a plain rename
        // replaces nothing. Two names of one file (hard links) are two entries: taken.
        if (!same_entry(destination, source)) return false;
        if (::rename(source.c_str(), destination.c_str()) != 0)
            throw_system_failure("Không đổi được tên", source, errno);
        return true;
    }
    const Placed placed = place_no_replace(source, destination, "Không đổi được tên", source);
    if (placed == Placed::CrossDevice) throw_system_failure("Không đổi được tên", source, EXDEV);
    return placed == Placed::Done;
}

void delete_file(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_system_failure("Không xóa được", path, errno);
    if (S_ISDIR(st.st_mode)) throw_system_failure("Không xóa được", path, EISDIR);
    // unlink removes the name itself: a link goes, the file it points at stays.
    if (::unlink(path.c_str()) != 0) throw_system_failure("Không xóa được", path, errno);
}

bool same_file_identity(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string resolved_folder_path(const std::string& path)
{
    const std::string full = absolute_as_written(path);
    const std::string folder = folder_of(full);
    char buffer[PATH_MAX];
    if (::realpath(folder.empty() ? "/" : folder.c_str(), buffer) == nullptr) return full;
    return join_path(buffer, file_name_of(full));
}

}  // namespace file_ops
