/*
 * The client's main window: it builds a stack of pages (authorization, settings, diagnostics and,
 * while a profile is edited, an editor), loads the stored profiles and starts a pipe server and a
 * ServiceConnection whose signals fan out to the window, the tray and the pages. On the service's
 * first connect it stores pending settings, adds the administrator's profiles from the
 * configuration, and then opens the new-profile editor, connects a profile or selects one. Later
 * reports from the service drive tray notifications, the two-factor popup and a host line whose
 * visibility depends on three stored state numbers and a known host. With a command line the
 * window never connects anyone on its own and leaves first-launch storing to the end of the run.
 */
#include "TMainWnd.h"

#include "Cli/BaseArgs.h"
#include "Cli/ClientCliController.h"
#include "Cli/ClientExit.h"
#include "Exception.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/PipeServer.h"
#include "Logger.h"
#include "ProcessExecutor.h"
#include "ProfileInfo.h"
#include "ProfileSettings.h"
#include "SSOProfileInfo.h"
#include "Windows/WindowsSSOAuthorization.h"
#include "gui/widget/DiagnosticsPanel.h"
#include "gui/widget/EnterCredentials.h"
#include "gui/widget/ProfileAuthorization.h"
#include "gui/widget/TwoFactorInput.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesControl.h"
#include "gui/widget/profiles/ProfilesListModel.h"
#include "platform/Registry.h"
#include "ui_TMainWnd.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr const char* productName = "Tavro Client";
constexpr const char* applicationFontPath = ":/font/Roboto-Bold.ttf";
constexpr const char* clientLogoIcon = ":/images/client_logo.svg";
constexpr const char* copyNormalIcon = ":/images/copy_normal.svg";
constexpr const char* copyPressedIcon = ":/images/copy_pressed.svg";
constexpr const char* windowStyle = "windows11";
constexpr int companyLabelPixelSize = 16;
// Used by checkColorScheme only when the palette looks dark, for the active and disabled button
// brushes.
const QColor darkSchemeButtonColor(0x70, 0x70, 0x70);

// The two values a twoFaRequired control message may carry; onAuthControlMsg throws on any other
// value.
constexpr const char* twoFaInitial = "initial";
constexpr const char* twoFaFailed = "failed";
constexpr const char* openVerb = "open";
// Control subject that re-enables the window and closes the two-factor popup.
constexpr const char* unauthorizeSubject = "unauthorize";

// Goes through the local 8-bit encoding rather than UTF-8; saveProfiles turns profile names back
// with fromLocal8Bit to match.
std::string toLocal(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

} // namespace

// The pages are created without a parent and then added to the widget stack; the destructor
// deletes them explicitly. A ClientCliController is made once for each member that needs to know
// whether a command was given.
TMainWnd::TMainWnd(QWidget* parent, TMainWndSeams seams)
    : QMainWindow(parent), m_ui(std::make_unique<Ui_TMainWnd>()),
      // A command line's run writes nothing while the service may still turn it away: its first-launch handling
      // waits for the run's end.
      m_profileSettings(QSharedPointer<ProfileSettings>::create(
          productVersion, QSettings::UserScope,
          ClientCliController().hasCommand() ? ProfileSettings::Opening::AsFound : ProfileSettings::Opening::Prepared)),
      m_tray(nullptr, seams.clock, ClientCliController().hasCommand()),
      m_profiles(QSharedPointer<ProfilesListModel>::create()),
      m_hiddenProfiles(QSharedPointer<ProfilesListModel>::create()),
      m_authorizationPage(new ProfileAuthorization(m_profiles, nullptr)),
      m_settingsPage(new ProfilesControl(m_profiles, nullptr, seams.chooser)),
      m_diagnosticsPage(new DiagnosticsPanel(nullptr, seams.chooser)),
      m_twoFactorInput(std::make_unique<TwoFactorInput>(nullptr)), m_pipeServer(std::make_unique<PipeServer>()),
      m_showMainWindow(ClientArgs::getInstance()->needToShowMainWindows()), m_ssoProvider(seams.sso),
      m_commandMode(ClientCliController().hasCommand()), m_refusedExitMs(seams.refusedExitMs) {
    logger->trace("TMainWnd");
    logger->info("Client version: {}", productVersion);

    // The form must be set up before any m_ui widget is touched; the window is then fixed to the
    // size the form gives.
    m_ui->setupUi(this);
    setFixedSize(size());
    m_ui->clientLogoButton->setIcon(QIcon(clientLogoIcon));
    // Authorization, settings and diagnostics pages stay in the stack for good; only the editor is
    // added and removed later.
    m_ui->pages->addWidget(m_authorizationPage);
    m_ui->pages->addWidget(m_settingsPage);
    m_ui->pages->addWidget(m_diagnosticsPage);
    m_ui->pages->setCurrentWidget(m_authorizationPage);

    // For example "Tavro Client - v" followed by productVersion.
    setWindowTitle(QStringLiteral("%1 - v%2").arg(QLatin1String(productName), QLatin1String(productVersion)));

    // If the font cannot be loaded, m_applicationFont keeps its default and the company label
    // still gets the 16-pixel size. An organization name "Org" gives the text "ORG CLIENT".
    loadApplicationFont();
    QFont companyFont = m_applicationFont;
    companyFont.setPixelSize(companyLabelPixelSize);
    m_ui->companyLabel->setFont(companyFont);
    m_ui->companyLabel->setText(QStringLiteral("%1 CLIENT").arg(QCoreApplication::organizationName().toUpper()));

    // An empty host marks it unknown and hides the host line until the service reports a server.
    onHostChanged(QString());
    connect(m_ui->hostCopyBtn, &QPushButton::clicked, this, &TMainWnd::onHostCopy);

    // Profiles are loaded before the connection starts, so processFirstConnect sees the stored
    // ones and the stored auto-connect profile.
    loadProfiles();

    connect(m_authorizationPage, &ProfileAuthorization::startAuthorization, this, &TMainWnd::onStartAuthorization);
    connect(m_authorizationPage, &ProfileAuthorization::cancelAuthorization, this, &TMainWnd::onCancelAuthorization);
    connect(m_authorizationPage, &ProfileAuthorization::showSettings, this, &TMainWnd::onShowSettings);
    connect(m_authorizationPage, &ProfileAuthorization::showDiagnostics, this, &TMainWnd::onShowDiagnostics);
    // Diagnostics results seen by the authorization page are forwarded to the diagnostics page.
    connect(m_authorizationPage, &ProfileAuthorization::diagnosticsUpdated, m_diagnosticsPage,
            &DiagnosticsPanel::onMessageForUi);
    connect(m_authorizationPage, &ProfileAuthorization::updateShowDiagnosticsBtnEnabled, this,
            &TMainWnd::onUpdateShowDiagnosticsBtnEnabled);
    connect(m_settingsPage, &ProfilesControl::showProfileAuthorization, this, &TMainWnd::onShowProfileAuthorization);
    connect(m_settingsPage, &ProfilesControl::createNewProfile, this, &TMainWnd::onCreateNewProfile);
    connect(m_settingsPage, &ProfilesControl::launchEditor, this, &TMainWnd::onLaunchEditor);
    connect(m_settingsPage, &ProfilesControl::deleteProfile, this, &TMainWnd::onDeleteProfile);
    // Diagnostics started from the settings page or from the diagnostics page both go to the
    // service through the window and are reported to the authorization page.
    connect(m_settingsPage, &ProfilesControl::diagnosticsStarted, this, &TMainWnd::onStartDiagnostics);
    connect(m_settingsPage, &ProfilesControl::diagnosticsStarted, m_authorizationPage,
            &ProfileAuthorization::onStartDiagnostics);
    connect(m_twoFactorInput.get(), &TwoFactorInput::confirmed, this, &TMainWnd::onConfirm2FACredits);
    connect(m_twoFactorInput.get(), &TwoFactorInput::canceled, this, &TMainWnd::onCancel2FACode);
    connect(m_diagnosticsPage, &DiagnosticsPanel::backBtnClicked, this, &TMainWnd::onShowProfileAuthorization);
    connect(m_diagnosticsPage, &DiagnosticsPanel::diagnosticsStarted, this, &TMainWnd::onStartDiagnostics);
    connect(m_diagnosticsPage, &DiagnosticsPanel::diagnosticsStarted, m_authorizationPage,
            &ProfileAuthorization::onStartDiagnostics);
    // Another client instance reaches this one through this pipe; onMessageFromPipeServer brings
    // the window up for it.
    m_pipeServer->start(LocalSocketName::clientInstance);
    connect(m_pipeServer.get(), &PipeServer::newMessage, this, &TMainWnd::onMessageFromPipeServer);

    // Comes after the pages and profiles exist, because the connection's signals are wired to them
    // and it is started at once.
    createServiceConnection(seams);

    // Only some platforms have this style; elsewhere the default one stays.
    if (QStyle* style = QStyleFactory::create(QLatin1String(windowStyle))) {
        QApplication::setStyle(style);
    }
    // Runs after the style change, since setting an application style can reset the palette this
    // adjusts.
    checkColorScheme();
}

TMainWnd::~TMainWnd() {
    logger->trace("~TMainWnd");
    // Nothing the connection still reports may reach a window half taken apart.
    if (m_connection) {
        m_connection->disconnect(this);
    }
    // Tray signals are cut for the same reason before members start to go.
    m_tray.disconnect(this);
    // The two-factor popup, pipe server and GUI options go first; the editor and pages are deleted
    // while the widget stack that holds them still exists.
    m_guiOptions.reset();
    m_pipeServer.reset();
    m_twoFactorInput.reset();
    // m_editor and m_connection are read through data(), so one that is already gone gives null
    // and its delete does nothing.
    delete m_editor.data();
    delete m_diagnosticsPage;
    delete m_settingsPage;
    delete m_authorizationPage;
    // The connection is parented to the window but deleted last here, after everything its signals
    // reached.
    delete m_connection.data();
}

// Adds the bundled font to the font database; a negative id means it failed and the current font
// is left as it is. Only the first family of the font is used.
void TMainWnd::loadApplicationFont() {
    const int id = QFontDatabase::addApplicationFont(QLatin1String(applicationFontPath));
    if (id < 0) {
        return;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) {
        m_applicationFont = QFont(families.first());
    }
}

// The models take ownership of each released profile. Hidden SSO profiles go to their own model:
// they are never listed, but saveProfiles stores them together with the visible ones.
void TMainWnd::loadProfiles() {
    LoadedProfiles loaded = m_profileSettings->getProfiles();
    m_autoConnectProfile = loaded.autoConnectProfile;
    for (auto& profile : loaded.profiles) {
        m_profiles->append(profile.release());
    }
    for (auto& profile : loaded.hiddenSsoProfiles) {
        m_hiddenProfiles->append(profile.release());
    }
}

// Each state signal reaches the window, the tray and the authorization page, and messageForUi
// reaches both pages and the window. start() is called only after every connection is made, so no
// early report is lost.
void TMainWnd::createServiceConnection(const TMainWndSeams& seams) {
    connect(&m_tray, &AgentTray::changeVisibility, this, &TMainWnd::onChangeVisibility);
    connect(&m_tray, &AgentTray::showRequest, this, &TMainWnd::onShowRequest);
    connect(&m_tray, &AgentTray::unauthorize, this, &TMainWnd::onCancelAuthorization);
    connect(&m_tray, &AgentTray::quitApplication, this, &TMainWnd::onQuitApplication);
    // Clicking a tray notification opens the diagnostics page.
    connect(&m_tray, &AgentTray::messageClicked, this, &TMainWnd::onShowDiagnostics);

    m_connection = new ServiceConnection(this, seams.connection, seams.sso);
    ServiceConnection* connection = m_connection.data();
    connect(connection, &ServiceConnection::firstConnect, this, &TMainWnd::processFirstConnect);
    connect(connection, &ServiceConnection::updateAuthorizationState, this, &TMainWnd::onUpdateAuthorizationState);
    connect(connection, &ServiceConnection::updateAuthorizationState, &m_tray, &AgentTray::onUpdateAuthorizationState);
    connect(connection, &ServiceConnection::updateAuthorizationState, m_authorizationPage,
            &ProfileAuthorization::onUpdateAuthorizationState);
    connect(connection, &ServiceConnection::updateConnectionState, this, &TMainWnd::onUpdateServiceConnectionState);
    connect(connection, &ServiceConnection::updateConnectionState, &m_tray, &AgentTray::onUpdateServiceConnectionState);
    connect(connection, &ServiceConnection::updateConnectionState, m_authorizationPage,
            &ProfileAuthorization::onUpdateServiceConnectionState);
    connect(connection, &ServiceConnection::showTrayUI, this, &TMainWnd::showTray);
    connect(connection, &ServiceConnection::newControlMsg, this, &TMainWnd::onAuthControlMsg);
    connect(connection, &ServiceConnection::messageForUi, m_authorizationPage, &ProfileAuthorization::onMessageForUi);
    connect(connection, &ServiceConnection::messageForUi, m_diagnosticsPage, &DiagnosticsPanel::onMessageForUi);
    connect(connection, &ServiceConnection::messageForUi, this, &TMainWnd::onMessageForUi);
    connection->start();
}

bool TMainWnd::getLogToFile() const {
    return m_profileSettings->getEnableLogToFile();
}

LogLevel TMainWnd::getLogLevel() const {
    return m_profileSettings->getLogLevel();
}

platform::SettingsSaved TMainWnd::storeLogSettings(std::optional<bool> logToFile, std::optional<LogLevel> level) {
    return m_profileSettings->storeLogSettings(logToFile, level);
}

bool TMainWnd::finishFirstLaunching() {
    return m_profileSettings->finishFirstLaunching();
}

// First connect: the service has sent the user's state and the administrator's configuration.

void TMainWnd::processFirstConnect(const CustomConfig::Config& config) {
    logger->trace("processFirstConnect");
    // A new account's registry hive is made by the service when the account connects: what the settings of this
    // start could not store before is stored now, and passwords withheld for want of stored key material are saved.
    // A command line's run stores what it changes by its end.
    if (!m_commandMode && m_profileSettings->storePendingSettings() == platform::SettingsSaved::Saved &&
        !m_profileSettings->withheldPasswords().profiles.empty()) {
        // Saving again writes the passwords that were withheld while the settings could not be
        // stored.
        saveProfiles();
    }
    // A default configuration adds no options and no administrator profiles.
    if (!config.isDefaultConfig()) {
        setJsonConfig(config);
    }
    // A command-line run ends with its reply: it neither connects the user nor opens anything.
    if (m_commandMode) {
        logger->debug("command run: no automatic connection");
        return;
    }
    // m_guiOptions exists only if the configuration carried GUI client options, so without them a
    // user with no profiles gets no editor. When it opens here, the editor returns to the
    // authorization page when it finishes.
    if (m_guiOptions && !m_guiOptions->isDenyCreateProfiles() && m_profiles->rowCount() == 0) {
        logger->debug("creating first user profile");
        m_returnToAuthorization = true;
        onCreateNewProfile();
        showWindow();
        return;
    }
    // Auto-connect takes precedence over auto-select. The profile is looked up by pointer, and
    // indexOf gives -1 when it is no longer in the model.
    if (m_autoConnectProfile != nullptr) {
        const int row = static_cast<int>(m_profiles->getProfiles().indexOf(m_autoConnectProfile));
        if (row >= 0) {
            logger->debug("profile found for auto connect");
            m_authorizationPage->selectProfile(row);
            m_connection->startAuthorization(m_autoConnectProfile);
        } else {
            logger->warn("profile not found for auto connect");
        }
    } else if (m_autoSelectProfile != nullptr) {
        const int row = static_cast<int>(m_profiles->getProfiles().indexOf(m_autoSelectProfile));
        if (row >= 0) {
            logger->debug("profile found for auto select");
            m_authorizationPage->selectProfile(row);
        }
    }
    // Reached only when no earlier branch returned; the show flag comes from the command-line
    // arguments.
    if (m_showMainWindow) {
        showWindow();
    }
}

void TMainWnd::setJsonConfig(const CustomConfig::Config& config) {
    // The active SSO login and domain are read once and used for every SSO record; without an
    // injected provider the Kerberos one is used.
    std::string ssoLogin;
    std::string ssoDomain;
    const bool ssoActive = WindowsSSOAuthorization(m_ssoProvider ? m_ssoProvider : platform::sso::kerberosProvider())
                               .getActiveSSOProfile(ssoLogin, ssoDomain);
    // GUI options are applied before any record is added, so a deny-create-profiles option removes
    // only the user's own profiles and the administrator's ones added below stay.
    if (const auto options = config.guiClientConfig()) {
        onGuiClientConfigReceived(*options);
    }
    for (const CustomConfig::ProfileConfig& record : config.profiles()) {
        const CustomConfig::ProfileData* data = record.data();
        // A record without data counts as Undefined, which throws and ends the whole configuration
        // pass.
        const auto type = data != nullptr ? data->type() : CustomConfig::ProfileData::ProfileType::Undefined;
        std::unique_ptr<ProfileInfoBase> profile;
        switch (type) {
        case CustomConfig::ProfileData::ProfileType::Undefined:
            throw tavro::Exception("Undefined profile from JSON config");
        case CustomConfig::ProfileData::ProfileType::Password: {
            // The same credentials store feeds the profile's constructor and then its login.
            auto& credentials = m_profileSettings->getJsonProfilesCredentials();
            auto password = std::make_unique<ProfileInfo>(record, credentials);
            password->setLoginFromJsonConfig(record, credentials);
            profile = std::move(password);
            break;
        }
        case CustomConfig::ProfileData::ProfileType::SSO:
            // SSO records give a profile only while the system has an active SSO session;
            // otherwise they are skipped.
            if (ssoActive) {
                profile = std::make_unique<SSOProfileInfo>(record, ssoLogin, ssoDomain);
            }
            break;
        case CustomConfig::ProfileData::ProfileType::Device:
        // Device and Terminal records produce no profile in this window.
        case CustomConfig::ProfileData::ProfileType::Terminal:
            break;
        }
        if (!profile) {
            continue;
        }
        // Auto-connect counts only on a record that is also auto-select. When several records
        // qualify, the last one wins.
        if (record.isAutoSelect()) {
            if (record.isAutoConnect()) {
                m_autoConnectProfile = profile.get();
            } else {
                m_autoSelectProfile = profile.get();
            }
        }
        // Marks the profile as the administrator's before the model takes ownership.
        profile->origin = ProfileInfoBase::originAdministrator;
        m_profiles->append(profile.release());
    }
}

void TMainWnd::onGuiClientConfigReceived(const CustomConfig::GuiClientOptions& guiOptions) {
    // The options are copied, so the window keeps them after the configuration is gone; the editor
    // gets them too in startEditor.
    m_guiOptions = std::make_unique<CustomConfig::GuiClientOptions>(guiOptions);
    m_settingsPage->applyGuiOptions(*m_guiOptions);
    if (!m_guiOptions->isDenyCreateProfiles()) {
        return;
    }
    // The profile pointers are taken before the rows go. The models hand them to m_removedProfiles
    // instead of freeing them, and a failed removal throws.
    const QList<ProfileInfoBase*> removed = m_profiles->getProfiles();
    if (!m_profiles->removeRows(0, m_profiles->rowCount())) {
        throw tavro::Exception("Failed to remove rows from model");
    }
    for (ProfileInfoBase* profile : removed) {
        m_removedProfiles.emplace_back(profile);
    }
    // The stored auto-connect profile was among those removed; setJsonConfig may set a new one
    // from the administrator's records.
    m_autoConnectProfile = nullptr;
}

// User actions.

void TMainWnd::onStartAuthorization(int profileIndex) {
    logger->debug("onStartAuthorization {}", profileIndex);
    // Reset on every attempt, so only passwords typed for this attempt are cleared later.
    m_credentialsEntered = false;
    // An index of -1 means nothing is selected and gives the "profile is not selected" message.
    if (profileIndex < 0 || profileIndex >= m_profiles->rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::StartAuthorization);
        return;
    }
    ProfileInfoBase* profile = m_profiles->at(profileIndex);
    if (profile == nullptr) {
        return;
    }
    // Only password profiles that are not valid ask for credentials. Cancelling the dialog stops
    // the attempt before the service hears of it.
    if (auto* password = dynamic_cast<ProfileInfo*>(profile); password != nullptr && !password->isValid()) {
        EnterCredentials dialog(password, this);
        if (dialog.exec() != QDialog::Accepted) {
            return;
        }
        // The typed login and password are stored on the profile in the local encoding, which is
        // how the connection receives them.
        password->login = toLocal(dialog.login());
        password->password = toLocal(dialog.password());
        m_credentialsEntered = true;
    }
    m_connection->startAuthorization(profile);
}

void TMainWnd::onCancelAuthorization() {
    logger->debug("onCancelAuthorization");
    // Cancelling is sent to the service as an unauthorize request; the tray's unauthorize action
    // takes the same path.
    m_connection->unauthRequest();
}

void TMainWnd::onStartDiagnostics(const QString& outputPath) {
    logger->debug("Starting diagnostics");
    m_connection->startDiagnostics(outputPath);
}

void TMainWnd::onConfirm2FACredits(const QString& code) {
    logger->debug("onConfirm2FACredits");
    m_connection->send2FACredits(toLocal(code));
    // The window was disabled while the popup was up; it is enabled again before the popup closes.
    setEnabled(true);
    m_twoFactorInput->close();
}

void TMainWnd::onCancel2FACode() {
    logger->debug("onCancel2FACode");
    // Cancelling the code also ends the authorization at the service.
    m_connection->unauthRequest();
    setEnabled(true);
    m_twoFactorInput->close();
}

void TMainWnd::onShowSettings() {
    logger->debug("onShowSettings");
    m_ui->pages->setCurrentWidget(m_settingsPage);
}

void TMainWnd::onShowProfileAuthorization() {
    logger->debug("onShowProfileAuthorization");
    m_ui->pages->setCurrentWidget(m_authorizationPage);
}

void TMainWnd::onShowDiagnostics() {
    logger->debug("onShowDiagnostics");
    m_ui->pages->setCurrentWidget(m_diagnosticsPage);
}

void TMainWnd::onQuitApplication() {
    logger->debug("onQuitApplication");
    // Leaves the client with code 0.
    ClientExit::exit(0);
}

void TMainWnd::onUpdateShowDiagnosticsBtnEnabled(bool enabled) {
    m_settingsPage->updateShowDiagnosticsBtnEnabled(enabled);
}

void TMainWnd::showTray(QSystemTrayIcon::MessageIcon iconType, const QString& msg) {
    // Every notification raised by the window goes through the tray.
    m_tray.showTray(iconType, toLocal(msg), false);
}

// The service's reports.

void TMainWnd::onUpdateAuthorizationState(eState::Auth state, const QString& message) {
    logger->trace("onUpdateAuthorizationState {} {}", eState::toString(state), toLocal(message));
    // While a code is awaited only the state is recorded; the popup is left open, whereas every
    // other state closes it below.
    if (state == eState::Auth::Waiting2FA) {
        m_authState = static_cast<int>(state);
        updateHostStatusVisibility();
        return;
    }
    switch (state) {
    case eState::Auth::Disconnected:
    case eState::Auth::Connected:
        // Tray notices for these states appear only while the user has not closed the window.
        if (!m_windowClosed) {
            showTray(QSystemTrayIcon::Information, message);
        }
        if (m_credentialsEntered) {
            auto* password = dynamic_cast<ProfileInfo*>(m_authorizationPage->currentProfile());
            // A password the user typed is dropped from memory once connected, unless the profile
            // keeps it.
            if (password != nullptr && state == eState::Auth::Connected && !password->keepPassword) {
                password->password.clear();
            }
        }
        break;
    case eState::Auth::Error:
        // An error brings a hidden or closed window up, drops any typed password and warns in the
        // tray.
        if (m_windowClosed || !isVisible()) {
            showWindow();
        }
        clearEnteredPassword();
        showTray(QSystemTrayIcon::Warning, message);
        break;
    default:
        break;
    }
    closeTwoFactorPopup();
    // Kept as a number for updateHostStatusVisibility.
    m_authState = static_cast<int>(state);
    updateHostStatusVisibility();
}

void TMainWnd::onUpdateServiceConnectionState(eState::ClientServiceConnection state, const QString& message) {
    logger->trace("onUpdateServiceConnectionState: state = {}, message = {}", eState::toString(state),
                  toLocal(message));
    switch (state) {
    case eState::ClientServiceConnection::Connecting:
    case eState::ClientServiceConnection::Connected:
        closeTwoFactorPopup();
        m_connectionState = static_cast<int>(state);
        updateHostStatusVisibility();
        if (state == eState::ClientServiceConnection::Connected) {
            // Arms the window to come up on the next loss of connection.
            m_showOnConnectionLoss = true;
            m_diagnosticsPage->allowDiagnostics();
        }
        return;
    case eState::ClientServiceConnection::NotConnected:
        // The connection is retried every few seconds: only the first loss brings the window up.
        if (m_showOnConnectionLoss && (m_windowClosed || !isVisible())) {
            showWindow();
        }
        m_showOnConnectionLoss = false;
        clearEnteredPassword();
        showTray(QSystemTrayIcon::Warning, message);
        closeTwoFactorPopup();
        m_connectionState = static_cast<int>(state);
        updateHostStatusVisibility();
        // Diagnostics need the service, so any run is cancelled and allowed again on the next
        // Connected.
        m_diagnosticsPage->cancelDiagnostics();
        return;
    }
}

void TMainWnd::onAuthControlMsg(const QString& subject, const QString& value, const QJsonObject& payload) {
    logger->debug("onAuthControlMsg {} {}", toLocal(subject), toLocal(value));
    if (subject == QLatin1String(MessageKeys::Subject::ngfwAddress)) {
        // Later becomes the host of profiles created with onCreateNewProfile.
        m_profileSettings->setDefaultNgfwHost(toLocal(value));
    } else if (subject == QLatin1String(MessageKeys::Subject::isVisible)) {
        showWindow();
    } else if (subject == QLatin1String(MessageKeys::Subject::isRunning)) {
        // The user is told why this client goes away: it ends once the notification has had its time. Meanwhile the
        // tray's menu still opens the window, which says the same rather than the connection that is gone.
        m_connectionState = static_cast<int>(eState::ClientServiceConnection::NotConnected);
        updateHostStatusVisibility();
        m_authorizationPage->onUpdateServiceConnectionState(eState::ClientServiceConnection::NotConnected, value);
        const int shownMs = m_tray.showTray(QSystemTrayIcon::Critical, toLocal(value), false);
        // The exit waits as long as the tray says it shows the notice, unless a fixed delay was
        // injected.
        QTimer::singleShot(m_refusedExitMs.value_or(shownMs), this, [] { ClientExit::exit(0); });
    } else if (subject == QLatin1String(MessageKeys::Subject::twoFaRequired)) {
        if (value == QLatin1String(twoFaInitial)) {
            // An automatic connection may come while the window is hidden: the popup lies over it.
            if (m_windowClosed || !isVisible()) {
                showWindow();
            }
            // The window stays disabled until the code is confirmed or cancelled, or another state
            // closes the popup; the popup's text comes from the payload's message.
            setEnabled(false);
            m_twoFactorInput->showForWidget(this, payload.value(MessageKeys::message).toString());
        } else if (value == QLatin1String(twoFaFailed)) {
            closeTwoFactorPopup();
            setEnabled(true);
            showTray(QSystemTrayIcon::Warning, tr("Another request while waiting 2FA"));
        } else {
            // Any value other than the two known ones throws.
            throw tavro::Exception("Unknown 2fa_required {}", toLocal(value));
        }
    } else if (subject == QLatin1String(unauthorizeSubject)) {
        setEnabled(true);
        m_twoFactorInput->close();
    } else if (subject == QLatin1String(MessageKeys::Subject::welcomeUrl)) {
        const std::string url = toLocal(value);
        try {
            // The URL is opened by running the open verb through ProcessExecutor.
            ProcessExecutor::run({openVerb, url.c_str()});
        } catch (const std::exception& e) {
            // The user's connection is up: a page that cannot be opened must not end the client. The text reads
            // "Failed to launch browser for welcomeUrl. <reason>".
            logger->warn("{}", e.what());
        }
    } else {
        // Unknown subjects throw instead of being ignored.
        throw tavro::Exception("Unknown control message: {} {}", toLocal(subject), toLocal(value));
    }
}

void TMainWnd::onMessageForUi(const QJsonObject& jObj) {
    // Empty objects are ignored; other types fall through to the default case and are left to the
    // pages that also receive them.
    if (jObj.isEmpty()) {
        return;
    }
    switch (static_cast<MessageType>(jObj.value(MessageKeys::type).toInt())) {
    case MessageType::AuthServer:
        onHostChanged(jObj.value(MessageKeys::message).toString());
        return;
    case MessageType::CollectResponse:
        // Code 0 means the diagnostics were saved; any other code gives the critical notice.
        if (jObj.value(MessageKeys::code).toInt() == 0) {
            m_tray.showTray(QSystemTrayIcon::Information, toLocal(tr("Diagnostics saved")), true);
        } else {
            m_tray.showTray(QSystemTrayIcon::Critical,
                            toLocal(tr("Error during diagnostics collection.\nPlease collect data again or contact "
                                       "your administrator.")),
                            true);
        }
        return;
    case MessageType::DeviceVpneState:
        // Stored as a number for updateHostStatusVisibility.
        m_deviceVpnState = jObj.value(MessageKeys::state).toInt();
        updateHostStatusVisibility();
        return;
    default:
        return;
    }
}

void TMainWnd::onMessageFromPipeServer(const QJsonObject& jObj) {
    // Only a message of type Undefined from another instance brings this window up.
    if (!jObj.isEmpty() && jObj.value(MessageKeys::type).toInt() == static_cast<int>(MessageType::Undefined)) {
        onShowRequest();
    }
}

// The host line under the pages.

void TMainWnd::onHostChanged(const QString& host) {
    // The copy icon is reset, so a pressed icon from an earlier copy does not stay on a new host.
    m_hostKnown = !host.isEmpty();
    m_ui->hostLabel->setText(tr("Server: ") + host);
    m_ui->hostCopyBtn->setIcon(QIcon(QLatin1String(copyNormalIcon)));
    updateHostStatusVisibility();
}

void TMainWnd::updateHostStatusVisibility() {
    // Hidden first and shown again only when every condition holds. The service connection must be
    // exactly Connected (2), while the authorization and device VPN states need the numeric value
    // 2 or above. While the connection is still Connecting (1), the line stays hidden even with a
    // known host.
    m_ui->hostLabel->hide();
    m_ui->hostCopyBtn->hide();
    const bool shown = m_hostKnown && static_cast<unsigned>(m_authState) >= 2U &&
                       static_cast<unsigned>(m_connectionState) == 2U && static_cast<unsigned>(m_deviceVpnState) >= 2U;
    if (shown) {
        m_ui->hostLabel->show();
        m_ui->hostCopyBtn->show();
    }
}

void TMainWnd::onHostCopy() {
    // Copies the label's whole text, the "Server: " prefix included, then shows the pressed icon
    // until the host changes.
    QGuiApplication::clipboard()->setText(m_ui->hostLabel->text());
    m_ui->hostCopyBtn->setIcon(QIcon(QLatin1String(copyPressedIcon)));
}

// Profiles.

void TMainWnd::onCreateNewProfile() {
    // Only one editor is open at a time: an open one is discarded first, with any new profile it
    // held.
    cancelOpenEditor();
    const std::string host = m_profileSettings->getDefaultNgfwHost();
    logger->debug("onCreateNewProfile for host {}", host);
    // The new profile is owned here until the editor completes; it starts with the service's
    // default host.
    m_pendingNewProfile = std::make_unique<ProfileInfo>(host);
    startEditor(m_pendingNewProfile.get());
}

void TMainWnd::onLaunchEditor(int profileIndex) {
    logger->debug("onLaunchEditor {}", profileIndex);
    // The index is checked before any open editor is discarded, so an invalid index leaves the
    // current editor as it is.
    if (profileIndex < 0 || profileIndex >= m_profiles->rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::EditProfile);
        return;
    }
    cancelOpenEditor();
    startEditor(m_profiles->at(profileIndex));
}

void TMainWnd::startEditor(ProfileInfoBase* profile) {
    // The editor is parented to the window, gets the GUI options before editing starts, and is
    // then added to the stack and shown.
    auto* editor = new ProfileEditor(profile, this);
    if (m_guiOptions) {
        editor->applyGuiOptions(*m_guiOptions);
    }
    connect(editor, &ProfileEditor::completed, this, &TMainWnd::onEditorCompleted);
    connect(editor, &ProfileEditor::canceled, this, &TMainWnd::onEditorCanceled);
    editor->startEditing();
    m_ui->pages->addWidget(editor);
    m_ui->pages->setCurrentWidget(editor);
    m_editor = editor;
}

void TMainWnd::cancelOpenEditor() {
    if (m_editor) {
        logger->debug("onEditorCanceled");
        discardEditor();
    }
}

void TMainWnd::closeEditor() {
    if (!m_editor) {
        return;
    }
    // Cut first, so the editor can send no more completed or canceled signals.
    m_editor->disconnect(this);
    m_ui->pages->removeWidget(m_editor);
    // The editor may be the sender of the signal being handled.
    m_editor->deleteLater();
    m_editor.clear();
}

void TMainWnd::onEditorCompleted(ProfileInfoBase* profile) {
    logger->debug("onEditorCompleted");
    closeEditor();
    if (m_pendingNewProfile) {
        // A new profile joins the model only when its editing completes.
        m_profiles->append(m_pendingNewProfile.release());
    }
    if (profile != nullptr) {
        // Keeps a single auto-connect profile. If A was auto-connect and B is saved as
        // auto-connect, A's flag is cleared and B becomes the one; clearing the flag on the
        // current one leaves none.
        if (profile->autoConnect && profile != m_autoConnectProfile) {
            if (m_autoConnectProfile != nullptr) {
                m_autoConnectProfile->autoConnect = false;
            }
            m_autoConnectProfile = profile;
        } else if (!profile->autoConnect && profile == m_autoConnectProfile) {
            m_autoConnectProfile = nullptr;
        }
    }
    const int rows = m_profiles->rowCount();
    if (rows > 0) {
        // Every row is reported as changed, because the flags of two profiles may have changed.
        Q_EMIT m_profiles->dataChanged(m_profiles->index(0), m_profiles->index(rows - 1));
    }
    saveProfiles();
    showPageAfterEditor();
}

void TMainWnd::onEditorCanceled() {
    logger->debug("onEditorCanceled");
    discardEditor();
    showPageAfterEditor();
}

void TMainWnd::discardEditor() {
    // Taken before closeEditor clears m_editor; the guard stays valid until the deferred delete
    // actually runs.
    QPointer<ProfileEditor> editor = m_editor;
    closeEditor();
    if (m_pendingNewProfile) {
        // Goes with the editor, which may still be delivering the signal that ended it.
        if (editor) {
            m_pendingNewProfile.release()->setParent(editor);
        } else {
            m_pendingNewProfile.reset();
        }
    }
}

void TMainWnd::showPageAfterEditor() {
    // Set only by the first-profile flow in processFirstConnect, and cleared after one use.
    if (m_returnToAuthorization) {
        m_returnToAuthorization = false;
        onShowProfileAuthorization();
    } else {
        onShowSettings();
    }
}

void TMainWnd::onDeleteProfile(int profileIndex) {
    logger->debug("onDeleteProfile {}", profileIndex);
    if (profileIndex < 0 || profileIndex >= m_profiles->rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::DeleteProfile);
        return;
    }
    // takeAt hands ownership over, so the profile is deleted here.
    std::unique_ptr<ProfileInfoBase> profile(m_profiles->takeAt(profileIndex));
    // Auto-connect and auto-select pointers to it are cleared before it is freed, so neither is
    // left dangling.
    if (profile.get() == m_autoConnectProfile) {
        m_autoConnectProfile = nullptr;
    }
    if (profile.get() == m_autoSelectProfile) {
        m_autoSelectProfile = nullptr;
    }
    profile.reset();
    saveProfiles();
}

void TMainWnd::saveProfiles() {
    // Visible profiles come first and hidden SSO profiles after them, in one list.
    std::vector<ProfileInfoBase*> all(m_profiles->getProfiles().begin(), m_profiles->getProfiles().end());
    all.insert(all.end(), m_hiddenProfiles->getProfiles().begin(), m_hiddenProfiles->getProfiles().end());
    m_profileSettings->saveProfiles(all);
    const auto& withheld = m_profileSettings->withheldPasswords();
    // After the save, the settings list the profiles whose passwords were not written, and whether
    // they are waiting for the service or cannot be written at all.
    if (withheld.profiles.empty()) {
        return;
    }
    QStringList names;
    for (const std::string& name : withheld.profiles) {
        // Profile names are joined with ", " for a single warning.
        names << QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size()));
    }
    const QString joined = names.join(QStringLiteral(", "));
    showTray(QSystemTrayIcon::Warning,
             withheld.waiting
                 ? tr("The password of %1 will be saved once the client connects to the service").arg(joined)
                 : tr("The password of %1 cannot be saved: the client settings cannot be written").arg(joined));
}

void TMainWnd::showInvalidIndexMessage(int index, CommandType command) {
    // -1 gives "profile is not selected"; an index of 7 in a delete gives "Failed to delete
    // profile: 'incorrect profile index = '7''".
    const QString reason =
        index == -1 ? tr("profile is not selected") : tr("incorrect profile index = '%1'").arg(index);
    QString text;
    switch (command) {
    case CommandType::StartAuthorization:
        text = tr("Failed to start authorization: '%1'").arg(reason);
        break;
    case CommandType::DeleteProfile:
        text = tr("Failed to delete profile: '%1'").arg(reason);
        break;
    case CommandType::EditProfile:
        text = tr("Failed to edit profile: '%1'").arg(reason);
        break;
    }
    logger->debug("{}", toLocal(text));
    showTray(QSystemTrayIcon::Warning, text);
}

// Showing and hiding.

void TMainWnd::showWindow() {
    // Centered on the primary screen when there is one; otherwise the window keeps its place.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
    showNormal();
    raise();
    activateWindow();
    // Cleared on every show; closeEvent sets it again.
    m_windowClosed = false;
}

void TMainWnd::onShowRequest() {
    logger->debug("onShowRequest");
    showWindow();
}

void TMainWnd::onChangeVisibility() {
    logger->debug("onChangeVisibility");
    // Hiding goes through close(), so closeEvent records that the user closed the window.
    if (isVisible()) {
        close();
    } else {
        showWindow();
    }
}

void TMainWnd::closeEvent(QCloseEvent* event) {
    logger->debug("TMainWnd::closeEvent");
    // Other handlers read this to decide whether to bring the window up again or to skip tray
    // notices.
    m_windowClosed = true;
    QMainWindow::closeEvent(event);
}

void TMainWnd::closeTwoFactorPopup() {
    // Re-enables the window only when the popup was actually up, which is the only time it was
    // disabled.
    if (m_twoFactorInput->isVisible()) {
        setEnabled(true);
        m_twoFactorInput->close();
    }
}

void TMainWnd::clearEnteredPassword() {
    // Acts only when the password was typed in this attempt, and clears it on the profile
    // currently selected on the authorization page.
    if (!m_credentialsEntered) {
        return;
    }
    if (auto* password = dynamic_cast<ProfileInfo*>(m_authorizationPage->currentProfile())) {
        password->password.clear();
    }
}

void TMainWnd::checkColorScheme() {
    // A default QPalette holds the application's palette; text darker than the window means a
    // light scheme, and nothing changes.
    const QPalette palette;
    if (palette.color(QPalette::WindowText).lightness() < palette.color(QPalette::Window).lightness()) {
        return;
    }
    QPalette application = QApplication::palette();
    application.setBrush(QPalette::Active, QPalette::Button, QBrush(darkSchemeButtonColor, Qt::SolidPattern));
    application.setBrush(QPalette::Disabled, QPalette::Button, QBrush(darkSchemeButtonColor, Qt::SolidPattern));
    QApplication::setPalette(application);
    logger->debug("set darkColorScheme");
}
