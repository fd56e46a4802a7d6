#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wgtest;

// Ticks one engine every 100 ms for `ms`, returning the clock offsets (ms, from the start) at which it sent
// datagrams of `size` bytes; nothing is delivered.
std::vector<uint64_t> tickAlone(EnginePair& pair, Engine& engine, uint64_t ms, std::size_t size) {
    std::vector<uint64_t> at;
    for (uint64_t t = 100; t <= ms; t += 100) {
        pair.clock.advanceMs(100);
        const Output out = engine.tick();
        if (out.op == WRITE_TO_NETWORK && out.data.size() == size) {
            at.push_back(t);
        }
    }
    return at;
}

TEST(WgTimers, RetransmitsTheInitiationEveryFiveSecondsForNinetySeconds) {
    EnginePair pair;
    ASSERT_EQ(pair.a.forceHandshake().op, WRITE_TO_NETWORK); // lost
    const std::vector<uint64_t> sent = tickAlone(pair, pair.a, 150'000, 148);
    ASSERT_GE(sent.size(), 16u);
    uint64_t previous = 0;
    for (uint64_t t : sent) {
        EXPECT_GE(t - previous, 5000u);
        EXPECT_LE(t - previous, 5400u) << "5 s plus at most 333 ms of jitter, on a 100 ms tick";
        previous = t;
    }
    EXPECT_LT(sent.back(), 90'000u) << "no retransmission once the attempt is 90 s old";
    // The next packet to send starts a new attempt.
    EXPECT_EQ(pair.a.encapsulate(ipv4Packet(40)).data.size(), 148u);
}

TEST(WgTimers, ReceivedDataIsAnsweredWithAKeepaliveAfterTenSeconds) {
    EnginePair pair;
    pair.handshake();
    ASSERT_EQ(pair.b.decapsulate(pair.a.encapsulate(ipv4Packet(60)).data).op, WRITE_TO_TUNNEL_IPV4);
    pair.clock.advanceMs(9900);
    EXPECT_EQ(pair.b.tick().op, WIREGUARD_DONE);
    pair.clock.advanceMs(100);
    const Output keepalive = pair.b.tick();
    ASSERT_EQ(keepalive.op, WRITE_TO_NETWORK);
    EXPECT_EQ(keepalive.data.size(), 32u);
    EXPECT_EQ(pair.a.decapsulate(keepalive.data).op, WIREGUARD_DONE);
    EXPECT_EQ(pair.b.tick().op, WIREGUARD_DONE) << "one keep-alive per received burst";
    // The answer also stopped A from suspecting a dead session.
    pair.clock.advanceMs(20000);
    EXPECT_EQ(pair.a.tick().op, WIREGUARD_DONE);
}

TEST(WgTimers, UnansweredDataStartsAHandshakeAfterFifteenSeconds) {
    EnginePair pair;
    pair.handshake();
    ASSERT_EQ(pair.a.encapsulate(ipv4Packet(60)).op, WRITE_TO_NETWORK); // B never hears of it
    const std::vector<uint64_t> sent = tickAlone(pair, pair.a, 16'000, 148);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 15'000u);
}

TEST(WgTimers, PersistentKeepaliveEveryInterval) {
    EnginePair pair(25, 0);
    pair.handshake();
    EXPECT_EQ(tickAlone(pair, pair.a, 80'000, 32), (std::vector<uint64_t>{25'000, 50'000, 75'000}));
    EXPECT_TRUE(tickAlone(pair, pair.b, 80'000, 32).empty()) << "no keep-alives when off";
}

// The initiator renews the session when it sends on one 120 s old, the responder only at 135 s: otherwise
// both would start handshakes at the same time.
TEST(WgTimers, SendingOnAnOldSessionRenewsIt) {
    struct Case {
        bool initiatorSends;
        uint64_t rekeyAfterMs;
    } const cases[] = {{true, 120'000}, {false, 135'000}};
    for (const Case& c : cases) {
        EnginePair pair;
        pair.handshake();
        Engine& sender = c.initiatorSends ? pair.a : pair.b;
        pair.clock.advanceMs(c.rekeyAfterMs - 100);
        ASSERT_EQ(pair.deliver(pair.peerOf(sender), sender.encapsulate(ipv4Packet(40)).data).op, WRITE_TO_TUNNEL_IPV4);
        EXPECT_EQ(sender.tick().op, WIREGUARD_DONE) << c.rekeyAfterMs;
        pair.clock.advanceMs(100);
        const Output packet = sender.encapsulate(ipv4Packet(40));
        ASSERT_EQ(packet.data.size(), 32u + 48u) << "the packet still goes out on the old session";
        ASSERT_EQ(pair.deliver(pair.peerOf(sender), packet.data).op, WRITE_TO_TUNNEL_IPV4);
        const Output initiation = sender.tick();
        ASSERT_EQ(initiation.data.size(), 148u) << c.rekeyAfterMs;
        pair.deliver(pair.peerOf(sender), initiation.data);
        EXPECT_EQ(sender.stats().time_since_last_handshake, 0);
        EXPECT_EQ(pair.peerOf(sender).stats().time_since_last_handshake, 0);
    }
}

TEST(WgTimers, ResponderDoesNotRenewASessionThePeerIsRenewing) {
    EnginePair pair;
    pair.handshake();
    pair.clock.advanceMs(140'000);
    const Output response = pair.b.decapsulate(pair.a.forceHandshake().data);
    ASSERT_EQ(response.data.size(), 92u);
    // Until A confirms the new session, B keeps sending on the old one, which is past B's renewal age.
    const Output old = pair.b.encapsulate(ipv4Packet(40));
    ASSERT_EQ(old.data.size(), 80u);
    EXPECT_EQ(pair.b.tick().op, WIREGUARD_DONE) << "no second handshake crossing A's";
    EXPECT_EQ(pair.a.decapsulate(old.data).op, WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(pair.b.decapsulate(pair.a.decapsulate(response.data).data).op, WIREGUARD_DONE);
    EXPECT_EQ(pair.deliver(pair.a, pair.b.encapsulate(ipv4Packet(40)).data).op, WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(pair.b.tick().op, WIREGUARD_DONE);
}

// An idle tunnel with a persistent keep-alive on either side renews its session well before it expires, so
// its last handshake never gets 180 s old.
TEST(WgTimers, IdleTunnelRekeysBeforeItsSessionExpires) {
    struct Case {
        uint16_t keepAliveA;
        uint16_t keepAliveB;
    } const cases[] = {{30, 30}, {30, 0}, {0, 30}, {25, 0}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.keepAliveA) + "/" + std::to_string(c.keepAliveB);
        EnginePair pair(c.keepAliveA, c.keepAliveB);
        pair.handshake();
        pair.run(20 * 60 * 1000);
        EXPECT_GE(pair.worstHandshakeAge, 120) << what;
        // Renewed with room for retransmissions before the 180 s expiry, not at the last moment.
        EXPECT_LE(pair.worstHandshakeAge, 165) << what;
        for (Engine* from : {&pair.a, &pair.b}) {
            EXPECT_EQ(pair.deliver(pair.peerOf(*from), from->encapsulate(ipv4Packet(40)).data).op, WRITE_TO_TUNNEL_IPV4)
                << what;
        }
    }
}

TEST(WgTimers, SessionsExpireAfter180SecondsAndKeysAreErasedAfter540) {
    EnginePair pair;
    pair.handshake();
    pair.clock.advanceMs(179'900);
    const Output late = pair.a.encapsulate(ipv4Packet(40));
    ASSERT_EQ(late.data.size(), 80u);
    const Output held = pair.a.encapsulate(ipv4Packet(40));
    EXPECT_EQ(pair.b.decapsulate(late.data).op, WRITE_TO_TUNNEL_IPV4);
    pair.clock.advanceMs(100);
    EXPECT_EQ(pair.b.decapsulate(held.data).op, WIREGUARD_ERROR) << "received on an expired session";
    EXPECT_EQ(pair.a.encapsulate(ipv4Packet(40)).data.size(), 148u) << "an expired session sends nothing";
    EXPECT_EQ(pair.b.encapsulate(ipv4Packet(40)).data.size(), 148u);

    tickAlone(pair, pair.a, 359'900, 0); // retransmits, then gives up, all lost
    EXPECT_EQ(pair.a.tick().op, WIREGUARD_DONE);
    EXPECT_EQ(pair.b.tick().op, WIREGUARD_DONE);
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, 539);
    EXPECT_EQ(pair.b.stats().time_since_last_handshake, 539);
    pair.clock.advanceMs(100);
    pair.a.tick();
    pair.b.tick();
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, -1);
    EXPECT_EQ(pair.b.stats().time_since_last_handshake, -1);

    // A new handshake brings the tunnel back.
    pair.handshake();
    EXPECT_EQ(pair.deliver(pair.b, pair.a.encapsulate(ipv4Packet(40)).data).op, WRITE_TO_TUNNEL_IPV4);
}

} // namespace
