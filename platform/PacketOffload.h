#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

// Splitting and merging of the large packets that an adapter with segmentation offloads hands over and takes:
// plain byte work, no system call, so that it can be tested and fuzzed on its own.
namespace platform {

// What travels beside one packet on an adapter with offloads.
struct PacketOffload {
    enum class Segmentation : uint8_t { None, Tcp4, Tcp6, Udp };
    Segmentation segmentation = Segmentation::None;
    // The transport checksum is only partly computed: the pseudo-header's sum stands at checksumStart +
    // checksumOffset and the rest of the packet from checksumStart on is still to be added.
    bool needsChecksum = false;
    uint16_t headerLength = 0; // IP and transport headers of a super-packet
    uint16_t segmentSize = 0;  // payload bytes of every segment but the last
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;
};

// Test-only: adapters and sockets made or set up while set ask for no offloads, as on a kernel that refuses
// them.
void setOffloadsForcedOff(bool forcedOff);
bool offloadsForcedOff();

// Completes a partial checksum as the adapter would have: false, the packet untouched, when the place lies
// outside the packet.
bool completeChecksum(uint8_t* packet, std::size_t length, uint16_t checksumStart, uint16_t checksumOffset);

// Cuts a TCP or UDP super-packet into the packets it stands for: each segment carries its own lengths, IPv4
// id, sequence number and flags (FIN and PSH only on the last, CWR only on the first) and complete IPv4 and
// transport checksums. The super-packet must stay in place while segments are written.
class SegmentSplitter {
public:
    // False when the packet and its description do not fit together; nothing can be written then.
    bool reset(const uint8_t* packet, std::size_t length, const PacketOffload& offload);
    std::size_t count() const { return m_count; }
    // The largest segment, which is what each output buffer must hold.
    std::size_t maxSegmentLength() const { return m_headers + m_segmentSize; }
    // Writes segment `index` (below count()) to `out`; its length.
    std::size_t write(std::size_t index, uint8_t* out) const;

private:
    const uint8_t* m_packet = nullptr;
    std::size_t m_length = 0;
    std::size_t m_ipHeader = 0;
    std::size_t m_headers = 0;
    std::size_t m_segmentSize = 0;
    std::size_t m_count = 0;
    bool m_ipv4 = false;
    bool m_tcp = false;
};

// A piece of a packet that is written from several places, the pieces in order.
struct PacketPart {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Merges consecutive IPv4 TCP segments of one connection into one super-packet, under the rules the receiving
// stack's own coalescing keeps: same addresses, ports, IP and TCP headers and options, consecutive IPv4 ids and
// sequence numbers, plain ACKs with PSH at most on the last, equal payload sizes but a shorter last, no IP
// options, fragments, urgent data or ECN marks, and only segments whose checksums verify. Anything else stays
// a packet of its own. The super-packet is not copied together: it is the first segment's headers (kept and
// rewritten here) followed by each segment's payload where it lies, which must stay in place until written.
class TcpCoalescer {
public:
    // Whether the packet could take part in a merge at all.
    static bool mergeable(const uint8_t* packet, std::size_t length);

    // Starts a group with the packet: false when the packet cannot be merged with anything, and it then stays
    // alone.
    bool begin(const uint8_t* packet, std::size_t length);
    // Adds the packet's payload to the group when it may follow: false leaves the group as it was.
    bool append(const uint8_t* packet, std::size_t length);
    bool active() const { return m_active; }
    std::size_t segments() const { return m_segments; }
    // Closes the group: its length; parts() and partCount() give its pieces and `offload` says how to write it
    // (no segmentation when it stayed one packet). The pieces stay valid until the next begin().
    std::size_t finish(PacketOffload& offload);
    const PacketPart* parts() const { return m_parts.data(); }
    std::size_t partCount() const { return m_partCount; }

    // The most segments one group takes.
    static constexpr std::size_t maxSegments = 64;

private:
    // IPv4 header without options and the longest TCP header.
    std::array<uint8_t, 20 + 60> m_header{};
    std::array<PacketPart, maxSegments + 1> m_parts{};
    std::size_t m_partCount = 0;
    std::size_t m_length = 0;
    std::size_t m_headers = 0;
    std::size_t m_segmentSize = 0;
    std::size_t m_segments = 0;
    uint32_t m_nextSequence = 0;
    uint16_t m_lastId = 0;
    bool m_active = false;
    bool m_closed = false;
};

// Writes packets bound for an adapter with offloads in their order: runs of segments that TcpCoalescer accepts
// go as one super-packet given in pieces, everything else alone (one piece). Stops at the first write that
// returns false; false then.
using OffloadWrite = std::function<bool(const PacketPart* parts, std::size_t count, const PacketOffload& offload)>;
bool writeCoalesced(const uint8_t* const* packets, const std::size_t* lengths, std::size_t count,
                    const OffloadWrite& write);

} // namespace platform
