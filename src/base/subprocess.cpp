#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace subprocess {

namespace fs = std::filesystem;

namespace {

// What the C library searches when PATH is not set at all.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";
constexpr std::size_t READ_CHUNK_BYTES = 65536;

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
        // Close-on-exec, so programs started at the same time on other threads never
        // inherit this pipe and hold it open. (macOS has no pipe2; there the spawn closes
        // every descriptor it was not given instead, see run.)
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

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty()) throw std::invalid_argument("no program to run");
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) throw std::invalid_argument("argument holds a NUL byte");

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

    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> deadline =
        options.timeout ? std::optional(clock::now() + *options.timeout) : std::nullopt;

    Result result;
    pollfd fds[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    std::vector<char> buffer(READ_CHUNK_BYTES);
    bool kill_child = false;
    while (open_streams > 0) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left.count() <= 0) {
                result.timed_out = kill_child = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill_child = true;  // cannot watch it any more; do not wait on it blind
            break;
        }
        // Standard error first: what a program says about its input comes before the
        // output it makes of it, and a consumer of the output may need it.
        bool read_any = false;
        for (int i = 1; i >= 0; --i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
                read_any = true;
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_streams;
            }
        }
        // Also after a read of standard error alone while output waits: a consumer that held
        // the output back until the error stream told it something would else never see it
        // again once the output has ended.
        if (read_any && !result.out.empty() && options.consume_output &&
            !options.consume_output(result.out, result.err)) {
            kill_child = true;
            break;
        }
        if (options.max_output_bytes && result.out.size() > *options.max_output_bytes) {
            result.output_limited = kill_child = true;
            break;
        }
    }
    if (kill_child) ::kill(pid, SIGKILL);
    // A program still writing gets EPIPE instead of blocking on a full pipe while we
    // wait for it.
    out_pipe.close_read();
    err_pipe.close_read();
    result.exit_code = wait_for(pid);
    return result;
}

std::string error_text(const Result& result)
{
    const char* space = " \t\n\r\f\v";
    const auto first = result.err.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return result.err.substr(first, result.err.find_last_not_of(space) - first + 1);
}

bool is_executable_file(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_search_path(const std::string& name, const std::string& search_path)
{
    std::size_t begin = 0;
    while (begin <= search_path.size()) {
        const std::size_t end = std::min(search_path.find(':', begin), search_path.size());
        const std::string dir = search_path.substr(begin, end - begin);
        begin = end + 1;
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (is_executable_file(candidate.string())) {
            std::error_code ec;
            const fs::path absolute = fs::absolute(candidate, ec);
            return (ec ? candidate : absolute).string();
        }
    }
    return std::nullopt;
}

std::string process_search_path()
{
    const char* path = std::getenv("PATH");
    return path ? path : DEFAULT_SEARCH_PATH;
}

std::optional<std::string> executable_file()
{
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    const fs::path resolved = fs::canonical(buffer.c_str(), ec);
    if (ec) return std::nullopt;
    return resolved.string();
#else
    std::error_code ec;
    const fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resolved.string();
#endif
}

}  // namespace subprocess
