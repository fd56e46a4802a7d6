#include "Sessions/DeviceSession.h"

#include "CertProfileInfo.h"
#include "Logger.h"

#include <QCoreApplication>

TAVRO_UNIT_LOGGER(logger);

// Placeholder until the gateway sessions are built: the settings, the state reports and the restart delay are
// real; an authorization is refused openly.
DeviceSession::DeviceSession(QObject* parent) : QObject(parent) {
    logger->trace("DeviceSession");
    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(restartDelayMs);
    connect(&m_startTimer, &QTimer::timeout, this, &DeviceSession::startDeviceSession);
}

DeviceSession::~DeviceSession() {
    logger->trace("~DeviceSession");
}

void DeviceSession::startAuthorization(bool /*refresh*/) {
    if (!isDeviceVpnEnabled() || m_state == eState::DeviceVpn::Authorized || m_state == eState::DeviceVpn::Processing) {
        return;
    }
    setState(eState::DeviceVpn::Error,
             QCoreApplication::translate("DeviceSession", "Gateway sessions are not available in this build")
                 .toLocal8Bit()
                 .toStdString());
}

void DeviceSession::stopAuthorization(bool userStopSession) {
    if (userStopSession) {
        m_startTimer.stop();
    }
    setState(eState::DeviceVpn::Unauthorized, std::string());
}

void DeviceSession::updateState() {
    Q_EMIT stateChanged(m_state, std::string());
}

bool DeviceSession::isDeviceVpnEnabled() const {
    CertProfileInfo info;
    info.load();
    return info.isEnabled();
}

void DeviceSession::delayedStartDeviceSession() {
    if (!m_startTimer.isActive()) {
        m_startTimer.start();
    }
}

void DeviceSession::setState(eState::DeviceVpn state, std::string detail) {
    m_state = state;
    m_detail = detail;
    Q_EMIT stateChanged(state, std::move(detail));
}
