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

class TurnSlices;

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
    // Lines handled in one turn of the event loop; the rest wait for the next turn, so a peer that sends without
    // pause cannot hold the loop. A client's opening requests (a handful) still go in one turn.
    static constexpr int linesPerTurn = 8;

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

    // Where set (the service's side of the connection), a message whose line is longer than maxLineLength, which
    // the peer would take for a broken or hostile one and drop the connection for, is not written at all (the
    // connection stays). Off by default: the command line still hands the service what it was given.
    void setHoldOverlongLines(bool hold) { m_holdOverlongLines = hold; }

    // false when the message is not sent: an overlong line held back (setHoldOverlongLines).
    bool sendMessage(const QJsonObject& message);
    bool sendMessage(std::initializer_list<std::pair<QString, QJsonValue>> members);

    // Bytes of output handed to the socket so far, and how many of them still wait to be written to the system:
    // a message sent when outputQueued() was n has left once outputQueued() - outputWaiting() reaches n.
    qint64 outputQueued() const { return m_outputQueued; }
    qint64 outputWaiting() const { return m_socket->bytesToWrite(); }

Q_SIGNALS:
    void connected();
    void disconnected();
    void errorOccurred(QLocalSocket::LocalSocketError error);
    void newMessage(const QJsonObject& message);

public Q_SLOTS:
    void onErrorOccurred(QLocalSocket::LocalSocketError error);

private:
    // Handles one line; whether another one is ready.
    bool readLine();
    bool handleLine();
    // The peer's end, reported once the complete lines it sent before have been handled.
    void onSocketError(QLocalSocket::LocalSocketError error);
    void onSocketDisconnected();
    bool linesWaiting() const;
    void reportDeferredEnd();
    void emitError(QLocalSocket::LocalSocketError error, std::string_view text);

    std::unique_ptr<QLocalSocket> m_socket;
    TurnSlices* m_lines = nullptr; // a child of this object
    qint64 m_outputQueued = 0;
    bool m_peerClosedDeferred = false;
    bool m_disconnectedDeferred = false;
    std::string m_errorString;
    QLocalSocket::LocalSocketError m_error = QLocalSocket::UnknownSocketError;
    qint64 m_maxUnsentOutput = 0;
    bool m_holdOverlongLines = false;
};
