#include "Ipc/TLocalSocket.h"

#include "Ipc/LocalSocketName.h"
#include "TurnSlices.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <fmt/format.h>
#include <functional>
#include <utility>

TLocalSocket::TLocalSocket(QLocalSocket* socket)
    : m_socket(socket != nullptr ? socket : new QLocalSocket),
      m_lines(new TurnSlices(linesPerTurn, std::bind(&TLocalSocket::readLine, this), this)) {
    m_socket->setParent(nullptr);
    // A peer that sends faster than its lines are handled waits in the system's buffer, not in ours: the longest
    // line still fits, and more than that unread without a line feed is a line too long anyway.
    m_socket->setReadBufferSize(maxLineLength);
    connect(m_socket.get(), &QLocalSocket::connected, this, &TLocalSocket::connected);
    connect(m_socket.get(), &QLocalSocket::disconnected, this, &TLocalSocket::onSocketDisconnected);
    connect(m_socket.get(), &QLocalSocket::readyRead, m_lines, &TurnSlices::run);
    connect(m_socket.get(), &QLocalSocket::errorOccurred, this, &TLocalSocket::onSocketError);
}

TLocalSocket::~TLocalSocket() {
    // Closing the socket in its destructor would emit into this half-destroyed object.
    m_socket->disconnect(this);
    m_socket->disconnect(m_lines);
}

std::string TLocalSocket::getPlatformSpecificServerName() {
    return std::string(LocalSocketName::service);
}

void TLocalSocket::connectToServer(std::string_view name, QIODeviceBase::OpenMode mode) {
    const auto path = LocalSocketName::socketPath(name);
    m_socket->connectToServer(QString::fromStdString(path.string()), mode);
}

void TLocalSocket::disconnectFromServer() {
    m_socket->disconnectFromServer();
}

bool TLocalSocket::waitForConnected(int milliseconds) {
    return m_socket->waitForConnected(milliseconds);
}

bool TLocalSocket::waitForBytesWritten(int milliseconds) {
    return m_socket->waitForBytesWritten(milliseconds);
}

qintptr TLocalSocket::socketDescriptor() const {
    return m_socket->socketDescriptor();
}

std::string TLocalSocket::serverName() const {
    return m_socket->serverName().toLocal8Bit().toStdString();
}

bool TLocalSocket::sendMessage(const QJsonObject& message) {
    QByteArray buffer = QJsonDocument(message).toJson(QJsonDocument::Compact);
    buffer.append('\n');
    if (m_holdOverlongLines && buffer.size() > maxLineLength) {
        return false;
    }
    // A peer that never reads would make us hold every reply: past the bound the connection is dropped.
    if (m_maxUnsentOutput > 0 && m_socket->bytesToWrite() > m_maxUnsentOutput) {
        // A receiver of the error may delete this object.
        const QPointer<TLocalSocket> alive(this);
        emitError(QLocalSocket::OperationError, "Too much unsent output");
        if (alive) {
            m_socket->abort();
        }
        return true;
    }
    if (m_socket->write(buffer) != buffer.size()) {
        emitError(QLocalSocket::OperationError, "Can't write to socket whole message");
        return true;
    }
    m_outputQueued += buffer.size();
    return true;
}

bool TLocalSocket::sendMessage(std::initializer_list<std::pair<QString, QJsonValue>> members) {
    QJsonObject message;
    for (const auto& [key, value] : members) {
        message.insert(key, value);
    }
    return sendMessage(message);
}

void TLocalSocket::onErrorOccurred(QLocalSocket::LocalSocketError error) {
    m_errorString = m_socket->errorString().toLocal8Bit().toStdString();
    m_error = error;
    Q_EMIT errorOccurred(error);
}

bool TLocalSocket::linesWaiting() const {
    return m_lines->pending() || m_socket->canReadLine();
}

// Lines still wait their turn when the peer closes: its requests are handled before its end is reported, as they
// were sent.
void TLocalSocket::onSocketError(QLocalSocket::LocalSocketError error) {
    if (error == QLocalSocket::PeerClosedError && linesWaiting()) {
        m_peerClosedDeferred = true;
        return;
    }
    onErrorOccurred(error);
}

void TLocalSocket::onSocketDisconnected() {
    if (linesWaiting()) {
        m_disconnectedDeferred = true;
        return;
    }
    Q_EMIT disconnected();
}

void TLocalSocket::reportDeferredEnd() {
    const QPointer<TLocalSocket> alive(this);
    if (std::exchange(m_peerClosedDeferred, false)) {
        onErrorOccurred(QLocalSocket::PeerClosedError);
    }
    if (alive && std::exchange(m_disconnectedDeferred, false)) {
        Q_EMIT disconnected();
    }
}

void TLocalSocket::emitError(QLocalSocket::LocalSocketError error, std::string_view text) {
    m_errorString = std::string(text);
    m_error = error;
    Q_EMIT errorOccurred(error);
}

bool TLocalSocket::readLine() {
    const QPointer<TLocalSocket> alive(this);
    const bool more = handleLine();
    if (alive && !more && (m_peerClosedDeferred || m_disconnectedDeferred)) {
        reportDeferredEnd();
    }
    return alive && more;
}

bool TLocalSocket::handleLine() {
    // A receiver may delete this object from any of the signals below.
    const QPointer<TLocalSocket> alive(this);
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() >= maxLineLength) {
            emitError(QLocalSocket::OperationError, "Too long line");
            if (alive) {
                m_socket->abort();
            }
        } else if (m_socket->bytesAvailable() > 0) {
            // Qt stops reading from the system while its buffer is full, and starts again only once the buffer
            // is empty: the rest of this line would never come. Setting the bound again lets it read on.
            m_socket->setReadBufferSize(0);
            m_socket->setReadBufferSize(maxLineLength);
        }
        return false;
    }
    // The line lies whole in the read buffer, which holds no more than the longest line: read as long as it is,
    // not into room for the longest.
    const QByteArray line = m_socket->readLine();
    if (line.size() > maxLineLength || !line.endsWith('\n')) {
        emitError(QLocalSocket::OperationError, "Too long line");
        if (alive) {
            m_socket->abort();
        }
        return false;
    }
    // After a line that fails, the lines behind it wait for the next notification.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (document.isNull()) {
        emitError(QLocalSocket::OperationError, fmt::format("Protocol error at {}: {}", parseError.offset,
                                                            parseError.errorString().toLocal8Bit().toStdString()));
        return false;
    }
    if (!document.isObject()) {
        emitError(QLocalSocket::OperationError, "Protocol error. Root is not an object.");
        return false;
    }
    Q_EMIT newMessage(document.object());
    return alive && m_socket->canReadLine();
}
