#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

// A second process that holds `path` open until `release()` (or destruction): what a
// program of another user or a backup tool does to a file the sweeps must leave alone.
// `held()` is true only once the child has the file open.
class OpenHolder {
public:
    explicit OpenHolder(const std::string& path)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            (void)!::write(ready[1], fd >= 0 ? "1" : "0", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char opened = 0;
        held_ = pid_ > 0 && ::read(ready[0], &opened, 1) == 1 && opened == '1';
        ::close(ready[0]);
    }
    OpenHolder(const OpenHolder&) = delete;
    OpenHolder& operator=(const OpenHolder&) = delete;
    OpenHolder(OpenHolder&& other) noexcept : pid_(other.pid_), held_(other.held_) { other.pid_ = -1; }
    ~OpenHolder() { release(); }

    bool held() const { return held_; }

    void release()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace test_support
