#include "platform/Event.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace platform {

Event::Event() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
    }
}

Event::~Event() {
    close();
}

Event::Event(Event&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool Event::set() {
    if (m_fd < 0) {
        setLastError(win32::InvalidHandle);
        return false;
    }
    const uint64_t one = 1;
    for (;;) {
        if (::write(m_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
            return true;
        }
        // The counter only overflows after 2^64 - 2 sets, so EAGAIN means the event is already signalled.
        if (errno == EAGAIN) {
            return true;
        }
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
}

bool Event::close() {
    if (m_fd < 0) {
        return true;
    }
    const int fd = std::exchange(m_fd, -1);
    // On Linux the descriptor is released even when close reports EINTR, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
