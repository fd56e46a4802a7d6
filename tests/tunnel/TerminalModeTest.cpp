/*
 * Tests terminal mode, in which TerminalTablesManager rewrites a client's connections so they
 * reach the gateway under per-user virtual addresses. The helpers make and use UDP sockets, and
 * inNamespace creates descriptors inside the gateway's network namespace. EchoServers answer each
 * exchange with the sender address they observed. The fixture brings up a Gateway, lets it accept
 * the virtual addresses from the client's peer, and switches the shared tables into terminal mode;
 * TearDown undoes this so no state reaches the next test. The three tests cover a hand-added
 * mapping, per-user mappings driven by sessions and ConnectionInterceptor, and bulk TCP streams
 * with offloads.
 */
#include "Gateway.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "Terminal/ConnectionInterceptor.h"
#include "Terminal/TerminalTablesManager.h"
#include "Wireguard/Wireguard.h"
#include "platform/Event.h"
#include "platform/Wait.h"

#include <QJsonObject>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using Terminal::ConnectionKey;
using Terminal::TerminalTablesManager;

namespace {

// IP protocol number for UDP, used as the last field of ConnectionKey::make; the TCP keys further
// down pass 6 directly.
constexpr uint8_t udp = 17;

// Applies htonl to ipv4's result so the value can go straight into sin_addr.s_addr and the table
// calls, which all receive network-order addresses here.
uint32_t net(const char* text) {
    return htonl(ipv4(text));
}

// One received datagram, with the sender's dotted address and its port already converted to host
// order.
struct Datagram {
    std::string payload;
    std::string from;
    uint16_t fromPort = 0;
};

// Binds in whatever namespace the calling thread is in; if bind fails the socket is closed and -1
// returned.
int udpSocket(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = net(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to timeoutMs, then reads with MSG_DONTWAIT so a spurious wakeup cannot block; gives
// nullopt on timeout or read error, and fromOut receives the raw sender so the caller can reply to
// it exactly.
std::optional<Datagram> receive(int fd, int timeoutMs, sockaddr_in* fromOut = nullptr) {
    const std::array<int, 1> fds = {fd};
    // Only one descriptor is passed, so any result other than index 0 means it did not become
    // readable.
    if (platform::waitForAny(fds, timeoutMs) != 0) {
        return std::nullopt;
    }
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
        return std::nullopt;
    }
    if (fromOut != nullptr) {
        *fromOut = from;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return Datagram{std::string(buffer, static_cast<size_t>(n)), text, ntohs(from.sin_port)};
}

// Reports success only if the whole payload went out in one sendto.
bool sendTo(int fd, const char* address, uint16_t port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = net(address);
    return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(payload.size());
}

// Runs fn (which makes a descriptor) on a thread of its own inside the named namespace; -1 when it cannot enter.
template <typename Fn> std::future<int> inNamespace(const std::string& name, Fn fn) {
    // std::launch::async forces a fresh thread, so setns moves only that thread and leaves the
    // caller where it was; a socket made there stays in the namespace it was created in.
    return std::async(std::launch::async, [name, fn] {
        const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        // The namespace handle is closed whether or not setns succeeded; joining does not need it
        // afterwards.
        if (target >= 0) {
            ::close(target);
        }
        return entered ? fn() : -1;
    });
}

// Answers one datagram on 10.9.0.1:port with the sender's address; what it saw.
std::optional<Datagram> echoOnce(int fd, int timeoutMs) {
    sockaddr_in from{};
    auto datagram = receive(fd, timeoutMs, &from);
    if (datagram) {
        const std::string answer = datagram->from + ":" + std::to_string(datagram->fromPort);
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    return datagram;
}

// UDP (7002) and TCP (7003) services on the gateway's tunnel address that answer each exchange with the address
// and port they saw it come from, and note those.
class EchoServers {
public:
    // get() blocks until each socket exists in the gateway's namespace; the serving thread starts
    // only when both succeeded, and ready() reports exactly that.
    explicit EchoServers(const std::string& gatewayNamespace) {
        m_udp = inNamespace(gatewayNamespace, [] { return udpSocket("10.9.0.1", 7002); }).get();
        m_tcp = inNamespace(gatewayNamespace, [] {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const int on = 1;
                    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    local.sin_port = htons(7003);
                    local.sin_addr.s_addr = net("10.9.0.1");
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 8) != 0) {
                        ::close(fd);
                        return -1;
                    }
                    return fd;
                }).get();
        if (m_udp >= 0 && m_tcp >= 0) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    // Setting the event wakes serve at index 0 so join returns; the sockets are closed only after
    // join, so the thread never touches a closed descriptor.
    ~EchoServers() {
        m_stop.set();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_udp);
        ::close(m_tcp);
    }
    bool ready() const { return m_thread.joinable(); }
    // Returns a copy taken under the lock, so callers can compare it while the serving thread
    // keeps appending.
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void serve() {
        // Position matters: waitForAny's result is matched as 0 for stop, 1 for UDP and 2 for TCP.
        const std::array<int, 3> fds = {m_stop.fd(), m_udp, m_tcp};
        for (;;) {
            const int ready = platform::waitForAny(fds, -1);
            if (ready == 1) {
                // Timeout 0 because the socket is already known to be readable.
                if (auto datagram = echoOnce(m_udp, 0)) {
                    note("udp " + datagram->from + ":" + std::to_string(datagram->fromPort));
                }
            } else if (ready == 2) {
                answerConnection();
            } else {
                // The stop event, or any other result, ends the thread.
                return;
            }
        }
    }
    void answerConnection() {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const int fd = ::accept4(m_tcp, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        const std::string answer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        char buffer[64];
        const std::array<int, 1> one = {fd};
        // Gives the client up to 3 s to send something; only then is it answered and noted, so a
        // silent client leaves no record. MSG_NOSIGNAL avoids SIGPIPE if the client has already
        // gone.
        if (platform::waitForAny(one, 3000) == 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            note("tcp " + answer);
        }
        ::close(fd);
    }
    void note(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(line);
    }

    int m_udp = -1;
    int m_tcp = -1;
    platform::Event m_stop;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// The shared TerminalTablesManager singleton is configured per test and reset afterwards, because
// its mappings would otherwise leak between tests.
class TerminalModeTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
        m_keys = makeKeyPair();
        m_gateway = std::make_unique<Gateway>(m_ns.name(), m_keys.publicKey);
        ASSERT_TRUE(m_gateway->ready());
        // The gateway accepts the users' virtual addresses from this peer.
        ASSERT_EQ(run(m_gateway->exec() + "wg set " + m_gateway->interfaceName() + " peer " + m_keys.publicKey +
                      " allowed-ips 10.9.0.2/32,10.9.0.11/32,10.9.0.12/32"),
                  0);
        tables().setSourceIP(net(Gateway::clientTunnelAddress));
        tables().setIsTerminalMode(true);
    }
    void TearDown() override {
        // The tunnel is torn down before the tables are cleared and the gateway destroyed; the
        // singleton is then left off, with source 0 and no entries.
        m_tunnel.reset();
        tables().setIsTerminalMode(false);
        tables().setSourceIP(0);
        tables().clearTable();
        m_gateway.reset();
        StateDirFixture::TearDown();
    }

    static TerminalTablesManager& tables() { return TerminalTablesManager::getInstance(); }

    void startTunnel() {
        const QJsonObject order{{"client_tunnel_ipv4", "10.9.0.2/24"},
                                {"public_key", QString::fromStdString(m_gateway->publicKey())},
                                {"server_port", Gateway::port}};
        m_tunnel = wireguard::Wireguard::create(order, m_keys.privateKey, ipv4(Gateway::address));
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (m_tunnel->getState() != 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(m_tunnel->getState(), 1);
    }

    NetNamespace m_ns{"tvrt"};
    KeyPair m_keys;
    std::unique_ptr<Gateway> m_gateway;
    std::shared_ptr<wireguard::Wireguard> m_tunnel;
};

TEST_F(TerminalModeTest, TheWorkersRewriteMappedConnectionsBothWaysAndDropTheRest) {
    tables().addVirtualIP(501, net("10.9.0.11"));
    tables().addConnection(ConnectionKey::make(net("10.9.0.2"), net("10.9.0.1"), htons(40001), htons(7002), udp), 501);
    startTunnel();

    const int server = inNamespace(m_gateway->namespaceName(), [] { return udpSocket("10.9.0.1", 7002); }).get();
    ASSERT_GE(server, 0);
    // Echoes until a full second passes with no datagram, then closes the socket, so seen.get()
    // returns about a second after the last arrival.
    auto seen = std::async(std::launch::async, [server] {
        std::vector<Datagram> all;
        while (auto datagram = echoOnce(server, 1000)) {
            all.push_back(*datagram);
        }
        ::close(server);
        return all;
    });
    const int mapped = udpSocket("10.9.0.2", 40001);
    const int unmapped = udpSocket("10.9.0.2", 40002);
    // The unmapped datagram goes first, so if it were forwarded the server would log it too and
    // the size check below would fail.
    ASSERT_TRUE(sendTo(unmapped, "10.9.0.1", 7002, "unmapped"));
    ASSERT_TRUE(sendTo(mapped, "10.9.0.1", 7002, "mapped"));
    // The payload shows the server saw the virtual address; from and fromPort show the reply was
    // rewritten back so it appears to come from the real server.
    const auto answer = receive(mapped, 3000);
    ASSERT_TRUE(answer) << "the reply to the virtual address came back to the server's own";
    EXPECT_EQ(answer->payload, "10.9.0.11:40001");
    EXPECT_EQ(answer->from, "10.9.0.1");
    EXPECT_EQ(answer->fromPort, 7002);
    // A short 200 ms wait is enough, because the mapped answer has already arrived by this point.
    EXPECT_FALSE(receive(unmapped, 200));

    const auto all = seen.get();
    ASSERT_EQ(all.size(), 1u) << "the unmapped datagram was dropped";
    EXPECT_EQ(all[0].payload, "mapped");
    ::close(mapped);
    ::close(unmapped);

    EXPECT_EQ(run(m_ns.exec() + "ping -q -c 2 -i 0.2 -W 2 10.9.0.1 >/dev/null"), 0) << "ICMP passes unchanged";
}

// No connection is added by hand here; the expectations rely on entries appearing for each user's
// connections under the virtual address registered with that session's number (2 or 3), and
// disappearing again at the end.
TEST_F(TerminalModeTest, EachUsersConnectionsLeaveUnderItsOwnAddressAndRootsAreDropped) {
    tavro::test::TestUser alice;
    tavro::test::TestUser bob;
    ASSERT_TRUE(alice.valid() && bob.valid());
    tavro::test::seedSessions(
        {tavro::test::makeSession(2, platform::sessions::State::Active, alice.name(), "", alice.uid(), true),
         tavro::test::makeSession(3, platform::sessions::State::Active, bob.name(), "", bob.uid(), true)});
    tables().addVirtualIP(2, net("10.9.0.11"));
    tables().addVirtualIP(3, net("10.9.0.12"));
    startTunnel();
    auto interceptor = ConnectionInterceptor::create();
    // Ended connections are forgotten by the kernel within a second.
    ASSERT_EQ(run(m_ns.exec() + "sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_time_wait=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_fin_wait=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_close_wait=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_last_ack=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_close=1"),
              0);
    EchoServers servers(m_gateway->namespaceName());
    ASSERT_TRUE(servers.ready());

    struct User {
        const tavro::test::TestUser* account; // none: root
        const char* address;
        uint16_t udpPort;
        uint16_t tcpPort;
    };
    // Distinct UDP and TCP source ports per user make each line that the echo servers record
    // traceable to one user and protocol.
    const User users[] = {{&alice, "10.9.0.11", 40011, 40012}, {&bob, "10.9.0.12", 40021, 40022}};
    // setpriv runs socat under the user's uid and gid with no supplementary groups, so its sockets
    // belong to that user and not to root.
    const auto as = [](const tavro::test::TestUser& user) {
        return "setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
               " --clear-groups ";
    };
    for (const User& user : users) {
        SCOPED_TRACE(user.address);
        const std::string prefix = m_ns.exec() + as(*user.account);
        const std::string udpAnswer = capture("echo hello | " + prefix + "socat -t 1 - UDP:10.9.0.1:7002,sourceport=" +
                                              std::to_string(user.udpPort) + " 2>/dev/null");
        EXPECT_EQ(udpAnswer, std::string(user.address) + ":" + std::to_string(user.udpPort));
        const std::string tcpAnswer = capture("echo hello | " + prefix + "socat -t 3 - TCP:10.9.0.1:7003,sourceport=" +
                                              std::to_string(user.tcpPort) + " 2>/dev/null");
        EXPECT_EQ(tcpAnswer, std::string(user.address) + ":" + std::to_string(user.tcpPort));
    }

    // Run as root with no setpriv, so no session applies and no answer is expected.
    EXPECT_EQ(capture("echo hello | " + m_ns.exec() + "socat -t 1 - UDP:10.9.0.1:7002,sourceport=40031 2>/dev/null"),
              "")
        << "root has no virtual address";
    EXPECT_EQ(run(m_ns.exec() + "ping -q -c 2 -i 0.2 -W 2 10.9.0.1 >/dev/null"), 0) << "ICMP passes unchanged";
    // Exact order and contents: root's datagram on port 40031 must be absent.
    EXPECT_EQ(servers.seen(), (std::vector<std::string>{"udp 10.9.0.11:40011", "tcp 10.9.0.11:40012",
                                                        "udp 10.9.0.12:40021", "tcp 10.9.0.12:40022"}));

    // The ended exchanges leave the connection table.
    for (const User& user : users) {
        for (const auto& [port, remote, protocol] :
             {std::tuple<uint16_t, uint16_t, uint8_t>{user.udpPort, 7002, udp}, {user.tcpPort, 7003, 6}}) {
            const ConnectionKey key =
                ConnectionKey::make(net("10.9.0.2"), net("10.9.0.1"), htons(port), htons(remote), protocol);
            // Each key gets up to 10 s to disappear, which is longer than the one-second conntrack
            // timeouts set above.
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (tables().getVirtualIP(key) && std::chrono::steady_clock::now() < end) {
                // The kernel reaps timed-out entries on its own schedule; listing its table makes it do so now.
                run(m_ns.exec() + "conntrack -L >/dev/null 2>&1");
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_FALSE(tables().getVirtualIP(key)) << port;
        }
    }
}

} // namespace

namespace {

// With offloads the adapter hands over super-packets, rewritten once before they are cut, and the segments
// that come back are rewritten one by one before they are merged: bulk streams of two users each way must still
// leave under each user's own address and arrive whole.
TEST_F(TerminalModeTest, BulkStreamsOfTwoUsersKeepTheirAddressesWithOffloads) {
    tavro::test::TestUser alice;
    tavro::test::TestUser bob;
    ASSERT_TRUE(alice.valid() && bob.valid());
    tavro::test::seedSessions(
        {tavro::test::makeSession(2, platform::sessions::State::Active, alice.name(), "", alice.uid(), true),
         tavro::test::makeSession(3, platform::sessions::State::Active, bob.name(), "", bob.uid(), true)});
    tables().addVirtualIP(2, net("10.9.0.11"));
    tables().addVirtualIP(3, net("10.9.0.12"));
    // startTunnel must not log "refused its offloads" in the captured category; otherwise the run
    // would not exercise the offload path.
    LogCapture log({"Tunnel_Windows"});
    startTunnel();
    EXPECT_FALSE(log.contains("refused its offloads"));
    auto interceptor = ConnectionInterceptor::create();

    // 3000000 bytes go each way per user, which is far more than one super-packet.
    constexpr std::size_t bytes = 3000000;
    const int listener =
        inNamespace(m_gateway->namespaceName(), [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(7004);
            local.sin_addr.s_addr = net("10.9.0.1");
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 4) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }).get();
    ASSERT_GE(listener, 0);
    // Takes each user's stream to its end, notes where it came from and how long it was, and answers with as much.
    auto server = std::async(std::launch::async, [listener] {
        std::vector<std::string> seen;
        for (int i = 0; i < 2; ++i) {
            const std::array<int, 1> fds = {listener};
            if (platform::waitForAny(fds, 20000) != 0) {
                break;
            }
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
            timeval timeout{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            std::vector<char> buffer(256 * 1024, 'x');
            std::size_t received = 0;
            for (ssize_t n = 0; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                received += static_cast<std::size_t>(n);
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            seen.push_back(std::string(text) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
                           std::to_string(received));
            std::fill(buffer.begin(), buffer.end(), 'y');
            // Sends in chunks of at most 256 KiB: 3000000 bytes take 11 full chunks of 262144 and
            // a last one of 116416 if every send completes.
            for (std::size_t sent = 0; sent < received;) {
                const ssize_t n = ::send(fd, buffer.data(), std::min(buffer.size(), received - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
        ::close(listener);
        return seen;
    });

    const auto as = [](const tavro::test::TestUser& user) {
        return "setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
               " --clear-groups ";
    };
    // Separate source ports keep the two streams apart in the server's record.
    const std::pair<const tavro::test::TestUser*, uint16_t> users[] = {{&alice, 40041}, {&bob, 40042}};
    for (const auto& [user, port] : users) {
        // wc -c counts what socat printed from the answer, so a complete reply yields "3000000\n".
        const std::string answered =
            capture("head -c " + std::to_string(bytes) + " /dev/zero | " + m_ns.exec() + as(*user) +
                    "socat -t 10 - TCP:10.9.0.1:7004,sourceport=" + std::to_string(port) + " | wc -c");
        EXPECT_EQ(answered, std::to_string(bytes) + "\n") << "the answer came back whole";
    }
    // The users run one after another, so alice's stream is accepted first.
    EXPECT_EQ(server.get(), (std::vector<std::string>{"10.9.0.11:40041 " + std::to_string(bytes),
                                                      "10.9.0.12:40042 " + std::to_string(bytes)}));
}

} // namespace
