#include "NGFWAuthorization.h"

#include "3fa/ThirdFactor.h"
#include "ErrorCodes.h"
#include "Exception.h"
#include "GatewayConstants.h"
#include "GatewaySslPolicy.h"
#include "LogBudget.h"
#include "Logger.h"
#include "ServiceHelper.h"
#include "SrvResolver/DnsSrv.h"
#include "StringHelper.h"
#include "TerminalDataPlane.h"
#include "WebSocketTransport.h"
#include "X509cert/CertificateHelpers.h"
#include "X509cert/X509Certificate.h"
#include "Ztna/ZtnaHandler.h"
#include "wgengine/wgengine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

TAVRO_UNIT_LOGGER(logger);

namespace {

using Server = eState::Server;
using TypeNgfw = eMessage::TypeNgfw;

// Values that never reach a log line of the gateway channel.
// The single-sign-on session token goes back to the gateway as it came: masked both ways.
const std::vector<std::string> outgoingSecrets = {"password", "certificate", "token", "2fa_code", "session_token"};
const std::vector<std::string> incomingSecrets = {"session_token", "access_token", "auth_token"};

// Gateway texts in log lines are cut to StringHelper::maxGatewayText bytes, and so are whole messages to and from
// the gateway: they carry a client's login and every text of a gateway's message.
using StringHelper::maxGatewayText;
constexpr std::size_t maxLoggedMessage = maxGatewayText;
// Characters of a frame that did not parse that reach the log (masked).
constexpr qsizetype unparsedExcerptLength = 64;

// A refusal's wait is capped so that a hostile or broken gateway cannot park a session for ever.
constexpr qint64 maxRefusalSeconds = 86400;
constexpr int clientNonceSize = 32;

std::string text(const QString& value) {
    return StringHelper::fromQString(value);
}

std::string format(const QString& pattern, const std::string& value) {
    return fmt::format(fmt::runtime(text(pattern)), value);
}

std::string jsonString(const QJsonObject& object, const char* key) {
    return text(object.value(key).toString());
}

std::string bounded(std::string value, std::size_t limit = maxGatewayText) {
    const std::size_t total = value.size();
    return StringHelper::boundedHead(std::move(value), total, limit);
}

// The length of the text in UTF-8, without making it.
std::size_t utf8Length(QStringView value) {
    std::size_t length = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t u = value[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < value.size() && value[i + 1].isLowSurrogate()) {
            length += 4;
            ++i;
        } else {
            // A lone surrogate becomes the replacement character, as the conversion makes it.
            length += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    return length;
}

std::string bounded(const QString& value, std::size_t limit = maxGatewayText) {
    // Every character takes at least one byte: the first `limit` characters cover the cut.
    return StringHelper::boundedHead(text(value.left(static_cast<qsizetype>(limit))), utf8Length(value), limit);
}

// A serialised message: only its start becomes text.
std::string boundedJson(const QByteArray& json, std::size_t limit) {
    return StringHelper::boundedHead(text(QString::fromUtf8(json.left(static_cast<qsizetype>(limit)))),
                                     static_cast<std::size_t>(json.size()), limit);
}

std::string gatewayText(const QJsonObject& object, const char* key) {
    return bounded(object.value(key).toString());
}

// The value with the secrets masked at every depth: a token may come inside another field. What needs no mask
// stays shared: a large message is not copied for a log line.
QJsonValue masked(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (const QString& key : object.keys()) {
            const QJsonValue item = object.value(key);
            if (std::find(incomingSecrets.begin(), incomingSecrets.end(), text(key)) != incomingSecrets.end()) {
                object.insert(key, QString(item.toString().size(), u'*'));
            } else if (item.isObject() || item.isArray()) {
                const QJsonValue inner = masked(item);
                if (inner != item) {
                    object.insert(key, inner);
                }
            }
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QJsonValue item = array.at(i);
            if (item.isObject() || item.isArray()) {
                const QJsonValue inner = masked(item);
                if (inner != item) {
                    array.replace(i, inner);
                }
            }
        }
        return array;
    }
    return value;
}

// The incoming message as indented JSON with the secrets masked, for log lines and fault texts.
std::string maskedIndented(const QJsonObject& object) {
    return boundedJson(QJsonDocument(masked(object).toObject()).toJson(QJsonDocument::Indented), maxLoggedMessage);
}

// The same in one line.
std::string compact(const QJsonObject& object) {
    return boundedJson(QJsonDocument(masked(object).toObject()).toJson(QJsonDocument::Compact), maxLoggedMessage);
}

bool isStructural(QChar c) {
    return c == u'{' || c == u'}' || c == u'[' || c == u']' || c == u',' || c == u':' || c == u'"' || c.isSpace();
}

// A key or a message type as it may appear in a log line: no control characters.
std::string printable(const QString& value) {
    QString result = value;
    for (QChar& c : result) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            c = u'?';
        }
    }
    return text(result);
}

// The start of a frame that did not parse, for the log: its keys, the value of "type", literals and numbers stay;
// every other value, and whatever cannot be told apart from one, becomes "***". The frame may hold tokens.
std::string maskedExcerpt(const QString& frame) {
    static const QRegularExpression number(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?$"));
    const QString head = frame.left(unparsedExcerptLength);
    std::string out;
    bool typeValueNext = false;
    // Right after a key and its colon only a value can come, whatever follows it: a broken frame's token followed
    // by a colon is still a value.
    bool valueNext = false;
    qsizetype i = 0;
    while (i < head.size()) {
        const QChar c = head[i];
        if (c == u'"') {
            qsizetype end = i + 1;
            while (end < head.size() && head[end] != u'"') {
                end += head[end] == u'\\' ? 2 : 1;
            }
            const bool closed = end < head.size();
            const QString content = head.mid(i + 1, std::min(end, head.size()) - i - 1);
            qsizetype next = closed ? end + 1 : head.size();
            while (next < head.size() && head[next].isSpace()) {
                ++next;
            }
            const bool colonNext = closed && next < head.size() && head[next] == u':';
            const bool isKey = colonNext && !valueNext;
            out += isKey || (closed && typeValueNext) ? "\"" + printable(content) + "\"" : std::string("\"***\"");
            typeValueNext = isKey && content == u"type";
            // A value followed by a colon may be read as a key by whoever reads the broken frame: what follows it
            // is masked as a value.
            valueNext = colonNext;
            i = closed ? end + 1 : head.size();
        } else if (isStructural(c)) {
            out += c.isSpace() ? ' ' : static_cast<char>(c.unicode());
            typeValueNext = typeValueNext && (c == u':' || c.isSpace());
            valueNext = valueNext && (c == u':' || c.isSpace());
            ++i;
        } else {
            qsizetype end = i;
            while (end < head.size() && !isStructural(head[end])) {
                ++end;
            }
            const QString word = head.mid(i, end - i);
            const bool plain = word == u"true" || word == u"false" || word == u"null" || number.match(word).hasMatch();
            out += plain ? text(word) : std::string("***");
            typeValueNext = false;
            valueNext = false;
            i = end;
        }
    }
    return frame.size() > head.size() ? out + "…" : out;
}

QString base64(const std::vector<unsigned char>& bytes) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

// A WireGuard key as base64 text; the engine's copy is released after copying.
std::string keyToBase64(const wg_x25519_key& key) {
    const char* encoded = wg_x25519_key_to_base64(key);
    if (encoded == nullptr) {
        throw tavro::Exception("Failed to encode a WireGuard key");
    }
    std::string result(encoded);
    wg_string_free(encoded);
    return result;
}

// Copies of the order in force and the counts of what was passed over, per gateway: what another order or update
// would renew. The counts of a line held back go on to the next one, so nothing of them is said by the budget.
const LogBudget::Kind orderInForceLines{"order in force again", "NGFWAuthorization", 4, "", ""};
const LogBudget::Kind passedOverLines{"passed over", "NGFWAuthorization", 8, "", ""};

void wipe(std::string& secret) {
    if (!secret.empty()) {
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}

} // namespace

NGFWAuthorization::NGFWAuthorization(QObject* parent, GatewayTimings timings, GatewayTransport::Factory transports)
    : QObject(parent), ztnaHandler(std::make_unique<Ztna::ZtnaHandler>()), m_timings(timings),
      m_transports(std::move(transports)),
      m_messageSlices(messagesPerTurn, charactersPerTurn, [this] { return handleNextMessage(); }) {
    m_turnMark.setSingleShot(true);
    m_turnMark.setInterval(0);
    if (!m_transports) {
        m_transports = [](QObject* owner) -> GatewayTransport* { return new WebSocketTransport(owner, logger); };
    }
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QList<QSslError>>();
    // The product's timers run at second resolution; shortened test timings need precise ones.
    const Qt::TimerType timerType = m_timings.coarse() ? Qt::VeryCoarseTimer : Qt::PreciseTimer;
    for (QTimer* timer : {&responseTimer, &webSocketTimeoutTimer, &pingTimer}) {
        timer->setTimerType(timerType);
    }
    responseTimer.setSingleShot(true);
    webSocketTimeoutTimer.setSingleShot(true);
    connect(&responseTimer, &QTimer::timeout, this, &NGFWAuthorization::onAuthorizationResponseTimedout);
    connect(&webSocketTimeoutTimer, &QTimer::timeout, this, &NGFWAuthorization::onOpenTimeout);
    connect(&pingTimer, &QTimer::timeout, this, &NGFWAuthorization::onPingTimeout);
    connect(ztnaHandler.get(), &Ztna::ZtnaHandler::collected, this, [this](const QJsonValue& report) {
        if (report.isObject()) {
            writeToSocketJson(report.toObject());
        }
    });
}

NGFWAuthorization::~NGFWAuthorization() {
    // Deleted later, on a turn of its own: the last words to the gateway are still its lines.
    const auto scope = gatewayScope();
    abortProbe();
    if (m_socket) {
        // No handler of this object may run while it is being destroyed.
        disconnect(m_socket, nullptr, this, nullptr);
        if (state == Server::Authorized) {
            // The gateway must learn that the session ends: the message is handed to the kernel before the close.
            const QJsonObject message{{"type", "unauthorize"}};
            logger->debug("Sent message to NGFW: {}", compact(message));
            m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'));
            m_socket->flush();
            m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            setAuthorizedState(Server::NoSession);
        }
        delete m_socket.data();
    }
    if (ztnaHandler) {
        ztnaHandler->stop();
    }
    // The attempt ends here when its session lets it go: what it passed over is counted as on any other end.
    reportPassedOverOrders(true);
    reportPassedOverRouteUpdates(true);
    wipe(password);
    wipe(secretKey);
    wipe(privateKeyPem);
    wipe(authToken);
}

// ---- Entry points -------------------------------------------------------------------------------------------

bool NGFWAuthorization::check3FaStateBeforeConnection(bool requireCertificate) {
    const auto storeState = third_factor::getState();
    logger->trace("{}: state {}", __func__, third_factor_internal::CertificateObject::stateText(storeState));
    if (storeState == third_factor::State::Manual) {
        checkFailed(text(tr("Manual certificate installation pending")), 0, true);
        return false;
    }
    if (storeState == third_factor::State::Auto && requireCertificate) {
        checkFailed("The device certificate is missing. An initial connection with a user account is required to "
                    "obtain an automatic certificate, or manual installation is required.",
                    0, true);
        return false;
    }
    return true;
}

void NGFWAuthorization::initPasswordAuthorization(std::string_view userLogin, std::string_view userPassword) {
    logger->info("Starting password authorization with login '{}'", StringHelper::bounded(userLogin));
    if (check3FaStateBeforeConnection(false)) {
        login = userLogin;
        password = userPassword;
        authKind = Password;
    }
}

void NGFWAuthorization::initSSOAuthorization(std::string_view ssoDomain) {
    logger->info("Starting SSO authorization with domain '{}'", StringHelper::bounded(ssoDomain));
    if (check3FaStateBeforeConnection(false)) {
        domain = ssoDomain;
        authKind = Sso;
    }
}

void NGFWAuthorization::initDeviceVpnAuthorization() {
    logger->info("Starting Device VPN authorization");
    if (check3FaStateBeforeConnection(true)) {
        authKind = DeviceVpn;
    }
}

void NGFWAuthorization::initTerminalAuthorization() {
    logger->info("Starting terminal authorization");
    if (check3FaStateBeforeConnection(true)) {
        authKind = Terminal;
    }
}

// ---- Transport ----------------------------------------------------------------------------------------------

void NGFWAuthorization::sendHttpsRequest(const QUrl& url, bool hasMoreHosts) {
    const QUrl probeUrl = ServiceHelper::getNgfwUrl(text(url.toString()), ServiceHelper::UrlType::Https, oldPort);
    m_gatewayParty = m_ownerParty.empty() ? LogBudget::gatewayParty(text(probeUrl.host())) : m_ownerParty;
    // The probe's transport takes the party open here for what the host answers.
    const auto scope = gatewayScope();
    // The URL may be a redirect target that the gateway named: every line that shows it cuts it.
    logger->info("Sending https request to '{}'", bounded(url.toString()));
    moreHosts = hasMoreHosts;
    abortProbe();
    // A session that moves on after a failure probes with this engine again: the new host's conversation starts
    // from the beginning, else its version answer would be dropped and the attempt would hang.
    if (state == Server::Error) {
        setAuthorizedState(Server::NoSession);
    }

    QNetworkRequest request(probeUrl);
    // A gateway reached by address proves itself with the fixed local name.
    if (DnsSrv::isValidIp(text(probeUrl.host()))) {
        request.setPeerVerifyName(QString::fromUtf8(GatewayConstants::localHostName.data(),
                                                    static_cast<qsizetype>(GatewayConstants::localHostName.size())));
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Each probe tests the host afresh: no connection of an earlier probe is reused.
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    logger->info("Sending a redirect request to the host: {}", bounded(probeUrl.toString()));
    request.setTransferTimeout(
        static_cast<int>((moreHosts ? m_timings.probeTimeoutMoreHosts : m_timings.probeTimeout).count()));

    GatewayTransport* transport = m_transports(this);
    m_probe = transport;
    connect(transport, &GatewayTransport::probeFinished, this,
            [this, url](int status, const std::optional<QByteArray>& location) {
                const auto scope = gatewayScope();
                onProbeFinished(status, location, url);
            });
    transport->probe(request);
}

void NGFWAuthorization::abortProbe() {
    if (m_probe) {
        GatewayTransport* transport = m_probe;
        m_probe = nullptr;
        disconnect(transport, nullptr, this, nullptr);
        transport->abortProbe();
        transport->deleteLater();
    }
}

void NGFWAuthorization::onProbeFinished(int status, const std::optional<QByteArray>& location, const QUrl& url) {
    logger->debug("HTTP redirect request finished");
    if (status == 302 && location.has_value()) {
        const QString target = QString::fromUtf8(*location);
        logger->info("Redirection to the host was received: {}", bounded(target));
        abortProbe();
        Q_EMIT redirectRequest(QUrl::fromUserInput(target));
        return;
    }
    createWebSocket(ServiceHelper::getNgfwUrl(text(url.toString()), ServiceHelper::UrlType::WebSocket, oldPort));
}

void NGFWAuthorization::createWebSocket(const QUrl& url) {
    deleteSocket();
    logger->info("Creating websocket with url '{}'", bounded(url.toString()));
    m_socketOpened = false;
    // The probe's transport carries on as the WebSocket.
    GatewayTransport* socket = m_probe ? m_probe.data() : m_transports(this);
    m_probe = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    m_socket = socket;
    connect(socket, &GatewayTransport::connected, this, &NGFWAuthorization::onSocketConnected);
    connect(socket, &GatewayTransport::errorOccurred, this, &NGFWAuthorization::onSocketError);
    connect(socket, &GatewayTransport::textMessageReceived, this, &NGFWAuthorization::onSocketMessage);
    connect(socket, &GatewayTransport::binaryMessageReceived, this, &NGFWAuthorization::onSocketBinaryMessage);
    // The errors are judged before the handshake goes on.
    connect(socket, &GatewayTransport::sslErrors, this, &NGFWAuthorization::onSocketSslError, Qt::DirectConnection);
    socket->open(url, !oldPort);
    webSocketTimeoutTimer.start(m_timings.openTimeout);
}

void NGFWAuthorization::onOpenTimeout() {
    const auto scope = gatewayScope();
    if (!m_socket) {
        return;
    }
    logger->warn("webSocketTimeoutTimer: timeout");
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    onSocketError(QAbstractSocket::SocketTimeoutError);
}

void NGFWAuthorization::onSocketConnected() {
    if (!m_socket) {
        return;
    }
    const auto scope = gatewayScope();
    const QHostAddress peer = m_socket->peerAddress();
    if (peer.protocol() != QAbstractSocket::IPv4Protocol) {
        const std::string message = fmt::format("NGFW address {} is not IPv4", text(peer.toString()));
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        logger->critical(message);
        stopAuthorization(0, message, false);
        return;
    }
    m_socketOpened = true;
    Q_EMIT connected();
    if (!m_socket) {
        return;
    }
    logger->info("Connected to {} : {}", text(peer.toString()), m_socket->peerPort());
    webSocketTimeoutTimer.stop();
    connect(m_socket, &GatewayTransport::disconnected, this, &NGFWAuthorization::onSocketDisconnected);
    connect(m_socket, &GatewayTransport::pong, this, &NGFWAuthorization::onNgfwPong);
    // The WebSocket answers the gateway's pings by itself: what that leaves waiting is looked at as it is read.
    connect(m_socket, &GatewayTransport::bytesReceived, this, [this] {
        const auto scope = gatewayScope();
        // The read is over: the next one may hand over its first message at once.
        m_turnMark.stop();
        backlogWithin(0);
    });
    disconnect(m_socket, &GatewayTransport::connected, this, &NGFWAuthorization::onSocketConnected);

    pongReceived = false;
    m_socket->ping();
    pingTimer.start(m_timings.pingInterval);
    writeToSocketJson(
        QJsonObject{{"type", "version"}, {"os", "windows"}, {"major", 22}, {"minor", 0}, {"build", 1327}});
}

void NGFWAuthorization::onNgfwPong(quint64 elapsedTime, const QByteArray& payload) {
    const auto scope = gatewayScope();
    logger->trace("onUtmPong elapsedTime = {} {}", elapsedTime, payload.toHex().toStdString());
    pongReceived = true;
}

void NGFWAuthorization::onPingTimeout() {
    const auto scope = gatewayScope();
    if (!m_socket) {
        // deleteSocket stops this timer first; a tick here would be a fault of this class, not of the gateway.
        logger->error("onPingTimeout: m_socket is nullptr");
        pingTimer.stop();
        return;
    }
    if (pongReceived) {
        pongReceived = false;
        m_socket->ping();
        return;
    }
    stopAuthorization(1000, text(tr("NGFW pong response timeout has expired")));
}

bool NGFWAuthorization::writeToSocketJson(const QJsonObject& object) {
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (bytes.size() > GatewayTransport::maxOutgoingMessageSize) {
        // Only a posture report grows so large (it is as long as the request's lists). The attempt goes on: what a
        // missing report means is the gateway's to decide.
        logger->warn("A \"{}\" message of {} bytes exceeds the {} bytes a message to NGFW may have: it is not sent",
                     printable(object.value("type").toString()), bytes.size(),
                     GatewayTransport::maxOutgoingMessageSize);
        return false;
    }
    logger->debug("Sent message to NGFW: {}",
                  bounded(StringHelper::getObfuscatedMessage(object, outgoingSecrets), maxLoggedMessage));
    return writeToSocketBytes(bytes);
}

bool NGFWAuthorization::writeToSocketBytes(const QByteArray& bytes) {
    if (!m_socket) {
        logger->debug("Error during send to websocket");
        return false;
    }
    if (!backlogWithin(bytes.size())) {
        return false;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState ||
        m_socket->sendTextMessage(QString::fromUtf8(bytes)) < bytes.size()) {
        logger->debug("Error during send to websocket");
        stopAuthorization(1000, text(tr("Error sending to the socket")));
        return false;
    }
    return true;
}

bool NGFWAuthorization::backlogWithin(qint64 more) {
    if (!m_socket) {
        return false;
    }
    // A gateway that does not read would make the agent keep every message it sends, and every answer the
    // WebSocket gives its pings by itself: past the bound the connection is ended as a lost one, and the session's
    // usual reconnect follows.
    const qint64 queued = m_socket->bytesToWrite();
    if (queued + more <= GatewayTransport::maxQueuedOutgoingBytes) {
        return true;
    }
    logger->warn("NGFW does not read what is sent to it: {} bytes wait to be sent and {} more would pass the "
                 "bound of {} bytes; the connection is ended",
                 queued, more, GatewayTransport::maxQueuedOutgoingBytes);
    endAsLost();
    return false;
}

void NGFWAuthorization::endAsLost() {
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    stopAuthorization(1000, text(tr("Unsanctioned disconnect")));
}

// The WebSocket hands over every message it has read at once, however many the gateway packed into what the
// kernel held: they wait here and are handled a few per turn of the event loop, so that the service's other
// work (its clients above all) goes on whatever the gateway sends. The first message of a read is handled at once.
void NGFWAuthorization::onSocketMessage(const QString& data) {
    const auto scope = gatewayScope();
    if (!m_waiting.empty() &&
        (std::ssize(m_waiting) >= maxWaitingMessages || m_waitingCharacters + data.size() > maxWaitingCharacters)) {
        logger->warn("NGFW sends faster than its messages are handled: {} messages of {} characters wait; the "
                     "connection is ended",
                     m_waiting.size(), m_waitingCharacters);
        endAsLost();
        return;
    }
    m_waiting.push_back(data);
    m_waitingCharacters += data.size();
    if (m_turnMark.isActive()) {
        m_messageSlices.runNextTurn();
        return;
    }
    m_turnMark.start();
    m_messageSlices.run();
}

bool NGFWAuthorization::handleNextMessage() {
    if (m_waiting.empty()) {
        return false;
    }
    const auto scope = gatewayScope();
    const QString data = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_waitingCharacters -= data.size();
    m_messageSlices.spend(data.size());
    handleMessageText(data);
    if (!m_waiting.empty()) {
        return true;
    }
    // Nothing more waits: an order or a route update held back is the last one.
    try {
        buildHeldOrder();
        applyHeldRoutes();
    } catch (const std::exception& e) {
        logger->error("Handling a message from NGFW failed: {}", StringHelper::bounded(e.what()));
        stopAuthorization(0, e.what(), false);
    }
    return false;
}

void NGFWAuthorization::dropWaitingMessages() {
    m_waiting.clear();
    m_waitingCharacters = 0;
    m_messageSlices.cancel();
    m_heldOrder.reset();
    m_heldRoutes.reset();
}

void NGFWAuthorization::handleMessageText(const QString& data) {
    QJsonParseError error{};
    qsizetype size = 0;
    QJsonDocument document;
    {
        // The bytes go as soon as they are parsed: a large message is held in as few whole copies as may be.
        const QByteArray bytes = data.toLocal8Bit();
        size = bytes.size();
        document = QJsonDocument::fromJson(bytes, &error);
    }
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Never the frame itself: the tokens of a broken message would land in the log (and diagnostics).
        if (error.error != QJsonParseError::NoError) {
            logger->debug("Protocol error at {} : {}", error.offset, text(error.errorString()));
            logger->warn("Incorrect JSON from NGFW: {} at offset {} of {} bytes, beginning {}",
                         text(error.errorString()), error.offset, size, maskedExcerpt(data));
            m_socket->close(QWebSocketProtocol::CloseCodeProtocolError, tr("Error parsing JSON"));
            dropWaitingMessages();
        } else {
            logger->debug("Protocol error. Root is not an object.");
            logger->warn("Incorrect JSON from NGFW: the root is not an object, {} bytes, beginning {}", size,
                         maskedExcerpt(data));
            m_socket->close(QWebSocketProtocol::CloseCodeProtocolError, tr("Received JSON is not an object"));
            dropWaitingMessages();
        }
        return;
    }
    const QJsonObject message = document.object();
    logger->debug("Received message from NGFW: {}", compact(message));
    try {
        dispatchMessage(message);
    } catch (const std::exception& e) {
        // Whatever the message made fail ends this attempt, never the service.
        logger->error("Handling a message from NGFW failed: {}", StringHelper::bounded(e.what()));
        stopAuthorization(0, e.what(), false);
    }
}

void NGFWAuthorization::onSocketBinaryMessage(const QByteArray& data) {
    const auto scope = gatewayScope();
    // The control channel carries text frames only; waiting for the response timer would only delay the end.
    logger->warn("Binary frame of {} bytes from NGFW on the control channel", data.size());
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, tr("Binary frames are not accepted"));
        m_socket->flush();
    }
    stopAuthorization(0, text(tr("The gateway sent a binary frame on the control channel")), false);
}

void NGFWAuthorization::onSocketDisconnected() {
    const auto scope = gatewayScope();
    logger->info("WebSocket disconnected");
    if (m_socket && m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        // The transport refused a message or frame past the channel's bound (or the gateway says so of ours).
        logger->warn("The control channel closed with 1009: {}", printable(m_socket->closeReason()));
        stopAuthorization(1000, format(tr("A message on the control channel exceeded {} bytes"),
                                       std::to_string(GatewayTransport::maxIncomingMessageSize)));
        return;
    }
    if (m_socket && m_socket->closeCode() == QWebSocketProtocol::CloseCodeNormal &&
        m_socket->error() == QAbstractSocket::UnknownSocketError) {
        stopAuthorization(2000, format(tr("Unauthorized successfully: {}"), text(m_socket->closeReason())));
        return;
    }
    stopAuthorization(1000, text(tr("Unsanctioned disconnect")));
}

void NGFWAuthorization::onSocketError(QAbstractSocket::SocketError error) {
    const auto scope = gatewayScope();
    const std::string errorText = m_socket ? text(m_socket->errorString()) : std::string("socket is nullptr");
    logger->warn("Websocket error {} {}", static_cast<int>(error), errorText);
    webSocketTimeoutTimer.stop();
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
    }
    if (m_socketOpened) {
        // The conversation had begun: another port would only leave a stale tunnel behind.
        stopAuthorization(1000, text(tr("Unsanctioned disconnect")));
        return;
    }
    if (!oldPort) {
        logger->warn("SSL/TLS handshake error, retry with old port");
        oldPort = true;
        Q_EMIT redirectRequest(true);
        return;
    }
    oldPort = false;
    checkFailed(format(tr("Socket error: {}"), errorText), 1000, false);
}

void NGFWAuthorization::onSocketSslError(const QList<QSslError>& errors) {
    if (!m_socket) {
        return;
    }
    const auto scope = gatewayScope();
    const QSslCertificate peerCertificate = m_socket->peerCertificate();
    // Only a gateway addressed by IP may stand in with the fixed local name; the peer address is always an IP.
    const bool tolerated = DnsSrv::isValidIp(text(m_socket->requestUrl().host())) &&
                           text(peerCertificate.subjectDisplayName()) == GatewayConstants::localHostName;
    std::string remaining;
    for (const auto& error : errors) {
        if (tolerated && error.error() == QSslError::HostNameMismatch) {
            logger->warn("Do not use an ip connection, use a hostname connection");
            continue;
        }
        remaining += text(error.errorString()) + "\n";
    }
    const std::string message = format(tr("Socket SSL errors: {}"), remaining);
    logger->warn(message);
    if (remaining.empty()) {
        m_socket->ignoreSslErrors();
        return;
    }
    logger->debug("== Certificate debug info from websocket == ");
    logger->debug("Issuer name: {}", bounded(peerCertificate.issuerDisplayName()));
    logger->debug(bounded(peerCertificate.toText()));
    logger->debug("== Certificate debug info from websocket == ");
    if (gateway_ssl_policy::ignoreSslErrors()) {
        m_socket->ignoreSslErrors();
        return;
    }
    // One outcome per failure: the socket error that the refused handshake raises next is not handled.
    detachSocket();
    checkFailed(message, 0, false);
}

void NGFWAuthorization::onAuthorizationResponseTimedout() {
    const auto scope = gatewayScope();
    checkFailed(text(tr("NGFW response timeout has expired")), 1000, false);
}

void NGFWAuthorization::detachSocket() {
    // Nothing of a socket given up may act any more.
    dropWaitingMessages();
    webSocketTimeoutTimer.stop();
    pingTimer.stop();
    responseTimer.stop();
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
    }
}

void NGFWAuthorization::deleteSocket() {
    logger->debug("Destroing websocket");
    detachSocket();
    if (m_socket) {
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_socketOpened = false;
}

// ---- Failure policy -----------------------------------------------------------------------------------------

void NGFWAuthorization::checkFailed(std::string_view message, qint64 timeout, bool permanent) {
    logger->trace("checkFailed");
    if (!moreHosts || permanent || authKind == DeviceVpn || authKind == None) {
        Q_EMIT failed(bounded(std::string(message)), timeout, permanent);
        return;
    }
    // A move to another host: nothing of this host's conversation may act any more.
    detachSocket();
    releaseDataPlane();
    setAuthorizedState(Server::NoSession);
    Q_EMIT redirectRequest(false);
}

void NGFWAuthorization::protocolFault(const std::string& faultText) {
    const std::string shown = bounded(faultText);
    logger->warn(shown);
    stopAuthorization(0, shown, false);
}

void NGFWAuthorization::releaseDataPlane() {
    Q_EMIT deleteWireguard();
    connectionInterceptor.reset();
    Q_EMIT deleteTLS();
    dataPlaneUp = false;
    m_orderedTunnel = Tunnel::None;
    reportPassedOverOrders();
    reportPassedOverRouteUpdates();
    m_orderInForce = QJsonObject();
    m_heldOrder.reset();
    m_heldRoutes.reset();
    ztnaHandler->stop();
}

void NGFWAuthorization::stopAuthorization(qint64 timeout, const std::string& message, bool permanent) {
    logger->trace("stopAuthorization");
    setAuthorizedState(Server::Error);
    deleteSocket();
    releaseDataPlane();
    Q_EMIT failed(bounded(message), timeout, permanent);
}

void NGFWAuthorization::setAuthorizedState(eState::Server newState) {
    state = newState;
    logger->info("Session: \"{}\" {}", bounded(sessionId),
                 newState == Server::Authorized ? "authorized" : "unauthorized");
    if (newState != Server::Authorized) {
        sessionId.clear();
        wipe(authToken);
    }
}

std::string NGFWAuthorization::peerAddressText() const {
    return m_socket ? text(m_socket->peerAddress().toString()) : std::string();
}

// ---- Messages -----------------------------------------------------------------------------------------------

void NGFWAuthorization::dispatchMessage(const QJsonObject& message) {
    const TypeNgfw type = eMessage::typeNgfwFromString(jsonString(message, "type"));
    logger->trace("{}: message type is {}", __func__, eMessage::toString(type));
    if (m_heldRoutes && type != TypeNgfw::UpdateRoutes) {
        // What follows a route update acts on the routes it sets.
        applyHeldRoutes();
        if (!m_socket) {
            return;
        }
    }
    if (m_heldOrder && type != TypeNgfw::TunnelWg && type != TypeNgfw::TunnelTls) {
        // What follows an order acts on the tunnel it built.
        buildHeldOrder();
        if (!m_socket) {
            return;
        }
    }
    switch (type) {
    case TypeNgfw::AuthState:
        if (message.value("permanent").toBool()) {
            stopAuthorization(0, gatewayText(message, "message"), true);
        } else {
            handleAuthState(message);
        }
        return;
    case TypeNgfw::TermUserAuthState:
        terminalUserAuthStateHandler(message);
        return;
    case TypeNgfw::Update:
        if (state == Server::NoSession) {
            handleUpdate(message);
        }
        return;
    case TypeNgfw::Sso:
        if (state == Server::LastVersion) {
            handleSso(message);
        }
        return;
    case TypeNgfw::TunnelWg:
    case TypeNgfw::TunnelTls:
        if (state == Server::Authorized) {
            handleTunnelAnswer(type, message);
        }
        return;
    case TypeNgfw::UpdateRoutes:
        if (state == Server::Authorized || dataPlaneUp) {
            // This update replaces one held back; a later message may be another update, which replaces it.
            m_routeUpdatesPassedOver += m_heldRoutes.has_value();
            m_heldRoutes.reset();
            if (!m_waiting.empty()) {
                m_heldRoutes = message;
                return;
            }
            handleUpdateRoutes(message);
        }
        return;
    case TypeNgfw::Ztna:
        if (state == Server::Authorized || state == Server::WaitZTNA || state == Server::Wait2FAAndZTNA) {
            ztnaHandler->updateFlags(message);
            ztnaHandler->collect(QUuid::createUuid());
        }
        return;
    case TypeNgfw::ZtnaCheck:
        handleZtnaCheck(message);
        return;
    case TypeNgfw::TwoFaRequired:
        handle2faRequired(message);
        return;
    case TypeNgfw::RequiredCertificate:
        requiredCertificateHandler(QByteArray::fromBase64(message.value("server_nonce").toString().toLatin1()));
        return;
    case TypeNgfw::CertificateIssued:
        certificateIssuedMessageHandler(message);
        return;
    case TypeNgfw::Undefined:
    case TypeNgfw::TwoFaCode:
        break;
    }
    handleUnexpectedMessage(type, message);
}

void NGFWAuthorization::handleUnexpectedMessage(TypeNgfw type, const QJsonObject& message) {
    switch (state) {
    case Server::Wait2FA:
        state = Server::LastVersion;
        logger->debug("emit failed2FAWaiting");
        Q_EMIT failed2FAWaiting();
        return;
    case Server::WaitZTNA:
        logger->debug("Ignoring message in WaitZTNA state: {}", maskedIndented(message));
        return;
    case Server::Wait2FAAndZTNA:
        if (type != TypeNgfw::TwoFaCode) {
            logger->debug("Ignoring message in Wait2FAAndZTNA state: {}", maskedIndented(message));
        }
        return;
    default:
        logger->warn("Undefined message from NGFW {}", maskedIndented(message));
        stopAuthorization(0, "Invalid State", false);
        return;
    }
}

void NGFWAuthorization::handleUpdate(const QJsonObject& message) {
    if (!message.value("need_update").toBool()) {
        state = Server::LastVersion;
        sendAuthRequest();
        return;
    }
    state = Server::UpdateRequired;
    QString path = message.value("download_url").toString();
    if (path.startsWith(':')) {
        const qsizetype slash = path.indexOf('/');
        if (slash >= 0) {
            path = path.mid(slash);
        }
    }
    QUrl url;
    url.setPort(m_socket ? m_socket->peerPort() : -1);
    url.setPath(path, QUrl::DecodedMode);
    Q_EMIT updateRequired(url);
}

void NGFWAuthorization::sendAuthRequest() {
    logger->trace("sendAuthRequest");
    const QString serverAddress = QString::fromStdString(peerAddressText());
    bool sent = false;
    switch (authKind) {
    case Password:
        sent = writeToSocketJson({{"type", "authorize"},
                                  {"login", QString::fromLocal8Bit(login)},
                                  {"password", QString::fromLocal8Bit(password)},
                                  {"server_address", serverAddress}});
        break;
    case DeviceVpn:
    case Terminal: {
        const auto certificate = third_factor::getX509Cert();
        std::string commonName;
        if (certificate) {
            try {
                for (const auto& [type, value] : CertificateHelpers::parseDN(certificate->getDnString())) {
                    if (StringHelper::caseInsensitiveCompare(type, "cn") == 0) {
                        commonName = value;
                        break;
                    }
                }
            } catch (const std::exception& e) {
                logger->debug("The device certificate's subject is not readable: {}", e.what());
            }
        }
        if (commonName.empty()) {
            checkFailed(text(tr("No valid certificate")), 0, true);
            return;
        }
        sent = writeToSocketJson(
            {{"type", authKind == DeviceVpn ? "authorize_device_vpn" : "authorize_win_terminal_server"},
             {"server_address", serverAddress},
             {"common_name", QString::fromLocal8Bit(commonName)}});
        break;
    }
    case Sso:
        sent = writeToSocketJson({{"type", "sso"},
                                  {"token", QJsonValue::Null},
                                  {"session_token", QJsonValue::Null},
                                  {"domain", QString::fromLocal8Bit(domain)},
                                  {"server_address", serverAddress}});
        break;
    default:
        protocolFault("Undefined Authorization type, internal error.");
        return;
    }
    if (sent) {
        responseTimer.start(m_timings.responseTimeout);
    }
}

void NGFWAuthorization::handleAuthState(const QJsonObject& message) {
    const bool authorized = message.value("authorized").toBool();
    switch (state) {
    case Server::LastVersion:
    case Server::Wait2FA:
        if (authorized) {
            wipe(authToken);
            authToken = jsonString(message, "auth_token");
            sessionId = jsonString(message, "session_id");
            welcomeUrl = jsonString(message, "welcome_url");
            if (message.value("hip_required").toBool()) {
                connectionType = jsonString(message, "connection_type");
                responseTimer.stop();
                if (state == Server::Wait2FA) {
                    state = Server::Wait2FAAndZTNA;
                    Q_EMIT waiting2FAAndZTNA();
                } else {
                    state = Server::WaitZTNA;
                    Q_EMIT waitingZTNA();
                }
                return;
            }
            setAuthorizedState(Server::Authorized);
            responseTimer.stop();
            handleConnectionType(jsonString(message, "connection_type"));
            return;
        } else {
            // Seconds as the gateway sends them, never negative, at most a day, in 64 bits.
            const QJsonValue timeout = message.value("timeout");
            qint64 seconds = 0;
            if (timeout.isDouble() && std::isfinite(timeout.toDouble()) && timeout.toDouble() > 0) {
                seconds = timeout.toDouble() >= static_cast<double>(maxRefusalSeconds)
                              ? maxRefusalSeconds
                              : static_cast<qint64>(timeout.toDouble());
            }
            const std::string hipSession = jsonString(message, "session_id");
            if (message.value("hip_required").toBool() && !hipSession.empty()) {
                logger->info("HIP required, session_id: {}", bounded(hipSession));
            }
            stopAuthorization(seconds * 1000, gatewayText(message, "message"), false);
        }
        return;
    case Server::Authorized:
    case Server::Wait3FACert:
        if (!authorized) {
            stopAuthorization(0, gatewayText(message, "message"), false);
        } else {
            protocolFault(fmt::format("Invalid State: {}", maskedIndented(message)));
        }
        return;
    default:
        return;
    }
}

void NGFWAuthorization::handle2faRequired(const QJsonObject& message) {
    if (state == Server::LastVersion) {
        state = Server::Wait2FA;
        twoFaSessionId = jsonString(message, "session_id");
        Q_EMIT requested2FACode(gatewayText(message, "message"));
    } else if (state == Server::WaitZTNA) {
        state = Server::Wait2FAAndZTNA;
        twoFaSessionId = jsonString(message, "session_id");
        Q_EMIT waiting2FAAndZTNA();
        Q_EMIT requested2FACode(gatewayText(message, "message"));
    }
}

void NGFWAuthorization::send2FACredits(const std::string& code) {
    logger->trace("send2FACredits");
    if (state == Server::Wait2FAAndZTNA) {
        state = Server::WaitZTNA;
    } else if (state == Server::WaitZTNA) {
        checkAndProceedAfter2FAAndZTNA();
    } else {
        state = Server::LastVersion;
    }
    writeToSocketJson({{"type", "2fa_code"},
                       {"login", QString::fromLocal8Bit(login)},
                       {"2fa_code", QString::fromLocal8Bit(code)},
                       {"session_id", QString::fromLocal8Bit(twoFaSessionId)}});
}

void NGFWAuthorization::handleSso(const QJsonObject& message) {
    const std::string status = jsonString(message, "status");
    if (status == "challenge") {
        ssoFirstToken = true;
        std::string computerName = jsonString(message, "computer_name");
        if (computerName.size() > maxGatewayText) {
            // No host has such a name, and a cut one would ask for a ticket to another.
            logger->warn("The SSO challenge names a computer of {} bytes, more than the {} a name may have",
                         computerName.size(), maxGatewayText);
            checkFailed(text(tr("SSO authorization protocol is broken")), 0, false);
            return;
        }
        Q_EMIT requestToken(computerName, std::string());
    } else if (status == "in_progress") {
        if (ssoFirstToken) {
            ssoSessionToken = jsonString(message, "session_token");
            ssoFirstToken = false;
        }
        Q_EMIT requestToken(std::string(), jsonString(message, "access_token"));
    } else if (status == "not_authorized") {
        checkFailed(gatewayText(message, "error"), 0, false);
    } else {
        checkFailed(text(tr("SSO authorization protocol is broken")), 0, false);
    }
}

void NGFWAuthorization::sendToken(std::string_view token) {
    logger->trace("sendToken");
    writeToSocketJson({{"type", "sso"},
                       {"token", QString::fromLocal8Bit(token.data(), static_cast<qsizetype>(token.size()))},
                       {"session_token", ssoFirstToken ? QJsonValue(QJsonValue::Null)
                                                       : QJsonValue(QString::fromLocal8Bit(ssoSessionToken))},
                       {"domain", QString::fromLocal8Bit(domain)},
                       {"server_address", QString::fromStdString(peerAddressText())}});
}

void NGFWAuthorization::handleZtnaCheck(const QJsonObject& message) {
    if (!message.value("success").toBool()) {
        logger->warn("ZTNA check failed, session_id: {}", gatewayText(message, "session_id"));
        stopAuthorization(0, text(tr("ZTNA check failed")), false);
        return;
    }
    switch (state) {
    case Server::WaitZTNA:
        setAuthorizedState(Server::Authorized);
        Q_EMIT ztnaCheckCompleted();
        handleConnectionType(connectionType);
        return;
    case Server::Wait2FAAndZTNA:
        state = Server::Wait2FA;
        return;
    case Server::Wait2FA:
        checkAndProceedAfter2FAAndZTNA();
        return;
    default:
        logger->warn("Undefined message from UTM {}", maskedIndented(message));
        stopAuthorization(0, text(tr("Invalid ZTNA message from UTM")), false);
        return;
    }
}

void NGFWAuthorization::checkAndProceedAfter2FAAndZTNA() {
    logger->trace("{} state: {}", __func__, static_cast<int>(state));
    if (state != Server::Wait2FA && state != Server::WaitZTNA) {
        return;
    }
    setAuthorizedState(Server::Authorized);
    Q_EMIT ztnaCheckCompleted();
    handleConnectionType(connectionType);
}

// ---- Tunnel orders ------------------------------------------------------------------------------------------

void NGFWAuthorization::handleConnectionType(std::string_view type) {
    logger->trace("{} connectionType: {}", __func__, bounded(std::string(type)));
    if (type == "agent_udp" || type == "agent_tls") {
        // New keys are made below: the tunnel in force has the old ones and carries nothing once the gateway
        // holds the new, so the same order again is built.
        m_orderInForce = QJsonObject();
    }
    if (type == "unknown" || type == "agent_eth") {
        processWelcomeUrl();
        Q_EMIT dataPlaneCompleted();
    } else if (type == "agent_udp") {
        wg_x25519_key secret = wg_x25519_secret_key();
        const wg_x25519_key pub = wg_x25519_public_key(secret);
        wipe(secretKey);
        secretKey = keyToBase64(secret);
        OPENSSL_cleanse(secret.key, sizeof(secret.key));
        publicKey = keyToBase64(pub);
        m_orderedTunnel = Tunnel::Wireguard;
        writeToSocketJson({{"type", "tunnel_wg"}, {"public_key", QString::fromStdString(publicKey)}});
    } else if (type == "agent_tls") {
        const X509Certificate certificate("CN=TavroAgent", 1, X509Certificate::KeyType::EC);
        certPem = certificate.getCertPem();
        wipe(privateKeyPem);
        privateKeyPem = certificate.getPrivateKeyPem();
        m_orderedTunnel = Tunnel::Tls;
        writeToSocketJson({{"type", "tunnel_tls"}, {"certificate", base64(certificate.getCertDer())}});
    }
}

void NGFWAuthorization::handleTunnelAnswer(TypeNgfw type, const QJsonObject& message) {
    const Tunnel answered = type == TypeNgfw::TunnelWg ? Tunnel::Wireguard : Tunnel::Tls;
    if (answered != m_orderedTunnel) {
        // A tunnel the engine never asked for would be built with keys it does not have.
        protocolFault(fmt::format("Invalid State: {}", maskedIndented(message)));
        return;
    }
    // Building a tunnel takes a while; an order followed by another before it is built would only be torn down
    // again: of a run of orders only the last is built.
    if (m_heldOrder) {
        ++m_ordersPassedOver;
        m_heldOrder.reset();
    }
    if (!m_waiting.empty()) {
        m_heldOrder = message;
        return;
    }
    buildTunnel(message);
}

void NGFWAuthorization::buildHeldOrder() {
    if (m_heldOrder) {
        const QJsonObject order = std::move(*m_heldOrder);
        m_heldOrder.reset();
        buildTunnel(order);
    }
}

void NGFWAuthorization::buildTunnel(const QJsonObject& order) {
    if (order == m_orderInForce) {
        // The gateway may order the tunnel again; the same one is already there.
        if (m_ordersPassedOver++ == 0 && LogBudget::shared().take(m_gatewayParty, orderInForceLines)) {
            logger->info("NGFW ordered the tunnel in force again: it is not built again (further orders not built "
                         "are counted)");
        }
        return;
    }
    reportPassedOverOrders();
    if (authKind == Terminal && !handleTerminalTunnelAddress(order)) {
        return;
    }
    m_orderInForce = order;
    // Building a tunnel takes a while: what else waits goes on in the next turn.
    m_messageSlices.spend(charactersPerTurn);
    const uint32_t address = m_socket ? m_socket->peerAddress().toIPv4Address() : 0;
    if (m_orderedTunnel == Tunnel::Wireguard) {
        Q_EMIT startWireguard(order, secretKey, address);
    } else {
        tlsConfig = order;
        endpointIPv4Address = address;
        Q_EMIT startTLS(tlsConfig, certPem, privateKeyPem, endpointIPv4Address);
    }
    // Building the tunnel may have ended the attempt.
    if (state == Server::Authorized) {
        processWelcomeUrl();
    }
}

void NGFWAuthorization::reportPassedOverOrders(bool atEnd) {
    if (m_ordersPassedOver > 0 && (atEnd || LogBudget::shared().take(m_gatewayParty, passedOverLines))) {
        logger->info("{} tunnel orders of NGFW were not built: the tunnel in force again, or replaced by a later "
                     "order before it was built",
                     std::exchange(m_ordersPassedOver, 0));
    }
}

bool NGFWAuthorization::handleTerminalTunnelAddress(const QJsonObject& message) {
    const std::string value = jsonString(message, "client_tunnel_ipv4");
    const auto slash = value.find('/');
    if (slash == std::string::npos || value.find('/', slash + 1) != std::string::npos) {
        protocolFault(fmt::format("Invalid client_tunnel_ipv4 received {}", value));
        return false;
    }
    const std::string mask = value.substr(slash + 1);
    if (mask != "32") {
        protocolFault(fmt::format("Invalid client_tunnel_ipv4 network mask {}", mask));
        return false;
    }
    const std::string address = value.substr(0, slash);
    uint32_t networkOrder = 0;
    try {
        networkOrder = StringHelper::strToIPv4(address);
    } catch (const std::exception& e) {
        protocolFault(e.what());
        return false;
    }
    logger->info("Client tunnel ip: {}", address);
    terminal_data_plane::setSourceIP(networkOrder);
    connectionInterceptor = terminal_data_plane::makeInterceptor();
    return true;
}

void NGFWAuthorization::handleUpdateRoutes(const QJsonObject& message) {
    std::vector<std::pair<QHostAddress, int>> routes;
    for (const QString& route : message.value("routes").toVariant().toStringList()) {
        routes.push_back(QHostAddress::parseSubnet(route));
    }
    // The tunnel no longer has its order's routes: the same order again is built, and brings them back.
    m_orderInForce = QJsonObject();
    // Changing many routes takes a while: what else waits goes on in the next turn.
    m_messageSlices.spend(charactersPerTurn);
    Q_EMIT setRoutes(routes);
}

void NGFWAuthorization::applyHeldRoutes() {
    if (m_heldRoutes) {
        const QJsonObject update = std::move(*m_heldRoutes);
        m_heldRoutes.reset();
        if (state == Server::Authorized || dataPlaneUp) {
            handleUpdateRoutes(update);
        }
    }
}

void NGFWAuthorization::reportPassedOverRouteUpdates(bool atEnd) {
    if (m_routeUpdatesPassedOver > 0 && (atEnd || LogBudget::shared().take(m_gatewayParty, passedOverLines))) {
        logger->info("{} route updates of NGFW were not applied: replaced by a later update before they were applied",
                     std::exchange(m_routeUpdatesPassedOver, 0));
    }
}

void NGFWAuthorization::processWelcomeUrl() {
    logger->trace("processWelcomeUrl");
    if (!welcomeUrl.empty()) {
        const std::string url = std::exchange(welcomeUrl, std::string());
        if (url.size() > maxWelcomeUrlBytes) {
            // A cut URL would open another page.
            logger->warn("The welcome URL of {} bytes is longer than the {} a URL may have: it is not opened",
                         url.size(), maxWelcomeUrlBytes);
            return;
        }
        Q_EMIT welcomeUrlReceived(url);
    }
}

// The tunnel's events come from its own threads or the notifier's timer, on later turns: each is the gateway's.
void NGFWAuthorization::onWireguardCompleted() {
    const auto scope = gatewayScope();
    logger->debug("Wireguard tunnel is established");
    dataPlaneUp = true;
    Q_EMIT dataPlaneCompleted();
}

void NGFWAuthorization::onTLSConnectionCompleted() {
    const auto scope = gatewayScope();
    logger->debug("TLS tunnel is established");
    dataPlaneUp = true;
    Q_EMIT dataPlaneCompleted();
}

void NGFWAuthorization::onWireguardError() {
    const auto scope = gatewayScope();
    logger->trace("onWireguardError");
    stopAuthorization(1000, text(tr("Wireguard VPN-tunnel is closed")));
}

void NGFWAuthorization::onTLSConnectionClosed() {
    const auto scope = gatewayScope();
    logger->trace("onTLSConnectionClosed");
    stopAuthorization(1000, text(tr("TLS connection is closed")));
}

void NGFWAuthorization::onFailedSetRoutes() {
    const auto scope = gatewayScope();
    stopAuthorization(1000, text(tr("Failed to set up routes for tunnel")));
}

void NGFWAuthorization::onTunnelCreationFailed(const std::string& message) {
    const auto scope = gatewayScope();
    logger->warn("The tunnel could not be built: {}", bounded(message));
    stopAuthorization(1000, message);
}

void NGFWAuthorization::onWireguardStatistic(const wireguard::wgstats& statistic) {
    const auto scope = gatewayScope();
    Q_EMIT authStateChanged(QJsonObject{{"message_type", 1}, {"wireguard_statictic_object", statistic.toJsonObject()}});
}

// ---- Third factor -------------------------------------------------------------------------------------------

void NGFWAuthorization::requiredCertificateHandler(const QByteArray& serverNonce) {
    logger->trace("{}: server nonce size is {}, state is {}", __func__, serverNonce.size(), eState::toString(state));
    const auto storeState = third_factor::getState();
    auto certificate = third_factor::getX509Cert();
    if (!certificate) {
        checkFailed(text(tr("No valid certificate")), 0, true);
        return;
    }
    switch (storeState) {
    case third_factor::State::Auto: {
        const std::string csr = certificate->createCSRRequest(third_factor::getDefaultDn());
        state = Server::Wait3FACert;
        if (writeToSocketJson({{"type", "response_certificate"},
                               {"csr", QString::fromStdString(csr)},
                               {"machine_cert", QJsonValue::Null},
                               {"client_nonce", QJsonValue::Null},
                               {"sign", QJsonValue::Null}})) {
            Q_EMIT processing3faCSRSent();
        }
        return;
    }
    case third_factor::State::Ready: {
        if (serverNonce.isEmpty()) {
            logger->critical("Required Certificate: Empty {} (base64 string)", "server_nonce");
            checkFailed("Certificate failure: empty server nonce", 0, false);
            return;
        }
        std::vector<unsigned char> clientNonce(clientNonceSize);
        if (RAND_bytes(clientNonce.data(), clientNonceSize) != 1) {
            throw tavro::Exception("RAND_bytes: {}", OsslErrorCode(ERR_get_error()));
        }
        // Joined as bytes first: growing a vector from the 22-byte label trips GCC's overflow warnings at -O2.
        const QByteArray joined =
            QByteArray(GatewayConstants::proofLabel.data(),
                       static_cast<qsizetype>(GatewayConstants::proofLabel.size())) +
            serverNonce +
            QByteArray(reinterpret_cast<const char*>(clientNonce.data()), static_cast<qsizetype>(clientNonce.size()));
        const std::vector<unsigned char> proof(joined.begin(), joined.end());
        const std::vector<unsigned char> signature = certificate->sign(proof);
        if (writeToSocketJson({{"type", "response_certificate"},
                               {"csr", QJsonValue::Null},
                               {"machine_cert", QString::fromStdString(certificate->getCertPem())},
                               {"client_nonce", base64(clientNonce)},
                               {"sign", base64(signature)}})) {
            Q_EMIT processing3faCertSent();
        }
        return;
    }
    default:
        protocolFault(fmt::format("requiredCertificate: operation is not allowed in state {}",
                                  third_factor_internal::CertificateObject::stateText(storeState)));
        return;
    }
}

void NGFWAuthorization::certificateIssuedMessageHandler(const QJsonObject& message) {
    logger->trace("certificateIssuedMessageHandler");
    if (state != Server::Wait3FACert) {
        logger->critical(
            "Certificate Issued: Unexpected message from NGFW \"{}\": current state is {}, this message is "
            "only expected in {}",
            compact(message), eState::toString(state), "Wait3FACert");
        checkFailed("Certificate failure: issued at an unexpected moment", 0, false);
        return;
    }
    const auto storeState = third_factor::getState();
    if (storeState != third_factor::State::Auto) {
        logger->critical("Certificate Issued: Unexpected message from NGFW \"{}\": current 3FA state is {}, this "
                         "message is only expected in {}",
                         compact(message), third_factor_internal::CertificateObject::stateText(storeState), "auto");
        checkFailed("Certificate failure: issued at an unexpected state", 0, false);
        return;
    }
    const std::string issued = jsonString(message, "machine_cert");
    if (issued.empty()) {
        logger->critical("Certificate Issued: {} (base64 string) is empty in message {}", "machine_cert",
                         compact(message));
        checkFailed("Certificate failure: empty data from NGFW", 0, false);
        return;
    }
    auto certificate = third_factor::getX509Cert();
    if (!certificate) {
        checkFailed(text(tr("No valid certificate")), 0, true);
        return;
    }
    try {
        certificate->processCAResponse(issued, true);
        // An expired certificate would be stored as ready and fail every later proof: refused here.
        certificate->validateCertificateExpiry();
    } catch (const std::exception& e) {
        logger->critical("Certificate Issued: Exception: {}", StringHelper::bounded(e.what()));
        checkFailed(fmt::format("Certificate failure: {}", e.what()), 0, false);
        return;
    }
    // One save carries both changes.
    third_factor::setState(third_factor::State::Ready, false);
    third_factor::setX509Cert(*certificate, true);
    state = Server::LastVersion;
    requiredCertificateHandler(QByteArray::fromBase64(message.value("server_nonce").toString().toLatin1()));
}

// ---- Terminal-server users ----------------------------------------------------------------------------------

void NGFWAuthorization::sendAuthTerminalUserRequest(std::string_view termServerId, std::string_view userName,
                                                    std::string_view userDomain, std::string_view userId) {
    logger->trace("{} termServerId: {}; userName: {}; userDomain: {}; userId: {}", __func__, termServerId, userName,
                  userDomain, userId);
    setTerminalUserState(userId, eState::TerminalUser::Authorizing);
    writeToSocketJson({{"type", "authorize_win_terminal_user"},
                       {"term_server_id", QString::fromLocal8Bit(termServerId.data(), std::ssize(termServerId))},
                       {"user_name", QString::fromLocal8Bit(userName.data(), std::ssize(userName))},
                       {"user_domain", QString::fromLocal8Bit(userDomain.data(), std::ssize(userDomain))},
                       {"user_uuid", QString::fromLocal8Bit(userId.data(), std::ssize(userId))}});
}

void NGFWAuthorization::sendUnauthTerminalUserRequest(std::string_view termServerId, std::string_view userName,
                                                      std::string_view userDomain, const std::string& userId) {
    logger->trace("{} termServerId: {}; userName: {}; userDomain: {}; userId: {}", __func__, termServerId, userName,
                  userDomain, userId);
    setTerminalUserState(userId, eState::TerminalUser::Unauthorizing);
    writeToSocketJson({{"type", "unauthorize_win_terminal_user"},
                       {"term_server_id", QString::fromLocal8Bit(termServerId.data(), std::ssize(termServerId))},
                       {"user_name", QString::fromLocal8Bit(userName.data(), std::ssize(userName))},
                       {"user_domain", QString::fromLocal8Bit(userDomain.data(), std::ssize(userDomain))},
                       {"user_uuid", QString::fromLocal8Bit(userId)}});
}

eState::TerminalUser NGFWAuthorization::getTerminalUserState(const std::string& userUUID) {
    logger->trace("{} userUUID: {}", __func__, bounded(userUUID));
    const std::lock_guard lock(terminalUsersMutex);
    const auto found = terminalUsers.find(userUUID);
    return found == terminalUsers.end() ? eState::TerminalUser::Unauthorized : found->second;
}

void NGFWAuthorization::setTerminalUserState(std::string_view userUUID, eState::TerminalUser userState) {
    logger->trace("{} userUUID: {}; state: {}", __func__, bounded(std::string(userUUID)), eState::toString(userState));
    const std::lock_guard lock(terminalUsersMutex);
    if (userState == eState::TerminalUser::Unauthorized) {
        terminalUsers.erase(std::string(userUUID));
    } else {
        terminalUsers[std::string(userUUID)] = userState;
    }
}

void NGFWAuthorization::terminalUserAuthStateHandler(const QJsonObject& message) {
    if (authKind != Terminal) {
        return;
    }
    const std::string userId = jsonString(message, "user_uuid");
    const eState::TerminalUser userState = getTerminalUserState(userId);
    switch (userState) {
    case eState::TerminalUser::Authorized:
    case eState::TerminalUser::Unauthorizing: {
        const bool authorized = message.value("authorized").toBool();
        setTerminalUserState(userId, eState::TerminalUser::Unauthorized);
        if (authorized) {
            Q_EMIT terminalUserUnauthFailed(userId);
        } else {
            Q_EMIT terminalUserUnauthCompleted(userId);
        }
        return;
    }
    case eState::TerminalUser::Authorizing:
        if (message.value("authorized").toBool()) {
            setTerminalUserState(userId, eState::TerminalUser::Authorized);
            Q_EMIT terminalUserAuthCompleted(userId, jsonString(message, "term_user_tunnel_ipv4"));
        } else {
            setTerminalUserState(userId, eState::TerminalUser::Unauthorized);
            Q_EMIT terminalUserAuthFailed(userId);
        }
        return;
    case eState::TerminalUser::Unauthorized:
        protocolFault(fmt::format("terminalUserState = {} but invalid response from NGFW received: {}",
                                  static_cast<int>(userState), maskedIndented(message)));
        return;
    }
}
