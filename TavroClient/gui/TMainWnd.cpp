#include "TMainWnd.h"

#include "Cli/BaseArgs.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "Logger.h"
#include "domain/ServiceConnection.h"
#include "gui/widget/ProfileAuthorization.h"
#include "gui/widget/profiles/ProfilesListModel.h"
#include "platform/Registry.h"

#include <QVBoxLayout>

TAVRO_UNIT_LOGGER(logger);

namespace {
const QString logToFileKey = QStringLiteral("ClientEnableLogToFile");
const QString logLevelKey = QStringLiteral("ClientLogLevel");
} // namespace

TMainWnd::TMainWnd(QWidget* parent)
    : QWidget(parent),
      m_settings(platform::openSettings(QSettings::UserScope, QStringLiteral("Tavro"), QStringLiteral("Agent"))),
      m_profiles(QSharedPointer<ProfilesListModel>::create()),
      m_authorizationPage(new ProfileAuthorization(m_profiles, this)), m_connection(new ServiceConnection(this)) {
    logger->trace("TMainWnd");
    (new QVBoxLayout(this))->addWidget(m_authorizationPage);
    connect(m_connection, &ServiceConnection::updateAuthorizationState, m_authorizationPage,
            &ProfileAuthorization::onUpdateAuthorizationState);
    connect(m_connection, &ServiceConnection::updateConnectionState, m_authorizationPage,
            &ProfileAuthorization::onUpdateServiceConnectionState);
    connect(m_connection, &ServiceConnection::messageForUi, m_authorizationPage, &ProfileAuthorization::onMessageForUi);
    connect(&m_pipeServer, &PipeServer::newMessage, this, &TMainWnd::onMessageFromPipeServer);
    m_pipeServer.start(LocalSocketName::clientInstance);
    if (ClientArgs::getInstance()->needToShowMainWindows()) {
        show();
    }
    m_connection->start();
}

TMainWnd::~TMainWnd() {
    logger->trace("~TMainWnd");
}

void TMainWnd::onMessageFromPipeServer(const QJsonObject& message) {
    if (!message.isEmpty() && message.value(MessageKeys::type).toInt() == 0) {
        show();
        raise();
        activateWindow();
    }
}

bool TMainWnd::getLogToFile() const {
    return m_settings->value(logToFileKey, false).toBool();
}

void TMainWnd::setLogToFile(bool enabled) {
    m_settings->setValue(logToFileKey, enabled);
    m_settings->sync();
}

LogLevel TMainWnd::getLogLevel() const {
    const int value = m_settings->value(logLevelKey, static_cast<int>(LogLevel::info)).toInt();
    return value >= 0 && value <= static_cast<int>(LogLevel::critical) ? static_cast<LogLevel>(value) : LogLevel::info;
}

void TMainWnd::setLogLevel(LogLevel level) {
    m_settings->setValue(logLevelKey, static_cast<int>(level));
    m_settings->sync();
}
