#include "Ipc/PipeServer.h"

#include "Exception.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/TLocalSocket.h"
#include "Logger.h"
#include "platform/LocalSocketPath.h"

#include <QPointer>

TAVRO_UNIT_LOGGER(logger);

PipeServer::PipeServer(QObject* parent) : QObject(parent) {}

bool PipeServer::start(std::string_view serverName) {
    logger->trace("{} serverName: {}", "start", serverName);
    if (m_server.isListening()) {
        throw tavro::Exception("Server socket is already listening. Server name: {}", serverName);
    }
    const auto path = LocalSocketName::socketPath(serverName);
    // A socket file is taken over only when nobody answers on it: a running instance keeps its socket.
    if (path.empty() || !platform::clearStaleSocket(path)) {
        throw tavro::Exception("Failed to listen on server socket. Server name: {}, error: {}", serverName,
                               WindowsErrorCode());
    }
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &PipeServer::onSocketConnected, Qt::UniqueConnection);
    if (!m_server.listen(QString::fromStdString(path.string()))) {
        throw tavro::Exception("Failed to listen on server socket. Server name: {}, error: {}", serverName,
                               m_server.errorString().toLocal8Bit().toStdString());
    }
    return true;
}

void PipeServer::onSocketConnected() {
    QLocalSocket* pending = m_server.nextPendingConnection();
    if (pending == nullptr) {
        // Thrown from here it would unwind through the server's own notifier; a log line says the same.
        logger->warn("Invalid scoket");
        return;
    }
    // The server owns its connections, so none outlives it; each goes as soon as its peer disconnects.
    auto* socket = new TLocalSocket(pending);
    socket->setParent(this);
    const QPointer<TLocalSocket> guarded(socket);
    connect(socket, &TLocalSocket::errorOccurred, this, [guarded](QLocalSocket::LocalSocketError error) {
        if (guarded) {
            logger->warn("Error code: {} message : {}", static_cast<int>(error), guarded->errorString());
        }
    });
    connect(socket, &TLocalSocket::newMessage, this, &PipeServer::newMessage);
    connect(socket, &TLocalSocket::disconnected, socket, &QObject::deleteLater);
}
