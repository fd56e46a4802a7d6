#pragma once

#include "Secret.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace wgengine {

// Receiving side of the MACs: checks mac1 and mac2 of handshake messages addressed to us, tells when we are
// under load and makes the cookie replies that ask the sender to prove it receives our datagrams.
class CookieChecker {
public:
    bool init(const std::array<uint8_t, 32>& ownPublic);

    // `msg` is a whole handshake message of `size` bytes, its two MACs at the end.
    bool mac1Valid(const uint8_t* msg, std::size_t size) const;
    bool mac2Valid(const uint8_t* msg, std::size_t size, uint64_t now);
    // Counts one handshake message and says whether we are now under load.
    bool underLoad(uint64_t now);
    // Writes the 64-byte cookie reply to `msg`, addressed to `receiverIndex`.
    bool writeReply(const uint8_t* msg, std::size_t size, uint32_t receiverIndex, uint64_t now, uint8_t* out);

private:
    bool cookie(uint64_t now, uint8_t out[16]);

    std::array<uint8_t, 32> mac1Key_{};
    std::array<uint8_t, 32> replyKey_{};
    Key secret_;
    uint64_t secretBornAt_ = 0;
    bool hasSecret_ = false;
    uint64_t windowStart_ = 0;
    unsigned windowCount_ = 0;
    uint64_t underLoadUntil_ = 0;
    bool everLoaded_ = false;
};

// Sending side of the MACs: stamps our handshake messages and keeps the cookie the peer last handed us.
class CookieJar {
public:
    bool init(const std::array<uint8_t, 32>& peerPublic);

    // Fills mac1 and, with a fresh cookie, mac2 of our handshake message sent under `senderIndex`.
    bool stamp(uint8_t* msg, std::size_t size, uint32_t senderIndex, uint64_t now);
    // Accepts a cookie reply to the last message we stamped.
    bool readReply(const uint8_t* msg, uint64_t now);

private:
    std::array<uint8_t, 32> mac1Key_{};
    std::array<uint8_t, 32> replyKey_{};
    Secret<16> cookie_;
    uint64_t cookieReceivedAt_ = 0;
    bool hasCookie_ = false;
    std::array<uint8_t, 16> lastMac1_{};
    uint32_t lastSender_ = 0;
    bool replyExpected_ = false;
};

} // namespace wgengine
