#include "Terminal/ConnectionKey.h"

namespace Terminal {

ConnectionKey ConnectionKey::make(uint32_t srcAddr, uint32_t dstAddr, uint16_t srcPort, uint16_t dstPort,
                                  uint8_t protocol) {
    ConnectionKey key;
    key.srcAddr = srcAddr;
    key.dstAddr = dstAddr;
    key.srcPort = srcPort;
    key.dstPort = dstPort;
    key.protocol = protocol;
    // The address XOR is sign-extended to 64 bits; the port XOR is zero-extended.
    const auto addresses = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(srcAddr ^ dstAddr)));
    const auto ports = static_cast<uint64_t>(static_cast<uint16_t>(srcPort ^ dstPort));
    key.hash = addresses ^ protocol ^ ports;
    return key;
}

} // namespace Terminal
