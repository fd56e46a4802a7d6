#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tunneltest {

// An IPv4 UDP packet (UDP checksum left at 0, which IPv4 allows).
std::vector<uint8_t> udpPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                               const std::string& payload);

uint32_t ipv4(const char* text);

// A UDP header and payload (checksum left to ipPacket).
std::vector<uint8_t> udpSegment(uint16_t sourcePort, uint16_t destinationPort, const std::string& payload);
// A TCP SYN without options (checksum left to ipPacket).
std::vector<uint8_t> tcpSyn(uint16_t sourcePort, uint16_t destinationPort, uint32_t sequence);

// An IPv4 packet around a TCP or UDP segment, with its header and transport checksums computed (a UDP checksum
// of 0 when `transportChecksum` is false). `options` (a multiple of 4 bytes) lengthen the header.
std::vector<uint8_t> ipPacket(uint32_t source, uint32_t destination, uint8_t protocol, std::vector<uint8_t> segment,
                              const std::vector<uint8_t>& options = {}, bool transportChecksum = true);

// Splits a packet into two fragments, the first carrying `firstPayload` bytes (a multiple of 8) of its payload.
std::vector<std::vector<uint8_t>> fragments(const std::vector<uint8_t>& packet, std::size_t firstPayload);

// An ICMP error message of `type` and `code` whose second word is `rest` (the next-hop MTU of a "fragmentation
// needed" in its low half), quoting the first 28 bytes of `packet`, its checksum computed.
std::vector<uint8_t> icmpError(uint8_t type, uint8_t code, uint32_t rest, const std::vector<uint8_t>& packet);

// The one's-complement sum over the bytes, folded (not inverted).
uint16_t onesSum(const uint8_t* data, std::size_t length, uint32_t start = 0);
// Whether the header checksum and, for an unfragmented TCP or UDP packet, the transport checksum verify.
bool checksumsValid(const std::vector<uint8_t>& packet);

} // namespace tunneltest
