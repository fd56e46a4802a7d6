/*
 * Tests rewriteInbound and rewriteOutbound by sending the rewritten packets through a real Tunnel,
 * so the kernel judges their addresses and checksums. Inbound, a packet for a user's virtual
 * address is readdressed to the client's tunnel address. Outbound, a packet whose connection is in
 * the TerminalTablesManager leaves with its session's virtual address as source. The fixture opens
 * the adapter, adds a second local address as the far end, and gives session 1 a virtual address.
 * Sockets and tcpReplyTo then show whether the kernel took each packet. A final table checks which
 * packets each direction passes, refuses or leaves untouched.
 */
#include "Terminal/AddressRewrite.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/Wait.h"

#include <arpa/inet.h>
#include <array>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace tunneltest;
using Terminal::ConnectionKey;
using Terminal::rewriteInbound;
using Terminal::rewriteOutbound;

namespace {

// IP protocol numbers for TCP and UDP.
constexpr uint8_t tcp = 6;
constexpr uint8_t udp = 17;
// The client's tunnel address, a user's virtual address, a remote peer, and a second local address that stands
// for the far end of outbound packets so that the kernel can check them.
const uint32_t client = ipv4("10.9.0.2");
const uint32_t virtualAddress = ipv4("10.9.0.11");
const uint32_t remote = ipv4("10.9.0.5");
const uint32_t localFarEnd = ipv4("10.9.0.1");

// The tables and the rewrite functions take addresses in network byte order.
uint32_t net(uint32_t hostOrder) {
    return htonl(hostOrder);
}

// Three no-op options and an end-of-list byte: one 4-byte word, which makes the header 24 bytes
// long.
std::vector<uint8_t> nopOptions() {
    return {1, 1, 1, 0};
}

struct Received {
    std::string payload;
    uint32_t from = 0;
    uint16_t fromPort = 0;
};

// A socket bound to one address and port; a stream socket also listens, so an inbound SYN gets a
// SYN-ACK. bound() reports whether both steps worked.
class Socket {
public:
    Socket(int type, uint32_t address, uint16_t port) : m_fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(address);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                  (type != SOCK_STREAM || ::listen(m_fd, 4) == 0);
    }
    ~Socket() { ::close(m_fd); }
    bool bound() const { return m_bound; }

    // Waits up to the time-out for a datagram, then reads it without blocking; a time-out or a
    // failed read gives nullopt. The sender's address and port are returned in host order.
    std::optional<Received> receive(int timeoutMs) {
        const std::array<int, 1> fds = {m_fd};
        if (platform::waitForAny(fds, timeoutMs) != 0) {
            return std::nullopt;
        }
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            return std::nullopt;
        }
        return Received{std::string(buffer, static_cast<size_t>(n)), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    }

private:
    int m_fd;
    bool m_bound = false;
};

class AddressRewriteTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
        // The tunnel is opened before its extra address is added, since the ip command needs the
        // link to exist.
        m_tunnel.emplace(client, 24);
        ASSERT_EQ(run(m_ns.exec() + "ip addr add 10.9.0.1/24 dev TavroWinTun"), 0);
        m_tables.addVirtualIP(1, net(virtualAddress));
    }
    void TearDown() override {
        // The adapter goes before the fixture tears down its state.
        m_tunnel.reset();
        StateDirFixture::TearDown();
    }

    // Keys the connection as the client sending to the far end, with ports in network order;
    // session 1, the default, is the one with a virtual address.
    void mapConnection(uint8_t protocol, uint16_t sourcePort, uint16_t destinationPort, unsigned long session = 1) {
        m_tables.addConnection(
            ConnectionKey::make(net(client), net(localFarEnd), htons(sourcePort), htons(destinationPort), protocol),
            session);
    }

    void write(const std::vector<uint8_t>& packet) { m_tunnel->writeData(packet.data(), packet.size()); }

    // The next TCP segment the kernel sends through the adapter to `to`, within the time-out.
    std::optional<std::vector<uint8_t>> tcpReplyTo(uint32_t to, int timeoutMs = 2000) {
        const std::array<int, 1> fds = {m_tunnel->readWaitEvent()};
        std::vector<uint8_t> buffer(65536);
        // The time-out restarts on every wake-up; packets that are too short, not TCP, or for
        // another destination are skipped.
        while (platform::waitForAny(fds, timeoutMs) == 0) {
            const uint64_t n = m_tunnel->readData(buffer.data(), buffer.size()).value_or(0);
            // 40 bytes is the smallest IPv4 header plus TCP header; byte 9 is the protocol and
            // bytes 16 to 19 the destination.
            if (n >= 40 && buffer[9] == tcp && ipv4FromBytes(buffer.data() + 16) == to) {
                buffer.resize(n);
                return buffer;
            }
        }
        return std::nullopt;
    }

    // Reads four network-order bytes as a host-order address.
    static uint32_t ipv4FromBytes(const uint8_t* at) {
        return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
               static_cast<uint32_t>(at[2]) << 8 | at[3];
    }

    NetNamespace m_ns{"tvrr"};
    std::optional<Tunnel> m_tunnel;
    Terminal::TerminalTablesManager m_tables;
};

TEST_F(AddressRewriteTest, InboundDatagramsReachTheServerAddressWithValidChecksums) {
    struct Case {
        const char* name;
        std::vector<uint8_t> options;
        bool checksum;
    };
    const Case cases[] = {{"checksummed", {}, true}, {"checksum 0", {}, false}, {"with options", nopOptions(), true}};
    uint16_t port = 7100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own port, 7101 to 7103, so a late datagram cannot meet another case's
        // socket.
        Socket socket(SOCK_DGRAM, client, ++port);
        ASSERT_TRUE(socket.bound());
        auto packet = ipPacket(remote, virtualAddress, udp, udpSegment(5353, port, c.name), c.options, c.checksum);
        // The destination changes from the virtual address to the client's; checksumsValid then
        // shows that the header and UDP checksums were updated to match.
        ASSERT_TRUE(rewriteInbound(packet.data(), packet.size(), net(client)));
        EXPECT_EQ(ipv4FromBytes(packet.data() + 16), client);
        EXPECT_TRUE(checksumsValid(packet));
        // The UDP checksum field sits just before the payload, in the last two bytes of the 8-byte
        // UDP header.
        if (!c.checksum) {
            EXPECT_EQ(packet[packet.size() - std::string(c.name).size() - 2], 0) << "no checksum stays no checksum";
        }
        write(packet);
        const auto received = socket.receive(2000);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->payload, c.name);
        EXPECT_EQ(received->from, remote);
        EXPECT_EQ(received->fromPort, 5353);
    }
}

TEST_F(AddressRewriteTest, ACorruptedDatagramStaysCorrupted) {
    Socket socket(SOCK_DGRAM, client, 7200);
    auto packet = ipPacket(remote, virtualAddress, udp, udpSegment(5353, 7200, "payload"));
    // Flipping a payload bit after the checksum was set; the rewrite must keep the error rather
    // than produce a valid sum.
    packet.back() ^= 0x40;
    ASSERT_TRUE(rewriteInbound(packet.data(), packet.size(), net(client)));
    write(packet);
    EXPECT_FALSE(socket.receive(300)) << "the kernel refuses the bad checksum";
}

TEST_F(AddressRewriteTest, InboundFragmentsAreReassembled) {
    Socket socket(SOCK_DGRAM, client, 7300);
    const std::string payload(200, 'f');
    // 96-byte fragments split the 208-byte UDP datagram in two; only the first holds the UDP
    // header.
    auto parts = fragments(ipPacket(remote, virtualAddress, udp, udpSegment(5353, 7300, payload)), 96);
    const auto secondBefore = parts[1];
    for (auto& part : parts) {
        ASSERT_TRUE(rewriteInbound(part.data(), part.size(), net(client)));
        // A valid IPv4 header sums to 0xffff in ones' complement.
        EXPECT_EQ(onesSum(part.data(), 20), 0xffff) << "header checksum";
    }
    // The later fragment gets its address and header checksum, nothing of its payload changes.
    EXPECT_TRUE(std::equal(parts[1].begin() + 20, parts[1].end(), secondBefore.begin() + 20));
    write(parts[0]);
    write(parts[1]);
    const auto received = socket.receive(2000);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
}

TEST_F(AddressRewriteTest, AnInboundSynIsAnsweredByTheServer) {
    Socket listener(SOCK_STREAM, client, 7400);
    ASSERT_TRUE(listener.bound());
    auto syn = ipPacket(remote, virtualAddress, tcp, tcpSyn(40400, 7400, 1000), nopOptions());
    ASSERT_TRUE(rewriteInbound(syn.data(), syn.size(), net(client)));
    write(syn);
    const auto reply = tcpReplyTo(remote);
    ASSERT_TRUE(reply);
    // With a 20-byte IP header, byte 13 of TCP holds the flags; 0x12 is SYN and ACK together.
    EXPECT_EQ((*reply)[20 + 13] & 0x12, 0x12) << "SYN-ACK";
}

TEST_F(AddressRewriteTest, OutboundConnectionsLeaveUnderTheVirtualAddress) {
    mapConnection(udp, 40001, 7500);
    mapConnection(udp, 40002, 7500);
    mapConnection(tcp, 40003, 7600);
    Socket socket(SOCK_DGRAM, localFarEnd, 7500);
    // Ports 40001 and 40002 run the same path with and without a UDP checksum; each needs its own
    // mapping.
    for (const bool checksum : {true, false}) {
        const uint16_t sourcePort = checksum ? 40001 : 40002;
        auto packet = ipPacket(client, localFarEnd, udp, udpSegment(sourcePort, 7500, "out"), {}, checksum);
        ASSERT_TRUE(rewriteOutbound(packet.data(), packet.size(), m_tables));
        EXPECT_EQ(ipv4FromBytes(packet.data() + 12), virtualAddress);
        EXPECT_TRUE(checksumsValid(packet));
        write(packet);
        const auto received = socket.receive(2000);
        ASSERT_TRUE(received) << "checksum " << checksum;
        EXPECT_EQ(received->from, virtualAddress);
        EXPECT_EQ(received->fromPort, sourcePort);
    }

    Socket listener(SOCK_STREAM, localFarEnd, 7600);
    auto syn = ipPacket(client, localFarEnd, tcp, tcpSyn(40003, 7600, 5000));
    ASSERT_TRUE(rewriteOutbound(syn.data(), syn.size(), m_tables));
    write(syn);
    // The kernel's SYN-ACK goes to the virtual address, which proves the source was rewritten.
    const auto reply = tcpReplyTo(virtualAddress);
    ASSERT_TRUE(reply) << "the far end answers the virtual address";
    EXPECT_EQ((*reply)[20 + 13] & 0x12, 0x12);
}

TEST_F(AddressRewriteTest, VerdictsOnPacketsThatCannotOrNeedNotBeRewritten) {
    mapConnection(udp, 40010, 7700);
    mapConnection(udp, 40011, 7700, 2); // session 2 has no virtual address
    const auto mapped = [] { return ipPacket(client, localFarEnd, udp, udpSegment(40010, 7700, "0123456789abcdef")); };
    // Sets the IPv4 total-length field, bytes 2 and 3.
    const auto withLength = [](std::vector<uint8_t> packet, uint16_t total) {
        packet[2] = static_cast<uint8_t>(total >> 8);
        packet[3] = static_cast<uint8_t>(total);
        return packet;
    };
    // Keeps version 4 and sets the header length in 4-byte words.
    const auto withIhl = [](std::vector<uint8_t> packet, uint8_t ihl) {
        packet[0] = static_cast<uint8_t>(0x40 | ihl);
        return packet;
    };
    std::vector<uint8_t> icmp = ipPacket(client, localFarEnd, 1, std::vector<uint8_t>(16, 8));
    // A 40-byte IPv6 header with UDP as next header, plus 8 bytes.
    std::vector<uint8_t> ipv6(48, 0);
    ipv6[0] = 0x60;
    ipv6[6] = udp;
    // 8-byte fragments: the first holds just the UDP header and its ports, the later ones none.
    auto fragmentParts = fragments(mapped(), 8);
    std::vector<uint8_t> truncated = mapped();
    truncated.resize(truncated.size() - 4);
    // Total length and size both 22: only 2 bytes after the header, too few for the two ports.
    std::vector<uint8_t> noPorts = withLength(mapped(), 22);
    noPorts.resize(22);
    std::vector<uint8_t> tiny = mapped();
    tiny.resize(16);

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool outbound; // expected verdicts
        bool inbound;
        bool unchanged; // a passing packet leaves untouched
    };
    // Outbound needs the ports and a mapping to a session with a virtual address; inbound only
    // needs a sound header. A later fragment therefore passes inbound but not outbound. ICMP and
    // IPv6 pass both ways untouched, and malformed headers fail both ways.
    const Case cases[] = {
        {"mapped", mapped(), true, true, false},
        {"unmapped", ipPacket(client, localFarEnd, udp, udpSegment(40099, 7700, "x")), false, true, false},
        {"session without address", ipPacket(client, localFarEnd, udp, udpSegment(40011, 7700, "x")), false, true,
         false},
        {"ICMP", icmp, true, true, true},
        {"IPv6", ipv6, true, true, true},
        {"IHL below 5", withIhl(mapped(), 4), false, false, true},
        {"header longer than the packet", withIhl(mapped(), 15), false, false, true},
        {"total length above the bytes read", truncated, false, false, true},
        {"shorter than a header", tiny, false, false, true},
        {"no room for ports", noPorts, false, false, true},
        {"first fragment", fragmentParts[0], true, true, false},
        {"later fragment", fragmentParts[1], false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = c.packet;
        EXPECT_EQ(rewriteOutbound(out.data(), out.size(), m_tables), c.outbound);
        if (c.outbound && c.unchanged) {
            EXPECT_EQ(out, c.packet);
        }
        if (!c.outbound) {
            EXPECT_EQ(out, c.packet) << "a dropped packet is left as it was";
        }
        auto in = c.packet;
        // The inbound verdict is checked on a fresh copy, independent of what the outbound call
        // did.
        EXPECT_EQ(rewriteInbound(in.data(), in.size(), net(client)), c.inbound);
        if (c.unchanged) {
            EXPECT_EQ(in, c.packet);
        }
    }
}

} // namespace
