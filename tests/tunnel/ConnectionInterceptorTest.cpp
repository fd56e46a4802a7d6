#include "Terminal/ConnectionInterceptor.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/ConnectionCapture.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceRecords.h"
#include "platform/Wait.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <condition_variable>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using platform::sessions::State;
using Terminal::ConnectionKey;

namespace {

constexpr uint8_t tcp = 6;
constexpr uint8_t udp = 17;
constexpr int errorLevel = 4;

uint32_t net(const char* text) {
    return htonl(ipv4(text));
}

ConnectionKey tunnelKey(uint16_t localPort, uint16_t remotePort, uint8_t protocol) {
    return ConnectionKey::make(net("10.9.0.2"), net("10.9.0.1"), htons(localPort), htons(remotePort), protocol);
}

template <typename Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

uint32_t driverState() {
    const auto record = platform::services::query(platform::captureDriverService);
    return record ? record->state : 0;
}

// One datagram to 10.9.0.1:7000 from each of `count` ports from `firstPort` on, each from a socket of its own, sent
// by a child process as the given user; its exit status. A first packet the kernel drops fails its send, which the
// child lets pass: the capture must account for it.
int sendBurst(uint16_t firstPort, int count, uid_t uid, gid_t gid) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    to.sin_addr.s_addr = net("10.9.0.1");
    const pid_t sender = ::fork();
    if (sender < 0) {
        return -1;
    }
    if (sender == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(static_cast<uint16_t>(firstPort + i));
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
                ::_exit(3);
            }
            (void)::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(sender, &status, 0) != sender) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first-packet drops that warn lines or capture details report, summed.
int reportedDrops(const std::vector<std::string>& texts) {
    static const std::regex dropped("the kernel dropped the first packets of ([0-9]+) new connections");
    int sum = 0;
    for (const auto& text : texts) {
        std::smatch match;
        if (std::regex_search(text, match, dropped)) {
            sum += std::stoi(match[1]);
        }
    }
    return sum;
}

class ConnectionInterceptorTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
        ASSERT_TRUE(m_user.valid());
        tavro::test::seedSession(tavro::test::makeSession(3, State::Active, m_user.name(), "", m_user.uid()));
        m_tunnel.emplace(ipv4("10.9.0.2"), 24);
        m_tables.addVirtualIP(3, net("10.9.0.11"));
    }
    void TearDown() override {
        m_tunnel.reset();
        StateDirFixture::TearDown();
    }

    // Sends one datagram through the adapter from the given port, as the test user or as root.
    void sendDatagram(uint16_t localPort, bool asUser) {
        const std::string as = asUser ? "setpriv --reuid=" + std::to_string(m_user.uid()) +
                                            " --regid=" + std::to_string(m_user.gid()) + " --clear-groups "
                                      : "";
        ASSERT_EQ(run("echo hello | " + m_ns.exec() + as +
                      "socat -u - UDP:10.9.0.1:7000,sourceport=" + std::to_string(localPort)),
                  0);
    }

    // The next packet the adapter carries from the given local port, with what the tables said of its
    // connection at the moment it arrived.
    std::optional<std::optional<uint32_t>> nextPacketFrom(uint16_t localPort, uint8_t protocol) {
        const std::array<int, 1> fds = {m_tunnel->readWaitEvent()};
        std::vector<uint8_t> buffer(65536);
        while (platform::waitForAny(fds, 3000) == 0) {
            const uint64_t n = m_tunnel->readData(buffer.data(), buffer.size()).value_or(0);
            if (n >= 24 && buffer[9] == protocol && (buffer[20] << 8 | buffer[21]) == localPort) {
                return m_tables.getVirtualIP(tunnelKey(localPort, protocol == tcp ? 7001 : 7000, protocol));
            }
        }
        return std::nullopt;
    }

    // Whether the connection leaves the tables once the kernel has dropped it. The kernel reaps timed-out
    // entries on its own schedule (up to a minute apart); listing its table makes it reap them now.
    bool forgotten(const ConnectionKey& key) {
        return waitFor(
            [&] {
                run(m_ns.exec() + "conntrack -L >/dev/null 2>&1");
                return !m_tables.getVirtualIP(key);
            },
            10s);
    }

    std::string captureChain() const {
        std::string chain = capture(m_ns.exec() + "iptables -w -t mangle -S | grep -o -m1 'TAVRO_CAPTURE_[0-9]*'");
        while (!chain.empty() && chain.back() == '\n') {
            chain.pop_back();
        }
        return chain;
    }

    std::mutex m_watchdogMutex;
    std::condition_variable m_watchdogDone;
    bool m_finished = false;
    NetNamespace m_ns{"tvri"};
    tavro::test::TestUser m_user;
    std::optional<Tunnel> m_tunnel;
    Terminal::TerminalTablesManager m_tables;
};

TEST_F(ConnectionInterceptorTest, EachConnectionIsMappedBeforeItsFirstPacketAndLeavesWhenClosed) {
    ConnectionInterceptor interceptor(m_tables);
    EXPECT_EQ(driverState(), platform::services::state::Running);
    // Closed connections are forgotten within a second.
    ASSERT_EQ(run(m_ns.exec() + "sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=1 "
                                "net.netfilter.nf_conntrack_tcp_timeout_syn_sent=1"),
              0);

    sendDatagram(40100, true);
    const auto userPacket = nextPacketFrom(40100, udp);
    ASSERT_TRUE(userPacket) << "the datagram went on";
    EXPECT_EQ(*userPacket, net("10.9.0.11")) << "mapped before the first packet left";

    sendDatagram(40101, false);
    const auto rootPacket = nextPacketFrom(40101, udp);
    ASSERT_TRUE(rootPacket);
    EXPECT_FALSE(*rootPacket) << "root's session has no virtual address";

    const int connecting = spawn(m_ns.exec() + "setpriv --reuid=" + std::to_string(m_user.uid()) +
                                 " --regid=" + std::to_string(m_user.gid()) +
                                 " --clear-groups socat -u - TCP:10.9.0.1:7001,sourceport=40102 </dev/null "
                                 ">/dev/null 2>&1");
    const auto syn = nextPacketFrom(40102, tcp);
    stop(connecting);
    ASSERT_TRUE(syn);
    EXPECT_EQ(*syn, net("10.9.0.11"));

    EXPECT_TRUE(forgotten(tunnelKey(40100, 7000, udp))) << "the datagram's flow timed out";
    EXPECT_TRUE(forgotten(tunnelKey(40102, 7001, tcp))) << "the unanswered connection timed out";

    interceptor.destructor();
    EXPECT_EQ(driverState(), platform::services::state::Stopped);
    EXPECT_EQ(captureChain(), "") << "the rules are gone";
    sendDatagram(40103, true);
    EXPECT_TRUE(nextPacketFrom(40103, udp)) << "nothing is held any more";
}

TEST_F(ConnectionInterceptorTest, OnlyTheLastInterceptorStopsTheDriver) {
    auto first = std::make_unique<ConnectionInterceptor>(m_tables);
    auto second = std::make_unique<ConnectionInterceptor>(m_tables);
    first.reset();
    EXPECT_EQ(driverState(), platform::services::state::Running);
    sendDatagram(40200, true);
    const auto packet = nextPacketFrom(40200, udp);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, net("10.9.0.11")) << "the second one records alone";
    second.reset();
    EXPECT_EQ(driverState(), platform::services::state::Stopped);
}

TEST_F(ConnectionInterceptorTest, AFailedTeardownIsLoggedAndLeavesTheNextInterceptorWorking) {
    LogCapture log({"ConnectionInterceptor"});
    auto held = ConnectionInterceptor::create();
    const std::string chain = captureChain();
    ASSERT_FALSE(chain.empty());
    // Someone else still jumps to the chain: it cannot be deleted.
    ASSERT_EQ(run(m_ns.exec() + "iptables -w -t mangle -A POSTROUTING -j " + chain), 0);
    EXPECT_NO_THROW(held.reset());
    const auto errors = log.texts(errorLevel);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to call WinDivertClose. Win Error = 31", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(chain), std::string::npos) << "the firewall's own words are kept";
    EXPECT_EQ(driverState(), platform::services::state::Stopped) << "the later steps still ran";

    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.create(platform::captureDriverMutex));
    EXPECT_TRUE(mutex.owned()) << "the driver mutex was released";
    mutex.close();

    ASSERT_EQ(run(m_ns.exec() + "iptables -w -t mangle -D POSTROUTING -j " + chain), 0);
    ConnectionInterceptor next(m_tables);
    sendDatagram(40300, true);
    const auto packet = nextPacketFrom(40300, udp);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, net("10.9.0.11"));
}

// A terminal server's burst of new connections: every one is recorded before its first packet leaves, or the
// kernel's count of the first packets it dropped is logged; none passes unrecorded and unreported.
TEST_F(ConnectionInterceptorTest, ABurstOfNewFlowsIsRecordedOrReported) {
    constexpr int flows = 10000;
    constexpr uint16_t firstPort = 30000;
    LogCapture log({"ConnectionInterceptor"});
    ConnectionInterceptor interceptor(m_tables);

    // One datagram from each of 10,000 ports, as the session's user, as fast as one process can send them.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(sendBurst(firstPort, flows, m_user.uid(), m_user.gid()), 0);
    const auto burst =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    const auto drops = [&] { return reportedDrops(log.texts(3)); };
    int recorded = 0;
    const auto accounted = [&] {
        recorded = 0;
        for (int i = 0; i < flows; ++i) {
            recorded += m_tables.getVirtualIP(tunnelKey(static_cast<uint16_t>(firstPort + i), 7000, udp)) ? 1 : 0;
        }
        return recorded + drops() == flows;
    };
    // Well within the 30 s after which the kernel forgets an unanswered datagram's flow (and the tables with it).
    EXPECT_TRUE(waitFor(accounted, 20s)) << recorded << " recorded and " << drops() << " reported dropped of " << flows
                                         << " flows sent in " << burst.count() << " ms";
}

// A capture that falls behind: the queue holds what it can, the kernel drops the rest of the first packets (no
// fail-open, so none leaves unrecorded) and the receive reports the kernel's counts, once an interval.
TEST_F(ConnectionInterceptorTest, FirstPacketsBeyondTheQueueAreDroppedAndCounted) {
    constexpr int flows = 20000; // more than the queue holds
    constexpr uint16_t firstPort = 20000;
    platform::ConnectionCapture capture;
    ASSERT_TRUE(capture.open(Tunnel::adapterName)) << capture.details();
    ASSERT_EQ(sendBurst(firstPort, flows, m_user.uid(), m_user.gid()), 0);

    std::thread watchdog([&capture, this] {
        std::unique_lock lock(m_watchdogMutex);
        if (!m_watchdogDone.wait_for(lock, 60s, [this] { return m_finished; })) {
            capture.shutdown();
        }
    });
    int connects = 0;
    std::vector<std::string> reports;
    platform::SocketEvent event;
    while (connects + reportedDrops(reports) < flows) {
        if (capture.receive(event)) {
            connects += event.kind == platform::SocketEvent::Kind::Connect ? 1 : 0;
            continue;
        }
        if (platform::getLastError() != platform::captureEventsLost) {
            break;
        }
        reports.push_back(capture.details());
    }
    {
        std::lock_guard lock(m_watchdogMutex);
        m_finished = true;
    }
    m_watchdogDone.notify_all();
    watchdog.join();
    EXPECT_EQ(connects + reportedDrops(reports), flows) << connects << " received";
    EXPECT_LT(connects, flows);
    EXPECT_LE(reports.size(), 20U) << "one report an interval";
    EXPECT_TRUE(capture.close());
}

} // namespace
