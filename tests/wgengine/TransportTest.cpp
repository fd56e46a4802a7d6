/*
 * Tests the data path over a confirmed session: padding on send and trimming to the IP length on
 * receive, refusal of bad IP headers and bad datagrams, output buffers that are too small,
 * reordering, loss estimation, and a direct test of ReplayWindow. Every fixture test starts from a
 * completed handshake between A and B. B's received-byte count therefore already holds the
 * 148-byte initiation and the 32-byte confirming keep-alive. Most tests seal with A and check what
 * B accepts or refuses. The buffer test calls the C functions directly with undersized buffers and
 * null handles.
 */
#include "EngineHarness.h"
#include "ReplayWindow.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wgtest;

class WgTransport : public ::testing::Test {
protected:
    // Running the handshake before each test gives A and B a session that B has already confirmed
    // through A's keep-alive.
    void SetUp() override { pair.handshake(); }
    EnginePair pair;
};

// The datagram size is 32 plus the packet rounded up to 16. For example, 33 rounds to 48, giving
// 80, and 65535 rounds to 65536. The delivered size is the length stated in the IP header, not the
// size that was sent.
TEST_F(WgTransport, PadsToSixteenAndTrimsToTheIpLength) {
    Bytes longerThanStated = ipv4Packet(28);
    // 45 bytes are padded to 48 (datagram of 80), yet only the 28 stated bytes reach the tunnel.
    longerThanStated.resize(45, 0xee); // bytes after the stated length are not part of the packet
    struct Case {
        std::string what;
        Bytes packet;
        std::size_t datagramSize;
        wireguard_op op;
        std::size_t deliveredSize;
    } const cases[] = {
        {"smallest IPv4", ipv4Packet(20), 32 + 32, WRITE_TO_TUNNEL_IPV4, 20},
        {"IPv4 one past a block", ipv4Packet(33), 32 + 48, WRITE_TO_TUNNEL_IPV4, 33},
        {"IPv4 on a block", ipv4Packet(64), 32 + 64, WRITE_TO_TUNNEL_IPV4, 64},
        {"IPv4 of 1420 bytes", ipv4Packet(1420), 32 + 1424, WRITE_TO_TUNNEL_IPV4, 1420},
        {"largest IPv4", ipv4Packet(65535), 32 + 65536, WRITE_TO_TUNNEL_IPV4, 65535},
        {"IPv4 with trailing bytes", longerThanStated, 32 + 48, WRITE_TO_TUNNEL_IPV4, 28},
        {"bare IPv6 header", ipv6Packet(0), 32 + 48, WRITE_TO_TUNNEL_IPV6, 40},
        {"IPv6 of 1280 bytes", ipv6Packet(1240), 32 + 1280, WRITE_TO_TUNNEL_IPV6, 1280},
    };
    for (const Case& c : cases) {
        const Output datagram = pair.a.encapsulate(c.packet);
        ASSERT_EQ(datagram.op, WRITE_TO_NETWORK) << c.what;
        EXPECT_EQ(datagram.data.size(), c.datagramSize) << c.what;
        const Output received = pair.b.decapsulate(datagram.data);
        EXPECT_EQ(received.op, c.op) << c.what;
        // The expected packet is the first deliveredSize bytes of what was sent, which drops the
        // trailing 0xee bytes in the trailing-bytes case.
        EXPECT_EQ(received.data, Bytes(c.packet.begin(), c.packet.begin() + std::ptrdiff_t(c.deliveredSize))) << c.what;
    }
}

// A seals whatever it is given; all of these are caught only when B checks the opened IP header.
TEST_F(WgTransport, RefusesPacketsWhoseHeaderDoesNotFit) {
    Bytes ipv4TooLong = ipv4Packet(60);
    ipv4TooLong.resize(40); // states 60 bytes, carries 40
    Bytes ipv4TooShort = ipv4Packet(40);
    // Byte 3 is the low byte of the IPv4 total length; 12 is less than the 20-byte header.
    ipv4TooShort[3] = 12; // states less than a header
    Bytes ipv6TooLong = ipv6Packet(100);
    // ipv6Packet(n) is 40 + n bytes (ipv6Packet(1240) is 1280), so cutting it to 120 leaves 80 of
    // the 100 payload bytes it states.
    ipv6TooLong.resize(120);
    Bytes version5 = ipv4Packet(40);
    version5[0] = 0x55;
    // Ten bytes cannot hold a 20-byte IPv4 header, even though they state a length of 10.
    const Bytes truncatedHeader = {0x45, 0, 0, 10, 1, 2, 3, 4, 5, 6};
    for (const Bytes& packet : {ipv4TooLong, ipv4TooShort, ipv6TooLong, version5, truncatedHeader}) {
        const Output datagram = pair.a.encapsulate(packet);
        ASSERT_EQ(datagram.op, WRITE_TO_NETWORK);
        EXPECT_EQ(pair.b.decapsulate(datagram.data).op, WIREGUARD_ERROR) << "packet of " << packet.size();
    }
}

TEST_F(WgTransport, RefusesMalformedTamperedAndReplayedDatagrams) {
    const Output good = pair.a.encapsulate(ipv4Packet(100));
    ASSERT_EQ(good.op, WRITE_TO_NETWORK);
    const Bytes& d = good.data;
    // Each case flips bits in a copy, so the good datagram stays intact for the checks at the end.
    auto changed = [&](std::size_t at, uint8_t xorWith) {
        Bytes copy = d;
        copy[at] ^= xorWith;
        return copy;
    };
    const struct Case {
        std::string what;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {4, 0, 0}},
        {"unknown type", changed(0, 4)},
        {"non-zero reserved byte", changed(1, 1)},
        {"shorter than a keep-alive", Bytes(d.begin(), d.begin() + 31)},
        {"initiation of the wrong size", Bytes(147, 0)},
        {"unsolicited response",
         [] {
             // B has no initiation outstanding, so a response it did not ask for must be refused,
             // whatever it contains.
             Bytes r(92, 0);
             r[0] = 2;
             return r;
         }()},
        {"unsolicited cookie reply",
         [] {
             Bytes r(64, 0);
             r[0] = 3;
             return r;
         }()},
        {"unknown receiver index", changed(4, 0x80)},
        {"changed counter", changed(8, 2)},
        {"changed cipher text", changed(20, 1)},
        {"changed tag", changed(d.size() - 1, 1)},
        {"cut tag", Bytes(d.begin(), d.end() - 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pair.b.decapsulate(c.datagram).op, WIREGUARD_ERROR) << c.what;
    }
    // Every refused copy carried the good datagram's counter, so that counter may only be marked
    // once the datagram has been authenticated.
    EXPECT_EQ(pair.b.decapsulate(d).op, WRITE_TO_TUNNEL_IPV4) << "refused copies must not burn the counter";
    EXPECT_EQ(pair.b.decapsulate(d).op, WIREGUARD_ERROR) << "replay";
    // 148 and 32 come from the fixture's handshake; the refused datagrams add nothing.
    EXPECT_EQ(pair.b.stats().rx_bytes, 148u + 32u + d.size()) << "refused datagrams are not counted";
}

TEST_F(WgTransport, RefusesOutputBuffersThatAreTooSmall) {
    const Bytes packet = ipv4Packet(100);
    // 143 is one byte short of the 144 that a 100-byte packet needs (112 padded + 32).
    uint8_t small[143];
    EXPECT_EQ(wg_encapsulate(pair.a.handle(), packet.data(), uint32_t(packet.size()), small, sizeof small).op,
              WIREGUARD_ERROR);
    EXPECT_EQ(wg_encapsulate(pair.a.handle(), packet.data(), 0, small, sizeof small).op, WIREGUARD_ERROR);
    const Output datagram = pair.a.encapsulate(packet);
    // 111 is one byte short of the 112 bytes of padded plain text.
    uint8_t tooSmall[111];
    EXPECT_EQ(
        wg_decapsulate(pair.b.handle(), datagram.data.data(), uint32_t(datagram.data.size()), tooSmall, sizeof tooSmall)
            .op,
        WIREGUARD_ERROR);
    EXPECT_EQ(pair.b.decapsulate(datagram.data).op, WRITE_TO_TUNNEL_IPV4) << "the counter was not used up";
    // 147 is one byte short of a 148-byte initiation.
    EXPECT_EQ(wg_force_handshake(pair.a.handle(), small, 147).op, WIREGUARD_ERROR);
    EXPECT_EQ(wg_tunnel_stats(nullptr).time_since_last_handshake, -1);
    EXPECT_EQ(wg_tick(nullptr, small, sizeof small).op, WIREGUARD_ERROR);
}

// 2100 datagrams are made and the newest is delivered first. Every older one must then still fall
// inside the window and be accepted out of order.
TEST_F(WgTransport, AcceptsReorderingAcrossTheWholeWindow) {
    constexpr std::size_t count = 2100;
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < count; ++i) {
        datagrams.push_back(pair.a.encapsulate(ipv4Packet(20)).data);
    }
    EXPECT_EQ(pair.b.decapsulate(datagrams.back()).op, WRITE_TO_TUNNEL_IPV4);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        ASSERT_EQ(pair.b.decapsulate(datagrams[i]).op, WRITE_TO_TUNNEL_IPV4) << i;
    }
    // The first, middle and last are then delivered a second time and must each be refused as
    // replays.
    for (std::size_t i : {std::size_t(0), count / 2, count - 1}) {
        EXPECT_EQ(pair.b.decapsulate(datagrams[i]).op, WIREGUARD_ERROR) << i;
    }
    EXPECT_EQ(pair.b.stats().estimated_loss, 0.0f);
}

TEST(WgReplayWindow, KeepsEveryCounterOfTheWindowAndForgetsOlderOnes) {
    wgengine::ReplayWindow window;
    ASSERT_GE(wgengine::ReplayWindow::size, 2048u);
    // check only asks the question; nothing is recorded until accept is called.
    EXPECT_TRUE(window.check(0));
    window.accept(0);
    EXPECT_FALSE(window.check(0));

    const uint64_t top = 100000;
    window.accept(top);
    // The window covers size counters ending at top, so oldest is the lowest counter it can still
    // accept.
    const uint64_t oldest = top - wgengine::ReplayWindow::size + 1;
    struct Case {
        uint64_t counter;
        bool accepted;
    } const cases[] = {
        {top, false}, {top - 1, true}, {oldest, true}, {oldest - 1, false}, {0, false}, {top + 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window.check(c.counter), c.accepted) << c.counter;
    }
    window.accept(oldest);
    EXPECT_FALSE(window.check(oldest));
    // Moving the top by less than the window keeps what lies within it.
    window.accept(top + 64 * 5 + 3);
    EXPECT_FALSE(window.check(top));
    EXPECT_TRUE(window.check(top + 64));
    // A jump beyond the window forgets everything below it.
    window.accept(top * 10);
    EXPECT_FALSE(window.check(top));
    EXPECT_TRUE(window.check(top * 10 - 1));
}

TEST_F(WgTransport, LossIsEstimatedFromMissingCounters) {
    for (int i = 0; i < 8; ++i) {
        const Output datagram = pair.a.encapsulate(ipv4Packet(40));
        // Skips i = 1 and i = 5, that is two of the eight data packets.
        if (i % 4 != 1) { // one in four never arrives
            pair.b.decapsulate(datagram.data);
        }
    }
    // The confirming keep-alive was counter 0: 9 counters, 7 arrived.
    EXPECT_NEAR(pair.b.stats().estimated_loss, 2.0 / 9.0, 1e-6);
}

} // namespace
