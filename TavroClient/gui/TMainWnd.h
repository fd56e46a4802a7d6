#pragma once

#include "CustomConfig/Config.h"
#include "Ipc/States.h"
#include "LogLevel.h"
#include "domain/ServiceConnection.h"
#include "gui/widget/DirectoryChooser.h"
#include "gui/widget/tray/AgentTray.h"

#include <QFont>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>
#include <vector>

class DiagnosticsPanel;
class PipeServer;
class ProfileAuthorization;
class ProfileEditor;
class ProfileInfo;
class ProfileInfoBase;
class ProfileSettings;
class ProfilesControl;
class ProfilesListModel;
class TwoFactorInput;
class Ui_TMainWnd;
class QCloseEvent;
namespace CustomConfig {
class GuiClientOptions;
}
namespace platform {
enum class SettingsSaved;
}
namespace platform::sso {
class Provider;
}

// What a test replaces in the window: the connection's delays, the single-sign-on facility, the tray's clock, the
// directory dialogs of the pages and how long a refused client stays.
struct TMainWndSeams {
    ServiceConnectionTimings connection;
    // Empty: a client the service refuses ends once its notification of the refusal has had its time on the screen.
    std::optional<int> refusedExitMs;
    // Null: the system's Kerberos.
    std::shared_ptr<platform::sso::Provider> sso;
    AgentTray::Clock clock = AgentTray::wallClock;
    DirectoryChooser chooser = chooseDirectoryWithDialog;
};

// The client's only top-level window and the hub of its flows: it owns the profile store and lists, the tray
// icon, the pages, the second-factor popup, the single-instance socket and the connection to the service, and
// wires them together. It starts hidden; closing it only hides it, the program lives on in the tray.
class TMainWnd : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* productVersion = TAVRO_PRODUCT_VERSION;

    explicit TMainWnd(QWidget* parent = nullptr, TMainWndSeams seams = TMainWndSeams());
    ~TMainWnd() override;
    TMainWnd(const TMainWnd&) = delete;
    TMainWnd& operator=(const TMainWnd&) = delete;

    // The client's stored logging settings (its own user registry).
    bool getLogToFile() const;
    LogLevel getLogLevel() const;
    // Stores the log settings given, in one write; how they stand.
    platform::SettingsSaved storeLogSettings(std::optional<bool> logToFile, std::optional<LogLevel> level);
    // At the end of a command line's run the service did not turn away: the profile store's first-launch handling,
    // put off at its opening. True when the settings now hold what storeLogSettings must write.
    bool finishFirstLaunching();

    QFont getApplicationFont() const { return m_applicationFont; }

    // For the entry point and the tests.
    ServiceConnection* serviceConnection() const { return m_connection.data(); }
    AgentTray& tray() { return m_tray; }
    QSharedPointer<ProfilesListModel> profiles() const { return m_profiles; }
    TwoFactorInput* twoFactorPopup() const { return m_twoFactorInput.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private Q_SLOTS:
    void showTray(QSystemTrayIcon::MessageIcon iconType, const QString& msg);
    void onShowRequest();
    void onChangeVisibility();
    void onQuitApplication();
    void processFirstConnect(const CustomConfig::Config& config);
    void onUpdateAuthorizationState(eState::Auth state, const QString& message);
    void onUpdateServiceConnectionState(eState::ClientServiceConnection state, const QString& message);
    void onAuthControlMsg(const QString& subject, const QString& value, const QJsonObject& payload = QJsonObject());
    void onStartAuthorization(int profileIndex);
    void onCancelAuthorization();
    void onShowSettings();
    void onShowDiagnostics();
    void onShowProfileAuthorization();
    void onCreateNewProfile();
    void onLaunchEditor(int profileIndex);
    void onDeleteProfile(int profileIndex);
    void onEditorCompleted(ProfileInfoBase* profile);
    void onEditorCanceled();
    void onConfirm2FACredits(const QString& code);
    void onCancel2FACode();
    void onHostChanged(const QString& host);
    void onHostCopy();
    void onMessageForUi(const QJsonObject& jObj);
    void onMessageFromPipeServer(const QJsonObject& jObj);
    void onGuiClientConfigReceived(const CustomConfig::GuiClientOptions& guiOptions);
    void onStartDiagnostics(const QString& outputPath);
    void onUpdateShowDiagnosticsBtnEnabled(bool enabled);

private:
    enum class CommandType : int { StartAuthorization = 0, DeleteProfile = 1, EditProfile = 2 };

    void loadApplicationFont();
    void loadProfiles();
    void createServiceConnection(const TMainWndSeams& seams);
    void setJsonConfig(const CustomConfig::Config& config);
    void startEditor(ProfileInfoBase* profile);
    // Cancels an open editor before another opens: only one is ever open, and its pending profile is not left
    // behind. The page that the new editor returns to stays as the first one was asked to.
    void cancelOpenEditor();
    void discardEditor();
    void closeEditor();
    void showPageAfterEditor();
    void saveProfiles();
    void showInvalidIndexMessage(int index, CommandType command);
    void showWindow();
    void closeTwoFactorPopup();
    void clearEnteredPassword();
    void updateHostStatusVisibility();
    void checkColorScheme();

    std::unique_ptr<Ui_TMainWnd> m_ui;
    QSharedPointer<ProfileSettings> m_profileSettings;
    QPointer<ServiceConnection> m_connection;
    AgentTray m_tray;
    bool m_windowClosed = true;
    // Owned by the window until it joins the list A or is discarded.
    std::unique_ptr<ProfileInfo> m_pendingNewProfile;
    ProfileInfoBase* m_autoConnectProfile = nullptr;
    ProfileInfoBase* m_autoSelectProfile = nullptr;
    // A: the profiles the user sees; B: the stored single-sign-on profiles of other logons, saved with A.
    QSharedPointer<ProfilesListModel> m_profiles;
    QSharedPointer<ProfilesListModel> m_hiddenProfiles;
    // The pages belong to "pages"; the destructor deletes them first.
    ProfileAuthorization* m_authorizationPage;
    ProfilesControl* m_settingsPage;
    DiagnosticsPanel* m_diagnosticsPage;
    std::unique_ptr<TwoFactorInput> m_twoFactorInput;
    std::unique_ptr<PipeServer> m_pipeServer;
    QFont m_applicationFont;
    bool m_showMainWindow;
    bool m_returnToAuthorization = false;
    bool m_hostKnown = false;
    bool m_credentialsEntered = false;
    int m_deviceVpnState = 0;
    int m_authState = 0;
    int m_connectionState = 0;
    std::unique_ptr<CustomConfig::GuiClientOptions> m_guiOptions;
    QPointer<ProfileEditor> m_editor;
    // Profiles that the administrator's options took out of the list A: the pages and the connection may still
    // point at them, so they live as long as the window.
    std::vector<std::unique_ptr<ProfileInfoBase>> m_removedProfiles;
    // A lost service connection shows the window once, not at every reconnection attempt.
    bool m_showOnConnectionLoss = true;
    std::shared_ptr<platform::sso::Provider> m_ssoProvider;
    // The command line carries a request for the service: the process is the administrator's tool.
    bool m_commandMode;
    std::optional<int> m_refusedExitMs;
};
