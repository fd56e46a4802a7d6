// Throughput of the engine's transport path against OpenSSL's ChaCha20-Poly1305 alone, on one thread, with
// 1420-byte packets. Both sides seal a batch of packets into the same slots and open them again; the engine's
// share is the header, the counter and replay check, the padding and its lock.
#include "wgengine/wgengine.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t packetSize = 1420;
constexpr std::size_t slotSize = 16 + 1424 + 16;
constexpr std::size_t batch = 1024;
constexpr int roundsPerRun = 100;
constexpr int runs = 5;

using Clock = std::chrono::steady_clock;

struct TunnelFree {
    void operator()(wg_tunnel* t) const { wg_tunnel_free(t); }
};
using Tunnel = std::unique_ptr<wg_tunnel, TunnelFree>;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

std::string base64(const wg_x25519_key& key) {
    const char* text = wg_x25519_key_to_base64(key);
    std::string out = text;
    wg_string_free(text);
    return out;
}

struct Buffers {
    std::vector<uint8_t> packet = std::vector<uint8_t>(packetSize, 0x5a);
    std::vector<uint8_t> slots = std::vector<uint8_t>(batch * slotSize);
    std::vector<uint8_t> out = std::vector<uint8_t>(WG_BUFFER_SIZE);
    std::vector<uint32_t> sizes = std::vector<uint32_t>(batch);

    Buffers() {
        packet[0] = 0x45;
        packet[2] = uint8_t(packetSize >> 8);
        packet[3] = uint8_t(packetSize & 0xff);
    }
    uint8_t* slot(std::size_t i) { return slots.data() + i * slotSize; }
};

// Two engines with a completed handshake: A seals, B opens.
struct EnginePair {
    Tunnel a;
    Tunnel b;

    EnginePair() {
        const wg_x25519_key secretA = wg_x25519_secret_key();
        const wg_x25519_key secretB = wg_x25519_secret_key();
        a.reset(wg_tunnel_new(base64(secretA).c_str(), base64(wg_x25519_public_key(secretB)).c_str(), nullptr, 0, 0));
        b.reset(wg_tunnel_new(base64(secretB).c_str(), base64(wg_x25519_public_key(secretA)).c_str(), nullptr, 0, 1));
        if (!a || !b) {
            fail("tunnel creation");
        }
        std::vector<uint8_t> x(WG_BUFFER_SIZE), y(WG_BUFFER_SIZE);
        wireguard_result r = wg_force_handshake(a.get(), x.data(), uint32_t(x.size()));
        r = wg_decapsulate(b.get(), x.data(), uint32_t(r.size), y.data(), uint32_t(y.size()));
        r = wg_decapsulate(a.get(), y.data(), uint32_t(r.size), x.data(), uint32_t(x.size()));
        r = wg_decapsulate(b.get(), x.data(), uint32_t(r.size), y.data(), uint32_t(y.size()));
        if (r.op != WIREGUARD_DONE) {
            fail("handshake");
        }
    }

    double seal(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) {
            const wireguard_result r =
                wg_encapsulate(a.get(), buf.packet.data(), uint32_t(packetSize), buf.slot(i), uint32_t(slotSize));
            if (r.op != WRITE_TO_NETWORK) {
                fail("encapsulate");
            }
            buf.sizes[i] = uint32_t(r.size);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    double open(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) {
            const wireguard_result r =
                wg_decapsulate(b.get(), buf.slot(i), buf.sizes[i], buf.out.data(), uint32_t(buf.out.size()));
            if (r.op != WRITE_TO_TUNNEL_IPV4) {
                fail("decapsulate");
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// OpenSSL alone: the key stays loaded, each packet sets its nonce, runs the cipher and takes or checks the tag.
struct RawAead {
    Ctx sealer{EVP_CIPHER_CTX_new()};
    Ctx opener{EVP_CIPHER_CTX_new()};
    uint64_t counter = 0;

    RawAead() {
        uint8_t key[32];
        RAND_bytes(key, sizeof key);
        if (EVP_EncryptInit_ex(sealer.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1 ||
            EVP_DecryptInit_ex(opener.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1) {
            fail("cipher set-up");
        }
    }

    static void nonce(uint64_t n, uint8_t out[12]) {
        std::memset(out, 0, 12);
        std::memcpy(out + 4, &n, 8);
    }

    double seal(Buffers& buf) {
        const auto start = Clock::now();
        const uint64_t first = counter;
        for (std::size_t i = 0; i < batch; ++i) {
            uint8_t iv[12];
            nonce(counter++, iv);
            uint8_t* text = buf.slot(i) + 16;
            int len = 0;
            if (EVP_EncryptInit_ex(sealer.get(), nullptr, nullptr, nullptr, iv) != 1 ||
                EVP_EncryptUpdate(sealer.get(), text, &len, buf.packet.data(), int(packetSize)) != 1 ||
                EVP_EncryptFinal_ex(sealer.get(), text + packetSize, &len) != 1 ||
                EVP_CIPHER_CTX_ctrl(sealer.get(), EVP_CTRL_AEAD_GET_TAG, 16, text + packetSize) != 1) {
                fail("raw seal");
            }
        }
        counter = first;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    double open(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) {
            uint8_t iv[12];
            nonce(counter++, iv);
            const uint8_t* text = buf.slot(i) + 16;
            uint8_t tag[16];
            std::memcpy(tag, text + packetSize, 16);
            int len = 0;
            if (EVP_DecryptInit_ex(opener.get(), nullptr, nullptr, nullptr, iv) != 1 ||
                EVP_DecryptUpdate(opener.get(), buf.out.data(), &len, text, int(packetSize)) != 1 ||
                EVP_CIPHER_CTX_ctrl(opener.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
                EVP_DecryptFinal_ex(opener.get(), buf.out.data() + packetSize, &len) != 1) {
                fail("raw open");
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void report(const char* what, double seconds, std::size_t packets) {
    const double perSecond = double(packets) / seconds;
    std::printf("%-32s %10.0f packets/s  %8.1f MB/s  %6.2f Gbit/s\n", what, perSecond, perSecond * packetSize / 1e6,
                perSecond * packetSize * 8 / 1e9);
}

} // namespace

int main() {
    Buffers buf;
    EnginePair engine;
    RawAead raw;
    double engineSeal = 0, engineOpen = 0, rawSeal = 0, rawOpen = 0;
    // Warm-up, then runs that alternate engine and OpenSSL so that both see the same machine state.
    engine.seal(buf);
    engine.open(buf);
    raw.seal(buf);
    raw.open(buf);
    for (int run = 0; run < runs; ++run) {
        for (int round = 0; round < roundsPerRun; ++round) {
            engineSeal += engine.seal(buf);
            engineOpen += engine.open(buf);
        }
        for (int round = 0; round < roundsPerRun; ++round) {
            rawSeal += raw.seal(buf);
            rawOpen += raw.open(buf);
        }
    }
    const std::size_t packets = std::size_t(runs) * roundsPerRun * batch;
    std::printf("%zu packets of %zu bytes, one thread\n", packets, packetSize);
    report("engine encapsulate", engineSeal, packets);
    report("engine decapsulate", engineOpen, packets);
    report("OpenSSL ChaCha20-Poly1305 seal", rawSeal, packets);
    report("OpenSSL ChaCha20-Poly1305 open", rawOpen, packets);
    const double sealRatio = rawSeal / engineSeal;
    const double openRatio = rawOpen / engineOpen;
    std::printf("ratio encapsulate/seal: %.3f  decapsulate/open: %.3f  (target >= 0.8: %s)\n", sealRatio, openRatio,
                sealRatio >= 0.8 && openRatio >= 0.8 ? "met" : "missed");
    return 0;
}
