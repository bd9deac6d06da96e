/*
 * Works out where a kernel's cache folder lies, proves that it can be written, and stamps a file
 * by modification time and size. Constructing a locator only computes the path; ensure_cache_path
 * then creates and probes the folder. The packaged locator's from_function moves to the temporary
 * location when the per-user folder fails the probe, and gives null when both fail. Its stamp
 * comes from the running executable, the per-user locator's from the kernel's source file. Other
 * failures surface as filesystem_error.
 */
#include "app/jit_store.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace jit_store {

namespace {

// Subfolder of the user cache folder that holds the kernels.
constexpr const char* USER_CACHE_FOLDER = "zelvar-kernels";

// Throws when the file is missing or unreadable, so a stamp always describes a real file.
SourceStamp stamp_of(const fs::path& file)
{
    // fs::status follows links; last_write_time and file_size do too.
    const auto size = fs::file_size(file);
    const auto written = fs::last_write_time(file);
    // The epoch of file_clock differs between standard libraries; to_sys moves the time to the
    // Unix epoch. A file written 1.5 s after the start of 1970 gives 1.5.
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const double seconds = std::chrono::duration<double>(since_epoch).count();
    return {seconds, size};
}

}  // namespace

// Only computes the path and creates nothing. An empty variable counts as unset, since it would
// otherwise produce a relative path.
fs::path UserKernelCacheLocator::user_cache_root()
{
#if defined(__APPLE__)
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw fs::filesystem_error("no home folder for the kernel cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return fs::path(home) / "Library" / "Caches" / USER_CACHE_FOLDER;
#elif defined(_WIN32)
    const char* local = std::getenv("LOCALAPPDATA");
    if (!local || !*local)
        throw fs::filesystem_error("no local application-data folder for the kernel cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return fs::path(local) / USER_CACHE_FOLDER;
#else
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is invalid by the base-directory rules and is ignored.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / USER_CACHE_FOLDER;
    // With HOME=/home/u and no usable XDG_CACHE_HOME the result is /home/u/.cache/zelvar-kernels.
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw fs::filesystem_error("no home folder for the kernel cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return fs::path(home) / ".cache" / USER_CACHE_FOLDER;
#endif
}

// Only the last folder and the file name count: "a/dsp/fft.x" gives "dsp_fft.x", a bare "fft.x"
// stays "fft.x". Sources that agree in both share a subfolder.
fs::path UserKernelCacheLocator::cache_subpath(const std::string& source_file)
{
    const fs::path source(source_file);
    const std::string parent = source.parent_path().filename().string();
    const std::string name = source.filename().string();
    return fs::path(parent.empty() ? name : parent + "_" + name);
}

UserKernelCacheLocator::UserKernelCacheLocator(std::string function, std::string source_file)
    : function_(std::move(function)), source_file_(std::move(source_file))
{
    // Uses the member, as the parameter has been moved from. Throws when user_cache_root finds no
    // base folder.
    cache_path_ = user_cache_root() / cache_subpath(source_file_);
}

// An existing folder is no error for create_directories; a failure there or in the probe throws,
// which from_function relies on.
void UserKernelCacheLocator::ensure_cache_path() const
{
    fs::create_directories(cache_path_);
    // A folder that exists but cannot be written is as unusable as a missing one: probe it.
    const fs::path probe = cache_path_ / ".write-probe";
    {
        // The inner block closes the stream before the removal below, as Windows refuses to delete
        // a file that is still open.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("kernel cache folder is not writable", cache_path_,
                                       std::make_error_code(std::errc::permission_denied));
    }
    // A probe that cannot be removed does not fail the check; the next run truncates and reuses
    // it.
    std::error_code ignored;
    fs::remove(probe, ignored);
}

SourceStamp UserKernelCacheLocator::source_stamp() const
{
    return stamp_of(fs::path(source_file_));
}

std::unique_ptr<PackagedKernelCacheLocator> PackagedKernelCacheLocator::from_function(std::string function,
                                                                                      std::string source_file)
{
    auto locator = std::make_unique<PackagedKernelCacheLocator>(std::move(function), std::move(source_file));
    try {
        locator->ensure_cache_path();
        return locator;
    } catch (const fs::filesystem_error&) {
        // The per-user folder is not usable (read-only home, full disk): use the temporary one.
    }
    // The same subpath is kept under the temporary root, so a kernel's folder has the same name in
    // both places.
    const fs::path subpath = cache_subpath(locator->source_file());
    const fs::path temporary = fs::temp_directory_path();
    locator->set_cache_path(temporary / FALLBACK_PRODUCT_FOLDER / FALLBACK_CACHE_FOLDER / subpath);
    try {
        locator->ensure_cache_path();
        return locator;
    } catch (const fs::filesystem_error&) {
        return nullptr;  // decline: the kernel is compiled without a cache
    }
}

// One stamp for all kernels of a packaged build: replacing the executable by one of another size
// or time changes it for each of them.
SourceStamp PackagedKernelCacheLocator::source_stamp() const
{
    return stamp_of(running_executable());
}

// Links are resolved on each platform, so callers that look beside the executable search the real
// file's folder. canonical throws when the file no longer exists.
fs::path running_executable()
{
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // Called with no room, this fails on purpose and writes the needed size, terminator included,
    // into `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        throw fs::filesystem_error("executable path unavailable",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    // Cuts at the first zero byte; the padding would otherwise become part of the path.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return fs::canonical(fs::path(buffer));
#elif defined(_WIN32)
    // Large enough for the longest extended Windows path, so there is no retry with a bigger
    // buffer. The returned length leaves out the terminator, and 0 means failure.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
        throw fs::filesystem_error("executable path unavailable",
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    buffer.resize(length);
    return fs::canonical(fs::path(buffer));
#else
    return fs::canonical(fs::path("/proc/self/exe"));
#endif
}

}  // namespace jit_store
