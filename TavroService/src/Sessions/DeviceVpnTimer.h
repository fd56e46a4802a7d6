#pragma once

#include <QTimer>
#include <chrono>

// The device VPN's retry delay: single shot, doubling after every expiry up to its maximum, back to the first
// value on `stop`. Its own interval update is connected first, so it runs before any other receiver.
class DeviceVpnTimer : public QTimer {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds initialInterval{5};
    static constexpr std::chrono::seconds maximumInterval{160};
    static constexpr int multiplier = 2;

    explicit DeviceVpnTimer(QObject* parent = nullptr, std::chrono::milliseconds first = initialInterval,
                            std::chrono::milliseconds maximum = maximumInterval);

public Q_SLOTS:
    void stop();
    void updateTimout();

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_maximum;
};
