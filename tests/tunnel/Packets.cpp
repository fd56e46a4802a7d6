/*
 * Builds raw IPv4 test packets byte by byte in network byte order, and checks their checksums.
 * udpPacket makes a whole packet alone. Otherwise udpSegment or tcpSyn make a segment, and
 * ipPacket wraps it in a header and fills in both checksums. fragments splits an ipPacket result
 * in two, and icmpError quotes a packet. Every checksum goes through onesSum, which returns the
 * folded sum without inverting it: writers store its complement, and checksumsValid expects a
 * correct region to sum to 0xffff.
 */
#include "Packets.h"

#include <algorithm>
#include <arpa/inet.h>

namespace tunneltest {

uint32_t ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

std::vector<uint8_t> udpPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                               const std::string& payload) {
    // A 20-byte header with no options plus the 8-byte UDP header: a payload "hi" gives a total of
    // 30.
    const size_t total = 20 + 8 + payload.size();
    std::vector<uint8_t> packet(total, 0);
    // Version 4 in the high nibble, and a header of 5 four-byte words.
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet[8] = 64;
    packet[9] = 17;
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        packet[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    // Runs after every header field is set, while bytes 10-11 are still zero, so the stored
    // checksum makes the header sum to 0xffff.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<uint8_t>(checksum >> 8);
    packet[11] = static_cast<uint8_t>(checksum);
    const size_t udpLength = 8 + payload.size();
    packet[20] = static_cast<uint8_t>(sourcePort >> 8);
    packet[21] = static_cast<uint8_t>(sourcePort);
    packet[22] = static_cast<uint8_t>(destinationPort >> 8);
    packet[23] = static_cast<uint8_t>(destinationPort);
    packet[24] = static_cast<uint8_t>(udpLength >> 8);
    packet[25] = static_cast<uint8_t>(udpLength);
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    return packet;
}

} // namespace tunneltest

namespace tunneltest {

namespace {

void put16(std::vector<uint8_t>& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

uint16_t get16(const std::vector<uint8_t>& bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The 12-byte pseudo-header holds the addresses from bytes 12-19, a zero byte, the protocol and
// the transport length. Its folded sum seeds the transport sum.
uint16_t pseudoHeaderSum(const std::vector<uint8_t>& packet, std::size_t headerLength) {
    std::vector<uint8_t> pseudo(12, 0);
    std::copy(packet.begin() + 12, packet.begin() + 20, pseudo.begin());
    pseudo[9] = packet[9];
    put16(pseudo, 10, static_cast<uint16_t>(packet.size() - headerLength));
    return onesSum(pseudo.data(), pseudo.size());
}

void setHeaderChecksum(std::vector<uint8_t>& packet) {
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // Zeroed first so that an old checksum, such as one copied by fragments, does not enter the
    // new sum.
    put16(packet, 10, 0);
    put16(packet, 10, static_cast<uint16_t>(~onesSum(packet.data(), headerLength)));
}

} // namespace

uint16_t onesSum(const uint8_t* data, std::size_t length, uint32_t start) {
    uint32_t sum = start;
    // Adds big-endian 16-bit words. An odd last byte counts as a high byte padded with zero:
    // {0x01, 0x02, 0x03} gives 0x0102 + 0x0300 = 0x0402.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    }
    // Folds carries back in: 0x1fffe becomes 0xfffe + 1 = 0xffff.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> icmpError(uint8_t type, uint8_t code, uint32_t rest, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> message{type, code, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) {
        message.push_back(static_cast<uint8_t>(rest >> shift));
    }
    // Quotes at most 28 bytes, the option-less header plus 8 transport bytes. A shorter packet is
    // quoted whole.
    message.insert(message.end(), packet.begin(),
                   packet.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(packet.size(), 28)));
    // Bytes 2-3 are still zero here, so the complement of the sum is the checksum.
    put16(message, 2, static_cast<uint16_t>(~onesSum(message.data(), message.size())));
    return message;
}

std::vector<uint8_t> udpSegment(uint16_t sourcePort, uint16_t destinationPort, const std::string& payload) {
    std::vector<uint8_t> segment(8 + payload.size(), 0);
    put16(segment, 0, sourcePort);
    put16(segment, 2, destinationPort);
    put16(segment, 4, static_cast<uint16_t>(segment.size()));
    std::copy(payload.begin(), payload.end(), segment.begin() + 8);
    return segment;
}

std::vector<uint8_t> tcpSyn(uint16_t sourcePort, uint16_t destinationPort, uint32_t sequence) {
    std::vector<uint8_t> segment(20, 0);
    put16(segment, 0, sourcePort);
    put16(segment, 2, destinationPort);
    put16(segment, 4, static_cast<uint16_t>(sequence >> 16));
    put16(segment, 6, static_cast<uint16_t>(sequence));
    // Data offset of 5 words in the high nibble, meaning no options.
    segment[12] = 5 << 4;
    segment[13] = 0x02; // SYN
    put16(segment, 14, 64240);
    return segment;
}

std::vector<uint8_t> ipPacket(uint32_t source, uint32_t destination, uint8_t protocol, std::vector<uint8_t> segment,
                              const std::vector<uint8_t>& options, bool transportChecksum) {
    const std::size_t headerLength = 20 + options.size();
    std::vector<uint8_t> packet(headerLength + segment.size(), 0);
    // Header length in words: 4 option bytes give 24 bytes and 0x46.
    packet[0] = static_cast<uint8_t>(0x40 | headerLength / 4);
    put16(packet, 2, static_cast<uint16_t>(packet.size()));
    // A fixed identification, which fragments copies into both pieces.
    put16(packet, 4, 0x1234);
    packet[8] = 64;
    packet[9] = protocol;
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        packet[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    std::copy(options.begin(), options.end(), packet.begin() + 20);
    std::copy(segment.begin(), segment.end(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength));
    // The checksum sits at offset 16 of a TCP segment, and at offset 6 otherwise.
    const std::size_t checksumAt = headerLength + (protocol == 6 ? 16 : 6);
    if (transportChecksum) {
        // Sums the segment as copied, starting from the pseudo-header sum. The builders above
        // leave its checksum field zero.
        const uint16_t sum =
            onesSum(packet.data() + headerLength, segment.size(), pseudoHeaderSum(packet, headerLength));
        uint16_t checksum = static_cast<uint16_t>(~sum);
        // A UDP checksum of 0 means none was sent, so a computed 0 is sent as 0xffff, its equal in
        // one's complement.
        if (protocol == 17 && checksum == 0) {
            checksum = 0xffff;
        }
        put16(packet, checksumAt, checksum);
    }
    // Comes last, once the total length and every other header field is in place.
    setHeaderChecksum(packet);
    return packet;
}

std::vector<std::vector<uint8_t>> fragments(const std::vector<uint8_t>& packet, std::size_t firstPayload) {
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    std::vector<uint8_t> first(packet.begin(),
                               packet.begin() + static_cast<std::ptrdiff_t>(headerLength + firstPayload));
    put16(first, 2, static_cast<uint16_t>(first.size()));
    // More-fragments flag set, with a fragment offset of 0.
    put16(first, 6, 0x2000); // more fragments
    setHeaderChecksum(first);
    std::vector<uint8_t> second(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength));
    second.insert(second.end(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength + firstPayload),
                  packet.end());
    put16(second, 2, static_cast<uint16_t>(second.size()));
    // Offset in 8-byte units with the flags clear: a firstPayload of 16 gives 2.
    put16(second, 6, static_cast<uint16_t>(firstPayload / 8));
    setHeaderChecksum(second);
    return {first, second};
}

bool checksumsValid(const std::vector<uint8_t>& packet) {
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // A header holding its correct checksum sums to 0xffff.
    if (onesSum(packet.data(), headerLength) != 0xffff) {
        return false;
    }
    // The mask keeps the more-fragments flag and the offset, and leaves out don't-fragment. A
    // packet with only don't-fragment set is still checked in full.
    const bool fragmented = (get16(packet, 6) & 0x3fff) != 0;
    if (fragmented || (packet[9] != 6 && packet[9] != 17)) {
        return true;
    }
    // A UDP checksum of 0 means none was sent, so there is nothing to verify.
    if (packet[9] == 17 && get16(packet, headerLength + 6) == 0) {
        return true;
    }
    // The segment is summed with its stored checksum, seeded by the pseudo-header sum.
    return onesSum(packet.data() + headerLength, packet.size() - headerLength, pseudoHeaderSum(packet, headerLength)) ==
           0xffff;
}

} // namespace tunneltest
