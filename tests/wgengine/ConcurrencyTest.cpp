#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace wgtest;

// The service's pattern on one instance: an adapter reader encapsulating, a socket reader decapsulating, a
// timer thread ticking and the event loop reading statistics, all at once; here on both ends of a tunnel.
TEST(WgConcurrency, EncapsulateDecapsulateTickAndStatsAtOnce) {
    EnginePair pair(1, 1);
    wg_tunnel_set_clock(pair.a.handle(), nullptr, nullptr);
    wg_tunnel_set_clock(pair.b.handle(), nullptr, nullptr);
    pair.handshake();

    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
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
                ++delivered;
            }
        }
    };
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
    stop = true;
    t3.join();
    t4.join();
    EXPECT_EQ(delivered.load(), 6000);
}

} // namespace
