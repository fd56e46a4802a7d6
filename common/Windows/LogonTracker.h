#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace platform::sessions {
class Listener;
}

// Follows the logons and logoffs of all sessions and reports them as signals on the thread that created it.
class LogonTracker : public QObject {
    Q_OBJECT

public:
    struct LogonData {
        bool isRemoteSession = false;
        unsigned long sessionId = 0;
    };

    // The process-wide tracker, made on first use; a failed construction raises and the next call tries again.
    static LogonTracker* getInstance();
    // Ends the process-wide tracker; call it before the application object goes.
    static void destroyInstance();

    ~LogonTracker() override;

    // The sessions that are active, connected or disconnected, in enumeration order.
    std::vector<LogonData> getLoggedInUsers();
    void authorizeUserBySessionId(unsigned long sessionId);
    void unauthorizeUserBySessionId(unsigned long sessionId);

Q_SIGNALS:
    void userLoggedIn(unsigned long sessionId);
    void userLoggedOut(const std::string& user, const std::string& domain);

private:
    LogonTracker();

    void onNotifications();
    void onSessionChange(unsigned event, unsigned long sessionId);

    std::unordered_map<unsigned long, std::pair<std::string, std::string>> loggedUsers;
    std::unique_ptr<platform::sessions::Listener> listener;
    QSocketNotifier* notifier = nullptr;
};
