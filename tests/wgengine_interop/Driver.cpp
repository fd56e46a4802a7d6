/*
 * Connects a tunnel handle to a TUN descriptor and a UDP socket using three threads that run from
 * construction to destruction. A timer thread forces one handshake and then ticks every 100 ms, a
 * UDP thread decapsulates received datagrams, and a TUN thread encapsulates read packets. All
 * three route results through act(), which sends datagrams and writes packets to the adapter.
 * Tests steer traffic through shared state: failing_ and holding_ drop or hold outgoing data
 * datagrams, the intercept flag captures the next incoming one before the engine sees it, and
 * initiationsAnswered_ counts responses. Calls picks single calls or batch calls.
 */
#include "Driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// Datagrams or packets per batch call, as many as the service's workers move per socket call.
constexpr int batchSize = 32;

// Type 4 is a transport datagram, and requiring more than 32 bytes leaves out keep-alives, which
// carry no packet.
bool carriesData(const uint8_t* datagram, std::size_t size) {
    return size > 32 && datagram[0] == 4;
}

// Takes one from a positive count; false when there was none.
bool takeOne(std::atomic<int>& count) {
    // On failure, compare_exchange_weak reloads left, so the loop ends either with a successful
    // decrement from a positive value or when left reaches 0.
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

} // namespace

// The adapter is made non-blocking before the threads start, so the TUN reader never sees a
// blocking descriptor.
Driver::Driver(wg_tunnel* tunnel, int tunFd, int udpFd, Calls calls)
    : tunnel_(tunnel), tunFd_(tunFd), udpFd_(udpFd), calls_(calls) {
    // The adapter reader takes what is waiting without blocking once poll said there is something.
    fcntl(tunFd_, F_SETFL, fcntl(tunFd_, F_GETFL) | O_NONBLOCK);
    timer_ = std::thread(&Driver::timerLoop, this);
    udp_ = std::thread(&Driver::udpLoop, this);
    tun_ = std::thread(&Driver::tunLoop, this);
}

// Each loop checks stop_ at least every 100 ms. The descriptors are closed only after every thread
// has joined, so no thread reads from a closed descriptor.
Driver::~Driver() {
    stop_ = true;
    for (std::thread* t : {&tun_, &udp_, &timer_}) {
        t->join();
    }
    close(tunFd_);
    close(udpFd_);
}

// failing_ is checked first, so a dropped datagram does not also use up one of holding_'s count.
// Only data datagrams are affected; handshakes and keep-alives always go out.
void Driver::sendDatagram(const uint8_t* data, std::size_t size) {
    if (carriesData(data, size)) {
        if (takeOne(failing_)) {
            return;
        }
        if (takeOne(holding_)) {
            std::lock_guard lock(heldMutex_);
            held_.emplace_back(data, data + size);
            return;
        }
    }
    // Send errors are ignored as the service ignores them: the peer may be restarting.
    (void)!send(udpFd_, data, size, 0);
}

std::size_t Driver::held() {
    std::lock_guard lock(heldMutex_);
    return held_.size();
}

// The held datagrams go out in the order they were held, under the same lock that sendDatagram
// takes to add to the list.
void Driver::releaseHeld() {
    std::lock_guard lock(heldMutex_);
    for (const Bytes& datagram : held_) {
        (void)!send(udpFd_, datagram.data(), datagram.size(), 0);
    }
    held_.clear();
}

// Any other op, such as done or error, writes nothing.
void Driver::act(wireguard_result result, const uint8_t* buffer) {
    if (result.op == WRITE_TO_NETWORK) {
        sendDatagram(buffer, result.size);
    } else if (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6) {
        (void)!write(tunFd_, buffer, result.size);
    }
}

void Driver::timerLoop() {
    Bytes out(WG_BUFFER_SIZE);
    // One forced handshake starts the tunnel; after that, only ticks drive retransmission and
    // renewal.
    act(wg_force_handshake(tunnel_, out.data(), uint32_t(out.size())), out.data());
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        act(wg_tick(tunnel_, out.data(), uint32_t(out.size())), out.data());
    }
}

void Driver::udpLoop() {
    // Slot i of out is paired with slot i of in, so each result's buffer is known without a
    // lookup.
    std::vector<Bytes> in(batchSize, Bytes(WG_BUFFER_SIZE));
    std::vector<Bytes> out(batchSize, Bytes(WG_BUFFER_SIZE));
    std::vector<wg_batch_item> items;
    mmsghdr messages[batchSize];
    iovec vectors[batchSize];
    while (!stop_) {
        pollfd p{udpFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        // The headers are rebuilt on every pass because recvmmsg writes into them, for example
        // msg_len.
        for (int i = 0; i < batchSize; ++i) {
            vectors[i] = {in[std::size_t(i)].data(), WG_BUFFER_SIZE};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // In single mode only one datagram is taken per call. A return of -1 makes the loop below
        // run zero times.
        const int count = recvmmsg(udpFd_, messages, calls_ == Calls::Batch ? batchSize : 1, MSG_DONTWAIT, nullptr);
        items.clear();
        for (int i = 0; i < count; ++i) {
            const uint8_t* datagram = in[std::size_t(i)].data();
            const uint32_t size = messages[i].msg_len;
            if (size == 0) {
                continue;
            }
            // exchange clears the flag in the same step, so exactly one datagram is captured per
            // request. The engine never sees it, and its counter stays unused.
            if (carriesData(datagram, size) && intercept_.exchange(false)) {
                std::lock_guard lock(interceptedMutex_);
                intercepted_ = Bytes(datagram, datagram + size);
                continue;
            }
            items.push_back({datagram, size, out[std::size_t(i)].data(), WG_BUFFER_SIZE, {}});
        }
        if (calls_ == Calls::Batch) {
            wg_decapsulate_batch(tunnel_, items.data(), uint32_t(items.size()));
        } else {
            for (wg_batch_item& item : items) {
                item.result = wg_decapsulate(tunnel_, item.src, item.src_size, item.dst, item.dst_size);
            }
        }
        for (const wg_batch_item& item : items) {
            // Type 1 is an initiation, and a 92-byte network output is the response to it.
            if (item.src[0] == 1 && item.result.op == WRITE_TO_NETWORK && item.result.size == 92) {
                ++initiationsAnswered_;
            }
            act(item.result, item.dst);
        }
    }
}

void Driver::tunLoop() {
    // In batch mode a packet is read straight to where its datagram's payload goes and sealed there.
    std::vector<Bytes> in(batchSize, Bytes(WG_BUFFER_SIZE));
    std::vector<Bytes> out(batchSize, Bytes(WG_BUFFER_SIZE));
    std::vector<wg_batch_item> items;
    const bool batches = calls_ == Calls::Batch;
    while (!stop_) {
        pollfd p{tunFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        items.clear();
        while (items.size() < (batches ? std::size_t(batchSize) : 1u)) {
            // In batch mode the packet lands at WG_TRANSPORT_OFFSET inside its own output buffer,
            // so it is sealed in place. In single mode it is read into the separate in buffer.
            uint8_t* packet = batches ? out[items.size()].data() + WG_TRANSPORT_OFFSET : in[items.size()].data();
            const ssize_t size = read(tunFd_, packet, WG_BUFFER_SIZE - 64);
            // On a non-blocking descriptor, read fails once the adapter is drained, which ends the
            // batch early.
            if (size <= 0) {
                break;
            }
            items.push_back({packet, uint32_t(size), out[items.size()].data(), WG_BUFFER_SIZE, {}});
        }
        if (batches) {
            wg_encapsulate_batch(tunnel_, items.data(), uint32_t(items.size()));
        } else {
            for (wg_batch_item& item : items) {
                item.result = wg_encapsulate(tunnel_, item.src, item.src_size, item.dst, item.dst_size);
            }
        }
        for (const wg_batch_item& item : items) {
            act(item.result, item.dst);
        }
    }
}

// The old capture is cleared before the flag is set. If the order were reversed, the UDP thread
// could capture a datagram that this reset would then erase.
void Driver::interceptNextData() {
    {
        std::lock_guard lock(interceptedMutex_);
        intercepted_.reset();
    }
    intercept_ = true;
}

// Checks every 20 ms until the deadline and returns a copy of the capture, which stays in place
// for later calls.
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
