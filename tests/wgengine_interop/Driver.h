#pragma once

#include "wgengine/wgengine.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Moves packets between a TUN device, the engine and a UDP socket connected to the peer, the way the service
// does: an adapter reader, a socket reader and a 100 ms timer thread that first forces a handshake.
class Driver {
public:
    using Bytes = std::vector<uint8_t>;

    // Takes ownership of both descriptors.
    Driver(wg_tunnel* tunnel, int tunFd, int udpFd);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Handshake initiations from the peer that the engine answered.
    int initiationsAnswered() const { return initiationsAnswered_; }
    // The next transport datagram carrying data is kept back, undecapsulated, for the test.
    void interceptNextData();
    std::optional<Bytes> intercepted(int timeoutMs);

private:
    void timerLoop();
    void udpLoop();
    void tunLoop();
    void act(wireguard_result result, const uint8_t* buffer);

    wg_tunnel* tunnel_;
    int tunFd_;
    int udpFd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> initiationsAnswered_{0};
    std::atomic<bool> intercept_{false};
    std::mutex interceptedMutex_;
    std::optional<Bytes> intercepted_;
    std::thread timer_;
    std::thread udp_;
    std::thread tun_;
};
