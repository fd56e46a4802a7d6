#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace wgtest;

bool macTwoSet(const Bytes& initiation) {
    return std::any_of(initiation.end() - 16, initiation.end(), [](uint8_t b) { return b != 0; });
}

// Replays a captured initiation to B until B, under load, answers with a cookie reply; returns that reply.
Output floodUntilCookie(EnginePair& pair, const Bytes& initiation) {
    for (int i = 0; i < 40; ++i) {
        Output out = pair.b.decapsulate(initiation);
        if (out.op == WRITE_TO_NETWORK) {
            EXPECT_EQ(out.data.size(), 64u);
            return out;
        }
        EXPECT_EQ(out.op, WIREGUARD_ERROR) << "a replayed initiation is refused while B is not under load";
    }
    ADD_FAILURE() << "never under load";
    return {};
}

// Someone floods B with copies of A's initiation. Under load, B answers handshake messages without a valid
// cookie MAC only with a cookie reply; A's retransmission, carrying the cookie, still gets through.
TEST(WgCookie, UnderLoadOnlyInitiatorsWithTheCookieAreAnswered) {
    EnginePair pair;
    Engine other(pair.keysA, pair.keysB, 0, pair.clock); // same keys as A, never got a cookie
    const Bytes initiation = pair.a.forceHandshake().data;
    EXPECT_FALSE(macTwoSet(initiation));
    ASSERT_EQ(pair.b.decapsulate(initiation).data.size(), 92u); // the response is lost

    const Output cookie = floodUntilCookie(pair, initiation);
    Bytes tampered = cookie.data;
    tampered[40] ^= 1;
    EXPECT_EQ(pair.a.decapsulate(tampered).op, WIREGUARD_ERROR);
    EXPECT_EQ(pair.a.decapsulate(cookie.data).op, WIREGUARD_DONE);
    EXPECT_EQ(pair.a.decapsulate(cookie.data).op, WIREGUARD_ERROR) << "one cookie per message";

    // The flood goes on while A waits for its retransmission.
    Output retransmission;
    for (int step = 0; step < 60 && retransmission.op != WRITE_TO_NETWORK; ++step) {
        pair.clock.advanceMs(100);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(pair.b.decapsulate(initiation).data.size(), 64u);
        }
        retransmission = pair.a.tick();
    }
    ASSERT_EQ(retransmission.data.size(), 148u);
    EXPECT_TRUE(macTwoSet(retransmission.data));
    const Output response = pair.b.decapsulate(retransmission.data);
    ASSERT_EQ(response.data.size(), 92u) << "the cookie gets A through";
    const Output confirmation = pair.a.decapsulate(response.data);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    EXPECT_EQ(pair.b.decapsulate(confirmation.data).op, WIREGUARD_DONE);
    const Bytes packet = ipv4Packet(64);
    EXPECT_EQ(pair.deliver(pair.b, pair.a.encapsulate(packet).data).data, packet);

    EXPECT_EQ(pair.b.decapsulate(other.forceHandshake().data).data.size(), 64u) << "still under load";
    // A second after the flood, handshakes without a cookie are served again.
    pair.clock.advanceMs(5100);
    EXPECT_EQ(pair.b.decapsulate(other.forceHandshake().data).data.size(), 92u);
}

// A flood of handshake messages that pass mac1 but come from a stranger is answered with cookie replies under
// load; none of it is the peer's traffic, so the statistics do not move.
TEST(WgCookie, FloodAnsweredWithCookiesLeavesTheStatisticsAlone) {
    EnginePair pair;
    pair.handshake();
    Engine stranger(makeKeyPair(), pair.keysB, 0, pair.clock);
    const Bytes garbage = stranger.forceHandshake().data;
    const wg_stats_record before = pair.b.stats();
    int cookies = 0;
    for (int i = 0; i < 200; ++i) {
        const Output out = pair.b.decapsulate(garbage);
        cookies += out.op == WRITE_TO_NETWORK && out.data.size() == 64 ? 1 : 0;
    }
    EXPECT_GT(cookies, 100);
    const wg_stats_record after = pair.b.stats();
    EXPECT_EQ(after.rx_bytes, before.rx_bytes);
    EXPECT_EQ(after.tx_bytes, before.tx_bytes);
    // The real peer's traffic still counts.
    pair.clock.advanceMs(2000);
    const Bytes packet = ipv4Packet(100);
    EXPECT_EQ(pair.deliver(pair.b, pair.a.encapsulate(packet).data).data, packet);
    EXPECT_GT(pair.b.stats().rx_bytes, after.rx_bytes);
}

TEST(WgCookie, CookieIsUsedForTwoMinutes) {
    EnginePair pair;
    const Bytes initiation = pair.a.forceHandshake().data;
    ASSERT_EQ(pair.b.decapsulate(initiation).data.size(), 92u);
    ASSERT_EQ(pair.a.decapsulate(floodUntilCookie(pair, initiation).data).op, WIREGUARD_DONE);
    pair.clock.advanceMs(114'900);
    EXPECT_TRUE(macTwoSet(pair.a.forceHandshake().data));
    pair.clock.advanceMs(5'100);
    EXPECT_FALSE(macTwoSet(pair.a.forceHandshake().data));
}

} // namespace
