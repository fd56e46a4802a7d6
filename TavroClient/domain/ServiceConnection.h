#pragma once

#include "Cli/ClientCliController.h"
#include "CustomConfig/Config.h"
#include "Ipc/States.h"
#include "platform/SingleSignOn.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>
#include <string_view>

class ProfileInfoBase;
class SSOAuthorization;
class TLocalSocket;

namespace eState {
// The client's connection to the service.
enum class ClientServiceConnection : int { NotConnected = 0, Connecting = 1, Connected = 2 };
std::string_view toString(ClientServiceConnection state);
} // namespace eState

// The delays of the client's connection; tests shorten them.
struct ServiceConnectionTimings {
    int reconnectMs = 5000;
    int replyTimeoutMs = 2000;
    int terminalModeExitMs = 200;
};

// The client's side of the local session with the service: reconnects for ever after a loss, greets the service
// on every connect, turns the user's actions into requests, answers the single-sign-on token requests itself and
// hands every other message to the window and its pages. It also carries the command-line controller, so that one
// client process is both the tray program and the command-line tool.
class ServiceConnection : public QObject {
    Q_OBJECT

public:
    using Timings = ServiceConnectionTimings;

    explicit ServiceConnection(QObject* parent, Timings timings = Timings(),
                               std::shared_ptr<platform::sso::Provider> ssoProvider = nullptr);
    ~ServiceConnection() override;

    void start();
    void startAuthorization(const ProfileInfoBase* profile);
    void unauthRequest();
    void send2FACredits(std::string_view code);
    void startDiagnostics(const QString& outputDir);

    const ClientCliController& cliController() const { return m_cli; }
    // The service turned this client away: a command line's run carried out nothing.
    bool refused() const { return m_refused; }

Q_SIGNALS:
    void firstConnect(const CustomConfig::Config& config);
    void updateAuthorizationState(eState::Auth state, const QString& message);
    void updateConnectionState(eState::ClientServiceConnection state, const QString& message);
    void newControlMsg(const QString& subject, const QString& value, QJsonObject payload = QJsonObject());
    void showTrayUI(QSystemTrayIcon::MessageIcon iconType, const QString& msg);
    void messageForUi(const QJsonObject& jObj);

private Q_SLOTS:
    void onSocketMessage(const QJsonObject& object);
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(QLocalSocket::LocalSocketError error);
    void onSocketReconnectionTimeout();
    void sendMessage(const QJsonObject& message) const;
    void sendMessageAndWait(const QJsonObject& message) const;

private:
    void destroySocket(unsigned delayMs);
    void setAuthorizationState(eState::Auth state, std::string_view message);
    void processFirstConnect();
    void onJsonConfig(const QJsonObject& object);
    void onSsoGenToken(const QJsonObject& object);
    void doAuthorization();
    bool startPasswordAuth(std::string_view login, std::string_view password, std::string_view host,
                           std::string& error);
    bool startSSOAuth(std::string_view domain, std::string_view host, std::string& error);
    void showTray(QSystemTrayIcon::MessageIcon icon, const QString& text);

    std::shared_ptr<TLocalSocket> m_socket;
    QTimer m_reconnectTimer;
    const ProfileInfoBase* m_currentProfile = nullptr;
    std::unique_ptr<SSOAuthorization> m_sso;
    eState::Auth m_authState = eState::Auth::Disconnected;
    bool m_firstConnectPending = true;
    bool m_configReceived = false;
    bool m_authStateReceived = false;
    // The service turned this client away: the close that follows ends the connection for good.
    bool m_refused = false;
    ClientCliController m_cli;
    std::unique_ptr<CustomConfig::Config> m_config;

    Timings m_timings;
    std::shared_ptr<platform::sso::Provider> m_ssoProvider;
};
