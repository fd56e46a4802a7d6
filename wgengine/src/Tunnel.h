#pragma once

#include <atomic>

#include "CipherPool.h"
#include "Cookie.h"
#include "Handshake.h"
#include "Session.h"

#include "wgengine/wgengine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace wgengine {

// One engine instance: the handshake state, up to three sessions (previous, current, and the next one that
// the responder holds until the initiator first uses it), the timers and the statistics, behind one mutex.
class Tunnel {
public:
    using ClockFunction = uint64_t (*)(void*);

    // Null when a key is refused.
    static std::unique_ptr<Tunnel> create(const char* privateKey, const char* peerPublicKey, const char* presharedKey,
                                          uint16_t keepAliveSeconds, uint32_t index);

    wireguard_result encapsulate(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize);
    wireguard_result decapsulate(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize);
    void encapsulateBatch(wg_batch_item* items, uint32_t count);
    void decapsulateBatch(wg_batch_item* items, uint32_t count);
    wireguard_result tick(uint8_t* dst, uint32_t dstSize);
    wireguard_result forceHandshake(uint8_t* dst, uint32_t dstSize);
    wg_stats_record stats();
    void setClock(ClockFunction now, void* ctx);

private:
    Tunnel(uint16_t keepAliveSeconds, uint32_t index);

    uint64_t now() const;
    handshake::Timestamp timestamp(uint64_t now);
    uint32_t allocateIndex();
    Session* sessionWithIndex(uint32_t index);
    Session* sendingSession(uint64_t now);

    wireguard_result sent(uint32_t size, uint64_t now);
    void noteSent(uint64_t bytes, uint64_t now);
    wireguard_result encapsulateLocked(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize, uint64_t now);
    // A batch is worked through in slices: their items live on the stack, and the counters of one slice stay
    // far inside the peer's replay window.
    static constexpr uint32_t batchSlice = 128;
    void encapsulateSlice(wg_batch_item* items, uint32_t count);
    // Items that all look like transport messages.
    void decapsulateTransports(wg_batch_item* items, uint32_t count);
    // The timers' view of a transport message just sealed on `session`.
    void noteSealed(const Session& session, bool carriesData, uint64_t now);
    wireguard_result sendInitiation(uint8_t* dst, uint32_t dstSize, uint64_t now);
    wireguard_result sendTransport(Session& session, const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize,
                                   uint64_t now);
    wireguard_result receiveInitiation(const uint8_t* msg, uint8_t* dst, uint32_t dstSize, uint64_t now);
    wireguard_result receiveResponse(const uint8_t* msg, uint8_t* dst, uint32_t dstSize, uint64_t now);
    wireguard_result receiveCookieReply(const uint8_t* msg, uint64_t now);
    wireguard_result receiveTransport(const uint8_t* msg, uint32_t size, uint8_t* dst, uint32_t dstSize, uint64_t now);
    // What follows once a transport message of `size` bytes has opened on `session` and its counter is accepted.
    wireguard_result transportReceived(Session* session, uint32_t size, const uint8_t* text, uint64_t now);
    // Under load, a handshake message without a valid cookie MAC is answered with a cookie reply instead.
    std::optional<wireguard_result> cookieInsteadOf(const uint8_t* msg, std::size_t size, uint32_t sender, uint8_t* dst,
                                                    uint32_t dstSize, uint64_t now);
    void sessionDerived(uint64_t now);
    void giveUpHandshake();
    void eraseKeys();

    std::mutex mutex_;
    ClockFunction clock_ = nullptr;
    void* clockContext_ = nullptr;
    uint64_t wallAtOrigin_ = 0;
    uint64_t clockAtOrigin_ = 0;
    uint64_t lastTimestampNs_ = 0;

    const uint64_t keepAlive_;
    const uint32_t indexBase_;
    uint8_t indexCounter_ = 0;

    handshake::Identity identity_;
    CookieChecker checker_;
    CookieJar jar_;
    std::optional<handshake::Timestamp> greatestTimestamp_;

    // Our own handshake in flight, its attempt and retransmission times.
    std::unique_ptr<handshake::InitiatorState> pending_;
    uint64_t attemptStartedAt_ = 0;
    uint64_t lastInitiationAt_ = 0;
    uint64_t retransmitJitter_ = 0;
    bool handshakeWanted_ = false;

    CipherPool ciphers_;
    std::unique_ptr<Session> previous_;
    std::unique_ptr<Session> current_;
    std::unique_ptr<Session> next_;

    std::optional<uint64_t> lastDerived_;
    uint64_t lastSent_ = 0;
    std::optional<uint64_t> keepaliveDueSince_;
    std::optional<uint64_t> unansweredSince_;

    uint64_t txBytes_ = 0;
    uint64_t rxBytes_ = 0;
    // Written by the handshake path, read by stats() under another lock.
    std::atomic<int32_t> rttMs_{-1};
};

} // namespace wgengine
