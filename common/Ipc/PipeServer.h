#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <string_view>

// A local server that only listens: every message of every accepted connection is re-emitted as newMessage, and
// nothing is ever sent back. The tray client runs one on its single-instance socket.
class PipeServer : public QObject {
    Q_OBJECT
public:
    explicit PipeServer(QObject* parent = nullptr);

    // Listens on the name (see LocalSocketName): true, or throws tavro::Exception.
    bool start(std::string_view serverName);

Q_SIGNALS:
    void newMessage(const QJsonObject& message);

public Q_SLOTS:
    void onSocketConnected();

private:
    QLocalServer m_server;
};
