// Super-packets from the adapter cut into segments, and runs of packets merged for the adapter. Besides the
// sanitizers: every segment's IPv4 header and transport checksums verify and the segments' payloads put together
// are the super-packet's; whatever is merged, the writes carry the same packets' payloads in the same order,
// a packet written alone is unchanged, and a merged one's checksums verify once its partial sum is completed.
#include "FuzzInput.h"
#include "ReferenceChecksum.h"
#include "platform/PacketOffload.h"

#include <cstring>
#include <vector>

using platform::PacketOffload;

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
    const std::size_t headers = tcp ? tcpHeadersOf(packet.data()) : ipHeaderOf(packet.data()) + 8;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> out(splitter.maxSegmentLength());
    for (std::size_t i = 0; i < splitter.count(); ++i) {
        const std::size_t length = splitter.write(i, out.data());
        FUZZ_CHECK(length <= out.size() && length >= headers);
        FUZZ_CHECK(ipv4HeaderRight(out.data()));
        FUZZ_CHECK(transportRight(out.data(), length));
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
    // Disturbances: a byte of a chosen packet changed (a header field, a flag, a checksum, the payload).
    while (!in.empty() && !packets.empty()) {
        std::vector<uint8_t>& p = packets[in.byte() % packets.size()];
        p[(static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % p.size()] ^= static_cast<uint8_t>(in.byte() | 1);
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
