/*
 * Provides two helpers for files shared between processes. FileLock holds an exclusive flock on a
 * sibling ".lock" file while it lives. writeFileAtomically replaces a file by writing a ".tmp"
 * sibling, setting its mode, syncing it and then renaming it over the target. Failures set the
 * platform's last error from errno.
 */
#include "platform/AtomicFile.h"

#include "platform/LastError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileLock::FileLock(const std::filesystem::path& path) {
    const auto lockPath = path.string() + ".lock";
    // The lock file is created when missing and is never deleted.
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    // flock blocks until the lock is free; an interrupting signal only restarts the wait.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            ::close(m_fd);
            // A failed lock leaves m_fd at -1, which locked() reports as false.
            m_fd = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) {
        ::close(m_fd); // closing releases the lock
    }
}

namespace {

bool writeAll(int fd, std::string_view data) {
    // write may take only part of the data, so the rest is sent again until nothing remains.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    const auto tmp = path.string() + ".tmp";
    // O_TRUNC discards any temporary file left before this call. The 0600 mode keeps the file
    // private until fchmod applies the requested mode.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    const bool written = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // errno is saved here because close can overwrite it.
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        // If writing failed, that earlier error is reported; otherwise the error from close is.
        const int err = written ? errno : writeErrno;
        ::unlink(tmp.c_str());
        setLastErrorFromErrno(err);
        return false;
    }
    // The temporary file sits in the same directory, so rename replaces the target in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

} // namespace platform
