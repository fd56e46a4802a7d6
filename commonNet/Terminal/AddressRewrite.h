#pragma once

#include "Terminal/TerminalTablesManager.h"

#include <cstddef>
#include <cstdint>

// The terminal-server address rewrite of the WireGuard workers: each user's connections leave under that user's
// virtual address and their replies come back to the server's own tunnel address. Checksums are updated
// incrementally (RFC 1624), never recomputed: a corrupted packet stays corrupted and a fragment's transport
// checksum, which covers the whole datagram, stays right.
namespace Terminal {

// A packet read from the adapter, before encapsulation. IPv4 TCP and UDP packets get the virtual address of the
// session that opened their connection as source; false when the packet must be dropped (no mapping, malformed,
// or a fragment after the first, which carries no ports to look up). Anything else passes unchanged.
bool rewriteOutbound(uint8_t* packet, std::size_t length, const TerminalTablesManager& tables);

// A decapsulated IPv4 packet on its way to the adapter. TCP and UDP packets get `sourceIP` (network byte order)
// as destination; fragments after the first get the address and the header checksum only. false when the packet
// must be dropped (malformed). Anything else passes unchanged.
bool rewriteInbound(uint8_t* packet, std::size_t length, uint32_t sourceIP);

} // namespace Terminal
