/*
 * The newest instance becomes current, and the enabled flag is shared by all instances. The
 * session calls only append texts to the Recorder. The test sets the state with setStateForTest,
 * and updateState sends that stored state again.
 */
#include "Sessions/DeviceSession.h"

#include "Recorder.h"

namespace {
DeviceSession* currentSession = nullptr;
bool enabled = false;

// Turns flags into "true" or "false", giving texts such as "stopAuthorization false".
const char* flag(bool value) {
    return value ? "true" : "false";
}
} // namespace

DeviceSession::DeviceSession(QObject* parent) : QObject(parent) {
    currentSession = this;
}

DeviceSession::~DeviceSession() {
    // Clears the pointer only if it still names this object, so destroying an older instance
    // leaves a newer current one in place.
    if (currentSession == this) {
        currentSession = nullptr;
    }
}

DeviceSession* DeviceSession::current() {
    return currentSession;
}

void DeviceSession::setEnabledForTest(bool value) {
    enabled = value;
}

void DeviceSession::setStateForTest(eState::DeviceVpn state, const std::string& detail) {
    m_state = state;
    Q_EMIT stateChanged(state, detail);
}

void DeviceSession::startAuthorization(bool refresh) {
    tavro::test::Recorder::instance().add(std::string("startAuthorization ") + flag(refresh));
}

void DeviceSession::stopAuthorization(bool userStopSession) {
    tavro::test::Recorder::instance().add(std::string("stopAuthorization ") + flag(userStopSession));
}

void DeviceSession::updateState() {
    tavro::test::Recorder::instance().add("updateState");
    // Emits the stored state again with an empty detail text.
    Q_EMIT stateChanged(m_state, std::string());
}

bool DeviceSession::isDeviceVpnEnabled() const {
    return enabled;
}

void DeviceSession::delayedStartDeviceSession() {
    tavro::test::Recorder::instance().add("delayedStartDeviceSession");
}
