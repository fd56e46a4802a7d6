#pragma once

#include "CustomConfig/Config.h"
#include "CustomConfig/ConfigStorage.h"
#include "Diagnostics/DiagnosticsHandler.h"
#include "Ipc/States.h"
#include "LogLevel.h"
#include "platform/LocalListener.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>

class ClientConnection;
class DeviceSession;
class UserSession;
namespace Terminal {
class TerminalSession;
}

// The one object that owns everything the service does: the local server on "Tavro", the one client connection
// with its user session, the device session, the terminal session in terminal-server mode, the client's
// translator, the administrator configuration with the settings store, and at most one diagnostics collection.
class TavroService : public QObject {
    Q_OBJECT
public:
    explicit TavroService(QObject* parent = nullptr);
    ~TavroService() override;

    void start();
    bool getEnableLogToFile();
    LogLevel getLogLevel();
    bool isTerminalMode() const;
    void loadCustomConfig();
    void checkClientRunsAsAdminGroup();

Q_SIGNALS:
    void customConfigChanged(SharedPointerConfig config);
    void resetCustomConfig(bool removed);

public Q_SLOTS:
    void setLogLevel(LogLevel level);
    void setEnableLogToFile(bool enabled);
    void onClientSocketConnected();
    void onDeviceVpnConfigChanged();
    void onLocaleChanged(std::string locale);
    void onDeviceVpnConfigSet(QJsonObject message);
    void onDeviceVpnConfigGet(QJsonObject message);
    void startDeviceSession();
    void clearClientConnection();
    void onResetCustomConfig();
    void onSetCustomConfig(QJsonObject config);
    void onTerminalStateChanged(eState::Auth state, const std::string& message);
    void restartTerminalSession();
    void onCollectDiagnostics(std::string outputDirectory);
    void onDiagnosticsCollected(std::string status, std::string message, eDiagnostics::DiagnosticsResultCode code,
                                std::string outputPath);
    void onDiagnosticsProgress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks,
                               std::string message);

private:
    void init3faAndMigrateCustomConfigs();
    void storeCustomConfig(const QJsonObject& config);
    void decodeWinDivertSysFile();
    void provideAccountNames(QLocalSocket* socket);
    void prepareClientSideSession(QLocalSocket* socket);
    void processTerminalSessionConfigChanges(bool wasTerminalConfig);

    // Declaration order is release order reversed: the diagnostics handler goes first, the local server last.
    platform::LocalListener m_localServer;
    std::unique_ptr<ClientConnection> m_clientConnection;
    UserSession* m_userSession = nullptr; // released by deferred deletion, see clearClientConnection
    std::unique_ptr<DeviceSession> m_deviceSession;
    std::unique_ptr<Terminal::TerminalSession> m_terminalSession;
    std::unique_ptr<QTranslator> m_clientTranslator;
    SharedPointerConfig m_config;
    std::shared_ptr<CustomConfig::ConfigStorage> m_settings;
    std::unique_ptr<DiagnosticsHandler> m_diagnosticsHandler;
    // The client connection a running collection reports to; null once it has gone.
    QPointer<ClientConnection> m_diagnosticsRequester;
    // The SID of each account of the machine that has connected, looked up once.
    std::unordered_map<uid_t, std::string> m_accountSids;
    QTimer m_logBudgetSweep;
};
