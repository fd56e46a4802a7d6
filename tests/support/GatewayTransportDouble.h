#pragma once

#include "GatewayTransport.h"

#include <QPointer>
#include <QStringList>
#include <optional>
#include <vector>

namespace tavro::test {

// A gateway transport without a network: the test (or a harness) answers the probe, lets the connection open,
// hands the engine frames, and reads what the engine sent and how it closed. Nothing happens by itself except
// the peer's answer to the engine's own close (queued, as a real peer's comes later), unless `closeAnswered` is
// cleared.
class GatewayTransportDouble : public GatewayTransport {
    Q_OBJECT

public:
    struct Close {
        QWebSocketProtocol::CloseCode code;
        QString reason;
    };

    explicit GatewayTransportDouble(QObject* parent);

    // The engine's side.
    void probe(const QNetworkRequest& request) override;
    void abortProbe() override;
    void open(const QUrl& url, bool offerMqtt) override;
    qint64 sendTextMessage(const QString& message) override;
    qint64 bytesToWrite() const override { return unread; }
    void ping() override;
    void flush() override;
    void close(QWebSocketProtocol::CloseCode code, const QString& reason) override;
    void abort() override;
    QAbstractSocket::SocketState state() const override { return m_state; }
    QHostAddress peerAddress() const override { return m_peer; }
    quint16 peerPort() const override { return m_peerPort; }
    QWebSocketProtocol::CloseCode closeCode() const override { return m_closeCode; }
    QString closeReason() const override { return m_closeReason; }
    QAbstractSocket::SocketError error() const override { return m_error; }
    QString errorString() const override { return m_errorString; }
    QUrl requestUrl() const override { return m_url; }
    QSslCertificate peerCertificate() const override { return QSslCertificate(); }
    void ignoreSslErrors() override {}

    // The test's side: what the gateway and the network do.
    void answerProbe(int status = 200, const std::optional<QByteArray>& location = std::nullopt);
    // The WebSocket opens with this peer.
    void accept(const QHostAddress& peer = QHostAddress(QHostAddress::LocalHost), quint16 port = 443);
    void fail(QAbstractSocket::SocketError error, const QString& text);
    // One read of the socket that held one message, or all of these.
    void receive(const QString& text);
    void receiveTogether(const QStringList& texts);
    void receiveBinary(const QByteArray& bytes);
    void answerPing();
    // The gateway closes (or the link drops, with code 1006).
    void peerCloses(QWebSocketProtocol::CloseCode code, const QString& reason = {});

    // What the engine did.
    QNetworkRequest probeRequest() const { return m_probeRequest; }
    bool probing() const { return m_probing; }
    bool opened() const { return m_opened; }
    bool offeredMqtt() const { return m_offeredMqtt; }
    bool aborted() const { return m_aborted; }
    int pings() const { return m_pings; }
    const QStringList& sent() const { return m_sent; }
    const std::vector<Close>& closes() const { return m_closes; }

    bool closeAnswered = true;
    // Frames are refused (nothing taken) while set.
    bool refuseSends = false;
    // A gateway that does not read: what the engine sends stays queued, counted here.
    bool peerReads = true;
    qint64 unread = 0;

private:
    void disconnectNow(QWebSocketProtocol::CloseCode code, const QString& reason);

    QAbstractSocket::SocketState m_state = QAbstractSocket::UnconnectedState;
    QHostAddress m_peer;
    quint16 m_peerPort = 0;
    QWebSocketProtocol::CloseCode m_closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString m_closeReason;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
    QUrl m_url;
    QNetworkRequest m_probeRequest;
    bool m_probing = false;
    bool m_opened = false;
    bool m_offeredMqtt = false;
    bool m_aborted = false;
    int m_pings = 0;
    QStringList m_sent;
    std::vector<Close> m_closes;
};

// Makes the doubles for one engine and keeps them in the order made; must outlive the engine.
class GatewayTransportDoubles {
public:
    GatewayTransport::Factory factory();
    // The newest one (null when none was made or it is gone).
    GatewayTransportDouble* last() const;
    int count() const { return static_cast<int>(m_made.size()); }

private:
    std::vector<QPointer<GatewayTransportDouble>> m_made;
};

} // namespace tavro::test
