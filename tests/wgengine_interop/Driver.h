#pragma once

#include "wgengine/wgengine.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Moves packets between a TUN device, the engine and a UDP socket connected to the peer, the way the service
// does: an adapter reader, a socket reader and a 100 ms timer thread that first forces a handshake. The readers
// hand the engine one packet a call, or whatever is waiting (up to a socket batch) to the batch calls.
class Driver {
public:
    using Bytes = std::vector<uint8_t>;
    enum class Calls { Single, Batch };

    // Takes ownership of both descriptors.
    Driver(wg_tunnel* tunnel, int tunFd, int udpFd, Calls calls);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Handshake initiations from the peer that the engine answered.
    int initiationsAnswered() const { return initiationsAnswered_; }
    // The next transport datagram carrying data is kept back, undecapsulated, for the test.
    void interceptNextData();
    std::optional<Bytes> intercepted(int timeoutMs);
    // The next `count` sealed datagrams carrying data are not sent, as when the send fails.
    void failNextSends(int count) { failing_ = count; }
    // The next `count` sealed datagrams carrying data are kept until releaseHeld() sends them.
    void holdNextSends(int count) { holding_ = count; }
    // How many are held; sends them all.
    std::size_t held();
    void releaseHeld();

private:
    void timerLoop();
    void udpLoop();
    void tunLoop();
    void act(wireguard_result result, const uint8_t* buffer);
    // Sends one sealed datagram, unless the test wants it failed or held.
    void sendDatagram(const uint8_t* data, std::size_t size);
    // Whatever the socket has (up to a batch) through wg_decapsulate_batch.
    void receiveBatch();
    // Whatever the adapter has (up to a batch) through wg_encapsulate_batch.
    void readBatch();

    wg_tunnel* tunnel_;
    int tunFd_;
    int udpFd_;
    const Calls calls_;
    std::atomic<bool> stop_{false};
    std::atomic<int> initiationsAnswered_{0};
    std::atomic<bool> intercept_{false};
    std::mutex interceptedMutex_;
    std::optional<Bytes> intercepted_;
    std::atomic<int> failing_{0};
    std::atomic<int> holding_{0};
    std::mutex heldMutex_;
    std::vector<Bytes> held_;
    std::thread timer_;
    std::thread udp_;
    std::thread tun_;
};
