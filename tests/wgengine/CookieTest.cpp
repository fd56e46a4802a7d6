#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace wgtest;

bool macTwoSet(const Bytes& initiation) {
    return std::any_of(initiation.end() - 16, initiation.end(), [](uint8_t b) { return b != 0; });
}

// A burst of initiations puts the responder under load: it then answers only initiators that prove, with the
// cookie it hands out, that they receive its datagrams.
TEST(WgCookie, ResponderUnderLoadAnswersWithACookieUntilMac2Proves) {
    EnginePair pair;
    Output cookie;
    Bytes lastInitiation;
    int responses = 0;
    for (int i = 0; i < 40 && cookie.op != WRITE_TO_NETWORK; ++i) {
        lastInitiation = pair.a.forceHandshake().data;
        EXPECT_FALSE(macTwoSet(lastInitiation));
        const Output out = pair.b.decapsulate(lastInitiation);
        ASSERT_EQ(out.op, WRITE_TO_NETWORK);
        if (out.data.size() == 64) {
            cookie = out;
        } else {
            ASSERT_EQ(out.data.size(), 92u);
            ++responses;
        }
    }
    ASSERT_EQ(cookie.op, WRITE_TO_NETWORK) << "never under load";
    EXPECT_EQ(responses, 10);

    Bytes tampered = cookie.data;
    tampered[40] ^= 1;
    EXPECT_EQ(pair.a.decapsulate(tampered).op, WIREGUARD_ERROR);
    EXPECT_EQ(pair.a.decapsulate(cookie.data).op, WIREGUARD_DONE);
    EXPECT_EQ(pair.a.decapsulate(cookie.data).op, WIREGUARD_ERROR) << "one cookie per message";

    // Still under load: a second initiator of the same keys without the cookie only gets a cookie.
    Engine other(pair.keysA, pair.keysB, 0, pair.clock);
    const Bytes plain = other.forceHandshake().data;
    EXPECT_EQ(pair.b.decapsulate(plain).data.size(), 64u);

    // With the cookie, A's next initiation goes through, and the tunnel comes up.
    const Bytes proven = pair.a.forceHandshake().data;
    EXPECT_TRUE(macTwoSet(proven));
    const Output response = pair.b.decapsulate(proven);
    ASSERT_EQ(response.data.size(), 92u);
    const Output confirmation = pair.a.decapsulate(response.data);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    EXPECT_EQ(pair.b.decapsulate(confirmation.data).op, WIREGUARD_DONE);
    const Bytes packet = ipv4Packet(64);
    EXPECT_EQ(pair.deliver(pair.b, pair.a.encapsulate(packet).data).data, packet);

    // Once the burst is a second past, initiations without a cookie are served again.
    pair.clock.advanceMs(2000);
    EXPECT_EQ(pair.b.decapsulate(other.forceHandshake().data).data.size(), 92u);
}

TEST(WgCookie, CookieExpiresAfterTwoMinutes) {
    EnginePair pair;
    Output cookie;
    for (int i = 0; i < 40 && cookie.data.size() != 64; ++i) {
        cookie = pair.b.decapsulate(pair.a.forceHandshake().data);
    }
    ASSERT_EQ(pair.a.decapsulate(cookie.data).op, WIREGUARD_DONE);
    pair.clock.advanceMs(119'900);
    EXPECT_TRUE(macTwoSet(pair.a.forceHandshake().data));
    pair.clock.advanceMs(100);
    EXPECT_FALSE(macTwoSet(pair.a.forceHandshake().data));
}

} // namespace
