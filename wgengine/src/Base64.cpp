/*
 * Converts 32-byte keys to and from padded standard base64 through a small bit accumulator, which
 * is wiped after use because the key may be private.
 */
#include "Base64.h"

#include <openssl/crypto.h>

#include <cstring>

namespace wgengine {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

bool decodeKey(const char* text, Key& out) {
    constexpr std::size_t encodedSize = 44;
    if (!text || std::strlen(text) != encodedSize || text[encodedSize - 1] != '=') {
        return false;
    }
    // 43 characters carry 258 bits: 32 bytes and two spare bits.
    uint32_t accumulator = 0;
    int bits = 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i + 1 < encodedSize; ++i) {
        const int value = valueOf(text[i]);
        if (value < 0) {
            out.wipe();
            return false;
        }
        // Only the low 14 bits matter: at most 7 leftover bits plus 6 new ones. For example 'Q'
        // then 'Q' give 16 and 16, so 1040 with 12 bits, and byte 1040 >> 4 = 65 is written with 4
        // bits left.
        accumulator = (accumulator << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes[written++] = uint8_t(accumulator >> bits);
        }
    }
    OPENSSL_cleanse(&accumulator, sizeof accumulator);
    return written == out.size();
}

std::string encodeKey(const uint8_t key[32]) {
    std::string text;
    text.reserve(44);
    uint32_t accumulator = 0;
    int bits = 0;
    for (int i = 0; i < 32; ++i) {
        accumulator = (accumulator << 8) | key[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text.push_back(alphabet[(accumulator >> bits) & 63]);
        }
    }
    // 32 bytes fill 42 characters and leave 4 bits. Those bits are shifted up by two to make the
    // 43rd character, which comes before the single '='.
    text.push_back(alphabet[(accumulator << (6 - bits)) & 63]);
    text.push_back('=');
    OPENSSL_cleanse(&accumulator, sizeof accumulator);
    return text;
}

} // namespace wgengine
