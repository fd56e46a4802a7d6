/*
 * Tests wg_encapsulate_batch and wg_decapsulate_batch on an EnginePair, whose two engines have
 * completed a handshake in SetUp. Batch keeps copies of the inputs and one output buffer per item
 * and builds the wg_batch_item array over them. After a call it reads each item's result op and
 * size back from that array. The tests compare batch results with the single-packet calls and
 * check counter order, replay refusal, handshake messages in mid-batch, the byte and loss
 * statistics, and null arguments.
 */
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace wgtest;

// Reads the eight bytes at offset 8 as a little-endian counter: the loop runs from byte 15 down to
// byte 8, shifting left each time, so byte 8 ends up lowest; bytes 01 00 00 00 00 00 00 00 there
// give 1.
uint64_t counterOf(const Bytes& datagram) {
    uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) {
        counter = counter << 8 | datagram[8 + std::size_t(i)];
    }
    return counter;
}

// The items of one batch call, each with an output buffer of its own.
class Batch {
public:
    // `inputs` are copied; an item's output room defaults to its input's size and a little more, which is
    // enough for any result.
    explicit Batch(const std::vector<Bytes>& inputs, std::vector<uint32_t> room = {}) : inputs_(inputs) {
        outputs_.resize(inputs.size());
        items_.resize(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // A room entry overrides the default size for that item; items past the end of room
            // get the input size plus 64.
            outputs_[i].resize(i < room.size() ? room[i] : inputs[i].size() + 64);
            // The item points into inputs_ and outputs_, which are never resized after this, so
            // the pointers stay valid; an empty input is passed as a null source.
            items_[i] = {inputs_[i].empty() ? nullptr : inputs_[i].data(),
                         uint32_t(inputs_[i].size()),
                         outputs_[i].data(),
                         uint32_t(outputs_[i].size()),
                         {}};
        }
    }

    wg_batch_item& item(std::size_t i) { return items_[i]; }
    std::size_t size() const { return items_.size(); }
    wireguard_op op(std::size_t i) const { return items_[i].result.op; }
    Bytes output(std::size_t i) const {
        const wireguard_result r = items_[i].result;
        // For DONE and ERROR the result carries no output, so an empty buffer is returned and
        // stale bytes in dst are never read.
        if (r.op == WIREGUARD_DONE || r.op == WIREGUARD_ERROR) {
            return {};
        }
        return Bytes(items_[i].dst, items_[i].dst + std::ptrdiff_t(r.size));
    }
    Batch& encapsulate(Engine& e) {
        wg_encapsulate_batch(e.handle(), items_.data(), uint32_t(items_.size()));
        return *this;
    }
    Batch& decapsulate(Engine& e) {
        wg_decapsulate_batch(e.handle(), items_.data(), uint32_t(items_.size()));
        return *this;
    }

private:
    std::vector<Bytes> inputs_;
    std::vector<Bytes> outputs_;
    std::vector<wg_batch_item> items_;
};

class WgBatch : public ::testing::Test {
protected:
    // Every test starts from a completed handshake, so A already has a session with B.
    void SetUp() override { pair.handshake(); }

    // `count` IPv4 packets of `size` bytes sealed by A one at a time.
    std::vector<Bytes> datagramsFromA(std::size_t count, uint16_t size = 60) {
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(pair.a.encapsulate(ipv4Packet(size, uint8_t(i))).data);
        }
        return out;
    }

    EnginePair pair;
};

// Each case gets its own room; expected sizes are 32 bytes plus the packet padded to a multiple of
// 16: for example 33 bytes pads to 48 and needs 80 bytes of room, so 79 is refused.
TEST_F(WgBatch, EncapsulatesEachItemAsTheSingleCallWould) {
    struct Case {
        std::string what;
        Bytes packet;
        uint32_t room;
        wireguard_op op;
        std::size_t datagramSize;
    } const cases[] = {
        {"IPv4 of 1420 bytes", ipv4Packet(1420, 1), WG_BUFFER_SIZE, WRITE_TO_NETWORK, 32 + 1424},
        {"empty packet", {}, WG_BUFFER_SIZE, WIREGUARD_ERROR, 0},
        {"smallest IPv4", ipv4Packet(20, 2), WG_BUFFER_SIZE, WRITE_TO_NETWORK, 32 + 32},
        {"room one byte short", ipv4Packet(33, 3), 32 + 48 - 1, WIREGUARD_ERROR, 0},
        {"room just enough", ipv4Packet(33, 4), 32 + 48, WRITE_TO_NETWORK, 32 + 48},
        {"IPv6", ipv6Packet(100, 5), WG_BUFFER_SIZE, WRITE_TO_NETWORK, 32 + 144},
        {"largest IPv4", ipv4Packet(65535, 6), WG_BUFFER_SIZE, WRITE_TO_NETWORK, 32 + 65536},
    };
    std::vector<Bytes> packets;
    std::vector<uint32_t> room;
    for (const Case& c : cases) {
        packets.push_back(c.packet);
        room.push_back(c.room);
    }
    Batch batch(packets, room);
    batch.encapsulate(pair.a);
    uint64_t txBytes = 0;
    uint64_t expectedCounter = 1; // the confirming keep-alive took 0
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_EQ(batch.op(i), c.op) << c.what;
        if (c.op != WRITE_TO_NETWORK) {
            continue;
        }
        const Bytes datagram = batch.output(i);
        EXPECT_EQ(datagram.size(), c.datagramSize) << c.what;
        EXPECT_EQ(counterOf(datagram), expectedCounter++) << c.what << ": a refused item takes no counter";
        txBytes += datagram.size();
        const Output received = pair.b.decapsulate(datagram);
        // A first byte of 0x60 marks the IPv6 packet; every other case is IPv4.
        EXPECT_EQ(received.op, c.packet[0] == 0x60 ? WRITE_TO_TUNNEL_IPV6 : WRITE_TO_TUNNEL_IPV4) << c.what;
        EXPECT_EQ(received.data, c.packet) << c.what;
    }
    // Besides the batch, A has sent a 148-byte initiation (the size the fresh-pair test checks)
    // and the 32-byte confirming keep-alive.
    EXPECT_EQ(pair.a.stats().tx_bytes, 148u + 32u + txBytes);
}

TEST_F(WgBatch, SealsAPacketWhereItLiesInsideItsOutput) {
    const Bytes packet = ipv4Packet(1000, 0x33);
    // At the transport offset (no copy), at the start of the output, and overlapping the header's end.
    for (std::size_t at : {std::size_t(WG_TRANSPORT_OFFSET), std::size_t(0), std::size_t(9), std::size_t(40)}) {
        // 1000 bytes pad to 1008, plus 32 bytes of overhead; the extra 64 and the 0xee filler
        // leave room and mark untouched bytes.
        Bytes room(32 + 1008 + 64, 0xee);
        std::memcpy(room.data() + at, packet.data(), packet.size());
        wg_batch_item item{room.data() + at, uint32_t(packet.size()), room.data(), uint32_t(room.size()), {}};
        wg_encapsulate_batch(pair.a.handle(), &item, 1);
        ASSERT_EQ(item.result.op, WRITE_TO_NETWORK) << at;
        const Output received =
            pair.b.decapsulate(Bytes(room.begin(), room.begin() + std::ptrdiff_t(item.result.size)));
        EXPECT_EQ(received.op, WRITE_TO_TUNNEL_IPV4) << at;
        EXPECT_EQ(received.data, packet) << at;
    }
}

// One batch mixes good datagrams with replays, a tampered copy, malformed inputs, a too-small
// output and a keep-alive; each item must get the same result a single call would, in order.
TEST_F(WgBatch, DecapsulatesEachItemInOrderAndTakesEveryCounterOnce) {
    const std::vector<Bytes> d = datagramsFromA(5);
    const Bytes ipv6 = pair.a.encapsulate(ipv6Packet(60)).data;
    // A owes B a keep-alive once it has had B's data and sent nothing back for a while.
    ASSERT_EQ(pair.a.decapsulate(pair.b.encapsulate(ipv4Packet(40)).data).op, WRITE_TO_TUNNEL_IPV4);
    pair.clock.advanceMs(10'000);
    const Output keepAlive = pair.a.tick();
    ASSERT_EQ(keepAlive.op, WRITE_TO_NETWORK);
    ASSERT_EQ(keepAlive.data.size(), 32u);
    ASSERT_EQ(pair.b.decapsulate(d[0]).op, WRITE_TO_TUNNEL_IPV4);
    Bytes tampered = d[2];
    // Flips a byte past the 16-byte header, so authentication fails; the counter must not be
    // taken, and the unchanged d[2] later in the batch is still accepted.
    tampered[30] ^= 1;
    struct Case {
        std::string what;
        Bytes datagram;
        uint32_t room;
        wireguard_op op;
    } const cases[] = {
        {"accepted before the batch", d[0], WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"fresh", d[1], WG_BUFFER_SIZE, WRITE_TO_TUNNEL_IPV4},
        {"the same counter again", d[1], WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"changed in flight", tampered, WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"the unchanged one after it", d[2], WG_BUFFER_SIZE, WRITE_TO_TUNNEL_IPV4},
        {"room too small", d[3], 60 - 1, WIREGUARD_ERROR},
        {"three bytes", {4, 0, 0}, WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"unknown type", Bytes(64, 9), WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"empty", {}, WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"the one refused for room, again", d[3], WG_BUFFER_SIZE, WRITE_TO_TUNNEL_IPV4},
        {"IPv6", ipv6, WG_BUFFER_SIZE, WRITE_TO_TUNNEL_IPV6},
        {"keep-alive", keepAlive.data, WG_BUFFER_SIZE, WIREGUARD_DONE},
        {"unknown receiver index",
         [&] {
             Bytes x = d[4];
             // Changes a byte of the receiver index at offset 4, so B finds no session for it.
             x[5] ^= 0x40;
             return x;
         }(),
         WG_BUFFER_SIZE, WIREGUARD_ERROR},
        {"last", d[4], WG_BUFFER_SIZE, WRITE_TO_TUNNEL_IPV4},
        {"last, twice", d[4], WG_BUFFER_SIZE, WIREGUARD_ERROR},
    };
    std::vector<Bytes> datagrams;
    std::vector<uint32_t> room;
    for (const Case& c : cases) {
        datagrams.push_back(c.datagram);
        room.push_back(c.room);
    }
    const uint64_t rxBefore = pair.b.stats().rx_bytes;
    Batch batch(datagrams, room);
    batch.decapsulate(pair.b);
    uint64_t accepted = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(batch.op(i), c.op) << c.what;
        // Expected byte count for rx_bytes: the accepted data items and the keep-alive, which
        // returns DONE yet still counts.
        if (c.op == WRITE_TO_TUNNEL_IPV4 || c.op == WRITE_TO_TUNNEL_IPV6 || c.op == WIREGUARD_DONE) {
            accepted += c.datagram.size();
        }
    }
    // Item 1 is the fresh d[1] and item 10 the IPv6 datagram; their decrypted outputs must match
    // the packets A sealed.
    EXPECT_EQ(batch.output(1), ipv4Packet(60, 1));
    EXPECT_EQ(batch.output(10), ipv6Packet(60));
    EXPECT_EQ(pair.b.stats().rx_bytes, rxBefore + accepted) << "only what was accepted is counted";
}

// The initiation inside the batch is answered by writing B's 92-byte response into that item's
// output, while the packet before it still opens on the old session.
TEST_F(WgBatch, HandshakeMessagesAreAnsweredInTheirPlace) {
    // A renews the session while packets on the old one are under way.
    const Bytes onOld = pair.a.encapsulate(ipv4Packet(60, 1)).data;
    const Output initiation = pair.a.forceHandshake();
    ASSERT_EQ(initiation.op, WRITE_TO_NETWORK);
    pair.clock.advanceMs(1);
    Batch first({onOld, initiation.data});
    first.decapsulate(pair.b);
    ASSERT_EQ(first.op(0), WRITE_TO_TUNNEL_IPV4);
    ASSERT_EQ(first.op(1), WRITE_TO_NETWORK) << "the response";
    const Bytes response = first.output(1);
    ASSERT_EQ(response.size(), 92u);

    // Sealed before A takes the response, so it still uses the old session and reaches B after the
    // new one exists.
    const Bytes lateOnOld = pair.a.encapsulate(ipv4Packet(60, 2)).data;
    const Output confirmation = pair.a.decapsulate(response);
    ASSERT_EQ(confirmation.op, WRITE_TO_NETWORK);
    const Bytes onNew = pair.a.encapsulate(ipv4Packet(60, 3)).data;
    // The new session is there for B once the confirmation, in the middle of the batch, has been taken.
    Batch second({lateOnOld, confirmation.data, onNew, Bytes(148, 0)});
    // A 148-byte input with a null source pointer must be refused instead of read.
    second.item(3).src = nullptr;
    second.decapsulate(pair.b);
    EXPECT_EQ(second.op(0), WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(second.op(1), WIREGUARD_DONE);
    EXPECT_EQ(second.op(2), WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(second.output(2), ipv4Packet(60, 3));
    EXPECT_EQ(second.op(3), WIREGUARD_ERROR);
}

// A pair with no session: only the first packet yields output, a 148-byte initiation that B
// answers, and the other two return DONE.
TEST_F(WgBatch, WithoutASessionTheFirstPacketStartsTheHandshake) {
    EnginePair fresh;
    Batch batch({ipv4Packet(60), ipv4Packet(60), ipv4Packet(60)}, {WG_BUFFER_SIZE, WG_BUFFER_SIZE, WG_BUFFER_SIZE});
    batch.encapsulate(fresh.a);
    EXPECT_EQ(batch.op(0), WRITE_TO_NETWORK);
    EXPECT_EQ(batch.output(0).size(), 148u) << "an initiation";
    EXPECT_EQ(batch.op(1), WIREGUARD_DONE);
    EXPECT_EQ(batch.op(2), WIREGUARD_DONE);
    EXPECT_EQ(fresh.b.decapsulate(batch.output(0)).op, WRITE_TO_NETWORK);
    // Nothing usable either: no tunnel, no items.
    wg_batch_item item{nullptr, 0, nullptr, 0, {WRITE_TO_NETWORK, 7}};
    wg_encapsulate_batch(nullptr, &item, 1);
    EXPECT_EQ(item.result.op, WIREGUARD_ERROR);
    item.result = {WRITE_TO_NETWORK, 7};
    wg_decapsulate_batch(nullptr, &item, 1);
    EXPECT_EQ(item.result.op, WIREGUARD_ERROR);
    // Null items with a non-zero count; the test only requires that these calls return.
    wg_encapsulate_batch(fresh.a.handle(), nullptr, 5);
    wg_decapsulate_batch(fresh.a.handle(), nullptr, 5);
}

// The counters of a batch are taken when it is sealed: a batch that never leaves (its send failed) is a run of
// lost packets to the peer, and the peer takes the ones that do arrive, late ones too, as long as they stay
// within its replay window.
TEST_F(WgBatch, CountersOfABatchThatWasNotSentLeaveThePeerIntact) {
    constexpr std::size_t count = 300; // more than one slice of the engine
    const std::vector<Bytes> packets(count, ipv4Packet(40));
    Batch lost(packets);
    lost.encapsulate(pair.a);
    Batch sent(packets);
    sent.encapsulate(pair.a);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(lost.op(i), WRITE_TO_NETWORK);
        ASSERT_EQ(sent.op(i), WRITE_TO_NETWORK);
        // Counters are taken at sealing, so each item of the second batch is exactly count past
        // the same item of the first.
        ASSERT_EQ(counterOf(sent.output(i)), counterOf(lost.output(i)) + count);
    }
    std::vector<Bytes> arriving;
    for (std::size_t i = 0; i < count; ++i) {
        arriving.push_back(sent.output(i));
    }
    Batch received(arriving);
    received.decapsulate(pair.b);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(received.op(i), WRITE_TO_TUNNEL_IPV4) << i;
    }
    // B has seen the keep-alive's counter 0 and 301 to 600, but not 1 to 300: 300 missing out of
    // 601 gives 300/601.
    EXPECT_NEAR(pair.b.stats().estimated_loss, double(count) / double(2 * count + 1), 1e-6);

    // The batch sent after all (a retry, or a path that delayed it) is still taken, once.
    std::vector<Bytes> late;
    for (std::size_t i = 0; i < count; ++i) {
        late.push_back(lost.output(i));
    }
    // A second copy of the first late datagram, whose counter was just accepted, must be refused.
    late.push_back(lost.output(0));
    Batch lateArrival(late);
    lateArrival.decapsulate(pair.b);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(lateArrival.op(i), WRITE_TO_TUNNEL_IPV4) << i;
    }
    EXPECT_EQ(lateArrival.op(count), WIREGUARD_ERROR);
    // The late batch fills every gap, so the loss estimate drops back to zero.
    EXPECT_EQ(pair.b.stats().estimated_loss, 0.0f);
}

TEST_F(WgBatch, ABatchHeldBackBeyondTheReplayWindowIsRefused) {
    Batch held(std::vector<Bytes>(4, ipv4Packet(20)));
    held.encapsulate(pair.a);
    // A whole window of later packets arrives first.
    const std::vector<Bytes> later = datagramsFromA(8200, 20);
    Batch first(later);
    first.decapsulate(pair.b);
    for (std::size_t i = 0; i < later.size(); ++i) {
        ASSERT_EQ(first.op(i), WRITE_TO_TUNNEL_IPV4) << i;
    }
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < held.size(); ++i) {
        datagrams.push_back(held.output(i));
    }
    Batch tooLate(datagrams);
    tooLate.decapsulate(pair.b);
    for (std::size_t i = 0; i < tooLate.size(); ++i) {
        EXPECT_EQ(tooLate.op(i), WIREGUARD_ERROR) << i;
    }
}

} // namespace
