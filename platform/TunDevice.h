#pragma once

#include "platform/PacketOffload.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One layer-3 virtual interface backed by /dev/net/tun (IFF_TUN | IFF_NO_PI, non-blocking, not persistent): the
// interface exists exactly as long as the object holds its descriptor, and closing it removes the link together
// with its addresses and routes.
// With offloads (IFF_VNET_HDR, checksum and TCP/UDP segmentation) every packet travels with a PacketOffload:
// reads may return a super-packet of up to 64 KB whose checksum is still partial, and writes may carry one.
class TunDevice {
public:
    // Creates the interface `name`; on failure valid() is false and the last error is set. With `offloads` the
    // kernel is asked for them once; where it refuses, the interface is made without and offloadRefusal() says
    // what was refused.
    explicit TunDevice(const std::string& name, bool offloads = false);
    TunDevice() = default;
    ~TunDevice();
    TunDevice(TunDevice&& other) noexcept;
    TunDevice& operator=(TunDevice&& other) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Readable (poll) while packets are waiting.
    int fd() const { return m_fd; }
    int ifIndex() const { return m_ifIndex; }
    const std::string& name() const { return m_name; }

    bool offloads() const { return m_offloads; }
    const std::string& offloadRefusal() const { return m_offloadRefusal; }

    // Copies the next waiting packet: its length, 0 when none is waiting, -1 on failure (last error set).
    // `offload` describes it (all clear without offloads).
    long read(uint8_t* buffer, std::size_t capacity, PacketOffload& offload);
    long read(uint8_t* buffer, std::size_t capacity);

    // Only Failed is about the interface itself; in every other case one packet is lost, as the network loses one.
    enum class WriteResult {
        Written,
        QueueFull, // the system has no room for it now (queue or memory); the packet is dropped
        Rejected,  // the system refuses this packet (empty, not IP, a header it does not take, any error not about
                   // the interface); the packet is dropped, last error set
        Down,      // the interface is down; the packet is dropped
        Failed,    // the interface is gone (deleted under the descriptor) or the descriptor is unusable; last error set
    };
    // `offload` is honoured only on an interface with offloads.
    WriteResult write(const uint8_t* packet, std::size_t length, const PacketOffload& offload = {});
    // One packet given in `count` pieces (at most maxWriteParts), written with one call.
    WriteResult write(const PacketPart* parts, std::size_t count, const PacketOffload& offload = {});
    static constexpr std::size_t maxWriteParts = TcpCoalescer::maxSegments + 1;

    void close();

private:
    int m_fd = -1;
    int m_ifIndex = 0;
    std::string m_name;
    bool m_offloads = false;
    std::string m_offloadRefusal;
};

// True when /dev/net/tun can be opened; otherwise false with the last error set.
bool canOpenTunDevice();

// The indexes of the interfaces named `name` that TunDevice objects of this process created (not those it only
// joined, a persistent interface made by someone else) and that still exist: some other process holds them open.
std::vector<int> createdInterfaces(const std::string& name);

// The version of the kernel's tun driver as (major << 16) | minor, 0 when unknown.
uint32_t tunDriverVersion(const std::string& ifName);

} // namespace platform
