#include "Driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

Driver::Driver(wg_tunnel* tunnel, int tunFd, int udpFd)
    : tunnel_(tunnel), tunFd_(tunFd), udpFd_(udpFd), timer_(&Driver::timerLoop, this), udp_(&Driver::udpLoop, this),
      tun_(&Driver::tunLoop, this) {}

Driver::~Driver() {
    stop_ = true;
    for (std::thread* t : {&tun_, &udp_, &timer_}) {
        t->join();
    }
    close(tunFd_);
    close(udpFd_);
}

void Driver::act(wireguard_result result, const uint8_t* buffer) {
    // Send and write errors are ignored as the service ignores them: the peer may be restarting.
    if (result.op == WRITE_TO_NETWORK) {
        (void)!send(udpFd_, buffer, result.size, 0);
    } else if (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6) {
        (void)!write(tunFd_, buffer, result.size);
    }
}

void Driver::timerLoop() {
    Bytes out(WG_BUFFER_SIZE);
    act(wg_force_handshake(tunnel_, out.data(), uint32_t(out.size())), out.data());
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        act(wg_tick(tunnel_, out.data(), uint32_t(out.size())), out.data());
    }
}

void Driver::udpLoop() {
    Bytes in(WG_BUFFER_SIZE);
    Bytes out(WG_BUFFER_SIZE);
    while (!stop_) {
        pollfd p{udpFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t size = recv(udpFd_, in.data(), in.size(), 0);
        if (size <= 0) {
            continue;
        }
        if (size > 32 && in[0] == 4 && intercept_.exchange(false)) {
            std::lock_guard lock(interceptedMutex_);
            intercepted_ = Bytes(in.begin(), in.begin() + size);
            continue;
        }
        const wireguard_result result =
            wg_decapsulate(tunnel_, in.data(), uint32_t(size), out.data(), uint32_t(out.size()));
        if (in[0] == 1 && result.op == WRITE_TO_NETWORK && result.size == 92) {
            ++initiationsAnswered_;
        }
        act(result, out.data());
    }
}

void Driver::tunLoop() {
    Bytes in(WG_BUFFER_SIZE);
    Bytes out(WG_BUFFER_SIZE);
    while (!stop_) {
        pollfd p{tunFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t size = read(tunFd_, in.data(), in.size());
        if (size <= 0) {
            continue;
        }
        act(wg_encapsulate(tunnel_, in.data(), uint32_t(size), out.data(), uint32_t(out.size())), out.data());
    }
}

void Driver::interceptNextData() {
    {
        std::lock_guard lock(interceptedMutex_);
        intercepted_.reset();
    }
    intercept_ = true;
}

std::optional<Driver::Bytes> Driver::intercepted(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(interceptedMutex_);
            if (intercepted_) {
                return intercepted_;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}
