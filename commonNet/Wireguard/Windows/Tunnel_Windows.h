#pragma once

#include "platform/TunDevice.h"

#include <QUuid>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// The interface GUID in its braced upper-case text form, as the interface's registry key names it.
std::string interfaceGuidText(const QUuid& guid);

// One virtual adapter "TavroWinTun" with the tunnel's IPv4 address and MTU 1420. The adapter exists exactly as
// long as the object: closing it removes the link, its address and its routes.
class Tunnel {
public:
    static constexpr const char* adapterName = "TavroWinTun";
    static constexpr uint32_t mtu = 1420;

    // Throws tavro::Exception; a partly built adapter is closed again. With `offloads` the adapter moves
    // super-packets (see platform::TunDevice) where the system allows it, else single packets.
    Tunnel(uint32_t ipv4, int prefix, bool offloads = false);

    // Removes the TCP/IP interface keys of adapters that no longer exist (no interface carries the key's GUID): a
    // process that ended without tear-down leaves its adapter's key behind, and nothing would use it again. Called
    // once at the service's start; failures are logged. The number of keys removed.
    static int removeStaleInterfaceKeys();
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Copies the next waiting packet into the buffer: its length, 0 when none is waiting; none (the error logged)
    // when the adapter can no longer be read, as when someone deleted it under the tunnel.
    std::optional<uint64_t> readData(uint8_t* buffer, uint64_t capacity);
    std::optional<uint64_t> readData(uint8_t* buffer, uint64_t capacity, platform::PacketOffload& offload);
    // Queues one packet for the system; drops and counts it when the system has no room, the adapter is down or
    // the system refuses that packet. False (the error logged) only when the adapter itself can no longer be
    // written, as when it was deleted: nothing a packet carries ends the tunnel.
    bool writeData(const uint8_t* packet, uint64_t length, const platform::PacketOffload& offload = {});
    // The same for one packet given in pieces.
    bool writeData(const platform::PacketPart* parts, std::size_t count, const platform::PacketOffload& offload);

    bool offloads() const { return m_adapter.offloads(); }
    // Packets the system did not take (a super-packet counts its segments).
    uint64_t droppedPackets() const { return m_dropped.load(std::memory_order_relaxed); }

    // Readable while packets are waiting (the read-wait event).
    int readWaitEvent() const { return m_readWaitEvent; }
    // The interface index, which identifies the interface as the LUID does.
    int luid() const { return m_luid; }
    const QUuid& guid() const { return m_guid; }
    uint32_t ipv4() const { return m_ipv4; }
    // The prefix length of the tunnel's own network.
    int prefix() const { return m_prefix; }

private:
    platform::TunDevice m_adapter;
    std::atomic<uint64_t> m_dropped{0};
    int m_readWaitEvent = -1;
    int m_luid = 0;
    QUuid m_guid;
    uint32_t m_ipv4 = 0;
    int m_prefix = 0;
};
