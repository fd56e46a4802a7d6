/*
 * Polls one tunnel through a weak pointer on a coarse timer. On each tick it publishes statistics
 * and then updates the state, inside the log scope of the party that was current at construction.
 * State 1 is reported at once. Any other state is reported as down (0) or networkError only after
 * it has stayed away from the last reported state for confirmTicks ticks in a row. Once the tunnel
 * is gone, ticks do nothing.
 */
#include "Wireguard/WireguardStateNotifier.h"

#include "LogBudget.h"
#include "Logger.h"

TAVRO_UNIT_LOGGER(logger);

namespace wireguard {

WireguardStateNotifier::WireguardStateNotifier(std::weak_ptr<TunnelStatus> wireguard, QObject* parent,
                                               std::chrono::milliseconds interval)
    : QObject(parent), m_wireguard(std::move(wireguard)), m_party(LogBudget::currentPartyName()) {
    // The checks run once a second, so the timer's coarse accuracy is enough.
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const LogBudget::Scope scope(m_party);
        updateStatistic();
        updateState();
    });
    m_timer.start(interval);
}

WireguardStateNotifier::~WireguardStateNotifier() {
    m_timer.stop();
    // Stopping the timer first keeps a late tick from locking the pointer during destruction.
    m_wireguard.reset();
}

void WireguardStateNotifier::updateStatistic() {
    if (const auto wireguard = m_wireguard.lock()) {
        Q_EMIT statisticChanged(wireguard->getWireguardStat());
    }
}

void WireguardStateNotifier::updateState() {
    const auto wireguard = m_wireguard.lock();
    if (!wireguard) {
        return;
    }
    const int state = wireguard->getState();
    if (state == 1) {
        m_counter = 0;
        if (m_state != 1) {
            m_state = 1;
            logger->info("Wireguard connection is established.");
            Q_EMIT up();
        }
        return;
    }
    // Going back to the reported state drops any pending change.
    if (state == m_state) {
        m_counter = 0;
        return;
    }
    // The counter counts ticks away from the reported state, not ticks of one value. For example,
    // with confirmTicks 60, a change is emitted on the 61st such tick, and it is emitted as the
    // state seen on that tick.
    if (m_counter > confirmTicks - 1) {
        m_counter = 0;
        m_state = state;
        if (state == 0) {
            logger->warn("Wireguard connection is down.");
            Q_EMIT down();
        } else {
            logger->warn("Wireguard connection network error.");
            Q_EMIT networkError();
        }
        return;
    }
    const bool first = m_counter == 0;
    ++m_counter;
    if (first) {
        logger->debug("Wireguard just changed state to disconnected. Wait state again to ensure [{} attempt from {}]",
                      m_counter, confirmTicks);
    } else {
        logger->debug("Wireguard disconnected. Wait state again to ensure [{} attempt from {}]", m_counter,
                      confirmTicks);
    }
}

} // namespace wireguard
