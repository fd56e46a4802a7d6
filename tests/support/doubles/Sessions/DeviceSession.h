#pragma once

// Test double of the device VPN session: records the service core's calls; the test sets what it reports.
#include "Ipc/States.h"

#include <QObject>
#include <string>
#include <string_view>

class DeviceSession : public QObject {
    Q_OBJECT
public:
    explicit DeviceSession(QObject* parent = nullptr);
    ~DeviceSession() override;

    void startAuthorization(bool refresh);
    void stopAuthorization(bool userStopSession);
    void updateState();
    bool isDeviceVpnEnabled() const;

    // For tests.
    static DeviceSession* current();
    static void setEnabledForTest(bool enabled);
    void setStateForTest(eState::DeviceVpn state, const std::string& detail);

Q_SIGNALS:
    void startDeviceSession();
    void stateChanged(eState::DeviceVpn state, std::string detail);
    void authChangedServer(std::string_view host);

public Q_SLOTS:
    void delayedStartDeviceSession();

private:
    eState::DeviceVpn m_state = eState::DeviceVpn::Unauthorized;
};
