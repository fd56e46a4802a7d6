#pragma once

#include <cstddef>
#include <cstdint>

namespace Terminal {

// One TCP or UDP connection seen from this host. Addresses and ports are kept in network byte order, as they
// stand in packet headers, so a key built from a packet and one built from a socket event compare equal.
struct ConnectionKey {
    uint32_t srcAddr = 0; // local address
    uint32_t dstAddr = 0; // remote address
    uint16_t srcPort = 0; // local port
    uint16_t dstPort = 0; // remote port
    uint8_t protocol = 0; // 6 TCP, 17 UDP
    uint64_t hash = 0;    // computed once, when the key is made

    // All arguments in network byte order.
    static ConnectionKey make(uint32_t srcAddr, uint32_t dstAddr, uint16_t srcPort, uint16_t dstPort, uint8_t protocol);

    // Every field counts: connections whose hashes collide stay apart.
    bool operator==(const ConnectionKey& other) const {
        return srcAddr == other.srcAddr && dstAddr == other.dstAddr && srcPort == other.srcPort &&
               dstPort == other.dstPort && protocol == other.protocol;
    }
};

struct ConnectionHash {
    std::size_t operator()(const ConnectionKey& key) const { return static_cast<std::size_t>(key.hash); }
};

} // namespace Terminal
