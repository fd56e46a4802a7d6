#include "WebSocketTransport.h"

#include "GatewaySslPolicy.h"
#include "GatewayTimings.h"
#include "LogBudget.h"
#include "StringHelper.h"

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>
#include <algorithm>
#include <utility>

namespace {

QByteArray requestTarget(const QUrl& url) {
    const QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    return target.isEmpty() ? QByteArray("/") : target;
}

QByteArray probeRequest(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const int port = url.port(443);
    if (port != 443) {
        host += ':' + QByteArray::number(port);
    }
    return "GET " + requestTarget(url) + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
}

bool hasControlOrSpace(const QByteArray& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

} // namespace

WebSocketTransport::WebSocketTransport(QObject* parent, std::shared_ptr<spdlog::logger> logger)
    : GatewayTransport(parent), m_logger(std::move(logger)) {
    m_probeTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, [this] { finishProbe(0, std::nullopt); });
}

WebSocketTransport::~WebSocketTransport() {
    abortProbe();
    if (m_socket != nullptr) {
        // A closing socket still signals while it goes; nothing of that may reach a half-destroyed transport.
        disconnect(m_socket, nullptr, this, nullptr);
        delete m_socket;
    }
}

// The probe speaks HTTP/1.1 on a socket of its own rather than through a network manager: the status and the
// Location are all it needs, and a manager's reply would hold the whole body, and a head of any size, until the
// gateway stops sending.
void WebSocketTransport::probe(const QNetworkRequest& request) {
    abortProbe();
    const QUrl url = request.url();
    const QByteArray head = probeRequest(url);
    // What the probed host answers is logged later, on turns of its own: in the party of the engine that probes.
    m_probeParty = LogBudget::currentPartyName();
    m_answer.emplace();
    m_probeSocket = new QSslSocket(this);
    QSslSocket* socket = m_probeSocket;
    socket->setProxy(QNetworkProxy::NoProxy);
    // What the kernel hands over waits here only until the head is read.
    socket->setReadBufferSize(ProbeAnswer::maxHeadBytes);
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    socket->setSslConfiguration(configuration);
    if (!request.peerVerifyName().isEmpty()) {
        socket->setPeerVerifyName(request.peerVerifyName());
    }
    connect(
        socket, &QSslSocket::sslErrors, this,
        [this, socket](const QList<QSslError>& errors) {
            const LogBudget::Scope scope(m_probeParty);
            if (gateway_ssl_policy::ignoreSslErrors()) {
                socket->ignoreSslErrors();
            }
            std::string list;
            for (const auto& error : errors) {
                list += StringHelper::fromQString(error.errorString()) + "\n";
            }
            m_logger->warn("SSL errors that occurred during the redirect request: {}", list);
        },
        Qt::DirectConnection);
    connect(socket, &QSslSocket::encrypted, this, [socket, head] { socket->write(head); });
    connect(socket, &QSslSocket::readyRead, this, &WebSocketTransport::readProbeAnswer);
    // A head that came with the end of the connection still counts; one cut off before its blank line is no answer.
    auto ended = [this, socket] {
        readProbeAnswer();
        if (m_probeSocket == socket) {
            finishProbe(0, std::nullopt);
        }
    };
    connect(socket, &QSslSocket::errorOccurred, this, ended);
    connect(socket, &QSslSocket::disconnected, this, ended);

    const int timeout = request.transferTimeout();
    m_probeTimer.start(timeout > 0 ? timeout : static_cast<int>(GatewayTimings().probeTimeout.count()));
    if (url.host().isEmpty() || hasControlOrSpace(url.host(QUrl::FullyEncoded).toLatin1()) ||
        hasControlOrSpace(requestTarget(url))) {
        // Nothing to connect to, or a request that would not stay one request: it fails as a network error does.
        QTimer::singleShot(0, socket, [this, socket] {
            if (m_probeSocket == socket) {
                finishProbe(0, std::nullopt);
            }
        });
        return;
    }
    socket->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
}

void WebSocketTransport::readProbeAnswer() {
    const LogBudget::Scope scope(m_probeParty);
    while (m_probeSocket != nullptr && m_answer) {
        const QByteArray bytes = m_probeSocket->read(ProbeAnswer::maxHeadBytes);
        if (bytes.isEmpty()) {
            return;
        }
        switch (m_answer->take(bytes)) {
        case ProbeAnswer::State::NeedMore:
            break;
        case ProbeAnswer::State::Complete:
            // The body is never read: the connection ends here, however much the gateway still has to send.
            finishProbe(m_answer->status(), m_answer->location());
            return;
        case ProbeAnswer::State::Refused:
            m_logger->warn("The answer to the redirect request was refused: {}", m_answer->refusal());
            finishProbe(0, std::nullopt);
            return;
        }
    }
}

void WebSocketTransport::finishProbe(int status, std::optional<QByteArray> location) {
    if (m_probeSocket == nullptr) {
        return;
    }
    abortProbe();
    Q_EMIT probeFinished(status, location);
}

void WebSocketTransport::abortProbe() {
    m_probeTimer.stop();
    m_answer.reset();
    if (m_probeSocket != nullptr) {
        QSslSocket* socket = std::exchange(m_probeSocket, nullptr);
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        // It may be the sender of the signal being handled.
        socket->deleteLater();
    }
}

void WebSocketTransport::open(const QUrl& url, bool offerMqtt) {
    if (m_socket != nullptr) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->deleteLater();
    }
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // Qt's default would take a message of about 2 GB whole before anyone sees it.
    m_socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(maxIncomingMessageSize));
    m_socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(maxIncomingMessageSize));
    connect(m_socket, &QWebSocket::connected, this, &GatewayTransport::connected);
    connect(m_socket, &QWebSocket::disconnected, this, &GatewayTransport::disconnected);
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &GatewayTransport::errorOccurred);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &GatewayTransport::textMessageReceived);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &GatewayTransport::binaryMessageReceived);
    connect(m_socket, &QWebSocket::pong, this, &GatewayTransport::pong);
    // The errors are judged before the handshake goes on.
    connect(m_socket, &QWebSocket::sslErrors, this, &GatewayTransport::sslErrors, Qt::DirectConnection);

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (offerMqtt) {
        configuration.setAllowedNextProtocols({QByteArrayLiteral("mqtt")});
    }
    m_socket->setSslConfiguration(configuration);
    QNetworkRequest request(url);
    request.setSslConfiguration(configuration);
    m_socket->open(request);
    // The TLS socket says readyRead for every piece it decrypts of one read of the kernel's, and the WebSocket
    // hands over the messages of each piece: the read is over once control is back in the event loop, so the
    // report goes out once, posted, after every message of the read (and the pongs for it) are through.
    if (auto* tls = m_socket->findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        connect(tls, &QSslSocket::readyRead, this, [this] {
            if (std::exchange(m_readOverDue, true)) {
                return;
            }
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_readOverDue = false;
                    Q_EMIT bytesReceived();
                },
                Qt::QueuedConnection);
        });
    }
}

qint64 WebSocketTransport::sendTextMessage(const QString& message) {
    return m_socket != nullptr ? m_socket->sendTextMessage(message) : 0;
}

qint64 WebSocketTransport::bytesToWrite() const {
    if (m_socket == nullptr) {
        return 0;
    }
    // The WebSocket's own count is only what its TLS socket has not encrypted yet; the records waiting for the
    // kernel are counted by the TLS socket, which the WebSocket makes as its child.
    const auto* tls = m_socket->findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
    return m_socket->bytesToWrite() + (tls != nullptr ? tls->encryptedBytesToWrite() : 0);
}

void WebSocketTransport::ping() {
    if (m_socket != nullptr) {
        m_socket->ping();
    }
}

void WebSocketTransport::flush() {
    if (m_socket != nullptr) {
        m_socket->flush();
    }
}

void WebSocketTransport::close(QWebSocketProtocol::CloseCode code, const QString& reason) {
    if (m_socket != nullptr) {
        m_socket->close(code, reason);
    }
}

void WebSocketTransport::abort() {
    if (m_socket != nullptr) {
        m_socket->abort();
    }
}

QAbstractSocket::SocketState WebSocketTransport::state() const {
    return m_socket != nullptr ? m_socket->state() : QAbstractSocket::UnconnectedState;
}

QHostAddress WebSocketTransport::peerAddress() const {
    return m_socket != nullptr ? m_socket->peerAddress() : QHostAddress();
}

quint16 WebSocketTransport::peerPort() const {
    return m_socket != nullptr ? m_socket->peerPort() : 0;
}

QWebSocketProtocol::CloseCode WebSocketTransport::closeCode() const {
    return m_socket != nullptr ? m_socket->closeCode() : QWebSocketProtocol::CloseCodeNormal;
}

QString WebSocketTransport::closeReason() const {
    return m_socket != nullptr ? m_socket->closeReason() : QString();
}

QAbstractSocket::SocketError WebSocketTransport::error() const {
    return m_socket != nullptr ? m_socket->error() : QAbstractSocket::UnknownSocketError;
}

QString WebSocketTransport::errorString() const {
    return m_socket != nullptr ? m_socket->errorString() : QString();
}

QUrl WebSocketTransport::requestUrl() const {
    return m_socket != nullptr ? m_socket->requestUrl() : QUrl();
}

QSslCertificate WebSocketTransport::peerCertificate() const {
    return m_socket != nullptr ? m_socket->sslConfiguration().peerCertificate() : QSslCertificate();
}

void WebSocketTransport::ignoreSslErrors() {
    if (m_socket != nullptr) {
        m_socket->ignoreSslErrors();
    }
}
