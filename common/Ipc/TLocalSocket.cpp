#include "Ipc/TLocalSocket.h"

#include "Ipc/LocalSocketName.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <fmt/format.h>

TLocalSocket::TLocalSocket(QLocalSocket* socket) : m_socket(socket != nullptr ? socket : new QLocalSocket) {
    m_socket->setParent(nullptr);
    connect(m_socket.get(), &QLocalSocket::connected, this, &TLocalSocket::connected);
    connect(m_socket.get(), &QLocalSocket::disconnected, this, &TLocalSocket::disconnected);
    connect(m_socket.get(), &QLocalSocket::readyRead, this, &TLocalSocket::readData);
    connect(m_socket.get(), &QLocalSocket::errorOccurred, this, &TLocalSocket::onErrorOccurred);
}

TLocalSocket::~TLocalSocket() {
    // Closing the socket in its destructor would emit into this half-destroyed object.
    m_socket->disconnect(this);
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
    if (buffer.size() > maxLineLength) {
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
    }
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

void TLocalSocket::emitError(QLocalSocket::LocalSocketError error, std::string_view text) {
    m_errorString = std::string(text);
    m_error = error;
    Q_EMIT errorOccurred(error);
}

void TLocalSocket::readData() {
    // A receiver may delete this object from any of the signals below.
    const QPointer<TLocalSocket> alive(this);
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() >= maxLineLength) {
            emitError(QLocalSocket::OperationError, "Too long line");
            if (alive) {
                m_socket->abort();
            }
        }
        return;
    }
    while (alive && m_socket->canReadLine()) {
        const QByteArray line = m_socket->readLine(maxLineLength + 1);
        if (line.size() > maxLineLength || !line.endsWith('\n')) {
            emitError(QLocalSocket::OperationError, "Too long line");
            if (alive) {
                m_socket->abort();
            }
            return;
        }
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        if (document.isNull()) {
            emitError(QLocalSocket::OperationError, fmt::format("Protocol error at {}: {}", parseError.offset,
                                                                parseError.errorString().toLocal8Bit().toStdString()));
            return;
        }
        if (!document.isObject()) {
            emitError(QLocalSocket::OperationError, "Protocol error. Root is not an object.");
            return;
        }
        Q_EMIT newMessage(document.object());
    }
}
