#pragma once

#include "GatewayTimings.h"
#include "Ipc/States.h"
#include "Sessions/AttemptHosts.h"
#include "Sessions/DeviceVpnTimer.h"
#include "Sessions/SessionTunnel.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NGFWAuthorization;
class UpdateManager;

// The device VPN's session: authorizes the computer with its device certificate while no user session runs,
// and retries failures with a doubling delay. Owned by the service object for its whole life; event-loop thread
// only.
class DeviceSession : public QObject {
    Q_OBJECT
public:
    explicit DeviceSession(QObject* parent = nullptr, GatewayTimings timings = GatewayTimings::forService());
    ~DeviceSession() override;

    void startAuthorization(bool refresh);
    void stopAuthorization(bool userStopSession);
    bool isDeviceVpnEnabled() const;
    void resetPermanentLogged();

    eState::DeviceVpn getState() const { return m_state; }
    // The retry timer, for the service's tests of its pacing.
    const DeviceVpnTimer& retryTimer() const { return m_retryTimer; }

Q_SIGNALS:
    void stateChanged(eState::DeviceVpn state, const std::string& text);
    void authChangedServer(std::string_view host);
    void startDeviceSession();
    void failedSetRoutes();

public Q_SLOTS:
    void updateState();
    void delayedStartDeviceSession();
    void onAuthCompleted();
    void onAuthFailed(const std::string& message, qint64 timeout, bool permanent);
    void onUpdateRequired(QUrl url);
    void onUpdateCompleted();
    void onUpdateFailed(std::string_view text);
    void onWaitingZTNA();
    void onZtnaCheckCompleted();
    void onRedirectRequest(bool keepHost);
    void onRedirectRequest(const QUrl& url);
    void stopUpdate();
    void setState(eState::DeviceVpn state, std::string_view text = {});
    void onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes);
    void onDeleteTLS();
    void onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                    uint32_t gatewayIPv4);
    void onDeleteWireguard();
    void onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4);

private:
    // The attempt itself; `startAuthorization` guards it against a running one.
    void runAttempt(bool refresh);

    GatewayTimings m_timings;
    eState::DeviceVpn m_state = eState::DeviceVpn::Unauthorized;
    QPointer<UpdateManager> m_update;
    QPointer<NGFWAuthorization> m_engine;
    bool m_permanentLogged = false;
    // The pending retry follows a failed update, whose Processing report must not block it.
    bool m_retryAfterUpdate = false;
    DeviceVpnTimer m_retryTimer;
    QTimer m_startTimer;
    AttemptHosts m_hosts;
    SessionTunnel m_tunnel;
    // The configured gateway's log party, fixed for each attempt's engine: a redirect target or a rotation host the
    // gateway names starts no budget of its own. The retry timer's turns are that gateway's too.
    std::string m_logParty;
};
