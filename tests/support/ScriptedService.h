#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QLocalSocket;

namespace tavro::test {

// A stand-in for the service on its local socket "Tavro" (in the test's state directory), for tests of the
// client: it records every message it receives, answers requests from a script and can be registered as the
// installed service (this process's pid) so that the client's peer check accepts it. Needs root for that check.
// It frames the lines itself (one compact JSON object and a line feed, no length limit), independently of the
// transport under test.
class ScriptedService : public QObject {
    Q_OBJECT

public:
    explicit ScriptedService(QObject* parent = nullptr);
    ~ScriptedService() override;

    // Listens; with registered set, the service record names this process as the running service.
    bool start(bool registered = true);
    void stop();

    // The replies sent, in order, when a request of the type arrives; a reply list may be empty (no answer).
    void setReplies(int requestType, QList<QJsonObject> replies);
    // Messages sent to every new connection before anything is received.
    void setGreeting(QList<QJsonObject> messages) { m_greeting = std::move(messages); }
    // Every further connection gets the refusal of a second client and is closed.
    void refuseClients(bool refuse) { m_refuse = refuse; }

    void sendToLast(const QJsonObject& message);

    QList<QJsonObject> received() const { return m_received; }
    void clearReceived() { m_received.clear(); }
    QList<int> receivedTypes() const;
    // The last message of the type received; empty when none came.
    QJsonObject lastOfType(int type) const;
    int connectionCount() const { return m_connections; }

Q_SIGNALS:
    void messageReceived(const QJsonObject& message);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void onMessage(QLocalSocket* socket, const QJsonObject& message);
    static void write(QLocalSocket* socket, const QJsonObject& message);

    QLocalServer m_server;
    std::vector<std::unique_ptr<QLocalSocket>> m_sockets;
    QMap<int, QList<QJsonObject>> m_replies;
    QList<QJsonObject> m_greeting;
    QList<QJsonObject> m_received;
    bool m_refuse = false;
    int m_connections = 0;
};

} // namespace tavro::test
