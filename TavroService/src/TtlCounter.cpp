/*
 * Keeps a rotating queue of hosts: getUrl returns the front host while it has budget left, and
 * otherwise moves it to the back with a fresh budget; a lone host is never charged or rotated.
 */
#include "TtlCounter.h"

TtlCounter::TtlCounter(const std::vector<std::string>& hosts) {
    resetHosts(hosts);
}

void TtlCounter::resetHosts(const std::vector<std::string>& hosts) {
    m_hosts.clear();
    if (hosts.empty()) {
        throw TtlCounterErrors::EmptyHostList;
    }
    for (const auto& host : hosts) {
        m_hosts.push_back({host, hostBudget});
    }
}

void TtlCounter::requireHosts() const {
    if (m_hosts.empty()) {
        throw TtlCounterErrors::EmptyHostList;
    }
}

const std::string& TtlCounter::getUrl() {
    requireHosts();
    if (m_hosts.size() == 1) {
        return m_hosts.front().url;
    }
    if (m_hosts.front().ttl > 0) {
        --m_hosts.front().ttl;
        return m_hosts.front().url;
    }
    // With hosts A and B and a budget of 5, the first five calls return A (its ttl goes 4..0), and
    // the sixth returns B with its ttl still 5, because the host reached by rotation is not
    // charged on that call.
    moveFrontToBack();
    return m_hosts.front().url;
}

const std::string& TtlCounter::getUrlWithoutDecrement() const {
    requireHosts();
    return m_hosts.front().url;
}

void TtlCounter::decreaseTtl() {
    requireHosts();
    if (m_hosts.front().ttl == 0) {
        throw TtlCounterErrors::TtlAlreadyZero;
    }
    --m_hosts.front().ttl;
}

bool TtlCounter::moreThanOneHost() const {
    return m_hosts.size() > 1;
}

void TtlCounter::moveFrontToBack() {
    requireHosts();
    TtlPrivate front = std::move(m_hosts.front());
    m_hosts.pop_front();
    front.ttl = hostBudget;
    m_hosts.push_back(std::move(front));
}
