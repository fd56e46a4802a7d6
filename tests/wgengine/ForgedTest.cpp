// Datagrams that no key of the tunnel authenticates: whoever sends them, the engine refuses them (or, under load,
// answers a handshake message with a cookie reply) and nothing of its sessions, handshake, timers or statistics
// moves.
#include "Base64.h"
#include "Cookie.h"
#include "Wire.h"

#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using namespace wgtest;
namespace wire = wgengine::wire;

struct Forgery {
    std::string what;
    Bytes datagram;
};

Bytes filled(std::size_t size, uint32_t type, uint8_t fill = 0xa5) {
    Bytes out(size, fill);
    if (size >= 4) {
        wire::store32(out.data(), type);
    }
    return out;
}

uint32_t indexAt(const Bytes& datagram, std::size_t offset) {
    return wire::load32(datagram.data() + offset);
}

// What anyone who knows A's public key, or has recorded A's traffic, can send A. `handshakeIndex` names A's
// handshake in flight and, once it completed, A's current session; `oldResponse` and `seenTransport` are the
// peer's datagrams that A took before.
std::vector<Forgery> forgeries(EnginePair& pair, uint32_t handshakeIndex, const Bytes& oldResponse,
                               const Bytes& seenTransport) {
    wgengine::Key publicKey;
    EXPECT_TRUE(wgengine::decodeKey(pair.keysA.publicKey.c_str(), publicKey));
    std::array<uint8_t, 32> victim{};
    std::memcpy(victim.data(), publicKey.data(), victim.size());
    wgengine::CookieJar macs;
    EXPECT_TRUE(macs.init(victim));
    const auto withMac1 = [&](Bytes msg) {
        EXPECT_TRUE(macs.stamp(msg.data(), msg.size(), 0, 0));
        return msg;
    };
    const auto addressed = [](Bytes msg, std::size_t offset, uint32_t index) {
        wire::store32(msg.data() + offset, index);
        return msg;
    };

    Engine stranger(makeKeyPair(), pair.keysA, 0, pair.clock);
    const Bytes strangersInitiation = stranger.forceHandshake().data;
    Bytes reservedBitsSet = strangersInitiation;
    reservedBitsSet[1] = 1;
    Bytes transportPastTheEnd = addressed(filled(64, wire::typeTransport), wire::transport::receiver, handshakeIndex);
    wire::store64(transportPastTheEnd.data() + wire::transport::counter, UINT64_MAX);

    return {
        {"empty", {}},
        {"one byte", {1}},
        {"a type and nothing else", filled(4, wire::typeResponse)},
        {"unknown type", filled(148, 5)},
        {"reserved bits set", reservedBitsSet},
        {"initiation with a wrong mac1", filled(148, wire::typeInitiation)},
        {"initiation one byte too long", filled(149, wire::typeInitiation)},
        {"initiation from a stranger", strangersInitiation},
        {"response with a wrong mac1",
         addressed(filled(92, wire::typeResponse), wire::response::receiver, handshakeIndex)},
        {"response to no handshake of ours",
         withMac1(addressed(filled(92, wire::typeResponse), wire::response::receiver, ~handshakeIndex))},
        {"the peer's old response again", oldResponse},
        {"response that does not open",
         withMac1(addressed(filled(92, wire::typeResponse), wire::response::receiver, handshakeIndex))},
        {"cookie reply to no message of ours",
         addressed(filled(64, wire::typeCookieReply), wire::cookieReply::receiver, ~handshakeIndex)},
        {"cookie reply that does not open",
         addressed(filled(64, wire::typeCookieReply), wire::cookieReply::receiver, handshakeIndex)},
        {"transport to no session",
         addressed(filled(64, wire::typeTransport), wire::transport::receiver, ~handshakeIndex)},
        {"transport that does not open",
         addressed(filled(64, wire::typeTransport), wire::transport::receiver, handshakeIndex)},
        {"transport one byte short", addressed(filled(31, wire::typeTransport), 4, handshakeIndex)},
        {"transport past the last counter", transportPastTheEnd},
        {"the peer's transport again", seenTransport},
    };
}

// Refused, or (only a handshake message under load) answered with a cookie reply.
void expectRefused(const Forgery& f, const Output& out) {
    if (out.op == WRITE_TO_NETWORK) {
        EXPECT_EQ(out.data.size(), 64u) << f.what << ": only a cookie reply may answer it";
        EXPECT_TRUE(f.datagram.size() == 148 || f.datagram.size() == 92) << f.what;
    } else {
        EXPECT_EQ(out.op, WIREGUARD_ERROR) << f.what;
    }
}

void expectSameStatistics(const wg_stats_record& before, const wg_stats_record& after) {
    EXPECT_EQ(after.rx_bytes, before.rx_bytes);
    EXPECT_EQ(after.tx_bytes, before.tx_bytes);
    EXPECT_EQ(after.estimated_rtt, before.estimated_rtt);
    EXPECT_EQ(after.estimated_loss, before.estimated_loss);
}

// Hands every forgery to A at once, through the batch call the socket reader uses.
void deliverBatch(Engine& a, const std::vector<Forgery>& list) {
    std::vector<Bytes> outputs(list.size(), Bytes(WG_BUFFER_SIZE));
    std::vector<wg_batch_item> items(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        items[i] = {list[i].datagram.data(),
                    uint32_t(list[i].datagram.size()),
                    outputs[i].data(),
                    uint32_t(outputs[i].size()),
                    {}};
    }
    wg_decapsulate_batch(a.handle(), items.data(), uint32_t(items.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
        outputs[i].resize(items[i].result.size);
        expectRefused(list[i], Output{items[i].result.op, outputs[i]});
    }
}

// Ticks A every 100 ms for `ms`, a batch of forgeries before each tick; the offsets (ms) at which A sent
// datagrams of `size` bytes.
std::vector<uint64_t> tickUnderForgeries(EnginePair& pair, const std::vector<Forgery>& list, uint64_t ms,
                                         std::size_t size) {
    std::vector<uint64_t> at;
    for (uint64_t t = 100; t <= ms; t += 100) {
        pair.clock.advanceMs(100);
        deliverBatch(pair.a, list);
        const Output out = pair.a.tick();
        if (out.op == WRITE_TO_NETWORK && out.data.size() == size) {
            at.push_back(t);
        }
    }
    return at;
}

TEST(WgForged, DatagramsNoKeyAuthenticatedChangeNothing) {
    EnginePair pair;
    // A first session, the peer's response and one of its transport messages recorded on the way.
    const Bytes firstInitiation = pair.a.forceHandshake().data;
    const Bytes oldResponse = pair.b.decapsulate(firstInitiation).data;
    ASSERT_EQ(pair.b.decapsulate(pair.a.decapsulate(oldResponse).data).op, WIREGUARD_DONE);
    const Bytes packet = ipv4Packet(80);
    const Bytes seenTransport = pair.b.encapsulate(packet).data;
    ASSERT_EQ(pair.a.decapsulate(seenTransport).data, packet);

    // A renews the session; the peer's answer is on its way while the forgeries arrive, one every 100 ms.
    pair.clock.advanceMs(1000);
    const Bytes initiation = pair.a.forceHandshake().data;
    ASSERT_EQ(initiation.size(), 148u);
    const Bytes response = pair.b.decapsulate(initiation).data;
    ASSERT_EQ(response.size(), 92u);
    const std::vector<Forgery> list =
        forgeries(pair, indexAt(initiation, wire::initiation::sender), oldResponse, seenTransport);
    const wg_stats_record before = pair.a.stats();
    for (const Forgery& f : list) {
        pair.clock.advanceMs(100);
        expectRefused(f, pair.a.decapsulate(f.datagram));
    }
    expectSameStatistics(before, pair.a.stats());
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, int64_t(1000 + 100 * list.size()) / 1000);
    // The old session still carries the peer's packets, and the handshake in flight completes.
    ASSERT_EQ(pair.a.decapsulate(pair.b.encapsulate(packet).data).data, packet);
    const Output confirmation = pair.a.decapsulate(response);
    ASSERT_EQ(confirmation.data.size(), 32u) << "the handshake in flight was kept";
    ASSERT_EQ(pair.b.decapsulate(confirmation.data).op, WIREGUARD_DONE);
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, 0);

    // On the new session, a batch of forgeries every 100 ms: the keep-alive that answers the peer's data still
    // leaves after exactly 10 s, and data of A's that nothing answers starts a handshake after exactly 15 s.
    ASSERT_EQ(pair.a.decapsulate(pair.b.encapsulate(packet).data).data, packet);
    const wg_stats_record onSession = pair.a.stats();
    EXPECT_EQ(tickUnderForgeries(pair, list, 12'000, 32), std::vector<uint64_t>{10'000});
    EXPECT_EQ(pair.a.stats().rx_bytes, onSession.rx_bytes);
    ASSERT_EQ(pair.a.encapsulate(packet).op, WRITE_TO_NETWORK); // lost
    EXPECT_EQ(tickUnderForgeries(pair, list, 15'000, 148), std::vector<uint64_t>{15'000});
    EXPECT_EQ(pair.a.stats().rx_bytes, onSession.rx_bytes);
    // Neither session was dropped: the peer's packets still arrive.
    ASSERT_EQ(pair.a.decapsulate(pair.b.encapsulate(packet).data).data, packet);
}

// Someone replays the peer's old responses as fast as they like while A waits for the answer to its new
// initiation: A refuses them at no cost and the real answer completes the handshake at once, without a cookie
// round first.
TEST(WgForged, RepliesToNoHandshakeOfOursDoNotCountAsLoad) {
    EnginePair pair;
    const Bytes oldResponse = pair.b.decapsulate(pair.a.forceHandshake().data).data;
    ASSERT_EQ(pair.b.decapsulate(pair.a.decapsulate(oldResponse).data).op, WIREGUARD_DONE);
    pair.clock.advanceMs(6000);
    const Bytes response = pair.b.decapsulate(pair.a.forceHandshake().data).data;
    ASSERT_EQ(response.size(), 92u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(pair.a.decapsulate(oldResponse).op, WIREGUARD_ERROR) << "copy " << i;
    }
    const Output confirmation = pair.a.decapsulate(response);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    EXPECT_EQ(confirmation.data.size(), 32u) << "a 64-byte answer would be a cookie reply";
    EXPECT_EQ(pair.a.stats().time_since_last_handshake, 0);
}

} // namespace
