#pragma once

#include <cstdint>

namespace wgengine {

// HChaCha20: derives the 32-byte subkey of XChaCha20 from a key and the first 16 bytes of its 24-byte nonce.
void hchacha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);

} // namespace wgengine
