#include "SocketPair.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro::test {

SocketPair::SocketPair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return;
    }
    m_raw = fds[1];
    m_socket = new QLocalSocket;
    m_socket->setSocketDescriptor(fds[0], QLocalSocket::ConnectedState, QIODevice::ReadWrite);
}

SocketPair::~SocketPair() {
    closeRaw();
    delete m_socket;
}

QLocalSocket* SocketPair::takeSocket() {
    return std::exchange(m_socket, nullptr);
}

bool SocketPair::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(m_raw, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

void SocketPair::writeInBackground(QByteArray bytes, qsizetype pieceSize) {
    m_writer = std::thread([this, bytes = std::move(bytes), pieceSize] {
        for (qsizetype at = 0; at < bytes.size(); at += pieceSize) {
            if (!write(bytes.mid(at, pieceSize))) {
                return;
            }
        }
        m_wroteAll = true;
    });
}

bool SocketPair::joinWriter() {
    if (m_writer.joinable()) {
        m_writer.join();
    }
    return m_wroteAll;
}

QByteArray SocketPair::readAvailable() {
    QByteArray result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_raw, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return result;
        }
        result.append(buffer, n);
    }
}

void SocketPair::closeRaw() {
    if (m_raw >= 0) {
        // Shut down first: a background writer then fails instead of blocking, and is joined before the close.
        ::shutdown(m_raw, SHUT_RDWR);
        joinWriter();
        ::close(m_raw);
        m_raw = -1;
    }
}

} // namespace tavro::test
