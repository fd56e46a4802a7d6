#pragma once

#include "ReplayWindow.h"
#include "Secret.h"
#include "TransportCipher.h"

#include <cstddef>
#include <cstdint>

namespace wgengine {

// One pair of transport keys from a completed handshake. The cipher contexts keep their keys loaded, so a
// packet costs only a nonce change and the AEAD pass itself.
class Session {
public:
    Session(uint32_t localIndex, uint32_t remoteIndex, bool initiator, uint64_t createdAt);
    // Loads the keys; false when OpenSSL fails.
    bool init(const Key& sendKey, const Key& receiveKey);

    // Size of the transport message carrying `size` bytes of payload (padded to 16).
    static std::size_t sealedSize(std::size_t size);
    // Writes the transport message for `src` to `dst` (room for sealedSize(size)) with the next counter.
    bool seal(const uint8_t* src, std::size_t size, uint8_t* dst);
    // Authenticates and decrypts a transport message of `size` bytes into `dst` (room for size - 32), refusing
    // replayed and exhausted counters.
    bool open(const uint8_t* msg, std::size_t size, uint8_t* dst);

    // Takes up to `wanted` consecutive counters for messages sealed elsewhere (sealTransport); how many were
    // granted, the first in `first`. Fewer only at the end of the counter space.
    uint64_t reserve(uint64_t wanted, uint64_t& first);
    // Loads this session's keys into a context of the transport cipher, for sealing or for opening.
    bool loadSendKey(TransportCipher* ctx) const;
    bool loadReceiveKey(TransportCipher* ctx) const;
    // Whether a message with `counter` may still be opened and accepted: neither replayed nor exhausted.
    bool acceptable(uint64_t counter) const;
    // Records the counter of a message opened elsewhere (openTransport) that acceptable() allowed.
    void accept(uint64_t counter) { replay_.accept(counter); }

    // The transport message for `src` with `counter`, sealed with `ctx` (keys loaded) into `dst`, which has room
    // for sealedSize(size). The packet and its padding are encrypted in place in one pass; `src` may lie
    // anywhere inside that room.
    static bool sealTransport(TransportCipher* ctx, uint32_t remoteIndex, uint64_t counter, const uint8_t* src,
                              std::size_t size, uint8_t* dst);
    // Authenticates and decrypts a transport message of `size` bytes (at least the minimum) with `ctx` into
    // `dst`; counters are the caller's business.
    static bool openTransport(TransportCipher* ctx, const uint8_t* msg, std::size_t size, uint8_t* dst);

    // Tells this session from a later one that reuses its index.
    uint64_t serial() const { return serial_; }
    uint32_t localIndex() const { return localIndex_; }
    uint32_t remoteIndex() const { return remoteIndex_; }
    bool initiator() const { return initiator_; }
    uint64_t createdAt() const { return createdAt_; }
    uint64_t sendCounter() const { return sendCounter_; }
    const ReplayWindow& replay() const { return replay_; }

private:
    const uint64_t serial_;
    uint32_t localIndex_;
    uint32_t remoteIndex_;
    bool initiator_;
    uint64_t createdAt_;
    uint64_t sendCounter_ = 0;
    ReplayWindow replay_;
    Key sendKey_;
    Key receiveKey_;
    CipherCtx send_;
    CipherCtx receive_;
};

} // namespace wgengine
