#include "Terminal/AddressRewrite.h"

#include "platform/NetworkOrder.h"

#include <cstring>

namespace Terminal {

namespace {

constexpr uint8_t protocolTcp = 6;
constexpr uint8_t protocolUdp = 17;
constexpr std::size_t minimumHeader = 20;
constexpr std::size_t sourceOffset = 12;
constexpr std::size_t destinationOffset = 16;
constexpr std::size_t headerChecksumOffset = 10;
constexpr std::size_t tcpChecksumOffset = 16;
constexpr std::size_t udpChecksumOffset = 6;
constexpr uint16_t fragmentOffsetMask = 0x1fff;

using platform::load16;
using platform::load32;
using platform::store16;

// The raw bytes as they stand in memory (network byte order kept).
uint32_t raw32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint16_t raw16(const uint8_t* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// RFC 1624, equation 3: HC' = ~(~HC + ~m + m') for the two 16-bit halves of a changed 32-bit field.
uint16_t adjusted(uint16_t checksum, uint32_t oldValue, uint32_t newValue) {
    uint32_t sum = static_cast<uint16_t>(~checksum);
    sum += static_cast<uint16_t>(~(oldValue >> 16));
    sum += static_cast<uint16_t>(~oldValue);
    sum += newValue >> 16;
    sum += newValue & 0xffff;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct Header {
    std::size_t headerLength = 0;
    std::size_t totalLength = 0;
    bool firstFragment = true; // the whole datagram, or the fragment that carries the transport header
    uint8_t protocol = 0;
};

enum class Kind { Other, Malformed, TcpOrUdp };

Kind classify(const uint8_t* packet, std::size_t length, Header& header) {
    if (length == 0 || packet[0] >> 4 != 4) {
        return Kind::Other;
    }
    if (length < minimumHeader) {
        return Kind::Malformed;
    }
    header.protocol = packet[9];
    if (header.protocol != protocolTcp && header.protocol != protocolUdp) {
        return Kind::Other;
    }
    header.headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    header.totalLength = load16(packet + 2);
    if (header.headerLength < minimumHeader || header.headerLength > header.totalLength ||
        header.totalLength > length) {
        return Kind::Malformed;
    }
    header.firstFragment = (load16(packet + 6) & fragmentOffsetMask) == 0;
    return Kind::TcpOrUdp;
}

// Writes the new address (network byte order) at `offset` and updates the checksums that cover it. false, with
// the packet untouched, when the transport checksum the datagram's first bytes must carry lies past its end.
bool replaceAddress(uint8_t* packet, const Header& header, std::size_t offset, uint32_t address) {
    const std::size_t checksumAt =
        header.headerLength + (header.protocol == protocolTcp ? tcpChecksumOffset : udpChecksumOffset);
    if (header.firstFragment && checksumAt + 2 > header.totalLength) {
        return false;
    }
    const uint32_t oldValue = load32(packet + offset);
    std::memcpy(packet + offset, &address, sizeof(address));
    const uint32_t newValue = load32(packet + offset);
    store16(packet + headerChecksumOffset, adjusted(load16(packet + headerChecksumOffset), oldValue, newValue));
    // The pseudo-header's addresses are in the transport checksum; later fragments carry none of it.
    if (header.firstFragment) {
        const uint16_t checksum = load16(packet + checksumAt);
        if (header.protocol == protocolUdp && checksum == 0) {
            return true; // the sender did not checksum the datagram
        }
        uint16_t updated = adjusted(checksum, oldValue, newValue);
        if (header.protocol == protocolUdp && updated == 0) {
            updated = 0xffff; // a computed zero is sent as all ones in UDP
        }
        store16(packet + checksumAt, updated);
    }
    return true;
}

} // namespace

bool rewriteOutbound(uint8_t* packet, std::size_t length, const TerminalTablesManager& tables) {
    Header header;
    switch (classify(packet, length, header)) {
    case Kind::Other:
        return true;
    case Kind::Malformed:
        return false;
    case Kind::TcpOrUdp:
        break;
    }
    // Without the ports the connection cannot be told; fragments after the first carry none.
    if (!header.firstFragment || header.headerLength + 4 > header.totalLength) {
        return false;
    }
    const uint8_t* ports = packet + header.headerLength;
    const ConnectionKey key = ConnectionKey::make(raw32(packet + sourceOffset), raw32(packet + destinationOffset),
                                                  raw16(ports), raw16(ports + 2), header.protocol);
    const auto virtualIP = tables.getVirtualIP(key);
    if (!virtualIP) {
        return false;
    }
    return replaceAddress(packet, header, sourceOffset, *virtualIP);
}

bool rewriteInbound(uint8_t* packet, std::size_t length, uint32_t sourceIP) {
    Header header;
    switch (classify(packet, length, header)) {
    case Kind::Other:
        return true;
    case Kind::Malformed:
        return false;
    case Kind::TcpOrUdp:
        break;
    }
    return replaceAddress(packet, header, destinationOffset, sourceIP);
}

} // namespace Terminal
