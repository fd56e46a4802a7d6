/*
 * Implements the test harness around the engine's C API. Keys are generated and converted to
 * base64 strings. An Engine owns one tunnel and one reusable output buffer, and copies each call's
 * output bytes into an Output before the buffer is reused. An EnginePair shares one FakeClock
 * between two engines. Its deliver() passes replies back and forth, handshake() runs the
 * three-message exchange, and run() steps the clock while ticking both engines and recording the
 * worst handshake age.
 */
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace wgtest {

std::string toBase64(const wg_x25519_key& key) {
    // The returned text is released with wg_string_free; a null result becomes an empty string.
    const char* text = wg_x25519_key_to_base64(key);
    std::string out = text ? text : "";
    wg_string_free(text);
    return out;
}

KeyPair makeKeyPair() {
    const wg_x25519_key secret = wg_x25519_secret_key();
    return {toBase64(secret), toBase64(wg_x25519_public_key(secret))};
}

Engine::Engine(const KeyPair& own, const KeyPair& peer, uint16_t keepAlive, FakeClock& clock, const char* preshared)
    : tunnel_(wg_tunnel_new(own.privateKey.c_str(), peer.publicKey.c_str(), preshared, keepAlive, 0)),
      buffer_(WG_BUFFER_SIZE) {
    // The tests pass only valid keys, so a null tunnel is a failure worth an exception rather than
    // a null handle.
    if (!tunnel_) {
        throw std::runtime_error("the engine refused valid keys");
    }
    // From here on, every engine time reading comes from the shared FakeClock through `clock`.
    wg_tunnel_set_clock(tunnel_.get(), &FakeClock::read, &clock);
}

Output Engine::take(wireguard_result result) {
    Output out;
    out.op = result.op;
    // DONE and ERROR carry no payload. For every other op, result.size bytes are copied, because
    // the next call overwrites buffer_.
    if (result.op != WIREGUARD_DONE && result.op != WIREGUARD_ERROR) {
        out.data.assign(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(result.size));
    }
    return out;
}

Output Engine::encapsulate(const Bytes& packet) {
    return take(wg_encapsulate(tunnel_.get(), packet.data(), uint32_t(packet.size()), buffer_.data(),
                               uint32_t(buffer_.size())));
}

Output Engine::decapsulate(const Bytes& datagram) {
    return take(wg_decapsulate(tunnel_.get(), datagram.data(), uint32_t(datagram.size()), buffer_.data(),
                               uint32_t(buffer_.size())));
}

Output Engine::tick() {
    return take(wg_tick(tunnel_.get(), buffer_.data(), uint32_t(buffer_.size())));
}

Output Engine::forceHandshake() {
    return take(wg_force_handshake(tunnel_.get(), buffer_.data(), uint32_t(buffer_.size())));
}

wg_stats_record Engine::stats() {
    return wg_tunnel_stats(tunnel_.get());
}

EnginePair::EnginePair(uint16_t keepAliveA, uint16_t keepAliveB)
    : a(keysA, keysB, keepAliveA, clock), b(keysB, keysA, keepAliveB, clock) {}

Output EnginePair::deliver(Engine& to, const Bytes& datagram) {
    // For example, an initiation to B yields a response, A answers with a confirmation and B
    // returns DONE. That is three hops, and the caller sees only B's response.
    Output first = to.decapsulate(datagram);
    Output reply = first;
    Engine* receiver = &to;
    // A handshake exchange is at most three datagrams long; the bound only guards against a loop.
    for (int hop = 0; hop < 8 && reply.op == WRITE_TO_NETWORK; ++hop) {
        // The receiver alternates, because each reply goes back to whichever engine sent the
        // datagram that produced it.
        receiver = &peerOf(*receiver);
        reply = receiver->decapsulate(reply.data);
    }
    return first;
}

void EnginePair::handshake() {
    const Output initiation = a.forceHandshake();
    // A failed ASSERT returns from handshake() only; the calling test keeps running.
    ASSERT_EQ(initiation.op, WRITE_TO_NETWORK);
    const Output response = b.decapsulate(initiation.data);
    ASSERT_EQ(response.op, WRITE_TO_NETWORK);
    const Output confirmation = a.decapsulate(response.data);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    ASSERT_EQ(b.decapsulate(confirmation.data).op, WIREGUARD_DONE);
}

void EnginePair::run(uint64_t ms) {
    // The clock moves in whole 100 ms steps, so run(250) advances 300 ms.
    for (uint64_t elapsed = 0; elapsed < ms; elapsed += 100) {
        clock.advanceMs(100);
        for (Engine* e : {&a, &b}) {
            const Output out = e->tick();
            if (out.op == WRITE_TO_NETWORK) {
                deliver(peerOf(*e), out.data);
            }
        }
        // A negative age means no handshake yet; ages count only once both sides have a handshake.
        const int64_t ageA = a.stats().time_since_last_handshake;
        const int64_t ageB = b.stats().time_since_last_handshake;
        if (ageA >= 0 && ageB >= 0) {
            worstHandshakeAge = std::max({worstHandshakeAge, ageA, ageB});
        }
    }
}

Bytes ipv4Packet(uint16_t totalLength, uint8_t fill) {
    Bytes p(totalLength, fill);
    // 0x45 is IPv4 with a 5-word header; bytes 2–3 hold the total length, big-endian.
    p[0] = 0x45;
    p[1] = 0;
    p[2] = uint8_t(totalLength >> 8);
    p[3] = uint8_t(totalLength);
    return p;
}

Bytes ipv6Packet(uint16_t payloadLength, uint8_t fill) {
    // A 40-byte fixed header plus the payload: ipv6Packet(20) is 60 bytes, with 0x00 0x14 in bytes
    // 4–5.
    Bytes p(40u + payloadLength, fill);
    p[0] = 0x60;
    p[4] = uint8_t(payloadLength >> 8);
    p[5] = uint8_t(payloadLength);
    return p;
}

} // namespace wgtest
