#pragma once

#include <QIODeviceBase>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// One local socket connection as a stream of JSON objects: each message is one compact JSON object followed by
// a line feed, in both directions. The wrapper owns the socket; an error never closes the connection by itself,
// except a line that grows past maxLineLength or, where a bound is set, output that the peer leaves unread past
// it: either is reported and then aborts the connection (the peer is either broken or trying to make us hold its
// bytes, or ours, without end).
class TLocalSocket : public QObject {
    Q_OBJECT
public:
    // The longest line, line feed included, that is accepted.
    static constexpr qint64 maxLineLength = 4 * 1024 * 1024;

    // Takes the socket over (its Qt parent, if any, is dropped); a null socket makes a new unconnected one.
    explicit TLocalSocket(QLocalSocket* socket = nullptr);
    ~TLocalSocket() override;
    TLocalSocket(const TLocalSocket&) = delete;
    TLocalSocket& operator=(const TLocalSocket&) = delete;

    // The service's socket name, "Tavro".
    static std::string getPlatformSpecificServerName();

    // The name goes through LocalSocketName::socketPath; an unusable name fails as an unknown server does.
    void connectToServer(std::string_view name, QIODeviceBase::OpenMode mode);
    void disconnectFromServer();
    bool waitForConnected(int milliseconds);
    bool waitForBytesWritten(int milliseconds);
    qintptr socketDescriptor() const;
    std::string serverName() const;

    std::string errorString() const { return m_errorString; }
    QLocalSocket::LocalSocketError error() const { return m_error; }

    // Output still waiting for the peer to read it when another message is to be sent: past this many bytes the
    // connection is dropped ("Too much unsent output"). One message of any size still goes to a peer that reads.
    // 0, the default, is no bound.
    void setMaxUnsentOutput(qint64 bytes) { m_maxUnsentOutput = bytes; }

    // false when the message is not sent: a line longer than maxLineLength, which the peer would take for a
    // broken or hostile one and drop the connection for, is not written at all (the connection stays).
    bool sendMessage(const QJsonObject& message);
    bool sendMessage(std::initializer_list<std::pair<QString, QJsonValue>> members);

Q_SIGNALS:
    void connected();
    void disconnected();
    void errorOccurred(QLocalSocket::LocalSocketError error);
    void newMessage(const QJsonObject& message);

public Q_SLOTS:
    void onErrorOccurred(QLocalSocket::LocalSocketError error);

private:
    void readData();
    void emitError(QLocalSocket::LocalSocketError error, std::string_view text);

    std::unique_ptr<QLocalSocket> m_socket;
    std::string m_errorString;
    QLocalSocket::LocalSocketError m_error = QLocalSocket::UnknownSocketError;
    qint64 m_maxUnsentOutput = 0;
};
