#pragma once
// Opening a file for reading only when it is a regular file.
//
// A FIFO blocks whoever opens it until a writer comes, and a device such as
// /dev/urandom never ends; both may hide behind an audio file name or a symbolic link.
// The kind is checked with links followed, then the file is opened without blocking and
// checked once more on the open descriptor, so a name swapped for a FIFO in between is
// caught too. Reentrant.

#include <exception>
#include <string>

namespace regular_file {

enum class Kind {
    Regular,     // a regular file, links followed
    Missing,     // nothing there (or a dangling link, a loop of links, a NUL in the name)
    Folder,      // a folder
    NotRegular,  // a FIFO, socket or device
};

// What `path` names, links followed. Throws std::filesystem::filesystem_error when the
// status cannot be queried for another reason (no permission on a folder on the way).
Kind kind_of(const std::string& path);

// An open descriptor, closed with the object unless released or closed before.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // close()'s own result, for writes whose failure shows only there.
    int close();

private:
    int fd_;
};

// Opens `path` for reading (close-on-exec, blocking reads) when it is a regular file.
// Throws NotRegularFile when it exists but is not one, std::system_error with the
// system's reason when it cannot be opened.
Descriptor open_for_reading(const std::string& path);

class NotRegularFile : public std::exception {
public:
    const char* what() const noexcept override { return "not a regular file"; }
};

}  // namespace regular_file
