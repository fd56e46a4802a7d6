#pragma once

#include "CustomConfig/Config.h"
#include "Diagnostics/DiagnosticsHandler.h"
#include "Ipc/States.h"
#include "LogBudget.h"
#include "LogLevel.h"
#include "platform/PeerCredentials.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TLocalSocket;

// The service's end of one connected client: dispatches each request by its "message_type", answers those it
// handles itself, turns the others into signals for the service object and the user session, and turns the
// sessions' signals into messages. Requests that change or read the service's configuration are answered only
// for an elevated client; a refusal is a reply, never the end of the service.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    ClientConnection(QLocalSocket* socket, SharedPointerConfig config);
    ~ClientConnection() override;

    void sendMessage(const QJsonObject& message);
    void sendDiagnosticsResponse(const std::string& status, const std::string& message,
                                 eDiagnostics::DiagnosticsResultCode code, const std::string& outputPath);
    void sendDiagnosticsProgress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks,
                                 const std::string& message);
    // At most one waits unsent: while the last one is still in the output, another is not queued behind it, so
    // what others do (connecting again and again) cannot fill this client's output.
    void sendShowClientMessage();
    // Takes the refused socket over, tells it the application already runs and drops it.
    void sendDenySecondSession(QLocalSocket* refused);
    // Whether the client process runs elevated; false when that cannot be told.
    bool socketPeerRunsAsAdminGroup() const;
    // The client process as the kernel knows it; none when the connection is gone.
    std::optional<platform::PeerCredentials> peerCredentials() const;
    // Sends the reply still buffered; used before the connection or the process ends on purpose.
    void flush();
    // Whether a line about the client's faulty request may still be logged: the account behind the client, over
    // all its connections, costs the service's log a few such lines and then one a second, and a count once a
    // minute of those held back, not a line each.
    bool mayLogFault();
    static constexpr int loggedFaultsPerClient = 32;
    // The kind of a line about a client's faulty request that a unit writes under its logger: a burst logged one
    // by one, then about one a second, the rest counted. All draw from the account's one budget of them.
    static LogBudget::Kind faultKind(std::string loggerName);
    // The log budget's party of the account behind this connection (the kernel's word, taken when it connected):
    // every line the service writes for this client is drawn from it.
    const std::string& logParty() const { return m_logParty; }
    static std::string logPartyOf(const QLocalSocket& socket);

Q_SIGNALS:
    void disconnected();
    void errorOccurred();
    void localeChanged(std::string locale);
    void deviceVpnConfigSet(QJsonObject message);
    void deviceVpnConfigGet(QJsonObject message);
    void logLevelConfigSet(LogLevel level);
    void authRequest(std::string_view host, std::string_view login, std::string_view password);
    void ssoAuthRequest(std::string_view host, std::string_view domain);
    void ssoToken(std::string token);
    void confirm2FA(std::string code);
    void unauthentication();
    void setCustomConfig(QJsonObject config);
    void resetCustomConfig();
    void collectDiagnostics(std::string outputDirectory);
    void enableLogToFileStateChanged(bool enabled);

public Q_SLOTS:
    void sendNgfwAddress(std::string_view address);
    void sendClientState(eState::Auth state, const std::string& text);
    void sendRequestToken(const std::string& domain, const std::string& accessToken);
    void sendCurrentAuthServer(std::string_view host);
    void sendWgStatistics(const QJsonObject& statistics);
    void sendRequested2FACode(const std::string& prompt);
    void sendFailed2FAWaiting();
    void sendWelcomeUrlReceived(const std::string& address);
    void sendDeviceVpnEnabled(bool enabled);
    void sendDeviceVpnState(eState::DeviceVpn state, const std::string& detail);
    void sendDeviceVpnCurrentAuthServer(std::string_view host);
    void sendWrongRequestMessage();
    void sendUpdateClientState(eState::Auth state, const std::string& text);
    void sendRestartClientMessage(const QJsonArray& command);
    void sendDeviceVpnConfig(const QJsonObject& config);
    void onCustomConfigChanged(SharedPointerConfig config);
    void onCustomConfigReset(bool success);
    void onClientSocketMessage(const QJsonObject& message);
    void checkClientVersion(const QJsonObject& message);

private:
    void onSocketDisconnected();
    void onSocketError();
    void sendRefusal(int type);
    void processSetJsonConfigAndResponse(const QJsonObject& message);
    void sendProcessGetJsonConfigResponse();
    void sendPrintJsonConfigResponse();
    void removeUserSsidFromStorage();
    void storeUserSid(const QJsonObject& message);
    void processCollect(const QJsonObject& message);
    void processSetLogLevelAndResponse(const QJsonObject& message);
    void processResetLogLevelAndResponse();
    void processSetEnableLogToFileAndResponse(const QJsonObject& message);
    void processThirdFactorRequest(int type, const QJsonObject& message);
    // The administrator's device-certificate requests; each sends exactly one reply.
    void set3faToAutoMode(const std::string& newDn);
    void get3faCsr(const std::string& newDn, const std::string& outputPath);
    void set3faCert(const std::string& certificate, const std::string& key);
    // The configuration held, when it parsed without errors.
    const CustomConfig::Config* usableConfig() const;
    void writeDirect(const QJsonObject& message);

    std::string m_logParty;
    std::unique_ptr<TLocalSocket> m_socket;
    SharedPointerConfig m_config;
    // Where the output stood after the last "is_visible" was queued (TLocalSocket::outputQueued).
    qint64 m_showClientSentUpTo = 0;
};
