// Super-packets cut and merged, judged by the kernel: packets go through real adapters with offloads into real
// sockets, and what the sockets receive must be the bytes that were sent.
#include "NetTestSupport.h"
#include "Packets.h"
#include "platform/LastError.h"
#include "platform/PacketOffload.h"
#include "platform/TunDevice.h"
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using platform::PacketOffload;

namespace {

// Bits of the TCP flags byte, at offset 13 of the TCP header.
constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpSyn = 0x02;
constexpr uint8_t tcpPsh = 0x08;
constexpr uint8_t tcpAck = 0x10;
constexpr uint8_t tcpUrg = 0x20;
constexpr uint8_t tcpEce = 0x40;
constexpr uint8_t tcpCwr = 0x80;

// Writes in network byte order: put16(at, 0x1234) stores 0x12 then 0x34. get16 and get32 read the
// same order back.
void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
}
uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(get16(at)) << 16 | get16(at + 2);
}

// Payload bytes depend only on their position in the stream and a seed. A stream put back together
// from segments can then be compared byte for byte, and a byte out of place shows up.
uint8_t pattern(std::size_t at, unsigned seed) {
    return static_cast<uint8_t>((at * 131 + seed * 7 + at / 251) & 0xff);
}

struct TcpFields {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    // ACK by default, as on every segment after the handshake.
    uint8_t flags = tcpAck;
    uint16_t id = 0;
    uint8_t tos = 0;
    uint16_t urgent = 0;
    std::vector<uint8_t> ipOptions;
    std::vector<uint8_t> tcpOptions;
    // IPv6 instead, between these addresses.
    bool ipv6 = false;
    std::array<uint8_t, 16> source6{};
    std::array<uint8_t, 16> destination6{};
};

// A TCP packet with its checksums right.
std::vector<uint8_t> tcpPacket(const TcpFields& f, const std::vector<uint8_t>& payload) {
    // The IPv4 header grows by its options, whose length must be a multiple of 4 because the
    // header length field counts 32-bit words. No IPv6 extension headers are built.
    const std::size_t ipHeader = f.ipv6 ? 40 : 20 + f.ipOptions.size();
    const std::size_t tcpHeader = 20 + f.tcpOptions.size();
    std::vector<uint8_t> p(ipHeader + tcpHeader + payload.size(), 0);
    std::vector<uint8_t> pseudo;
    if (f.ipv6) {
        // IPv6: version 6, payload length without the fixed 40-byte header, next header 6 (TCP),
        // hop limit 64.
        p[0] = 0x60;
        put16(&p[4], static_cast<uint16_t>(p.size() - 40));
        p[6] = 6;
        p[7] = 64;
        std::copy(f.source6.begin(), f.source6.end(), p.begin() + 8);
        std::copy(f.destination6.begin(), f.destination6.end(), p.begin() + 24);
        // The IPv6 pseudo-header holds both addresses, a 32-bit length filled in below, three zero
        // bytes and next header 6.
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        pseudo.insert(pseudo.end(), {0, 0, 0, 0, 0, 0, 0, 6});
    } else {
        // Version 4 and the header length in words, e.g. 0x45 for 20 bytes or 0x46 with 4 bytes of
        // options.
        p[0] = static_cast<uint8_t>(0x40 | ipHeader / 4);
        p[1] = f.tos;
        put16(&p[2], static_cast<uint16_t>(p.size()));
        put16(&p[4], f.id);
        // Don't Fragment is set and the fragment offset is 0.
        put16(&p[6], 0x4000);
        p[8] = 64;
        p[9] = 6;
        put32(&p[12], f.source);
        put32(&p[16], f.destination);
        std::copy(f.ipOptions.begin(), f.ipOptions.end(), p.begin() + 20);
        // The header checksum field is still zero here, so the inverted sum of the header is its
        // checksum.
        put16(&p[10], static_cast<uint16_t>(~onesSum(p.data(), ipHeader)));
        // The IPv4 pseudo-header holds both addresses, a zero byte, protocol 6 and a 16-bit length
        // filled in below.
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 6, 0, 0});
    }
    // The TCP length goes into the last two bytes of the pseudo-header's length field: bytes 10-11
    // of the 12 for IPv4, bytes 34-35 of the 40 for IPv6.
    put16(&pseudo[pseudo.size() - (f.ipv6 ? 6 : 2)], static_cast<uint16_t>(tcpHeader + payload.size()));
    uint8_t* t = p.data() + ipHeader;
    put16(t, f.sourcePort);
    put16(t + 2, f.destinationPort);
    put32(t + 4, f.sequence);
    put32(t + 8, f.acknowledgement);
    // The data offset, in 32-bit words, goes in the upper nibble: 5 for a bare header, 8 with 12
    // bytes of options.
    t[12] = static_cast<uint8_t>(tcpHeader / 4 << 4);
    t[13] = f.flags;
    put16(t + 14, 65535);
    put16(t + 18, f.urgent);
    std::copy(f.tcpOptions.begin(), f.tcpOptions.end(), t + 20);
    std::copy(payload.begin(), payload.end(), t + tcpHeader);
    // The checksum field is zero while summing, and the pseudo-header's sum is fed in as the
    // starting value.
    put16(t + 16,
          static_cast<uint16_t>(~onesSum(t, tcpHeader + payload.size(), onesSum(pseudo.data(), pseudo.size()))));
    return p;
}

// Checks a packet's TCP or UDP checksum by rebuilding the pseudo-header from the packet's own
// addresses and protocol. The transport length comes from the given length, not from the IP
// header. A correct checksum makes the one's-complement sum come out as all ones.
bool transportValid(const uint8_t* p, std::size_t length) {
    const bool v4 = p[0] >> 4 == 4;
    const std::size_t ipHeader = v4 ? static_cast<std::size_t>(p[0] & 0x0f) * 4 : 40;
    const uint8_t protocol = v4 ? p[9] : p[6];
    const std::size_t transport = length - ipHeader;
    std::vector<uint8_t> pseudo;
    if (v4) {
        pseudo.assign(p + 12, p + 20);
        pseudo.insert(pseudo.end(),
                      {0, protocol, static_cast<uint8_t>(transport >> 8), static_cast<uint8_t>(transport)});
    } else {
        pseudo.assign(p + 8, p + 40);
        pseudo.insert(pseudo.end(),
                      {0, 0, static_cast<uint8_t>(transport >> 8), static_cast<uint8_t>(transport), 0, 0, 0, protocol});
    }
    return onesSum(p + ipHeader, transport, onesSum(pseudo.data(), pseudo.size())) == 0xffff;
}

// A super-packet as the kernel hands it over: one header, the whole payload, the transport checksum partial.
struct SuperCase {
    const char* name;
    int version;
    bool tcp;
    uint8_t flags;
    std::size_t payload;
    uint16_t segmentSize;
};

std::vector<uint8_t> superPacket(const SuperCase& c, PacketOffload& offload) {
    const std::size_t ipHeader = c.version == 4 ? 20 : 40;
    const std::size_t transportHeader = c.tcp ? 32 : 8; // TCP with 12 bytes of options
    std::vector<uint8_t> p(ipHeader + transportHeader + c.payload, 0);
    if (c.version == 4) {
        p[0] = 0x45;
        put16(&p[2], static_cast<uint16_t>(p.size()));
        put16(&p[4], 0xfffe); // the ids wrap
        put16(&p[6], 0x4000);
        p[8] = 64;
        p[9] = c.tcp ? 6 : 17;
        put32(&p[12], ipv4("10.1.2.3"));
        put32(&p[16], ipv4("10.4.5.6"));
    } else {
        p[0] = 0x60;
        put16(&p[4], static_cast<uint16_t>(p.size() - 40));
        p[6] = c.tcp ? 6 : 17;
        p[7] = 64;
        for (int i = 0; i < 16; ++i) {
            p[8 + i] = static_cast<uint8_t>(0xfd + i);
            p[24 + i] = static_cast<uint8_t>(0x20 + i);
        }
    }
    uint8_t* t = p.data() + ipHeader;
    put16(t, 40000);
    put16(t + 2, 5201);
    if (c.tcp) {
        put32(t + 4, 0xfffff000); // the sequence wraps
        put32(t + 8, 77);
        t[12] = 8 << 4;
        t[13] = c.flags;
        put16(t + 14, 500);
        std::fill(t + 20, t + 32, 1); // NOPs
    } else {
        put16(t + 4, static_cast<uint16_t>(8 + c.payload));
    }
    for (std::size_t i = 0; i < c.payload; ++i) {
        p[ipHeader + transportHeader + i] = pattern(i, 3);
    }
    // Describes the packet as an offload header would. It is segmented by protocol and IP version,
    // and its checksum still has to be completed. The checksum sits 16 (TCP) or 6 (UDP) bytes into
    // the transport header, which starts at checksumStart. headerLength covers every header before
    // the payload.
    offload = PacketOffload{};
    offload.segmentation =
        c.tcp ? (c.version == 4 ? PacketOffload::Segmentation::Tcp4 : PacketOffload::Segmentation::Tcp6)
              : PacketOffload::Segmentation::Udp;
    offload.needsChecksum = true;
    offload.segmentSize = c.segmentSize;
    offload.checksumStart = static_cast<uint16_t>(ipHeader);
    offload.checksumOffset = c.tcp ? 16 : 6;
    offload.headerLength = static_cast<uint16_t>(ipHeader + transportHeader);
    put16(t + offload.checksumOffset, 0x1234); // whatever partial sum stands there is not relied on
    return p;
}

TEST(SegmentSplitterTest, SegmentsAreValidPacketsThatCarryTheWholeStream) {
    const SuperCase cases[] = {
        {"TCP over IPv4, FIN PSH CWR", 4, true, tcpAck | tcpPsh | tcpFin | tcpCwr, 10000, 1380},
        {"TCP over IPv4, payload a multiple of the segment", 4, true, tcpAck, 4 * 1000, 1000},
        {"TCP over IPv6", 6, true, tcpAck | tcpPsh, 7001, 1360},
        {"UDP over IPv4", 4, false, 0, 3001, 1000},
        {"UDP over IPv6", 6, false, 0, 2500, 1200},
        {"one segment only", 4, true, tcpAck | tcpPsh, 300, 1380},
    };
    for (const SuperCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketOffload offload;
        const std::vector<uint8_t> super = superPacket(c, offload);
        platform::SegmentSplitter splitter;
        ASSERT_TRUE(splitter.reset(super.data(), super.size(), offload));
        // One segment per segmentSize bytes, with the last one shorter. For example, 10000 bytes
        // at 1380 give 8 segments: seven full and one of 340 bytes.
        EXPECT_EQ(splitter.count(), (c.payload + c.segmentSize - 1) / c.segmentSize);
        const std::size_t ipHeader = c.version == 4 ? 20 : 40;
        const std::size_t headers = ipHeader + (c.tcp ? 32 : 8);
        std::vector<uint8_t> stream;
        for (std::size_t i = 0; i < splitter.count(); ++i) {
            SCOPED_TRACE(i);
            // The 0xee filler makes any byte the splitter leaves unwritten break the checks below.
            std::vector<uint8_t> out(splitter.maxSegmentLength(), 0xee);
            const std::size_t length = splitter.write(i, out.data());
            ASSERT_LE(length, out.size());
            out.resize(length);
            const bool last = i + 1 == splitter.count();
            EXPECT_EQ(length - headers, last ? c.payload - i * c.segmentSize : c.segmentSize);
            if (c.version == 4) {
                EXPECT_EQ(get16(&out[2]), length);
                // Each segment takes the next IP id, wrapping: 0xfffe, 0xffff, 0x0000 and on.
                EXPECT_EQ(get16(&out[4]), static_cast<uint16_t>(0xfffe + i));
                EXPECT_EQ(onesSum(out.data(), 20), 0xffff) << "IPv4 header checksum";
            } else {
                EXPECT_EQ(get16(&out[4]), length - 40);
            }
            EXPECT_TRUE(transportValid(out.data(), length));
            const uint8_t* t = out.data() + ipHeader;
            if (c.tcp) {
                // The sequence advances by the bytes already cut off and wraps past 2^32. From
                // 0xfffff000, the fourth 1380-byte segment (i = 3) starts at 0xfffff000 + 4140 =
                // 0x0000002c.
                EXPECT_EQ(get32(t + 4), static_cast<uint32_t>(0xfffff000 + i * c.segmentSize));
                // FIN and PSH stay only on the last segment and CWR only on the first.
                // ACK|PSH|FIN|CWR (0x99) becomes 0x90 on the first segment, 0x10 in between and
                // 0x19 on the last.
                const uint8_t expected = static_cast<uint8_t>(c.flags & ~(last ? 0 : tcpFin | tcpPsh) &
                                                              ~(i == 0 ? 0 : static_cast<int>(tcpCwr)));
                EXPECT_EQ(t[13], expected);
                EXPECT_EQ(0, std::memcmp(t + 20, super.data() + ipHeader + 20, 12)) << "options kept";
            } else {
                EXPECT_EQ(get16(t + 4), length - ipHeader);
            }
            // The payloads in order must rebuild the original stream.
            stream.insert(stream.end(), out.begin() + static_cast<long>(headers), out.end());
        }
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), super.begin() + static_cast<long>(headers), super.end()));
        EXPECT_EQ(stream.size(), c.payload);
    }
}

TEST(SegmentSplitterTest, RefusesDescriptionsThatDoNotFitThePacket) {
    PacketOffload good;
    const std::vector<uint8_t> tcp4 = superPacket({"", 4, true, tcpAck, 3000, 1000}, good);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, PacketOffload&)> change;
    };
    // Each case spoils one thing in a valid TCP over IPv4 super-packet or in its description, and
    // reset must refuse every one. The fragment case sets More Fragments (0x20 in byte 6). A data
    // offset of 0x40 means a 16-byte TCP header and 0x44 a 16-byte IP header, both below 20.
    const Case cases[] = {
        {"no segmentation", [](auto&, auto& o) { o.segmentation = PacketOffload::Segmentation::None; }},
        {"segment size 0", [](auto&, auto& o) { o.segmentSize = 0; }},
        {"IPv6 said, IPv4 found", [](auto&, auto& o) { o.segmentation = PacketOffload::Segmentation::Tcp6; }},
        {"UDP said, TCP found", [](auto&, auto& o) { o.segmentation = PacketOffload::Segmentation::Udp; }},
        {"a fragment", [](auto& p, auto&) { p[6] |= 0x20; }},
        {"IP header past the end", [](auto& p, auto&) { p.resize(30); }},
        {"TCP header past the end",
         [](auto& p, auto&) {
             // Byte 32 is the TCP data offset. 0xf0 claims a 60-byte TCP header, while the 60-byte
             // packet has only 40 bytes after the IP header.
             p[32] = 0xf0;
             p.resize(60);
         }},
        {"TCP header too short", [](auto& p, auto&) { p[32] = 0x40; }},
        {"IP header length below 20", [](auto& p, auto&) { p[0] = 0x44; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = tcp4;
        PacketOffload offload = good;
        c.change(packet, offload);
        platform::SegmentSplitter splitter;
        EXPECT_FALSE(splitter.reset(packet.data(), packet.size(), offload));
    }
}

TEST(SegmentSplitterTest, CompletesAPartialChecksum) {
    TcpFields f;
    f.source = ipv4("10.1.0.1");
    f.destination = ipv4("10.1.0.2");
    std::vector<uint8_t> packet = tcpPacket(f, std::vector<uint8_t>(333, 0x5a));
    // What the kernel leaves: the pseudo-header's sum, not inverted.
    uint8_t pseudo[12] = {};
    // The pseudo-header is built by hand: both addresses, protocol 6 at byte 9 and the TCP length
    // at bytes 10-11. Byte 36 (20 + 16) is the TCP checksum field.
    std::memcpy(pseudo, &packet[12], 8);
    pseudo[9] = 6;
    put16(pseudo + 10, static_cast<uint16_t>(packet.size() - 20));
    put16(&packet[36], onesSum(pseudo, 12));
    EXPECT_FALSE(transportValid(packet.data(), packet.size()));
    // Start and offset are given as 20 and 16, so the offset counts from the checksum start.
    EXPECT_TRUE(platform::completeChecksum(packet.data(), packet.size(), 20, 16));
    EXPECT_TRUE(transportValid(packet.data(), packet.size()));
    // A checksum field that lies past the packet's end is refused.
    EXPECT_FALSE(platform::completeChecksum(packet.data(), packet.size(), 20, static_cast<uint16_t>(packet.size())));
}

// The sum runs in wide steps with a byte-by-byte tail: every length around the step sizes, at every alignment,
// must give the sum a plain word-by-word reference gives.
TEST(SegmentSplitterTest, CompletedChecksumsVerifyForEveryLengthAndAlignment) {
    // The 8 spare bytes beyond the longest length leave room for every alignment.
    std::vector<uint8_t> buffer(70000 + 8);
    unsigned state = 12345;
    for (uint8_t& b : buffer) {
        // A fixed linear congruential sequence, so every run sums the same data.
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    std::vector<std::size_t> lengths;
    for (std::size_t n = 2; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (const std::size_t n : {1367u, 1368u, 1369u, 1408u, 9000u, 65535u, 65536u, 65537u, 70000u}) {
        lengths.push_back(n);
    }
    for (const std::size_t length : lengths) {
        for (std::size_t align = 0; align < 4; ++align) {
            std::vector<uint8_t> copy(buffer.begin() + static_cast<std::ptrdiff_t>(align),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(align + length));
            // The align zero bytes in front put the summed data 0 to 3 bytes past the start of the
            // buffer.
            std::vector<uint8_t> packet(align, 0);
            packet.insert(packet.end(), copy.begin(), copy.end());
            // All ones in the data is the one case a zero sum comes out and must travel as all ones.
            packet[align] = 0;
            packet[align + 1] = 0;
            // With start at align and offset 0, the first two bytes of the data, zeroed above, are
            // the checksum field.
            ASSERT_TRUE(platform::completeChecksum(packet.data(), packet.size(), static_cast<uint16_t>(align), 0));
            EXPECT_EQ(onesSum(packet.data() + align, length), 0xffff) << "length " << length << " at " << align;
        }
    }
    std::vector<uint8_t> ones(4000, 0xff);
    ones[0] = 0;
    ones[1] = 0;
    ASSERT_TRUE(platform::completeChecksum(ones.data(), ones.size(), 0, 0));
    // Here 3998 bytes of 0xff sum to 0xffff, whose inversion is 0, and the field must hold 0xffff
    // instead.
    EXPECT_EQ(get16(ones.data()), 0xffff);
}

// Two namespaces, each with an adapter; a forwarder thread between them does what the tunnel's two workers do:
// what it reads is cut into segments, and towards one side the segments are merged again before writing.
class Forwarder {
public:
    // The thread starts in the member initialiser. m_thread is declared after m_a, m_b, m_stop and
    // the counters, so all of them exist before run begins; declaring it earlier would let run
    // touch members not yet built.
    Forwarder(platform::TunDevice& a, platform::TunDevice& b) : m_a(a), m_b(b), m_thread([this] { run(); }) {}
    ~Forwarder() {
        // run checks m_stop after each poll, which waits at most 20 ms, so join returns soon
        // after.
        m_stop = true;
        m_thread.join();
    }
    // Counted on the forwarder thread and read by the test after exchangeStreams. They record
    // super-packets read from either adapter, writes that carried segmentation, and writes the
    // adapter did not report as Written.
    std::atomic<int> superPacketsRead{0};
    std::atomic<int> mergedWrites{0};
    std::atomic<int> refusedWrites{0};

private:
    void run() {
        // 65600 bytes hold the largest IP packet (65535) with room to spare. Up to 64 segments of
        // one super-packet are kept.
        std::vector<uint8_t> input(65600);
        std::vector<std::vector<uint8_t>> segments(64, std::vector<uint8_t>(65600));
        std::vector<uint8_t*> pointers;
        for (auto& s : segments) {
            pointers.push_back(s.data());
        }
        std::vector<std::size_t> lengths(segments.size());
        platform::SegmentSplitter splitter;
        while (!m_stop) {
            pollfd fds[2] = {{m_a.fd(), POLLIN, 0}, {m_b.fd(), POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) {
                continue;
            }
            // Both adapters are read every round, whichever one poll reported ready. A side whose
            // read returns n <= 0 is skipped.
            for (int side = 0; side < 2; ++side) {
                platform::TunDevice& from = side == 0 ? m_a : m_b;
                platform::TunDevice& to = side == 0 ? m_b : m_a;
                PacketOffload offload;
                const long n = from.read(input.data(), input.size(), offload);
                if (n <= 0) {
                    continue;
                }
                std::size_t count = 0;
                if (offload.segmentation != PacketOffload::Segmentation::None) {
                    ++superPacketsRead;
                    if (!splitter.reset(input.data(), static_cast<std::size_t>(n), offload)) {
                        ADD_FAILURE() << "a super-packet from the kernel did not split";
                        continue;
                    }
                    // Segments beyond the 64 buffers are not written.
                    for (; count < splitter.count() && count < segments.size(); ++count) {
                        lengths[count] = splitter.write(count, pointers[count]);
                    }
                } else {
                    // A single packet whose checksum was left partial is completed here, so it
                    // carries a whole checksum when it is written on.
                    if (offload.needsChecksum) {
                        platform::completeChecksum(input.data(), static_cast<std::size_t>(n), offload.checksumStart,
                                                   offload.checksumOffset);
                    }
                    std::memcpy(pointers[0], input.data(), static_cast<std::size_t>(n));
                    lengths[0] = static_cast<std::size_t>(n);
                    count = 1;
                }
                // Towards b the segments merge again; towards a each goes alone and the kernel checks its sums.
                const auto write = [&](const platform::PacketPart* parts, std::size_t partCount,
                                       const PacketOffload& how) {
                    if (how.segmentation != PacketOffload::Segmentation::None) {
                        ++mergedWrites;
                    }
                    // A refusal is counted rather than asserted. true is returned either way, so
                    // writeCoalesced goes on with the rest.
                    if (to.write(parts, partCount, how) != platform::TunDevice::WriteResult::Written) {
                        ++refusedWrites;
                    }
                    return true;
                };
                // Segments are merged only from a to b, and only when b takes offloads. With
                // offloads forced off, every segment goes alone with an empty PacketOffload.
                if (side == 0 && to.offloads()) {
                    platform::writeCoalesced(pointers.data(), lengths.data(), count, write);
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        const platform::PacketPart alone{pointers[i], lengths[i]};
                        write(&alone, 1, PacketOffload{});
                    }
                }
            }
        }
    }

    platform::TunDevice& m_a;
    platform::TunDevice& m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int tcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 10 s receive timeout bounds every read the tests make on this socket.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // ipv4 gives the address in host byte order, as put32 uses it elsewhere, hence htonl.
    to.sin_addr.s_addr = htonl(ipv4(address));
    return to;
}

class OffloadForwardingTest : public ::testing::TestWithParam<bool> {
protected:
    // Forcing offloads off is process-wide, so the switch is cleared after each run of the test,
    // whatever its result.
    void TearDown() override { platform::setOffloadsForcedOff(false); }
};

TEST_P(OffloadForwardingTest, StreamsPassBothWaysCutAndMerged) {
    const bool offloads = GetParam();
    platform::setOffloadsForcedOff(!offloads);
    // This thread enters a fresh namespace a. b is a second, named namespace, and its adapter is
    // created inside a visit so that it belongs to b.
    NetNamespace a("tvoa");
    ASSERT_TRUE(a.entered());
    const std::string b = uniqueName("tvob");
    ASSERT_EQ(run("ip netns add " + b), 0);
    platform::TunDevice tunA("offa", true);
    platform::TunDevice tunB;
    {
        tavro::test::NamespaceVisit visit(b);
        ASSERT_TRUE(visit.entered());
        tunB = platform::TunDevice("offb", true);
    }
    ASSERT_TRUE(tunA.valid() && tunB.valid());
    // The adapter's offloads must follow the forced-off switch. The refusal text explains an
    // unexpected result.
    EXPECT_EQ(tunA.offloads(), offloads) << tunA.offloadRefusal();
    EXPECT_EQ(tunB.offloads(), offloads) << tunB.offloadRefusal();
    ASSERT_EQ(run("ip addr add 10.79.0.1/24 dev offa && ip link set offa up"), 0);
    ASSERT_EQ(run("ip -n " + b + " addr add 10.79.0.2/24 dev offb && ip -n " + b + " link set offb up"), 0);

    {
        Forwarder forwarder(tunA, tunB);
        EXPECT_TRUE(exchangeStreams(b, "10.79.0.2", 5001, 6 * 1024 * 1024));
        // What the forwarder saw says whether the kernel really moved super-packets.
        if (offloads) {
            EXPECT_GT(forwarder.superPacketsRead.load(), 0);
            EXPECT_GT(forwarder.mergedWrites.load(), 0);
        } else {
            EXPECT_EQ(forwarder.superPacketsRead.load(), 0);
            EXPECT_EQ(forwarder.mergedWrites.load(), 0);
        }
        EXPECT_EQ(forwarder.refusedWrites.load(), 0);
    }
    // Namespace a belongs to the NetNamespace object. b was added by name and is deleted here.
    run("ip netns del " + b);
}

// One row of the merging table: segments of up to three connections (`flow`; the third over IPv6), each at
// `offset` in its stream.
struct Segment {
    int flow = 0;
    // Byte offset of the payload within its stream; it is added to the connection's first sequence
    // number.
    uint32_t offset = 0;
    uint16_t size = 1000;
    uint8_t flags = tcpAck;
    uint8_t tos = 0;
    bool ipOptions = false;
    // When set, the packet is sent as the pieces fragments(packet, 512) makes of it instead of
    // whole.
    bool fragmented = false;
    std::vector<uint8_t> tcpOptions;
};

struct MergeRow {
    const char* name;
    std::vector<Segment> segments;
    std::size_t writes; // packets written to the adapter after merging
};

// The test plays the far end of TCP connections to a listening socket behind an adapter with offloads: it
// writes the handshake and the row's segments itself, merged as the tunnel merges them.
class MergeTableTest : public ::testing::Test {
protected:
    static constexpr const char* local = "10.80.0.1";
    static constexpr const char* remote = "10.80.0.2";
    static constexpr uint16_t port = 6000;

    // The adapter must take offloads because the rows count merged writes. The IPv6 address is
    // added with nodad so it is usable at once rather than after duplicate address detection.
    void SetUp() override {
        ASSERT_TRUE(m_ns.entered());
        m_tun = platform::TunDevice("offm", true);
        ASSERT_TRUE(m_tun.valid());
        ASSERT_TRUE(m_tun.offloads()) << m_tun.offloadRefusal();
        ASSERT_EQ(run(std::string("ip addr add ") + local + "/24 dev offm && ip -6 addr add fd00:80::1/64 dev offm " +
                      "nodad && ip link set offm up"),
                  0);
        // Listeners for both families sit on the local end, and the test's packets come from the
        // remote addresses.
        m_listener = tcpSocket();
        const sockaddr_in at = endpoint(local, port);
        ASSERT_EQ(::bind(m_listener, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
        ASSERT_EQ(::listen(m_listener, 8), 0);
        m_listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 at6{};
        at6.sin6_family = AF_INET6;
        at6.sin6_port = htons(port);
        std::copy(local6.begin(), local6.end(), at6.sin6_addr.s6_addr);
        ASSERT_EQ(::bind(m_listener6, reinterpret_cast<const sockaddr*>(&at6), sizeof(at6)), 0);
        ASSERT_EQ(::listen(m_listener6, 8), 0);
    }
    void TearDown() override {
        ::close(m_listener);
        ::close(m_listener6);
    }

    static constexpr std::array<uint8_t, 16> local6 = {0xfd, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<uint8_t, 16> remote6 = {0xfd, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

    // Fields of a packet from the far end to the local address, filled in for both families; the
    // packet builder uses only the family that ipv6 selects.
    TcpFields addressed(bool ipv6) const {
        TcpFields f;
        f.source = ipv4(remote);
        f.destination = ipv4(local);
        f.ipv6 = ipv6;
        f.source6 = remote6;
        f.destination6 = local6;
        return f;
    }

    struct Connection {
        uint16_t remotePort = 0;
        uint32_t sequence = 0; // the first byte of the stream
        uint32_t acknowledgement = 0;
        int socket = -1;
        // IPv4 ids of this connection's packets, one per segment.
        uint16_t nextId = 100;
        bool ipv6 = false;
    };

    // Handshake by hand; the accepted socket keeps urgent data in line.
    Connection connect(uint16_t remotePort, bool ipv6 = false) {
        Connection c;
        c.remotePort = remotePort;
        c.ipv6 = ipv6;
        TcpFields syn = addressed(ipv6);
        syn.sourcePort = remotePort;
        syn.destinationPort = port;
        // The initial sequence depends on the port, so each connection's stream starts at a
        // different number; the product wraps modulo 2^32.
        syn.sequence = 1000000u * remotePort;
        syn.flags = tcpSyn;
        const auto synPacket = tcpPacket(syn, {});
        EXPECT_EQ(m_tun.write(synPacket.data(), synPacket.size()), platform::TunDevice::WriteResult::Written);
        std::vector<uint8_t> buffer(65600);
        // For up to 3 s, packets from the adapter are read. Anything other than the expected
        // SYN-ACK is dropped.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            PacketOffload offload;
            const long n = m_tun.read(buffer.data(), buffer.size(), offload);
            if (n <= 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Only TCP packets are looked at: IPv4 with a 20-byte header (0x45), or IPv6 with TCP
            // as next header.
            const bool tcp = ipv6 ? buffer[0] >> 4 == 6 && buffer[6] == 6 : buffer[0] == 0x45 && buffer[9] == 6;
            const uint8_t* t = buffer.data() + (ipv6 ? 40 : 20);
            // The SYN-ACK must be addressed to this connection's port, found at byte 2 of the TCP
            // header, and its flags must be exactly SYN and ACK.
            if (tcp && get16(t + 2) == remotePort && t[13] == (tcpSyn | tcpAck)) {
                // 0 stays as the not-seen mark checked below.
                c.acknowledgement = get32(t + 4) + 1;
                break;
            }
        }
        EXPECT_NE(c.acknowledgement, 0u) << "no SYN-ACK";
        // The SYN used one sequence number, so data starts one past it.
        c.sequence = syn.sequence + 1;
        TcpFields ack = syn;
        ack.sequence = c.sequence;
        ack.acknowledgement = c.acknowledgement;
        ack.flags = tcpAck;
        const auto ackPacket = tcpPacket(ack, {});
        EXPECT_EQ(m_tun.write(ackPacket.data(), ackPacket.size()), platform::TunDevice::WriteResult::Written);
        // The final ACK completes the handshake in the kernel, so accept finds the connection
        // queued.
        c.socket = ::accept(ipv6 ? m_listener6 : m_listener, nullptr, nullptr);
        const int on = 1;
        ::setsockopt(c.socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on));
        // A 3 s timeout ends receiveAll if fewer bytes arrive than expected.
        timeval timeout{3, 0};
        ::setsockopt(c.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return c;
    }

    std::vector<std::vector<uint8_t>> packets(const Segment& s, Connection& c) const {
        TcpFields f = addressed(c.ipv6);
        f.sourcePort = c.remotePort;
        f.destinationPort = port;
        f.sequence = c.sequence + s.offset;
        f.acknowledgement = c.acknowledgement;
        f.flags = s.flags;
        // Each segment takes the connection's next IP id.
        f.id = c.nextId++;
        f.tos = s.tos;
        // The urgent pointer is 1 on URG segments and 0 otherwise.
        f.urgent = (s.flags & tcpUrg) != 0 ? 1 : 0;
        f.tcpOptions = s.tcpOptions;
        if (s.ipOptions) {
            f.ipOptions = {1, 1, 1, 0}; // NOP NOP NOP, end of list
        }
        std::vector<uint8_t> payload(s.size);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // Bytes follow the segment's offset, with the port as seed, so a stream is the same
            // pattern whatever order or grouping its segments take.
            payload[i] = pattern(s.offset + i, c.remotePort);
        }
        const auto packet = tcpPacket(f, payload);
        if (s.fragmented) {
            return fragments(packet, 512);
        }
        return {packet};
    }

    NetNamespace m_ns{"tvom"};
    platform::TunDevice m_tun;
    int m_listener = -1;
    int m_listener6 = -1;
};

TEST_F(MergeTableTest, OnlyStrictRunsMergeAndTheKernelTakesEveryWrite) {
    const std::vector<uint8_t> nops = {1, 1, 1, 1};
    const std::vector<uint8_t> nopsEnded = {1, 1, 1, 0};
    // One write takes a bounded number of pieces: a longer run of small segments goes as two.
    std::vector<Segment> many;
    // This gives maxSegments + 6 segments of 100 bytes, consecutive in flow 0.
    for (uint32_t i = 0; i < platform::TcpCoalescer::maxSegments + 6; ++i) {
        many.push_back({0, i * 100, 100});
    }
    // writes counts the calls writeCoalesced makes. The rows expect only in-order segments of one
    // IPv4 flow to merge, with equal sizes (a shorter one may only end the run), equal options and
    // plain flags; anything else ends a run. For example, gap sends 0, 2000, 1000, so no two
    // neighbours are in order and all three go alone. In nothing after the shorter, the 500-byte
    // segment ends the run and 1500 starts a new one.
    const MergeRow rows[] = {
        {"mergeable", {{0, 0}, {0, 1000}, {0, 2000}, {0, 3000}}, 1},
        {"mergeable, shorter last with PSH", {{0, 0}, {0, 1000}, {0, 2000, 400, tcpAck | tcpPsh}}, 1},
        {"mergeable with the same options",
         {{0, 0, 1000, tcpAck, 0, false, false, nops}, {0, 1000, 1000, tcpAck, 0, false, false, nops}},
         1},
        {"other flow between", {{0, 0}, {1, 0}, {0, 1000}, {1, 1000}}, 4},
        {"other flow after", {{0, 0}, {0, 1000}, {1, 0}, {1, 1000}}, 2},
        {"gap", {{0, 0}, {0, 2000}, {0, 1000}}, 3},
        {"different size: longer after shorter", {{0, 0, 500}, {0, 500, 1000}}, 2},
        {"different size: nothing after the shorter", {{0, 0}, {0, 1000, 500}, {0, 1500}}, 2},
        {"options differ",
         {{0, 0, 1000, tcpAck, 0, false, false, nops}, {0, 1000, 1000, tcpAck, 0, false, false, nopsEnded}},
         2},
        {"PSH ends the run", {{0, 0}, {0, 1000, 1000, tcpAck | tcpPsh}, {0, 2000}}, 2},
        {"FIN", {{0, 0}, {0, 1000, 1000, tcpAck | tcpFin}}, 2},
        {"URG", {{0, 0}, {0, 1000, 1000, tcpAck | tcpUrg}, {0, 2000}}, 3},
        {"ECN: congestion experienced", {{0, 0}, {0, 1000, 1000, tcpAck, 0x03}, {0, 2000}}, 3},
        {"ECN: echo", {{0, 0}, {0, 1000, 1000, tcpAck | tcpEce}}, 2},
        {"IPv4 options", {{0, 0}, {0, 1000, 1000, tcpAck, 0, true}, {0, 2000}}, 3},
        {"fragments", {{0, 0}, {0, 1000, 1000, tcpAck, 0, false, true}, {0, 2000}}, 4},
        {"IPv6", {{2, 0}, {2, 1000}, {2, 2000}}, 3},
        {"more segments than one write takes", many, 2},
    };
    uint16_t nextPort = 41000;
    for (const MergeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets three fresh connections on new ports, so no row sees another row's stream;
        // the third connection is IPv6.
        Connection flows[3] = {connect(nextPort), connect(static_cast<uint16_t>(nextPort + 1)),
                               connect(static_cast<uint16_t>(nextPort + 2), true)};
        nextPort = static_cast<uint16_t>(nextPort + 3);
        for (const Connection& flow : flows) {
            ASSERT_GE(flow.socket, 0);
        }
        std::vector<std::vector<uint8_t>> batch;
        std::vector<std::size_t> lengths;
        std::size_t streamLength[3] = {0, 0, 0};
        for (const Segment& s : row.segments) {
            for (auto& packet : packets(s, flows[s.flow])) {
                lengths.push_back(packet.size());
                batch.push_back(std::move(packet));
            }
            // Each flow must deliver bytes up to the end of its furthest segment, which is 0 for a
            // flow the row does not use.
            streamLength[s.flow] = std::max<std::size_t>(streamLength[s.flow], s.offset + s.size);
        }
        std::vector<const uint8_t*> pointers;
        for (auto& packet : batch) {
            pointers.push_back(packet.data());
        }
        std::size_t writes = 0;
        // The kernel must take every write, and afterwards each socket must hold exactly its
        // stream.
        ASSERT_TRUE(platform::writeCoalesced(
            pointers.data(), lengths.data(), pointers.size(),
            [&](const platform::PacketPart* parts, std::size_t count, const PacketOffload& offload) {
                ++writes;
                EXPECT_EQ(m_tun.write(parts, count, offload), platform::TunDevice::WriteResult::Written);
                return true;
            }));
        EXPECT_EQ(writes, row.writes);
        for (int flow = 0; flow < 3; ++flow) {
            SCOPED_TRACE(flow);
            // For an unused flow the length is 0, and receiveAll returns at once.
            const std::vector<uint8_t> received = receiveAll(flows[flow].socket, streamLength[flow]);
            std::vector<uint8_t> expected(streamLength[flow]);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                expected[i] = pattern(i, flows[flow].remotePort);
            }
            EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
            ::close(flows[flow].socket);
        }
    }
}

TEST(TcpCoalescerTest, IPv6AndPacketsWithBadChecksumsNeverMerge) {
    PacketOffload offload;
    std::vector<uint8_t> v6 = superPacket({"", 6, true, tcpAck, 1000, 1000}, offload);
    // An IPv6 TCP packet is refused, as in the IPv6 row of the merging table.
    EXPECT_FALSE(platform::TcpCoalescer::mergeable(v6.data(), v6.size()));
    TcpFields f;
    f.source = ipv4("10.1.0.1");
    f.destination = ipv4("10.1.0.2");
    std::vector<uint8_t> good = tcpPacket(f, std::vector<uint8_t>(100, 1));
    EXPECT_TRUE(platform::TcpCoalescer::mergeable(good.data(), good.size()));
    std::vector<uint8_t> badTcp = good;
    // Flipping the last payload byte spoils the TCP checksum. Flipping byte 8, the TTL, spoils
    // only the IPv4 header checksum.
    badTcp.back() ^= 1;
    EXPECT_FALSE(platform::TcpCoalescer::mergeable(badTcp.data(), badTcp.size()));
    std::vector<uint8_t> badIp = good;
    badIp[8] ^= 1;
    EXPECT_FALSE(platform::TcpCoalescer::mergeable(badIp.data(), badIp.size()));
}

INSTANTIATE_TEST_SUITE_P(Offloads, OffloadForwardingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "ForcedOff"; });

} // namespace

namespace {

// Two of the tunnel's sockets talking to each other on this namespace's loopback.
struct SocketPair {
    platform::UdpSocket sender;
    platform::UdpSocket receiver;
    // The sender first connects to port 9 only to obtain a local port. Then the receiver connects
    // to that port and the sender to the receiver's, in that order, since && runs left to right.
    // Fragmentation is allowed on the sender for the test whose datagrams exceed the MTU.
    bool connect() {
        if (!sender.create() || !receiver.create() || !sender.allowFragmentation() ||
            !sender.connect(ipv4("127.0.0.1"), 9)) {
            return false;
        }
        return receiver.connect(ipv4("127.0.0.1"), sender.localPort()) &&
               sender.connect(ipv4("127.0.0.1"), receiver.localPort());
    }
};

// A run of `count` datagrams of `size` bytes and a shorter last one, each datagram's bytes its own.
std::vector<uint8_t> run(std::size_t count, std::size_t size, std::size_t last) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // Byte j of datagram i is i * 31 + j modulo 256, so datagrams differ and one cut at the
        // wrong place shows up.
        for (std::size_t j = 0; j < (i + 1 == count ? last : size); ++j) {
            bytes.push_back(static_cast<uint8_t>(i * 31 + j));
        }
    }
    return bytes;
}

// Every datagram the socket has, as they arrive (coalesced ones cut apart at their segment size).
std::vector<std::vector<uint8_t>> drain(platform::UdpSocket& socket, int* buffersOut = nullptr) {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(65600));
    std::vector<uint8_t*> pointers;
    for (auto& b : buffers) {
        pointers.push_back(b.data());
    }
    std::size_t sizes[8] = {};
    std::size_t segments[8] = {};
    int buffersSeen = 0;
    // Gives up after 2 s, or 100 ms after the last arrival once something has come.
    const auto end = std::chrono::steady_clock::now() + 2s;
    auto lastArrival = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        // Up to 8 buffers per call. segments[i] is the segment size of a coalesced buffer and 0
        // for a single datagram.
        const int n = socket.receiveBatch(pointers.data(), 65600, sizes, 8, segments);
        if (n <= 0) {
            if (!datagrams.empty() && std::chrono::steady_clock::now() - lastArrival > 100ms) {
                break;
            }
            std::this_thread::sleep_for(5ms);
            continue;
        }
        lastArrival = std::chrono::steady_clock::now();
        buffersSeen += n;
        for (int i = 0; i < n; ++i) {
            // For example, a 9300-byte buffer with segment size 1000 is cut into nine datagrams of
            // 1000 and one of 300.
            const std::size_t step = segments[i] > 0 ? segments[i] : sizes[i];
            for (std::size_t at = 0; at < sizes[i]; at += step) {
                const std::size_t length = std::min(step, sizes[i] - at);
                datagrams.emplace_back(buffers[i].begin() + static_cast<long>(at),
                                       buffers[i].begin() + static_cast<long>(at + length));
            }
        }
    }
    if (buffersOut != nullptr) {
        *buffersOut = buffersSeen;
    }
    return datagrams;
}

class SegmentedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_ns.entered());
        // Qualified because the local run(count, size, last) hides tunneltest::run from
        // unqualified lookup here.
        ASSERT_EQ(tunneltest::run("ip link set lo up"), 0);
    }
    // The forced-off switch is process-wide, so it is reset for the tests that follow.
    void TearDown() override { platform::setOffloadsForcedOff(false); }
    NetNamespace m_ns{"tvou"};
};

TEST_F(SegmentedSocketTest, RunsLeaveAsTheirDatagramsWhateverTheReceiverAsksFor) {
    struct Case {
        const char* name;
        bool forcedOff;
        bool receiverCoalesces;
        int expectedBuffers; // what the receiver's reads hand over
    };
    // With offloads on, the ten datagrams leave as one segmented send; a coalescing receiver gets
    // them back in one buffer and a plain one in ten. With offloads forced off, neither side
    // enables anything and every datagram travels alone.
    const Case cases[] = {
        {"segmented send, coalescing receiver", false, true, 1},
        {"segmented send, plain receiver", false, false, 10},
        {"offloads forced off", true, true, 10},
    };
    const std::vector<uint8_t> bytes = run(10, 1000, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::setOffloadsForcedOff(c.forcedOff);
        SocketPair pair;
        ASSERT_TRUE(pair.connect());
        EXPECT_EQ(pair.sender.enableSegmentation(), !c.forcedOff);
        if (c.receiverCoalesces) {
            EXPECT_EQ(pair.receiver.enableReceiveCoalescing(), !c.forcedOff);
        }
        // One run of 10300 bytes cut at 1000: nine full datagrams and one of 300.
        const platform::DatagramRun runs[] = {{bytes.data(), bytes.size(), 1000}};
        ASSERT_EQ(pair.sender.sendRuns(runs, 1), 1);
        int buffers = 0;
        const auto datagrams = drain(pair.receiver, &buffers);
        EXPECT_EQ(buffers, c.expectedBuffers);
        ASSERT_EQ(datagrams.size(), 10u);
        std::vector<uint8_t> joined;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].size(), i == 9 ? 300u : 1000u);
            joined.insert(joined.end(), datagrams[i].begin(), datagrams[i].end());
        }
        EXPECT_TRUE(joined == bytes);
    }
}

TEST_F(SegmentedSocketTest, ARunThePathCannotTakeSegmentedLeavesOneDatagramAtATime) {
    // Segments above the device's MTU are refused as one send; the run then goes datagram by datagram and the
    // network fragments each.
    ASSERT_EQ(tunneltest::run("ip link set lo mtu 1280"), 0);
    SocketPair pair;
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.sender.enableSegmentation());
    // Five datagrams of 1400 bytes each. With their IPv4 and UDP headers (1428 bytes) each is over
    // the 1280-byte MTU, so only fragmentation lets them through.
    const std::vector<uint8_t> bytes = run(5, 1400, 1400);
    const platform::DatagramRun runs[] = {{bytes.data(), bytes.size(), 1400}};
    ASSERT_EQ(pair.sender.sendRuns(runs, 1), 1) << platform::getLastError();
    const auto datagrams = drain(pair.receiver);
    // The receiving kernel puts the fragments back together, so each datagram arrives whole at
    // 1400 bytes.
    ASSERT_EQ(datagrams.size(), 5u);
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(datagram.size(), 1400u);
    }
}

} // namespace
