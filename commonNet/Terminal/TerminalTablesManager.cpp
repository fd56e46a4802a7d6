/*
 * Keeps two tables, each behind its own mutex: the session that owns each connection key, and the
 * virtual address of each session. getVirtualIP joins them in two steps, reading the session under
 * the first lock and then the address under the second, so a session whose address is removed
 * between the steps yields none.
 */
#include "Terminal/TerminalTablesManager.h"

namespace Terminal {

TerminalTablesManager& TerminalTablesManager::getInstance() {
    static TerminalTablesManager instance;
    return instance;
}

void TerminalTablesManager::addConnection(const ConnectionKey& key, unsigned long sessionId) {
    std::lock_guard lock(m_connectionsMutex);
    m_connections.insert_or_assign(key, sessionId);
}

void TerminalTablesManager::removeConnection(const ConnectionKey& key) {
    std::lock_guard lock(m_connectionsMutex);
    m_connections.erase(key);
}

std::optional<uint32_t> TerminalTablesManager::getVirtualIP(const ConnectionKey& key) const {
    unsigned long sessionId = 0;
    {
        std::lock_guard lock(m_connectionsMutex);
        const auto found = m_connections.find(key);
        if (found == m_connections.end()) {
            return std::nullopt;
        }
        sessionId = found->second;
    }
    std::lock_guard lock(m_virtualIPsMutex);
    const auto found = m_virtualIPs.find(sessionId);
    if (found == m_virtualIPs.end()) {
        return std::nullopt;
    }
    return found->second;
}

void TerminalTablesManager::addVirtualIP(unsigned long sessionId, uint32_t address) {
    std::lock_guard lock(m_virtualIPsMutex);
    // try_emplace leaves an existing entry untouched, unlike addConnection's insert_or_assign, so
    // a second address for the same session is dropped.
    m_virtualIPs.try_emplace(sessionId, address);
}

void TerminalTablesManager::removeVirtualIP(unsigned long sessionId) {
    std::lock_guard lock(m_virtualIPsMutex);
    m_virtualIPs.erase(sessionId);
}

void TerminalTablesManager::clearTable() {
    std::lock_guard lock(m_virtualIPsMutex);
    m_virtualIPs.clear();
}

} // namespace Terminal
