/*
 * Runs the terminal server's authorization with the gateway. startTerminalAuthorization creates an
 * NGFWAuthorization engine for the configured server, wires its signals to this session's slots
 * and sends the first HTTPS probe. When the engine reports the data plane complete, the session
 * puts the connection tables into terminal mode, wires the per-user result signals and asks
 * LogonTracker to authorize each logged-in session. From then on, logon and logoff slots send
 * per-user requests, and their results add or remove each user's virtual address by session id. A
 * failure goes through failAttempt, which drops users, engine and tunnel and arms the single-shot
 * restart timer that emits restartTerminalSession.
 */
#include "Sessions/TerminalSession.h"

#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "StringHelper.h"
#include "Terminal/TerminalTablesManager.h"
#include "UpdateManager.h"
#include "Windows/LogonTracker.h"
#include "Windows/WinApiHelpers.h"

#include <QCoreApplication>

TAVRO_UNIT_LOGGER(logger);

namespace Terminal {

namespace {

// Its callers mark their texts with QT_TRANSLATE_NOOP: lupdate sees no literal here.
std::string translated(const char* text) {
    // The context must be the one the callers give QT_TRANSLATE_NOOP; with any other context Qt
    // finds no entry and returns the source text unchanged.
    return QCoreApplication::translate("Terminal::TerminalSession", text).toLocal8Bit().toStdString();
}

} // namespace

TerminalSession::TerminalSession(GatewayTimings timings)
    : m_timings(timings), m_hosts(timings.hostMoveDelay, this), m_tunnel(timings.notifierTick) {
    logger->debug("Creating terminal session");
    // Single-shot, so each failure asks for one restart after terminalRestart and no more until
    // the timer is started again.
    m_restartTimer.setSingleShot(true);
    m_restartTimer.setInterval(timings.terminalRestart);
    connect(&m_restartTimer, &QTimer::timeout, this, [this] {
        // The restart request is logged against the gateway's budget, not the caller's, since it
        // fires on a later event-loop turn.
        const LogBudget::Scope scope(m_logParty);
        Q_EMIT restartTerminalSession();
    });
    // Connected once for the session's whole life, not per attempt, so logons are recorded in
    // m_users even while no engine exists.
    LogonTracker* tracker = LogonTracker::getInstance();
    connect(tracker, &LogonTracker::userLoggedIn, this, &TerminalSession::onUserLoggedIn);
    connect(tracker, &LogonTracker::userLoggedOut, this, &TerminalSession::onUserLoggedOut);
}

TerminalSession::~TerminalSession() {
    logger->trace("~TerminalSession");
    // Runs before ~QObject deletes the child engine, so the tunnel whose events are wired to the
    // engine goes first.
    m_tunnel.releaseAll();
}

void TerminalSession::setState(eState::Auth state, std::string_view text) {
    logger->trace("setState");
    // Stored before the emit, so a slot that calls getState() inside stateChanged already sees the
    // new state.
    m_state = state;
    Q_EMIT stateChanged(state, std::string(text));
}

bool TerminalSession::canSendUserRequests() const {
    // QPointer becomes null once the engine is deleted, so a dropped engine never receives a user
    // request even before m_state changes.
    return m_engine && m_state == eState::Auth::Connected;
}

void TerminalSession::startTerminalAuthorization(const CustomConfig::ProfileTerminalData& data) {
    logger->debug("Starting terminal authorization");
    // A restart still pending from an earlier failure would otherwise fire in the middle of this
    // attempt.
    m_restartTimer.stop();
    setState(eState::Auth::Processing, {});
    m_server = data.server();
    // The party is fixed from the configured server here; redirect targets reached later in the
    // attempt keep logging under it.
    m_logParty = LogBudget::gatewayParty(m_server);
    const LogBudget::Scope scope(m_logParty);
    const std::string firstHost = m_hosts.startAttempt(m_server);
    // A multi-host server is refused before any engine exists, so failAttempt only records the
    // error, clears users and arms the restart.
    if (m_hosts.moreThanOneHost()) {
        // Never the end of the service: the configuration may be mended, and the next try comes by itself.
        failAttempt(translated(QT_TRANSLATE_NOOP("Terminal::TerminalSession",
                                                 "The terminal server does not support multi-host configuration")));
        return;
    }

    // Parented to this session, so it is deleted with it if stopAuthorization has not already
    // dropped it.
    auto* engine = new NGFWAuthorization(this, m_timings);
    m_engine = engine;
    engine->setOwnerParty(m_logParty);
    // The tunnel's route-refusal callbacks emit failedSetRoutes, which reaches the engine through
    // this connection.
    connect(this, &TerminalSession::failedSetRoutes, engine, &NGFWAuthorization::onFailedSetRoutes);
    connect(engine, &NGFWAuthorization::dataPlaneCompleted, this, &TerminalSession::onAuthCompleted);
    connect(engine, &NGFWAuthorization::failed, this, &TerminalSession::onAuthFailed);
    connect(engine, &NGFWAuthorization::updateRequired, this, &TerminalSession::onUpdateRequired);
    connect(engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), this,
            qOverload<bool>(&TerminalSession::onRedirectRequest));
    connect(engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), this,
            qOverload<const QUrl&>(&TerminalSession::onRedirectRequest));
    connect(engine, &NGFWAuthorization::startWireguard, this, &TerminalSession::onStartWireguard);
    connect(engine, &NGFWAuthorization::deleteWireguard, this, &TerminalSession::onDeleteWireguard);
    connect(engine, &NGFWAuthorization::startTLS, this, &TerminalSession::onStartTLS);
    connect(engine, &NGFWAuthorization::deleteTLS, this, &TerminalSession::onDeleteTLS);
    connect(engine, &NGFWAuthorization::setRoutes, this, &TerminalSession::onSetRoutes);

    engine->initTerminalAuthorization();
    // A refusal inside init has already dropped this engine (deferred): its probe then reaches no one.
    engine->sendHttpsRequest(QUrl::fromUserInput(QString::fromLocal8Bit(firstHost)), false);
}

void TerminalSession::onAuthCompleted() {
    logger->debug("Terminal authorization completed");
    setState(eState::Auth::Connected, {});
    if (m_engine) {
        // The per-user result signals are wired only after server authorization; UniqueConnection
        // keeps a repeated completion from delivering each result twice.
        connect(m_engine, &NGFWAuthorization::terminalUserAuthCompleted, this,
                &TerminalSession::onTerminalUserAuthCompleted, Qt::UniqueConnection);
        connect(m_engine, &NGFWAuthorization::terminalUserAuthFailed, this, &TerminalSession::onTerminalUserAuthFailed,
                Qt::UniqueConnection);
        connect(m_engine, &NGFWAuthorization::terminalUserUnauthCompleted, this,
                &TerminalSession::onTerminalUserUnauthCompleted, Qt::UniqueConnection);
        connect(m_engine, &NGFWAuthorization::terminalUserUnauthFailed, this,
                &TerminalSession::onTerminalUserUnauthFailed, Qt::UniqueConnection);
    }
    // Switched on before the users are authorized, so the tables are in terminal mode when the
    // first virtual address arrives.
    TerminalTablesManager::getInstance().setIsTerminalMode(true);
    authorizeConnectedUsers();
}

void TerminalSession::authorizeConnectedUsers() {
    logger->debug("Authorizing connected users");
    LogonTracker* tracker = LogonTracker::getInstance();
    for (const auto& logon : tracker->getLoggedInUsers()) {
        tracker->authorizeUserBySessionId(logon.sessionId);
    }
}

void TerminalSession::unauthorizeConnectedUsers() {
    logger->debug("Unauthorizing connected users");
    for (const auto& [sid, info] : m_users) {
        logger->debug("Removed virtual ip for session {}", info.sessionId);
    }
    // Only local state is cleared: the whole table and the map at once, with no unauthorization
    // request sent to the gateway for any user.
    TerminalTablesManager::getInstance().clearTable();
    m_users.clear();
}

void TerminalSession::onUserLoggedIn(unsigned long sessionId) {
    const LogBudget::Scope scope(m_logParty);
    logger->trace("{} sessionId: {}", "onUserLoggedIn", sessionId);
    std::string userName;
    std::string sid;
    std::string domainName;
    try {
        // Any failure to resolve user, SID or domain FQDN is thrown as tavro::Exception and
        // handled in one place below.
        auto [user, domain] = WinApiHelpers::GetSessionUserNameAndDomain(sessionId);
        if (user.empty()) {
            throw tavro::Exception("Logged in user name is empty");
        }
        sid = WinApiHelpers::GetUserSID(user, domain);
        domainName = WinApiHelpers::GetDomainFQDN(domain);
        userName = std::move(user);
    } catch (const tavro::Exception& e) {
        // One user's account that cannot be resolved never stops the others; the next completion tries again.
        logger->warn("Unable to authorize the user of session {}: {}", sessionId, e.what());
        return;
    }
    // try_emplace keeps an existing entry: if the same SID logs on in session 3 and then in
    // session 5, the map still holds session 3, and the virtual address is tied to session 3.
    m_users.try_emplace(sid, AuthorizationInfo{userName, sessionId});
    // The entry is recorded even when no request can be sent yet, so a later server authorization
    // can find these users.
    if (canSendUserRequests()) {
        m_engine->sendAuthTerminalUserRequest(m_server, userName, domainName, sid);
    }
}

void TerminalSession::onUserLoggedOut(const std::string& userName, const std::string& userDomain) {
    const LogBudget::Scope scope(m_logParty);
    logger->trace("{} userName: {}; userDomain: {}", "onUserLoggedOut", userName, userDomain);
    std::string sid;
    std::string domainName;
    try {
        if (userName.empty()) {
            throw tavro::Exception("Logged out user name should not be empty");
        }
        sid = WinApiHelpers::GetUserSID(userName, userDomain);
        domainName = WinApiHelpers::GetDomainFQDN(userDomain);
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to unauthorize the user {}: {}", userName, e.what());
        return;
    }
    // The map entry is not touched here; it goes only when the gateway answers the
    // unauthorization.
    if (canSendUserRequests()) {
        m_engine->sendUnauthTerminalUserRequest(m_server, userName, domainName, sid);
    }
}

void TerminalSession::onTerminalUserAuthCompleted(const std::string& sid, const std::string& virtualIPv4) {
    logger->trace("{} userId: {}; virtualIP: {}", "onTerminalUserAuthCompleted", sid,
                  StringHelper::bounded(virtualIPv4));
    const auto found = m_users.find(sid);
    // An unknown SID is ignored, for example a result arriving after unauthorizeConnectedUsers
    // cleared the map.
    if (found == m_users.end()) {
        return;
    }
    uint32_t address = 0;
    try {
        address = StringHelper::strToIPv4(virtualIPv4);
    } catch (const tavro::Exception& e) {
        // The entry stays, so that the logoff still unauthorizes the user.
        logger->warn("The virtual address \"{}\" of user {} is not IPv4: {}", StringHelper::bounded(virtualIPv4), sid,
                     e.what());
        return;
    }
    logger->debug("Added virtual ip {} for session {}", virtualIPv4, found->second.sessionId);
    // The table is keyed by the Windows session id, not by SID.
    TerminalTablesManager::getInstance().addVirtualIP(found->second.sessionId, address);
}

void TerminalSession::onTerminalUserAuthFailed(const std::string& sid) {
    const auto found = m_users.find(sid);
    if (found == m_users.end()) {
        logger->warn("Unable to find user with id {} during failed authorization", sid);
        return;
    }
    logger->warn("Failed to authorize user: {}", found->second.userName);
    // Dropping the entry means a later result for this SID is logged as unknown.
    m_users.erase(found);
}

void TerminalSession::onTerminalUserUnauthCompleted(const std::string& sid) {
    const auto found = m_users.find(sid);
    if (found == m_users.end()) {
        logger->warn("Unable to find user with id {} during unauthorization", sid);
        return;
    }
    logger->debug("Removed virtual ip for session {}", found->second.sessionId);
    logger->info("User {} deauthorized, RDP session preserved.", sid);
    TerminalTablesManager::getInstance().removeVirtualIP(found->second.sessionId);
    m_users.erase(found);
}

void TerminalSession::onTerminalUserUnauthFailed(const std::string& sid) {
    const auto found = m_users.find(sid);
    if (found == m_users.end()) {
        logger->warn("Unable to find user with id {} during failed unauthorization", sid);
        return;
    }
    logger->warn("Failed to unauthorize user: {}", found->second.userName);
    m_users.erase(found);
}

// Neither the gateway's timeout nor the permanent flag changes anything here: each failure waits
// the fixed terminalRestart interval.
void TerminalSession::onAuthFailed(const std::string& message, qint64 timeout, bool /*permanent*/) {
    logger->warn("Terminal authorization is failed: {} with timeout {}", message, timeout);
    failAttempt(message);
}

void TerminalSession::failAttempt(const std::string& message) {
    // Listeners see Error with the message first, then Disconnected from stopAuthorization, so the
    // error text is reported before the reset.
    setState(eState::Auth::Error, message);
    unauthorizeConnectedUsers();
    stopAuthorization();
    // Started last, after the engine is dropped, so the restart can never overlap the failed
    // attempt.
    m_restartTimer.start();
}

void TerminalSession::stopAuthorization() {
    logger->debug("Stopping terminal authorization");
    // Tunnels go before the engine whose signals drive them.
    m_tunnel.releaseAll();
    m_hosts.cancelMove();
    if (m_engine) {
        NGFWAuthorization* engine = m_engine;
        // Both directions are cut, so until deleteLater takes effect the engine's queued signals
        // reach no slot here and failedSetRoutes reaches no dropped engine.
        disconnect(engine, nullptr, this, nullptr);
        disconnect(this, nullptr, engine, nullptr);
        engine->deleteLater();
        m_engine = nullptr;
    }
    setState(eState::Auth::Disconnected, {});
}

void TerminalSession::onRedirectRequest(bool keepHost) {
    if (!m_engine) {
        return;
    }
    // The callback may run after the engine is dropped, hence the check inside it;
    // stopAuthorization cancels a pending move.
    m_hosts.move(keepHost, [this](const std::string& host) {
        if (m_engine) {
            m_engine->sendHttpsRequest(QUrl::fromUserInput(QString::fromLocal8Bit(host)), false);
        }
    });
}

void TerminalSession::onRedirectRequest(const QUrl& url) {
    if (!m_engine) {
        return;
    }
    if (!m_hosts.spendForRedirect()) {
        logger->warn("Too many redirects from {}", m_hosts.currentHost());
        // The 1000 ms timeout is only logged by onAuthFailed; the restart still waits the restart
        // timer's interval.
        onAuthFailed(translated(QT_TRANSLATE_NOOP("Terminal::TerminalSession", "Too many redirects")), 1000, false);
        return;
    }
    m_engine->sendHttpsRequest(url, false);
}

void TerminalSession::onUpdateRequired(QUrl url) {
    logger->info("Update required with url {}", StringHelper::bounded(url.toString().toStdString()));
    // The host is read before the attempt is stopped and then written into the update URL, so the
    // installer is fetched from the gateway the session last spoke to.
    const std::string host = m_hosts.currentHost();
    stopAuthorization();
    setState(eState::Auth::Processing,
             translated(QT_TRANSLATE_NOOP("Terminal::TerminalSession", "Agent update required")));
    auto* update = new UpdateManager(this);
    m_update = update;
    connect(update, &UpdateManager::completed, this, &TerminalSession::onUpdateCompleted);
    // The lambda adapts the std::string of the signal to the string_view parameter of the slot.
    connect(update, &UpdateManager::failed, this, [this](const std::string& text) { onUpdateFailed(text); });
    url.setHost(QString::fromLocal8Bit(host), QUrl::DecodedMode);
    update->start(url);
}

void TerminalSession::onUpdateCompleted() {
    logger->info("Update completed");
    // The state stays Processing and nothing is restarted here.
    setState(eState::Auth::Processing, translated(QT_TRANSLATE_NOOP("Terminal::TerminalSession", "Update completed")));
}

void TerminalSession::onUpdateFailed(std::string_view text) {
    logger->warn("Update failed: message: {}", text);
    // Dropped before the state changes, so no further signal of the failed updater reaches this
    // session.
    stopUpdate();
    setState(eState::Auth::Processing, text);
    // The next attempt comes through the restart timer: a gateway that keeps ordering a broken update is not
    // asked again without a pause.
    m_restartTimer.start();
}

void TerminalSession::stopUpdate() {
    logger->debug("Update stopping");
    if (m_update) {
        disconnect(m_update, nullptr, this, nullptr);
        m_update->deleteLater();
        m_update = nullptr;
    }
}

void TerminalSession::onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4) {
    logger->trace("onStartWireguard");
    // Ignored once the engine is gone, since the tunnel would report to it.
    if (m_engine) {
        m_tunnel.startWireguard(*m_engine, config, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
    }
}

void TerminalSession::onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                                 uint32_t gatewayIPv4) {
    logger->trace("onStartTLS");
    if (m_engine) {
        m_tunnel.startTls(*m_engine, config, certificate, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
    }
}

void TerminalSession::onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes) {
    logger->trace("onSetRoutes");
    // Unlike tunnel start, this runs without an engine too; SessionTunnel applies the routes only
    // to the tunnels it holds.
    m_tunnel.setRoutes(routes, [this] { Q_EMIT failedSetRoutes(); });
}

void TerminalSession::onDeleteTLS() {
    logger->trace("onDeleteTLS");
    m_tunnel.releaseTls();
}

void TerminalSession::onDeleteWireguard() {
    logger->trace("onDeleteWireguard");
    m_tunnel.releaseWireguard();
}

} // namespace Terminal
