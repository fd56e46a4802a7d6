#pragma once

#include "GatewayTransport.h"
#include "ProbeAnswer.h"

#include <QTimer>
#include <memory>
#include <optional>
#include <spdlog/logger.h>
#include <string>

class QSslSocket;
class QWebSocket;

// The product's gateway transport: the probe as one HTTP/1.1 request on a TLS socket of its own, of whose answer
// only the bounded head is read; the control channel on a QWebSocket without a proxy. Its lines go to the logger it is
// given: they belong to the engine that uses it.
class WebSocketTransport : public GatewayTransport {
    Q_OBJECT

public:
    WebSocketTransport(QObject* parent, std::shared_ptr<spdlog::logger> logger);
    ~WebSocketTransport() override;

    void probe(const QNetworkRequest& request) override;
    void abortProbe() override;
    void open(const QUrl& url, bool offerMqtt) override;

    qint64 sendTextMessage(const QString& message) override;
    qint64 bytesToWrite() const override;
    void ping() override;
    void flush() override;
    void close(QWebSocketProtocol::CloseCode code, const QString& reason) override;
    void abort() override;

    QAbstractSocket::SocketState state() const override;
    QHostAddress peerAddress() const override;
    quint16 peerPort() const override;
    QWebSocketProtocol::CloseCode closeCode() const override;
    QString closeReason() const override;
    QAbstractSocket::SocketError error() const override;
    QString errorString() const override;

    QUrl requestUrl() const override;
    QSslCertificate peerCertificate() const override;
    void ignoreSslErrors() override;

private:
    void readProbeAnswer();
    // Ends the running probe and reports it; nothing when none runs.
    void finishProbe(int status, std::optional<QByteArray> location);

    std::shared_ptr<spdlog::logger> m_logger;
    // The running probe: its connection (a child), the head read so far, and its transfer limit.
    QSslSocket* m_probeSocket = nullptr;
    std::optional<ProbeAnswer> m_answer;
    QTimer m_probeTimer;
    std::string m_probeParty;
    QWebSocket* m_socket = nullptr;
    // A report that the read is over is due (posted, not yet delivered).
    bool m_readOverDue = false;
};
