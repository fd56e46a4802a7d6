// Super-packets from the adapter cut into segments, and runs of packets merged for the adapter. Besides the
// sanitizers: every segment's IPv4 header and transport checksums verify, its payload is the super-packet's at its
// offset, and its header is the super-packet's but for lengths, checksums, the IPv4 id (id + index), the
// sequence number (base + offset) and the flags (FIN and PSH only on the last, CWR only on the first). Whatever is
// merged (the disturbances keep or break the checksums), a packet written alone is unchanged, and a merged write
// cut again at its segment size gives back exactly the packets it took, headers included.
#include "FuzzInput.h"
#include "ReferenceChecksum.h"
#include "platform/NetworkOrder.h"
#include "platform/PacketOffload.h"

#include <cstring>
#include <vector>

using platform::load16;
using platform::load32;
using platform::PacketOffload;
using platform::store16;
using platform::store32;

namespace {

using fuzzref::folded;
using fuzzref::sum16;

std::size_t ipHeaderOf(const uint8_t* p) {
    return p[0] >> 4 == 4 ? static_cast<std::size_t>(p[0] & 0x0f) * 4 : 40;
}

bool ipv4HeaderRight(const uint8_t* p) {
    return p[0] >> 4 != 4 || folded(sum16(p, ipHeaderOf(p))) == 0xffff;
}

// The transport checksum of a whole TCP or UDP packet verifies.
bool transportRight(const uint8_t* p, std::size_t length) {
    const bool v4 = p[0] >> 4 == 4;
    const std::size_t header = ipHeaderOf(p);
    const std::size_t transport = length - header;
    uint32_t sum = v4 ? sum16(p + 12, 8) : sum16(p + 8, 32);
    sum += v4 ? p[9] : p[6];
    sum += static_cast<uint32_t>(transport >> 16) + static_cast<uint32_t>(transport & 0xffff);
    return folded(sum16(p + header, transport, sum)) == 0xffff;
}

std::size_t tcpHeadersOf(const uint8_t* p) {
    return ipHeaderOf(p) + static_cast<std::size_t>(p[ipHeaderOf(p) + 12] >> 4) * 4;
}

constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpPsh = 0x08;
constexpr uint8_t tcpCwr = 0x80;

// The headers (IP header of `ip` bytes, `headers` in all) are alike but for lengths and checksums, which the
// caller checks on its own.
bool sameHeaders(const uint8_t* a, const uint8_t* b, std::size_t ip, std::size_t headers, bool tcp) {
    const bool v4 = a[0] >> 4 == 4;
    for (std::size_t i = 0; i < headers; ++i) {
        const bool length = v4 ? (i == 2 || i == 3) : (i == 4 || i == 5);
        const bool ipChecksum = v4 && (i == 10 || i == 11);
        const bool transportLength = !tcp && (i == ip + 4 || i == ip + 5);
        const bool transportChecksum = tcp ? (i == ip + 16 || i == ip + 17) : (i == ip + 6 || i == ip + 7);
        if (!length && !ipChecksum && !transportLength && !transportChecksum && a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Makes the IPv4 header and TCP checksums of an IPv4 packet right again after a disturbance, as far as its
// header lengths allow: a disturbed field then reaches the merging rules themselves.
void fixChecksums(std::vector<uint8_t>& p) {
    const std::size_t ip = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (p[0] >> 4 != 4 || ip < 20 || ip + 20 > p.size()) {
        return;
    }
    store16(p.data() + 10, 0);
    store16(p.data() + 10, static_cast<uint16_t>(~folded(sum16(p.data(), ip))));
    const std::size_t transport = p.size() - ip;
    store16(p.data() + ip + 16, 0);
    uint32_t sum = sum16(p.data() + 12, 8) + p[9] + static_cast<uint32_t>(transport);
    store16(p.data() + ip + 16, static_cast<uint16_t>(~folded(sum16(p.data() + ip, transport, sum))));
}

void split(FuzzInput& in) {
    PacketOffload offload;
    const uint8_t kind = in.byte();
    offload.segmentation = static_cast<PacketOffload::Segmentation>(kind % 4);
    offload.segmentSize = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    const std::string bytes = in.rest();
    std::vector<uint8_t> packet(bytes.begin(), bytes.end());
    // Most inputs get a plausible start so that the cutting itself is reached.
    if ((kind & 0x80) == 0 && packet.size() >= 40) {
        const bool v6 = offload.segmentation == PacketOffload::Segmentation::Tcp6 || (kind & 0x40);
        packet[0] = static_cast<uint8_t>(v6 ? 0x60 : 0x40 | (5 + (packet[0] & 3)));
        const uint8_t protocol = offload.segmentation == PacketOffload::Segmentation::Udp ? 17 : 6;
        (v6 ? packet[6] : packet[9]) = protocol;
        if (!v6) {
            packet[6] &= 0x40;
            packet[7] = 0;
        }
    }
    platform::SegmentSplitter splitter;
    if (!splitter.reset(packet.data(), packet.size(), offload)) {
        return;
    }
    const bool tcp = offload.segmentation != PacketOffload::Segmentation::Udp;
    const bool v4 = packet[0] >> 4 == 4;
    const std::size_t ip = ipHeaderOf(packet.data());
    const std::size_t headers = tcp ? tcpHeadersOf(packet.data()) : ip + 8;
    const std::size_t segment = std::min<std::size_t>(offload.segmentSize, packet.size() - headers);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> out(splitter.maxSegmentLength());
    for (std::size_t i = 0; i < splitter.count(); ++i) {
        const std::size_t length = splitter.write(i, out.data());
        FUZZ_CHECK(length <= out.size() && length >= headers);
        FUZZ_CHECK(ipv4HeaderRight(out.data()));
        FUZZ_CHECK(transportRight(out.data(), length));
        const bool last = i + 1 == splitter.count();
        // What each segment's header says of its place in the super-packet.
        std::vector<uint8_t> expected(packet.begin(), packet.begin() + static_cast<long>(headers));
        if (v4) {
            FUZZ_CHECK(load16(out.data() + 2) == length);
            store16(expected.data() + 4, static_cast<uint16_t>(load16(packet.data() + 4) + i));
        } else {
            FUZZ_CHECK(load16(out.data() + 4) == length - 40);
        }
        if (tcp) {
            store32(expected.data() + ip + 4, static_cast<uint32_t>(load32(packet.data() + ip + 4) + i * segment));
            expected[ip + 13] &= static_cast<uint8_t>(last ? 0xff : ~(tcpFin | tcpPsh));
            expected[ip + 13] &= static_cast<uint8_t>(i == 0 ? 0xff : ~tcpCwr);
        } else {
            FUZZ_CHECK(load16(out.data() + ip + 4) == length - ip);
        }
        FUZZ_CHECK(sameHeaders(out.data(), expected.data(), ip, headers, tcp));
        stream.insert(stream.end(), out.begin() + static_cast<long>(headers), out.begin() + static_cast<long>(length));
    }
    FUZZ_CHECK(stream.size() == packet.size() - headers);
    FUZZ_CHECK(std::equal(stream.begin(), stream.end(), packet.begin() + static_cast<long>(headers)));
}

// Consecutive segments of one connection (a super-packet cut apart), disturbed here and there, then merged.
void merge(FuzzInput& in) {
    const std::size_t count = 1 + in.byte() % 12;
    const uint16_t segment = static_cast<uint16_t>(1 + (in.byte() << 8 | in.byte()) % 1500);
    const std::string header = in.take(40);
    const std::string payload = in.piece(count * segment);
    std::vector<uint8_t> super(header.begin(), header.end());
    super.resize(40, 0);
    super[0] = 0x45;
    super[2] = static_cast<uint8_t>((40 + payload.size()) >> 8);
    super[3] = static_cast<uint8_t>(40 + payload.size());
    super[6] &= 0x40;
    super[7] = 0;
    super[9] = 6;
    super[32] = 0x50;
    super[33] = in.byte() & 1 ? 0x18 : 0x10;
    super.insert(super.end(), payload.begin(), payload.end());
    PacketOffload offload;
    offload.segmentation = PacketOffload::Segmentation::Tcp4;
    offload.segmentSize = segment;
    platform::SegmentSplitter splitter;
    if (!splitter.reset(super.data(), super.size(), offload)) {
        return;
    }
    std::vector<std::vector<uint8_t>> packets;
    for (std::size_t i = 0; i < splitter.count(); ++i) {
        std::vector<uint8_t> p(splitter.maxSegmentLength());
        p.resize(splitter.write(i, p.data()));
        packets.push_back(std::move(p));
    }
    // Disturbances: a byte of a chosen packet changed (a header field, a flag, a checksum, the payload), and with
    // the chooser's high bit the checksums made right again.
    while (!in.empty() && !packets.empty()) {
        const uint8_t which = in.byte();
        std::vector<uint8_t>& p = packets[(which & 0x7f) % packets.size()];
        p[(static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % p.size()] ^= static_cast<uint8_t>(in.byte() | 1);
        if (which & 0x80) {
            fixChecksums(p);
        }
    }
    std::vector<const uint8_t*> pointers;
    std::vector<std::size_t> lengths;
    for (const auto& p : packets) {
        pointers.push_back(p.data());
        lengths.push_back(p.size());
    }
    std::size_t next = 0;
    platform::writeCoalesced(
        pointers.data(), lengths.data(), packets.size(),
        [&](const platform::PacketPart* parts, std::size_t count, const PacketOffload& how) {
            FUZZ_CHECK(count >= 1);
            std::vector<uint8_t> joined;
            for (std::size_t i = 0; i < count; ++i) {
                joined.insert(joined.end(), parts[i].data, parts[i].data + parts[i].size);
            }
            const uint8_t* written = joined.data();
            const std::size_t length = joined.size();
            FUZZ_CHECK(next < packets.size());
            if (how.segmentation == PacketOffload::Segmentation::None) {
                FUZZ_CHECK(length == packets[next].size());
                FUZZ_CHECK(std::memcmp(written, packets[next].data(), length) == 0);
                ++next;
                return true;
            }
            FUZZ_CHECK(how.segmentation == PacketOffload::Segmentation::Tcp4 && how.needsChecksum);
            const std::size_t headers = tcpHeadersOf(written);
            FUZZ_CHECK(how.headerLength == headers && how.checksumStart == 20 && how.checksumOffset == 16);
            // The merged payload is that of two or more consecutive packets.
            const std::size_t first = next;
            std::size_t at = headers;
            std::size_t merged = 0;
            while (at < length) {
                FUZZ_CHECK(next < packets.size());
                const std::vector<uint8_t>& p = packets[next++];
                const std::size_t part = p.size() - headers;
                FUZZ_CHECK(merged == 0 || part <= how.segmentSize);
                FUZZ_CHECK(at + part <= length && std::memcmp(written + at, p.data() + headers, part) == 0);
                at += part;
                ++merged;
            }
            FUZZ_CHECK(merged >= 2);
            std::vector<uint8_t> complete(written, written + length);
            FUZZ_CHECK(platform::completeChecksum(complete.data(), length, how.checksumStart, how.checksumOffset));
            FUZZ_CHECK(ipv4HeaderRight(complete.data()));
            FUZZ_CHECK(transportRight(complete.data(), length));
            // Cut again at its segment size, the write gives back the packets it took: only packets that verify,
            // in sequence with consecutive ids, alike in all else, may have been merged.
            PacketOffload again;
            again.segmentation = PacketOffload::Segmentation::Tcp4;
            again.segmentSize = how.segmentSize;
            platform::SegmentSplitter splitter;
            FUZZ_CHECK(splitter.reset(complete.data(), length, again) && splitter.count() == merged);
            std::vector<uint8_t> out(splitter.maxSegmentLength());
            for (std::size_t k = 0; k < merged; ++k) {
                const std::vector<uint8_t>& p = packets[first + k];
                FUZZ_CHECK(ipv4HeaderRight(p.data()) && transportRight(p.data(), p.size()));
                const std::size_t cut = splitter.write(k, out.data());
                FUZZ_CHECK(cut == p.size() && load16(p.data() + 2) == p.size());
                FUZZ_CHECK(sameHeaders(out.data(), p.data(), 20, headers, true));
                FUZZ_CHECK(std::memcmp(out.data() + headers, p.data() + headers, cut - headers) == 0);
            }
            return true;
        });
    FUZZ_CHECK(next == packets.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    if (in.byte() & 1) {
        merge(in);
    } else {
        split(in);
    }
    return 0;
}
