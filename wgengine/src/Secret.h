#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace wgengine {

// Fixed-size key material that is wiped when it goes away.
template <std::size_t N> struct Secret {
    std::array<uint8_t, N> bytes{};

    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(); }

    void wipe() { OPENSSL_cleanse(bytes.data(), N); }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

using Key = Secret<32>;

} // namespace wgengine
