#pragma once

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
#include <utility>
#include <vector>

class ClientConnection;
class NGFWAuthorization;
class UpdateManager;

// The gateway session of the user whose client is connected. Created for each accepted client and deleted when
// that client goes; its constructor greets the client (the default gateway address and the first state). One
// engine per attempt; the session alone decides about new attempts. Event-loop thread only.
class UserSession : public QObject {
    Q_OBJECT
public:
    explicit UserSession(ClientConnection& connection, QObject* parent = nullptr,
                         GatewayTimings timings = GatewayTimings::forService());
    ~UserSession() override;

    eState::Auth getState() const { return m_state; }
    // An engine exists (an attempt runs or has just been dropped).
    bool holdsEngine() const { return !m_engine.isNull(); }

Q_SIGNALS:
    void sessionStarting();
    void sessionClosed();
    void ngfwAddressLoaded(std::string_view host);
    void updateClientState(eState::Auth state, const std::string& text);
    void requestToken(const std::string& domain, const std::string& accessToken);
    void authChangedServer(std::string_view host);
    void wgStatisticsChanged(const QJsonObject& statistics);
    void requested2FACode(const std::string& message);
    void failed2FAWaiting();
    void welcomeUrlReceived(const std::string& url);
    void failedSetRoutes();

public Q_SLOTS:
    void onConnected();
    void onAuthRequest(std::string_view host, std::string_view login, std::string_view password);
    void onSsoAuthRequest(std::string_view host, std::string_view domain);
    void onSsoToken(const std::string& token);
    void onConfirm2FA(const std::string& code);
    void onUnauthentication();
    void onAuthStateChanged(const QJsonObject& object);
    void onWaitingZTNA();
    void onWaiting2FAAndZTNA();
    void onDataPlaneCompleted();
    void onAuthFailed(const std::string& message, qint64 timeout, bool permanent = false);
    void onUpdateCompleted();
    void onUpdateFailed(std::string_view text);
    void onUpdateRequired(QUrl url);
    void onRequested2FACode(const std::string& message);
    void onSetRoutes(const std::vector<std::pair<QHostAddress, int>>& routes);
    void onRedirectRequest(bool keepHost);
    void onRedirectRequest(const QUrl& url);
    void onReconnectionTimeout();
    void onProcessing3faCSRSent();
    void onProcessing3faCertSent();
    void onDeleteTLS();
    void onStartTLS(const QJsonObject& config, const std::string& certificate, const std::string& key,
                    uint32_t gatewayIPv4);
    void onDeleteWireguard();
    void onStartWireguard(const QJsonObject& config, const std::string& key, uint32_t gatewayIPv4);

private:
    void doAuthRequest();
    void doSsoAuthRequest();
    // Reports Connecting and begins the attempt, at once or, sooner than attemptInterval after the last one
    // began, once that time is up; requests meanwhile change what the waiting attempt will do.
    void startAttempt(bool password);
    // The common part of both attempt kinds: a fresh engine wired for the kind.
    void beginAttempt(bool password);
    void onAttemptDue();
    void setState(eState::Auth state, std::string_view text);
    void stopAuthorization();
    void stopUpdate();
    std::string getMessageOnUnauthRequest() const;
    void wipePassword();

    GatewayTimings m_timings;
    eState::Auth m_state = eState::Auth::Disconnected;
    QPointer<UpdateManager> m_update;
    QPointer<NGFWAuthorization> m_engine;
    AttemptHosts m_hosts;
    QTimer m_reconnectTimer;
    // Runs while an attempt waits for its time.
    QTimer m_pendingAttempt;
    std::string m_logParty;
    int m_authKind = -1;
    std::string m_host;
    std::string m_login;
    std::string m_password;
    std::string m_domain;
    SessionTunnel m_tunnel;
};
