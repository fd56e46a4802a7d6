// Raw packets through the terminal-mode address rewrite, both ways. Besides the sanitizers: when a rewrite that
// returns true started from right IPv4 header and transport checksums, they are right after it; only the address
// and the checksum bytes change; a UDP checksum that was sent never becomes 0.
#include "FuzzInput.h"
#include "ReferenceChecksum.h"
#include "Terminal/AddressRewrite.h"
#include "Terminal/TerminalTablesManager.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t tcp = 6;
constexpr uint8_t udp = 17;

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

using fuzzref::sum16;

// The checksum the data's sum gives, inverted as it travels: 0 over data whose checksum is right.
uint16_t fold(uint32_t sum) {
    return static_cast<uint16_t>(~fuzzref::folded(sum));
}

struct Layout {
    std::size_t header = 0;
    std::size_t total = 0;
    uint8_t protocol = 0;
    bool whole = false;       // not a fragment: the transport checksum covers what is here
    std::size_t checksum = 0; // offset of the transport checksum
};

// A well-formed unfragmented TCP or UDP datagram whose checksums can be checked.
bool layout(const std::vector<uint8_t>& p, Layout& l) {
    if (p.size() < 20 || p[0] >> 4 != 4) {
        return false;
    }
    l.header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    l.total = static_cast<std::size_t>(p[2] << 8 | p[3]);
    l.protocol = p[9];
    l.whole = (static_cast<unsigned>(p[6] << 8 | p[7]) & 0x3fff) == 0;
    if ((l.protocol != tcp && l.protocol != udp) || l.header < 20 || l.header > l.total || l.total > p.size()) {
        return false;
    }
    l.checksum = l.header + (l.protocol == tcp ? 16 : 6);
    return l.whole && l.checksum + 2 <= l.total;
}

uint16_t headerChecksum(const std::vector<uint8_t>& p, const Layout& l) {
    return fold(sum16(p.data(), l.header));
}

uint16_t transportChecksum(const std::vector<uint8_t>& p, const Layout& l) {
    const std::size_t length = l.total - l.header;
    uint32_t sum = sum16(p.data() + 12, 8); // pseudo-header: addresses, protocol, length
    sum += l.protocol;
    sum += static_cast<uint32_t>(length);
    return fold(sum16(p.data() + l.header, length, sum));
}

void setChecksums(std::vector<uint8_t>& p, const Layout& l) {
    p[10] = p[11] = 0;
    const uint16_t header = headerChecksum(p, l);
    p[10] = static_cast<uint8_t>(header >> 8);
    p[11] = static_cast<uint8_t>(header);
    p[l.checksum] = p[l.checksum + 1] = 0;
    uint16_t transport = transportChecksum(p, l);
    if (l.protocol == udp && transport == 0) {
        transport = 0xffff;
    }
    p[l.checksum] = static_cast<uint8_t>(transport >> 8);
    p[l.checksum + 1] = static_cast<uint8_t>(transport);
}

bool transportRight(const std::vector<uint8_t>& p, const Layout& l) {
    const uint16_t stored = static_cast<uint16_t>(p[l.checksum] << 8 | p[l.checksum + 1]);
    if (l.protocol == udp && stored == 0) {
        return true; // not checksummed
    }
    // Summing a right packet with its checksum in place gives 0 (or its other form, all ones, folded).
    const uint16_t check = transportChecksum(p, l);
    return check == 0 || check == 0xffff;
}

bool headerRight(const std::vector<uint8_t>& p, const Layout& l) {
    const uint16_t check = headerChecksum(p, l);
    return check == 0 || check == 0xffff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t control = in.byte();
    const bool outbound = control & 1;
    const bool fixChecksums = control & 2;
    const bool recordConnection = control & 4;
    const uint32_t address = in.u32();
    const std::string bytes = in.rest();
    std::vector<uint8_t> packet(bytes.begin(), bytes.end());

    Layout l;
    const bool checkable = layout(packet, l);
    if (checkable && fixChecksums) {
        setChecksums(packet, l);
    }
    const bool rightBefore = checkable && headerRight(packet, l) && transportRight(packet, l);
    const uint16_t udpBefore = checkable && l.protocol == udp ? raw16(packet.data() + l.checksum) : 0;
    const std::vector<uint8_t> before = packet;

    Terminal::TerminalTablesManager tables;
    if (recordConnection && packet.size() >= 24) {
        const std::size_t ports = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        if (ports + 4 <= packet.size()) {
            tables.addConnection(Terminal::ConnectionKey::make(raw32(&packet[12]), raw32(&packet[16]),
                                                               raw16(&packet[ports]), raw16(&packet[ports + 2]),
                                                               packet[9]),
                                 7);
            tables.addVirtualIP(7, address);
        }
    }

    // A copy of exactly the packet's size, so reading past it is a report.
    std::vector<uint8_t> exact(packet);
    const bool kept = outbound ? Terminal::rewriteOutbound(exact.data(), exact.size(), tables)
                               : Terminal::rewriteInbound(exact.data(), exact.size(), address);
    if (!kept) {
        return 0;
    }
    const bool transport = packet.size() >= 20 && packet[0] >> 4 == 4 && (packet[9] == tcp || packet[9] == udp);
    if (!transport) {
        FUZZ_CHECK(exact == before); // anything else passes unchanged
        return 0;
    }
    const std::size_t addressAt = outbound ? 12 : 16;
    const std::size_t checksumAt = static_cast<std::size_t>(packet[0] & 0x0f) * 4 + (packet[9] == tcp ? 16 : 6);
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const bool addressByte = i >= addressAt && i < addressAt + 4;
        const bool checksumByte = i == 10 || i == 11 || i == checksumAt || i == checksumAt + 1;
        if (!addressByte && !checksumByte) {
            FUZZ_CHECK(exact[i] == before[i]);
        }
    }
    if (checkable && rightBefore) {
        FUZZ_CHECK(headerRight(exact, l));
        FUZZ_CHECK(transportRight(exact, l));
    }
    if (checkable && l.protocol == udp && udpBefore != 0) {
        FUZZ_CHECK(raw16(exact.data() + l.checksum) != 0);
    }
    return 0;
}
