#pragma once

#include "ReplayWindow.h"
#include "Secret.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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

    uint32_t localIndex() const { return localIndex_; }
    uint32_t remoteIndex() const { return remoteIndex_; }
    bool initiator() const { return initiator_; }
    uint64_t createdAt() const { return createdAt_; }
    uint64_t sendCounter() const { return sendCounter_; }
    const ReplayWindow& replay() const { return replay_; }

private:
    struct CtxDeleter {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };

    uint32_t localIndex_;
    uint32_t remoteIndex_;
    bool initiator_;
    uint64_t createdAt_;
    uint64_t sendCounter_ = 0;
    ReplayWindow replay_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> send_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> receive_;
};

} // namespace wgengine
