/*
 * Drives the device VPN's authorization: each attempt loads the certificate profile, resolves the
 * gateway hosts and creates a fresh authorization engine whose signals are wired back to the slots
 * here. Failures on a multi-host gateway rotate to the next host. Other failures report Error,
 * tear the engine down and start the doubling retry timer. An update order hands the work to an
 * update manager, and a failed update arms one retry that skips the running-attempt guard. Tunnels
 * are created and released through the tunnel helper, always tied to the current engine.
 */
#include "Sessions/DeviceSession.h"

#include "CertProfileInfo.h"
#include "LogBudget.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "StringHelper.h"
#include "UpdateManager.h"

#include <QCoreApplication>

TAVRO_UNIT_LOGGER(logger);

namespace {

// Its callers mark their texts with QT_TRANSLATE_NOOP: lupdate sees no literal here.
std::string translated(const char* text) {
    // The translation comes back as a `QString`, and the local 8-bit encoding is what the state
    // texts carry as `std::string`.
    return QCoreApplication::translate("DeviceSession", text).toLocal8Bit().toStdString();
}

} // namespace

DeviceSession::DeviceSession(QObject* parent, GatewayTimings timings)
    : QObject(parent), m_timings(timings), m_retryTimer(this, timings.deviceRetryFirst, timings.deviceRetryMax),
      m_hosts(timings.hostMoveDelay, this), m_tunnel(timings.notifierTick) {
    logger->trace("DeviceSession");
    // The timer's own interval update was connected first and runs before this.
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        const LogBudget::Scope scope(m_logParty);
        if (m_retryAfterUpdate) {
            m_retryAfterUpdate = false;
            if (!m_engine && !m_update && m_state == eState::DeviceVpn::Processing) {
                runAttempt(false);
                return;
            }
        }
        // Every other retry goes through the guard, which passes because a failure ends in
        // Unauthorized.
        startAuthorization(false);
    });
    // This delay is armed by `delayedStartDeviceSession`, and its timeout only re-emits
    // `startDeviceSession` for whoever listens.
    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(timings.deviceStartDelay);
    connect(&m_startTimer, &QTimer::timeout, this, &DeviceSession::startDeviceSession);
}

DeviceSession::~DeviceSession() {
    logger->trace("~DeviceSession");
    // Tunnels are released before the members are destroyed, while the engine they report to may
    // still exist.
    m_tunnel.releaseAll();
}

bool DeviceSession::isDeviceVpnEnabled() const {
    // The profile is read fresh on every call, so a change to it shows without a restart.
    CertProfileInfo info;
    info.load();
    return info.isEnabled();
}

void DeviceSession::resetPermanentLogged() {
    logger->trace("resetPermanentLogged");
    m_permanentLogged = false;
}

void DeviceSession::startAuthorization(bool refresh) {
    logger->trace("Starting DeviceVPN authorization with refresh={}", refresh);
    // Processing also covers the ZTNA wait and the update phases, so a new request during an
    // update is refused too.
    if (m_state == eState::DeviceVpn::Authorized || m_state == eState::DeviceVpn::Processing) {
        logger->debug("DeviceVPN authorization is already started, ignore new request");
        return;
    }
    runAttempt(refresh);
}

void DeviceSession::runAttempt(bool refresh) {
    CertProfileInfo settings;
    settings.load();
    if (!settings.isEnabled()) {
        logger->debug("DeviceVPN is disabled in config");
        return;
    }
    // A start while an older attempt has not reached a state of its own replaces that attempt.
    if (m_engine) {
        m_tunnel.releaseAll();
        disconnect(m_engine, nullptr, this, nullptr);
        disconnect(this, nullptr, m_engine, nullptr);
        m_engine->deleteLater();
        m_engine = nullptr;
    }
    // The party is fixed from the configured address. The scope makes the host discovery below log
    // under it.
    m_logParty = LogBudget::gatewayParty(settings.getHost());
    const LogBudget::Scope scope(m_logParty);
    const std::string firstHost = m_hosts.startAttempt(settings.getHost());

    // The engine is parented to this session, so it is also freed with the session if no deferred
    // delete has run yet.
    auto* engine = new NGFWAuthorization(this, m_timings);
    m_engine = engine;
    engine->setOwnerParty(m_logParty);
    connect(this, &DeviceSession::failedSetRoutes, engine, &NGFWAuthorization::onFailedSetRoutes);
    connect(engine, &NGFWAuthorization::dataPlaneCompleted, this, &DeviceSession::onAuthCompleted);
    connect(engine, &NGFWAuthorization::updateRequired, this, &DeviceSession::onUpdateRequired);
    connect(engine, &NGFWAuthorization::failed, this, &DeviceSession::onAuthFailed);
    connect(engine, &NGFWAuthorization::waitingZTNA, this, &DeviceSession::onWaitingZTNA);
    connect(engine, &NGFWAuthorization::ztnaCheckCompleted, this, &DeviceSession::onZtnaCheckCompleted);
    connect(engine, &NGFWAuthorization::setRoutes, this, &DeviceSession::onSetRoutes);
    connect(engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), this,
            qOverload<bool>(&DeviceSession::onRedirectRequest));
    connect(engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), this,
            qOverload<const QUrl&>(&DeviceSession::onRedirectRequest));
    connect(engine, &NGFWAuthorization::deleteWireguard, this, &DeviceSession::onDeleteWireguard);
    connect(engine, &NGFWAuthorization::startWireguard, this, &DeviceSession::onStartWireguard);
    connect(engine, &NGFWAuthorization::deleteTLS, this, &DeviceSession::onDeleteTLS);
    connect(engine, &NGFWAuthorization::startTLS, this, &DeviceSession::onStartTLS);

    // A refresh lets the next permanent failure be logged at warning level again.
    if (refresh) {
        resetPermanentLogged();
    }
    engine->initDeviceVpnAuthorization();
    // A refusal inside init has already dropped this engine (deferred): its probe then reaches no one.
    engine->sendHttpsRequest(QUrl::fromUserInput(QString::fromLocal8Bit(firstHost)), m_hosts.moreThanOneHost());
}

void DeviceSession::stopAuthorization(bool userStopSession) {
    logger->debug("Stopping DeviceVPN authorization with userStopSession={}", userStopSession);
    // Tunnels go first, while the engine they were tied to is still known.
    onDeleteTLS();
    onDeleteWireguard();
    // A paused host move would otherwise probe after the stop; the probe lambda also checks for a
    // null engine.
    m_hosts.cancelMove();
    if (m_engine) {
        NGFWAuthorization* engine = m_engine;
        disconnect(engine, nullptr, this, nullptr);
        disconnect(this, nullptr, engine, nullptr);
        engine->deleteLater();
        m_engine = nullptr;
    }
    // A stop the user asked for also ends the retry cycle and resets its delay to the first value.
    // Internal stops leave a started timer running.
    if (userStopSession) {
        m_retryTimer.stop();
        m_retryAfterUpdate = false;
    }
    setState(eState::DeviceVpn::Unauthorized);
}

void DeviceSession::setState(eState::DeviceVpn state, std::string_view text) {
    m_state = state;
    // Every change is emitted, even one to the same state; `updateState` relies on this to re-send
    // the current state.
    Q_EMIT stateChanged(state, std::string(text));
}

void DeviceSession::updateState() {
    logger->trace("updateState");
    setState(m_state);
}

void DeviceSession::delayedStartDeviceSession() {
    if (!m_startTimer.isActive()) {
        m_startTimer.start();
    }
}

void DeviceSession::onWaitingZTNA() {
    logger->trace("onWaitingZTNA");
    setState(eState::DeviceVpn::Processing, translated(QT_TRANSLATE_NOOP("DeviceSession", "ZTNA check in progress")));
}

void DeviceSession::onZtnaCheckCompleted() {
    logger->trace("onZtnaCheckCompleted");
    setState(eState::DeviceVpn::Authorized);
}

void DeviceSession::onAuthCompleted() {
    logger->trace("onAuthCompleted");
    setState(eState::DeviceVpn::Authorized);
    m_retryTimer.stop();
}

void DeviceSession::onAuthFailed(const std::string& message, qint64 /*timeout*/, bool permanent) {
    logger->trace("onAuthFailed");
    // A transient failure on a gateway with several hosts moves to the next host inside the same
    // attempt, with no Error report.
    if (!permanent && m_hosts.moreThanOneHost() && m_engine) {
        onRedirectRequest(false);
        return;
    }
    // A permanent failure is logged once until a refresh attempt resets the flag, so repeated
    // retries do not flood the log.
    if (permanent && !m_permanentLogged) {
        logger->warn("DeviceVPN authorization failed: {}", message);
        m_permanentLogged = true;
    }
    setState(eState::DeviceVpn::Error, message);
    // The Error report is followed by Unauthorized from `stopAuthorization`, which lets the retry
    // timer's `startAuthorization` pass its guard.
    stopAuthorization(false);
    m_retryTimer.start();
}

void DeviceSession::onRedirectRequest(bool keepHost) {
    if (!m_engine) {
        return;
    }
    // The probe may run only after the move pause, when the engine may already be gone, so it
    // checks the engine again.
    m_hosts.move(keepHost, [this](const std::string& host) {
        if (!m_engine) {
            return;
        }
        m_engine->sendHttpsRequest(QUrl::fromUserInput(QString::fromLocal8Bit(host)), m_hosts.moreThanOneHost());
        Q_EMIT authChangedServer(host);
    });
}

void DeviceSession::onRedirectRequest(const QUrl& url) {
    if (!m_engine) {
        return;
    }
    // Each redirect spends one use of the current host's budget. The failure reported after that
    // is not permanent, so with several hosts it rotates on, and with one host it ends in Error
    // and a retry.
    if (!m_hosts.spendForRedirect()) {
        logger->warn("Too many redirects from {}", m_hosts.currentHost());
        onAuthFailed(translated(QT_TRANSLATE_NOOP("DeviceSession", "Too many redirects")), 1000, false);
        return;
    }
    m_engine->sendHttpsRequest(url, m_hosts.moreThanOneHost());
    // The gateway named this target: the client is shown it cut, as every gateway text.
    Q_EMIT authChangedServer(StringHelper::bounded(url.toString().toLocal8Bit().toStdString()));
}

void DeviceSession::onUpdateRequired(QUrl url) {
    logger->trace("onUpdateRequired");
    // The host is read before the stop, and the update URL is pointed at the gateway host in use,
    // whatever host the gateway put in the URL.
    const std::string host = m_hosts.currentHost();
    stopAuthorization(false);
    setState(eState::DeviceVpn::Processing, translated(QT_TRANSLATE_NOOP("DeviceSession", "Agent update required")));
    auto* update = new UpdateManager(this);
    m_update = update;
    connect(update, &UpdateManager::completed, this, &DeviceSession::onUpdateCompleted);
    connect(update, &UpdateManager::failed, this, [this](const std::string& text) { onUpdateFailed(text); });
    url.setHost(QString::fromLocal8Bit(host), QUrl::DecodedMode);
    update->start(url);
}

void DeviceSession::onUpdateCompleted() {
    logger->trace("onUpdateCompleted");
    setState(eState::DeviceVpn::Processing, translated(QT_TRANSLATE_NOOP("DeviceSession", "Update completed")));
}

void DeviceSession::onUpdateFailed(std::string_view text) {
    logger->trace("onUpdateFailed");
    // Dropping the manager lets the retry timer's update path see no update running.
    stopUpdate();
    setState(eState::DeviceVpn::Processing, text);
    // The next attempt waits for the retry timer, so a gateway that keeps ordering a broken update is not
    // asked again and again without a pause.
    m_retryAfterUpdate = true;
    m_retryTimer.start();
}

void DeviceSession::stopUpdate() {
    logger->trace("stopUpdate");
    if (m_update) {
        // Disconnecting first keeps a late report from the manager being deleted from reaching
        // this session.
        disconnect(m_update, nullptr, this, nullptr);
        m_update->deleteLater();
        m_update = nullptr;
    }
}

void DeviceSession::onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4) {
    logger->trace("onStartWireguard");
    // A tunnel is only built for a live engine, because the tunnel reports straight to it.
    if (m_engine) {
        m_tunnel.startWireguard(*m_engine, config, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
    }
}

void DeviceSession::onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                               uint32_t gatewayIPv4) {
    logger->trace("onStartTLS");
    if (m_engine) {
        m_tunnel.startTls(*m_engine, config, certificate, key, gatewayIPv4, [this] { Q_EMIT failedSetRoutes(); });
    }
}

void DeviceSession::onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes) {
    logger->trace("onSetRoutes");
    // Routes are applied to whichever tunnels exist; each tunnel that refuses them fires the
    // refusal once.
    m_tunnel.setRoutes(routes, [this] { Q_EMIT failedSetRoutes(); });
}

void DeviceSession::onDeleteTLS() {
    logger->trace("onDeleteTLS");
    // Releasing disconnects the TLS tunnel first, so its teardown is not reported to the engine as
    // a failure.
    m_tunnel.releaseTls();
}

void DeviceSession::onDeleteWireguard() {
    logger->trace("onDeleteWireguard");
    m_tunnel.releaseWireguard();
}
