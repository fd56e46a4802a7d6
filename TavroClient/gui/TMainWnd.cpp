#include "TMainWnd.h"

#include "Cli/BaseArgs.h"
#include "Cli/CliReplies.h"
#include "Cli/ClientExit.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "Logger.h"
#include "domain/ServiceConnection.h"
#include "platform/Registry.h"

TAVRO_UNIT_LOGGER(logger);

namespace {
const QString logToFileKey = QStringLiteral("ClientEnableLogToFile");
const QString logLevelKey = QStringLiteral("ClientLogLevel");
} // namespace

TMainWnd::TMainWnd(QWidget* parent)
    : QWidget(parent),
      m_settings(platform::openSettings(QSettings::UserScope, QStringLiteral("Tavro"), QStringLiteral("Agent"))),
      m_connection(new ServiceConnection(this)) {
    logger->trace("TMainWnd");
    connect(m_connection, &ServiceConnection::messageForUi, this, &TMainWnd::onMessageForUi);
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

void TMainWnd::onMessageForUi(const QJsonObject& message) {
    // The first reply that ends the run decides; replies read with it in the same piece are not shown.
    if (ClientExit::requested()) {
        return;
    }
    if (const auto code = CliReplies::handle(message, ClientArgs::getInstance()->needToCollectDiagnostics())) {
        ClientExit::exit(*code);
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
