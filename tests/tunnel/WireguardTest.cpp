/*
 * Runs the WireGuard tunnel end to end inside private network namespaces. The fixture enters a
 * namespace, makes a client key pair and can start a Gateway peer. Each test then builds a tunnel
 * from a JSON order, the client's private key and the gateway's underlay address, and watches it
 * from outside: ip, ping and iperf3 run in the namespaces, raw sockets, captured log lines, thread
 * counts and WireguardStateNotifier signals. The last tests call the static helpers
 * receiveErrorEndsReader and stateFrom, and platform::UdpSocket, directly without the fixture.
 */
#include "Wireguard/Wireguard.h"
#include "Exception.h"
#include "Gateway.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/WireguardStateNotifier.h"
#include "platform/LastError.h"
#include "platform/TunDevice.h"
#include "platform/UdpSocket.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using wireguard::Wireguard;

namespace {

// Level passed to LogCapture::texts to select the warning lines checked in the route-loss test.
constexpr int warnLevel = 3;

// Polls every 10 ms until the predicate holds or the limit has passed. A check that runs just
// after the deadline still counts if it succeeds, because the time is only compared after a failed
// check.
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

// Standard error is discarded, so when the adapter does not exist the output is empty and no array
// is parsed. The function then returns an empty object, which the tests read as "adapter gone".
QJsonObject linkJson(const NetNamespace& ns) {
    const auto doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(ns.exec() + "ip -j addr show dev TavroWinTun 2>/dev/null")));
    return doc.array().isEmpty() ? QJsonObject() : doc.array().first().toObject();
}

// A UDP socket bound in the calling thread's namespace.
int boundSocket(const char* address, uint16_t port, int receiveBuffer = 0) {
    // A negative fd from socket() is not checked here; only a failed bind returns -1. Port 0 gets
    // an ephemeral port, which the socket test reads back with getsockname.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // SO_RCVBUFFORCE sets the buffer past the system maximum, which lets a burst queue up before
    // it is read.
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
    // A 3 s receive timeout makes recv return -1 instead of blocking forever when datagrams are
    // lost. The burst test relies on this to end its loop.
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// Each test gets a fresh state directory, the entered namespace "tvrw" and a new client key pair.
// The gateway is optional and is started by tests that need a live peer.
class WireguardTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // An ASSERT in SetUp stops the test before its body runs when the namespace could not be
        // entered.
        ASSERT_TRUE(m_ns.entered());
        m_clientKeys = makeKeyPair();
        // 44 characters is the base64 text of a 32-byte key: 11 groups of 4 characters.
        ASSERT_EQ(m_clientKeys.privateKey.size(), 44u);
        // Runtimes that start a helper thread with the first thread (ThreadSanitizer) do it now, so that
        // thread counts below see only the tunnel's own.
        std::thread([] {}).join();
    }
    // The gateway is released before the state directory fixture tears down.
    void TearDown() override {
        m_gateway.reset();
        StateDirFixture::TearDown();
    }

    // The gateway gets the client's public key as its peer, so only this fixture's key pair can
    // complete a handshake with it.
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

    // The server text is turned into a host-order IPv4 number; by default it is the gateway's
    // underlay address.
    std::shared_ptr<Wireguard> createTunnel(const QJsonObject& message, const char* server = Gateway::address) {
        return Wireguard::create(message, m_clientKeys.privateKey, ipv4(server));
    }

    // The interface the system takes to that address.
    std::string way(const std::string& address) const {
        // `ip -j route get` prints a one-element array whose "dev" names the outgoing interface
        // for that destination.
        const auto doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(capture(m_ns.exec() + "ip -j route get " + address)));
        return doc.array().at(0).toObject()["dev"].toString().toStdString();
    }

    // Sends count echoes 0.2 s apart, waiting up to 2 s for each reply; exit status 0 counts as
    // reachable.
    bool ping(const std::string& target, int count = 3) const {
        return run(m_ns.exec() + "ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + target + " >/dev/null") == 0;
    }

    // Declared before the keys and the gateway, so it is constructed first and destroyed last.
    NetNamespace m_ns{"tvrw"};
    KeyPair m_clientKeys;
    std::unique_ptr<Gateway> m_gateway;
};

// Checks the adapter settings, the handshake, TCP throughput and the statistics, then releases the
// tunnel under load and checks that each worker stopped exactly once.
TEST_F(WireguardTest, CarriesTrafficToARealPeerAndReleasesCleanly) {
    startGateway();
    const int threadsBefore = threadCount();
    LogCapture log({"Wireguard", "Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    // Three new threads, matching the three worker stop messages counted at the end.
    EXPECT_EQ(threadCount(), threadsBefore + 3);

    const QJsonObject link = linkJson(m_ns);
    EXPECT_EQ(link.value("mtu").toInt(), 1420);
    EXPECT_TRUE(link.value("flags").toArray().contains("UP"));
    EXPECT_EQ(link.value("addr_info").toArray().first()["local"].toString(), "10.9.0.2");
    EXPECT_EQ(link.value("addr_info").toArray().first()["prefixlen"].toInt(), 24);

    // The notifier samples the tunnel every 20 ms; its up signal marks a completed handshake.
    wireguard::WireguardStateNotifier notifier(tunnel, nullptr, 20ms);
    QSignalSpy up(&notifier, &wireguard::WireguardStateNotifier::up);
    QSignalSpy statistics(&notifier, &wireguard::WireguardStateNotifier::statisticChanged);
    ASSERT_TRUE(up.wait(5000));
    EXPECT_EQ(tunnel->getState(), 1);
    const wireguard::wgstats before = tunnel->getWireguardStat();
    // stateFrom treats -1 as "no handshake yet", so a value of 0 or more confirms one happened.
    EXPECT_GE(before.time_since_last_handshake, 0);

    EXPECT_TRUE(ping(Gateway::tunnelAddress));
    ASSERT_TRUE(tunnel->setRoutes({{QHostAddress("10.9.1.0"), 24}}));

    // `-1` makes the server end after one client, and `timeout 30` caps it if no client comes. The
    // 300 ms sleep gives it time to listen.
    const int server = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    const auto result = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 2 -J 2>/dev/null")));
    stop(server);
    const double received = result["end"]["sum_received"]["bits_per_second"].toDouble();
    // Checks for more than 1e6 bits per second received over the 2-second run.
    EXPECT_GT(received, 1e6) << "TCP through the tunnel";

    statistics.wait(1000);
    ASSERT_FALSE(statistics.isEmpty());
    const wireguard::wgstats after = tunnel->getWireguardStat();
    // The client sent TCP data for two seconds, so more than a megabyte must have left through the
    // tunnel since the first sample.
    EXPECT_GT(after.tx_bytes, before.tx_bytes + 1000000);
    EXPECT_GT(after.rx_bytes, before.rx_bytes);

    // Release while a stream is running: every worker is joined and the adapter is gone.
    const int server2 = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    const int client = spawn(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 10 >/dev/null 2>&1");
    std::this_thread::sleep_for(1s);
    // The reset happens while the 10-second client is still sending, so each worker is stopped
    // mid-traffic.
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

// Runs the same checks once with the adapter's offloads and once with them refused.
TEST_F(WireguardTest, TcpBothWaysArrivesWholeWithOffloadsAndWithout) {
    startGateway();
    for (const bool offloads : {true, false}) {
        SCOPED_TRACE(offloads ? "offloads" : "offloads forced off");
        // The override is set only around creation and cleared at once, so later tunnels start
        // with the default. The log line shows whether this tunnel saw the refusal.
        platform::setOffloadsForcedOff(!offloads);
        LogCapture log({"Tunnel_Windows"});
        auto tunnel = createTunnel(order());
        platform::setOffloadsForcedOff(false);
        EXPECT_EQ(log.contains("the system refused its offloads"), !offloads);
        ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
        // 16 MiB streamed each way across the tunnel to the gateway's tunnel address on port 7100
        // must arrive whole.
        EXPECT_TRUE(exchangeStreams(m_gateway->namespaceName(), Gateway::tunnelAddress, 7100, 16 * 1024 * 1024));
        // An empty suffix lets the client send; " -R" reverses iperf3 so the gateway sends.
        for (const char* direction : {"", " -R"}) {
            SCOPED_TRACE(*direction ? "gateway to client" : "client to gateway");
            const int server = spawn(m_gateway->exec() + "timeout 30 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
            std::this_thread::sleep_for(300ms);
            const auto result = QJsonDocument::fromJson(QByteArray::fromStdString(
                capture(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 2 -J" + direction + " 2>/dev/null")));
            stop(server);
            EXPECT_GT(result["end"]["sum_received"]["bytes"].toDouble(), 1e6);
        }
        // Released inside the loop so the second pass starts with no adapter from the first.
        tunnel.reset();
    }
}

// No gateway answers, so the tunnel is expected to send a handshake initiation on its own and then
// simply wait.
TEST_F(WireguardTest, SpeaksFirstWithAHandshakeAndSkipsEmptyDatagrams) {
    // A gateway that only listens.
    const int listener = boundSocket("127.0.0.1", 51999);
    ASSERT_GE(listener, 0);
    LogCapture log({"Wireguard_Windows"});
    QJsonObject message = order();
    // A random public key that nobody holds, so no reply can ever complete the handshake.
    message["public_key"] = QString::fromStdString(makeKeyPair().publicKey);
    message["server_port"] = 51999;
    auto tunnel = createTunnel(message, "127.0.0.1");

    uint8_t datagram[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t size =
        ::recvfrom(listener, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(size, 148) << "a handshake initiation";
    // In the WireGuard wire format, byte 0 is the message type (1 for an initiation), followed by
    // three zero reserved bytes.
    EXPECT_EQ(datagram[0], 1);
    EXPECT_EQ(datagram[1] | datagram[2] | datagram[3], 0);
    // The source port is the tunnel's own socket, which the test later answers through.
    EXPECT_EQ(ntohs(from.sin_port), tunnel->localPort());

    // A zero-length datagram to the tunnel's socket must be logged once and otherwise ignored.
    ASSERT_EQ(::sendto(listener, "", 0, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 0);
    EXPECT_TRUE(waitFor([&] { return log.count("Empty UDP packet received ?", 1) == 1; }));
    std::this_thread::sleep_for(200ms);
    // Still 0 (no handshake) rather than 2, so an unanswered initiation and an empty datagram do
    // not set the network error flag.
    EXPECT_EQ(tunnel->getState(), 0) << "no answer is no error";
    ::close(listener);
}

// Checks that 1000 small datagrams from the gateway side arrive at the client through the tunnel
// without loss.
TEST_F(WireguardTest, ABurstOfDatagramsAllReachTheAdapter) {
    startGateway();
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    // An 8 << 20 = 8,388,608-byte buffer holds the whole burst, so any shortfall comes from the
    // tunnel and not from this socket.
    const int receiver = boundSocket(Gateway::clientTunnelAddress, 7000, 8 << 20);
    ASSERT_GE(receiver, 0);

    constexpr int burst = 1000;
    const std::string gatewayNs = "/var/run/netns/" + m_gateway->namespaceName();
    // setns changes only the calling thread's namespace, so sending from a separate thread leaves
    // the test thread in the client namespace.
    std::thread sender([&] {
        const int target = ::open(gatewayNs.c_str(), O_RDONLY | O_CLOEXEC);
        // An ASSERT inside the lambda only returns from the lambda; the failure is still recorded
        // for the test.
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
    // Stops at the full count or when recv fails, which the 3 s timeout guarantees happens after
    // the last datagram.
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

    // About 20 pings a second for 40 pings, so traffic is flowing when the gateway dies half a
    // second in.
    const int pinger = spawn(m_ns.exec() + "ping -q -i 0.05 -c 40 10.9.0.1 >/dev/null 2>&1");
    std::this_thread::sleep_for(500ms);
    m_gateway->kill();
    std::this_thread::sleep_for(1s);
    stop(pinger);
    // After the peer is gone, sends keep failing at the far side, but the state must stay 1.
    EXPECT_EQ(tunnel->getState(), 1) << "refused datagrams are no network error";

    // Same keys again; the gateway knows where the client is and starts the handshake itself.
    ASSERT_TRUE(m_gateway->start(std::string(Gateway::clientUnderlay) + ":" + std::to_string(tunnel->localPort())));
    // The gateway pings first, so the gateway has to start the new handshake toward the client's
    // known endpoint.
    EXPECT_EQ(run(m_gateway->exec() + "ping -q -c 3 -i 0.2 -W 3 10.9.0.2 >/dev/null"), 0);
    EXPECT_TRUE(ping(Gateway::tunnelAddress));
}

TEST_F(WireguardTest, LosingTheRouteToTheGatewayIsANetworkError) {
    startGateway();
    LogCapture log({"Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));

    // Removes the client's route to the gateway's LAN, so the tunnel's sends to the gateway fail
    // locally.
    ASSERT_EQ(run(m_ns.exec() + "ip route del 192.168.77.0/24 dev veth0"), 0);
    // Two rounds of pings force sends through the tunnel while the route is missing.
    EXPECT_FALSE(ping(Gateway::tunnelAddress, 2));
    EXPECT_FALSE(ping(Gateway::tunnelAddress, 2));
    EXPECT_EQ(tunnel->getState(), 2);
    // Exactly one warning, so repeated failing sends do not repeat it.
    EXPECT_EQ(log.texts(warnLevel), std::vector<std::string>{"Network error on UDP packet send: 10051"});

    // The flag stays even when the route comes back.
    ASSERT_EQ(run(m_ns.exec() + "ip route add 192.168.77.0/24 dev veth0"), 0);
    // The flag is not cleared once set, even after the route returns.
    EXPECT_EQ(tunnel->getState(), 2);
}

// While the gateway sends, someone takes the adapter down (its packets are dropped, the tunnel stays) and then
// deletes it: that tunnel ends with a network error and its adapter workers return; the process lives on and
// a new tunnel comes up.
TEST_F(WireguardTest, AdapterTakenAwayUnderTrafficEndsOnlyThisTunnel) {
    // Tests that the adapter going down drops packets while the tunnel stays up, and that deleting
    // the adapter sets a network error without affecting a later tunnel.
    startGateway();
    const int threadsBefore = threadCount();
    LogCapture log({"Tunnel_Windows", "Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    ASSERT_TRUE(waitFor([&] { return tunnel->getState() == 1; }));
    wireguard::WireguardStateNotifier notifier(tunnel, nullptr, 20ms);
    QSignalSpy networkError(&notifier, &wireguard::WireguardStateNotifier::networkError);
    // Pings every 2 ms for up to 20 s from the gateway, so packets keep arriving for the adapter
    // through both changes.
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

    // A new tunnel in the same process must come up and carry traffic after the first lost its
    // adapter.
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
    // Metric 0 ties the lowest metric, so the tunnel's default route must still win for outside
    // traffic.
    ASSERT_EQ(run(m_ns.exec() + "ip route add default via 192.168.77.254 dev veth0 metric 0"), 0);
    // An outside address that answers only through the tunnel.
    ASSERT_EQ(run(m_gateway->exec() + "ip addr add 198.51.100.1/32 dev lo"), 0);
    // A JSON dump of every IPv4 route table, compared before and after to prove the release
    // restores them.
    const std::string table = m_ns.exec() + "ip -4 -j route show table all";
    const std::string before = capture(table);
    {
        auto tunnel = createTunnel(order());
        ASSERT_TRUE(tunnel->setRoutes({{QHostAddress("0.0.0.0"), 0}, {QHostAddress("192.168.77.0"), 24}}));
        EXPECT_EQ(way("198.51.100.1"), "TavroWinTun");
        EXPECT_EQ(way("192.168.77.9"), "TavroWinTun");
        // Only the gateway's own address keeps the LAN path, so the tunnel's datagrams do not loop
        // into the tunnel.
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
    // Tests a tunnel network that contains the gateway's LAN address while the gateway itself
    // stays reachable outside the tunnel.
    startGateway();
    const std::string table = m_ns.exec() + "ip -4 -j route show table all";
    const std::string before = capture(table);
    {
        QJsonObject message = order();
        message["client_tunnel_ipv4"] = "192.168.77.100/25";
        auto tunnel = createTunnel(message);
        // No extra routes are given, so only the adapter's own on-link route matters here.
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
    // Each case replaces one order field, and the message field holds the required start of the
    // exception text.
    struct Case {
        const char* what;
        const char* key;
        QJsonValue value;
        std::string message; // start of the text
    };
    // 65536 + 51820 = 117356, a value that would read as 51820 if cut to 16 bits; it must be
    // refused like port 0.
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
    // Counted once before the loop, so a thread left behind by any case fails every later case
    // too.
    const int threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject message = order();
        message[c.key] = c.value;
        try {
            createTunnel(message);
            ADD_FAILURE() << "no exception";
        } catch (const tavro::Exception& e) {
            // rfind with position 0 matches only at the start, so this checks a prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // A refused order must leave neither an adapter nor a running thread.
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
        EXPECT_EQ(threadCount(), threadsBefore);
    }
}

// ICMP messages received so far by the kernel of the namespace `exec` runs in.
long icmpReceived(const std::string& exec) {
    // /proc/net/snmp gives each protocol two lines with the same prefix: column names, then
    // values. The trailing space in "Icmp: " keeps the "IcmpMsg:" lines out.
    std::istringstream lines(capture(exec + "cat /proc/net/snmp"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Icmp: ", 0) != 0) {
            continue;
        }
        // Skips the 6 characters of "Icmp: ".
        std::istringstream fields(line.substr(6));
        std::vector<std::string> row{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = row;
            continue;
        }
        const auto at = std::find(names.begin(), names.end(), "InMsgs");
        if (at != names.end() && static_cast<std::size_t>(at - names.begin()) < row.size()) {
            return std::stol(row[static_cast<std::size_t>(at - names.begin())]);
        }
    }
    // -1 when no InMsgs value was found.
    return -1;
}

// Every ICMP error a host on the path can send about the client's datagrams (each destination unreachable code, the
// "fragmentation needed" one with the smallest MTU a kernel takes, time exceeded and parameter problem), forged by
// the gateway's host with no key at all: the reader goes on, the state stays up, the notifier reports nothing, and
// packets as large as the adapter takes still cross both ways.
TEST_F(WireguardTest, ForgedIcmpErrorsChangeNothing) {
    startGateway();
    LogCapture log({"Wireguard_Windows"});
    auto tunnel = createTunnel(order());
    wireguard::WireguardStateNotifier notifier(tunnel, nullptr, 20ms);
    QSignalSpy up(&notifier, &wireguard::WireguardStateNotifier::up);
    QSignalSpy down(&notifier, &wireguard::WireguardStateNotifier::down);
    QSignalSpy networkError(&notifier, &wireguard::WireguardStateNotifier::networkError);
    QSignalSpy ticks(&notifier, &wireguard::WireguardStateNotifier::statisticChanged);
    ASSERT_TRUE(up.wait(5000));
    ASSERT_TRUE(ping(Gateway::tunnelAddress));

    // The quoted datagram looks like one the client's tunnel socket sent to the gateway: 148 zero
    // bytes, the size of an initiation.
    const std::vector<uint8_t> datagram = udpPacket(ipv4(Gateway::clientUnderlay), ipv4(Gateway::address),
                                                    tunnel->localPort(), Gateway::port, std::string(148, '\0'));
    std::vector<std::vector<uint8_t>> errors;
    for (uint8_t code = 0; code <= 15; ++code) {
        // Code 4 carries 552 as the next-hop MTU; the other codes carry 0.
        errors.push_back(icmpError(3, code, code == 4 ? 552 : 0, datagram));
    }
    errors.push_back(icmpError(11, 0, 0, datagram));
    errors.push_back(icmpError(11, 1, 0, datagram));
    errors.push_back(icmpError(12, 0, 0x14000000, datagram));
    const long before = icmpReceived(m_ns.exec());
    const std::string gatewayNs = "/var/run/netns/" + m_gateway->namespaceName();
    std::thread sender([&] {
        const int target = ::open(gatewayNs.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ipv4(Gateway::clientUnderlay));
        for (int copy = 0; copy < 3; ++copy) {
            for (const auto& error : errors) {
                EXPECT_GT(::sendto(fd, error.data(), error.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
            }
        }
        ::close(fd);
    });
    sender.join();
    // 16 unreachable codes plus 3 others make 19 errors, sent three times, so 57 must arrive.
    const long forged = static_cast<long>(3 * errors.size());
    // The counter rising by at least 57 proves the kernel got them, so the checks below are not
    // vacuous.
    ASSERT_TRUE(waitFor([&] { return icmpReceived(m_ns.exec()) - before >= forged; }, 20s))
        << "the client's kernel did not receive the forged errors";

    // Three times the ticks the notifier needs to confirm a changed state.
    const qsizetype seen = ticks.count();
    ASSERT_TRUE(waitFor(
        [&] {
            // The notifier's timer runs on this thread, and waitFor only sleeps, so events must be
            // processed here for the ticks to happen.
            QCoreApplication::processEvents();
            return ticks.count() - seen > 3 * wireguard::WireguardStateNotifier::confirmTicks;
        },
        60s));
    EXPECT_EQ(tunnel->getState(), 1);
    EXPECT_TRUE(networkError.isEmpty());
    EXPECT_TRUE(down.isEmpty());
    EXPECT_TRUE(ping(Gateway::tunnelAddress)) << "the reader no longer reads";
    // 1392 bytes of payload plus 8 of ICMP header and 20 of IP header make 1420, the adapter MTU.
    // `-M do` forbids fragmentation, so the forged 552 must not have lowered the path.
    EXPECT_EQ(run(m_ns.exec() + "ping -q -c 3 -i 0.2 -W 2 -M do -s 1392 " + Gateway::tunnelAddress + " >/dev/null"), 0)
        << "a full-size packet no longer crosses after a forged fragmentation-needed";
    EXPECT_EQ(run(m_gateway->exec() + "ping -q -c 3 -i 0.2 -W 2 -M do -s 1392 " + Gateway::clientTunnelAddress +
                  " >/dev/null"),
              0);
    EXPECT_FALSE(log.contains("Error reading UDP"));
    EXPECT_FALSE(log.contains("Thread for reading from socket"));
    EXPECT_EQ(tunnel->getState(), 1);
}

// Only a fault of the socket itself ends the reader; whatever an ICMP error or a datagram can make the kernel
// report goes by.
TEST(WireguardReceiveErrorTest, OnlyASocketFaultEndsTheReader) {
    // Each errno is mapped to the platform's WSA-style code before the check, matching what the
    // reader sees.
    for (const int error : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENONET, ENOPROTOOPT, EPROTO,
                            EMSGSIZE, ETIMEDOUT, EOPNOTSUPP, ENETDOWN, EADDRNOTAVAIL, ENOBUFS, EACCES, EPERM}) {
        EXPECT_FALSE(Wireguard::receiveErrorEndsReader(platform::wsaFromErrno(error))) << std::strerror(error);
    }
    for (const int fault : {EBADF, ENOTSOCK, EFAULT, EINVAL, ENOMEM}) {
        EXPECT_TRUE(Wireguard::receiveErrorEndsReader(platform::wsaFromErrno(fault))) << std::strerror(fault);
    }
}

// The tunnel's socket on loopback, its peer a port nobody listens on: the kernel answers each datagram with a port
// unreachable, which a plain connected socket then reports to its next receive and send. This one reports neither,
// and takes datagrams from its peer only.
TEST(TunnelSocketTest, HearsNoIcmpErrorAndOnlyItsPeer) {
    // A separate namespace "tvrs" with only loopback, so the ICMP replies come from this kernel
    // alone.
    NetNamespace ns("tvrs");
    ASSERT_TRUE(ns.entered());
    ASSERT_EQ(run(ns.exec() + "ip link set lo up"), 0);
    // Ports to send to: one closed, one of a socket of the test's.
    const int other = boundSocket("127.0.0.1", 0);
    const int closedPortHolder = boundSocket("127.0.0.1", 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(closedPortHolder, 0);
    const auto portOf = [](int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    };
    // The port was bound and then closed, so nothing listens on it and sends to it draw a port
    // unreachable.
    const uint16_t closedPort = portOf(closedPortHolder);
    ::close(closedPortHolder);

    platform::UdpSocket socket;
    ASSERT_TRUE(socket.create());
    ASSERT_TRUE(socket.connect(ipv4("127.0.0.1"), closedPort));
    // A plain connected socket beside it: once it has its port unreachable, so has the tunnel's.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_port = htons(closedPort);
    closed.sin_addr.s_addr = htonl(ipv4("127.0.0.1"));
    // A non-blocking control socket connected to the same closed port.
    ASSERT_EQ(::connect(control, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), 0);
    const uint8_t byte = 1;
    ASSERT_EQ(socket.send(&byte, 1), 1);
    ASSERT_EQ(::send(control, &byte, 1, 0), 1);
    uint8_t buffer[64];
    // When the control socket reports ECONNREFUSED, the port unreachable has been delivered; the
    // tunnel socket must have had one too.
    ASSERT_TRUE(waitFor([&] { return ::recv(control, buffer, sizeof(buffer), 0) < 0 && errno == ECONNREFUSED; }));
    // WouldBlock rather than an error shows the pending ICMP error was not reported to receive.
    EXPECT_EQ(socket.receive(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(platform::getLastError(), platform::wsa::WouldBlock);
    EXPECT_EQ(socket.send(&byte, 1), 1);
    uint8_t* buffers[] = {buffer};
    std::size_t sizes[1] = {};
    EXPECT_EQ(socket.receiveBatch(buffers, sizeof(buffer), sizes, 1), -1);
    EXPECT_EQ(platform::getLastError(), platform::wsa::WouldBlock);

    // Now the peer is a socket of the test's; another one's datagram is dropped, the peer's arrives.
    ASSERT_TRUE(socket.connect(ipv4("127.0.0.1"), portOf(other)));
    const int stranger = boundSocket("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(socket.localPort());
    to.sin_addr.s_addr = htonl(ipv4("127.0.0.1"));
    const std::string strangers = "from a stranger";
    const std::string peers = "from the peer";
    // The stranger's datagram is sent first, so it would be first in the queue if the kernel kept
    // it.
    ASSERT_GT(::sendto(stranger, strangers.data(), strangers.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              0);
    ASSERT_GT(::sendto(other, peers.data(), peers.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // The kernel has dropped the stranger's datagram before it took room: the first one waiting is the peer's.
    ASSERT_TRUE(waitFor([&] {
        pollfd ready{socket.fd(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }));
    sockaddr_in first{};
    socklen_t firstLength = sizeof(first);
    // MSG_PEEK reads the sender of the first queued datagram without removing it, leaving it for
    // receiveBatch.
    ASSERT_GE(
        ::recvfrom(socket.fd(), buffer, sizeof(buffer), MSG_PEEK, reinterpret_cast<sockaddr*>(&first), &firstLength),
        0);
    EXPECT_EQ(ntohs(first.sin_port), portOf(other));
    int received = 0;
    ASSERT_TRUE(waitFor([&] {
        received = socket.receiveBatch(buffers, sizeof(buffer), sizes, 1);
        return received > 0;
    }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), sizes[0]), peers);
    // The reply goes back to the peer, which receives exactly the same number of bytes.
    EXPECT_EQ(socket.send(reinterpret_cast<const uint8_t*>(peers.data()), peers.size()),
              static_cast<long>(peers.size()));
    char echoed[64];
    EXPECT_EQ(::recv(other, echoed, sizeof(echoed), 0), static_cast<ssize_t>(peers.size()));
    for (const int fd : {other, stranger, control}) {
        ::close(fd);
    }
}

// State is 2 whenever the flag is set. Without it, -1 gives 0, ages 0 to 179 seconds give 1, and
// 180 already gives 2.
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
