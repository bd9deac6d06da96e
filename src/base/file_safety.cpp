#include "base/file_safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/regular_file.h"

namespace file_safety {

namespace {

// Random temporary names rarely collide; this bounds the retries when they do.
constexpr int TEMP_NAME_ATTEMPTS = 100;

// Group or others may add, remove or rename entries: any of them could then put a link at
// the name of a file we are about to write.
constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;

[[noreturn]] void throw_not_a_folder(const std::string& path)
{
    throw errors::RuntimeError(path + " không phải là thư mục; hãy xoá hoặc đổi tên nó rồi thử lại.");
}

[[noreturn]] void throw_unsafe_folder(const std::string& path, std::string_view why)
{
    throw errors::RuntimeError("Thư mục " + path + " không an toàn: " + std::string(why) +
                               ". Hãy xoá thư mục này hoặc sửa quyền của nó rồi thử lại.");
}

int open_folder_at(int at, const std::string& name, bool follow)
{
    int fd = -1;
    do {
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder holding a private folder: whoever may change it could put another folder, or a
// link, in the private folder's place. One of ours loses the write bits of group and others;
// one of another user that others may write to is refused unless it is sticky (as /tmp is),
// where nobody else may rename or remove what is ours.
void settle_parent(int fd, const std::string& path, const std::string& folder)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_system_failure("Không kiểm tra được", path, errno);
    if ((st.st_mode & WRITABLE_BY_OTHERS) == 0) return;
    if (st.st_uid == ::geteuid()) {
        if (::fchmod(fd, (st.st_mode & 07777) & ~WRITABLE_BY_OTHERS) != 0)
            throw_system_failure("Không sửa được quyền của thư mục", path, errno);
        return;
    }
    if (st.st_mode & S_ISVTX) return;
    throw_unsafe_folder(folder, "người dùng khác có quyền ghi vào thư mục chứa nó");
}

// The folder `name` in the open folder `parent`, held open and private, or nothing when no
// folder is there. A folder of ours that others may write to is made private again, through
// its descriptor; a link to a folder is followed but only judged, never changed, unless
// `follow_link` is false: a link is then no folder.
std::optional<regular_file::Descriptor> settle_private_at(int parent, const std::string& name, const std::string& path,
                                                          bool follow_link = true)
{
    int fd = open_folder_at(parent, name, false);
    bool linked = false;
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno != ELOOP && errno != ENOTDIR) throw_system_failure("Không kiểm tra được", path, errno);
        if (!follow_link) return std::nullopt;
        struct stat own {};
        if (::fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return std::nullopt;
            throw_system_failure("Không kiểm tra được", path, errno);
        }
        if (!S_ISLNK(own.st_mode)) return std::nullopt;
        fd = open_folder_at(parent, name, true);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
            throw_system_failure("Không kiểm tra được", path, errno);
        }
        linked = true;
    }
    regular_file::Descriptor folder(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_system_failure("Không kiểm tra được", path, errno);
    if (st.st_uid != ::geteuid()) throw_unsafe_folder(path, "thư mục thuộc người dùng khác");
    if ((st.st_mode & WRITABLE_BY_OTHERS) == 0) return folder;
    if (linked) throw_unsafe_folder(path, "người dùng khác có quyền ghi vào thư mục");
    if (::fchmod(fd, PRIVATE_FOLDER_MODE) != 0) throw_system_failure("Không sửa được quyền của thư mục", path, errno);
    return folder;
}

// The folder part and the last name of a private folder's path ("." for a bare name).
std::pair<std::string, std::string> split_folder_path(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string parent = folder_of(path);
    return {parent.empty() ? std::string(".") : parent, file_name_of(path)};
}

// Opens the folder holding a private folder (links on its path are the user's own layout
// and are followed). An invalid descriptor when it is not there.
regular_file::Descriptor open_parent(const std::string& parent)
{
    const int fd = open_folder_at(AT_FDCWD, parent, true);
    if (fd < 0 && errno != ENOENT && errno != ENOTDIR) throw_system_failure("Không kiểm tra được", parent, errno);
    return regular_file::Descriptor(fd);
}

EntryKind kind_at(int at, const std::string& name, const std::string& shown)
{
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        throw_system_failure("Không kiểm tra được", shown, errno);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

bool is_own_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

regular_file::Descriptor create_file_at(int at, const std::string& name)
{
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return regular_file::Descriptor();
    int fd = -1;
    do {
        fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      PRIVATE_FILE_MODE);
    } while (fd < 0 && errno == EINTR);
    return regular_file::Descriptor(fd);
}

// The regular file of ours with one name at `name` itself, opened with `flags`.
regular_file::Descriptor open_own_at(int at, const std::string& name, int flags)
{
    int fd = -1;
    // O_NONBLOCK: a FIFO put at the name returns at once instead of waiting for its other end.
    do {
        fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    regular_file::Descriptor descriptor(fd);
    if (fd < 0) return descriptor;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error_number = errno;
        descriptor = regular_file::Descriptor();
        errno = error_number;
        return descriptor;
    }
    if (!is_own_file(st)) {
        descriptor = regular_file::Descriptor();
        errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return descriptor;
    }
    const int current = ::fcntl(fd, F_GETFL);
    if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
    return descriptor;
}

// The kernel's no-replace rename; Unsupported where the file system lacks it.
Placed rename_noreplace_call(const std::string& from, const std::string& to, std::string_view step,
                             const std::string& shown)
{
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return Placed::Done;
    if (errno == EEXIST) return Placed::Taken;
    if (errno == EXDEV) return Placed::CrossDevice;
    if (errno == ENOTSUP || errno == EINVAL) return Placed::Unsupported;
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
    if (errno == EEXIST) return Placed::Taken;
    if (errno == EXDEV) return Placed::CrossDevice;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP) return Placed::Unsupported;
#endif
    throw_system_failure(step, shown, errno);
}

}  // namespace

NameParts split_name(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size())
        return {std::string(file_name), {}};
    return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot))};
}

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string join_path(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    return (std::filesystem::path(folder) / name).string();
}

std::string fit_stem(const std::string& stem, const std::string& extension, std::size_t reserve)
{
    const std::size_t fixed = extension.size() + reserve;
    if (stem.size() + fixed <= MAX_FILE_NAME_BYTES) return stem;
    const std::size_t room = fixed >= MAX_FILE_NAME_BYTES ? 0 : MAX_FILE_NAME_BYTES - fixed;
    std::size_t cut = room;
    // Step back over UTF-8 continuation bytes so no code point is split.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    std::string result = stem.substr(0, cut);
    while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
    return result;
}

std::string absolute(const std::string& path)
{
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) full = std::filesystem::path(path);
    return full.lexically_normal().string();
}

void throw_system_failure(std::string_view step, const std::string& path, int error_number)
{
    throw errors::RuntimeError(std::string(step) + " " + file_name_of(path) + ": " + system_reason(error_number));
}

// lstat-based: a dangling symbolic link is an entry too, and renaming onto it would
// replace it.
bool entry_exists(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_system_failure("Không kiểm tra được", path, errno);
}

void sync_folder(const std::string& folder)
{
    regular_file::Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void write_all(int fd, const char* data, std::size_t size, std::string_view step, const std::string& shown)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure(step, shown, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

namespace {

// The hidden names of hidden_name_in_use, under their own lock.
struct HiddenNames {
    std::mutex lock;
    std::unordered_set<std::string> held;
};

HiddenNames& hidden_names()
{
    static HiddenNames names;
    return names;
}

// The leftover journal of this process, under its own lock (its writes sync to disk, which
// the hidden names' lock must not wait for).
struct LeftoverJournal {
    std::mutex lock;
    std::string path;                       // empty: no journal kept
    regular_file::Descriptor file;          // invalid: not made yet
    std::string carried;                    // the names carried over from the last start, as written
    std::unordered_set<std::string> noted;  // journalled names still held

    // Back to keeping no journal (the caller holds `lock`).
    void forget()
    {
        file = regular_file::Descriptor();
        path.clear();
        carried.clear();
        noted.clear();
    }
};

LeftoverJournal& leftover_journal()
{
    static LeftoverJournal journal;
    return journal;
}

// Makes the journal file anew with the carried names, synced. Lock held.
void make_journal_file(LeftoverJournal& journal)
{
    regular_file::Descriptor out = create_private_file(journal.path);
    if (out.get() < 0) return;
    try {
        write_all(out.get(), journal.carried.data(), journal.carried.size(), "", journal.path);
    } catch (const errors::Error&) {
        return;
    }
    if (::fsync(out.get()) != 0) return;
    sync_folder(folder_of(journal.path));
    journal.file = std::move(out);
}

// Appends `path` to the journal and syncs it; a journal that cannot take it throws.
void note_in_journal(const std::string& path)
{
    LeftoverJournal& journal = leftover_journal();
    std::lock_guard hold(journal.lock);
    if (journal.path.empty()) return;
    // Its folder may have been made since the start (the first save makes it).
    if (journal.file.get() < 0) make_journal_file(journal);
    if (journal.file.get() < 0) return;
    const std::string line = file_safety::absolute(path) + '\0';
    write_all(journal.file.get(), line.data(), line.size(), "Không ghi được nhật ký file tạm", journal.path);
    if (::fsync(journal.file.get()) != 0) throw_system_failure("Không ghi được nhật ký file tạm", journal.path, errno);
    journal.noted.insert(path);
}

// Once no journalled name is held, the journal is cut back to the carried names: every name
// after them is gone, placed or removed.
void settle_in_journal(const std::string& path)
{
    LeftoverJournal& journal = leftover_journal();
    std::lock_guard hold(journal.lock);
    if (journal.noted.erase(path) == 0 || !journal.noted.empty() || journal.file.get() < 0) return;
    // The next name goes right after the carried ones, not where the cut-off ones ended.
    const auto carried_end = static_cast<off_t>(journal.carried.size());
    if (::ftruncate(journal.file.get(), carried_end) == 0 && ::lseek(journal.file.get(), carried_end, SEEK_SET) >= 0)
        ::fsync(journal.file.get());
}

void let_go_of_hidden_name(const std::string& path)
{
    {
        HiddenNames& names = hidden_names();
        std::lock_guard hold(names.lock);
        names.held.erase(path);
    }
    settle_in_journal(path);
}

bool all_digits(const char* text)
{
    return *text != '\0' && std::all_of(text, text + std::strlen(text), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TempName::~TempName()
{
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    let_go_of_hidden_name(path_);
}

void TempName::release()
{
    if (!path_.empty()) let_go_of_hidden_name(path_);
    path_.clear();
}

bool hidden_name_in_use(const std::string& path)
{
    HiddenNames& names = hidden_names();
    std::lock_guard hold(names.lock);
    return names.held.contains(path);
}

bool open_by_any_process(const struct ::stat& st)
{
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return true;
    bool open = false;
    while (!open) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        if (!all_digits(process->d_name)) continue;
        const std::string listed = std::string("/proc/") + process->d_name + "/fd";
        // Another user's process, or one that has ended: nothing to read.
        DIR* descriptors = ::opendir(listed.c_str());
        if (descriptors == nullptr) continue;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            if (!all_digits(descriptor->d_name)) continue;
            struct stat at {};
            // The descriptor's link leads to the open file itself, whatever its name is now.
            if (::fstatat(::dirfd(descriptors), descriptor->d_name, &at, 0) == 0 && at.st_dev == st.st_dev &&
                at.st_ino == st.st_ino) {
                open = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return open;
}

bool remove_unless_in_use(const std::string& path, Owner owner)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (owner == Owner::ThisUser && st.st_uid != ::geteuid()) return false;
    // The walk over every process's open files runs before the lock, so that making and
    // letting go of hidden names elsewhere in the program does not wait for it.
    if (open_by_any_process(st)) return false;
    HiddenNames& names = hidden_names();
    // Held across the removal: a name taken meanwhile would otherwise be removed as it is made.
    std::lock_guard hold(names.lock);
    if (names.held.contains(path)) return false;
    return ::unlink(path.c_str()) == 0;
}

int open_leftover_journal(const std::string& journal_path,
                          const std::function<bool(std::string_view name)>& is_leftover)
{
    LeftoverJournal& journal = leftover_journal();
    std::lock_guard hold(journal.lock);
    journal.forget();

    std::string text;
    {
        regular_file::Descriptor in(::open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (in.get() >= 0 && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            text.resize(LEFTOVER_JOURNAL_MAX_BYTES);
            std::size_t got = 0;
            while (got < text.size()) {
                const ssize_t n = ::read(in.get(), text.data() + got, text.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            text.resize(got);
        }
    }
    int removed = 0;
    std::vector<std::string> carried;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    // Only whole entries: a kill while one was written leaves a part without its NUL.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string path = text.substr(start, end - start);
        if (path.empty() || path.front() != '/' || !seen.insert(path).second) continue;
        if (!is_leftover(file_name_of(path))) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // placed or removed before the kill
        // Only what this program can have made: a copy (one name, this user's) or a link.
        if (st.st_uid != ::geteuid() || (S_ISREG(st.st_mode) && st.st_nlink != 1) ||
            (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
            continue;
        if (S_ISREG(st.st_mode) ? remove_unless_in_use(path, Owner::ThisUser)
                                : !hidden_name_in_use(path) && ::unlink(path.c_str()) == 0)
            ++removed;
        else
            carried.push_back(path);
    }

    journal.path = journal_path;
    for (const std::string& path : carried) journal.carried += path + '\0';
    make_journal_file(journal);
    return removed;
}

void close_leftover_journal()
{
    LeftoverJournal& journal = leftover_journal();
    std::lock_guard hold(journal.lock);
    journal.forget();
}

std::string fresh_hidden_name(const std::string& folder, const std::string& target_name, std::string_view infix,
                              std::string_view step, const std::string& shown,
                              const std::function<bool(const std::string& candidate)>& make, Journalled journalled)
{
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
    const NameParts parts = split_name(target_name);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string random(TEMP_RANDOM_LENGTH, 'x');
        for (char& c : random) c = ALPHABET[pick(rng)];
        const std::string tail = std::string(infix) + random + parts.extension;
        const std::string candidate = join_path(folder, "." + fit_stem(parts.stem, tail, 1) + tail);
        // Taken before the entry exists, so no sweep ever sees the entry without its claim.
        {
            HiddenNames& names = hidden_names();
            std::lock_guard hold(names.lock);
            if (!names.held.insert(candidate).second) continue;
        }
        bool made = false;
        try {
            if (journalled == Journalled::Yes) note_in_journal(candidate);
            made = make(candidate);
        } catch (...) {
            let_go_of_hidden_name(candidate);
            throw;
        }
        if (made) return candidate;
        const int error_number = errno;
        let_go_of_hidden_name(candidate);
        if (error_number != EEXIST) throw_system_failure(step, shown, error_number);
    }
    throw_system_failure(step, shown, EEXIST);
}

// Without a no-replace rename a hard link does it (it fails on a taken name); volumes
// without links test, then rename.
Placed place_no_replace(const std::string& from, const std::string& to, std::string_view step, const std::string& shown)
{
    const Placed placed = rename_noreplace_call(from, to, step, shown);
    if (placed != Placed::Unsupported) return placed;
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            const int error_number = errno;
            ::unlink(to.c_str());
            throw_system_failure(step, shown, error_number);
        }
        return Placed::Done;
    }
    if (errno == EEXIST) return Placed::Taken;
    if (errno == EXDEV) return Placed::CrossDevice;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
        throw_system_failure(step, shown, errno);
    if (entry_exists(to)) return Placed::Taken;
    if (::rename(from.c_str(), to.c_str()) != 0) throw_system_failure(step, shown, errno);
    return Placed::Done;
}

std::string set_aside(const std::string& folder, const std::string& name, const std::string& shown,
                      std::string_view step)
{
    const std::string from = join_path(folder, name);
    return fresh_hidden_name(folder, name + ".left", "-", step, shown, [&](const std::string& to) {
        switch (place_no_replace(from, to, step, shown)) {
            case Placed::Done:
                return true;
            case Placed::Taken:
                errno = EEXIST;
                return false;
            default:
                errno = EXDEV;  // cannot be within one folder
                return false;
        }
    });
}

EntryKind entry_kind(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        throw_system_failure("Không kiểm tra được", path, errno);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

regular_file::Descriptor create_private_file(const std::string& path)
{
    return create_file_at(AT_FDCWD, path);
}

regular_file::Descriptor open_regular_for_append(const std::string& path)
{
    return open_own_at(AT_FDCWD, path, O_WRONLY | O_APPEND);
}

namespace {

// Moves what is at `name` in the open folder `at` (the folder `parent`) out of the way under a
// fresh hidden name beside it, unless it is a folder of this user itself (not a link to one).
// The rename needs no rights on the entry and follows nothing; the entry is kept untouched.
void set_aside_unless_own_folder(int at, const std::string& parent, const std::string& name, const std::string& path)
{
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw_system_failure("Không kiểm tra được", path, errno);
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return;
    // Kept on purpose: nothing of this process writes at that name.
    let_go_of_hidden_name(set_aside(parent, name, path, "Không dời được"));
}

}  // namespace

void make_private_folder(const std::string& path)
{
    PrivateFolder::make(path);
}

bool private_folder_exists(const std::string& path)
{
    return PrivateFolder::open_existing(path).has_value();
}

PrivateFolder PrivateFolder::make(const std::string& path)
{
    return make_in_place(path, false);
}

PrivateFolder PrivateFolder::make_owned(const std::string& path)
{
    return make_in_place(path, true);
}

PrivateFolder PrivateFolder::make_in_place(const std::string& path, bool set_aside_others)
{
    const auto [parent, name] = split_folder_path(path);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw_system_failure("Không tạo được thư mục", parent, ec.value());
    regular_file::Descriptor above = open_parent(parent);
    if (above.get() < 0) throw_system_failure("Không tạo được thư mục", parent, errno);
    settle_parent(above.get(), parent, path);
    if (set_aside_others) set_aside_unless_own_folder(above.get(), parent, name, path);
    std::optional<regular_file::Descriptor> folder = settle_private_at(above.get(), name, path, !set_aside_others);
    if (!folder) {
        if (kind_at(above.get(), name, path) != EntryKind::Missing) throw_not_a_folder(path);
        // The mode is given at creation, so the folder is never open to others, not even briefly.
        if (::mkdirat(above.get(), name.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST)
            throw_system_failure("Không tạo được thư mục", path, errno);
        folder = settle_private_at(above.get(), name, path, !set_aside_others);
        if (!folder) throw_not_a_folder(path);
    }
    return PrivateFolder(std::move(*folder), path);
}

std::optional<PrivateFolder> PrivateFolder::open_existing(const std::string& path)
{
    const auto [parent, name] = split_folder_path(path);
    regular_file::Descriptor above = open_parent(parent);
    if (above.get() < 0) return std::nullopt;
    settle_parent(above.get(), parent, path);
    std::optional<regular_file::Descriptor> folder = settle_private_at(above.get(), name, path);
    if (!folder) return std::nullopt;
    return PrivateFolder(std::move(*folder), path);
}

EntryKind PrivateFolder::kind(const std::string& name) const
{
    return kind_at(fd(), name, path_of(name));
}

bool PrivateFolder::own_file(const std::string& name) const
{
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw_system_failure("Không kiểm tra được", path_of(name), errno);
    }
    return is_own_file(st);
}

regular_file::Descriptor PrivateFolder::create_file(const std::string& name) const
{
    return create_file_at(fd(), name);
}

regular_file::Descriptor PrivateFolder::open_for_append(const std::string& name) const
{
    return open_own_at(fd(), name, O_WRONLY | O_APPEND);
}

regular_file::Descriptor PrivateFolder::open_for_reading(const std::string& name) const
{
    return open_own_at(fd(), name, O_RDONLY);
}

void PrivateFolder::remove(const std::string& name) const
{
    if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw_system_failure("Không xoá được", path_of(name), errno);
}

bool PrivateFolder::rename(const std::string& from, const std::string& to) const
{
    return ::renameat(fd(), from.c_str(), fd(), to.c_str()) == 0;
}

std::string system_reason(int error_number)
{
    switch (error_number) {
        case EROFS:
            return "ổ đĩa hoặc thư mục này chỉ cho phép đọc";
        case ENOSPC:
            return "ổ đĩa đã đầy";
#ifdef EDQUOT
        case EDQUOT:
            return "đã hết dung lượng được cấp";
#endif
        case EACCES:
        case EPERM:
            return "không có quyền";
        case EISDIR:
            return "ở tên này đang có một thư mục";
        case ENOTDIR:
            return "một phần của đường dẫn không phải là thư mục";
        case ENOENT:
            return "không tìm thấy tệp hoặc thư mục";
        case EEXIST:
            return "tên này đã có";
        case ENOTEMPTY:
            return "thư mục không trống";
        case ELOOP:
            return "ở tên này là một liên kết";
        case ENAMETOOLONG:
            return "tên quá dài";
        case EXDEV:
            return "không chuyển được giữa hai ổ đĩa";
        case EBUSY:
            return "tệp đang được dùng";
        case EIO:
            return "lỗi đọc ghi của ổ đĩa";
        default:
            return std::generic_category().message(error_number);
    }
}

}  // namespace file_safety
