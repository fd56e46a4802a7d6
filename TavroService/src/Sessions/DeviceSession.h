#pragma once

#include "Ipc/States.h"

#include <QObject>
#include <QTimer>
#include <string>
#include <string_view>

// The device VPN's session: owned by the service object for its whole life.
class DeviceSession : public QObject {
    Q_OBJECT
public:
    // How long after a user's session has ended the device VPN tries again.
    static constexpr int restartDelayMs = 15000;

    explicit DeviceSession(QObject* parent = nullptr);
    ~DeviceSession() override;

    void startAuthorization(bool refresh);
    void stopAuthorization(bool userStopSession);
    void updateState();
    bool isDeviceVpnEnabled() const;

Q_SIGNALS:
    void startDeviceSession();
    void stateChanged(eState::DeviceVpn state, std::string detail);
    void authChangedServer(std::string_view host);

public Q_SLOTS:
    void delayedStartDeviceSession();

private:
    void setState(eState::DeviceVpn state, std::string detail);

    eState::DeviceVpn m_state = eState::DeviceVpn::Unauthorized;
    std::string m_detail;
    QTimer m_startTimer;
};
