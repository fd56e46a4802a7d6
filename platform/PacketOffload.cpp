/*
 * Computes Internet checksums and converts TCP/UDP traffic between single segments and large
 * offloaded packets. SegmentSplitter cuts one large packet into segments: reset checks the headers
 * and counts the segments, then write(index) copies the headers plus one payload slice and fixes
 * lengths, IDs, sequence numbers, flags and checksums. TcpCoalescer goes the other way: begin
 * takes a first IPv4 TCP segment, append accepts segments continuing the same flow, and finish
 * rewrites the shared header and describes the merge in a PacketOffload. writeCoalesced drives the
 * coalescer over a batch and hands each group or lone packet to a write callback.
 */
#include "platform/PacketOffload.h"

#include "platform/NetworkOrder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

constexpr uint8_t protocolTcp = 6;
constexpr uint8_t protocolUdp = 17;
constexpr std::size_t ipv4MinHeader = 20;
constexpr std::size_t ipv6Header = 40;
constexpr std::size_t tcpMinHeader = 20;
constexpr std::size_t udpHeader = 8;
constexpr std::size_t maxIpLength = 0xffff;
constexpr uint16_t moreFragmentsAndOffset = 0x3fff;
constexpr uint16_t reservedFragmentBit = 0x8000;
constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpPsh = 0x08;
constexpr uint8_t tcpAck = 0x10;
constexpr uint8_t tcpCwr = 0x80;
constexpr uint8_t ecnMask = 0x03;
constexpr uint8_t ecnCongestion = 0x03;

// Adds the carries back until the sum fits in 16 bits; e.g. 0x2fffe becomes 0xfffe+0x2 = 0x10000,
// then 0x0000+0x1 = 0x0001.
uint16_t fold(uint64_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// The sum of the bytes as 16-bit words in the machine's order, unfolded. Every packet byte passes through here
// once more after it was copied, so the bulk goes 64 bytes a step into independent 32-bit lanes.
uint64_t machineWordSum(const uint8_t* data, std::size_t length) {
    uint64_t sum = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xffff);
    while (length >= 64) {
        // A lane takes at most two words of 0xffff a step: 16384 steps stay far below its 32 bits.
        std::size_t steps = std::min<std::size_t>(length / 64, 16384);
        length -= steps * 64;
        __m128i lanes[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (; steps > 0; --steps, data += 64) {
            for (int i = 0; i < 4; ++i) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
                // The low and high 16-bit halves of each 32-bit lane are added separately, so
                // every 16-bit word is summed without losing carries.
                lanes[i] = _mm_add_epi32(lanes[i], _mm_and_si128(v, low));
                lanes[i] = _mm_add_epi32(lanes[i], _mm_srli_epi32(v, 16));
            }
        }
        for (const __m128i& lane : lanes) {
            alignas(16) uint32_t parts[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(parts), lane);
            // The lane totals go into the 64-bit sum before the next block of up to 16384 steps
            // starts again from zero lanes.
            sum += static_cast<uint64_t>(parts[0]) + parts[1] + parts[2] + parts[3];
        }
    }
#endif
    while (length >= 8) {
        uint32_t words[2];
        std::memcpy(words, data, sizeof(words));
        sum += static_cast<uint64_t>(words[0] & 0xffff) + (words[0] >> 16) + (words[1] & 0xffff) + (words[1] >> 16);
        data += 8;
        length -= 8;
    }
    while (length >= 2) {
        uint16_t word = 0;
        std::memcpy(&word, data, sizeof(word));
        sum += word;
        data += 2;
        length -= 2;
    }
    if (length == 1) {
        // An odd final byte is padded with a zero byte after it, as the checksum rule pads, and is
        // then read as a machine word.
        const uint8_t last[2] = {data[0], 0};
        uint16_t word = 0;
        std::memcpy(&word, last, sizeof(word));
        sum += word;
    }
    return sum;
}

// The one's-complement sum of the bytes as big-endian 16-bit words, folded, not inverted. Words are added in
// the machine's order and swapped once at the end (the sum does not depend on the order).
uint16_t onesSum(const uint8_t* data, std::size_t length) {
    uint16_t folded = fold(machineWordSum(data, length));
    const uint16_t probe = 1;
    // On a little-endian machine the folded sum is byte-swapped once, because the one's-complement
    // sum of swapped words is the swapped sum. For example, bytes 12 34 read as 0x3412 and swap
    // back to 0x1234.
    if (*reinterpret_cast<const uint8_t*>(&probe) == 1) {
        folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    }
    return folded;
}

uint16_t add(uint16_t a, uint16_t b) {
    return fold(static_cast<uint32_t>(a) + b);
}

// The pseudo-header's sum for a transport part of `length` bytes behind the IP header at `ip`.
uint16_t pseudoHeaderSum(const uint8_t* ip, bool ipv4, uint8_t protocol, std::size_t length) {
    // The IPv4 pseudo-header adds the source and destination addresses (bytes 12 to 19), the
    // protocol and the transport length. IPv6 adds the 32 address bytes from offset 8 and a 32-bit
    // length split into two words.
    uint64_t sum = protocol;
    if (ipv4) {
        sum += onesSum(ip + 12, 8);
        sum += length;
    } else {
        sum += onesSum(ip + 8, 32);
        sum += length >> 16;
        sum += length & 0xffff;
    }
    return fold(sum);
}

uint16_t ipv4HeaderChecksum(const uint8_t* ip, std::size_t headerLength) {
    return static_cast<uint16_t>(~onesSum(ip, headerLength));
}

// Writes the transport checksum of the packet in `out` (IP header of `ipHeader` bytes, then the transport part).
void setTransportChecksum(uint8_t* out, std::size_t length, std::size_t ipHeader, bool ipv4, bool tcp) {
    uint8_t* field = out + ipHeader + (tcp ? 16 : 6);
    // The field is zeroed before summing so that its old value does not enter the checksum.
    store16(field, 0);
    const uint8_t protocol = tcp ? protocolTcp : protocolUdp;
    const std::size_t transport = length - ipHeader;
    uint16_t checksum = static_cast<uint16_t>(
        ~add(pseudoHeaderSum(out, ipv4, protocol, transport), onesSum(out + ipHeader, transport)));
    if (!tcp && checksum == 0) {
        checksum = 0xffff; // a computed zero travels as all ones in UDP
    }
    store16(field, checksum);
}

bool ipv4HeaderValid(const uint8_t* ip, std::size_t headerLength) {
    // A header with a correct checksum field sums to all ones, because the field holds the
    // complement of the rest.
    return onesSum(ip, headerLength) == 0xffff;
}

bool tcpChecksumValid(const uint8_t* ip, std::size_t length, std::size_t ipHeader) {
    const std::size_t transport = length - ipHeader;
    return add(pseudoHeaderSum(ip, true, protocolTcp, transport), onesSum(ip + ipHeader, transport)) == 0xffff;
}

std::atomic<bool> s_offloadsForcedOff{false};

} // namespace

void setOffloadsForcedOff(bool forcedOff) {
    s_offloadsForcedOff.store(forcedOff);
}

bool offloadsForcedOff() {
    return s_offloadsForcedOff.load();
}

bool completeChecksum(uint8_t* packet, std::size_t length, uint16_t checksumStart, uint16_t checksumOffset) {
    const std::size_t field = static_cast<std::size_t>(checksumStart) + checksumOffset;
    // Both the start and the two-byte field must lie inside the packet; otherwise the call returns
    // false and nothing is written.
    if (checksumStart >= length || field + 2 > length) {
        return false;
    }
    // The field holds the pseudo-header's sum: adding the rest over it gives the whole sum.
    uint16_t checksum = static_cast<uint16_t>(~onesSum(packet + checksumStart, length - checksumStart));
    // Zero is written as 0xffff, which has the same value in one's complement.
    if (checksum == 0) {
        checksum = 0xffff;
    }
    store16(packet + field, checksum);
    return true;
}

bool SegmentSplitter::reset(const uint8_t* packet, std::size_t length, const PacketOffload& offload) {
    m_count = 0;
    // When no segmentation is asked for, or the segment size is zero, there is nothing to split
    // and m_count stays 0.
    if (length < ipv4MinHeader || offload.segmentation == PacketOffload::Segmentation::None ||
        offload.segmentSize == 0) {
        return false;
    }
    const unsigned version = packet[0] >> 4;
    m_ipv4 = version == 4;
    m_tcp = offload.segmentation != PacketOffload::Segmentation::Udp;
    // The requested kind must match the IP version in the first nibble; Udp accepts either
    // version.
    if ((offload.segmentation == PacketOffload::Segmentation::Tcp4 && version != 4) ||
        (offload.segmentation == PacketOffload::Segmentation::Tcp6 && version != 6) || (version != 4 && version != 6)) {
        return false;
    }
    const uint8_t protocol = m_tcp ? protocolTcp : protocolUdp;
    if (m_ipv4) {
        m_ipHeader = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        if (m_ipHeader < ipv4MinHeader || m_ipHeader > length || packet[9] != protocol ||
            (load16(packet + 6) & moreFragmentsAndOffset) != 0) {
            return false;
        }
    } else {
        // Extension headers are not cut through: only a transport header right behind the fixed header.
        m_ipHeader = ipv6Header;
        if (length < ipv6Header || packet[6] != protocol) {
            return false;
        }
    }
    if (m_tcp) {
        if (m_ipHeader + tcpMinHeader > length) {
            return false;
        }
        const std::size_t tcpHeader = static_cast<std::size_t>(packet[m_ipHeader + 12] >> 4) * 4;
        m_headers = m_ipHeader + tcpHeader;
        if (tcpHeader < tcpMinHeader || m_headers > length) {
            return false;
        }
    } else {
        m_headers = m_ipHeader + udpHeader;
        if (m_headers > length) {
            return false;
        }
    }
    const std::size_t payload = length - m_headers;
    m_segmentSize = std::min<std::size_t>(offload.segmentSize, payload);
    const std::size_t largest = m_headers + m_segmentSize;
    // The largest segment must fit the 16-bit length field. IPv4 counts the whole packet in that
    // field, while IPv6 counts only what follows its 40-byte header.
    if (largest > (m_ipv4 ? maxIpLength : maxIpLength + ipv6Header)) {
        return false;
    }
    m_packet = packet;
    m_length = length;
    // Ceiling division; e.g. 3000 payload bytes at 1400 give 3 segments of 1400, 1400 and 200. A
    // packet with headers only still yields one segment.
    m_count = m_segmentSize == 0 ? 1 : (payload + m_segmentSize - 1) / m_segmentSize;
    return true;
}

std::size_t SegmentSplitter::write(std::size_t index, uint8_t* out) const {
    const std::size_t offset = index * m_segmentSize;
    // The last slice gets whatever remains; index must be below m_count so that offset stays
    // inside the payload.
    const std::size_t payload = std::min(m_segmentSize, m_length - m_headers - offset);
    const std::size_t length = m_headers + payload;
    std::memcpy(out, m_packet, m_headers);
    std::memcpy(out + m_headers, m_packet + m_headers + offset, payload);
    if (m_ipv4) {
        store16(out + 2, static_cast<uint16_t>(length));
        // Each segment takes the next IPv4 identification, counting up from the original one and
        // wrapping at 16 bits.
        store16(out + 4, static_cast<uint16_t>(load16(m_packet + 4) + index));
        store16(out + 10, 0);
        store16(out + 10, ipv4HeaderChecksum(out, m_ipHeader));
    } else {
        store16(out + 4, static_cast<uint16_t>(length - ipv6Header));
    }
    uint8_t* transport = out + m_ipHeader;
    if (m_tcp) {
        // The sequence number advances by the payload offset and wraps modulo 2^32, as TCP
        // sequence space does.
        store32(transport + 4, load32(transport + 4) + static_cast<uint32_t>(offset));
        if (index + 1 < m_count) {
            // FIN and PSH are kept only on the last segment and CWR only on the first, so each
            // flag takes effect once on the rebuilt stream.
            transport[13] &= static_cast<uint8_t>(~(tcpFin | tcpPsh));
        }
        if (index > 0) {
            transport[13] &= static_cast<uint8_t>(~tcpCwr);
        }
    } else {
        // UDP's length field covers its 8-byte header plus this slice.
        store16(transport + 4, static_cast<uint16_t>(length - m_ipHeader));
    }
    setTransportChecksum(out, length, m_ipHeader, m_ipv4, m_tcp);
    return length;
}

bool TcpCoalescer::mergeable(const uint8_t* packet, std::size_t length) {
    // Accepts only IPv4 with a bare 20-byte header (first byte 0x45) whose total length equals the
    // buffer, that is not fragmented, carries TCP and is not marked congestion-experienced.
    if (length < ipv4MinHeader + tcpMinHeader || packet[0] != 0x45 || load16(packet + 2) != length ||
        (load16(packet + 6) & (moreFragmentsAndOffset | reservedFragmentBit)) != 0 || packet[9] != protocolTcp ||
        (packet[1] & ecnMask) == ecnCongestion) {
        return false;
    }
    const uint8_t* tcp = packet + ipv4MinHeader;
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    // Only plain acknowledgements with data; the low bits of byte 12 are reserved or accurate-ECN.
    if (tcpHeader < tcpMinHeader || ipv4MinHeader + tcpHeader >= length || (tcp[12] & 0x0f) != 0 ||
        (tcp[13] != tcpAck && tcp[13] != (tcpAck | tcpPsh))) {
        return false;
    }
    // Checksums are checked before merging because the merged packet carries no per-segment
    // checksums.
    return ipv4HeaderValid(packet, ipv4MinHeader) && tcpChecksumValid(packet, length, ipv4MinHeader);
}

bool TcpCoalescer::begin(const uint8_t* packet, std::size_t length) {
    m_active = false;
    if (!mergeable(packet, length)) {
        return false;
    }
    const uint8_t* tcp = packet + ipv4MinHeader;
    m_headers = ipv4MinHeader + static_cast<std::size_t>(tcp[12] >> 4) * 4;
    // The header is copied so that finish can rewrite the length, checksum and flags without
    // touching the caller's packet. The payload parts point into the caller's buffers, which must
    // outlive the group.
    std::memcpy(m_header.data(), packet, m_headers);
    m_parts[0] = {m_header.data(), m_headers};
    m_parts[1] = {packet + m_headers, length - m_headers};
    m_partCount = 2;
    m_active = true;
    m_length = length;
    m_segmentSize = length - m_headers;
    m_segments = 1;
    m_nextSequence = load32(tcp + 4) + static_cast<uint32_t>(m_segmentSize);
    m_lastId = load16(packet + 4);
    // A PSH segment closes its group at once, so nothing can be appended after it.
    m_closed = (tcp[13] & tcpPsh) != 0;
    return true;
}

bool TcpCoalescer::append(const uint8_t* packet, std::size_t length) {
    if (!m_active || m_closed || length <= m_headers || !mergeable(packet, length)) {
        return false;
    }
    const uint8_t* group = m_header.data();
    const uint8_t* tcp = packet + ipv4MinHeader;
    const uint8_t* groupTcp = group + ipv4MinHeader;
    const std::size_t payload = length - m_headers;
    // Same TOS, flags and fragment field, TTL, addresses; the id one more than the last.
    const bool sameIp = packet[1] == group[1] && load16(packet + 6) == load16(group + 6) && packet[8] == group[8] &&
                        std::memcmp(packet + 12, group + 12, 8) == 0 &&
                        load16(packet + 4) == static_cast<uint16_t>(m_lastId + 1);
    // Same ports, acknowledgement, header length, window, urgent pointer and options; the sequence next.
    const bool sameTcp = std::memcmp(tcp, groupTcp, 4) == 0 && load32(tcp + 4) == m_nextSequence &&
                         std::memcmp(tcp + 8, groupTcp + 8, 5) == 0 && std::memcmp(tcp + 14, groupTcp + 14, 2) == 0 &&
                         std::memcmp(tcp + 18, groupTcp + 18, m_headers - ipv4MinHeader - 18) == 0;
    // A segment longer than the first cannot join, and the merged IPv4 length must stay within
    // 65535.
    if (!sameIp || !sameTcp || payload > m_segmentSize || m_length + payload > maxIpLength) {
        return false;
    }
    m_parts[m_partCount++] = {packet + m_headers, payload};
    m_length += payload;
    m_nextSequence += static_cast<uint32_t>(payload);
    ++m_lastId;
    ++m_segments;
    if ((tcp[13] & tcpPsh) != 0) {
        m_header[ipv4MinHeader + 13] |= tcpPsh;
        m_closed = true;
    }
    // A shorter segment is the last that can join, so every segment except the final one has
    // exactly segmentSize bytes of payload.
    if (payload < m_segmentSize || m_segments == maxSegments) {
        m_closed = true;
    }
    return true;
}

std::size_t TcpCoalescer::finish(PacketOffload& offload) {
    offload = PacketOffload{};
    const std::size_t length = m_length;
    // A single segment is left as it is, with no header rewrite and an empty offload, so it goes
    // out byte for byte as the original packet.
    if (m_active && m_segments > 1) {
        uint8_t* group = m_header.data();
        store16(group + 2, static_cast<uint16_t>(length));
        store16(group + 10, 0);
        store16(group + 10, ipv4HeaderChecksum(group, ipv4MinHeader));
        // Left partial, as a sender's stack leaves it: the receiver's stack takes the segments as verified.
        store16(group + ipv4MinHeader + 16, pseudoHeaderSum(group, true, protocolTcp, length - ipv4MinHeader));
        offload.segmentation = PacketOffload::Segmentation::Tcp4;
        offload.needsChecksum = true;
        offload.headerLength = static_cast<uint16_t>(m_headers);
        offload.segmentSize = static_cast<uint16_t>(m_segmentSize);
        offload.checksumStart = ipv4MinHeader;
        offload.checksumOffset = 16;
    }
    m_active = false;
    m_segments = 0;
    // The parts stay in place after finish, so the caller can still read parts() for the write.
    return length;
}

bool writeCoalesced(const uint8_t* const* packets, const std::size_t* lengths, std::size_t count,
                    const OffloadWrite& write) {
    TcpCoalescer coalescer;
    const auto flush = [&] {
        PacketOffload offload;
        coalescer.finish(offload);
        return write(coalescer.parts(), coalescer.partCount(), offload);
    };
    for (std::size_t i = 0; i < count; ++i) {
        // A packet that does not extend the current group closes it: the group is written first,
        // and then the packet may start a new group.
        if (coalescer.active() && coalescer.append(packets[i], lengths[i])) {
            continue;
        }
        if (coalescer.active() && !flush()) {
            return false;
        }
        if (!coalescer.begin(packets[i], lengths[i])) {
            const PacketPart alone{packets[i], lengths[i]};
            // A packet that cannot start a group goes out alone with an empty offload; any failed
            // write stops the batch with false.
            if (!write(&alone, 1, PacketOffload{})) {
                return false;
            }
        }
    }
    // The group still open after the loop is written last.
    return !coalescer.active() || flush();
}

} // namespace platform
