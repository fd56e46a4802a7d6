#include "Packets.h"

#include <arpa/inet.h>

namespace tunneltest {

uint32_t ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

std::vector<uint8_t> udpPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                               const std::string& payload) {
    const size_t total = 20 + 8 + payload.size();
    std::vector<uint8_t> packet(total, 0);
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet[8] = 64;
    packet[9] = 17;
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        packet[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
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
