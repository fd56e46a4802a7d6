/*
 * Wraps the protocol's primitives around OpenSSL 3: the BLAKE2s hash, HMAC, the KDF, a keyed MAC,
 * ChaCha20-Poly1305, XChaCha20-Poly1305 and X25519. Algorithms are fetched lazily into
 * function-local statics and shared by all calls. Each call builds its own short-lived context,
 * held in a unique_ptr with a matching deleter, so every early return frees it. Every failure from
 * OpenSSL becomes a false return, and callers chain these results with &&.
 */
#include "Crypto.h"

#include "HChaCha20.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace wgengine::crypto {
namespace {

// Deleters let unique_ptr call the matching OpenSSL free function on every return path.
struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Fetched once per process; OpenSSL's objects are safe to share between threads.
const EVP_MD* blake2s() {
    // If the fetch fails, the static stays null for the life of the process, and each later caller
    // gets null; hash() checks for that before using it.
    static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
    return md.get();
}

EVP_MAC* hmacAlgorithm() {
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

// Keyed BLAKE2s as a MAC; mac() sets its output length through a parameter.
EVP_MAC* blake2sMacAlgorithm() {
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
    return mac.get();
}

// Initialises with the key and params, feeds `data` in one update, then finalises into `out`. It
// succeeds only when exactly `size` bytes come back. A null algorithm from a failed fetch also
// gives false.
bool runMac(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key, Bytes data, uint8_t* out, std::size_t size) {
    if (!algorithm) {
        return false;
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(algorithm));
    std::size_t written = 0;
    return ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
           EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_MAC_final(ctx.get(), out, &written, size) == 1 && written == size;
}

// The first 4 bytes are zero and the counter follows little-endian: counter 1 gives byte 4 = 0x01
// and every other byte 0.
void nonceFromCounter(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) {
        nonce[4 + i] = uint8_t(counter >> (8 * i));
    }
}

// `out` needs plain.size() + 16 bytes: the cipher text comes first and the tag follows it. Empty
// AD or text skips its update call.
bool chachaSeal(const uint8_t key[32], const uint8_t nonce[12], Bytes plain, Bytes ad, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nonce) != 1) {
        return false;
    }
    // A null output pointer makes this update count as additional data, so it must come before the
    // text.
    if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), int(ad.size())) != 1) {
        return false;
    }
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), int(plain.size())) != 1) {
        return false;
    }
    return EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(tagSize), out + plain.size()) == 1;
}

// `sealed` is the cipher text followed by the 16-byte tag. The tag is checked only in the final
// step, after `out` has already received the decrypted bytes, so callers must drop `out` when this
// returns false.
bool chachaOpen(const uint8_t key[32], const uint8_t nonce[12], Bytes sealed, Bytes ad, uint8_t* out) {
    if (sealed.size() < tagSize) {
        return false;
    }
    const std::size_t textSize = sealed.size() - tagSize;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    uint8_t tag[tagSize];
    // The expected tag is split off the end of `sealed` and handed to OpenSSL before the final
    // call, which is where it is compared.
    std::memcpy(tag, sealed.data() + textSize, tagSize);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nonce) != 1) {
        return false;
    }
    if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), int(ad.size())) != 1) {
        return false;
    }
    if (textSize && EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), int(textSize)) != 1) {
        return false;
    }
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(tagSize), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + textSize, &len) == 1;
}

// Returns null when OpenSSL rejects the raw key, and callers test for that.
PkeyPtr privateKeyObject(const Key& privateKey) {
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
}

} // namespace

// Feeding the parts one after another gives the same digest as hashing their concatenation. The
// output is written only in the final step, so `out` may alias one of the parts, as mixHash does.
bool hash(std::initializer_list<Bytes> parts, uint8_t out[hashSize]) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || !blake2s() || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1) {
        return false;
    }
    for (Bytes part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            return false;
        }
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &size) == 1 && size == hashSize;
}

// The digest is chosen by name, so this is HMAC over BLAKE2s-256 with a 32-byte result.
bool hmac(Bytes key, Bytes data, uint8_t out[hashSize]) {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return runMac(hmacAlgorithm(), params, key, data, out, hashSize);
}

// prk = HMAC(C, input), then T1 = HMAC(prk, 0x01), T2 = HMAC(prk, T1 || 0x02), T3 = HMAC(prk, T2
// || 0x03). The loop stops at the first null output, so passing only out1 computes T1 alone. Since
// prk is computed before any output is written, out1 may alias chainingKey.
bool kdf(const uint8_t chainingKey[hashSize], Bytes input, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
    Key prk;
    if (!hmac(Bytes(chainingKey, hashSize), input, prk.data())) {
        return false;
    }
    // T(i) = HMAC(prk, T(i-1) || i), with T(0) empty.
    Secret<hashSize + 1> block;
    uint8_t* outputs[] = {out1, out2, out3};
    std::size_t previous = 0;
    for (uint8_t i = 1; i <= 3 && outputs[i - 1]; ++i) {
        // The first pass hashes only block[0] = 1, one byte. Later passes append the index after
        // the previous 32-byte output, 33 bytes in all.
        block.bytes[previous] = i;
        Key next;
        if (!hmac(Bytes(prk.data(), prk.size()), Bytes(block.data(), previous + 1), next.data())) {
            return false;
        }
        std::memcpy(outputs[i - 1], next.data(), hashSize);
        std::memcpy(block.data(), next.data(), hashSize);
        previous = hashSize;
    }
    return true;
}

// The 16-byte size is passed as a parameter because keyed BLAKE2s would otherwise produce its
// default length.
bool mac(Bytes key, Bytes data, uint8_t out[macSize]) {
    std::size_t size = macSize;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return runMac(blake2sMacAlgorithm(), params, key, data, out, macSize);
}

bool aeadSeal(const uint8_t key[32], uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
    uint8_t nonce[12];
    nonceFromCounter(counter, nonce);
    return chachaSeal(key, nonce, plain, ad, out);
}

bool aeadOpen(const uint8_t key[32], uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
    uint8_t nonce[12];
    nonceFromCounter(counter, nonce);
    return chachaOpen(key, nonce, sealed, ad, out);
}

// The subkey comes from the key and the first 16 nonce bytes. The last 8 nonce bytes go to bytes 4
// to 11 of a 12-byte nonce whose first 4 bytes are zero.
bool xaeadSeal(const uint8_t key[32], const uint8_t nonce[xnonceSize], Bytes plain, Bytes ad, uint8_t* out) {
    Key subkey;
    hchacha20(key, nonce, subkey.data());
    uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    return chachaSeal(subkey.data(), shortNonce, plain, ad, out);
}

bool xaeadOpen(const uint8_t key[32], const uint8_t nonce[xnonceSize], Bytes sealed, Bytes ad, uint8_t* out) {
    Key subkey;
    hchacha20(key, nonce, subkey.data());
    uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    return chachaOpen(subkey.data(), shortNonce, sealed, ad, out);
}

bool randomBytes(uint8_t* out, std::size_t size) {
    return RAND_bytes(out, int(size)) == 1;
}

// Clamping clears the low 3 bits and the top bit, and sets bit 254: a first byte of 0xFF becomes
// 0xF8, and a last byte of 0xFF becomes 0x7F.
bool x25519Generate(Key& privateKey, uint8_t publicKey[32]) {
    if (!randomBytes(privateKey.data(), privateKey.size())) {
        return false;
    }
    privateKey.bytes[0] &= 248;
    privateKey.bytes[31] = uint8_t((privateKey.bytes[31] & 127) | 64);
    return x25519Public(privateKey, publicKey);
}

bool x25519Public(const Key& privateKey, uint8_t publicKey[32]) {
    PkeyPtr key = privateKeyObject(privateKey);
    std::size_t size = 32;
    return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey, &size) == 1 && size == 32;
}

// Derives the Diffie-Hellman result between our private key and the peer's raw public key. Every
// OpenSSL step must succeed and must fill all 32 bytes.
bool x25519Shared(const Key& privateKey, const uint8_t peerPublic[32], Key& shared) {
    PkeyPtr key = privateKeyObject(privateKey);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic, 32));
    if (!key || !peer) {
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::size_t size = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != shared.size()) {
        return false;
    }
    // A low-order peer point gives an all-zero secret, which would make the derived keys predictable.
    static constexpr uint8_t zeros[32] = {};
    // CRYPTO_memcmp takes the same time whatever the bytes are. On an all-zero result this returns
    // false, but `shared` still holds the zeros.
    return CRYPTO_memcmp(shared.data(), zeros, 32) != 0;
}

} // namespace wgengine::crypto
