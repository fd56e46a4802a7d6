#pragma once

#include "platform/Descriptor.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>

class QLocalSocket;
class QSocketNotifier;

namespace platform {

// A listening local socket that every local user may connect to, for the service's pipe. Unlike QLocalServer, which
// closes itself and removes its socket file when an accept fails, a failed accept (no descriptor or no memory for a
// moment) only pauses accepting for a short while: clients wait in the backlog meanwhile, and the socket stays
// reachable until close().
class LocalListener : public QObject {
    Q_OBJECT
public:
    // Connections accepted in one turn of the event loop; the rest wait in the backlog for the next turn (the
    // socket's notifier fires again while any wait), so a peer that connects without pause never holds the loop.
    static constexpr int acceptsPerTurn = 8;

    struct Timing {
        // How long accepting pauses after a failed accept.
        std::chrono::milliseconds pause{500};
        // A failure after this long without one begins a new episode, which is reported again.
        std::chrono::milliseconds quiet{60000};
    };

    LocalListener();
    explicit LocalListener(Timing timing);
    ~LocalListener() override;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    // Makes the socket file at the path, open to every local user, and listens on it. The path must be free (see
    // clearStaleSocket). false with the last error set when it cannot, or when already listening.
    bool listen(const std::filesystem::path& path);
    bool isListening() const { return m_socket.valid(); }

    // Stops listening, drops the connections not taken yet and removes the socket file, but only while it is still
    // the one this listener made.
    void close();

    // The oldest accepted connection not yet taken, or null. It is a child of the listener until the caller gives it
    // another owner.
    QLocalSocket* nextPendingConnection();

Q_SIGNALS:
    // One for every accepted connection, at most acceptsPerTurn in one turn of the event loop.
    void newConnection();
    // An accept failed with the errno value: the first failure of an episode only. Accepting resumes by itself.
    void acceptFailed(int error);

private:
    void acceptPending();
    void pauseAccepting(int error);
    void resumeAccepting();

    Timing m_timing;
    std::filesystem::path m_path;
    Descriptor m_socket;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // Given up for the moment an episode is reported, so that its one line can be written with every other
    // descriptor of the process taken.
    Descriptor m_reserve;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_resumeTimer;
    bool m_paused = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastFailure;
    std::deque<QLocalSocket*> m_pending;
};

} // namespace platform
