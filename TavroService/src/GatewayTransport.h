#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QWebSocketProtocol>
#include <functional>
#include <optional>

// The gateway engine's way to one gateway host: the HTTPS probe, then the control WebSocket on the same object.
// The product's form is `WebSocketTransport`; a test or a harness gives the engine a factory of its own, hands
// the engine messages without a network and sees what it answers and how it closes.
//
// Event-loop thread only. The engine disconnects from a transport it gives up before it deletes it (later), so
// a transport never has to hold back signals itself.
class GatewayTransport : public QObject {
    Q_OBJECT

public:
    // Makes a new transport owned by parent; the engine makes one per probe.
    using Factory = std::function<GatewayTransport*(QObject* parent)>;

    using QObject::QObject;

    // The largest message and frame the control channel takes from a gateway (bytes), far above any real
    // answer; a larger one closes the channel with 1009.
    static constexpr qint64 maxIncomingMessageSize = 16 * 1024 * 1024;
    // The same bound the other way: the largest message the agent sends, and the most it lets wait for a gateway
    // that does not read. Past it the connection is ended, as if lost.
    static constexpr qint64 maxOutgoingMessageSize = maxIncomingMessageSize;
    static constexpr qint64 maxQueuedOutgoingBytes = maxIncomingMessageSize;

    // Sends the probe: the request's URL, peer-verify name and TLS configuration, and its transfer timeout as the
    // limit for the answer's head. `probeFinished` follows in every case, a failure or a time-out included.
    virtual void probe(const QNetworkRequest& request) = 0;
    // Gives up a probe still running: no `probeFinished` follows.
    virtual void abortProbe() = 0;
    // Opens the WebSocket (offering ALPN "mqtt" when asked); `connected` or `errorOccurred` follows.
    virtual void open(const QUrl& url, bool offerMqtt) = 0;

    // One text frame; the count of bytes taken, less than the frame's UTF-8 length when it could not go out.
    virtual qint64 sendTextMessage(const QString& message) = 0;
    // The bytes sent but not yet handed to the kernel, in every layer that holds them (frames and TLS records).
    virtual qint64 bytesToWrite() const = 0;
    virtual void ping() = 0;
    // Hands what is queued to the kernel: the last words before the engine goes away.
    virtual void flush() = 0;
    virtual void close(QWebSocketProtocol::CloseCode code, const QString& reason) = 0;
    virtual void abort() = 0;

    virtual QAbstractSocket::SocketState state() const = 0;
    virtual QHostAddress peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    // How the peer closed, for `disconnected`.
    virtual QWebSocketProtocol::CloseCode closeCode() const = 0;
    virtual QString closeReason() const = 0;
    virtual QAbstractSocket::SocketError error() const = 0;
    virtual QString errorString() const = 0;

    // The TLS handshake of the WebSocket, for the verdict on `sslErrors`: the URL opened, the gateway's
    // certificate, and the go-ahead.
    virtual QUrl requestUrl() const = 0;
    virtual QSslCertificate peerCertificate() const = 0;
    virtual void ignoreSslErrors() = 0;

Q_SIGNALS:
    // The probe's HTTP status (0 when no answer came) and its Location header when it had one.
    void probeFinished(int httpStatus, const std::optional<QByteArray>& location);
    void connected();
    void disconnected();
    void textMessageReceived(const QString& message);
    void binaryMessageReceived(const QByteArray& message);
    void errorOccurred(QAbstractSocket::SocketError error);
    // Emitted inside the handshake: a receiver's `ignoreSslErrors` lets it go on.
    void sslErrors(const QList<QSslError>& errors);
    void pong(quint64 elapsedTime, const QByteArray& payload);
    // A read of what the gateway sent is over: its messages were handed over, and the channel may have answered
    // some of it by itself (pongs), so what waits to be sent may have grown.
    void bytesReceived();
};
