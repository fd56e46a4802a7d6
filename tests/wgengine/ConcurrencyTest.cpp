/*
 * Runs two engine tunnels from several threads at once and checks that nothing is lost or
 * duplicated. The first test mirrors the service's thread layout on both ends of a handshaken
 * EnginePair. The second seals from batch and single callers in parallel, then opens every
 * datagram three times on three threads. It checks that each transport counter is issued once and
 * accepted once. Tick and statistics threads run alongside, and each test stops them through an
 * atomic flag only after the working threads have joined.
 */
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace wgtest;

// The service's pattern on one instance: an adapter reader encapsulating, a socket reader decapsulating, a
// timer thread ticking and the event loop reading statistics, all at once; here on both ends of a tunnel.
TEST(WgConcurrency, EncapsulateDecapsulateTickAndStatsAtOnce) {
    // A keep-alive of 1 on both sides lets the ticker threads produce keep-alives while the
    // senders run; their output is discarded.
    EnginePair pair(1, 1);
    // Replaces the FakeClock callback that Engine's constructor installed; no thread here advances
    // the fake clock.
    wg_tunnel_set_clock(pair.a.handle(), nullptr, nullptr);
    wg_tunnel_set_clock(pair.b.handle(), nullptr, nullptr);
    pair.handshake();

    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Each sender owns its out/in buffers, so threads share only the tunnel handles. 3000 packets
    // from each of two directions give the 6000 expected below.
    auto sender = [&](wg_tunnel* from, wg_tunnel* to) {
        std::vector<uint8_t> out(WG_BUFFER_SIZE);
        std::vector<uint8_t> in(WG_BUFFER_SIZE);
        const Bytes packet = ipv4Packet(200);
        for (int i = 0; i < 3000; ++i) {
            const wireguard_result r =
                wg_encapsulate(from, packet.data(), uint32_t(packet.size()), out.data(), uint32_t(out.size()));
            if (r.op == WRITE_TO_NETWORK &&
                wg_decapsulate(to, out.data(), uint32_t(r.size), in.data(), uint32_t(in.size())).op ==
                    WRITE_TO_TUNNEL_IPV4) {
                // Only a decapsulated IPv4 packet counts, so a packet that is rejected or turned
                // into anything else lowers the total.
                ++delivered;
            }
        }
    };
    // Tick output lands in per-thread buffers and is never delivered; the ticks exist only to
    // contend for the instance while data flows.
    auto ticker = [&] {
        std::vector<uint8_t> a(WG_BUFFER_SIZE);
        std::vector<uint8_t> b(WG_BUFFER_SIZE);
        while (!stop) {
            wg_tick(pair.a.handle(), a.data(), uint32_t(a.size()));
            wg_tick(pair.b.handle(), b.data(), uint32_t(b.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto statistics = [&] {
        while (!stop) {
            // After the handshake both ends must report a non-negative age; the harness treats a
            // negative age as no handshake yet.
            EXPECT_GE(wg_tunnel_stats(pair.a.handle()).time_since_last_handshake, 0);
            EXPECT_GE(wg_tunnel_stats(pair.b.handle()).time_since_last_handshake, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::thread t1(sender, pair.a.handle(), pair.b.handle());
    std::thread t2(sender, pair.b.handle(), pair.a.handle());
    std::thread t3(ticker);
    std::thread t4(statistics);
    t1.join();
    t2.join();
    // The flag is set only after both senders join, so ticking and statistics overlap the whole
    // sending phase.
    stop = true;
    t3.join();
    t4.join();
    EXPECT_EQ(delivered.load(), 6000);
}

// Batches seal outside the instance's lock: threads sealing at once must still never share a counter, and
// threads opening the same datagrams at once must still take each counter once, whichever thread opens it.
TEST(WgConcurrency, BatchesOnSeveralThreadsTakeEachCounterOnce) {
    EnginePair pair;
    wg_tunnel_set_clock(pair.a.handle(), nullptr, nullptr);
    wg_tunnel_set_clock(pair.b.handle(), nullptr, nullptr);
    pair.handshake();
    constexpr std::size_t batch = 32;
    constexpr int batchesPerThread = 40;
    constexpr int singles = 1000;

    std::mutex sealedMutex;
    std::vector<Bytes> sealed;
    // Three sealer threads append to `sealed`, hence the mutex.
    auto keep = [&](const uint8_t* data, uint64_t size) {
        std::lock_guard lock(sealedMutex);
        sealed.emplace_back(data, data + size);
    };
    auto batchSealer = [&](uint8_t fill) {
        const Bytes packet = ipv4Packet(300, fill);
        // 400-byte outputs leave room for the transport header and tag around the 300-byte packet.
        std::vector<Bytes> out(batch, Bytes(400));
        std::vector<wg_batch_item> items(batch);
        for (int b = 0; b < batchesPerThread; ++b) {
            for (std::size_t i = 0; i < batch; ++i) {
                // The trailing {} clears the result before every batch, so a result left over from
                // the previous batch cannot pass the check.
                items[i] = {packet.data(), uint32_t(packet.size()), out[i].data(), uint32_t(out[i].size()), {}};
            }
            wg_encapsulate_batch(pair.a.handle(), items.data(), uint32_t(batch));
            for (const wg_batch_item& item : items) {
                // A failed ASSERT returns only from this lambda; the size check on `sealed` then
                // reports the missing datagrams.
                ASSERT_EQ(item.result.op, WRITE_TO_NETWORK);
                // The bytes are copied out because `out` is overwritten by the next batch.
                keep(item.dst, item.result.size);
            }
        }
    };
    // Fill 3 keeps the single sealer's plaintext distinct from the batch sealers' fills 1 and 2.
    auto singleSealer = [&] {
        const Bytes packet = ipv4Packet(300, 3);
        Bytes out(WG_BUFFER_SIZE);
        for (int i = 0; i < singles; ++i) {
            const wireguard_result r = wg_encapsulate(pair.a.handle(), packet.data(), uint32_t(packet.size()),
                                                      out.data(), uint32_t(out.size()));
            ASSERT_EQ(r.op, WRITE_TO_NETWORK);
            keep(out.data(), r.size);
        }
    };
    std::atomic<bool> stop{false};
    auto ticker = [&] {
        Bytes out(WG_BUFFER_SIZE);
        while (!stop) {
            wg_tick(pair.a.handle(), out.data(), uint32_t(out.size()));
            wg_tunnel_stats(pair.a.handle());
            wg_tick(pair.b.handle(), out.data(), uint32_t(out.size()));
            wg_tunnel_stats(pair.b.handle());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    {
        std::thread housekeeping(ticker);
        std::thread s1(batchSealer, 1), s2(batchSealer, 2), s3(singleSealer);
        s1.join();
        s2.join();
        s3.join();
        stop = true;
        housekeeping.join();
    }
    // 2 × 40 × 32 + 1000 = 3560 datagrams.
    const std::size_t total = 2 * batchesPerThread * batch + singles;
    ASSERT_EQ(sealed.size(), total);
    // The 8 counter bytes as one number: a set of byte vectors makes GCC 12 at -O3 report a false
    // -Wstringop-overread.
    std::set<std::uint64_t> counters;
    for (const Bytes& d : sealed) {
        std::uint64_t counter = 0;
        // The counter sits at offset 8, after the 4-byte type and the 4-byte receiver index of a
        // transport message.
        std::memcpy(&counter, d.data() + 8, sizeof counter);
        counters.insert(counter);
    }
    // Only 3560 distinct counters fill the set to `total`; any shared counter makes it smaller.
    EXPECT_EQ(counters.size(), total) << "a counter was used twice";

    // Every datagram reaches B three times, from three threads in three orders.
    std::atomic<std::size_t> accepted{0};
    // Every opener works on its own copy, in forward or reverse order, in chunks of 32: 3560
    // datagrams give 111 full chunks and a last one of 8.
    auto batchOpener = [&](bool reversed) {
        std::vector<Bytes> order = sealed;
        if (reversed) {
            std::reverse(order.begin(), order.end());
        }
        std::vector<Bytes> out(batch, Bytes(400));
        for (std::size_t first = 0; first < order.size(); first += batch) {
            const std::size_t n = std::min(batch, order.size() - first);
            std::vector<wg_batch_item> items(n);
            for (std::size_t i = 0; i < n; ++i) {
                items[i] = {order[first + i].data(),
                            uint32_t(order[first + i].size()),
                            out[i].data(),
                            uint32_t(out[i].size()),
                            {}};
            }
            wg_decapsulate_batch(pair.b.handle(), items.data(), uint32_t(n));
            for (const wg_batch_item& item : items) {
                // The comparison adds 1 per datagram opened as IPv4.
                accepted += item.result.op == WRITE_TO_TUNNEL_IPV4;
            }
        }
    };
    auto singleOpener = [&] {
        Bytes out(WG_BUFFER_SIZE);
        for (const Bytes& d : sealed) {
            accepted +=
                wg_decapsulate(pair.b.handle(), d.data(), uint32_t(d.size()), out.data(), uint32_t(out.size())).op ==
                WRITE_TO_TUNNEL_IPV4;
        }
    };
    // Each datagram reaches B three times, yet the expected total is 3560, not 10680: the two
    // copies that arrive after one thread has accepted a datagram must be refused.
    std::thread o1(batchOpener, false), o2(batchOpener, true), o3(singleOpener);
    o1.join();
    o2.join();
    o3.join();
    EXPECT_EQ(accepted.load(), total);
    // Opening in three different orders must still leave the loss estimate at zero.
    EXPECT_EQ(wg_tunnel_stats(pair.b.handle()).estimated_loss, 0.0f);
}

} // namespace
