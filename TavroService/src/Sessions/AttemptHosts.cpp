/*
 * Keeps the ordered host list of one attempt and paces the moves between those hosts.
 * `startAttempt` resets the list and the round flags. Each `move` either hands the host to the
 * probe at once or stores the probe and arms the single-shot timer. When the timer fires, the
 * constructor's lambda runs the stored probe. `cancelMove` drops both the timer and the stored
 * probe, so a stopped attempt never gets a late probe.
 */
#include "Sessions/AttemptHosts.h"

#include "LogBudget.h"
#include "Logger.h"
#include "SrvResolver/DnsSrv.h"
#include "StringHelper.h"

TAVRO_UNIT_LOGGER(logger);

AttemptHosts::AttemptHosts(std::chrono::milliseconds moveDelay, QObject* parent) : QObject(parent) {
    m_moveTimer.setSingleShot(true);
    m_moveTimer.setInterval(moveDelay);
    connect(&m_moveTimer, &QTimer::timeout, this, [this] {
        // The callable is moved out and the member cleared before it runs, so a probe that calls
        // `move` again can store a new pending move without destroying the one still running.
        auto pending = std::move(m_pendingMove);
        m_pendingMove = nullptr;
        if (pending) {
            pending();
        }
    });
}

std::string AttemptHosts::startAttempt(std::string_view configuredHost) {
    cancelMove();
    m_counter.resetHosts(DnsSrv::getHostsListFromDnsSrvHost(configuredHost));
    m_firstHost = m_counter.getUrl();
    m_leftFirstHost = false;
    m_roundDone = false;
    return m_firstHost;
}

std::string AttemptHosts::currentHost() const {
    return m_counter.entries().empty() ? std::string() : m_counter.getUrlWithoutDecrement();
}

void AttemptHosts::move(bool keep, std::function<void(const std::string& host)> probe) {
    cancelMove();
    // A keep move probes the current host again and does not advance the rotation or touch the
    // round flags.
    const std::string host = keep ? m_counter.getUrlWithoutDecrement() : m_counter.getUrl();
    if (!keep) {
        if (host != m_firstHost) {
            m_leftFirstHost = true;
        } else if (m_leftFirstHost || !m_counter.moreThanOneHost()) {
            m_roundDone = true;
        }
    }
    if (!m_roundDone) {
        probe(host);
        return;
    }
    logger->debug("Next try of {} in {} ms", StringHelper::bounded(host), m_moveTimer.interval());
    // The paused move is still the attempt's: its probe writes in the party that asked for the move.
    m_pendingMove = [probe = std::move(probe), host, party = LogBudget::currentPartyName()] {
        const LogBudget::Scope scope(party);
        probe(host);
    };
    m_moveTimer.start();
}

bool AttemptHosts::spendForRedirect() {
    try {
        // A spent budget shows up as a thrown `TtlCounterErrors`, which is turned into false here.
        m_counter.decreaseTtl();
        return true;
    } catch (TtlCounterErrors) {
        return false;
    }
}

void AttemptHosts::cancelMove() {
    m_moveTimer.stop();
    m_pendingMove = nullptr;
}
