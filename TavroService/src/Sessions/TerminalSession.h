#pragma once

#include "CustomConfig/ProfileTerminalData.h"
#include "GatewayTimings.h"
#include "Ipc/States.h"
#include "Sessions/AttemptHosts.h"
#include "Sessions/SessionTunnel.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class NGFWAuthorization;
class UpdateManager;

namespace Terminal {

// The terminal server's session, owned by the service object in terminal-server mode: authorizes the server
// with the gateway, then each user who logs on to one of its sessions, and enters each user's virtual address
// into the terminal connection tables. Starts over after a failure. Event-loop thread only.
class TerminalSession : public QObject {
    Q_OBJECT
public:
    struct AuthorizationInfo {
        std::string userName;
        unsigned long sessionId = 0;
    };

    explicit TerminalSession(GatewayTimings timings = GatewayTimings::forService());
    ~TerminalSession() override;

    void startTerminalAuthorization(const CustomConfig::ProfileTerminalData& data);
    void stopAuthorization();
    void authorizeConnectedUsers();
    void unauthorizeConnectedUsers();

    eState::Auth getState() const { return m_state; }
    // The users asked for and not yet withdrawn, by SID.
    const std::unordered_map<std::string, AuthorizationInfo>& users() const { return m_users; }

Q_SIGNALS:
    void stateChanged(eState::Auth state, const std::string& text);
    void updateFailed();
    void restartTerminalSession();
    void failedSetRoutes();

public Q_SLOTS:
    void onAuthCompleted();
    void onAuthFailed(const std::string& message, qint64 timeout, bool permanent);
    void onUpdateRequired(QUrl url);
    void onUpdateCompleted();
    void onUpdateFailed(std::string_view text);
    void stopUpdate();
    void onRedirectRequest(bool keepHost);
    void onRedirectRequest(const QUrl& url);
    void onUserLoggedIn(unsigned long sessionId);
    void onUserLoggedOut(const std::string& userName, const std::string& userDomain);
    void onTerminalUserAuthCompleted(const std::string& sid, const std::string& virtualIPv4);
    void onTerminalUserAuthFailed(const std::string& sid);
    void onTerminalUserUnauthCompleted(const std::string& sid);
    void onTerminalUserUnauthFailed(const std::string& sid);
    void onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes);
    void onDeleteTLS();
    void onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                    uint32_t gatewayIPv4);
    void onDeleteWireguard();
    void onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4);

private:
    void setState(eState::Auth state, std::string_view text);
    // Ends the attempt with an error and starts the restart timer.
    void failAttempt(const std::string& message);
    // The engine may carry per-user requests: the server is authorized and the data plane complete.
    bool canSendUserRequests() const;

    std::unordered_map<std::string, AuthorizationInfo> m_users;
    std::string m_server;
    QPointer<NGFWAuthorization> m_engine;
    QPointer<UpdateManager> m_update;
    eState::Auth m_state = eState::Auth::Disconnected;
    QTimer m_restartTimer;
    GatewayTimings m_timings;
    AttemptHosts m_hosts;
    SessionTunnel m_tunnel;
    // The configured gateway's log party, fixed for each attempt's engine (a redirect target the gateway names
    // starts no budget of its own); the session's timer and its logon slots write in it too.
    std::string m_logParty;
};

} // namespace Terminal
