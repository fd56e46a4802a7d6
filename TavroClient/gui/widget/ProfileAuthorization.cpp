/*
 * The main authorization page: a profile combo box bound to the shared model, one button that
 * starts or cancels, and a status text fitted into three lines. It also shows the device VPN
 * status, a diagnostics status line and optional tunnel statistics. The window feeds it
 * authorization and service connection states, which set the busy flag that decides what the
 * button does. It also feeds raw service messages, which the page either shows or, for replies to
 * a command-line request, hands to the reply handler, which may end the run. User actions leave
 * the page only through its signals.
 */
#include "ProfileAuthorization.h"

#include "Cli/BaseArgs.h"
#include "Cli/CliReplies.h"
#include "Cli/ClientExit.h"
#include "ElidedLabel.h"
#include "ElidedText.h"
#include "Exception.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Logger.h"
#include "ProfileInfoBase.h"
#include "StatusIcon.h"
#include "StringHelper.h"
#include "Wireguard/WgStats.h"
#include "profiles/ProfilesListModel.h"
#include "statistics/WireguardsStatsLayout.h"
#include "ui_ProfileAuthorization.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <limits>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr int statusMaxLines = 3;
constexpr int deviceVpnLabelMaxHeight = 40;
constexpr QSize diagnosticsIconSize(16, 16);
// The href of the result's "View" link, matched again in onLinkActivated.
const QString showDiagnosticsLink = QStringLiteral("show_diagnostics");

// Logged texts carry no private key, whichever member holds one.
std::string compact(const QJsonObject& object) {
    return StringHelper::getObfuscatedMessage(object, {});
}

// "message_type" truncated toward zero; -1 (no type) for a number outside the integers.
int messageType(double number) {
    // For example, 33.9 gives 33 and -2.5 gives -2; 3e10 and NaN both fail the range test and give
    // -1.
    const double whole = std::trunc(number);
    if (!(whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max())) {
        return -1;
    }
    return static_cast<int>(whole);
}

// The states in which the button cancels instead of starting, and the combo box and the settings
// button are locked.
bool isBusy(eState::Auth state) {
    switch (state) {
    case eState::Auth::Connecting:
    case eState::Auth::ThirdFactor:
    case eState::Auth::CreatingTunnel:
    case eState::Auth::Connected:
    case eState::Auth::Processing:
    case eState::Auth::Waiting2FA:
    case eState::Auth::WaitingZTNA:
    case eState::Auth::Waiting2FAAndZTNA:
        return true;
    default:
        return false;
    }
}

} // namespace

ProfileAuthorization::ProfileAuthorization(QSharedPointer<ProfilesListModel> model, QWidget* parent,
                                           int diagnosticsResetIntervalMs)
    : QWidget(parent), m_ui(std::make_unique<Ui_ProfileAuthorization>()), m_model(std::move(model)),
      m_deviceVpnLabel(new ElidedLabel("", this)) {
    // One-shot: a shown diagnostics result is hidden once the interval after it elapses, unless a
    // new collection stops the timer first.
    m_diagnosticsResetTimer.setSingleShot(true);
    m_diagnosticsResetTimer.setInterval(diagnosticsResetIntervalMs);
    connect(&m_diagnosticsResetTimer, &QTimer::timeout, this, &ProfileAuthorization::hideDiagnosticsLine);
    logger->trace("ProfileAuthorization");

    m_ui->setupUi(this);
    m_ui->profilesComBox->setModel(m_model.data());

    // The label is parented to the page and then put into the layout; its capped height limits how
    // many wrapped lines it draws before eliding.
    m_deviceVpnLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_deviceVpnLabel->setMaximumHeight(deviceVpnLabelMaxHeight);
    m_ui->deviceVpnStatusLayout->addWidget(m_deviceVpnLabel);

    connect(m_ui->authControlBtn, &QPushButton::clicked, this, &ProfileAuthorization::onAuthControl);
    connect(m_ui->showSettingsBtn, &QPushButton::clicked, this, &ProfileAuthorization::showSettings);
    connect(m_ui->profilesComBox, &QComboBox::currentIndexChanged, this, &ProfileAuthorization::onCurrentIndexChanged);

    m_ui->diagnosticsIcon->setPixmap(
        StatusIcon::svgPixmap(":/images/log_icon.svg", diagnosticsIconSize, devicePixelRatioF()));
    // The diagnostics line stays hidden until a collection starts.
    hideDiagnosticsLine();
    connect(m_ui->diagnosticsStatusLabel, &QLabel::linkActivated, this, &ProfileAuthorization::onLinkActivated);

    insertWgStatisticTable();

    // With one profile the combo box is locked on it and index 0 is made current; with more, the
    // user may choose.
    connect(m_model.data(), &ProfilesListModel::dataCountChanged, this, [this] {
        const int count = m_model->rowCount();
        m_ui->profilesComBox->setEnabled(count > 1);
        if (count == 1) {
            m_ui->profilesComBox->setCurrentIndex(0);
        }
    });
}

ProfileAuthorization::~ProfileAuthorization() {
    // Released in the body, before any member or child widget is destroyed, while the layout it
    // was added to still exists.
    m_stats.reset();
}

void ProfileAuthorization::insertWgStatisticTable() {
    // Without this argument m_stats stays null, and every statistics path checks for that.
    if (!ClientArgs::getInstance()->needToShowWgStats()) {
        return;
    }
    m_stats = std::make_unique<WireguardsStatsLayout>(nullptr);
    m_stats->addToLayout(m_ui->verticalLayout);
}

void ProfileAuthorization::selectProfile(int index) {
    logger->trace("{} profileIndex: {}", "selectProfile", index);
    // A programmatic change emits currentIndexChanged when the index differs, which updates the
    // current profile.
    m_ui->profilesComBox->setCurrentIndex(index);
}

void ProfileAuthorization::onCurrentIndexChanged(int index) {
    logger->debug("onCurrentIndexChanged = {}", index);
    // A null result from the model disables the button until a valid profile is chosen.
    m_currentProfile = m_model->at(index);
    m_ui->authControlBtn->setEnabled(m_currentProfile != nullptr);
}

void ProfileAuthorization::onAuthControl() {
    // The same button cancels while busy and otherwise starts the profile currently selected in
    // the combo box.
    if (m_busy) {
        Q_EMIT cancelAuthorization();
    } else {
        Q_EMIT startAuthorization(m_ui->profilesComBox->currentIndex());
    }
}

void ProfileAuthorization::setCaption(const QString& caption) {
    // Cleared and painted first, so the old caption never shows beside the new state.
    m_ui->authControlBtn->setText(QString());
    m_ui->authControlBtn->repaint();
    m_ui->authControlBtn->setText(caption);
}

void ProfileAuthorization::setStatusText(const QString& text) {
    // States arrive while the window is still hidden: the label must have its real width before the text is
    // fitted to it, not the default width of a widget never laid out.
    m_ui->verticalLayout->activate();
    elided_label::setTextWithWordWrapAndNewlines(m_ui->authStatusLabel, text, statusMaxLines);
}

void ProfileAuthorization::hideStatistics() {
    if (m_stats) {
        m_stats->hide();
    }
}

void ProfileAuthorization::hideDiagnosticsLine() {
    m_ui->diagnosticsIcon->hide();
    m_ui->diagnosticsStatusLabel->hide();
}

void ProfileAuthorization::onUpdateAuthorizationState(eState::Auth state, const QString& message) {
    logger->trace("onUpdateAuthorizationState {} {}", eState::toString(state), message.toStdString());
    hideStatistics();
    setStatusText(message);

    const int value = static_cast<int>(state);
    // Only values within the range up to Waiting2FAAndZTNA change the controls; any other value
    // still updates the text, the icon and the diagnostics signal.
    if (value >= 0 && value <= static_cast<int>(eState::Auth::Waiting2FAAndZTNA)) {
        m_busy = isBusy(state);
        m_ui->profilesComBox->setEnabled(!m_busy && m_model->rowCount() > 1);
        m_ui->showSettingsBtn->setEnabled(!m_busy);
        // While busy, the button stays enabled so it can cancel; while idle, it needs a selected
        // profile to start.
        m_ui->authControlBtn->setEnabled(m_busy || m_currentProfile != nullptr);
        if (state == eState::Auth::Connected) {
            setCaption(tr("Disconnect"));
            if (m_stats) {
                m_stats->show();
            }
        } else if (m_busy) {
            setCaption(tr("Cancel"));
        } else {
            setCaption(tr("Connect"));
        }
    }
    // Diagnostics may start only in the Connected or Disconnected state; any other state disables
    // that button.
    Q_EMIT updateShowDiagnosticsBtnEnabled(state == eState::Auth::Connected || state == eState::Auth::Disconnected);
    m_ui->authStatusIcon->setPixmap(StatusIcon::getAuthorizationIcon(state, devicePixelRatioF()));
}

void ProfileAuthorization::onUpdateServiceConnectionState(eState::ClientServiceConnection state,
                                                          const QString& message) {
    logger->trace("onUpdateServiceConnectionState: state = {}, message = {}", eState::toString(state),
                  message.toStdString());
    setStatusText(message);
    hideStatistics();
    // Any service connection state resets the page to idle, with the start and settings buttons
    // disabled until a later authorization state enables them.
    m_busy = false;
    m_ui->profilesComBox->setEnabled(true);
    m_ui->showSettingsBtn->setEnabled(false);
    m_ui->authControlBtn->setEnabled(false);
    setCaption(tr("Connect"));
    // Diagnostics may start only while the client is connected to the service.
    Q_EMIT updateShowDiagnosticsBtnEnabled(state == eState::ClientServiceConnection::Connected);

    switch (state) {
    case eState::ClientServiceConnection::NotConnected:
        hideDiagnosticsLine();
        m_ui->authStatusIcon->setPixmap(StatusIcon::svgPixmap(StatusIcon::gray, {17, 17}, devicePixelRatioF()));
        return;
    case eState::ClientServiceConnection::Connecting:
        hideDiagnosticsLine();
        m_ui->authStatusIcon->setPixmap(StatusIcon::svgPixmap(StatusIcon::blue, {17, 17}, devicePixelRatioF()));
        return;
    // Unlike the other two states, this one keeps the diagnostics line as it stands.
    case eState::ClientServiceConnection::Connected:
        m_ui->authStatusIcon->setPixmap(StatusIcon::svgPixmap(StatusIcon::gray, {17, 17}, devicePixelRatioF()));
        return;
    }
    // A value outside the three named states falls out of the switch and throws.
    throw tavro::Exception("getAuthorizationIcon(ClientServiceConnection): Unexpected state: {}",
                           eState::toString(state));
}

void ProfileAuthorization::onMessageForUi(const QJsonObject& message) {
    logger->trace("{} message: {}", "onMessageForUi", compact(message));
    const QJsonValue typeValue = message.value(MessageKeys::type);
    // Empty messages and those whose type is missing or not a number are ignored.
    if (message.isEmpty() || !typeValue.isDouble()) {
        return;
    }
    const int type = messageType(typeValue.toDouble());
    // When a collection was asked for on the command line, the collect response becomes a
    // command-line reply instead of a page result.
    const bool collectRequested = ClientArgs::getInstance()->needToCollectDiagnostics();
    switch (static_cast<MessageType>(type)) {
    case MessageType::WgStatistic:
        if (m_stats) {
            // Without the statistics table, the statistics object is dropped.
            showStatistics(message.value(MessageKeys::wgStatistic).toObject());
        }
        return;
    case MessageType::RestartClient:
        restartClient(message);
        return;
    case MessageType::DeviceVpnEnabled: {
        // A missing flag reads as false and hides both the icon and the label.
        const bool enabled = message.value(MessageKeys::deviceVpnEnabled).toBool(false);
        m_ui->deviceVpnStatusIcon->setVisible(enabled);
        m_deviceVpnLabel->setVisible(enabled);
        return;
    }
    case MessageType::DeviceVpneState:
        showDeviceVpnState(message);
        return;
    case MessageType::AuthServer:
    // Known types that this page takes no action on.
    case MessageType::GetJsonConfigResponse:
        return;
    case MessageType::CollectProgress:
        logger->debug("Received diagnostics progress: {}", compact(message));
        m_ui->diagnosticsStatusLabel->setText(
            QString("<font color=\"#1D1D1B\">%1</font>").arg(tr("Diagnostics collecting...")));
        // The line here only says a collection is running; the counts reach the diagnostics page
        // through diagnosticsUpdated.
        Q_EMIT diagnosticsUpdated(message);
        return;
    case MessageType::CollectResponse:
        // A collection started from the page ends here; one requested on the command line falls
        // through to the reply handling below.
        if (!collectRequested) {
            logger->debug("Received diagnostics response: {}", compact(message));
            showDiagnosticsResult(message);
            return;
        }
        break;
    default:
        break;
    }
    // The replies to command-line requests: one line on the console or in the log, then the run ends. The first
    // reply that ends the run decides; replies read with it in the same piece are not shown.
    if (ClientExit::requested()) {
        return;
    }
    // The reply carries the type as the truncated whole number, so 33.9 arrives as 33.
    QJsonObject reply = message;
    reply.insert(MessageKeys::type, type);
    // A returned code means the reply ended the run and the process exits with it; no code lets
    // later replies through.
    if (const std::optional<int> code = CliReplies::handle(reply, collectRequested)) {
        ClientExit::exit(*code);
    }
}

void ProfileAuthorization::restartClient(const QJsonObject& message) {
    // A restart request with a non-empty client command list throws; an empty one closes the
    // client with exit code 0.
    if (!message.value(MessageKeys::clientCommand).toArray().isEmpty()) {
        throw tavro::Exception("Restart is not supported");
    }
    logger->info("Closing GUI appliction by command from the service");
    ClientExit::exit(0);
}

void ProfileAuthorization::showDeviceVpnState(const QJsonObject& message) {
    // A missing state reads as -1 and is passed on, cast to the enumeration, both to the log and
    // to the icon.
    const int state = message.value(MessageKeys::state).toInt(-1);
    const QString text = message.value(MessageKeys::message).toString();
    logger->info("Device Vpn update state {} {}", eState::toString(static_cast<eState::DeviceVpn>(state)),
                 text.toStdString());
    m_deviceVpnLabel->setText(text);
    m_ui->deviceVpnStatusIcon->setPixmap(
        StatusIcon::getDeviceVpnIcon(static_cast<eState::DeviceVpn>(state), devicePixelRatioF()));
}

void ProfileAuthorization::showDiagnosticsResult(const QJsonObject& message) {
    const int code = message.value(MessageKeys::code).toInt(0);
    const QString link = QString("<br><a href=\"%1\">%2</a>").arg(showDiagnosticsLink, tr("View"));
    // Code 0 shows success and codes 1 to 3 show failure, each with the View link; any other code
    // leaves the label's earlier text.
    if (code == 0) {
        m_ui->diagnosticsStatusLabel->setText(
            QString("<font color=\"#2E7D32\">%1</font>").arg(tr("Diagnostics collected")) + link);
    } else if (code >= 1 && code <= 3) {
        m_ui->diagnosticsStatusLabel->setText(
            QString("<font color=\"#D32F2F\">%1</font>").arg(tr("Diagnostics collection failed")) + link);
    }
    // Whatever the code, the line is hidden once the reset interval elapses.
    m_diagnosticsResetTimer.start();
}

void ProfileAuthorization::showStatistics(const QJsonObject& object) {
    const wireguard::wgstats statistics(object);
    // Only reached with the table present, since onMessageForUi checks m_stats first. The
    // handshake cell holds the time of the last handshake in epoch seconds: with the clock at 1000
    // and an age of 30, it holds 970.
    WireguardStatisticModel& model = m_stats->model();
    // The service sends a negative age when no handshake happened yet: the cell stays empty.
    model.getRow(WireguardStatisticModel::HandshakeRow)
        ->setStatValue(statistics.time_since_last_handshake < 0
                           ? QVariant()
                           : QVariant(static_cast<qint64>(QDateTime::currentSecsSinceEpoch() -
                                                          statistics.time_since_last_handshake)));
    model.getRow(WireguardStatisticModel::DroppedRow)->setStatValue(statistics.estimated_loss);
    model.getRow(WireguardStatisticModel::ReceivedRow)->setStatValue(static_cast<qulonglong>(statistics.rx_bytes));
    model.getRow(WireguardStatisticModel::SentRow)->setStatValue(static_cast<qulonglong>(statistics.tx_bytes));
}

void ProfileAuthorization::onStartDiagnostics(const QString& outputPath) {
    logger->debug("Starting diagnostics with outputPath {}", StringHelper::fromQString(outputPath));
    m_ui->diagnosticsIcon->show();
    // The label keeps its last text until the first progress message replaces it.
    m_ui->diagnosticsStatusLabel->show();
    // A reset pending from an earlier result must not hide the new collection's status.
    m_diagnosticsResetTimer.stop();
}

void ProfileAuthorization::onLinkActivated(const QString& link) {
    // Only the result's View link asks for the diagnostics page; any other link does nothing.
    if (link == showDiagnosticsLink) {
        Q_EMIT showDiagnostics();
    }
}
