#pragma once

#include <cstddef>
#include <cstdint>

// The Internet checksum's arithmetic as the harnesses check it: a word at a time and written apart from the code
// under test, so that both cannot share a mistake.
namespace fuzzref {

// Adds the bytes as big-endian 16-bit words (an odd last byte padded with zero) to `sum`.
inline uint32_t sum16(const uint8_t* at, std::size_t length, uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(at[i] << 8 | at[i + 1]);
    }
    if (length % 2) {
        sum += static_cast<uint32_t>(at[length - 1] << 8);
    }
    return sum;
}

// The sum folded to 16 bits, not inverted: 0xffff over data whose checksum is right.
inline uint16_t folded(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

} // namespace fuzzref
