#pragma once

#include "DownloadResponder.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>

namespace testgateway {

// A TLS listener of its own for the update download: reads each connection's request head and hands it to the
// responder. ALPN, certificate and key come with the configuration.
class DownloadListener : public QObject {
    Q_OBJECT

public:
    DownloadListener(DownloadResponder* responder, const QSslConfiguration& configuration, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_server.errorString(); }

private:
    void onConnection();
    void onReadyRead(QSslSocket* socket);

    DownloadResponder* m_responder;
    QSslServer m_server;
};

} // namespace testgateway
