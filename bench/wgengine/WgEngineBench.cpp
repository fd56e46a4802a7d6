// Throughput of the engine's transport path against OpenSSL's ChaCha20-Poly1305 alone, on one thread, with
// 1420-byte packets: the single calls and the batch calls (as many packets per call as the tunnel's workers
// move per socket call). All sides seal a set of packets into the same slots and open them again; the engine's
// share is the header, the counter and replay check, the padding and its lock.
#include "wgengine/wgengine.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The plaintext IPv4 packet that every form seals; Buffers also writes this length into the
// packet's own header.
constexpr std::size_t packetSize = 1420;
// Room for a 16-byte header, the packet padded to a multiple of 16 (1420 becomes 1424) and a
// 16-byte tag: 1456 bytes per slot, which also fits the raw path's 16 + 1420 + 16.
constexpr std::size_t slotSize = 16 + 1424 + 16;
// Packets per timed call of each form. The batch loops step through them by perBatchCall, so this
// must stay a multiple of it: 256 packets make 8 batch calls of 32.
constexpr std::size_t packets = 256;
// Also the number of reused output places in Buffers::opened, since out wraps at this count.
constexpr std::size_t perBatchCall = 32;
// Each round times every form once, so every Series ends with this many entries, and ratio pairs
// them up by index.
constexpr int rounds = 4000;
// The ratio wanted for the batch forms; main asks only 0.8 of the single calls.
constexpr double target = 0.95;

using Clock = std::chrono::steady_clock;

// A deleter that lets unique_ptr free a tunnel with the engine's own function.
struct TunnelFree {
    void operator()(wg_tunnel* t) const { wg_tunnel_free(t); }
};
using Tunnel = std::unique_ptr<wg_tunnel, TunnelFree>;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Ends the run at the first failed call with exit code 1, so no figures are printed from a broken
// path.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

// The engine's text is copied into a std::string before it goes back to wg_string_free, so the
// result outlives that buffer.
std::string base64(const wg_x25519_key& key) {
    const char* text = wg_x25519_key_to_base64(key);
    std::string out = text;
    wg_string_free(text);
    return out;
}

struct Buffers {
    // One plaintext, sealed again into every slot: 0x5a filler under an IPv4 header that the
    // constructor sets up.
    std::vector<uint8_t> packet = std::vector<uint8_t>(packetSize, 0x5a);
    std::vector<uint8_t> slots = std::vector<uint8_t>(packets * slotSize);
    // The opened packets, each form writing the same places: one per packet of a batch call.
    std::vector<uint8_t> opened = std::vector<uint8_t>(perBatchCall * slotSize);
    std::vector<uint32_t> sizes = std::vector<uint32_t>(packets);

    Buffers() {
        // 0x45 is IPv4 with a five-word header, which the open forms require to come back as
        // WRITE_TO_TUNNEL_IPV4. Bytes 2 and 3 hold the total length big-endian: 1420 = 0x058c
        // gives 0x05 and 0x8c.
        packet[0] = 0x45;
        packet[2] = uint8_t(packetSize >> 8);
        packet[3] = uint8_t(packetSize & 0xff);
    }
    // Slot i starts at i * 1456, and the seal and open forms use the same slot for the same
    // packet.
    uint8_t* slot(std::size_t i) { return slots.data() + i * slotSize; }
    // Wraps at perBatchCall: packet 33 writes to place 1 over packet 1's plaintext, which is never
    // read back.
    uint8_t* out(std::size_t i) { return opened.data() + (i % perBatchCall) * slotSize; }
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
        // The handshake bounces between x and y: A's initiation goes into x, B's answer into y,
        // A's reply into x, and B takes that in last. Each call reads the size the call before it
        // returned, and the last one must report WIREGUARD_DONE.
        std::vector<uint8_t> x(WG_BUFFER_SIZE), y(WG_BUFFER_SIZE);
        wireguard_result r = wg_force_handshake(a.get(), x.data(), uint32_t(x.size()));
        r = wg_decapsulate(b.get(), x.data(), uint32_t(r.size), y.data(), uint32_t(y.size()));
        r = wg_decapsulate(a.get(), y.data(), uint32_t(r.size), x.data(), uint32_t(x.size()));
        r = wg_decapsulate(b.get(), x.data(), uint32_t(r.size), y.data(), uint32_t(y.size()));
        if (r.op != WIREGUARD_DONE) {
            fail("handshake");
        }
    }

    // Seals the same plaintext into every slot and keeps the sizes for open. A's counter keeps
    // rising across rounds, so each round's packets carry new counters.
    double seal(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            const wireguard_result r =
                wg_encapsulate(a.get(), buf.packet.data(), uint32_t(packetSize), buf.slot(i), uint32_t(slotSize));
            if (r.op != WRITE_TO_NETWORK) {
                fail("encapsulate");
            }
            buf.sizes[i] = uint32_t(r.size);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Opens the slots in the order they were sealed, so B's replay check sees rising counters. It
    // must follow a seal, because it reads the sizes and slots that the seal left.
    double open(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            const wireguard_result r =
                wg_decapsulate(b.get(), buf.slot(i), buf.sizes[i], buf.out(i), uint32_t(slotSize));
            if (r.op != WRITE_TO_TUNNEL_IPV4) {
                fail("decapsulate");
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Each call hands 32 consecutive slots to the engine. The empty result member is filled in by
    // the call and then checked item by item.
    double sealBatches(Buffers& buf) {
        wg_batch_item items[perBatchCall];
        const auto start = Clock::now();
        for (std::size_t first = 0; first < packets; first += perBatchCall) {
            for (std::size_t i = 0; i < perBatchCall; ++i) {
                items[i] = {buf.packet.data(), uint32_t(packetSize), buf.slot(first + i), uint32_t(slotSize), {}};
            }
            wg_encapsulate_batch(a.get(), items, perBatchCall);
            for (std::size_t i = 0; i < perBatchCall; ++i) {
                if (items[i].result.op != WRITE_TO_NETWORK) {
                    fail("batch encapsulate");
                }
                buf.sizes[first + i] = uint32_t(items[i].result.size);
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Walks the sealed slots as sealBatches does, writing into the 32 reused output places.
    double openBatches(Buffers& buf) {
        wg_batch_item items[perBatchCall];
        const auto start = Clock::now();
        for (std::size_t first = 0; first < packets; first += perBatchCall) {
            for (std::size_t i = 0; i < perBatchCall; ++i) {
                items[i] = {buf.slot(first + i), buf.sizes[first + i], buf.out(i), uint32_t(slotSize), {}};
            }
            wg_decapsulate_batch(b.get(), items, perBatchCall);
            for (std::size_t i = 0; i < perBatchCall; ++i) {
                if (items[i].result.op != WRITE_TO_TUNNEL_IPV4) {
                    fail("batch decapsulate");
                }
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// OpenSSL alone: the key stays loaded, each packet sets its nonce, runs the cipher and takes or checks the tag.
struct RawAead {
    Ctx sealer{EVP_CIPHER_CTX_new()};
    Ctx opener{EVP_CIPHER_CTX_new()};
    // The next nonce. seal rewinds it so that open uses the same nonces, which leaves it 256
    // higher after each seal and open pair.
    uint64_t counter = 0;

    // Both contexts load one random key once; the nonce is left out here and set per packet.
    RawAead() {
        uint8_t key[32];
        RAND_bytes(key, sizeof key);
        if (EVP_EncryptInit_ex(sealer.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1 ||
            EVP_DecryptInit_ex(opener.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1) {
            fail("cipher set-up");
        }
    }

    // Four zero bytes, then the eight bytes of n as they lie in memory.
    static void nonce(uint64_t n, uint8_t out[12]) {
        std::memset(out, 0, 12);
        std::memcpy(out + 4, &n, 8);
    }

    double seal(Buffers& buf) {
        const auto start = Clock::now();
        const uint64_t first = counter;
        for (std::size_t i = 0; i < packets; ++i) {
            uint8_t iv[12];
            nonce(counter++, iv);
            // The ciphertext starts 16 bytes into the slot, where the engine's header would end,
            // and the tag follows right after its 1420 bytes.
            uint8_t* text = buf.slot(i) + 16;
            int len = 0;
            if (EVP_EncryptInit_ex(sealer.get(), nullptr, nullptr, nullptr, iv) != 1 ||
                EVP_EncryptUpdate(sealer.get(), text, &len, buf.packet.data(), int(packetSize)) != 1 ||
                EVP_EncryptFinal_ex(sealer.get(), text + packetSize, &len) != 1 ||
                EVP_CIPHER_CTX_ctrl(sealer.get(), EVP_CTRL_AEAD_GET_TAG, 16, text + packetSize) != 1) {
                fail("raw seal");
            }
        }
        // Rewinds so that open derives the same 256 nonces; with other nonces, every final check
        // would fail.
        counter = first;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    double open(Buffers& buf) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            uint8_t iv[12];
            nonce(counter++, iv);
            const uint8_t* text = buf.slot(i) + 16;
            uint8_t tag[16];
            // The tag is taken from after the ciphertext and given to the context before Final,
            // which checks it and fails on a mismatch.
            std::memcpy(tag, text + packetSize, 16);
            int len = 0;
            if (EVP_DecryptInit_ex(opener.get(), nullptr, nullptr, nullptr, iv) != 1 ||
                EVP_DecryptUpdate(opener.get(), buf.out(i), &len, text, int(packetSize)) != 1 ||
                EVP_CIPHER_CTX_ctrl(opener.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
                EVP_DecryptFinal_ex(opener.get(), buf.out(i) + packetSize, &len) != 1) {
                fail("raw open");
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Takes a copy because nth_element reorders the values; for an even count this is the upper
// middle, index 2000 of 4000 rounds.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Times of one form over all rounds, one entry a round.
struct Series {
    const char* name;
    std::vector<double> seconds;
};

void report(const Series& s) {
    // Packets per second from the median time: 256 packets in 0.0001 s give 2,560,000 packets/s,
    // 3635.2 MB/s of plaintext and 29.08 Gbit/s.
    const double perSecond = double(packets) / median(s.seconds);
    std::printf("%-32s %10.0f packets/s  %8.1f MB/s  %6.2f Gbit/s\n", s.name, perSecond, perSecond * packetSize / 1e6,
                perSecond * packetSize * 8 / 1e9);
}

// The median over the rounds of the reference's time against the engine's in the same round: a round where
// the shared machine was busy slows both.
void ratio(const char* what, const Series& reference, const Series& engine, double wanted) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < engine.seconds.size(); ++i) {
        // Reference time over engine time within one round: 0.8 means the engine took 1.25 times
        // as long as OpenSSL alone. The series pair up by index because each round adds one entry
        // to each.
        ratios.push_back(reference.seconds[i] / engine.seconds[i]);
    }
    const double r = median(ratios);
    std::printf("ratio %-28s %.3f  (target >= %.2f: %s)\n", what, r, wanted, r >= wanted ? "met" : "missed");
}

#ifndef TAVRO_BUILD_TYPE
#define TAVRO_BUILD_TYPE "unknown"
#endif

} // namespace

int main() {
#ifdef __OPTIMIZE__
    // GCC and Clang define __OPTIMIZE__ when optimising.
    const char* optimised = "optimised";
#else
    const char* optimised = "NOT optimised: the figures say little";
#endif
    // A TAVRO_BUILD_TYPE that is defined but empty prints as none.
    std::printf("build type: %s (%s)\n", TAVRO_BUILD_TYPE[0] ? TAVRO_BUILD_TYPE : "none", optimised);
    Buffers buf;
    EnginePair engine;
    RawAead raw;
    Series engineSeal{"engine encapsulate", {}}, engineOpen{"engine decapsulate", {}};
    Series batchSeal{"engine encapsulate, batches", {}}, batchOpen{"engine decapsulate, batches", {}};
    Series rawSeal{"OpenSSL ChaCha20-Poly1305 seal", {}}, rawOpen{"OpenSSL ChaCha20-Poly1305 open", {}};
    // Warm-up, then rounds in which every form seals and opens the same packets, one after the other, so that
    // all see the same machine state.
    engine.seal(buf);
    engine.open(buf);
    engine.sealBatches(buf);
    engine.openBatches(buf);
    raw.seal(buf);
    raw.open(buf);
    // The three forms take turns at going first, so that none profits from what the one before left behind.
    const std::function<void()> forms[] = {
        [&] {
            rawSeal.seconds.push_back(raw.seal(buf));
            rawOpen.seconds.push_back(raw.open(buf));
        },
        [&] {
            engineSeal.seconds.push_back(engine.seal(buf));
            engineOpen.seconds.push_back(engine.open(buf));
        },
        [&] {
            batchSeal.seconds.push_back(engine.sealBatches(buf));
            batchOpen.seconds.push_back(engine.openBatches(buf));
        },
    };
    // Round 0 runs raw, engine, batches; round 1 engine, batches, raw; round 2 batches, raw,
    // engine; then the pattern repeats.
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            forms[(round + i) % 3]();
        }
    }
    std::printf("%d rounds of %zu packets of %zu bytes, one thread, batches of %zu; medians\n", rounds, packets,
                packetSize, perBatchCall);
    for (const Series* s : {&engineSeal, &engineOpen, &batchSeal, &batchOpen, &rawSeal, &rawOpen}) {
        report(*s);
    }
    ratio("encapsulate/seal", rawSeal, engineSeal, 0.8);
    ratio("decapsulate/open", rawOpen, engineOpen, 0.8);
    ratio("batch encapsulate/seal", rawSeal, batchSeal, target);
    ratio("batch decapsulate/open", rawOpen, batchOpen, target);
    // Exits with 0 whether or not the targets were met; only the printed verdicts tell.
    return 0;
}
