/*
 * Implements NamedMutex as an flock on a file in the session runtime folder. create opens the file
 * and tries the lock without blocking, wait blocks on the same descriptor, release unlocks it, and
 * close drops the descriptor. m_owned records whether this object holds the lock, and wait and
 * release decide by it rather than asking the kernel.
 */
#include "platform/NamedMutex.h"

#include "platform/LastError.h"
#include "platform/RuntimeDir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform {

NamedMutex::~NamedMutex() {
    close();
}

bool NamedMutex::create(std::string_view name) {
    close();
    // A name that is empty, "." or "..", or that contains a slash, cannot be a plain file in the
    // folder, so it is refused.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        setLastError(win32::InvalidParameter);
        return false;
    }
    const auto dir = sessionRuntimeDirectory();
    if (dir.empty()) {
        return false;
    }
    const auto path = dir / std::string(name);
    // O_NOFOLLOW makes the open fail on a symbolic link at that name; the file serves only as a
    // lock target.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // Another descriptor holds the lock, so the mutex stays open but unowned, and a later wait
        // blocks until the lock is free.
        if (errno == EWOULDBLOCK) {
            setLastError(win32::AlreadyExists);
            return true;
        }
        if (errno != EINTR) {
            const int error = errno;
            ::close(std::exchange(m_fd, -1));
            setLastErrorFromErrno(error);
            return false;
        }
    }
    m_owned = true;
    setLastError(win32::Success);
    return true;
}

bool NamedMutex::wait() {
    if (m_fd < 0) {
        setLastError(win32::InvalidHandle);
        return false;
    }
    if (m_owned) {
        return true;
    }
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
    m_owned = true;
    return true;
}

bool NamedMutex::release() {
    if (!m_owned) {
        // Releasing a mutex the caller does not own.
        setLastError(win32::NotOwner);
        return false;
    }
    if (::flock(m_fd, LOCK_UN) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    m_owned = false;
    return true;
}

bool NamedMutex::close() {
    m_owned = false;
    if (m_fd < 0) {
        return true;
    }
    // An EINTR from close counts as success; m_fd is already -1, so no retry is made.
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
