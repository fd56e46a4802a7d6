/*
 * Wraps one POSIX descriptor for a file the process creates itself, failing when the name already
 * exists or is a symbolic link. create must succeed before the other calls, which use the
 * descriptor as is. Every failure returns false or an empty optional after recording an error
 * through setLastError or setLastErrorFromErrno. close and the destructor both release the
 * descriptor, and close clears it first so it is released once.
 */
#include "platform/ExclusiveFile.h"

#include "platform/LastError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

ExclusiveFile::~ExclusiveFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ExclusiveFile::create(const std::filesystem::path& path, mode_t mode) {
    // A second create is refused so that the open descriptor is not overwritten and leaked.
    if (m_fd >= 0) {
        setLastError(win32::InvalidFunction);
        return false;
    }
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

std::optional<size_t> ExclusiveFile::read(char* data, size_t size) {
    for (;;) {
        // A read interrupted by a signal before any byte arrives is retried. A short count is
        // returned as is, so callers loop themselves.
        const ssize_t n = ::read(m_fd, data, size);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return std::nullopt;
        }
    }
}

bool ExclusiveFile::writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that reports zero bytes would spin forever, so it is reported as ENOSPC instead.
        if (n <= 0) {
            setLastErrorFromErrno(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<uint64_t> ExclusiveFile::position() const {
    const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
    if (at < 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return static_cast<uint64_t>(at);
}

std::optional<uint64_t> ExclusiveFile::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool ExclusiveFile::seekBegin() {
    if (::lseek(m_fd, 0, SEEK_SET) < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ExclusiveFile::seekEnd() {
    if (::lseek(m_fd, 0, SEEK_END) < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ExclusiveFile::sync() {
    if (::fsync(m_fd) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ExclusiveFile::close() {
    const int fd = m_fd;
    // Clearing m_fd first means even a failing close leaves nothing for the destructor to close
    // again.
    m_fd = -1;
    if (fd < 0) {
        setLastError(win32::InvalidHandle);
        return false;
    }
    if (::close(fd) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
