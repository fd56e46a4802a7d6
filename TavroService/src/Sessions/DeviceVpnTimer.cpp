/*
 * The interval doubles after each expiry, capped at the maximum; `stop` restores the first value.
 */
#include "Sessions/DeviceVpnTimer.h"

DeviceVpnTimer::DeviceVpnTimer(QObject* parent, std::chrono::milliseconds first, std::chrono::milliseconds maximum)
    : QTimer(parent), m_first(first), m_maximum(maximum) {
    setSingleShot(true);
    setInterval(m_first);
    connect(this, &QTimer::timeout, this, &DeviceVpnTimer::updateTimout);
}

void DeviceVpnTimer::stop() {
    QTimer::stop();
    setInterval(m_first);
}

void DeviceVpnTimer::updateTimout() {
    if (intervalAsDuration() < m_maximum) {
        // With 5 s and 160 s the waits run 5, 10, 20, 40, 80, 160 s, then stay.
        setInterval(std::min<std::chrono::milliseconds>(intervalAsDuration() * multiplier, m_maximum));
    }
}
