// UpgradeAgent: package download with resume, size and digest tests, and the safe
// extraction into the staging folder.
#include "updates/upgrade_agent.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <zip.h>

#include "base/file_safety.h"
#include "base/path_text.h"
#include "base/regular_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace upgrade_agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK_BYTES = 1048576;
const std::string UNSAFE_PATH_MESSAGE = "Gói update chứa đường dẫn không an toàn.";
const std::string TOO_LARGE_MESSAGE = "Gói update vượt quá kích thước cho phép.";
const std::string DOWNLOAD_FAILED_MESSAGE = "Tải bản cập nhật thất bại; dữ liệu đã tải được giữ lại để tiếp tục.";
const std::string SIZE_MISMATCH_MESSAGE = "Kích thước gói cập nhật không khớp manifest.";

#ifdef _WIN32
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}
#endif

bool is_regular(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A local file step of the download that failed (the partial file could not be removed,
// opened or written): reported as a failed download, with the file and the cause.
class LocalFileFailure : public errors::RuntimeError {
   public:
    using errors::RuntimeError::RuntimeError;
};

[[noreturn]] void throw_local_failure(std::string_view step, const std::string& path, int error_number)
{
    try {
        file_safety::throw_system_failure(step, path, error_number);
    } catch (const errors::RuntimeError& e) {
        throw LocalFileFailure(e.what());
    }
}

// Moves the entry at `name` out of the way under a fresh hidden name in the same folder. A
// rename within a folder of ours needs no rights on the entry itself, and nothing in it is
// followed, read or changed.
void set_aside(const file_safety::PrivateFolder& folder, const std::string& name, std::string_view step)
{
    file_safety::set_aside(folder.path(), name, folder.path_of(name), step);
}

// What may go of an entry of ours in the way of a name the update writes.
enum class OwnFolder {
    Remove,    // the staging folder: one of ours is a staging folder left from before
    SetAside,  // a file's name: a folder there is nothing the download made
};

// Frees `name` in the update folder for what the update writes there. What is ours goes: any
// entry but a folder, and a folder too where `own_folder` says so. An entry of another user
// (left while the update folder was open to others), a folder that is not to go and one of
// ours that cannot be emptied are set aside untouched, so that none blocks every later update.
void free_name(const file_safety::PrivateFolder& folder, const std::string& name, std::string_view step,
               OwnFolder own_folder)
{
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        file_safety::throw_system_failure(step, folder.path_of(name), errno);
    }
    if (st.st_uid == ::geteuid()) {
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return;
        } else if (own_folder == OwnFolder::Remove) {
            std::error_code ec;
            fs::remove_all(fs::path(folder.path_of(name)), ec);
            if (!ec) return;
        }
    }
    set_aside(folder, name, step);
}

// Frees the staging name for a new unpack (see free_name).
void clear_staging(const file_safety::PrivateFolder& folder, const std::string& name)
{
    free_name(folder, name, "Không chuẩn bị được thư mục", OwnFolder::Remove);
}


// The partial file of one download, in the update folder held open.
struct PartialFile {
    const file_safety::PrivateFolder& folder;
    std::string name;
    std::string shown() const { return folder.path_of(name); }
    void remove() const
    {
        try {
            folder.remove(name);
        } catch (const errors::RuntimeError& e) {
            throw LocalFileFailure(e.what());
        }
    }
};

// The length to resume from: that of the partial file when it is a regular file of this user
// with no other name. Anything else at the name is neither followed nor trusted: what is ours
// (a link, a FIFO, a second name of a file elsewhere) is removed, what is not (anything another
// user left while the folder was open to them) and any folder are set aside (free_name). The
// download then starts from byte 0 in a file of ours.
std::uint64_t resumable_size(const PartialFile& partial)
{
    if (partial.folder.kind(partial.name) == file_safety::EntryKind::Missing) return 0;
    if (partial.folder.own_file(partial.name)) {
        const regular_file::Descriptor fd = partial.folder.open_for_reading(partial.name);
        struct stat st {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    }
    try {
        free_name(partial.folder, partial.name, "Không ghi được", OwnFolder::SetAside);
    } catch (const errors::RuntimeError& e) {
        throw LocalFileFailure(e.what());
    }
    return 0;
}

// The partial file open for writing: appended to when resuming, else created afresh; never
// through a link, never into a file that is not ours alone (see file_safety).
std::FILE* open_partial(const PartialFile& partial, bool append)
{
    regular_file::Descriptor fd =
        append ? partial.folder.open_for_append(partial.name) : partial.folder.create_file(partial.name);
    if (fd.get() < 0) throw_local_failure("Không ghi được", partial.shown(), errno);
    std::FILE* file = ::fdopen(fd.get(), append ? "ab" : "wb");
    if (!file) throw_local_failure("Không ghi được", partial.shown(), errno);
    fd.release();
    return file;
}

// Where a transfer stopped short of a usable body.
struct RestartFromZero {};
struct StatusFailure {
    int status;
};

// "bytes N-M/T" -> N.
std::optional<std::uint64_t> content_range_start(const web_link::Pairs& headers)
{
    for (const auto& [name, value] : headers) {
        if (name != "content-range") continue;
        const auto space = value.find(' ');
        const auto dash = value.find('-');
        if (space == std::string::npos || dash == std::string::npos || dash <= space + 1) return std::nullopt;
        const std::string digits = value.substr(space + 1, dash - space - 1);
        if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
        return std::stoull(digits);
    }
    return std::nullopt;
}

// The most body bytes one transfer from `from` may bring: the rest of the package, or,
// when the manifest gives no size, the most a package may unpack to.
std::uint64_t body_bound(const UpdateManifest& manifest, std::uint64_t from)
{
    return manifest.size != 0 ? manifest.size - std::min(from, manifest.size) : default_max_unpacked_bytes();
}

// One transfer into `partial` from `start`. Returns normally when the body was written.
void transfer(const UpdateManifest& manifest, const PartialFile& partial, std::uint64_t start,
              const ProgressCallback& progress, const TickCallback& tick, const DownloadTiming& timing)
{
    const auto started_at = std::chrono::steady_clock::now();
    const web_link::Pairs headers = {{"Range", "bytes=" + std::to_string(start) + "-"}, {"User-Agent", "ZELVARUpdater"}};
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
    std::uint64_t downloaded = start;
    std::uint64_t from = start;
    web_link::StreamHandlers handlers;
    handlers.on_status = [&](int status, const web_link::Pairs& response_headers) -> std::uint64_t {
        if (status < 200 || status > 299) throw StatusFailure{status};
        if (from != 0 && status != 206) {
            from = 0;
            partial.remove();
        } else if (from != 0) {
            // A 206 that does not continue at our offset cannot be appended.
            const auto first = content_range_start(response_headers);
            if (!first || *first != from) throw RestartFromZero{};
        }
        downloaded = from;
        file.reset(open_partial(partial, from != 0));
        return body_bound(manifest, from);
    };
    handlers.on_block = [&](std::string_view block) {
        if (!file) throw std::runtime_error("body before status");
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size())
            throw_local_failure("Không ghi được", partial.shown(), errno);
        downloaded += block.size();
        const double elapsed = std::max(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count(), 0.001);
        progress(downloaded, manifest.size, static_cast<double>(downloaded > from ? downloaded - from : 0) / elapsed);
    };
    handlers.on_tick = tick;
    // A whole-transfer deadline at the slowest rate still taken for progress, so a server
    // that drips bytes cannot hold the dialog for ever.
    const double expected = static_cast<double>(body_bound(manifest, start));
    const web_link::Timing bounds{timing.wait_seconds,
                                  timing.wait_seconds + expected / std::max(1.0, timing.min_bytes_per_second)};
    const int status = web_link::stream_get(manifest.download_url, headers, bounds, BLOCK_BYTES, handlers,
                                            DOWNLOAD_FAILED_MESSAGE);
    // The status handler normally refuses an error status; this holds when it never ran.
    if (status < 200 || status > 299) throw StatusFailure{status};
    if (!file) {
        // An answer without a body event (empty body): the file still starts afresh or stays.
        file.reset(open_partial(partial, from != 0));
    }
    if (std::fclose(file.release()) != 0) throw_local_failure("Không ghi được", partial.shown(), errno);
}

// ---- ZIP extraction ---------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The member's relative parts, or nullopt when the name is not safe to join.
std::optional<std::vector<std::string>> safe_parts(std::string_view name)
{
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string_view::npos) return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool inside(const fs::path& root, const fs::path& candidate)
{
    const auto r = root.lexically_normal();
    const auto c = candidate.lexically_normal();
    auto ri = r.begin(), ci = c.begin();
    for (; ri != r.end(); ++ri, ++ci) {
        if (ri->empty()) continue;  // trailing separator
        if (ci == c.end() || *ri != *ci) return false;
    }
    return true;
}

// Makes each folder below root, refusing any existing part that is not a real folder.
void make_folders(const fs::path& root, const std::vector<std::string>& parts, std::size_t count)
{
    fs::path at = root;
    for (std::size_t i = 0; i < count; ++i) {
        at /= parts[i];
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (status.type() == fs::file_type::not_found) {
            fs::create_directory(at);
#ifndef _WIN32
            ::chmod(at.c_str(), 0755);
#endif
        } else if (status.type() != fs::file_type::directory) {
            throw errors::ValueError(UNSAFE_PATH_MESSAGE);
        }
    }
}

struct PendingLink {
    fs::path path;
    std::string target;
};

// Removes what a failed unpack left: a half-filled staging folder and the package it came
// from would hold the room (a full disk is the usual cause) that the next attempt needs to
// download and unpack anew. Best effort; the unpack's own failure is what is reported.
void discard_failed_unpack(const file_safety::PrivateFolder& folder, const std::string& staging,
                           const std::string& package) noexcept
{
    try {
        clear_staging(folder, staging);
    } catch (...) {
    }
    try {
        folder.remove(package);
    } catch (...) {
    }
}

}  // namespace

std::uint64_t default_max_unpacked_bytes() { return ZELVAR_MAX_UNPACKED_BYTES; }

namespace {

[[noreturn]] void throw_unreadable_archive(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("not a readable ZIP archive: " + text);
}

void extract_archive(zip_t* opened, const fs::path& destination, const ExtractLimits& limits);

}  // namespace

void safe_extract_zip(const fs::path& package, const fs::path& destination, const ExtractLimits& limits)
{
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path_text::utf8(package).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!archive) throw_unreadable_archive(err);
    extract_archive(archive.get(), destination, limits);
}

void safe_extract_zip_from(int package_fd, const fs::path& destination, const ExtractLimits& limits)
{
    // A descriptor of its own for the reader, which closes it; the caller's stays open.
    const int own = ::fcntl(package_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "cannot read the package");
    std::FILE* file = ::fdopen(own, "rb");
    if (!file) {
        const int error_number = errno;
        ::close(own);
        throw std::system_error(error_number, std::generic_category(), "cannot read the package");
    }
    std::rewind(file);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        const int code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        throw_unreadable_archive(code);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        const int code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        throw_unreadable_archive(code);
    }
    zip_error_fini(&error);
    extract_archive(archive.get(), destination, limits);
}

namespace {

void extract_archive(zip_t* opened, const fs::path& destination, const ExtractLimits& limits)
{
    const fs::path root = fs::weakly_canonical(fs::absolute(destination));
    struct Borrowed {
        zip_t* z;
        zip_t* get() const { return z; }
    } archive{opened};
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) throw errors::ValueError(TOO_LARGE_MESSAGE);

    // Every name is tested before anything is written.
    struct Member {
        zip_uint64_t index;
        std::vector<std::string> parts;
        bool folder;
        bool link;
        unsigned mode;
        std::uint64_t size;
    };
    std::vector<Member> members;
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw std::runtime_error("unreadable ZIP member");
        const std::string_view name = st.name;
        const auto parts = safe_parts(name);
        if (!parts) throw errors::ValueError(UNSAFE_PATH_MESSAGE);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        const unsigned unix_mode = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0;
        Member m;
        m.index = static_cast<zip_uint64_t>(i);
        m.parts = *parts;
        m.folder = name.back() == '/';
        m.link = !m.folder && (unix_mode & 0170000) == 0120000;
        m.mode = unix_mode & 0777;
        m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (!m.folder && m.parts.empty()) throw errors::ValueError(UNSAFE_PATH_MESSAGE);
        declared += m.size;
        if (declared > limits.max_total_bytes) throw errors::ValueError(TOO_LARGE_MESSAGE);
        members.push_back(std::move(m));
    }

    std::uint64_t written = 0;
    std::vector<PendingLink> links;
    std::vector<char> block(BLOCK_BYTES);
    for (const Member& m : members) {
        if (m.folder) {
            make_folders(root, m.parts, m.parts.size());
            continue;
        }
        make_folders(root, m.parts, m.parts.size() - 1);
        fs::path target = root;
        for (const auto& p : m.parts) target /= p;
        std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), m.index, 0));
        if (!in) throw std::runtime_error(std::string("cannot read ZIP member: ") + zip_strerror(archive.get()));
        if (m.link) {
            std::string link_target;
            zip_int64_t n;
            while ((n = zip_fread(in.get(), block.data(), 4096)) > 0) {
                link_target.append(block.data(), static_cast<std::size_t>(n));
                if (link_target.size() > 4096) throw errors::ValueError(UNSAFE_PATH_MESSAGE);
            }
            if (n < 0) throw std::runtime_error("cannot read ZIP member");
            links.push_back({target, link_target});
            continue;
        }
#ifndef _WIN32
        const mode_t mode = (m.mode & 0111) ? 0755 : 0644;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) file_safety::throw_system_failure("Không giải nén được", path_text::utf8(target), errno);
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(::fdopen(fd, "wb"), &std::fclose);
        if (!out) {
            const int error_number = errno;
            ::close(fd);
            file_safety::throw_system_failure("Không giải nén được", path_text::utf8(target), error_number);
        }
#else
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(path_text::open_file(target, "wbx"), &std::fclose);
        if (!out) throw_errno("cannot create", target);
#endif
        zip_int64_t n;
        while ((n = zip_fread(in.get(), block.data(), block.size())) > 0) {
            written += static_cast<std::uint64_t>(n);
            // The declared sizes can lie; the bytes actually unpacked count.
            if (written > limits.max_total_bytes) throw errors::ValueError(TOO_LARGE_MESSAGE);
            if (std::fwrite(block.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
                file_safety::throw_system_failure("Không giải nén được", path_text::utf8(target), errno);
        }
        if (n < 0) throw std::runtime_error(std::string("cannot read ZIP member: ") + zip_file_strerror(in.get()));
        if (std::fclose(out.release()) != 0)
            file_safety::throw_system_failure("Không giải nén được", path_text::utf8(target), errno);
#ifndef _WIN32
        ::chmod(target.c_str(), mode);
#endif
    }

    // Links last, so no write above went through one; then each must resolve inside.
    for (const auto& link : links) {
        const fs::path t(link.target);
        if (link.target.empty() || t.is_absolute() || link.target.find('\0') != std::string::npos ||
            link.target.find('\\') != std::string::npos || !inside(root, link.path.parent_path() / t))
            throw errors::ValueError(UNSAFE_PATH_MESSAGE);
        fs::create_symlink(t, link.path);
    }
    for (const auto& link : links) {
        const fs::path real = fs::weakly_canonical(link.path);
        if (!inside(root, real)) {
            for (const auto& l : links) {
                std::error_code ec;
                fs::remove(l.path, ec);
            }
            throw errors::ValueError(UNSAFE_PATH_MESSAGE);
        }
    }
}

}  // namespace

fs::path UpgradeAgent::download_and_stage(const UpdateManifest& manifest, const ProgressCallback& progress,
                                          const TickCallback& tick) const
{
    // The version becomes part of file and folder names.
    if (!safe_version_text(manifest.latest_version))
        throw errors::ValueError("Phiên bản trong manifest không dùng được làm tên tệp.");
    const std::string& v = manifest.latest_version;
    // Private and held open: whoever may write here could put a link at the partial file's
    // name, and a folder on the way swapped for a link must not move the files elsewhere.
    const file_safety::PrivateFolder folder = file_safety::PrivateFolder::make_owned(path_text::utf8(update_root));
    PartialFile partial{folder, "Zelvar-" + v + ".zip.part"};
    const std::string legacy_name = "TARNOV-" + v + ".zip.part";
    if (folder.kind(partial.name) == file_safety::EntryKind::Missing &&
        folder.kind(legacy_name) == file_safety::EntryKind::Regular)
        partial.name = legacy_name;
    const std::string package_name = partial.name.substr(0, partial.name.size() - std::string_view(".part").size());
    std::uint64_t start = 0;
    try {
        start = resumable_size(partial);
    } catch (const LocalFileFailure& e) {
        throw web_link::NetworkUnavailable(e.what(), "partial file");
    }

    // The partial file of ours, open for reading: what is tested is what is unpacked.
    const auto open_finished = [&] {
        regular_file::Descriptor fd = folder.open_for_reading(partial.name);
        if (fd.get() < 0) file_safety::throw_system_failure("Không đọc được", partial.shown(), errno);
        return fd;
    };
    const auto size_of = [&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) file_safety::throw_system_failure("Không đọc được", partial.shown(), errno);
        return static_cast<std::uint64_t>(st.st_size);
    };

    bool transfer_needed = true;
    if (manifest.size != 0 && start >= manifest.size) {
        // A leftover as long as the package: either it is the package already, or it can
        // never be resumed (the range would start at or past the end).
        const regular_file::Descriptor leftover = open_finished();
        if (start == manifest.size && descriptor_sha256(leftover.get()) == manifest.sha256)
            transfer_needed = false;
        else {
            partial.remove();
            start = 0;
        }
    }
    for (int attempt = 0; transfer_needed && attempt < 2; ++attempt) {
        try {
            transfer(manifest, partial, start, progress, tick, download_timing);
            transfer_needed = false;
        } catch (const RestartFromZero&) {
            partial.remove();
            start = 0;
        } catch (const StatusFailure& failure) {
            // A refused range (416) on a resume: start again from zero once.
            if (failure.status == 416 && start != 0 && attempt == 0) {
                partial.remove();
                start = 0;
                continue;
            }
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, "HTTP " + std::to_string(failure.status));
        } catch (const LocalFileFailure& e) {
            // Nothing the network did: the message names the file and the cause.
            throw web_link::NetworkUnavailable(e.what(), "partial file");
        } catch (const std::system_error& e) {
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, e.what());
        } catch (const web_link::NetworkUnavailable&) {
            throw;
        } catch (const web_link::BodyTooLarge&) {
            // Nothing past the bound was written, but what came before is from a server
            // that sends more than the package: none of it is kept for a resume.
            partial.remove();
            throw errors::ValueError(manifest.size != 0 ? SIZE_MISMATCH_MESSAGE : TOO_LARGE_MESSAGE);
        } catch (const web_link::ApiError& e) {
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, e.message());
        } catch (const std::runtime_error& e) {
            // tls_context and the transport's own failures.
            if (dynamic_cast<const errors::Error*>(&e)) throw;
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, e.what());
        }
    }
    if (transfer_needed) throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, "range not resumable");

    // From here on one open file: nothing put at the name after the digest is unpacked.
    const regular_file::Descriptor finished = open_finished();
    if (manifest.size != 0 && size_of(finished.get()) != manifest.size) throw errors::ValueError(SIZE_MISMATCH_MESSAGE);
    if (descriptor_sha256(finished.get()) != manifest.sha256) {
        partial.remove();
        throw errors::ValueError("Không thể xác minh gói cập nhật: SHA-256 không khớp.");
    }
    // The rename replaces a package of ours left from before; nothing else may hold the name.
    free_name(folder, package_name, "Không đặt được bản cập nhật đã tải vào", OwnFolder::SetAside);
    if (!folder.rename(partial.name, package_name))
        file_safety::throw_system_failure("Không đặt được bản cập nhật đã tải vào", folder.path_of(package_name),
                                          errno);

    const std::string staging_name = "stage-" + v;
    const fs::path staging = update_root / staging_name;
    clear_staging(folder, staging_name);
    try {
        fs::create_directories(staging);
    } catch (const fs::filesystem_error& e) {
        file_safety::throw_system_failure("Không chuẩn bị được thư mục", path_text::utf8(staging), e.code().value());
    }
    try {
        safe_extract_zip_from(finished.get(), staging);
    } catch (const errors::ValueError&) {
        // A refused package would be refused again on every retry: what it left stays for
        // the next attempt of this version to clear.
        throw;
    } catch (...) {
        discard_failed_unpack(folder, staging_name, package_name);
        throw;
    }

    if (platform_name == "macos") {
        std::optional<fs::path> mac_app;
        for (const auto name : MACOS_APP_BUNDLES)
            if (is_folder(staging / name)) {
                mac_app = staging / name;
                break;
            }
        bool has_exe = false;
        if (mac_app)
            for (const auto name : MACOS_APP_EXECUTABLES)
                if (is_regular(*mac_app / "Contents" / "MacOS" / name)) has_exe = true;
        if (!mac_app || !has_exe) throw errors::ValueError("Gói cập nhật không chứa Zelvar.app hợp lệ.");
        if (!manifest.signer_thumbprint.empty()) verify_macos_signature(*mac_app);
    } else {
        std::optional<fs::path> app_exe;
        for (const auto name : WINDOWS_APP_EXECUTABLES)
            if (is_regular(staging / name)) {
                app_exe = staging / name;
                break;
            }
        if (!app_exe)
            throw errors::ValueError("Gói cập nhật không chứa ZELVAR.exe hoặc tên tương thích ở thư mục gốc.");
        if (!manifest.signer_thumbprint.empty()) verify_authenticode(*app_exe, manifest.signer_thumbprint);
    }

    Json marker = Json::object();
    marker["version"] = manifest.latest_version;
    marker["sha256"] = manifest.sha256;
    const std::string marker_path = path_text::utf8(staging / ".pellarin-update.json");
    const std::string text = _default_json_text(marker);
    regular_file::Descriptor out = file_safety::create_private_file(marker_path);
    if (out.get() < 0) file_safety::throw_system_failure("Không ghi được", marker_path, errno);
    file_safety::write_all(out.get(), text.data(), text.size(), "Không ghi được", marker_path);
    if (out.close() != 0) file_safety::throw_system_failure("Không ghi được", marker_path, errno);
    return staging;
}

}  // namespace upgrade_agent
