#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace regular_file {

namespace fs = std::filesystem;

Kind kind_of(const std::string& path)
{
    // The system would cut the name at the NUL and so name another file.
    if (path.empty() || path.find('\0') != std::string::npos) return Kind::Missing;
    std::error_code error;
    const fs::file_status status = fs::status(fs::path(path), error);
    if (status.type() == fs::file_type::not_found) return Kind::Missing;
    if (error) {
        if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::bad_file_descriptor ||
            error == std::errc::not_a_directory || error == std::errc::filename_too_long)
            return Kind::Missing;
        throw fs::filesystem_error("status", fs::path(path), error);
    }
    switch (status.type()) {
    case fs::file_type::regular: return Kind::Regular;
    case fs::file_type::directory: return Kind::Folder;
    default: return Kind::NotRegular;
    }
}

Descriptor::~Descriptor()
{
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::close()
{
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
}

Descriptor open_for_reading(const std::string& path)
{
    if (path.find('\0') != std::string::npos) throw std::system_error(ENOENT, std::generic_category(), "open");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    if (!S_ISREG(st.st_mode)) throw NotRegularFile();
    // O_NONBLOCK: should the name have become a FIFO since the check, the open returns
    // at once instead of waiting for a writer; O_NOCTTY: a terminal never becomes ours.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    Descriptor descriptor(fd);
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    if (!S_ISREG(st.st_mode)) throw NotRegularFile();
    // Regular files never block; clear the flag so readers see ordinary semantics.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return descriptor;
}

}  // namespace regular_file
