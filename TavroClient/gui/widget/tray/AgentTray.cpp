/*
 * Runs the client's tray icon: the constructor builds the context menu and wires icon activation,
 * balloon clicks and the menu actions to this object's signals. The two state slots turn
 * authorization and service-connection states into a menu line, an optional Disconnect/Cancel
 * action and one of three icons through setState. showTray passes each balloon through
 * RepeatNotificationManager before logging it and, when a tray host exists, showing it. The clock
 * given to the constructor reaches only the repeat manager, so replacing it changes only the
 * quiet-period timing.
 */
#include "gui/widget/tray/AgentTray.h"

#include "Logger.h"

#include <QDateTime>
#include <atomic>
#include <string_view>

namespace {

const auto logger = tavro_logger::createLogger(__FILE__);

std::string_view connectionName(eState::ClientServiceConnection state) {
    // Matched by number: 0, 1 and 2 are the three named states; any other value is reported as
    // Unknown.
    switch (static_cast<int>(state)) {
    case 0:
        return "NotConnected";
    case 1:
        return "Connecting";
    case 2:
        return "Connected";
    default:
        return "Unknown";
    }
}

// Said once per process: the window may build its tray again.
std::atomic_bool noTrayReported{false};

} // namespace

qint64 AgentTray::wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

AgentTray::RepeatNotificationManager::RepeatNotificationManager(Clock clock) : m_clock(std::move(clock)) {}

int AgentTray::RepeatNotificationManager::displayMSeconds(const QString& text) {
    const qint64 now = m_clock();
    // Any text differing from the last one shown counts as new, even one shown earlier; only an
    // immediate repeat is throttled.
    if (text != m_lastText) {
        m_lastTime = now;
        m_lastText = text;
        return newTextMs;
    }
    // The time of the last display stays, so a text repeated every few seconds stays quiet until the pause is over.
    if (now - m_lastTime <= repeatQuietMs) {
        return 0;
    }
    // Example: text A at 0 gives 5000, A at 15000 gives 0, A at 21000 gives 10000 and starts the
    // pause again from 21000.
    m_lastTime = now;
    return repeatedTextMs;
}

AgentTray::AgentTray(QObject* parent, Clock clock, bool commandMode)
    : QObject(parent), m_trayIcon(std::make_unique<QSystemTrayIcon>()), m_menu(std::make_unique<QMenu>()),
      m_stateAction(new QAction(tr("Inactive state"), m_menu.get())),
      m_disconnectAction(new QAction(tr("Disconnect"), m_menu.get())),
      m_showAction(new QAction(tr("Show"), m_menu.get())), m_quitAction(new QAction(tr("Quit"), m_menu.get())),
      m_repeatManager(std::move(clock)) {
    // The state line is a label only; Disconnect stays hidden until setState is given an action
    // text.
    m_stateAction->setEnabled(false);
    m_disconnectAction->setEnabled(false);
    m_disconnectAction->setVisible(false);

    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, &AgentTray::onTrayActivated);
    connect(m_trayIcon.get(), &QSystemTrayIcon::messageClicked, this, &AgentTray::onMessageClicked);
    connect(m_showAction, &QAction::triggered, this, &AgentTray::showRequest);
    connect(m_disconnectAction, &QAction::triggered, this, &AgentTray::unauthorize);
    connect(m_quitAction, &QAction::triggered, this, &AgentTray::quitApplication);

    m_menu->addAction(m_stateAction);
    m_menu->addSeparator();
    m_menu->addAction(m_disconnectAction);
    m_menu->addAction(m_showAction);
    m_menu->addAction(m_quitAction);
    m_trayIcon->setContextMenu(m_menu.get());

    m_trayIcon->setToolTip(tr("Tavro Client"));
    setTrayIcon(QIcon::Disabled);
    // Kept even without a tray host: Qt shows the icon once one appears.
    m_trayIcon->setVisible(true);
    // exchange sets the flag and returns its old value, so only the first tray built in the
    // process logs this.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !noTrayReported.exchange(true)) {
        logger->log(commandMode ? spdlog::level::debug : spdlog::level::warn,
                    "System tray is not available: notifications are written to the log only");
    }
}

// Members are destroyed in reverse order of declaration, which would delete the menu first while
// the icon still uses it as its context menu.
AgentTray::~AgentTray() {
    // The icon goes before its menu.
    m_trayIcon.reset();
}

int AgentTray::showTray(QSystemTrayIcon::MessageIcon icon, const std::string& text, bool clickable) {
    const QString message = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    // The repeat check comes first, so a suppressed repeat is neither logged nor shown, while a
    // text recorded here without a tray host still counts for the next call.
    const int time = m_repeatManager.displayMSeconds(message);
    if (time == 0) {
        return 0;
    }
    // Set for each balloon shown, so a click is judged by the flag of the latest message.
    m_messageClickable = clickable;
    QString title;
    switch (icon) {
    case QSystemTrayIcon::Information:
        title = tr("Information");
        break;
    case QSystemTrayIcon::Warning:
        title = tr("Warning");
        break;
    case QSystemTrayIcon::Critical:
        title = tr("Error");
        break;
    // NoIcon leaves the title empty.
    case QSystemTrayIcon::NoIcon:
        break;
    }
    // At info: without a tray host this line is the notification.
    logger->info("showTray {} {}", title.toStdString(), message.toStdString());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return 0;
    }
    m_trayIcon->showMessage(title, message, icon, time);
    return time;
}

void AgentTray::setTrayIcon(QIcon::Mode mode) {
    switch (mode) {
    case QIcon::Normal:
        m_iconName = connectedIcon;
        break;
    case QIcon::Disabled:
        m_iconName = disconnectedIcon;
        break;
    case QIcon::Active:
        m_iconName = processIcon;
        break;
    // The remaining mode, QIcon::Selected, clears the name and shows an empty icon.
    default:
        m_iconName.clear();
        break;
    }
    m_trayIcon->setIcon(m_iconName.isEmpty() ? QIcon() : QIcon(m_iconName));
    logger->debug("setTrayIcon {}", m_iconName.toStdString());
}

void AgentTray::setState(const QString& line, const QString& action, QIcon::Mode icon) {
    m_stateAction->setText(line);
    // An empty action text hides and disables Disconnect; a non-empty one renames it, so the same
    // action serves as Cancel and as Disconnect.
    const bool cancellable = !action.isEmpty();
    if (cancellable) {
        m_disconnectAction->setText(action);
    }
    m_disconnectAction->setEnabled(cancellable);
    m_disconnectAction->setVisible(cancellable);
    setTrayIcon(icon);
}

void AgentTray::onUpdateServiceConnectionState(eState::ClientServiceConnection state, const QString& message) {
    logger->trace("onUpdateServiceConnectionState: state = {}, message = {}", connectionName(state),
                  message.toStdString());
    switch (static_cast<int>(state)) {
    case 0: // NotConnected
    case 1: // Connecting
        setState(tr("Connecting to the Service..."), {}, QIcon::Disabled);
        break;
    case 2: // Connected: the state the service sends after the greeting sets the line again
        setState(tr("Disconnected"), {}, QIcon::Disabled);
        break;
    default:
        logger->debug("runtime bug, incorrect state: {} {}", connectionName(state), message.toStdString());
        break;
    }
}

void AgentTray::onUpdateAuthorizationState(eState::Auth state, const QString& message) {
    logger->debug("onUpdateAuthorizationState {} {}", eState::toString(state), message.toStdString());
    using eState::Auth;
    // In-progress states show the Active icon with Cancel, Connected the Normal icon with
    // Disconnect, and Disconnected or Error the Disabled icon with no action.
    switch (state) {
    case Auth::Disconnected:
    case Auth::Error:
        setState(tr("Disconnected"), {}, QIcon::Disabled);
        break;
    case Auth::Connecting:
        setState(tr("Connecting"), tr("Cancel"), QIcon::Active);
        break;
    case Auth::ThirdFactor:
        setState(tr("Certificate verification"), tr("Cancel"), QIcon::Active);
        break;
    case Auth::CreatingTunnel:
        setState(tr("Creating a tunnel"), tr("Cancel"), QIcon::Active);
        break;
    case Auth::Connected:
        setState(tr("Connected"), tr("Disconnect"), QIcon::Normal);
        break;
    case Auth::Processing:
    case Auth::WaitingZTNA: // the posture check is part of the authorization
        setState(tr("Authorization"), tr("Cancel"), QIcon::Active);
        break;
    case Auth::Waiting2FA:
    case Auth::Waiting2FAAndZTNA:
        setState(tr("2FA checking"), tr("Cancel"), QIcon::Active);
        break;
    default:
        // An unlisted state is only logged; the menu keeps its previous line, action and icon.
        logger->debug("runtime bug, incorrect state: {} {}", eState::toString(state), message.toStdString());
        break;
    }
}

void AgentTray::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click; the context menu opens by itself.
    if (reason == QSystemTrayIcon::Trigger) {
        emit changeVisibility();
    }
}

void AgentTray::onMessageClicked() {
    // Clicks on balloons shown as not clickable are dropped.
    if (m_messageClickable) {
        emit messageClicked();
    }
}
