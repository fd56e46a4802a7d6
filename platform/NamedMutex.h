#pragma once

#include <string_view>

namespace platform {

// A named mutex in the caller's session: an exclusive advisory lock (flock) on a file of that name in the
// session's runtime folder. The kernel drops the lock with the last descriptor, so a holder that dies without
// releasing it frees it, as an abandoned mutex is released.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Opens the mutex and takes it without waiting. false with the last error set when it cannot be opened;
    // when another holder owns it the call succeeds, owns nothing, and the last error is "already exists" (183).
    bool create(std::string_view name);

    // Blocks until the opened mutex is owned (at once when it already is). false with the last error set on
    // failure.
    bool wait();

    bool isOpen() const { return m_fd >= 0; }
    bool owned() const { return m_owned; }

    // Lets go of the ownership; false with the last error set on failure.
    bool release();

    // Closes the mutex (releasing it when owned); false with the last error set on failure.
    bool close();

private:
    int m_fd = -1;
    bool m_owned = false;
};

} // namespace platform
