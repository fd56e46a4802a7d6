/*
 * Integration tests for TLSConnection. The test process enters a client namespace, and a
 * TlsGateway serves the tunnel from its own namespace. The fixture creates one tunnel at a time
 * and counts its connected and disconnected signals, and LogCapture collects its log lines.
 * Together these let each test check the handshake the server recorded, the TavroWinTun adapter,
 * traffic through the tunnel, certificate and input checks, each way a connection can end,
 * malformed frames, forged ICMP errors and packet loss during a server stall. The helper classes
 * read the packet wire and /proc counters so that some checks can be made below the level of
 * TLSConnection.
 */
#include "BaseArgs.h"
#include "Exception.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "TLS/TLSConnection.h"
#include "TlsGateway.h"
#include "platform/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::chrono_literals;
using tlsconnection::TLSConnection;
using tlsconnection::TLSPolicy;

namespace {

// Log levels handed to LogCapture::texts, which compares them with the captured lines.
constexpr int warnLevel = 3;
constexpr int criticalLevel = 5;

// Checks the predicate first and the deadline second, so a true result on the first call returns
// at once. The predicate is called about every 10 ms, and the function returns false once a check
// fails after the limit has passed.
template <typename Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Re-parses the service arguments with only a program name, plus --ignore-ssl-errors when asked
// for. argv points into the strings in arguments, so it is valid only until this function returns.
void setIgnoreSslErrors(bool ignore) {
    std::vector<std::string> arguments = {"TavroService"};
    if (ignore) {
        arguments.emplace_back("--ignore-ssl-errors");
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The parsed flags are global state, which is why SetUp and TearDown reset them to strict
    // checking.
    ServiceArgs::getInstance()->parseArgs(static_cast<int>(arguments.size()), argv.data());
}

// ip -j prints an array with one object per interface. If the adapter is gone, the output is
// empty, the array is empty, and an empty object is returned, which the tests use to check that
// the adapter was removed.
QJsonObject linkJson(const NetNamespace& ns) {
    const auto doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(ns.exec() + "ip -j addr show dev TavroWinTun 2>/dev/null")));
    return doc.array().isEmpty() ? QJsonObject() : doc.array().first().toObject();
}

// A UDP socket on the client's tunnel address.
class Receiver {
public:
    explicit Receiver(uint16_t port) : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // An 8 MiB receive buffer, forced past the system limit, so a large datagram or a burst is
        // not dropped before next() reads it.
        const int size = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = INADDR_ANY;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    ~Receiver() { ::close(m_fd); }
    int fd() const { return m_fd; }
    // The length of the next datagram, -1 when none comes within the time-out.
    long next(int timeoutMs, std::string* payload = nullptr) {
        // platform::waitForAny is treated as returning 0 for a readable socket; any other result
        // is taken as a time-out and gives -1.
        const std::array<int, 1> fds = {m_fd};
        if (platform::waitForAny(fds, timeoutMs) != 0) {
            return -1;
        }
        // 70000 bytes is more than any UDP datagram can hold, so recv never cuts a datagram short
        // and the returned length is the full payload length.
        std::vector<char> buffer(70000);
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (payload != nullptr && n > 0) {
            payload->assign(buffer.data(), static_cast<size_t>(n));
        }
        return n;
    }

private:
    int m_fd;
};

// The counters of one /proc/net table ("TcpExt", "Icmp") of the calling thread's namespace, by name.
std::map<std::string, long> netCounters(const char* file, const std::string& table) {
    // Both files hold pairs of lines, a line of names followed by a line of values, each starting
    // with "Table:". Lines are therefore read two at a time. For example, "Icmp: InMsgs InErrors"
    // followed by "Icmp: 5 0" gives {InMsgs: 5, InErrors: 0}.
    std::ifstream in(std::string("/proc/self/net/") + file);
    std::map<std::string, long> counters;
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(table + ":", 0) != 0) {
            continue;
        }
        // Skips the table name and its colon, so the first word in each stream is the first name
        // or value.
        std::istringstream n(names.substr(table.size() + 1));
        std::istringstream v(values.substr(table.size() + 1));
        std::string name;
        long value = 0;
        while (n >> name && v >> value) {
            counters[name] = value;
        }
    }
    return counters;
}

// Reads big-endian values into host order, the order that the ipv4() results are compared in.
uint16_t load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(load16(p)) << 16 | load16(p + 2);
}

// The client's TCP connection to the data server as the wire shows it: the client's port, the sequence number
// after the last byte it sent, and whether it has acknowledged everything the server sent.
class ClientSegments {
public:
    // A packet socket of type SOCK_DGRAM delivers packets without the link header, so each buffer
    // starts at the IPv4 header. The socket is non-blocking so that read() can empty the queue and
    // then return.
    explicit ClientSegments(const char* interface)
        : m_fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
        // Only a tap of every protocol sees the packets that leave, too.
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&link), sizeof(link));
    }
    ~ClientSegments() { ::close(m_fd); }

    // Takes whatever was seen so far.
    void read() {
        // Drains every queued packet and stops at the first recv error, which for this
        // non-blocking socket is usually an empty queue. Packets shorter than 40 bytes, the
        // minimum size of an IPv4 header plus a TCP header, are skipped.
        uint8_t p[70000];
        for (;;) {
            const ssize_t n = ::recv(m_fd, p, sizeof(p), 0);
            if (n < 40) {
                if (n < 0) {
                    return;
                }
                continue;
            }
            // The IPv4 header length is the low four bits of the first byte times 4, which is 20
            // when there are no options.
            const std::size_t ip = static_cast<std::size_t>(p[0] & 0x0f) * 4;
            if (p[0] >> 4 != 4 || p[9] != IPPROTO_TCP || static_cast<std::size_t>(n) < ip + 20) {
                continue;
            }
            const uint8_t* tcp = p + ip;
            // Payload length is the IP total length minus both header lengths. For example, a
            // total of 152 with a 20-byte IP header and a data offset of 8 (32 bytes) leaves 100
            // bytes. SYN and FIN (flag bits 0x02 and 0x01) each take one sequence number, so a
            // segment with sequence 1000 and 100 bytes of payload ends at 1100, and a bare SYN
            // with sequence 1000 ends at 1001.
            const std::size_t payload = load16(p + 2) - ip - static_cast<std::size_t>(tcp[12] >> 4) * 4;
            const uint32_t end = load32(tcp + 4) + static_cast<uint32_t>(payload) + ((tcp[13] & 0x03) != 0 ? 1 : 0);
            // Each later packet overwrites the fields, so the values always describe the last
            // segment seen in each direction.
            if (load32(p + 12) == ipv4(TlsGateway::clientUnderlay) && load16(tcp + 2) == TlsGateway::port) {
                m_clientPort = load16(tcp);
                m_clientEnd = end;
                m_clientAcked = load32(tcp + 8);
            } else if (load32(p + 12) == ipv4(TlsGateway::address) && load16(tcp) == TlsGateway::port) {
                m_serverEnd = end;
            }
        }
    }
    // Whether the client has acknowledged all the server sent: its last segment then carries the sequence number
    // that the connection takes as current.
    bool settled() const { return m_clientPort != 0 && m_clientAcked == m_serverEnd; }
    uint16_t clientPort() const { return m_clientPort; }
    uint32_t clientEnd() const { return m_clientEnd; }

private:
    int m_fd;
    uint16_t m_clientPort = 0;
    uint32_t m_clientEnd = 0;
    uint32_t m_clientAcked = 0;
    uint32_t m_serverEnd = 0;
};

// An ICMP error of `type` and `code` about a TCP segment from the client to the data server with `sequence`, as
// any host on the way could send it (a "fragmentation needed" with MTU 552).
std::vector<uint8_t> icmpAboutSegment(uint8_t type, uint8_t code, uint16_t clientPort, uint32_t sequence) {
    // The quoted packet is a client-to-server TCP header built by tcpSyn with the chosen sequence
    // number. That sequence is the part a receiver checks against the connection. An MTU is set
    // only for type 3, code 4.
    const std::vector<uint8_t> segment = ipPacket(ipv4(TlsGateway::clientUnderlay), ipv4(TlsGateway::address),
                                                  IPPROTO_TCP, tcpSyn(clientPort, TlsGateway::port, sequence));
    return icmpError(type, code, type == 3 && code == 4 ? 552 : 0, segment);
}

class TlsTunnelTest : public tavro::test::StateDirFixture {
protected:
    // A test stops early if the client namespace could not be entered or the gateway could not be
    // built, because nothing later would make sense.
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
        ASSERT_TRUE(m_gateway.ready());
        setIgnoreSslErrors(false);
        std::thread([] {}).join();
    }
    void TearDown() override {
        // The tunnel is released before the server stops, so its adapter and threads are gone
        // before the next test. The SSL flag is reset so that strict checking does not depend on
        // the order tests run in.
        m_tunnel.reset();
        m_gateway.stop();
        setIgnoreSslErrors(false);
        StateDirFixture::TearDown();
    }

    // Every field of the message can be fixed except host and port, which the tests vary to check
    // what the connection accepts.
    static QJsonObject order(const std::string& host = TlsGateway::host, int port = TlsGateway::port) {
        return QJsonObject{{"client_tunnel_ipv4", "10.9.0.2/24"},
                           {"server_port", port},
                           {"host", QString::fromStdString(host)},
                           {"dns_ipv4", "10.9.0.1"},
                           {"dns_suffix", "corp.test"}};
    }

    // A short policy: pings after 1 s of silence, hang-up after 2 s, retries 100 ms apart.
    static TLSPolicy quickPolicy() {
        // A short ping and hang-up time makes a silent server end the tunnel within seconds. Five
        // 100 ms retries keep failed connects short.
        TLSPolicy policy;
        policy.retryDelaysMs = {100, 100, 100, 100, 100};
        policy.pingAfterSeconds = 1;
        policy.hangUpAfterSeconds = 2;
        return policy;
    }

    void startTunnel(const QJsonObject& message = order(), const char* server = TlsGateway::address,
                     const std::string& controlHost = TlsGateway::host, TLSPolicy policy = quickPolicy()) {
        // Releasing the previous tunnel can emit its disconnected signal, so the counters are
        // zeroed after the reset. Otherwise that signal would be counted for the new tunnel.
        m_tunnel.reset(); // one adapter at a time
        m_connected.store(0);
        m_disconnected.store(0);
        m_tunnel = TLSConnection::create(message, m_gateway.clientCertificate(), m_gateway.clientKey(), ipv4(server),
                                         controlHost, std::move(policy));
        // The signals are connected before start(), so no early signal is missed. The lambdas
        // capture the fixture, which TearDown keeps alive until after the tunnel is released.
        QObject::connect(m_tunnel.get(), &TLSConnection::connected, [this] { ++m_connected; });
        QObject::connect(m_tunnel.get(), &TLSConnection::disconnected, [this] { ++m_disconnected; });
        m_tunnel->start();
    }

    bool ping(int count = 2) const {
        // Runs from the client namespace to the server end of the tunnel. The exit code is 0 only
        // when replies arrive, and each reply is waited for at most 2 s.
        return run(m_ns.exec() + "ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 10.9.0.1 >/dev/null") == 0;
    }

    // Declared before the gateway so the gateway's constructor can use its name. Members are
    // destroyed in reverse order, so the gateway's veth cleanup runs while this namespace still
    // exists.
    NetNamespace m_ns{"tvrc"};
    TlsGateway m_gateway{m_ns.name()};
    std::shared_ptr<TLSConnection> m_tunnel;
    std::atomic<int> m_connected{0};
    std::atomic<int> m_disconnected{0};
};

TEST_F(TlsTunnelTest, CarriesTrafficBothWaysAndReleasesCleanly) {
    ASSERT_TRUE(m_gateway.start());
    // The thread count is taken before the tunnel starts, so the count after release shows whether
    // its threads were joined.
    const int threadsBefore = threadCount();
    LogCapture log({"TLSConnection"});
    startTunnel();
    const bool up = waitFor([&] { return m_connected.load() == 1; });
    ASSERT_TRUE(up);

    // The server adds one entry per connection, so the last entry describes this tunnel's
    // handshake.
    const QJsonObject seen = m_gateway.record().last().toObject();
    EXPECT_EQ(seen["version"].toString(), "TLSv1.2");
    EXPECT_EQ(seen["alpn"].toString(), "sctp");
    EXPECT_EQ(seen["path"].toString(), "/");
    EXPECT_EQ(seen["sni"].toString(), TlsGateway::host);
    EXPECT_EQ(seen["headers"]["host"].toString(), TlsGateway::host);
    // The library writes the origin with its scheme.
    EXPECT_EQ(seen["headers"]["origin"].toString(), QString("http://") + TlsGateway::host);
    EXPECT_EQ(seen["headers"]["sec-websocket-protocol"].toString(), "data");
    EXPECT_TRUE(seen["certificate_match"].toBool()) << "the tunnel certificate was presented";

    const QJsonObject link = linkJson(m_ns);
    EXPECT_EQ(link.value("mtu").toInt(), 1420);
    EXPECT_EQ(link.value("addr_info").toArray().first()["local"].toString(), "10.9.0.2");
    EXPECT_TRUE(ping(3));
    ASSERT_TRUE(m_tunnel->setRoutes({{QHostAddress("10.9.1.0"), 24}}));
    EXPECT_NE(capture(m_ns.exec() + "ip route show dev TavroWinTun").find("10.9.1.0/24"), std::string::npos);

    // Runs iperf3 once with the client sending ("") and once with the server sending ("-R "), so
    // both directions must carry more than 1 Mbit/s.
    for (const char* direction : {"", "-R "}) {
        SCOPED_TRACE(direction);
        // -1 makes the server exit after one client, and timeout ends it if no client ever
        // connects. The test then waits for the listening socket to appear before starting the
        // client.
        const int server = spawn(m_gateway.exec() + "timeout 20 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
        ASSERT_TRUE(waitFor([&] { return run(m_gateway.exec() + "ss -ltn | grep -q 10.9.0.1:5201") == 0; }));
        const auto result = QJsonDocument::fromJson(QByteArray::fromStdString(
            capture(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 1 -J " + direction + "2>/dev/null")));
        stop(server);
        EXPECT_GT(result["end"]["sum_received"]["bits_per_second"].toDouble(), 1e6);
    }
    EXPECT_EQ(m_connected.load(), 1);
    EXPECT_EQ(m_disconnected.load(), 0);

    // Released while a stream runs: both threads are joined and the adapter is gone.
    const int server = spawn(m_gateway.exec() + "timeout 20 iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1");
    ASSERT_TRUE(waitFor([&] { return run(m_gateway.exec() + "ss -ltn | grep -q 10.9.0.1:5201") == 0; }));
    const int client = spawn(m_ns.exec() + "iperf3 -c 10.9.0.1 -t 10 >/dev/null 2>&1");
    std::this_thread::sleep_for(1s);
    // The tunnel is released while a 10 s stream is still running, to show that teardown does not
    // wait for traffic to stop.
    m_tunnel.reset();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_TRUE(linkJson(m_ns).isEmpty());
    stop(client);
    stop(server);
    EXPECT_EQ(m_disconnected.load(), 1);
    EXPECT_EQ(log.count("Thread for reading from utun is stopped"), 1);
    EXPECT_EQ(log.texts(criticalLevel).size(), 0u);
}

TEST_F(TlsTunnelTest, TheDataServerMustProveTheNameItWasGiven) {
    using Certificate = TlsGateway::ServerCertificate;
    struct Case {
        const char* what;
        Certificate certificate;
        std::vector<std::string> knobs;
        bool ignoreSslErrors;
        std::string controlHost;
        bool connects;
        const char* warning; // part of an expected warn line
    };
    const Case cases[] = {
        {"right name", Certificate::RightName, {}, false, TlsGateway::host, true, nullptr},
        {"wrong name", Certificate::WrongName, {}, false, TlsGateway::host, false, "WS connection failed"},
        {"wrong name, errors ignored", Certificate::WrongName, {}, true, TlsGateway::host, true, nullptr},
        {"untrusted issuer", Certificate::UntrustedIssuer, {}, false, TlsGateway::host, false, "WS connection failed"},
        {"data host unlike the gateway host",
         Certificate::RightName,
         {},
         false,
         "ngfw.corp.test",
         true,
         "TLS tunnel host data.tavro.test differs from gateway host ngfw.corp.test"},
        {"gateway given as an address", Certificate::RightName, {}, false, "192.168.77.2", true, nullptr},
        {"TLS 1.3 only",
         Certificate::RightName,
         {"--tls13-only"},
         false,
         TlsGateway::host,
         false,
         "WS connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case restarts the server with its own certificate and options and sets the global
        // SSL flag. The flag must be set before startTunnel so the new tunnel reads it.
        ASSERT_TRUE(m_gateway.start(c.knobs, c.certificate));
        setIgnoreSslErrors(c.ignoreSslErrors);
        LogCapture log({"TLSConnection"});
        startTunnel(order(), TlsGateway::address, c.controlHost);
        // Waits for the first signal of either kind, so the test waits for the outcome rather than
        // for a fixed time.
        ASSERT_TRUE(waitFor([&] { return m_connected.load() + m_disconnected.load() > 0; }));
        EXPECT_EQ(m_connected.load(), c.connects ? 1 : 0);
        if (c.connects) {
            EXPECT_TRUE(ping(1));
        }
        const auto warnings = log.texts(warnLevel);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << c.warning;
        } else {
            // front() is evaluated only when the expectation fails, that is, when warnings is not
            // empty.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
        m_tunnel.reset();
        EXPECT_EQ(m_disconnected.load(), 1);
    }
    setIgnoreSslErrors(false);

    // Port 0 and 65536 + 8443 = 73979 are both out of range. Cut to 16 bits, 73979 would become
    // 8443, the live server port, so only a range check can reject it.
    for (const int port : {0, 65536 + TlsGateway::port}) {
        try {
            startTunnel(order(TlsGateway::host, port));
            ADD_FAILURE() << "accepted port " << port;
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid TLS tunnel port: " + std::to_string(port));
        }
    }
    // An empty host and hosts containing a space, a tab or a newline followed by a header line
    // must all be rejected before any adapter is created.
    for (const char* host : {"", "bad host", "bad\thost", "bad\nHost: x"}) {
        try {
            startTunnel(order(host));
            ADD_FAILURE() << "accepted \"" << host << "\"";
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid TLS tunnel host", 0), 0u) << e.what();
        }
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
    }
}

TEST_F(TlsTunnelTest, EveryEndingIsOneDisconnectedAndTheServiceLivesOn) {
    struct Case {
        const char* what;
        // An empty options list stops the server, so the connect reaches a port where nothing
        // listens.
        std::vector<std::string> knobs; // empty with no server: nothing listens
        const char* server;
        const char* line; // part of the expected log line
        bool connectsFirst;
    };
    // Four ways the server can end a live tunnel, and two ways the connect can fail (a closed port
    // and an unroutable address). Each must give exactly one disconnected signal and no critical
    // log line.
    const Case cases[] = {
        {"close 4001",
         {"--mode close:4001"},
         TlsGateway::address,
         "Peer init close with reason of shutdown code 4001",
         true},
        {"empty close",
         {"--mode empty-close"},
         TlsGateway::address,
         "Peer init close with reason of shutdown code 1005",
         true},
        {"reset", {"--mode rst"}, TlsGateway::address, "ws_disconnect_server called", true},
        {"silent", {"--mode silent"}, TlsGateway::address, "ws_disconnect_server called", true},
        {"closed port", {}, TlsGateway::address, "WS connection failed", false},
        {"unroutable", {}, "10.254.0.1", "WS connection failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.knobs.empty()) {
            m_gateway.stop();
        } else {
            ASSERT_TRUE(m_gateway.start(c.knobs));
        }
        LogCapture log({"TLSConnection"});
        startTunnel(order(), c.server);
        // Up to 15 s, because the silent case ends only after the hang-up time has passed.
        ASSERT_TRUE(waitFor([&] { return m_disconnected.load() == 1; }, 15s));
        EXPECT_EQ(m_connected.load(), c.connectsFirst ? 1 : 0);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_EQ(log.texts(criticalLevel).size(), 0u);
        m_tunnel.reset();
        // Releasing a tunnel that has already ended must not emit disconnected a second time.
        EXPECT_EQ(m_disconnected.load(), 1) << "once";
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
    }
    // The server saw the client's own close answer to its close.
    ASSERT_TRUE(m_gateway.start({"--mode close:4001"}));
    startTunnel();
    ASSERT_TRUE(waitFor([&] { return m_disconnected.load() == 1; }));

    // Destroyed before it is up: in the TLS handshake with a peer that never answers, and in a retry delay.
    m_gateway.stop();
    // socat accepts TCP connections on the tunnel port but never answers the TLS handshake, so the
    // connect stays in the middle of the handshake.
    const int mute = spawn(m_gateway.exec() + "socat -u TCP-LISTEN:8443,bind=192.168.77.2,reuseaddr OPEN:/dev/null");
    ASSERT_TRUE(waitFor([&] { return run(m_gateway.exec() + "ss -ltn | grep -q 192.168.77.2:8443") == 0; }));
    for (const char* server : {TlsGateway::address, "10.254.0.1"}) {
        SCOPED_TRACE(server);
        LogCapture log({"TLSConnection"});
        TLSPolicy slow = quickPolicy();
        // One 5 s retry delay makes sure the unroutable case is still in that delay when the
        // tunnel is released.
        slow.retryDelaysMs = {5000};
        startTunnel(order(), server, TlsGateway::host, slow);
        // Against the mute listener, the test waits for an established TCP connection. Against the
        // unroutable address, it waits for the log line of the first attempt. Both points come
        // before the tunnel is up.
        if (server == std::string(TlsGateway::address)) {
            ASSERT_TRUE(
                waitFor([&] { return run(m_gateway.exec() + "ss -tn state established | grep -q :8443") == 0; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return log.contains("Attempting LWS connect (try 1)"); }));
        }
        m_tunnel.reset();
        EXPECT_EQ(m_disconnected.load(), 1);
        EXPECT_EQ(m_connected.load(), 0);
        EXPECT_EQ(log.texts(criticalLevel).size(), 0u);
        EXPECT_TRUE(linkJson(m_ns).isEmpty());
    }
    stop(mute);
}

TEST_F(TlsTunnelTest, FramesThatAreNoPacketAreDroppedAndTheTunnelStaysUp) {
    struct Case {
        const char* mode;
        long received; // the datagram's payload length, -1 for none
    };
    const Case cases[] = {
        {"big-frame", 9000 - 28}, {"fragmented", 3000 - 28}, {"text", -1}, {"oversize", -1}, {"non-ip", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(m_gateway.start({std::string("--mode ") + c.mode}));
        startTunnel();
        Receiver receiver(9999);
        ASSERT_TRUE(waitFor([&] { return m_connected.load() == 1; }));
        // Only 300 ms are waited when no datagram should come, and 3 s when one should.
        EXPECT_EQ(receiver.next(c.received < 0 ? 300 : 3000), c.received);
        EXPECT_TRUE(ping(1)) << "the tunnel is still up";
        EXPECT_EQ(m_disconnected.load(), 0);
        m_tunnel.reset();
    }
}

// Anyone on the way can send ICMP errors about the tunnel's TCP connection, with a sequence number the kernel takes
// as current: without IP_RECVERR on the socket they are only soft errors of an established connection, so the
// tunnel stays up and carries traffic. Every destination-unreachable code (the fragmentation-needed one with MTU
// 552), a time exceeded and a parameter problem, from the data server's own address.
TEST_F(TlsTunnelTest, ForgedIcmpErrorsLeaveTheConnectionUp) {
    ASSERT_TRUE(m_gateway.start());
    // A policy with pings only after 120 s and hang-up after 240 s. No new segment leaves while
    // the captured sequence number is in use, so that number stays the one the connection expects.
    TLSPolicy quiet; // no pings while the sequence number is taken
    quiet.pingAfterSeconds = 120;
    quiet.hangUpAfterSeconds = 240;
    // The capture starts before the tunnel, so it sees the handshake and has the server's sequence
    // end before settled() is checked.
    ClientSegments wire("veth0");
    startTunnel(order(), TlsGateway::address, TlsGateway::host, quiet);
    ASSERT_TRUE(waitFor([&] { return m_connected.load() == 1; }));
    ASSERT_TRUE(ping(1));
    // Once the client has acknowledged everything, its last sequence end is the value the kernel
    // will take as in the window.
    ASSERT_TRUE(waitFor([&] {
        wire.read();
        return wire.settled();
    }));

    const auto received = [] {
        auto icmp = netCounters("snmp", "Icmp");
        return icmp["InDestUnreachs"] + icmp["InTimeExcds"] + icmp["InParmProbs"];
    };
    const long outOfWindow = netCounters("netstat", "TcpExt")["OutOfWindowIcmps"];
    const long receivedBefore = received();
    std::vector<std::vector<uint8_t>> errors;
    // 16 destination-unreachable codes, plus one time-exceeded and one parameter-problem error,
    // make 18 errors.
    for (uint8_t code = 0; code < 16; ++code) {
        errors.push_back(icmpAboutSegment(3, code, wire.clientPort(), wire.clientEnd()));
    }
    errors.push_back(icmpAboutSegment(11, 0, wire.clientPort(), wire.clientEnd()));
    errors.push_back(icmpAboutSegment(12, 0, wire.clientPort(), wire.clientEnd()));
    const int target = ::open(("/var/run/netns/" + m_gateway.namespaceName()).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes only the calling thread, so the errors are sent from a short-lived thread in
    // the gateway namespace. The kernel adds the IP header, with the server's address as source,
    // while the test thread stays in the client namespace.
    std::thread([&] {
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        const int sender = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // ipv4() is in host order, so it is converted to network order for the socket address.
        to.sin_addr.s_addr = htonl(ipv4(TlsGateway::clientUnderlay));
        for (const auto& error : errors) {
            EXPECT_EQ(::sendto(sender, error.data(), error.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(error.size()));
        }
        ::close(sender);
    }).join();
    ::close(target);
    // Waits until the client's ICMP counters have grown by all 18 errors. Only then does an
    // unchanged OutOfWindowIcmps show that every error was accepted as in the window.
    ASSERT_TRUE(waitFor([&] { return received() >= receivedBefore + static_cast<long>(errors.size()); }));
    EXPECT_EQ(netCounters("netstat", "TcpExt")["OutOfWindowIcmps"], outOfWindow)
        << "every error quoted a sequence number the connection takes";

    EXPECT_TRUE(ping(3));
    EXPECT_EQ(m_connected.load(), 1);
    EXPECT_EQ(m_disconnected.load(), 0);
}

TEST_F(TlsTunnelTest, AStalledServerGetsTheNewestPackets) {
    // The server reads nothing for two seconds after the upgrade; meanwhile far more datagrams leave the client
    // than the sockets and the ring hold.
    ASSERT_TRUE(m_gateway.start({"--stall-ms 2000"}));
    // The sink socket is created inside the gateway namespace by a thread that joins that
    // namespace. The socket keeps that namespace after the thread ends, so the test thread can
    // read it. Its 16 MiB buffer keeps the receiver from being the place where packets are lost.
    const int sink = [&] {
        const int target = ::open(("/var/run/netns/" + m_gateway.namespaceName()).c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        std::thread([&] {
            ::setns(target, CLONE_NEWNET);
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int size = 16 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(7100);
            local.sin_addr.s_addr = htonl(ipv4("10.9.0.1"));
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }).join();
        ::close(target);
        return fd;
    }();
    ASSERT_GE(sink, 0);
    // The default policy is used because the quick policy would hang up during the 2 s stall.
    startTunnel(order(), TlsGateway::address, TlsGateway::host, TLSPolicy{}); // no idle hang-up during the stall
    ASSERT_TRUE(waitFor([&] { return m_connected.load() == 1; }));

    // The burst must reach the tunnel whole: the adapter's own queue may not drop any of it.
    ASSERT_EQ(run(m_ns.exec() + "ip link set TavroWinTun txqueuelen 10000"), 0);
    constexpr int sent = 3000;
    const int source = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7100);
    to.sin_addr.s_addr = htonl(ipv4("10.9.0.1"));
    std::string payload(1300, '.');
    // Each 1300-byte datagram starts with its decimal index followed by a space. ENOBUFS is
    // retried after 1 ms, so all 3000 reach the adapter.
    for (int i = 0; i < sent; ++i) {
        const std::string number = std::to_string(i) + " ";
        payload.replace(0, number.size(), number);
        while (::sendto(source, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0 &&
               errno == ENOBUFS) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ::close(source);

    std::vector<bool> arrived(sent, false);
    int count = 0;
    const std::array<int, 1> fds = {sink};
    char buffer[2048];
    // Reads until the sink has been quiet for 4 s. atoi reads only the leading index and stops at
    // the space.
    while (platform::waitForAny(fds, 4000) == 0) {
        const ssize_t n = ::recv(sink, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            arrived[static_cast<size_t>(std::atoi(buffer))] = true;
            ++count;
        }
    }
    ::close(sink);
    EXPECT_LT(count, sent) << "the stall dropped packets";
    int newest = 0;
    // Counts the unbroken run of arrived datagrams that ends at the last one sent. For example, if
    // 2500 to 2999 arrived and 2499 did not, newest is 500.
    for (int i = sent - 1; i >= 0 && arrived[static_cast<size_t>(i)]; --i) {
        ++newest;
    }
    EXPECT_GE(newest, static_cast<int>(TLSConnection::ringElements)) << "of " << count << " arrived";
    EXPECT_EQ(m_disconnected.load(), 0);
}

} // namespace
