/*
 * Drives two in-process engines through the handshake one message at a time, checking the op and
 * size of each output, then checks that data crosses both ways. Each test builds its own
 * EnginePair or its own Engines on a FakeClock, so no keys, sessions or counters carry over
 * between tests. The expected sizes are WireGuard's: 148 for an initiation, 92 for a response and
 * 32 for a keep-alive. The later tests cover the parts of a handshake that go wrong: early
 * packets, preshared keys, tampered and replayed messages, and the statistics.
 */
#include "EngineHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace wgtest;

// Sends one IPv4 packet each way and checks it arrives unchanged.
void expectTrafficBothWays(EnginePair& pair) {
    // Each engine sends once, and the fill byte depends on the sender (0x11 or 0x22), so the two
    // directions carry different contents.
    for (Engine* from : {&pair.a, &pair.b}) {
        const Bytes packet = ipv4Packet(84, from == &pair.a ? 0x11 : 0x22);
        const Output datagram = from->encapsulate(packet);
        ASSERT_EQ(datagram.op, WRITE_TO_NETWORK);
        const Output received = pair.peerOf(*from).decapsulate(datagram.data);
        ASSERT_EQ(received.op, WRITE_TO_TUNNEL_IPV4);
        EXPECT_EQ(received.data, packet);
    }
}

// Both rounds run on the same pair, so the second handshake replaces the session the first one
// made, and traffic must still flow after it.
TEST(WgHandshake, CompletesInBothRoles) {
    EnginePair pair;
    for (Engine* initiator : {&pair.a, &pair.b}) {
        Engine& responder = pair.peerOf(*initiator);
        const Output initiation = initiator->forceHandshake();
        ASSERT_EQ(initiation.op, WRITE_TO_NETWORK);
        // A keep-alive is 32 bytes: a 16-byte transport header plus the 16-byte tag of an empty
        // payload.
        ASSERT_EQ(initiation.data.size(), 148u);
        const Output response = responder.decapsulate(initiation.data);
        ASSERT_EQ(response.op, WRITE_TO_NETWORK);
        ASSERT_EQ(response.data.size(), 92u);
        const Output confirmation = initiator->decapsulate(response.data);
        ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
        ASSERT_EQ(confirmation.data.size(), 32u) << "the initiator confirms with a keep-alive";
        // The keep-alive carries no packet, so the responder has nothing to write out; receiving
        // it is what confirms the session on the responder's side.
        EXPECT_EQ(responder.decapsulate(confirmation.data).op, WIREGUARD_DONE);
        // The fake clock never moves in this test, so the handshake age is 0 and so is the
        // measured round trip.
        EXPECT_EQ(initiator->stats().time_since_last_handshake, 0);
        EXPECT_EQ(responder.stats().time_since_last_handshake, 0);
        EXPECT_EQ(initiator->stats().estimated_rtt, 0);
        expectTrafficBothWays(pair);
    }
}

TEST(WgHandshake, ResponderWaitsForTheInitiatorsFirstPacket) {
    EnginePair pair;
    // B answers the initiation at once, but its session stays unconfirmed until A's first
    // transport packet arrives.
    const Output response = pair.b.decapsulate(pair.a.forceHandshake().data);
    ASSERT_EQ(response.op, WRITE_TO_NETWORK);
    // B may not send on a session A has not confirmed; the packet is dropped and no handshake of its own starts.
    EXPECT_EQ(pair.b.encapsulate(ipv4Packet(60)).op, WIREGUARD_DONE);
    const Output confirmation = pair.a.decapsulate(response.data);
    EXPECT_EQ(pair.b.decapsulate(confirmation.data).op, WIREGUARD_DONE);
    expectTrafficBothWays(pair);
}

// A's first packet starts the handshake instead of being sent, and the initiation's 148 bytes are
// what comes back in its place.
TEST(WgHandshake, PacketsBeforeASessionAreDroppedWhileTheHandshakeStarts) {
    EnginePair pair;
    const Output first = pair.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(first.op, WRITE_TO_NETWORK);
    EXPECT_EQ(first.data.size(), 148u) << "the packet's place is taken by the initiation";
    EXPECT_EQ(pair.a.encapsulate(ipv4Packet(60)).op, WIREGUARD_DONE) << "no second initiation while one is out";
    // The peer answers the first initiation; a second one would take the place of the state that answer needs.
    EXPECT_EQ(pair.a.forceHandshake().op, WIREGUARD_DONE);
    // Only the first initiation exists, so delivering it is enough for the pair to finish and pass
    // traffic.
    pair.deliver(pair.b, first.data);
    expectTrafficBothWays(pair);
}

// The cases are: neither side has a key, both have the same key, the keys differ, and only A has
// one. A key pair's private key string serves as the preshared key.
TEST(WgHandshake, PresharedKeysMustMatch) {
    const KeyPair psk1 = makeKeyPair();
    const KeyPair psk2 = makeKeyPair();
    struct Case {
        const char* pskA;
        const char* pskB;
        bool completes;
    } const cases[] = {
        {nullptr, nullptr, true},
        {psk1.privateKey.c_str(), psk1.privateKey.c_str(), true},
        {psk1.privateKey.c_str(), psk2.privateKey.c_str(), false},
        {psk1.privateKey.c_str(), nullptr, false},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        const KeyPair ka = makeKeyPair();
        const KeyPair kb = makeKeyPair();
        // Each case gets a fresh clock and fresh key pairs, so a failed case leaves nothing behind
        // for the next.
        Engine a(ka, kb, 0, clock, c.pskA);
        Engine b(kb, ka, 0, clock, c.pskB);
        const Output response = b.decapsulate(a.forceHandshake().data);
        ASSERT_EQ(response.op, WRITE_TO_NETWORK) << "the initiation does not depend on the preshared key";
        // A mismatch only shows when A opens B's response, which is the first message mixed with
        // the preshared key.
        EXPECT_EQ(a.decapsulate(response.data).op, c.completes ? WRITE_TO_NETWORK : WIREGUARD_ERROR);
    }
}

TEST(WgHandshake, RefusesForeignReplayedAndTamperedHandshakes) {
    EnginePair pair;
    const Output initiation = pair.a.forceHandshake();
    Bytes tamperedStatic = initiation.data;
    // Byte 50 lies in the encrypted static key, which starts after 4 bytes of type, 4 of sender
    // index and 32 of ephemeral key (40..88). Byte 120 lies in mac1 (116..132), so one copy fails
    // decryption and the other fails the MAC check.
    tamperedStatic[50] ^= 1;
    Bytes tamperedMac1 = initiation.data;
    tamperedMac1[120] ^= 1;
    EXPECT_EQ(pair.b.decapsulate(tamperedStatic).op, WIREGUARD_ERROR);
    EXPECT_EQ(pair.b.decapsulate(tamperedMac1).op, WIREGUARD_ERROR);

    const Output response = pair.b.decapsulate(initiation.data);
    ASSERT_EQ(response.op, WRITE_TO_NETWORK);
    // B has already answered this exact initiation, so a second copy of it is refused and gets no
    // second response.
    EXPECT_EQ(pair.b.decapsulate(initiation.data).op, WIREGUARD_ERROR) << "replayed initiation";
    const Output confirmation = pair.a.decapsulate(response.data);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    EXPECT_EQ(pair.a.decapsulate(response.data).op, WIREGUARD_ERROR) << "replayed response";

    // A stranger who knows B's public key gets past mac1 but is not B's peer.
    const KeyPair strangerKeys = makeKeyPair();
    // The stranger treats B as its peer, but B only knows A's key.
    Engine stranger(strangerKeys, pair.keysB, 0, pair.clock);
    EXPECT_EQ(pair.b.decapsulate(stranger.forceHandshake().data).op, WIREGUARD_ERROR);
    // B's answer to A is useless to anyone but A.
    EXPECT_EQ(stranger.decapsulate(response.data).op, WIREGUARD_ERROR);
}

TEST(WgHandshake, StatisticsCountDatagramBytes) {
    EnginePair pair;
    // -1 means there has been no handshake and no round trip to measure.
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, -1);
    EXPECT_EQ(pair.a.stats().estimated_rtt, -1);
    pair.clock.advanceMs(1);
    const Output initiation = pair.a.forceHandshake();
    pair.clock.advanceMs(25);
    const Output response = pair.b.decapsulate(initiation.data);
    pair.clock.advanceMs(25);
    pair.b.decapsulate(pair.a.decapsulate(response.data).data);
    const Output data = pair.a.encapsulate(ipv4Packet(100));
    ASSERT_EQ(pair.b.decapsulate(data.data).op, WRITE_TO_TUNNEL_IPV4);

    const wg_stats_record a = pair.a.stats();
    const wg_stats_record b = pair.b.stats();
    // The 100-byte packet is padded to 112 and then gains the 32 bytes of header and tag: 112 + 32
    // = 144.
    EXPECT_EQ(a.tx_bytes, 148u + 32u + 144u); // initiation, confirming keep-alive, 100 bytes padded to 112
    EXPECT_EQ(a.rx_bytes, 92u);
    EXPECT_EQ(b.tx_bytes, 92u);
    EXPECT_EQ(b.rx_bytes, 148u + 32u + 144u);
    // 50 ms is the two 25 ms advances between A sending its initiation and A receiving the
    // response.
    EXPECT_EQ(a.estimated_rtt, 50);
    EXPECT_EQ(b.estimated_rtt, -1) << "only an initiator measures the round trip";
    EXPECT_EQ(b.estimated_loss, 0.0f);
}

} // namespace
