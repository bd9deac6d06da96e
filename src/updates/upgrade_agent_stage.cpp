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

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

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

void remove_if_exists(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot delete", path, ec);
}

// The length to resume from: that of the partial file when it is a regular file of its own.
// Anything else at the name (a link, a FIFO) is removed, not followed: the download then
// starts from byte 0 in a file of ours.
std::uint64_t resumable_size(const fs::path& partial)
{
    switch (file_safety::entry_kind(path_text::utf8(partial))) {
        case file_safety::EntryKind::Missing:
            return 0;
        case file_safety::EntryKind::Regular:
            return fs::file_size(partial);
        default:
            remove_if_exists(partial);
            return 0;
    }
}

// The partial file open for writing: appended to when resuming, else created afresh; never
// through a link (see file_safety).
std::FILE* open_partial(const fs::path& partial, bool append)
{
    const std::string name = path_text::utf8(partial);
    regular_file::Descriptor fd =
        append ? file_safety::open_regular_for_append(name) : file_safety::create_private_file(name);
    if (fd.get() < 0) throw_errno("cannot open", partial);
    std::FILE* file = ::fdopen(fd.get(), append ? "ab" : "wb");
    if (!file) throw_errno("cannot open", partial);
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
void transfer(const UpdateManifest& manifest, const fs::path& partial, std::uint64_t start,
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
            remove_if_exists(partial);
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
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) throw_errno("cannot write", partial);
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
    if (std::fclose(file.release()) != 0) throw_errno("cannot write", partial);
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

}  // namespace

std::uint64_t default_max_unpacked_bytes() { return ZELVAR_MAX_UNPACKED_BYTES; }

void safe_extract_zip(const fs::path& package, const fs::path& destination, const ExtractLimits& limits)
{
    const fs::path root = fs::weakly_canonical(fs::absolute(destination));
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path_text::utf8(package).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("not a readable ZIP archive: " + text);
    }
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
        if (fd < 0) throw_errno("cannot create", target);
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(::fdopen(fd, "wb"), &std::fclose);
        if (!out) {
            ::close(fd);
            throw_errno("cannot create", target);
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
                throw_errno("cannot write", target);
        }
        if (n < 0) throw std::runtime_error(std::string("cannot read ZIP member: ") + zip_file_strerror(in.get()));
        if (std::fclose(out.release()) != 0) throw_errno("cannot write", target);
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

fs::path UpgradeAgent::download_and_stage(const UpdateManifest& manifest, const ProgressCallback& progress,
                                          const TickCallback& tick) const
{
    // The version becomes part of file and folder names.
    if (!safe_version_text(manifest.latest_version))
        throw errors::ValueError("Phiên bản trong manifest không dùng được làm tên tệp.");
    const std::string& v = manifest.latest_version;
    // Private: whoever may write here could put a link at the partial file's name.
    file_safety::make_private_folder(path_text::utf8(update_root));
    fs::path partial = update_root / ("Zelvar-" + v + ".zip.part");
    const fs::path legacy_partial = update_root / ("TARNOV-" + v + ".zip.part");
    if (file_safety::entry_kind(path_text::utf8(partial)) == file_safety::EntryKind::Missing &&
        file_safety::entry_kind(path_text::utf8(legacy_partial)) == file_safety::EntryKind::Regular)
        partial = legacy_partial;
    const fs::path package = fs::path(partial).replace_extension();
    std::uint64_t start = resumable_size(partial);

    bool transfer_needed = true;
    if (manifest.size != 0 && start >= manifest.size) {
        // A leftover as long as the package: either it is the package already, or it can
        // never be resumed (the range would start at or past the end).
        if (start == manifest.size && file_sha256(partial) == manifest.sha256) transfer_needed = false;
        else {
            remove_if_exists(partial);
            start = 0;
        }
    }
    for (int attempt = 0; transfer_needed && attempt < 2; ++attempt) {
        try {
            transfer(manifest, partial, start, progress, tick, download_timing);
            transfer_needed = false;
        } catch (const RestartFromZero&) {
            remove_if_exists(partial);
            start = 0;
        } catch (const StatusFailure& failure) {
            // A refused range (416) on a resume: start again from zero once.
            if (failure.status == 416 && start != 0 && attempt == 0) {
                remove_if_exists(partial);
                start = 0;
                continue;
            }
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, "HTTP " + std::to_string(failure.status));
        } catch (const std::system_error& e) {
            throw web_link::NetworkUnavailable(DOWNLOAD_FAILED_MESSAGE, e.what());
        } catch (const web_link::NetworkUnavailable&) {
            throw;
        } catch (const web_link::BodyTooLarge&) {
            // Nothing past the bound was written, but what came before is from a server
            // that sends more than the package: none of it is kept for a resume.
            remove_if_exists(partial);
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

    if (manifest.size != 0 && fs::file_size(partial) != manifest.size) throw errors::ValueError(SIZE_MISMATCH_MESSAGE);
    if (file_sha256(partial) != manifest.sha256) {
        remove_if_exists(partial);
        throw errors::ValueError("Không thể xác minh gói cập nhật: SHA-256 không khớp.");
    }
    fs::rename(partial, package);

    const fs::path staging = update_root / ("stage-" + v);
    if (fs::exists(fs::symlink_status(staging))) fs::remove_all(staging);
    fs::create_directories(staging);
    safe_extract_zip(package, staging);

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
    std::ofstream out(staging / ".pellarin-update.json", std::ios::binary | std::ios::trunc);
    const std::string text = _default_json_text(marker);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw_errno("cannot write", staging / ".pellarin-update.json");
    return staging;
}

}  // namespace upgrade_agent
