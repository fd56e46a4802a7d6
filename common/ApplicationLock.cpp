/*
 * Holds a named mutex for the lock object's life. The constructor creates the mutex and throws
 * when another holder already owns it. The destructor releases it and then closes it, and a
 * failure there ends the process.
 */
#include "ApplicationLock.h"

#include "Exception.h"
#include "platform/LastError.h"

namespace {

constexpr std::string_view mutexName = "TavroClient.SingletonLock";

// Called from the destructor, which lets no exception out: the throw ends the process.
[[noreturn]] void failToRelease() {
    throw tavro::Exception("Failed to release ApplicationLock mutex. {}", WindowsErrorCode());
}

[[noreturn]] void failToClose() {
    throw tavro::Exception("Failed to close ApplicationLock mutex. {}", WindowsErrorCode());
}

} // namespace

ApplicationLock::ApplicationLock() {
    if (!m_mutex.create(mutexName)) {
        throw tavro::Exception("Error creating mutex. {}", WindowsErrorCode());
    }
    // A constructor that throws never runs its destructor, so the handle must be closed here
    // before throwing.
    if (!m_mutex.owned()) {
        if (!m_mutex.close()) {
            throw tavro::Exception("Failed to close ApplicationLock mutex.");
        }
        throw tavro::Exception("The application instance is already running");
    }
}

ApplicationLock::~ApplicationLock() {
    // The mutex is released first, while the handle is still open to release it through.
    if (!m_mutex.release()) {
        failToRelease();
    }
    if (!m_mutex.close()) {
        failToClose();
    }
}
