#pragma once
// Where compiled numeric kernels are cached in packaged builds.
//
// A just-in-time compiler that caches kernels asks a locator for a folder and for a stamp of
// the code each kernel was compiled from. In a packaged build the source files it names need
// not exist, and the executable stands for the compiled code. This program links no such
// compiler today (its feature code is ahead-of-time compiled, and FFTW plans with
// FFTW_ESTIMATE so results are bit-identical between runs, with no wisdom cache), so no
// code of the program calls these classes; they keep the cache layout and the stamp rule
// ready for a kernel cache, and the application entry names the packaged locator in the
// cache-locator variable of packaged runs.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace jit_store {

// Dotted name of the packaged locator, given to the kernel cache's locator variable.
inline constexpr const char* PACKAGED_LOCATOR_NAME = "pellarin.jit_store.PackagedKernelCacheLocator";
// Environment variable through which the kernel cache learns the locator's name.
inline constexpr const char* CACHE_LOCATOR_VARIABLE = "ZELVAR_JIT_CACHE_LOCATOR";
// Folders of the fallback cache under the system temporary folder.
inline constexpr const char* FALLBACK_PRODUCT_FOLDER = "TARNOV";
inline constexpr const char* FALLBACK_CACHE_FOLDER = "jit-store";

// (modification time in fractional seconds since the epoch, size in bytes).
using SourceStamp = std::pair<double, std::uintmax_t>;

// The per-user kernel cache: <user cache folder>/zelvar-kernels/<subpath of the source file>.
// The user cache folder is $XDG_CACHE_HOME (else ~/.cache) on Linux and ~/Library/Caches on
// macOS.
class UserKernelCacheLocator {
   public:
    // `function` names the kernel being compiled, `source_file` the file the compiler gives
    // for it (it need not exist). Throws std::filesystem::filesystem_error when the user
    // cache folder cannot be determined (no HOME).
    UserKernelCacheLocator(std::string function, std::string source_file);
    virtual ~UserKernelCacheLocator() = default;

    const std::string& function() const { return function_; }
    const std::string& source_file() const { return source_file_; }
    const std::filesystem::path& cache_path() const { return cache_path_; }
    void set_cache_path(std::filesystem::path path) { cache_path_ = std::move(path); }

    // Creates the cache folder with its parents and checks it can be written. Throws
    // std::filesystem::filesystem_error (an operating-system error) when it cannot.
    void ensure_cache_path() const;

    // The subfolder a source file's kernels live in: its parent folder's name and its own
    // name, joined ("src_module.cpp" kept as one component) so kernels of equally named
    // files in different folders do not meet. Never touches the file system.
    static std::filesystem::path cache_subpath(const std::string& source_file);

    // The per-user base folder (without the subpath). Throws as the constructor.
    static std::filesystem::path user_cache_root();

    // The stamp of the code a kernel was compiled from: the source file's status.
    // Throws std::filesystem::filesystem_error when it cannot be read.
    virtual SourceStamp source_stamp() const;

   private:
    std::string function_;
    std::string source_file_;
    std::filesystem::path cache_path_;
};

// The packaged builds' locator: accepts a kernel whatever its source file, falls back to
// <temp>/TARNOV/jit-store/<subpath> when the per-user folder cannot be made ready, and
// stamps every kernel with the running executable's status.
class PackagedKernelCacheLocator : public UserKernelCacheLocator {
   public:
    using UserKernelCacheLocator::UserKernelCacheLocator;

    // A locator whose cache folder exists: the per-user one, else the fallback; nothing
    // when neither can be made ready. Operating-system errors of the folder steps are
    // handled; any other error propagates, as does a failure of the constructor or of the
    // temporary-folder lookup.
    static std::unique_ptr<PackagedKernelCacheLocator> from_function(std::string function, std::string source_file);

    // (modification time, size) of the running executable, links followed; the same for
    // every kernel of one build. Throws std::filesystem::filesystem_error when the
    // executable's status cannot be read.
    SourceStamp source_stamp() const override;
};

// Path of the running executable, links resolved. Throws std::filesystem::filesystem_error.
std::filesystem::path running_executable();

}  // namespace jit_store
