/*
 * Drives one client's authorization with the gateway, by password or by SSO. Requests arriving
 * from ClientConnection store the credentials and start an attempt; a process-wide timestamp
 * spaces attempts apart, and one that comes too soon waits in a single-shot timer. beginAttempt
 * creates an NGFWAuthorization engine, connects the signals that fit the kind of authorization and
 * sends the first probe. Engine signals then step the session through its states, each pushed to
 * the client through updateClientState, while tunnel requests go to SessionTunnel. A failure moves
 * to the next host, ends in Error, or arms the reconnect timer that repeats the same kind of
 * request.
 */
#include "Sessions/UserSession.h"

#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "ServiceCore/ClientConnection.h"
#include "StringHelper.h"
#include "UpdateManager.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <chrono>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <optional>

TAVRO_UNIT_LOGGER(logger);

namespace {

// Its callers mark their texts with QT_TRANSLATE_NOOP: lupdate sees no literal here.
std::string translated(const char* text) {
    // The context must match the one used with QT_TRANSLATE_NOOP, or Qt returns the source text
    // unchanged.
    return QCoreApplication::translate("UserSession", text).toLocal8Bit().toStdString();
}

std::string compactJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QUrl hostUrl(const std::string& host) {
    return QUrl::fromUserInput(QString::fromLocal8Bit(host));
}

// When the last user attempt began, for the process's life: a client that connects again, or another one, starts
// its next attempt no sooner.
std::optional<std::chrono::steady_clock::time_point>& lastAttemptBegan() {
    // A function-local static: one value shared by every UserSession in the process, empty until
    // the first attempt begins.
    static std::optional<std::chrono::steady_clock::time_point> began;
    return began;
}

} // namespace

UserSession::UserSession(ClientConnection& connection, QObject* parent, GatewayTimings timings)
    : QObject(parent), m_timings(timings), m_hosts(timings.hostMoveDelay, this), m_logParty(connection.logParty()),
      m_tunnel(timings.notifierTick) {
    logger->trace("UserSession");
    // Reconnect delays come from the gateway's timeout, and a very coarse timer keeps only
    // whole-second accuracy, which is enough for them.
    m_reconnectTimer.setTimerType(Qt::VeryCoarseTimer);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &UserSession::onReconnectionTimeout);
    m_pendingAttempt.setSingleShot(true);
    connect(&m_pendingAttempt, &QTimer::timeout, this, &UserSession::onAttemptDue);
    // A waiting attempt is this client's: it never begins once the client has gone, even before this session is
    // deleted (another client may be the session by then).
    connect(&connection, &ClientConnection::disconnected, &m_pendingAttempt, &QTimer::stop);
    connect(&connection, &ClientConnection::errorOccurred, &m_pendingAttempt, &QTimer::stop);

    // These forward session signals to this client only; the connections end when either object is
    // destroyed.
    connect(this, &UserSession::ngfwAddressLoaded, &connection, &ClientConnection::sendNgfwAddress);
    connect(this, &UserSession::updateClientState, &connection, &ClientConnection::sendClientState);
    connect(this, &UserSession::requestToken, &connection, &ClientConnection::sendRequestToken);
    connect(this, &UserSession::authChangedServer, &connection, &ClientConnection::sendCurrentAuthServer);
    connect(this, &UserSession::wgStatisticsChanged, &connection, &ClientConnection::sendWgStatistics);
    connect(this, &UserSession::requested2FACode, &connection, &ClientConnection::sendRequested2FACode);
    connect(this, &UserSession::failed2FAWaiting, &connection, &ClientConnection::sendFailed2FAWaiting);
    connect(this, &UserSession::welcomeUrlReceived, &connection, &ClientConnection::sendWelcomeUrlReceived);
    connect(&connection, &ClientConnection::authRequest, this, &UserSession::onAuthRequest);
    connect(&connection, &ClientConnection::ssoAuthRequest, this, &UserSession::onSsoAuthRequest);
    connect(&connection, &ClientConnection::ssoToken, this, &UserSession::onSsoToken);
    connect(&connection, &ClientConnection::confirm2FA, this, &UserSession::onConfirm2FA);
    connect(&connection, &ClientConnection::unauthentication, this, &UserSession::onUnauthentication);

    const auto settings =
        platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"));
    // With fallbacks off, only the exact system-scope location is read; a missing value gives an
    // empty address, which is still sent.
    settings->setFallbacksEnabled(false);
    const std::string address = settings->value(QStringLiteral("UtmAddress")).toString().toLocal8Bit().toStdString();
    Q_EMIT ngfwAddressLoaded(address);
    setState(eState::Auth::Disconnected, translated(QT_TRANSLATE_NOOP("UserSession", "Disconnected")));
}

UserSession::~UserSession() {
    // Deleted later, outside the client's request: still the client's lines.
    const LogBudget::Scope scope(m_logParty);
    logger->trace("~UserSession");
    // The tunnel goes before the engine that its events are wired to; the gateway learns of the end from the
    // engine's own destruction.
    m_tunnel.releaseAll();
    // Any stored password is overwritten before the object's memory is freed.
    wipePassword();
}

void UserSession::wipePassword() {
    if (!m_password.empty()) {
        // OPENSSL_cleanse overwrites the bytes in place; clear() alone would leave them in the
        // buffer.
        OPENSSL_cleanse(m_password.data(), m_password.size());
    }
    m_password.clear();
}

void UserSession::setState(eState::Auth state, std::string_view text) {
    m_state = state;
    logger->trace("setState: state = {}, message = {}", eState::toString(state), StringHelper::bounded(text));
    Q_EMIT updateClientState(state, std::string(text));
}

void UserSession::onAuthRequest(std::string_view host, std::string_view login, std::string_view password) {
    logger->debug("User authorization request: ngfwHost={}; login={}", StringHelper::bounded(host),
                  StringHelper::bounded(login));
    // While an attempt is waiting, the state is already Connecting, so without this check a second
    // request would be refused; instead it replaces the stored credentials and the timer later
    // begins the attempt with them.
    const bool waiting = m_pendingAttempt.isActive();
    if (!waiting && m_state != eState::Auth::Disconnected && m_state != eState::Auth::Error) {
        logger->debug("Authorization is already started, ignore new request");
        return;
    }
    m_authKind = NGFWAuthorization::Password;
    m_host = host;
    m_login = login;
    // The old password is wiped before the new one replaces its buffer.
    wipePassword();
    m_password = password;
    if (!waiting) {
        doAuthRequest();
    }
}

void UserSession::onSsoAuthRequest(std::string_view host, std::string_view domain) {
    logger->trace("{} ngfwHost: {}; dcDomain: {}", "onSsoAuthRequest", StringHelper::bounded(host),
                  StringHelper::bounded(domain));
    const bool waiting = m_pendingAttempt.isActive();
    if (!waiting && m_state != eState::Auth::Disconnected && m_state != eState::Auth::Error) {
        logger->debug("Authorization is already started, ignore new request");
        return;
    }
    m_authKind = NGFWAuthorization::Sso;
    m_host = host;
    // Login and password are left as they are; m_authKind decides which of the stored sets is
    // used.
    m_domain = domain;
    if (!waiting) {
        doSsoAuthRequest();
    }
}

void UserSession::doAuthRequest() {
    startAttempt(true);
}

void UserSession::doSsoAuthRequest() {
    startAttempt(false);
}

void UserSession::startAttempt(bool password) {
    setState(eState::Auth::Connecting, translated(QT_TRANSLATE_NOOP("UserSession", "Connecting")));
    const auto now = std::chrono::steady_clock::now();
    const auto& began = lastAttemptBegan();
    // Example: with an interval of 5 s and the last attempt begun 2.3 s ago, the timer is set to
    // 2700 ms; ceil rounds up so it never fires before the interval has passed.
    if (began && now - *began < m_timings.attemptInterval) {
        m_pendingAttempt.start(std::chrono::ceil<std::chrono::milliseconds>(*began + m_timings.attemptInterval - now));
        return;
    }
    beginAttempt(password);
}

void UserSession::onAttemptDue() {
    // The client's request, done later on its behalf.
    const LogBudget::Scope scope(m_logParty);
    // onUnauthentication and terminal failures set m_authKind to -1, so a timer that still fires
    // after those begins nothing.
    if (m_authKind == NGFWAuthorization::Password || m_authKind == NGFWAuthorization::Sso) {
        beginAttempt(m_authKind == NGFWAuthorization::Password);
    }
}

void UserSession::beginAttempt(bool password) {
    // Stamped when the attempt really begins, not when it is requested, so deferred attempts are
    // spaced from each other too.
    lastAttemptBegan() = std::chrono::steady_clock::now();
    Q_EMIT sessionStarting();
    const std::string firstHost = m_hosts.startAttempt(m_host);

    auto* engine = new NGFWAuthorization(this, m_timings);
    m_engine = engine;
    engine->setOwnerParty(m_logParty);
    connect(this, &UserSession::failedSetRoutes, engine, &NGFWAuthorization::onFailedSetRoutes);
    connect(engine, &NGFWAuthorization::connected, this, &UserSession::onConnected);
    connect(engine, &NGFWAuthorization::dataPlaneCompleted, this, &UserSession::onDataPlaneCompleted);
    connect(engine, &NGFWAuthorization::updateRequired, this, &UserSession::onUpdateRequired);
    if (!password) {
        // The token request goes straight out to the client, which answers through onSsoToken.
        connect(engine, &NGFWAuthorization::requestToken, this, &UserSession::requestToken);
    }
    connect(engine, &NGFWAuthorization::failed, this, &UserSession::onAuthFailed);
    // Two-factor, third-factor and statistics signals matter only to password logins and stay
    // unconnected for SSO.
    if (password) {
        connect(engine, &NGFWAuthorization::authStateChanged, this, &UserSession::onAuthStateChanged);
        connect(engine, &NGFWAuthorization::requested2FACode, this, &UserSession::onRequested2FACode);
        connect(engine, &NGFWAuthorization::processing3faCSRSent, this, &UserSession::onProcessing3faCSRSent);
        connect(engine, &NGFWAuthorization::processing3faCertSent, this, &UserSession::onProcessing3faCertSent);
        connect(engine, &NGFWAuthorization::failed2FAWaiting, this, &UserSession::failed2FAWaiting);
    }
    connect(engine, &NGFWAuthorization::waitingZTNA, this, &UserSession::onWaitingZTNA);
    connect(engine, &NGFWAuthorization::waiting2FAAndZTNA, this, &UserSession::onWaiting2FAAndZTNA);
    if (password) {
        connect(engine, &NGFWAuthorization::welcomeUrlReceived, this, &UserSession::welcomeUrlReceived);
    }
    connect(engine, &NGFWAuthorization::setRoutes, this, &UserSession::onSetRoutes);
    connect(engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), this,
            qOverload<bool>(&UserSession::onRedirectRequest));
    connect(engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), this,
            qOverload<const QUrl&>(&UserSession::onRedirectRequest));
    connect(engine, &NGFWAuthorization::deleteWireguard, this, &UserSession::onDeleteWireguard);
    connect(engine, &NGFWAuthorization::startWireguard, this, &UserSession::onStartWireguard);
    connect(engine, &NGFWAuthorization::deleteTLS, this, &UserSession::onDeleteTLS);
    connect(engine, &NGFWAuthorization::startTLS, this, &UserSession::onStartTLS);

    if (password) {
        engine->initPasswordAuthorization(m_login, m_password);
    } else {
        engine->initSSOAuthorization(m_domain);
    }
    // A refusal inside init has already dropped this engine (deferred): its probe then reaches no one.
    engine->sendHttpsRequest(hostUrl(firstHost), m_hosts.moreThanOneHost());
}

void UserSession::onConnected() {
    logger->debug("Connected to NGFW");
    setState(eState::Auth::Processing, translated(QT_TRANSLATE_NOOP("UserSession", "Authorization")));
}

void UserSession::onProcessing3faCSRSent() {
    setState(eState::Auth::ThirdFactor, translated(QT_TRANSLATE_NOOP("UserSession", "Device certificate requested")));
}

void UserSession::onProcessing3faCertSent() {
    setState(eState::Auth::ThirdFactor, translated(QT_TRANSLATE_NOOP("UserSession", "Certificate verification")));
}

void UserSession::onRequested2FACode(const std::string& message) {
    logger->trace("onRequested2FACode");
    // The state is sent before the prompt, so the client is already in Waiting2FA when it shows
    // the code request.
    setState(eState::Auth::Waiting2FA, translated(QT_TRANSLATE_NOOP("UserSession", "2FA checking")));
    Q_EMIT requested2FACode(message);
}

void UserSession::onWaitingZTNA() {
    setState(eState::Auth::WaitingZTNA, translated(QT_TRANSLATE_NOOP("UserSession", "ZTNA check in progress")));
}

void UserSession::onWaiting2FAAndZTNA() {
    setState(eState::Auth::Waiting2FAAndZTNA,
             translated(QT_TRANSLATE_NOOP("UserSession", "Waiting for 2FA and ZTNA check")));
}

void UserSession::onDataPlaneCompleted() {
    logger->debug("Data plane connection is completed");
    setState(eState::Auth::Connected, translated(QT_TRANSLATE_NOOP("UserSession", "Connection established")));
}

void UserSession::onConfirm2FA(const std::string& code) {
    logger->trace("onConfirm2FA");
    if (m_state != eState::Auth::Waiting2FA && m_state != eState::Auth::Waiting2FAAndZTNA) {
        // A code typed after the wait ended: refused, the session and the service go on. It is a faulty request
        // of the client, and a loop of them costs the log what other faulty requests cost.
        static const LogBudget::Kind codeFaults = ClientConnection::faultKind(logger->name());
        // The warning is written only while the budget allows it; the request is refused either
        // way.
        if (LogBudget::shared().take(m_logParty, codeFaults)) {
            logger->warn("Service not in require2FA mode");
        }
        return;
    }
    if (m_engine) {
        m_engine->send2FACredits(code);
    }
}

void UserSession::onSsoToken(const std::string& token) {
    logger->trace("onSsoToken");
    // A token is used only while the engine is in Processing; one arriving in any other state is
    // dropped.
    if (m_state == eState::Auth::Processing && m_engine) {
        m_engine->sendToken(token);
        return;
    }
    logger->debug("Authorization was completed before token is received");
}

void UserSession::onAuthStateChanged(const QJsonObject& object) {
    logger->trace("{} json: {}", "onAuthStateChanged", compactJson(object));
    if (object.isEmpty()) {
        return;
    }
    const QJsonValue type = object.value(QStringLiteral("message_type"));
    // An empty object or a missing or non-numeric message_type is ignored without error.
    if (!type.isDouble()) {
        return;
    }
    // The value is truncated to int: 1 or 1.7 are forwarded as statistics, while 2 throws with the
    // whole object in the message.
    if (static_cast<int>(type.toDouble()) != 1) {
        throw tavro::Exception("Undefined message type: {}", compactJson(object));
    }
    Q_EMIT wgStatisticsChanged(object);
}

void UserSession::onRedirectRequest(bool keepHost) {
    if (!m_engine) {
        return;
    }
    m_hosts.move(keepHost, [this](const std::string& host) {
        if (!m_engine) {
            return;
        }
        m_engine->sendHttpsRequest(hostUrl(host), m_hosts.moreThanOneHost());
        // The client is shown each host the session moves to, after the move's delay.
        Q_EMIT authChangedServer(host);
    });
}

void UserSession::onRedirectRequest(const QUrl& url) {
    if (!m_engine) {
        return;
    }
    if (!m_hosts.spendForRedirect()) {
        logger->warn("Too many redirects from {}", StringHelper::bounded(m_hosts.currentHost()));
        onAuthFailed(translated(QT_TRANSLATE_NOOP("UserSession", "Too many redirects")), 1000, false);
        return;
    }
    m_engine->sendHttpsRequest(url, m_hosts.moreThanOneHost());
    // The gateway named this target: the client is shown it cut, as every gateway text.
    Q_EMIT authChangedServer(StringHelper::bounded(url.toString().toLocal8Bit().toStdString()));
}

void UserSession::onAuthFailed(const std::string& message, qint64 timeout, bool permanent) {
    logger->debug("User authorization is failed: {} with timeout {}", StringHelper::bounded(message), timeout);
    // A recoverable failure with more hosts left moves to the next host instead of failing the
    // attempt.
    if (!permanent && m_hosts.moreThanOneHost() && m_engine) {
        onRedirectRequest(false);
        return;
    }
    stopUpdate();
    stopAuthorization();
    // With no retry, m_authKind is cleared, so a reconnect or a deferred attempt can never restart
    // it.
    if (permanent || timeout <= 0) {
        setState(eState::Auth::Error, message);
        m_authKind = -1;
        return;
    }
    setState(eState::Auth::Processing, QCoreApplication::translate("UserSession", "Reconnecting after the error: '%1'")
                                           .arg(QString::fromLocal8Bit(message))
                                           .toLocal8Bit()
                                           .toStdString());
    // Example: the 1000 ms timeout from too many redirects on a single host retries after about
    // one second, in Processing with the error quoted.
    m_reconnectTimer.start(static_cast<int>(timeout));
}

void UserSession::onReconnectionTimeout() {
    // The retry of the client's attempt, on a later turn: still the client's lines.
    const LogBudget::Scope scope(m_logParty);
    // Any other state means the attempt ended or was replaced before the timer fired.
    if (m_state != eState::Auth::Processing) {
        logger->debug("Ignore reconnection timeout");
        return;
    }
    switch (m_authKind) {
    case NGFWAuthorization::Password:
        doAuthRequest();
        break;
    case NGFWAuthorization::Sso:
        doSsoAuthRequest();
        break;
    case NGFWAuthorization::None:
        break;
    // Any other value, -1 included, is treated as a broken invariant and thrown.
    default:
        throw tavro::Exception("Unexpected authorization type: {}", m_authKind);
    }
}

void UserSession::onUnauthentication() {
    if (m_state == eState::Auth::Disconnected) {
        return;
    }
    logger->debug("Disconnect request from client");
    // The text is chosen before anything is stopped, because it depends on the engine, the update
    // and the timers that the following lines clear.
    const std::string text = getMessageOnUnauthRequest();
    setState(eState::Auth::Disconnected, text);
    m_pendingAttempt.stop();
    m_reconnectTimer.stop();
    m_authKind = -1;
    wipePassword();
    stopUpdate();
    stopAuthorization();
}

std::string UserSession::getMessageOnUnauthRequest() const {
    switch (m_state) {
    case eState::Auth::Connected:
        return translated(QT_TRANSLATE_NOOP("UserSession", "Disconnected"));
    case eState::Auth::Disconnected:
    case eState::Auth::Error:
        return translated(QT_TRANSLATE_NOOP("UserSession", "Already unauthorized"));
    case eState::Auth::Connecting:
    case eState::Auth::ThirdFactor:
    case eState::Auth::CreatingTunnel:
    case eState::Auth::Processing:
    case eState::Auth::Waiting2FA:
    case eState::Auth::WaitingZTNA:
    case eState::Auth::Waiting2FAAndZTNA:
        // An engine or a waiting attempt outranks an update, which outranks a pending reconnect;
        // with none of them the text is empty.
        if (m_engine || m_pendingAttempt.isActive()) {
            return translated(QT_TRANSLATE_NOOP("UserSession", "Authorization canceled"));
        }
        if (m_update) {
            return translated(QT_TRANSLATE_NOOP("UserSession", "Agent update canceled"));
        }
        if (m_reconnectTimer.isActive()) {
            return translated(QT_TRANSLATE_NOOP("UserSession", "Reconnection request canceled"));
        }
        return {};
    }
    return {};
}

void UserSession::stopAuthorization() {
    // Tunnels are released before the engine that receives their events is dropped.
    onDeleteTLS();
    onDeleteWireguard();
    logger->trace("stopAuthorization");
    m_hosts.cancelMove();
    if (m_engine) {
        NGFWAuthorization* engine = m_engine;
        // Both directions are cut, so signals of the dropped engine, queued before deleteLater
        // takes effect, reach no slot here.
        disconnect(engine, nullptr, this, nullptr);
        disconnect(this, nullptr, engine, nullptr);
        engine->deleteLater();
        m_engine = nullptr;
        // Emitted only when an engine existed, so repeated stops report one close.
        Q_EMIT sessionClosed();
    }
}

void UserSession::stopUpdate() {
    logger->trace("stopUpdate");
    if (m_update) {
        disconnect(m_update, nullptr, this, nullptr);
        m_update->deleteLater();
        m_update = nullptr;
    }
}

void UserSession::onUpdateRequired(QUrl url) {
    logger->debug("Agent update required");
    // Read before the attempt is stopped; the update URL's host is then replaced with it, so the
    // installer comes from the gateway currently in use.
    const std::string host = m_hosts.currentHost();
    stopAuthorization();
    setState(eState::Auth::Processing,
             translated(QT_TRANSLATE_NOOP("UserSession", "Agent is being updated, installer is downloading...")));
    auto* update = new UpdateManager(this);
    m_update = update;
    connect(update, &UpdateManager::completed, this, &UserSession::onUpdateCompleted);
    connect(update, &UpdateManager::failed, this, [this](const std::string& text) { onUpdateFailed(text); });
    url.setHost(QString::fromLocal8Bit(host), QUrl::DecodedMode);
    update->start(url);
}

void UserSession::onUpdateCompleted() {
    logger->debug("Update completed");
    setState(eState::Auth::Processing,
             translated(QT_TRANSLATE_NOOP("UserSession", "Agent is being updated, installer is launching...")));
}

void UserSession::onUpdateFailed(std::string_view text) {
    logger->debug("Update failed: {}", StringHelper::bounded(text));
    stopUpdate();
    // Unlike an authorization failure, no reconnect follows: the state is Error and m_authKind is
    // cleared.
    setState(eState::Auth::Error,
             fmt::format(fmt::runtime(translated(QT_TRANSLATE_NOOP("UserSession", "Agent update failed: {}"))), text));
    m_authKind = -1;
}

void UserSession::onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4) {
    logger->trace("onStartWireguard");
    if (!m_engine) {
        return;
    }
    // The client sees CreatingTunnel before the tunnel is built; a build failure is reported to
    // the engine by SessionTunnel.
    setState(eState::Auth::CreatingTunnel, translated(QT_TRANSLATE_NOOP("UserSession", "Creating a tunnel")));
    m_tunnel.startWireguard(*m_engine, config, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
}

void UserSession::onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                             uint32_t gatewayIPv4) {
    logger->trace("onStartTLS");
    if (!m_engine) {
        return;
    }
    setState(eState::Auth::CreatingTunnel, translated(QT_TRANSLATE_NOOP("UserSession", "Creating a tunnel")));
    m_tunnel.startTls(*m_engine, config, certificate, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
}

void UserSession::onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes) {
    logger->trace("onSetRoutes");
    // No engine check here: SessionTunnel applies the routes only to tunnels it holds, and with
    // none it has nothing to apply them to.
    m_tunnel.setRoutes(routes, [this] { Q_EMIT failedSetRoutes(); });
}

void UserSession::onDeleteTLS() {
    logger->trace("onDeleteTLS");
    m_tunnel.releaseTls();
}

void UserSession::onDeleteWireguard() {
    logger->trace("onDeleteWireguard");
    m_tunnel.releaseWireguard();
}
