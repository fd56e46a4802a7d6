/*
 * Computes the HChaCha20 subkey in portable C++. It loads the key and the 16 nonce bytes as
 * little-endian words after the four fixed constant words, and runs ten double rounds. It emits
 * the first and last rows of the state, then wipes the state.
 */
#include "HChaCha20.h"

#include <openssl/crypto.h>

namespace wgengine {
namespace {

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Callers pass only 7, 8, 12 or 16, so no shift here is by 0 or 32.
uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void quarterRound(uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
}

} // namespace

void hchacha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
    uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) {
        s[4 + i] = load32(key + 4 * i);
    }
    for (int i = 0; i < 4; ++i) {
        s[12 + i] = load32(nonce + 4 * i);
    }
    // Each iteration is a column round followed by a diagonal round, so ten iterations make twenty
    // rounds.
    for (int round = 0; round < 10; ++round) {
        quarterRound(s, 0, 4, 8, 12);
        quarterRound(s, 1, 5, 9, 13);
        quarterRound(s, 2, 6, 10, 14);
        quarterRound(s, 3, 7, 11, 15);
        quarterRound(s, 0, 5, 10, 15);
        quarterRound(s, 1, 6, 11, 12);
        quarterRound(s, 2, 7, 8, 13);
        quarterRound(s, 3, 4, 9, 14);
    }
    // Unlike the ChaCha20 block function, the input is not added back: the first and last rows are the subkey.
    for (int i = 0; i < 4; ++i) {
        store32(out + 4 * i, s[i]);
        store32(out + 16 + 4 * i, s[12 + i]);
    }
    // The state words are derived from the key, so they are wiped rather than left on the stack.
    OPENSSL_cleanse(s, sizeof s);
}

} // namespace wgengine
