#include "Wireguard/Wireguard.h"
#include "Exception.h"
#include "Gateway.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/WireguardStateNotifier.h"
#include "platform/TunDevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using wireguard::Wireguard;

namespace {

constexpr int warnLevel = 3;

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

QJsonObject linkJson(const NetNamespace& ns) {
    const auto doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(ns.exec() + "ip -j addr show dev TavroWinTun 2>/dev/null")));
    return doc.array().isEmpty() ? QJsonObject() : doc.array().first().toObject();
}

// A UDP socket bound in the calling thread's namespace.
int boundSocket(const char* address, uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(ipv4(address));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

class WireguardTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
        m_clientKeys = makeKeyPair();
        ASSERT_EQ(m_clientKeys.privateKey.size(), 44u);
        // Runtimes that start a helper thread with the first thread (ThreadSanitizer) do it now, so that
        // thread counts below see only the tunnel's own.
        std::thread([] {}).join();
    }
    void TearDown() override {
        m_gateway.reset();
        StateDirFixture::TearDown();
    }

    void startGateway() {
        m_gateway = std::make_unique<Gateway>(m_ns.name(), m_clientKeys.publicKey);
        ASSERT_TRUE(m_gateway->ready());
    }

    QJsonObject order() const {
        return QJsonObject{{"client_tunnel_ipv4", "10.9.0.2/24"},
                           {"public_key", m_gateway ? QString::fromStdString(m_gateway->publicKey()) : QString()},
                           {"server_port", Gateway::port},
                           {"dns_ipv4", "10.9.0.1"},
                           {"dns_suffix", "corp.test"}};
    }

    std::shared_ptr<Wireguard> createTunnel(const QJsonObject& message, const char* server = Gateway::address) {
        return Wireguard::create(message, m_clientKeys.privateKey, ipv4(server));
    }

    // The interface the system takes to that address.
    std::string way(const std::string& address) const {
        const auto doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(capture(m_ns.exec() + "ip -j route get " + address)));
        return doc.array().at(0).toObject()["dev"].toString().toStdString();
    }

    bool ping(const std::string& target, int count = 3) const {
        return run(m_ns.exec() + "ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + target + " >/dev/null") == 0;
    }

    NetNamespace m_ns{"tvrw"};
    KeyPair m_clientKeys;
    std::unique_ptr<Gateway> m_gateway;
};

TEST_F(WireguardTest, CarriesTrafficToARealPeerAndReleasesCleanly) {
    startGateway();
    const int threadsBefore = threadCount();
    LogCapture log({"Wireguard", "Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    EXPECT_EQ(threadCount(), threadsBefore + 3);

    const QJsonObject link = linkJson(m_ns);
    EXPECT_EQ(link.value("mtu").toInt(), 1420);
    EXPECT_TRUE(link.value("flags").toArray().contains("UP"));
    EXPECT_EQ(link.value("addr_info").toArray().first()["local"].toString(), "10.9.0.2");
    EXPECT_EQ(link.value("addr_info").toArray().first()["prefixlen"].toInt(), 24);

    wireguard::WireguardStateNotifier notifier(tunnel, nullptr, 20ms);
    QSignalSpy up(&notifier, &wireguard::WireguardStateNotifier::up);
    QSignalSpy statistics(&notifier, &wireguard::WireguardStateNotifier::statisticChanged);
    ASSERT_TRUE(up.wait(5000));
    EXPECT_EQ(tunnel->getState(), 1);
    const wireguard::wgstats before = tunnel->getWireguardStat();
    EXPECT_GE(before.time_since_last_handshake, 0);

    EXPECT_TRUE(ping(Gateway::tunnelAddress));
    ASSERT_TRUE(tunnel->setRoutes({{QHostAddress("10.9.1.0"), 24}}));

    const int server = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    const auto result = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 2 -J 2>/dev/null")));
    stop(server);
    const double received = result["end"]["sum_received"]["bits_per_second"].toDouble();
    EXPECT_GT(received, 1e6) << "TCP through the tunnel";

    statistics.wait(1000);
    ASSERT_FALSE(statistics.isEmpty());
    const wireguard::wgstats after = tunnel->getWireguardStat();
    EXPECT_GT(after.tx_bytes, before.tx_bytes + 1000000);
    EXPECT_GT(after.rx_bytes, before.rx_bytes);

    // Release while a stream is running: every worker is joined and the adapter is gone.
    const int server2 = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    const int client = spawn(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 10 >/dev/null 2>&1");
    std::this_thread::sleep_for(1s);
    tunnel.reset();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_TRUE(linkJson(m_ns).isEmpty());
    notifier.updateState(); // a released tunnel is simply not looked at any more
    stop(client);
    stop(server2);
    EXPECT_EQ(log.count("Keep-alive thread is stopped"), 1);
    EXPECT_EQ(log.count("Thread for reading from socket is stopped"), 1);
    EXPECT_EQ(log.count("Thread for reading from utun is stopped"), 1);
}

TEST_F(WireguardTest, TcpBothWaysArrivesWholeWithOffloadsAndWithout) {
    startGateway();
    for (const bool offloads : {true, false}) {
        SCOPED_TRACE(offloads ? "offloads" : "offloads forced off");
        platform::setOffloadsForcedOff(!offloads);
        LogCapture log({"Tunnel_Windows"});
        auto tunnel = createTunnel(order());
        platform::setOffloadsForcedOff(false);
        EXPECT_EQ(log.contains("the system refused its offloads"), !offloads);
        ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
        EXPECT_TRUE(exchangeStreams(m_gateway->namespaceName(), Gateway::tunnelAddress, 7100, 16 * 1024 * 1024));
        for (const char* direction : {"", " -R"}) {
            SCOPED_TRACE(*direction ? "gateway to client" : "client to gateway");
            const int server = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
            std::this_thread::sleep_for(300ms);
            const auto result = QJsonDocument::fromJson(QByteArray::fromStdString(
                capture(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 2 -J" + direction + " 2>/dev/null")));
            stop(server);
            EXPECT_GT(result["end"]["sum_received"]["bytes"].toDouble(), 1e6);
        }
        tunnel.reset();
    }
}

TEST_F(WireguardTest, SpeaksFirstWithAHandshakeAndSkipsEmptyDatagrams) {
    // A gateway that only listens.
    const int listener = boundSocket("127.0.0.1", 51999);
    ASSERT_GE(listener, 0);
    LogCapture log({"Wireguard_Windows"});
    QJsonObject message = order();
    message["public_key"] = QString::fromStdString(makeKeyPair().publicKey);
    message["server_port"] = 51999;
    auto tunnel = createTunnel(message, "127.0.0.1");

    uint8_t datagram[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t size =
        ::recvfrom(listener, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(size, 148) << "a handshake initiation";
    EXPECT_EQ(datagram[0], 1);
    EXPECT_EQ(datagram[1] | datagram[2] | datagram[3], 0);
    EXPECT_EQ(ntohs(from.sin_port), tunnel->localPort());

    ASSERT_EQ(::sendto(listener, "", 0, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 0);
    EXPECT_TRUE(waitFor([&] { return log.count("Empty UDP packet received ?", 1) == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tunnel->getState(), 0) << "no answer is no error";
    ::close(listener);
}

TEST_F(WireguardTest, ABurstOfDatagramsAllReachTheAdapter) {
    startGateway();
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    const int receiver = boundSocket(Gateway::clientTunnelAddress, 7000, 8 << 20);
    ASSERT_GE(receiver, 0);

    constexpr int burst = 1000;
    const std::string gatewayNs = "/var/run/netns/" + m_gateway->namespaceName();
    std::thread sender([&] {
        const int target = ::open(gatewayNs.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7000);
        to.sin_addr.s_addr = htonl(ipv4(Gateway::clientTunnelAddress));
        for (int i = 0; i < burst; ++i) {
            const std::string payload = "datagram " + std::to_string(i);
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        ::close(fd);
    });
    sender.join();
    int received = 0;
    char buffer[256];
    while (received<burst&& ::recv(receiver, buffer, sizeof(buffer), 0)> 0) {
        ++received;
    }
    EXPECT_EQ(received, burst);
    ::close(receiver);
}

TEST_F(WireguardTest, SurvivesThePeerGoingAwayAndAnswersItsReturn) {
    startGateway();
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    ASSERT_TRUE(ping(Gateway::tunnelAddress));

    const int pinger = spawn(m_ns.exec() + "ping -q -i 0.05 -c 40 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(500ms);
    m_gateway->kill();
    std::this_thread::sleep_for(1s);
    stop(pinger);
    EXPECT_EQ(tunnel->getState(), 1) << "refused datagrams are no network error";

    // Same keys again; the gateway knows where the client is and starts the handshake itself.
    ASSERT_TRUE(m_gateway->start(std::string(Gateway::clientUnderlay) + ":" + std::to_string(tunnel->localPort())));
    EXPECT_EQ(run(m_gateway->exec() + "ping -q -c 3 -i 0.2 -W 3 10.9.0.2 >/dev/null"), 0);
    EXPECT_TRUE(ping(Gateway::tunnelAddress));
}

TEST_F(WireguardTest, LosingTheRouteToTheGatewayIsANetworkError) {
    startGateway();
    LogCapture log({"Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));

    ASSERT_EQ(run(m_ns.exec() + "ip route del 192.168.77.0/24 dev veth0"), 0);
    EXPECT_FALSE(ping(Gateway::tunnelAddress, 2));
    EXPECT_FALSE(ping(Gateway::tunnelAddress, 2));
    EXPECT_EQ(tunnel->getState(), 2);
    EXPECT_EQ(log.texts(warnLevel), std::vector<std::string>{"Network error on UDP packet send: 10051"});

    // The flag stays even when the route comes back.
    ASSERT_EQ(run(m_ns.exec() + "ip route add 192.168.77.0/24 dev veth0"), 0);
    EXPECT_EQ(tunnel->getState(), 2);
}

// While the gateway sends, someone takes the adapter down (its packets are dropped, the tunnel stays) and then
// deletes it: that tunnel ends with a network error and its adapter workers return; the process lives on and
// a new tunnel comes up.
TEST_F(WireguardTest, AdapterTakenAwayUnderTrafficEndsOnlyThisTunnel) {
    startGateway();
    const int threadsBefore = threadCount();
    LogCapture log({"Tunnel_Windows", "Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    wireguard::WireguardStateNotifier notifier(tunnel, nullptr, 20ms);
    QSignalSpy networkError(&notifier, &wireguard::WireguardStateNotifier::networkError);
    const int flood =
        spawn(m_gateway->exec() + "ping -q -i 0.002 -w 20 " + Gateway::clientTunnelAddress + " >/dev/null 2>&1");

    ASSERT_EQ(run(m_ns.exec() + "ip link set TavroWinTun down"), 0);
    EXPECT_TRUE(waitFor([&] { return log.contains("the adapter is down"); }));
    ASSERT_EQ(run(m_ns.exec() + "ip link set TavroWinTun up"), 0);
    EXPECT_TRUE(ping(Gateway::tunnelAddress));
    EXPECT_EQ(tunnel->getState(), 1);

    ASSERT_EQ(run(m_ns.exec() + "ip link del TavroWinTun"), 0);
    EXPECT_TRUE(networkError.wait(5000));
    EXPECT_EQ(tunnel->getState(), 2);
    // Both readers have ended; the engine timer runs until the tunnel is released.
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore + 1; }));
    EXPECT_TRUE(log.contains("Failed to read packet from wintun interface"));
    tunnel.reset();
    EXPECT_EQ(threadCount(), threadsBefore);

    tunnel = createTunnel(order());
    EXPECT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    EXPECT_TRUE(ping(Gateway::tunnelAddress));
    stop(flood);
}

// A machine whose default route has the metric 0 and whose LAN holds the gateway, with the full tunnel and the LAN
// ordered: outside traffic and the LAN go through the tunnel, the tunnel's own datagrams still reach the gateway
// by the LAN, and after the release the machine's routes are as before.
TEST_F(WireguardTest, FullTunnelOverTheMachinesDefaultRouteKeepsTheGatewayOutside) {
    startGateway();
    ASSERT_EQ(run(m_ns.exec() + "ip route add default via 192.168.77.254 dev veth0 metric 0"), 0);
    // An outside address that answers only through the tunnel.
    ASSERT_EQ(run(m_gateway->exec() + "ip addr add 198.51.100.1/32 dev lo"), 0);
    const std::string table = m_ns.exec() + "ip -4 -j route show table all";
    const std::string before = capture(table);
    {
        auto tunnel = createTunnel(order());
        ASSERT_TRUE(tunnel->setRoutes({{QHostAddress("0.0.0.0"), 0}, {QHostAddress("192.168.77.0"), 24}}));
        EXPECT_EQ(way("198.51.100.1"), "TavroWinTun");
        EXPECT_EQ(way("192.168.77.9"), "TavroWinTun");
        EXPECT_EQ(way(Gateway::address), "veth0");
        EXPECT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
        EXPECT_TRUE(ping("198.51.100.1"));
        EXPECT_TRUE(ping(Gateway::tunnelAddress));
        EXPECT_EQ(tunnel->getState(), 1);
    }
    EXPECT_EQ(capture(table), before);
}

// The tunnel's own network holds the gateway (a /25 inside the machine's /24): the adapter's on-link route would take
// the tunnel's own datagrams into the tunnel; the gateway keeps its way by the LAN, the handshake completes, and
// after the release the machine's routes are as before.
TEST_F(WireguardTest, ATunnelNetworkThatHoldsTheGatewayKeepsItsWayOutside) {
    startGateway();
    const std::string table = m_ns.exec() + "ip -4 -j route show table all";
    const std::string before = capture(table);
    {
        QJsonObject message = order();
        message["client_tunnel_ipv4"] = "192.168.77.100/25";
        auto tunnel = createTunnel(message);
        ASSERT_TRUE(tunnel->setRoutes({}));
        EXPECT_EQ(way(Gateway::address), "veth0");
        EXPECT_EQ(way("192.168.77.9"), "TavroWinTun");
        EXPECT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
        EXPECT_TRUE(ping(Gateway::address));
    }
    EXPECT_EQ(capture(table), before);
}

TEST_F(WireguardTest, RefusedOrdersLeaveNothingBehind) {
    startGateway();
    struct Case {
        const char* what;
        const char* key;
        QJsonValue value;
        std::string message; // start of the text
    };
    const Case cases[] = {
        {"malformed key", "public_key", "not-a-key", "Error creating Wireguard tunnel."},
        {"port 0", "server_port", 0, "Failed to call connect for UDP socket for Wireguard. Win Error = 10049"},
        {"port above 16 bits", "server_port", 65536 + 51820,
         "Failed to call connect for UDP socket for Wireguard. Win Error = 10049"},
        {"no tunnel address", "client_tunnel_ipv4", "garbage",
         "Invalid client_tunnel_ipv4 garbage: not an IPv4 address with a prefix length"},
        {"multicast", "client_tunnel_ipv4", "224.0.0.1/32", "Invalid client_tunnel_ipv4 224.0.0.1/32: a multicast"},
        {"broadcast", "client_tunnel_ipv4", "255.255.255.255/32",
         "Invalid client_tunnel_ipv4 255.255.255.255/32: a broadcast"},
        {"loopback", "client_tunnel_ipv4", "127.0.0.2/8", "Invalid client_tunnel_ipv4 127.0.0.2/8: a loopback"},
        {"no network", "client_tunnel_ipv4", "10.8.0.2/0", "Invalid client_tunnel_ipv4 10.8.0.2/0: the prefix"},
        {"the gateway's own address", "client_tunnel_ipv4", "192.168.77.2/24",
         "Invalid client_tunnel_ipv4 192.168.77.2/24: the gateway's own address"},
    };
    const int threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject message = order();
        message[c.key] = c.value;
        try {
            createTunnel(message);
            ADD_FAILURE() << "no exception";
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
        EXPECT_EQ(threadCount(), threadsBefore);
    }
}

TEST(WireguardStateTest, StateFromFlagAndHandshakeAge) {
    struct Case {
        bool networkError;
        int64_t seconds;
        int state;
    };
    const Case cases[] = {{false, -1, 0},  {false, 0, 1}, {false, 179, 1},
                          {false, 180, 2}, {true, -1, 2}, {true, 10, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(Wireguard::stateFrom(c.networkError, c.seconds), c.state) << c.networkError << " " << c.seconds;
    }
}

} // namespace
