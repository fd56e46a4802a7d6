#pragma once

#include "Terminal/ConnectionKey.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace Terminal {

// Which terminal session opened each connection through the tunnel, the virtual address of each session, the
// terminal-server switch and the server's own tunnel address. Every operation may be called from any thread;
// each table has its own mutex and no operation holds two, so there is no lock order. Addresses are in network
// byte order.
class TerminalTablesManager {
public:
    TerminalTablesManager() = default;
    TerminalTablesManager(const TerminalTablesManager&) = delete;
    TerminalTablesManager& operator=(const TerminalTablesManager&) = delete;

    // The process-wide tables the tunnel workers and the capture use.
    static TerminalTablesManager& getInstance();

    // Records the session of a connection. An equal key is replaced: a missed close or a reused 5-tuple must not
    // keep another session's mapping.
    void addConnection(const ConnectionKey& key, unsigned long sessionId);
    void removeConnection(const ConnectionKey& key);

    // The virtual address of the session that owns the connection; none when the connection is not recorded or
    // its session has no address.
    std::optional<uint32_t> getVirtualIP(const ConnectionKey& key) const;

    // Keeps the address a session already has.
    void addVirtualIP(unsigned long sessionId, uint32_t address);
    void removeVirtualIP(unsigned long sessionId);
    // Empties the session addresses; the connections stay.
    void clearTable();

    // Read on every packet, without a lock.
    void setIsTerminalMode(bool enabled) { m_isTerminalMode.store(enabled); }
    bool isTerminalMode() const { return m_isTerminalMode.load(std::memory_order_relaxed); }
    void setSourceIP(uint32_t address) { m_sourceIP.store(address); }
    uint32_t getSourceIP() const { return m_sourceIP.load(std::memory_order_relaxed); }

private:
    std::unordered_map<ConnectionKey, unsigned long, ConnectionHash> m_connections;
    mutable std::mutex m_connectionsMutex;
    std::unordered_map<unsigned long, uint32_t> m_virtualIPs;
    mutable std::mutex m_virtualIPsMutex;
    std::atomic<bool> m_isTerminalMode{false};
    std::atomic<uint32_t> m_sourceIP{0};
};

} // namespace Terminal
