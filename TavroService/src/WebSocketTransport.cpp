#include "WebSocketTransport.h"

#include "GatewaySslPolicy.h"
#include "GatewayTimings.h"
#include "StringHelper.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QWebSocket>
#include <utility>

namespace {

// Every probe of the process goes through one manager, made on the first probe and kept until the end.
QNetworkAccessManager* probeManager() {
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setTransferTimeout(static_cast<int>(GatewayTimings().probeTimeout.count()));
        manager->setAutoDeleteReplies(true);
    }
    return manager;
}

} // namespace

WebSocketTransport::WebSocketTransport(QObject* parent, std::shared_ptr<spdlog::logger> logger)
    : GatewayTransport(parent), m_logger(std::move(logger)) {}

WebSocketTransport::~WebSocketTransport() {
    abortProbe();
    if (m_socket != nullptr) {
        // A closing socket still signals while it goes; nothing of that may reach a half-destroyed transport.
        disconnect(m_socket, nullptr, this, nullptr);
        delete m_socket;
    }
}

void WebSocketTransport::probe(const QNetworkRequest& request) {
    abortProbe();
    QNetworkReply* reply = probeManager()->get(request);
    m_probe = reply;
    connect(reply, &QNetworkReply::sslErrors, this, [this, reply](const QList<QSslError>& errors) {
        if (gateway_ssl_policy::ignoreSslErrors()) {
            reply->ignoreSslErrors();
        }
        std::string list;
        for (const auto& error : errors) {
            list += StringHelper::fromQString(error.errorString()) + "\n";
        }
        m_logger->warn("SSL errors that occurred during the redirect request: {}", list);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        m_probe = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::optional<QByteArray> location;
        if (reply->hasRawHeader("Location")) {
            location = reply->rawHeader("Location");
        }
        Q_EMIT probeFinished(status, location);
    });
}

void WebSocketTransport::abortProbe() {
    if (m_probe) {
        QNetworkReply* reply = m_probe;
        m_probe = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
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
}

qint64 WebSocketTransport::sendTextMessage(const QString& message) {
    return m_socket != nullptr ? m_socket->sendTextMessage(message) : 0;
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
