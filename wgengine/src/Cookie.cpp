/*
 * Implements the two MACs that end each handshake message and the cookie exchange that the second
 * MAC carries. CookieChecker is the receiving side: it checks mac1, derives the current cookie
 * from a secret it renews, judges load and seals replies. CookieJar is the sending side: stamp
 * writes both MACs and remembers the mac1 and sender index that readReply needs to accept one
 * reply.
 */
#include "Cookie.h"

#include "Crypto.h"
#include "Limits.h"
#include "Wire.h"

#include <cstring>
#include <string_view>

namespace wgengine {
namespace {

using crypto::Bytes;

constexpr std::string_view mac1Label = "mac1----";
constexpr std::string_view cookieLabel = "cookie--";

// A key is the hash of an 8-byte label followed by a public key. The two labels give different
// mac1 and reply keys for the same public key.
bool labelledKey(std::string_view label, const std::array<uint8_t, 32>& publicKey, std::array<uint8_t, 32>& out) {
    return crypto::hash({Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                         Bytes(publicKey.data(), publicKey.size())},
                        out.data());
}

// A message ends with mac1 then mac2, each wire::macSize bytes, so size must be at least twice
// that. mac1 covers everything before it, and mac2 covers everything before it including mac1.
std::size_t mac1Offset(std::size_t size) {
    return size - 2 * wire::macSize;
}
std::size_t mac2Offset(std::size_t size) {
    return size - wire::macSize;
}

} // namespace

bool CookieChecker::init(const std::array<uint8_t, 32>& ownPublic) {
    return labelledKey(mac1Label, ownPublic, mac1Key_) && labelledKey(cookieLabel, ownPublic, replyKey_);
}

bool CookieChecker::mac1Valid(const uint8_t* msg, std::size_t size) const {
    uint8_t expected[wire::macSize];
    return crypto::mac(Bytes(mac1Key_.data(), mac1Key_.size()), Bytes(msg, mac1Offset(size)), expected) &&
           CRYPTO_memcmp(expected, msg + mac1Offset(size), wire::macSize) == 0;
}

// The cookie is a MAC of the sender's address under a secret renewed every two minutes. The engine serves one
// peer over a socket connected to it, so every datagram has the same source and the secret alone defines it.
bool CookieChecker::cookie(uint64_t now, uint8_t out[16]) {
    // Unsigned subtraction gives the secret's age. Once the age reaches the lifetime a fresh
    // secret is drawn, and a failed draw yields no cookie.
    if (!hasSecret_ || now - secretBornAt_ >= limits::cookieSecretLifetime) {
        if (!crypto::randomBytes(secret_.data(), secret_.size())) {
            return false;
        }
        secretBornAt_ = now;
        hasSecret_ = true;
    }
    return crypto::mac(Bytes(secret_.data(), secret_.size()), Bytes(), out);
}

bool CookieChecker::mac2Valid(const uint8_t* msg, std::size_t size, uint64_t now) {
    Secret<wire::macSize> key;
    uint8_t expected[wire::macSize];
    return cookie(now, key.data()) &&
           crypto::mac(Bytes(key.data(), key.size()), Bytes(msg, mac2Offset(size)), expected) &&
           CRYPTO_memcmp(expected, msg + mac2Offset(size), wire::macSize) == 0;
}

bool CookieChecker::underLoad(uint64_t now) {
    if (!everLoaded_ || now - windowStart_ >= limits::second) {
        windowStart_ = now;
        windowCount_ = 0;
        everLoaded_ = true;
    }
    // Calls are counted in fixed one-second windows. Each call past the limit within a window
    // pushes the end of the load state to loadHold after now, so the load state outlasts the
    // burst.
    if (++windowCount_ > limits::handshakesPerSecondUnderLoad) {
        underLoadUntil_ = now + limits::loadHold;
    }
    return now < underLoadUntil_;
}

bool CookieChecker::writeReply(const uint8_t* msg, std::size_t size, uint32_t receiverIndex, uint64_t now,
                               uint8_t* out) {
    namespace at = wire::cookieReply;
    Secret<wire::macSize> value;
    // Zeroing first leaves every byte not written below at zero. If a later step fails, the buffer
    // holds only a partial reply.
    std::memset(out, 0, at::size);
    wire::store32(out, wire::typeCookieReply);
    wire::store32(out + at::receiver, receiverIndex);
    // The reply is bound to the message it answers through that message's mac1.
    return cookie(now, value.data()) && crypto::randomBytes(out + at::nonce, crypto::xnonceSize) &&
           crypto::xaeadSeal(replyKey_.data(), out + at::nonce, Bytes(value.data(), value.size()),
                             Bytes(msg + mac1Offset(size), wire::macSize), out + at::sealedCookie);
}

bool CookieJar::init(const std::array<uint8_t, 32>& peerPublic) {
    return labelledKey(mac1Label, peerPublic, mac1Key_) && labelledKey(cookieLabel, peerPublic, replyKey_);
}

bool CookieJar::stamp(uint8_t* msg, std::size_t size, uint32_t senderIndex, uint64_t now) {
    uint8_t* mac1 = msg + mac1Offset(size);
    uint8_t* mac2 = msg + mac2Offset(size);
    if (!crypto::mac(Bytes(mac1Key_.data(), mac1Key_.size()), Bytes(msg, mac1Offset(size)), mac1)) {
        return false;
    }
    std::memcpy(lastMac1_.data(), mac1, wire::macSize);
    lastSender_ = senderIndex;
    replyExpected_ = true;
    // A cookie is used only while it is younger than cookieLifetime; otherwise mac2 is sent as
    // zeros.
    if (hasCookie_ && now - cookieReceivedAt_ < limits::cookieLifetime) {
        return crypto::mac(Bytes(cookie_.data(), cookie_.size()), Bytes(msg, mac2Offset(size)), mac2);
    }
    std::memset(mac2, 0, wire::macSize);
    return true;
}

bool CookieJar::readReply(const uint8_t* msg, uint64_t now) {
    namespace at = wire::cookieReply;
    // A reply is taken only after stamp, and only for that message's sender index. Opening it uses
    // the remembered mac1 as additional data, so a reply to an older message fails.
    if (!replyExpected_ || wire::load32(msg + at::receiver) != lastSender_) {
        return false;
    }
    Secret<wire::macSize> value;
    if (!crypto::xaeadOpen(replyKey_.data(), msg + at::nonce,
                           Bytes(msg + at::sealedCookie, wire::macSize + wire::tagSize),
                           Bytes(lastMac1_.data(), lastMac1_.size()), value.data())) {
        return false;
    }
    cookie_ = value;
    cookieReceivedAt_ = now;
    hasCookie_ = true;
    // One cookie per message we sent: a second reply to it is a replay.
    replyExpected_ = false;
    return true;
}

} // namespace wgengine
