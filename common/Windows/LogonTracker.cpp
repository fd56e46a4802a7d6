/*
 * Tracks the logons and logoffs of sessions through a platform listener whose descriptor a Qt
 * socket notifier watches on the creating thread. Each activation drains the listener. A logon
 * looks up the session's user and records it by session id before emitting userLoggedIn. A logoff
 * removes that record and emits userLoggedOut with the user it held. One instance per process
 * lives behind a mutex.
 */
#include "Windows/LogonTracker.h"

#include "Exception.h"
#include "Logger.h"
#include "Windows/WinApiHelpers.h"
#include "platform/Sessions.h"

#include <QSocketNotifier>
#include <exception>
#include <mutex>

static const auto logger = tavro_logger::createLogger(__FILE__);

namespace {

namespace sessions = platform::sessions;

// Guards the creation and the hand-over of the single instance.
std::mutex instanceMutex;
std::unique_ptr<LogonTracker> trackerInstance;

std::string_view eventName(unsigned event) {
    switch (event) {
    case 1:
        return "WTS_CONSOLE_CONNECT";
    case 2:
        return "WTS_CONSOLE_DISCONNECT";
    case 3:
        return "WTS_REMOTE_CONNECT";
    case 4:
        return "WTS_REMOTE_DISCONNECT";
    case 7:
        return "WTS_SESSION_LOCK";
    case 8:
        return "WTS_SESSION_UNLOCK";
    case 9:
        return "WTS_SESSION_REMOTE_CONTROL";
    case 10:
        return "WTS_SESSION_CREATE";
    case 11:
        return "WTS_SESSION_TERMINATE";
    default:
        return "unknown WTS event type";
    }
}

} // namespace

LogonTracker* LogonTracker::getInstance() {
    std::lock_guard lock(instanceMutex);
    // When the constructor throws, the pointer stays empty, so a later call tries again.
    if (!trackerInstance) {
        trackerInstance.reset(new LogonTracker());
    }
    return trackerInstance.get();
}

void LogonTracker::destroyInstance() {
    // The instance is moved out under the lock and destroyed when this variable leaves scope,
    // after the lock is released.
    std::unique_ptr<LogonTracker> ending;
    {
        std::lock_guard lock(instanceMutex);
        ending = std::move(trackerInstance);
    }
}

LogonTracker::LogonTracker() : QObject(nullptr) {
    logger->trace("LogonTracker");
    listener = std::make_unique<sessions::Listener>();
    // On this throw the listener member is destroyed with the half-made object.
    if (!listener->valid()) {
        throw tavro::Exception("Register session notification failed. {}", WindowsErrorCode());
    }
    notifier = new QSocketNotifier(listener->fd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &LogonTracker::onNotifications);
}

LogonTracker::~LogonTracker() {
    // The notifier goes before the socket it watches.
    delete notifier;
    notifier = nullptr;
}

void LogonTracker::onNotifications() {
    // The guard of the notification handler: the process ends for an error that escapes a handler.
    try {
        // Reads until the listener reports nothing queued, so one activation handles every pending
        // notification.
        while (const auto notification = listener->read()) {
            onSessionChange(notification->event, notification->sessionId);
        }
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in WindowProc: {}", e.what());
        std::terminate();
    } catch (...) {
        logger->critical("Unhandled unknown exception in WindowProc");
        std::terminate();
    }
}

void LogonTracker::onSessionChange(unsigned event, unsigned long sessionId) {
    // Only logon and logoff change the record, and every other event is only traced by name.
    switch (static_cast<sessions::Event>(event)) {
    case sessions::Event::SessionLogon:
        // The user may have logged off again before we read the session: drop this logon, keep running.
        try {
            authorizeUserBySessionId(sessionId);
        } catch (const tavro::Exception& e) {
            logger->error("Failed to read the user of session {} during logon: {}", sessionId, e.what());
        }
        break;
    case sessions::Event::SessionLogoff:
        unauthorizeUserBySessionId(sessionId);
        break;
    default:
        logger->trace("WTS session event type: {} for session {}", eventName(event), sessionId);
        break;
    }
}

std::vector<LogonTracker::LogonData> LogonTracker::getLoggedInUsers() {
    logger->trace("getLoggedInUsers");
    const auto all = sessions::enumerate();
    if (!all) {
        throw tavro::Exception("Failed to call WTSEnumerateSessionsA. {}", WindowsErrorCode());
    }
    std::vector<LogonData> result;
    for (const auto& session : *all) {
        if (session.state == sessions::State::Active || session.state == sessions::State::Connected ||
            session.state == sessions::State::Disconnected) {
            result.push_back(LogonData{session.remote, session.id});
        }
    }
    return result;
}

void LogonTracker::authorizeUserBySessionId(unsigned long sessionId) {
    logger->trace("{} sessionId: {}", "authorizeUserBySessionId", sessionId);
    auto [user, domain] = WinApiHelpers::GetSessionUserNameAndDomain(sessionId);
    if (user.empty()) {
        logger->debug("User name is empty during logon for session {}", sessionId);
        return;
    }
    logger->info("User {} {} logged in. Session is {}", domain, user, sessionId);
    // A second logon for the same session replaces the user recorded for it.
    loggedUsers[sessionId] = {std::move(user), std::move(domain)};
    Q_EMIT userLoggedIn(sessionId);
}

void LogonTracker::unauthorizeUserBySessionId(unsigned long sessionId) {
    logger->trace("{} sessionId: {}", "unauthorizeUserBySessionId", sessionId);
    const auto it = loggedUsers.find(sessionId);
    // A logoff for a session with no recorded logon emits no signal.
    if (it == loggedUsers.end()) {
        logger->warn("Unable to find user name for session {} during logout", sessionId);
        return;
    }
    // The pair is moved into new locals first, so the signal's arguments stay valid after the map
    // entry is erased.
    const auto [user, domain] = std::move(it->second);
    logger->info("User {} {} logged out. Session was {}", domain, user, sessionId);
    loggedUsers.erase(it);
    Q_EMIT userLoggedOut(user, domain);
}
