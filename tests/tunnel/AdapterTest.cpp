/*
 * Tests the Tunnel adapter and WinTunHelpers inside a network namespace of their own. A Tunnel's
 * life is checked from outside with ip commands and registry reads: it creates the link, packets
 * move both ways, and destruction removes the link. Refused and failing writes are checked with
 * real system errors, injected by a seccomp filter on a helper thread. Further tests cover the log
 * budget for refused packets, load and unload order, leftover adapters, and the cleanup of network
 * profiles and interface keys when a tunnel closes.
 */
#include "Exception.h"
#include "LogBudget.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "Wireguard/Windows/NetworkProfiles_Windows.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "Wireguard/Windows/WinTunHelpers.h"
#include "platform/PacketOffload.h"
#include "platform/Registry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;

namespace {

// Registry path of the network profiles; the closing test seeds it and then reads back what is
// left.
constexpr const char* profilesKey =
    R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles)";

// With no such device, ip prints nothing to stdout (its errors are dropped), the parse yields an
// empty array, and an empty object comes back; the tests use that as "the adapter is gone".
QJsonObject linkJson(const NetNamespace& ns) {
    const auto doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(ns.exec() + "ip -j addr show dev TavroWinTun 2>/dev/null")));
    return doc.array().isEmpty() ? QJsonObject() : doc.array().first().toObject();
}

#if defined(__x86_64__)
// The filter first checks that the call uses this ABI, so that the syscall number it compares next
// is read with the right table; calls from any other ABI are allowed.
constexpr uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t auditArch = AUDIT_ARCH_AARCH64;
#endif

// Runs `work` on a thread of its own on which every writev to `fd` fails with `error`: what the system would say,
// injected at the system call itself. The filter ends with the thread.
template <typename Work> void withWritesFailing(int fd, int error, const Work& work) {
    // A fresh thread, joined at once, takes the filter, so the test's own thread never has failing
    // writes.
    std::thread([&] {
        // In order: load the arch and allow a mismatch; load the syscall number and allow anything
        // but writev; load the low word of the first argument and allow any other descriptor;
        // otherwise return the errno. Each BPF_JUMP with true offset 1 skips the ALLOW right after
        // it when the value matches. The error is masked to SECCOMP_RET_DATA.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_writev, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
        };
        // The program length is counted in instructions, ten here.
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without no_new_privs, an unprivileged process may not install a seccomp filter.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        // Only calls made from this thread after the filter is installed see the injected error.
        work();
    }).join();
}

// Consecutive segments of one TCP connection (plain acknowledgements with data) that the adapter's writer merges
// into one super-packet.
std::vector<std::vector<uint8_t>> mergeableSegments(int count, std::size_t payload) {
    // Each segment's payload bytes are filled with its index; the header words then overwrite the
    // first 20 bytes.
    std::vector<std::vector<uint8_t>> segments;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> tcp(20 + payload, static_cast<uint8_t>(i));
        // Sequence numbers follow on: with payload 500, segments 0, 1 and 2 start at 1000, 1500
        // and 2000, so the writer can join them.
        const uint32_t sequence = 1000 + static_cast<uint32_t>(static_cast<std::size_t>(i) * payload);
        // TCP header words: both ports in one word, the sequence, acknowledgement 1, data offset 5
        // with only ACK set plus the window, and a zero checksum and urgent word.
        const uint32_t words[] = {8080u << 16 | 40960u, sequence, 1u, (5u << 28) | (0x10u << 16) | 64240u, 0u};
        for (std::size_t w = 0; w < std::size(words); ++w) {
            for (std::size_t b = 0; b < 4; ++b) {
                // Big-endian: the top byte of each word goes first.
                tcp[w * 4 + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
            }
        }
        // The same source, destination and protocol for every segment keep them in one flow.
        std::vector<uint8_t> packet = ipPacket(ipv4("10.9.0.7"), ipv4("10.9.0.2"), 6, tcp);
        // Consecutive IPv4 ids; the transport checksum does not cover them.
        packet[5] = static_cast<uint8_t>(packet[5] + i);
        // The header checksum has to be zeroed before summing, or the old value would enter the
        // sum.
        packet[10] = packet[11] = 0;
        const uint16_t checksum = static_cast<uint16_t>(~onesSum(packet.data(), 20));
        packet[10] = static_cast<uint8_t>(checksum >> 8);
        packet[11] = static_cast<uint8_t>(checksum);
        segments.push_back(std::move(packet));
    }
    return segments;
}

// Each test runs in its own network namespace, so the adapter name and the ip queries see only
// this test's links; SetUp fails the test if the namespace was not entered.
class AdapterTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
    }
    NetNamespace m_ns{"tvra"};
};

// One object covers the whole life of an adapter: while it exists the link is up, has its MTU,
// address and GUID alias, and its index matches luid(); once the object is destroyed the link is
// gone.
TEST_F(AdapterTest, AdapterIsUpWithAddressAndMtuAndGoesWithTheObject) {
    {
        Tunnel tunnel(ipv4("10.9.0.2"), 24);
        const QJsonObject link = linkJson(m_ns);
        ASSERT_FALSE(link.isEmpty());
        EXPECT_EQ(link.value("mtu").toInt(), 1420);
        EXPECT_TRUE(link.value("flags").toArray().contains("UP"));
        EXPECT_EQ(link.value("ifindex").toInt(), tunnel.luid());
        const QJsonArray addresses = link.value("addr_info").toArray();
        ASSERT_EQ(addresses.size(), 1) << "no IPv6 address on the tunnel";
        EXPECT_EQ(addresses.first()["family"].toString(), "inet");
        EXPECT_EQ(addresses.first()["local"].toString(), "10.9.0.2");
        EXPECT_EQ(addresses.first()["prefixlen"].toInt(), 24);
        // IPv6 is switched off on the link, which is why the address list holds exactly one entry.
        EXPECT_EQ(capture(m_ns.exec() + "cat /proc/sys/net/ipv6/conf/TavroWinTun/disable_ipv6"), "1\n");
        EXPECT_FALSE(tunnel.guid().isNull());
        const auto links = QJsonDocument::fromJson(
            QByteArray::fromStdString(capture(m_ns.exec() + "ip -j link show dev TavroWinTun 2>/dev/null")));
        // The link's alias carries the adapter GUID in interfaceGuidText form, so the link can be
        // matched back to guid().
        EXPECT_EQ(links.array().first()["ifalias"].toString().toStdString(), interfaceGuidText(tunnel.guid()));
        // The wait event is a real descriptor; other tests poll it and inject failing writes on
        // it.
        EXPECT_EQ(tunnel.readWaitEvent() >= 0, true);
        EXPECT_EQ(tunnel.ipv4(), ipv4("10.9.0.2"));
    }
    EXPECT_TRUE(linkJson(m_ns).isEmpty());
}

TEST_F(AdapterTest, PacketsPassBothWays) {
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    std::vector<uint8_t> buffer(65600, 0);
    // An empty queue yields an engaged zero, not an error.
    EXPECT_EQ(tunnel.readData(buffer.data(), buffer.size()), 0u) << "nothing waiting";

    // Outgoing: a datagram routed into the adapter is read back as an IPv4 packet.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = htonl(ipv4("10.9.0.5"));
    ASSERT_EQ(::sendto(sender, "out", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    ::close(sender);
    uint64_t length = 0;
    // Up to 100 polls 10 ms apart, about a second, for the kernel to queue the packet.
    for (int i = 0; i < 100 && length == 0; ++i) {
        length = tunnel.readData(buffer.data(), buffer.size()).value_or(0);
        if (length == 0) {
            ::usleep(10000);
        }
    }
    // 31 = 20 bytes of IPv4 header + 8 of UDP header + 3 of payload; the payload starts at offset
    // 28.
    ASSERT_EQ(length, 31u);
    EXPECT_EQ(buffer[0], 0x45);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 28, 3), "out");

    // Incoming: a packet written into the adapter reaches a local socket.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    // Binding to the tunnel address makes the written packet count as local delivery to this
    // socket.
    local.sin_addr.s_addr = htonl(ipv4("10.9.0.2"));
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    // The time-out makes recv fail instead of blocking forever if the packet never arrives.
    timeval timeout{2, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const auto packet = udpPacket(ipv4("10.9.0.7"), ipv4("10.9.0.2"), 5555, 7777, "in");
    EXPECT_TRUE(tunnel.writeData(packet.data(), packet.size()));
    char received[16] = {};
    EXPECT_EQ(::recv(receiver, received, sizeof(received), 0), 2);
    EXPECT_EQ(std::string(received, 2), "in");
    ::close(receiver);
}

TEST_F(AdapterTest, PacketsTheSystemRefusesAreDroppedNotFatal) {
    LogCapture log({"Tunnel_Windows"});
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    const uint8_t garbage[] = {0x00, 0x01, 0x02};
    // A zero-length write succeeds and counts as no drop.
    EXPECT_TRUE(tunnel.writeData(garbage, 0));
    // Three bytes that are no IP packet are refused by the system: the write still reports
    // success, the packet is counted as dropped and gets its own log line, not the generic
    // write-failure line.
    EXPECT_TRUE(tunnel.writeData(garbage, sizeof(garbage)));
    EXPECT_FALSE(log.contains("Packet write failed"));
    EXPECT_EQ(log.count("Dropped a packet of 3 bytes that the adapter does not accept", 1), 1);
    EXPECT_EQ(tunnel.droppedPackets(), 1u) << "an empty write is no packet: the system takes it as nothing";
}

// Whatever the system says of one packet it does not take, the packet is dropped and counted and the tunnel goes on,
// single packets and super-packets alike (a decrypted packet is anyone's behind the gateway); only a descriptor
// that no longer names a working interface ends the writes.
TEST_F(AdapterTest, OnlyAFaultOfTheAdapterItselfEndsItsWrites) {
    // adapterFault marks errors that mean the descriptor no longer names a working interface: the
    // write then returns false and logs a failure instead of dropping.
    struct Case {
        int error;
        bool adapterFault;
    };
    const Case cases[] = {
        {EINVAL, false}, {EMSGSIZE, false}, {ENOBUFS, false}, {EAGAIN, false}, {ENOMEM, false},
        {EIO, false},    {EPERM, false},    {EPROTO, false},  {ENOSPC, false}, {EBADF, true},
        {EBADFD, true},  {ENODEV, true},    {ENXIO, true},    {EFAULT, true},
    };
    LogCapture log({"Tunnel_Windows"});
    Tunnel tunnel(ipv4("10.9.0.2"), 24, true);
    const auto packet = udpPacket(ipv4("10.9.0.7"), ipv4("10.9.0.2"), 5555, 7777, "in");
    // Three 500-byte segments of one flow, so writeCoalesced hands them to the tunnel as one
    // super-packet.
    const auto segments = mergeableSegments(3, 500);
    std::vector<const uint8_t*> pointers;
    std::vector<std::size_t> lengths;
    for (const auto& segment : segments) {
        pointers.push_back(segment.data());
        lengths.push_back(segment.size());
    }
    // Counts how often writeCoalesced calls back; exactly one call shows the segments were merged
    // before the injected error hit.
    const auto writeMerged = [&] {
        std::size_t writes = 0;
        const bool written = platform::writeCoalesced(
            pointers.data(), lengths.data(), pointers.size(),
            [&](const platform::PacketPart* parts, std::size_t count, const platform::PacketOffload& offload) {
                ++writes;
                return tunnel.writeData(parts, count, offload);
            });
        EXPECT_EQ(writes, 1u) << "one super-packet";
        return written;
    };
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::strerrorname_np(c.error));
        bool single = false;
        bool merged = false;
        // The wait event is the descriptor the tunnel writes through, so every writev either write
        // makes on this thread fails with the case's error.
        withWritesFailing(tunnel.readWaitEvent(), c.error, [&] {
            single = tunnel.writeData(packet.data(), packet.size());
            merged = writeMerged();
        });
        EXPECT_EQ(single, !c.adapterFault);
        EXPECT_EQ(merged, !c.adapterFault);
        // A dropped super-packet counts as each of its segments: 1 + 3 = 4 per non-fault case, so
        // after the nine such cases the total is 36.
        dropped += c.adapterFault ? 0 : 1 + segments.size();
        EXPECT_EQ(tunnel.droppedPackets(), dropped);
        EXPECT_EQ(log.contains("Packet write failed"), c.adapterFault);
        // Cleared so that each case's log check sees only its own lines.
        log.clear();
    }

    // The adapter took none of it amiss: a packet after all that still arrives.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    local.sin_addr.s_addr = htonl(ipv4("10.9.0.2"));
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    // A longer time-out than the plain packet test.
    timeval timeout{10, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    EXPECT_TRUE(tunnel.writeData(packet.data(), packet.size()));
    char received[16] = {};
    EXPECT_EQ(::recv(receiver, received, sizeof(received), 0), 2);
    ::close(receiver);
    // The final good packet adds no drop.
    EXPECT_EQ(tunnel.droppedPackets(), dropped);
}

// A gateway may send packet after packet that the adapter refuses: each is counted, and the lines about them come
// from a budget of their own.
TEST_F(AdapterTest, LinesAboutRefusedPacketsAreBudgeted) {
    LogCapture log({"Tunnel_Windows"});
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    const uint8_t notIp[] = {0x00, 0x01, 0x02};
    const auto started = std::chrono::steady_clock::now();
    {
        // Every write happens in one gateway's log party with a name of its own, so its lines draw
        // on that party's budget.
        const LogBudget::Scope scope(LogBudget::gatewayParty(uniqueName("refusing.gateway")));
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(tunnel.writeData(notIp, sizeof(notIp)));
        }
    }
    // Elapsed whole seconds widen the upper bound for the lines the budget lets through later.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(tunnel.droppedPackets(), 1000u);
    const int lines = log.count("Dropped a packet of 3 bytes that the adapter does not accept", 1);
    // With the loop done inside one second, 32 to 33 lines are expected.
    EXPECT_GE(lines, 32);
    EXPECT_LE(lines, 32 + static_cast<int>(seconds.count()) + 1) << "a burst, then about one a second";
}

TEST_F(AdapterTest, FailedConstructionLeavesNoAdapter) {
    struct Case {
        uint32_t address;
        int prefix;
        const char* message;
    };
    // A prefix of 33 or 0, or a zero address, is rejected when the address is set, after the
    // adapter has been created, so the link check below shows it was taken down again.
    const Case cases[] = {
        {ipv4("10.9.0.2"), 33, "Failed to set IP address for wintun adapter. status = 87. "},
        {ipv4("10.9.0.2"), 0, "Failed to set IP address for wintun adapter. status = 87. "},
        {0, 24, "Failed to set IP address for wintun adapter. status = 87. "},
    };
    for (const auto& c : cases) {
        try {
            Tunnel tunnel(c.address, c.prefix);
            ADD_FAILURE() << "no exception";
        } catch (const tavro::Exception& e) {
            // rfind at position 0 returning 0 checks that the message starts with the expected
            // text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
    }
    // A second adapter of the same name while the first lives.
    Tunnel first(ipv4("10.9.0.2"), 24);
    try {
        Tunnel second(ipv4("10.9.0.3"), 24);
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        // The adapter name is taken while the first tunnel lives; the failure must not remove the
        // first one's link.
        EXPECT_EQ(std::string(e.what()).rfind("Adapter create failed. ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(linkJson(m_ns).isEmpty());
}

TEST_F(AdapterTest, LoadAndUnloadOrderAndLeftoverAdapters) {
    // Unloading before loading and loading twice both throw with their own messages.
    EXPECT_FALSE(WinTunHelpers::isLoaded());
    try {
        WinTunHelpers::done();
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "WinTun is not loaded");
    }
    WinTunHelpers::init();
    try {
        WinTunHelpers::init();
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "WinTun is already loaded");
    }
    // An adapter this run created, which another process still holds open after the tunnel ended.
    pid_t holder = -1;
    {
        Tunnel tunnel(ipv4("10.9.0.2"), 24);
        const int fd = tunnel.readWaitEvent();
        // Clearing close-on-exec lets the spawned child inherit the adapter descriptor and keep
        // the link alive after the Tunnel is destroyed.
        ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
        char sleepProgram[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleepProgram, seconds, nullptr};
        ASSERT_EQ(::posix_spawnp(&holder, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    // The child's descriptor keeps the link after the tunnel has ended.
    EXPECT_FALSE(linkJson(m_ns).isEmpty());
    WinTunHelpers::done();
    EXPECT_FALSE(WinTunHelpers::isLoaded());
    // done() removes the adapter this run created even though another process still holds it open.
    EXPECT_TRUE(linkJson(m_ns).isEmpty());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// An adapter of the name that this process did not make (to a second run of the program: the running service's)
// is left alone when the run ends; the service's start removes it as a dead run's, and never its own.
TEST_F(AdapterTest, ARunRemovesOnlyTheAdaptersItCreated) {
    // A tun link of the adapter's name that this process did not create.
    ASSERT_EQ(run(m_ns.exec() + "ip tuntap add TavroWinTun mode tun"), 0);
    WinTunHelpers::init();
    WinTunHelpers::done();
    EXPECT_FALSE(linkJson(m_ns).isEmpty());

    // The leftover counts as one removal; once this process's own adapter exists, the next call
    // removes nothing.
    EXPECT_EQ(WinTunHelpers::removeLeftoverAdapters(), 1);
    EXPECT_TRUE(linkJson(m_ns).isEmpty());
    Tunnel own(ipv4("10.9.0.2"), 24);
    EXPECT_EQ(WinTunHelpers::removeLeftoverAdapters(), 0);
    EXPECT_FALSE(linkJson(m_ns).isEmpty());
}

TEST_F(AdapterTest, ClosingRemovesOnlyTheAdaptersNetworkProfiles) {
    {
        auto profiles = platform::openRegistryPath(profilesKey);
        // Only A1 and A2 are expected to go: the exact name and the name with a number after it.
        // Another name, a different letter case, and a profile with no description all stay.
        const std::pair<const char*, const char*> seeded[] = {
            {"{A1}", "TavroWinTun"}, {"{A2}", "TavroWinTun 2"}, {"{B1}", "Ethernet"}, {"{B2}", "tavrowintun"}};
        for (const auto& [key, description] : seeded) {
            profiles->setValue(QString(key) + "/Description", description);
            profiles->setValue(QString(key) + "/Category", 1);
        }
        profiles->setValue("{B3}/Category", 0); // no description at all
        profiles->sync();
    }
    LogCapture log({"Tunnel_Windows", "NetworkProfiles_Windows"});
    { Tunnel tunnel(ipv4("10.9.0.2"), 24); }
    auto profiles = platform::openRegistryPath(profilesKey);
    QStringList left = profiles->childGroups();
    left.sort();
    EXPECT_EQ(left, QStringList({"{B1}", "{B2}", "{B3}"}));
    EXPECT_EQ(log.count("An error occurred while deleting registry entries"), 0);
    // Each line is one closing; only one tunnel was closed.
    EXPECT_EQ(log.count("Wintun adapter closed", 2), 1);

    // An empty description is refused rather than matched against every profile.
    EXPECT_THROW(deleteRegistryNetworkProfilesByDescription(""), tavro::Exception);
}

TEST_F(AdapterTest, ClosingRemovesOnlyTheAdaptersInterfaceKey) {
    const QUuid other = QUuid::createUuid();
    { DNSConfig kept("10.0.0.53", "other.example", other); }
    QUuid guid;
    {
        Tunnel tunnel(ipv4("10.9.0.2"), 24);
        guid = tunnel.guid();
        DNSConfig dns("10.8.0.53", "corp.example", guid);
        EXPECT_EQ(platform::openRegistryPath(DNSConfig::interfaceKeyPath(guid))->value("NameServer").toString(),
                  "10.8.0.53");
    }
    const auto interfaces = platform::openRegistryPath(
        R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)");
    // Only the other GUID's interface key remains; the tunnel's own key went when it closed.
    EXPECT_EQ(interfaces->childGroups(), QStringList({QString::fromStdString(interfaceGuidText(other))}));
    EXPECT_EQ(platform::openRegistryPath(DNSConfig::interfaceKeyPath(other))->value("Domain").toString(),
              "other.example");
}

} // namespace
