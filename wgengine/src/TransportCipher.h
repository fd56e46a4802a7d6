#pragma once

#include "Secret.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wgengine {

class TransportCipher;
using CipherCtx = std::unique_ptr<TransportCipher>;

// A ChaCha20-Poly1305 context for transport messages: the key is loaded once, each message brings only its
// nonce. Where OpenSSL's provider interface hands out the cipher's own functions they are called directly,
// which spares every message the EVP layer's parameter lookups for the nonce length and the tag; otherwise
// the context is an EVP one. Both forms run the same provider code and give the same bytes. Used by one
// thread at a time; freeing it wipes the key it holds.
class TransportCipher {
public:
    // The direct form where the provider offers it, otherwise the EVP form; null when OpenSSL fails.
    static CipherCtx create();
    // The EVP form, which the direct one falls back to.
    static CipherCtx createEvp();
    ~TransportCipher();
    TransportCipher(const TransportCipher&) = delete;
    TransportCipher& operator=(const TransportCipher&) = delete;

    bool direct() const { return direct_ != nullptr; }

    bool loadSealKey(const Key& key);
    bool loadOpenKey(const Key& key);
    // Encrypts `size` bytes in place at `text` and writes the 16-byte tag to `tag`.
    bool seal(const uint8_t nonce[12], uint8_t* text, std::size_t size, uint8_t* tag);
    // Decrypts `size` bytes of `in` into `out` and checks them against `tag`: false when they do not match.
    bool open(const uint8_t nonce[12], const uint8_t* in, std::size_t size, uint8_t* out, const uint8_t* tag);

private:
    TransportCipher(void* direct, EVP_CIPHER_CTX* evp) : direct_(direct), evp_(evp) {}

    // Exactly one of the two is set.
    void* direct_;
    EVP_CIPHER_CTX* evp_;
};

} // namespace wgengine
