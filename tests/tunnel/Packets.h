#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tunneltest {

// An IPv4 UDP packet (UDP checksum left at 0, which IPv4 allows).
std::vector<uint8_t> udpPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                               const std::string& payload);

uint32_t ipv4(const char* text);

} // namespace tunneltest
