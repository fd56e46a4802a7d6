#include "Terminal/ConnectionInterceptor.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceRecords.h"
#include "platform/Wait.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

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

} // namespace
