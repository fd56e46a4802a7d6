/*
 * Owns the local-socket link from the client to the service. It reconnects through a single-shot
 * timer after each disconnect or error, unless the service has refused this client. On each
 * connect it checks the peer, then sends the user SID, lets ClientCliController send its command,
 * and then sends version, locale and a configuration request. Incoming messages are dispatched by
 * type: some go to the UI, authorization states are tracked, and firstConnect fires once after
 * both an auth state and the configuration have arrived. It also starts password and SSO
 * authorization and answers SSO token requests.
 */
#include "ServiceConnection.h"

#include "Cli/ClientExit.h"
#include "Exception.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/TLocalSocket.h"
#include "Logger.h"
#include "OsSpecific.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "StringHelper.h"
#include "Windows/RegistryHelper.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <array>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr int versionMajor = 22;
constexpr int versionMinor = 0;
constexpr int versionPatch = 1327;
constexpr const char* companyName = "Tavro";
// A message shown in a debug line is cut to this many bytes.
constexpr std::size_t maxLoggedMessage = 4096;

// Secrets never reach the client's log, in either direction.
const std::vector<std::string>& maskedKeys() {
    static const std::vector<std::string> keys{"password", "token", "private_key", "2fa_code", "access_token"};
    return keys;
}

std::string masked(const QJsonObject& object) {
    return StringHelper::getObfuscatedMessage(object, maskedKeys());
}

std::string maskedIndented(const QJsonObject& object) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(masked(object)));
    return document.toJson(QJsonDocument::Indented).toStdString();
}

QJsonObject message(MessageType type) {
    return QJsonObject{{MessageKeys::type, static_cast<int>(type)}};
}

QString fromLocal(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toLocal(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

} // namespace

namespace eState {
// Any value past the three names maps to "Unknown" instead of indexing out of range.
std::string_view toString(ClientServiceConnection state) {
    static constexpr std::array<std::string_view, 3> names{"NotConnected", "Connecting", "Connected"};
    const auto index = static_cast<std::size_t>(state);
    return index < names.size() ? names[index] : "Unknown";
}
} // namespace eState

// The timer is single-shot, so each disconnect schedules exactly one reconnect attempt. The
// controller's signals are wired to this object so command-line requests use the same socket.
ServiceConnection::ServiceConnection(QObject* parent, Timings timings,
                                     std::shared_ptr<platform::sso::Provider> ssoProvider)
    : QObject(parent), m_timings(timings), m_ssoProvider(std::move(ssoProvider)) {
    logger->trace("ServiceConnection");
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &ServiceConnection::onSocketReconnectionTimeout,
            Qt::UniqueConnection);
    connect(&m_cli, &ClientCliController::sendMessage, this, &ServiceConnection::sendMessage);
    connect(&m_cli, &ClientCliController::sendMessageAndWait, this, &ServiceConnection::sendMessageAndWait);
}

ServiceConnection::~ServiceConnection() {
    logger->trace("~ServiceConnection");
    // Detaching first keeps a socket that outlives this object, held by its shared_ptr, from
    // calling back into it.
    if (m_socket) {
        m_socket->disconnect(this);
    }
    m_reconnectTimer.stop();
}

void ServiceConnection::start() {
    logger->trace("start");
    onSocketReconnectionTimeout();
}

// Each attempt builds a fresh socket. The old one's signals are detached first, so its late events
// cannot reach the handlers meant for the new one.
void ServiceConnection::onSocketReconnectionTimeout() {
    Q_EMIT updateConnectionState(eState::ClientServiceConnection::Connecting, tr("Connecting to the Service"));
    if (m_socket) {
        m_socket->disconnect(this);
    }
    m_socket = std::make_shared<TLocalSocket>(new QLocalSocket);
    connect(m_socket.get(), &TLocalSocket::connected, this, &ServiceConnection::onSocketConnected);
    connect(m_socket.get(), &TLocalSocket::disconnected, this, &ServiceConnection::onSocketDisconnected);
    connect(m_socket.get(), &TLocalSocket::errorOccurred, this, &ServiceConnection::onSocketError);
    connect(m_socket.get(), &TLocalSocket::newMessage, this, &ServiceConnection::onSocketMessage);
    m_socket->connectToServer(TLocalSocket::getPlatformSpecificServerName(), QIODevice::ReadWrite);
}

void ServiceConnection::onSocketConnected() {
    logger->trace("onSocketConnected");
    logger->debug("Connected to {} ", m_socket->serverName());
    Q_EMIT updateConnectionState(eState::ClientServiceConnection::Connected, tr("Connected to the Service"));

    // The user's SID and every request go only to the service's own process.
    bool trusted = false;
    // A failed check is logged and counts as untrusted. The exception thrown below then ends the
    // event loop through ExceptionSafeQApplication.
    try {
        trusted = os_specific::socketPeerRunsAsAdminGroup(static_cast<int>(m_socket->socketDescriptor()));
    } catch (const std::exception& e) {
        logger->warn("The service process cannot be checked: {}", e.what());
    }
    if (!trusted) {
        throw tavro::Exception("The service must be run as administrators group.");
    }

    logger->debug("Sending user SID");
    const auto* registry = RegistryHelper::instance();
    QJsonObject sid = message(MessageType::UserSid);
    sid.insert(MessageKeys::userSid, fromLocal(registry->getLoggedUserSid()));
    sid.insert(MessageKeys::userSessionId, static_cast<qint64>(registry->getLoggedUserSessionId()));
    // The SID goes out before any command, so the service knows the user before it gets a request.
    sendMessage(sid);

    // The command may already have ended the run, for example collect without a folder; then
    // nothing else is sent.
    m_cli.processSocketConnected();
    if (ClientExit::requested()) {
        return;
    }

    logger->debug("Sending client version: {}.{}.{} company name: {}", versionMajor, versionMinor, versionPatch,
                  companyName);
    QJsonObject version = message(MessageType::ClientVersion);
    version.insert(MessageKeys::versionMajor, versionMajor);
    version.insert(MessageKeys::versionMinor, versionMinor);
    version.insert(MessageKeys::versionPatch, versionPatch);
    version.insert(MessageKeys::companyName, companyName);
    sendMessage(version);

    // QLocale::name gives a language_COUNTRY string such as "en_US".
    const QString locale = QLocale::system().name();
    logger->debug("Sending client locale: {}", toLocal(locale));
    QJsonObject localeMessage = message(MessageType::ClientLocale);
    localeMessage.insert(MessageKeys::locale, locale);
    sendMessage(localeMessage);

    logger->debug("Requested JSON config get");
    // The reply is handled by onJsonConfig, which feeds processFirstConnect.
    sendMessage(message(MessageType::GetJsonConfig));
}

void ServiceConnection::onSocketDisconnected() {
    logger->debug("Disconnected from the Service");
    // The delay keeps a stopped service from causing a tight reconnect loop.
    destroySocket(static_cast<unsigned>(m_timings.reconnectMs));
}

void ServiceConnection::onSocketError(QLocalSocket::LocalSocketError error) {
    logger->trace("onSocketError");
    // Once a reply has ended the run, the service closing the pipe is no error of the command.
    if (!ClientExit::requested()) {
        // May throw for commands that need the service now; the reconnect below is then skipped.
        m_cli.onSocketError();
    }
    if (m_socket) {
        logger->warn("Socket error {} {} ", static_cast<int>(error), m_socket->errorString());
    } else {
        logger->warn("Socket error {} {} ", static_cast<int>(error), "Server socket is NULL");
    }
    destroySocket(static_cast<unsigned>(m_timings.reconnectMs));
}

void ServiceConnection::destroySocket(unsigned delayMs) {
    // Once refused, the client stays disconnected: no state change, no timer, no UI update.
    if (m_refused) {
        logger->debug("The Service refused this client: no reconnect");
        return;
    }
    Q_EMIT updateConnectionState(eState::ClientServiceConnection::NotConnected,
                                 tr("Restarting the connection to the Service"));
    // The SSO context belongs to one connection, so it is dropped with the socket.
    m_sso.reset();
    m_reconnectTimer.start(static_cast<int>(delayMs));
    // A lost connection is reported to the UI as device VPN switched off.
    QJsonObject local = message(MessageType::DeviceVpnEnabled);
    local.insert(MessageKeys::deviceVpnEnabled, false);
    Q_EMIT messageForUi(local);
}

void ServiceConnection::sendMessage(const QJsonObject& object) const {
    logger->trace("{} message: {}", "sendMessage", masked(object));
    // Before start() or after a failed connection there is no socket, and sending throws.
    if (!m_socket) {
        throw tavro::Exception("Server socket is NULL");
    }
    m_socket->sendMessage(object);
}

void ServiceConnection::sendMessageAndWait(const QJsonObject& object) const {
    logger->trace("sendMessageAndWait");
    sendMessage(object);
    // Never stopped: the reply ends the run before it fires.
    const int timeout = m_timings.replyTimeoutMs;
    // The lambda throws from a timer event, so ExceptionSafeQApplication stops the loop and
    // execute rethrows the exception as the run's error.
    QTimer::singleShot(timeout, Qt::CoarseTimer, [timeout] {
        throw tavro::Exception("Unable to get response from service. Timeout {} ms", timeout);
    });
}

void ServiceConnection::setAuthorizationState(eState::Auth state, std::string_view text) {
    logger->trace("{} state: {}; message: {}", "setAuthorizationState", eState::toString(state), text);
    m_authState = state;
    Q_EMIT updateAuthorizationState(state, fromLocal(text));
}

void ServiceConnection::showTray(QSystemTrayIcon::MessageIcon icon, const QString& text) {
    Q_EMIT showTrayUI(icon, text);
}

void ServiceConnection::onSocketMessage(const QJsonObject& object) {
    // A masked token keeps its length, and the service relays the gateway's texts: only the message's start.
    logger->debug("new message: {}", StringHelper::bounded(maskedIndented(object), maxLoggedMessage));
    // The type must be a JSON number; a fractional value is truncated when cast to int.
    const QJsonValue typeValue = object.value(MessageKeys::type);
    if (!typeValue.isDouble()) {
        logger->debug("Message rejected due !double");
        return;
    }
    const int type = static_cast<int>(typeValue.toDouble());
    switch (static_cast<MessageType>(type)) {
    // Only type, state and message are forwarded; other members of the service's message are
    // dropped.
    case MessageType::DeviceVpneState:
        Q_EMIT messageForUi(QJsonObject{{MessageKeys::type, type},
                                        {MessageKeys::state, object.value(MessageKeys::state)},
                                        {MessageKeys::message, object.value(MessageKeys::message)}});
        return;
    case MessageType::AuthServer:
        Q_EMIT messageForUi(
            QJsonObject{{MessageKeys::type, type}, {MessageKeys::message, object.value(MessageKeys::message)}});
        return;
    case MessageType::GetJsonConfigResponse:
        onJsonConfig(object);
        return;
    case MessageType::AuthState: {
        const QJsonValue state = object.value(MessageKeys::state);
        if (!state.isDouble()) {
            return;
        }
        // Any state other than these three in-progress ones ends an SSO attempt, so a later
        // SsoGenToken finds no context.
        const auto s = static_cast<eState::Auth>(static_cast<int>(state.toDouble()));
        if (s != eState::Auth::Connecting && s != eState::Auth::CreatingTunnel && s != eState::Auth::Processing) {
            m_sso.reset();
        }
        setAuthorizationState(s, toLocal(object.value(MessageKeys::message).toString()));
        m_authStateReceived = true;
        // Each AuthState marks the state as seen; processFirstConnect also needs the
        // configuration.
        processFirstConnect();
        return;
    }
    case MessageType::UpdateAuthState: {
        const QJsonValue state = object.value(MessageKeys::state);
        // An update applies only to the current state: it replaces the text and keeps the state.
        if (!state.isDouble() || static_cast<int>(state.toDouble()) != static_cast<int>(m_authState)) {
            return;
        }
        setAuthorizationState(m_authState, toLocal(object.value(MessageKeys::message).toString()));
        return;
    }
    case MessageType::Message: {
        const QJsonValue level = object.value(MessageKeys::level);
        if (!level.isDouble()) {
            return;
        }
        const QString text = tr("Message from the Service: '%1'").arg(object.value(MessageKeys::message).toString());
        const int l = static_cast<int>(level.toDouble());
        // Level 1 shows a warning and 2 a critical icon; any other number, such as 0 or 5, shows
        // information.
        const auto icon = l == 1   ? QSystemTrayIcon::Warning
                          : l == 2 ? QSystemTrayIcon::Critical
                                   : QSystemTrayIcon::Information;
        showTray(icon, text);
        return;
    }
    case MessageType::SsoGenToken:
        onSsoGenToken(object);
        return;
    case MessageType::Control: {
        const QJsonValue subject = object.value(MessageKeys::subject);
        const QJsonValue value = object.value(MessageKeys::value);
        // The subject must be a string, and the value, when present, must also be a string;
        // otherwise the message is dropped.
        if (!subject.isString() || (!value.isUndefined() && !value.isString())) {
            return;
        }
        // After the state change the control message is still forwarded below.
        if (subject.toString() == QLatin1String(MessageKeys::Subject::twoFaRequired)) {
            setAuthorizationState(eState::Auth::Waiting2FA, toLocal(tr("2FA checking")));
        }
        if (subject.toString() == QLatin1String(MessageKeys::Subject::isRunning)) {
            // The flag is set for tray and command runs alike and stops every later reconnect in
            // destroySocket.
            m_refused = true;
            // A tray client holds the one session: the command cannot be carried out now. Said once where standard
            // error goes, as the command line's other refusals are.
            if (m_cli.hasCommand()) {
                const std::string text = toLocal(value.toString());
                tavro_logger::reportFatalWithoutConsole(text);
                logger->critical("{}", text);
                ClientExit::exit(1);
                return;
            }
        }
        // A missing payload reaches the receiver as an empty object.
        Q_EMIT newControlMsg(subject.toString(), value.toString(), object.value(MessageKeys::payload).toObject());
        return;
    }
    default:
        // Every other type, including the replies to command-line requests, goes to the UI side
        // unchanged.
        Q_EMIT messageForUi(object);
        return;
    }
}

void ServiceConnection::onJsonConfig(const QJsonObject& object) {
    // Only the first configuration is accepted; this file's code never clears the flag, so one
    // sent after a reconnect is ignored.
    if (m_configReceived) {
        logger->info("Unexpected JSON config received. Ignoring.");
        return;
    }
    const QJsonValue value = object.value(MessageKeys::message);
    // The service may send the configuration as an object or as JSON text. Both become bytes and
    // are reparsed into indented text for the Config constructor.
    const QByteArray text =
        value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact) : value.toString().toUtf8();
    const QByteArray indented = QJsonDocument::fromJson(text).toJson(QJsonDocument::Indented);
    m_config = std::make_unique<CustomConfig::Config>(indented, false);
    m_configReceived = true;
    processFirstConnect();
}

void ServiceConnection::processFirstConnect() {
    logger->trace("processFirstConnect");
    // All three conditions must hold, so the two inputs can arrive in either order.
    if (!m_firstConnectPending || !m_authStateReceived || !m_configReceived) {
        return;
    }
    if (m_config->isTerminalConfig()) {
        logger->info("Service in terminal mode. Closing UI");
        // In terminal mode the pending flag stays set and the client exits with 0 after the
        // configured delay instead of showing the UI.
        QTimer::singleShot(m_timings.terminalModeExitMs, this, [] { ClientExit::exit(0); });
        return;
    }
    // Cleared before emitting, so firstConnect fires at most once per object even though later
    // auth states call this again.
    m_firstConnectPending = false;
    Q_EMIT firstConnect(*m_config);
}

void ServiceConnection::onSsoGenToken(const QJsonObject& object) {
    // Without an SSO attempt in progress, the service's session is dropped and the user is told.
    if (!m_sso) {
        unauthRequest();
        showTray(QSystemTrayIcon::Critical, tr("SSO authorization context is not allocated"));
        return;
    }
    const std::string domain = toLocal(object.value(MessageKeys::ngfwDomain).toString());
    const std::string accessToken = toLocal(object.value(MessageKeys::accessToken).toString());
    std::string token;
    std::string error;
    // -1 fails the attempt and 0 to 2 send the token back; any other result sends nothing.
    const int result = m_sso->genToken(domain, accessToken, token, error);
    if (result == -1) {
        unauthRequest();
        showTray(QSystemTrayIcon::Critical, tr("SSOGenToken failed: '%1'").arg(fromLocal(error)));
        return;
    }
    if (result >= 0 && result <= 2) {
        QJsonObject reply = message(MessageType::SsoToken);
        reply.insert(MessageKeys::token, fromLocal(token));
        sendMessage(reply);
    }
}

void ServiceConnection::startAuthorization(const ProfileInfoBase* profile) {
    logger->trace("startAuthorization");
    m_currentProfile = profile;
    doAuthorization();
}

void ServiceConnection::doAuthorization() {
    logger->trace("doAuthorization");
    std::string error;
    bool started = false;
    // The profile's runtime type picks the method: password first, then SSO; any other type is an
    // error.
    if (const auto* password = dynamic_cast<const ProfileInfo*>(m_currentProfile)) {
        logger->debug("Trying password authorization");
        started = startPasswordAuth(password->login, password->password, password->host, error);
    } else if (const auto* sso = dynamic_cast<const SSOProfileInfo*>(m_currentProfile)) {
        logger->debug("Trying SSO authorization");
        started = startSSOAuth(sso->dcDomain, sso->host, error);
    } else {
        error = toLocal(tr("runtime error: failed to convert ProfileInfoBase to concrete profile"));
        logger->debug("{}", error);
    }
    // When starting fails, the error text becomes the visible authorization state.
    if (!started) {
        setAuthorizationState(eState::Auth::Error, error);
    }
}

bool ServiceConnection::startPasswordAuth(std::string_view login, std::string_view password, std::string_view host,
                                          std::string& error) {
    logger->debug("Starting password authorization, login: {}, ngfwHost: {}", login, host);
    QString reason;
    // The first failing check gives the reason: with both login and password empty, the error says
    // "login is empty".
    if (!m_socket) {
        reason = tr("no connection to the Service");
    } else if (login.empty()) {
        reason = tr("login is empty");
    } else if (password.empty()) {
        reason = tr("password is empty");
    } else if (host.empty()) {
        reason = tr("Server is empty");
    }
    if (!reason.isEmpty()) {
        error = toLocal(tr("Failed to start password authorization: '%1'").arg(reason));
        return false;
    }
    QJsonObject request = message(MessageType::Authorize);
    request.insert(MessageKeys::login, fromLocal(login));
    request.insert(MessageKeys::password, fromLocal(password));
    request.insert(MessageKeys::ngfwHost, fromLocal(host));
    sendMessage(request);
    logger->debug("Password authorization succesfully started");
    return true;
}

bool ServiceConnection::startSSOAuth(std::string_view domain, std::string_view host, std::string& error) {
    logger->debug("Starting SSO authorization, dcDomain: {}, ngfwHost: {}", domain, host);
    QString reason;
    if (!m_socket) {
        reason = tr("no connection to the Service");
    } else if (domain.empty()) {
        reason = tr("domain is empty");
    } else if (host.empty()) {
        reason = tr("Server is empty");
    }
    if (!reason.isEmpty()) {
        error = toLocal(tr("Failed to start SSO authorization: '%1'").arg(reason));
        return false;
    }
    // A new context replaces any earlier one and uses the injected provider when one was given.
    m_sso = m_ssoProvider ? std::make_unique<WindowsSSOAuthorization>(m_ssoProvider)
                          : std::make_unique<WindowsSSOAuthorization>();
    QJsonObject request = message(MessageType::SsoAuthorize);
    request.insert(MessageKeys::ngfwHost, fromLocal(host));
    request.insert(MessageKeys::dcDomain, fromLocal(domain));
    sendMessage(request);
    logger->debug("SSO authorization succesfully started");
    return true;
}

void ServiceConnection::unauthRequest() {
    logger->trace("unauthRequest");
    if (!m_socket) {
        showTray(QSystemTrayIcon::Critical, tr("Failed to start unauthorization: no connection to the Service"));
        return;
    }
    sendMessage(message(MessageType::Unauthorize));
}

void ServiceConnection::send2FACredits(std::string_view code) {
    QJsonObject request = message(MessageType::TwoFaCode);
    request.insert(MessageKeys::twoFaCode, fromLocal(code));
    sendMessage(request);
}

void ServiceConnection::startDiagnostics(const QString& outputDir) {
    logger->debug("Requested diagnostics collection");
    if (!m_socket) {
        // Without a socket, the UI gets a local failure shaped like the service's CollectResponse,
        // with code 3 and status "error".
        Q_EMIT messageForUi(
            QJsonObject{{MessageKeys::type, static_cast<int>(MessageType::CollectResponse)},
                        {MessageKeys::status, "error"},
                        {MessageKeys::code, 3},
                        {MessageKeys::message, tr("Diagnostics collection failed: communication error")}});
        return;
    }
    QJsonObject request = message(MessageType::Collect);
    request.insert(MessageKeys::outputPath, outputDir);
    sendMessage(request);
}
