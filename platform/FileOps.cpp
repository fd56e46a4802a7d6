/*
 * Thin POSIX wrappers for writing, flushing and replacing a file, and for checking a file before
 * and after it is opened by name. Each returns false after recording the error with
 * setLastErrorFromErrno or setLastError. NewFile owns one write-only descriptor: construct it,
 * check valid(), write, flush, then close. The destructor closes only what close did not.
 */
#include "platform/FileOps.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

NewFile::NewFile(const std::filesystem::path& path) {
    // O_TRUNC empties an existing file, and O_NOFOLLOW makes the open fail when the name is a
    // symbolic link. On failure m_fd stays negative.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
    }
}

NewFile::~NewFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool NewFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(m_fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return false;
        }
        // write may accept fewer bytes than asked, so the view is advanced and the rest is written
        // on the next turn.
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool NewFile::flush() {
    if (::fsync(m_fd) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool NewFile::close() {
    const int fd = m_fd;
    m_fd = -1;
    // The descriptor is gone after close() whatever it answers, so it is never closed twice.
    if (::close(fd) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename swaps the name in one step within one file system and fails with EXDEV when the two
    // paths are on different ones.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool deleteFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool setFileReadOnly(const std::filesystem::path& path) {
    // The mode becomes exactly 0400, clearing every other permission bit.
    if (::chmod(path.c_str(), S_IRUSR) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool prepareOwnAppendFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!statted) {
        setLastErrorFromErrno(error);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

bool streamIsFile(std::FILE* stream, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    // lstat does not follow a link, so a link at the name fails S_ISREG. Equal device and inode
    // numbers show that the name still points at the opened file.
    return stream != nullptr && ::fstat(::fileno(stream), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace platform
