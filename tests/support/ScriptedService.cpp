/*
 * Implements the scripted service as a QLocalServer on the service socket path, with the accepted
 * sockets owned in m_sockets. Each complete line a client sends is parsed as JSON, appended to
 * m_received and emitted through messageReceived. The line is then answered with the reply list
 * scripted for its message_type. start must succeed before clients can connect. stop, which the
 * destructor also runs, closes the server and aborts every socket.
 */
#include "ScriptedService.h"

#include "Ipc/LocalSocketName.h"
#include "platform/LocalSocketPath.h"
#include "platform/ServiceRecords.h"

#include <QJsonDocument>
#include <unistd.h>

namespace tavro::test {

ScriptedService::ScriptedService(QObject* parent) : QObject(parent) {
    connect(&m_server, &QLocalServer::newConnection, this, &ScriptedService::onNewConnection);
}

ScriptedService::~ScriptedService() {
    stop();
}

bool ScriptedService::start(bool registered) {
    const auto path = LocalSocketName::socketPath(LocalSocketName::service);
    // Fails without listening when the socket path is unknown, its folder cannot be prepared or a
    // leftover socket cannot be removed.
    if (path.empty() || !platform::prepareListeningFolder(path) || !platform::clearStaleSocket(path)) {
        return false;
    }
    // World access lets clients running as other users connect.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(QString::fromStdString(path.string()))) {
        return false;
    }
    platform::services::ServiceRecord record;
    record.name = "TavroService";
    record.state = platform::services::state::Running;
    // Unregistered, the record names pid 1 rather than this process, so a check against the
    // record's pid does not match this server.
    record.processId = registered ? static_cast<uint32_t>(::getpid()) : 1;
    return platform::services::write(record);
}

void ScriptedService::stop() {
    m_server.close();
    for (auto& socket : m_sockets) {
        // Cuts the readyRead lambdas, which capture this and the raw pointer, before the sockets
        // are aborted and then destroyed by clear.
        socket->disconnect(this);
        socket->abort();
    }
    m_sockets.clear();
}

void ScriptedService::setReplies(int requestType, QList<QJsonObject> replies) {
    // insert replaces any list set earlier for the same type.
    m_replies.insert(requestType, std::move(replies));
}

QList<int> ScriptedService::receivedTypes() const {
    QList<int> types;
    for (const auto& message : m_received) {
        // A message without message_type counts as type 0.
        types << message.value("message_type").toInt();
    }
    return types;
}

QJsonObject ScriptedService::lastOfType(int type) const {
    for (auto it = m_received.crbegin(); it != m_received.crend(); ++it) {
        if (it->value("message_type").toInt() == type) {
            return *it;
        }
    }
    return {};
}

void ScriptedService::write(QLocalSocket* socket, const QJsonObject& message) {
    // Compact JSON holds no line feed, so the appended one ends exactly one message.
    socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void ScriptedService::sendToLast(const QJsonObject& message) {
    // Nothing is sent before the first connection; the target is the newest accepted socket, a
    // refused one included, since those are kept too.
    if (!m_sockets.empty()) {
        write(m_sockets.back().get(), message);
    }
}

void ScriptedService::onNewConnection() {
    while (QLocalSocket* accepted = m_server.nextPendingConnection()) {
        // Counts every accepted connection, refused ones too.
        ++m_connections;
        // The server parents pending sockets to itself; detaching leaves the unique_ptr as the
        // only owner, so the server's destruction does not delete them a second time.
        accepted->setParent(nullptr);
        std::unique_ptr<QLocalSocket> socket(accepted);
        QLocalSocket* raw = socket.get();
        if (m_refuse) {
            write(raw, {{"message_type", 30}, {"subject", "is_running"}, {"value", "Application is already running"}});
            // disconnectFromServer closes only after the refusal still in the write buffer has
            // been written.
            raw->disconnectFromServer();
        } else {
            connect(raw, &QLocalSocket::readyRead, this, [this, raw] { onReadyRead(raw); });
            // The greeting goes out in its set order before any read handler can run.
            for (const auto& message : m_greeting) {
                write(raw, message);
            }
        }
        m_sockets.push_back(std::move(socket));
    }
}

void ScriptedService::onReadyRead(QLocalSocket* socket) {
    // Only complete lines are taken; a partial line stays buffered for the next readyRead.
    while (socket->canReadLine()) {
        // Text that is not a JSON object becomes an empty object, recorded like any other with
        // type 0.
        const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
        onMessage(socket, message);
    }
}

void ScriptedService::onMessage(QLocalSocket* socket, const QJsonObject& message) {
    m_received << message;
    Q_EMIT messageReceived(message);
    const int type = message.value("message_type").toInt();
    // An unscripted type yields an empty list and no answer; the list is not consumed, so every
    // request of the type gets the same replies.
    for (const auto& reply : m_replies.value(type)) {
        write(socket, reply);
    }
}

} // namespace tavro::test
