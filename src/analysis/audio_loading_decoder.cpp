// External FFmpeg decoder: where it is looked for, and one run of it into a private
// temporary folder. Started with an argument vector (no shell), stdin closed.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "analysis/analyzer_constants.h"
#include "analysis/audio_loading.h"
#include "base/errors.h"

extern char** environ;

namespace analyzer {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* DECODER_FILE_NAME = "ffmpeg.exe";
#else
constexpr const char* DECODER_FILE_NAME = "ffmpeg";
#endif

// What the C library uses when PATH is not set at all.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

bool is_executable_file(const fs::path& candidate)
{
    std::error_code ec;
    // is_regular_file follows symbolic links: a link to a working decoder is fine, a
    // folder or a device of that name is not.
    if (!fs::is_regular_file(candidate, ec)) return false;
    return ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<fs::path> executable_path()
{
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    const fs::path resolved = fs::canonical(buffer.c_str(), ec);
    if (ec) return std::nullopt;
    return resolved;
#else
    std::error_code ec;
    const fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resolved;
#endif
}

// Scoped private folder; removed with everything in it when the scope ends.
class DecodeFolder {
   public:
    DecodeFolder()
    {
        std::string pattern = (fs::temp_directory_path() / (std::string(DECODE_FOLDER_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }
    ~DecodeFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    DecodeFolder(const DecodeFolder&) = delete;
    DecodeFolder& operator=(const DecodeFolder&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

class FileActions {
   public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

   private:
    posix_spawn_file_actions_t actions_;
};

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        // Close-on-exec, so decoders started at the same time on other threads never
        // inherit this pipe and hold it open. (macOS has no pipe2; there the spawn closes
        // every descriptor it was not given instead, see run_process.)
#ifdef __APPLE__
        if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#endif
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_read()
    {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts `argv[0]` with `argv` (no shell, no path search), stdin on /dev/null, and waits
// for it while collecting both output streams.
ProcessResult run_process(const std::vector<std::string>& argv)
{
    Pipe out_pipe;
    Pipe err_pipe;
    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write, STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t* attributes = nullptr;
#ifdef __APPLE__
    posix_spawnattr_t apple_attributes;
    ::posix_spawnattr_init(&apple_attributes);
    ::posix_spawnattr_setflags(&apple_attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
    attributes = &apple_attributes;
#endif
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes, args.data(), environ);
#ifdef __APPLE__
    ::posix_spawnattr_destroy(&apple_attributes);
#endif
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    out_pipe.close_write();
    err_pipe.close_write();

    ProcessResult result;
    pollfd fds[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    char buffer[4096];
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_streams;
            }
        }
    }
    // Should polling have failed, a decoder still writing gets EPIPE instead of blocking
    // on a full pipe while we wait for it.
    out_pipe.close_read();
    err_pipe.close_read();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

std::string trimmed(const std::string& text)
{
    const char* space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

DecoderSearch _default_decoder_search()
{
    DecoderSearch search;
    if (const auto exe = executable_path()) {
        const fs::path exe_dir = exe->parent_path();
        // Inside an application bundle (…/X.app/Contents/MacOS/exe) the packaged tools sit
        // in Contents/Resources; otherwise the bundle folder is the executable's folder.
        fs::path bundle = exe_dir;
        if (exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents") {
            bundle = exe_dir.parent_path() / "Resources";
        }
        search.candidates.push_back((bundle / "tools" / DECODER_FILE_NAME).string());
        search.candidates.push_back((exe_dir / "tools" / DECODER_FILE_NAME).string());
    }
#ifdef ZELVAR_DEV_SOURCE_ROOT
    // Development builds only: a decoder dropped into the checkout's tools folder. A
    // packaged build must not look into a folder named at build time.
    search.candidates.push_back((fs::path(ZELVAR_DEV_SOURCE_ROOT) / "tools" / DECODER_FILE_NAME).string());
#endif
    const char* path = std::getenv("PATH");
    search.search_path = path ? path : DEFAULT_SEARCH_PATH;
    return search;
}

std::optional<std::string> _find_decoder(const DecoderSearch& search)
{
    for (const auto& candidate : search.candidates) {
        if (is_executable_file(candidate)) return candidate;
    }
    std::size_t begin = 0;
    const std::string& p = search.search_path;
    while (begin <= p.size()) {
        const std::size_t end = std::min(p.find(':', begin), p.size());
        const std::string dir = p.substr(begin, end - begin);
        begin = end + 1;
        // An empty entry means the current directory: whatever folder the program was
        // started in must not supply the decoder.
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / DECODER_FILE_NAME;
        if (is_executable_file(candidate)) {
            std::error_code ec;
            const fs::path absolute = fs::absolute(candidate, ec);
            return (ec ? candidate : absolute).string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> _ffmpeg_path()
{
    return _find_decoder(_default_decoder_search());
}

DecodedAudio _decode_with_ffmpeg(const std::string& decoder, const std::string& path,
                                 const std::function<DecodedAudio(const std::string& decoded_file)>& read_output)
{
    const DecodeFolder folder;
    const std::string output = (folder.path() / DECODE_FILE_NAME).string();
    // "file:" makes FFmpeg open the text as a local file whatever it looks like (a
    // "http:", "concat:" or "pipe:" name, or one starting with "-").
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string input = "file:" + (ec ? fs::path(path) : absolute).string();
    const std::vector<std::string> argv = {
        decoder,
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-i",
        input,
        "-t",
        std::to_string(static_cast<int>(MAX_ANALYSIS_SECONDS)),
        "-ac",
        "1",
        "-ar",
        std::to_string(SAMPLE_RATE),
        output,
    };
    const ProcessResult result = run_process(argv);
    if (result.exit_code != 0) {
        const std::string message = trimmed(result.err);
        throw DecoderFailure(message.empty() ? DECODER_FAILED_MESSAGE : message);
    }
    return read_output(output);
}

}  // namespace analyzer
