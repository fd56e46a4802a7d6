#pragma once

#include "Secret.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// The primitives of the protocol on OpenSSL 3. Every function reports failure by returning false.
namespace wgengine::crypto {

using Bytes = std::span<const uint8_t>;

constexpr std::size_t hashSize = 32;
constexpr std::size_t macSize = 16;
constexpr std::size_t tagSize = 16;
constexpr std::size_t xnonceSize = 24;

// BLAKE2s-256 of the concatenation of `parts`.
bool hash(std::initializer_list<Bytes> parts, uint8_t out[hashSize]);
// HMAC-BLAKE2s-256.
bool hmac(Bytes key, Bytes data, uint8_t out[hashSize]);
// The protocol's KDF: fills 1 to 3 outputs of 32 bytes from the chaining key and the input.
bool kdf(const uint8_t chainingKey[hashSize], Bytes input, uint8_t* out1, uint8_t* out2 = nullptr,
         uint8_t* out3 = nullptr);
// Keyed BLAKE2s with a 16-byte result.
bool mac(Bytes key, Bytes data, uint8_t out[macSize]);

// ChaCha20-Poly1305 with the nonce 0^32 || little-endian counter; `out` receives the text and the 16-byte tag.
bool aeadSeal(const uint8_t key[32], uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
// `sealed` holds the cipher text and the tag; `out` receives sealed.size() - 16 bytes.
bool aeadOpen(const uint8_t key[32], uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);
// XChaCha20-Poly1305 (HChaCha20 subkey + ChaCha20-Poly1305) with a 24-byte nonce.
bool xaeadSeal(const uint8_t key[32], const uint8_t nonce[xnonceSize], Bytes plain, Bytes ad, uint8_t* out);
bool xaeadOpen(const uint8_t key[32], const uint8_t nonce[xnonceSize], Bytes sealed, Bytes ad, uint8_t* out);

bool randomBytes(uint8_t* out, std::size_t size);

// X25519. A private key is clamped by the function itself; `shared` fails on an all-zero result.
bool x25519Generate(Key& privateKey, uint8_t publicKey[32]);
bool x25519Public(const Key& privateKey, uint8_t publicKey[32]);
bool x25519Shared(const Key& privateKey, const uint8_t peerPublic[32], Key& shared);

} // namespace wgengine::crypto
