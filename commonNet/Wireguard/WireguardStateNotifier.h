#pragma once

#include "Wireguard/TunnelStatus.h"
#include "Wireguard/WgStats.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

namespace wireguard {

// Watches one tunnel from the event loop: publishes its statistics every tick and turns its state into `up`
// (at once) and `down` / `networkError` (only once the new state has held for more than 60 ticks). Its ticks run
// in the log party whose scope was open when it was made, the tunnel's owner.
class WireguardStateNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds tickInterval{1000};
    static constexpr int confirmTicks = 60;

    // The interval is the product's one second; tests pass a shorter one.
    explicit WireguardStateNotifier(std::weak_ptr<TunnelStatus> wireguard, QObject* parent = nullptr,
                                    std::chrono::milliseconds interval = tickInterval);
    ~WireguardStateNotifier() override;

    void updateStatistic();
    void updateState();

Q_SIGNALS:
    void up();
    void down();
    void networkError();
    void statisticChanged(const wireguard::wgstats& statistic);

private:
    QTimer m_timer;
    int m_state = 0;
    int m_counter = 0;
    std::weak_ptr<TunnelStatus> m_wireguard;
    std::string m_party;
};

} // namespace wireguard
