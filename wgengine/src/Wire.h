#pragma once

#include <cstddef>
#include <cstdint>

// Message layouts and the byte-order helpers of the wire format (all integers little-endian).
namespace wgengine::wire {

constexpr uint32_t typeInitiation = 1;
constexpr uint32_t typeResponse = 2;
constexpr uint32_t typeCookieReply = 3;
constexpr uint32_t typeTransport = 4;

constexpr std::size_t keySize = 32;
constexpr std::size_t tagSize = 16;
constexpr std::size_t macSize = 16;
constexpr std::size_t timestampSize = 12;

// Handshake initiation: type, sender, ephemeral, sealed static, sealed timestamp, mac1, mac2.
namespace initiation {
constexpr std::size_t sender = 4;
constexpr std::size_t ephemeral = 8;
constexpr std::size_t sealedStatic = ephemeral + keySize;
constexpr std::size_t sealedTimestamp = sealedStatic + keySize + tagSize;
constexpr std::size_t mac1 = sealedTimestamp + timestampSize + tagSize;
constexpr std::size_t mac2 = mac1 + macSize;
constexpr std::size_t size = mac2 + macSize;
static_assert(size == 148);
} // namespace initiation

// Handshake response: type, sender, receiver, ephemeral, sealed empty text, mac1, mac2.
namespace response {
constexpr std::size_t sender = 4;
constexpr std::size_t receiver = 8;
constexpr std::size_t ephemeral = 12;
constexpr std::size_t sealedEmpty = ephemeral + keySize;
constexpr std::size_t mac1 = sealedEmpty + tagSize;
constexpr std::size_t mac2 = mac1 + macSize;
constexpr std::size_t size = mac2 + macSize;
static_assert(size == 92);
} // namespace response

// Cookie reply: type, receiver, 24-byte nonce, sealed 16-byte cookie.
namespace cookieReply {
constexpr std::size_t receiver = 4;
constexpr std::size_t nonce = 8;
constexpr std::size_t sealedCookie = nonce + 24;
constexpr std::size_t size = sealedCookie + macSize + tagSize;
static_assert(size == 64);
} // namespace cookieReply

// Transport data: type, receiver, counter, sealed padded packet.
namespace transport {
constexpr std::size_t receiver = 4;
constexpr std::size_t counter = 8;
constexpr std::size_t header = 16;
constexpr std::size_t minSize = header + tagSize;
} // namespace transport

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}

inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

inline void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}

} // namespace wgengine::wire
