#pragma once

#include "wgengine/wgengine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wgtest {

using Bytes = std::vector<uint8_t>;

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::atomic<uint64_t> ns{1'000'000'000'000};

    static uint64_t read(void* ctx) { return static_cast<FakeClock*>(ctx)->ns.load(); }
    void advanceMs(uint64_t ms) { ns += ms * 1'000'000; }
};

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

KeyPair makeKeyPair();
std::string toBase64(const wg_x25519_key& key);

// What one engine call produced: the operation and the bytes of the output buffer it refers to.
struct Output {
    wireguard_op op = WIREGUARD_ERROR;
    Bytes data;
};

// One engine instance on the fake clock, with its own output buffer.
class Engine {
public:
    Engine(const KeyPair& own, const KeyPair& peer, uint16_t keepAlive, FakeClock& clock,
           const char* preshared = nullptr);

    Output encapsulate(const Bytes& packet);
    Output decapsulate(const Bytes& datagram);
    Output tick();
    Output forceHandshake();
    wg_stats_record stats();
    wg_tunnel* handle() { return tunnel_.get(); }

private:
    Output take(wireguard_result result);

    struct Free {
        void operator()(wg_tunnel* t) const { wg_tunnel_free(t); }
    };
    std::unique_ptr<wg_tunnel, Free> tunnel_;
    Bytes buffer_;
};

// Two engines on one clock: A initiates unless a test says otherwise.
struct EnginePair {
    explicit EnginePair(uint16_t keepAliveA = 0, uint16_t keepAliveB = 0);

    // Hands a datagram to `to`; whatever it answers for the network goes back, and so on. Returns the result of
    // the first delivery.
    Output deliver(Engine& to, const Bytes& datagram);
    // A initiates and the handshake completes (the confirming keep-alive included).
    void handshake();
    // Moves the clock in 100 ms steps, ticking both engines and delivering everything they send.
    void run(uint64_t ms);

    Engine& peerOf(Engine& e) { return &e == &a ? b : a; }

    FakeClock clock;
    KeyPair keysA = makeKeyPair();
    KeyPair keysB = makeKeyPair();
    Engine a;
    Engine b;
    // Largest time since the last handshake seen on either side during run(), once both had one.
    int64_t worstHandshakeAge = -1;
};

Bytes ipv4Packet(uint16_t totalLength, uint8_t fill = 0x5a);
Bytes ipv6Packet(uint16_t payloadLength, uint8_t fill = 0x6b);

} // namespace wgtest
