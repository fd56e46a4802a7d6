#pragma once

#include "platform/NamedMutex.h"

// The client's single-instance lock: the named mutex "TavroClient.SingletonLock" of the caller's session, owned
// for the object's life.
class ApplicationLock {
public:
    // Takes the lock, or throws tavro::Exception: "The application instance is already running" when another
    // instance of this session holds it.
    ApplicationLock();
    // Releases the lock; a failure ends the process.
    ~ApplicationLock();
    ApplicationLock(const ApplicationLock&) = delete;
    ApplicationLock& operator=(const ApplicationLock&) = delete;

private:
    platform::NamedMutex m_mutex;
};
