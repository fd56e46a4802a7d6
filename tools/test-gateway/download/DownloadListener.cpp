/*
 * Accepts TLS connections and collects each one's bytes until the blank line that ends the request
 * head. It passes the parsed head to the responder exactly once. Per-socket state lives in dynamic
 * properties: "buffer" holds a partial head, and the "requestHead" flag marks a socket that was
 * already handed over.
 */
#include "DownloadListener.h"

#include <QSslSocket>

namespace testgateway {

namespace {

constexpr qsizetype maxRequestHead = 16 * 1024;
const char* const headBufferProperty = "requestHead";

} // namespace

DownloadListener::DownloadListener(DownloadResponder* responder, const QSslConfiguration& configuration,
                                   QObject* parent)
    : QObject(parent), m_responder(responder) {
    m_server.setSslConfiguration(configuration);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &DownloadListener::onConnection);
}

bool DownloadListener::listen(const QHostAddress& address, quint16 port) {
    return m_server.listen(address, port);
}

void DownloadListener::onConnection() {
    while (m_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (socket == nullptr) {
            continue;
        }
        // Parented to the listener so it is freed with it at the latest; deleteLater frees it on
        // disconnect.
        socket->setParent(this);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Handles bytes already buffered without waiting for another readyRead.
        if (socket->bytesAvailable() > 0) {
            onReadyRead(socket);
        }
    }
}

void DownloadListener::onReadyRead(QSslSocket* socket) {
    if (socket->property(headBufferProperty).toBool()) {
        socket->readAll(); // the request was handed over already
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head still lacking its blank line after more than 16 KiB ends the connection.
        if (buffer.size() > maxRequestHead) {
            socket->abort();
            return;
        }
        socket->setProperty("buffer", buffer);
        return;
    }
    // Set before parsing, so bytes after a head, or after a 400, are drained and ignored.
    socket->setProperty(headBufferProperty, true);
    // Only the bytes up to and including the blank line are parsed; anything after them is
    // dropped.
    const auto head = RequestHead::parse(buffer.left(end + 4));
    if (!head) {
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    m_responder->handle(socket, *head);
}

} // namespace testgateway
