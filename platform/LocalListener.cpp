/*
 * Runs a nonblocking Unix stream socket through the Qt event loop and hands accepted clients out
 * as QLocalSocket objects. listen binds, opens the file to all users and records its device and
 * inode. A read notifier then calls acceptPending, which queues at most acceptsPerTurn sockets per
 * turn and maxPending in all, and nextPendingConnection takes them from the front. A hard accept
 * failure stops the notifier until the single-shot timer calls resumeAccepting.
 */
#include "platform/LocalListener.h"

#include "platform/LastError.h"

#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// As QLocalServer's: clients beyond it wait in connect.
constexpr int backlog = 50;
// Accepted connections not yet taken; past it accepting waits for the taker.
constexpr std::size_t maxPending = 30;

// A spare descriptor that can be freed when the process runs out of them.
Descriptor openReserve() {
    return Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

} // namespace

LocalListener::LocalListener() : LocalListener(Timing{}) {}

LocalListener::LocalListener(Timing timing) : m_timing(timing) {
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(m_timing.pause);
    connect(&m_resumeTimer, &QTimer::timeout, this, &LocalListener::resumeAccepting);
}

LocalListener::~LocalListener() {
    close();
}

bool LocalListener::listen(const std::filesystem::path& path) {
    if (isListening()) {
        setLastError(win32::AlreadyExists);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must hold the text plus its ending zero: with Linux's 108 bytes, at most 107
    // characters.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        setLastError(win32::FilenameExcedRange);
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // A file already at the path fails with EEXIST, which becomes AlreadyExists (183).
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // The folder is the listener's alone (prepareListeningFolder), so the name is still the file just bound.
    struct stat info {};
    // The device and inode let close tell this file from a later one of the same name, and 0777
    // lets any local user connect. errno is saved before unlink can change it.
    if (::lstat(text.c_str(), &info) != 0 || ::chmod(text.c_str(), 0777) != 0 || ::listen(socket.get(), backlog) != 0) {
        const int error = errno;
        ::unlink(text.c_str());
        setLastErrorFromErrno(error);
        return false;
    }
    m_path = path;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_socket = std::move(socket);
    m_reserve = openReserve();
    m_paused = false;
    m_lastFailure.reset();
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LocalListener::acceptPending);
    return true;
}

void LocalListener::close() {
    if (!isListening()) {
        return;
    }
    m_resumeTimer.stop();
    m_notifier.reset();
    m_socket.reset();
    m_reserve.reset();
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == m_device &&
        info.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
    m_path.clear();
    for (QLocalSocket* socket : m_pending) {
        delete socket;
    }
    m_pending.clear();
}

QLocalSocket* LocalListener::nextPendingConnection() {
    if (m_pending.empty()) {
        return nullptr;
    }
    QLocalSocket* socket = m_pending.front();
    m_pending.pop_front();
    // A free slot re-enables a notifier turned off at maxPending, but not during a pause, which
    // the timer ends.
    if (m_notifier && !m_paused) {
        m_notifier->setEnabled(true);
    }
    return socket;
}

void LocalListener::acceptPending() {
    // A newConnection handler may delete the listener, so the loop checks this before every
    // further accept.
    const QPointer<LocalListener> alive(this);
    // A client that connects and closes without pause keeps the backlog full: the turn's share accepted, the rest
    // wait, and the loop serves its other sources first.
    for (int turn = 0; turn < acceptsPerTurn && alive && isListening() && !m_paused; ++turn) {
        if (m_pending.size() >= maxPending) {
            m_notifier->setEnabled(false);
            return;
        }
        const int fd = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (error == EINTR || error == ECONNABORTED) {
                continue; // that one client is gone; the others still wait
            }
            // Any other error, such as running out of descriptors or memory, pauses accepting.
            pauseAccepting(error);
            return;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            delete socket;
            ::close(fd);
            continue;
        }
        m_pending.push_back(socket);
        Q_EMIT newConnection();
    }
}

void LocalListener::pauseAccepting(int error) {
    m_paused = true;
    m_notifier->setEnabled(false);
    m_resumeTimer.start();
    const auto now = std::chrono::steady_clock::now();
    // Episodes are measured from the last failure, not the first. With the default 60 s quiet
    // time, failures at 0 s and 30 s give one report, and one at 100 s starts a new episode since
    // 70 s passed.
    const bool newEpisode = !m_lastFailure || now - *m_lastFailure >= m_timing.quiet;
    m_lastFailure = now;
    if (newEpisode) {
        // Freed before the signal so its handler has a descriptor to use, and reopened after
        // unless the handler closed the listener.
        m_reserve.reset();
        Q_EMIT acceptFailed(error);
        if (isListening()) {
            m_reserve = openReserve();
        }
    }
}

void LocalListener::resumeAccepting() {
    if (!isListening()) {
        return;
    }
    m_paused = false;
    // Reopening may have failed while descriptors were still short, so each resume tries again.
    if (!m_reserve) {
        m_reserve = openReserve();
    }
    m_notifier->setEnabled(m_pending.size() < maxPending);
}

} // namespace platform
