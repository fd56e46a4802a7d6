#include "Sessions/TerminalSession.h"

#include "Logger.h"

#include <QCoreApplication>

TAVRO_UNIT_LOGGER(logger);

namespace Terminal {

// Placeholder until the gateway sessions are built: the authorization is refused openly.
TerminalSession::TerminalSession() {
    logger->trace("TerminalSession");
}

TerminalSession::~TerminalSession() {
    logger->trace("~TerminalSession");
}

void TerminalSession::startTerminalAuthorization(const CustomConfig::ProfileTerminalData& /*data*/) {
    Q_EMIT stateChanged(eState::Auth::Error, QCoreApplication::translate(
                                                 "TerminalSession", "Gateway sessions are not available in this build")
                                                 .toLocal8Bit()
                                                 .toStdString());
}

} // namespace Terminal
