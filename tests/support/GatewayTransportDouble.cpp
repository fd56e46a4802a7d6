/*
 * Records what the engine asks of the transport and lets the test play the gateway's part. The
 * engine-side calls only note their arguments and move m_state. The test-side methods emit the
 * signals a real socket would. m_state goes from Unconnected to Connecting on open, to Connected
 * on accept, to Closing on the engine's close, and back to Unconnected through abort, fail or
 * disconnectNow. GatewayTransportDoubles hands an engine a factory and keeps a QPointer to each
 * double made, so a test can reach the newest one.
 */
#include "GatewayTransportDouble.h"

#include <QMetaObject>

namespace tavro::test {

GatewayTransportDouble::GatewayTransportDouble(QObject* parent) : GatewayTransport(parent) {}

void GatewayTransportDouble::probe(const QNetworkRequest& request) {
    m_probeRequest = request;
    m_probing = true;
}

void GatewayTransportDouble::abortProbe() {
    m_probing = false;
}

void GatewayTransportDouble::open(const QUrl& url, bool offerMqtt) {
    m_url = url;
    m_offeredMqtt = offerMqtt;
    m_opened = true;
    m_state = QAbstractSocket::ConnectingState;
}

// A send counts only while connected and not refused; returning 0 tells the engine nothing was
// taken.
qint64 GatewayTransportDouble::sendTextMessage(const QString& message) {
    if (refuseSends || m_state != QAbstractSocket::ConnectedState) {
        return 0;
    }
    m_sent << message;
    // The size is the UTF-8 byte count, so "é" gives 2. With peerReads cleared, each send adds
    // that to unread, which bytesToWrite reports.
    const qint64 size = message.toUtf8().size();
    if (!peerReads) {
        unread += size;
    }
    return size;
}

void GatewayTransportDouble::ping() {
    ++m_pings;
}

void GatewayTransportDouble::flush() {}

void GatewayTransportDouble::close(QWebSocketProtocol::CloseCode code, const QString& reason) {
    // Every call is recorded, even when not connected; only a connected transport moves on to
    // Closing.
    m_closes.push_back({code, reason});
    if (m_state != QAbstractSocket::ConnectedState) {
        return;
    }
    m_state = QAbstractSocket::ClosingState;
    if (closeAnswered) {
        // Queued, so disconnected fires only after the engine's close call has returned and the
        // event loop runs again.
        QMetaObject::invokeMethod(
            this, [this, code, reason] { disconnectNow(code, reason); }, Qt::QueuedConnection);
    }
}

void GatewayTransportDouble::abort() {
    m_aborted = true;
    m_state = QAbstractSocket::UnconnectedState;
}

void GatewayTransportDouble::answerProbe(int status, const std::optional<QByteArray>& location) {
    m_probing = false;
    Q_EMIT probeFinished(status, location);
}

void GatewayTransportDouble::accept(const QHostAddress& peer, quint16 port) {
    m_peer = peer;
    m_peerPort = port;
    m_state = QAbstractSocket::ConnectedState;
    Q_EMIT connected();
}

void GatewayTransportDouble::fail(QAbstractSocket::SocketError error, const QString& text) {
    m_error = error;
    m_errorString = text;
    m_state = QAbstractSocket::UnconnectedState;
    Q_EMIT errorOccurred(error);
}

void GatewayTransportDouble::receive(const QString& text) {
    receiveTogether({text});
}

// Emits each text in order and then a single bytesReceived for the whole read, as when one socket
// read held several messages.
void GatewayTransportDouble::receiveTogether(const QStringList& texts) {
    // A QPointer: a handler may have let go of this transport.
    const QPointer<GatewayTransportDouble> alive(this);
    for (const auto& text : texts) {
        if (!alive) {
            return;
        }
        Q_EMIT textMessageReceived(text);
    }
    if (alive) {
        Q_EMIT bytesReceived();
    }
}

void GatewayTransportDouble::receiveBinary(const QByteArray& bytes) {
    Q_EMIT binaryMessageReceived(bytes);
}

void GatewayTransportDouble::answerPing() {
    Q_EMIT pong(0, QByteArray());
}

void GatewayTransportDouble::peerCloses(QWebSocketProtocol::CloseCode code, const QString& reason) {
    disconnectNow(code, reason);
}

void GatewayTransportDouble::disconnectNow(QWebSocketProtocol::CloseCode code, const QString& reason) {
    // Returns early when already unconnected, so a peer close after abort or fail, or a queued
    // answer arriving after one, emits no second disconnected.
    if (m_state == QAbstractSocket::UnconnectedState) {
        return;
    }
    m_closeCode = code;
    m_closeReason = reason;
    m_state = QAbstractSocket::UnconnectedState;
    Q_EMIT disconnected();
}

GatewayTransport::Factory GatewayTransportDoubles::factory() {
    return [this](QObject* parent) -> GatewayTransport* {
        auto* made = new GatewayTransportDouble(parent);
        m_made.emplace_back(made);
        return made;
    };
}

GatewayTransportDouble* GatewayTransportDoubles::last() const {
    // Null also when the QPointer was cleared because the double was deleted.
    return m_made.empty() ? nullptr : m_made.back().data();
}

} // namespace tavro::test
