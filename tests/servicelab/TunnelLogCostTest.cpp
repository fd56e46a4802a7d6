#include "ChannelRecords.h"
#include "NetNamespace.h"
#include "ServiceLab.h"
#include "SystemFixtures.h"
#include "WaitFor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using servicelab::ChannelCost;
using servicelab::firstServiceRecord;
using servicelab::serviceCostBetween;
using servicelab::timesLogged;
using tavro::test::ServiceLab;
using tavro::test::TestUser;
using tavro::test::waitFor;
namespace state = platform::services::state;
using namespace std::chrono;

// What a user's tunnel costs root's channel at debug level, counted over all the service's records and threads:
// ICMP errors about its WireGuard datagrams, from the gateway's address and from another host on the link, and a
// login/logout loop that builds the tunnel each time. Whatever they do, one party's lines stay within its minute's
// figures and the service's start record stays in its channel.
namespace {

// One link: the gateway's namespace holds it (a bridge) with the gateway's address; the service's namespace and a
// third host's namespace are its other ends.
constexpr const char* gatewayAddress = "192.168.83.1";
constexpr const char* agentAddress = "192.168.83.2";
constexpr const char* otherHostAddress = "192.168.83.3";
// The test gateway's WireGuard port and its own tunnel address.
constexpr std::uint16_t gatewayWireguardPort = 51820;
constexpr const char* gatewayTunnelAddress = "10.8.0.1";

// What one party may cost root's channel in any minute.
constexpr std::size_t recordsPerMinute = 1000;
constexpr std::uint64_t bytesPerMinute = 1024 * 1024;

QString binary(const QString& relative) {
    return qEnvironmentVariable("TAVRO_BINARY_DIR") + "/" + relative;
}

void runOrFail(const std::string& command) {
    EXPECT_EQ(tavro::test::run(command), 0) << command;
}

double perMinute(double amount, system_clock::duration span) {
    return amount * 60 / duration<double>(span).count();
}

void printCost(const std::string& what, const ChannelCost& cost, system_clock::duration span) {
    std::cout << "[ cost ] " << what << ": " << cost.records << " records, " << cost.bytes << " bytes in "
              << duration<double>(span).count() << " s; " << static_cast<long>(perMinute(cost.records, span))
              << " records and " << static_cast<long>(perMinute(static_cast<double>(cost.bytes), span))
              << " bytes a minute\n";
}

// A user's client held open on the service's socket (socat, run as the user), one message a line each way.
class UserClient {
public:
    UserClient(const TestUser& user, const std::string& socketPath) {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_buffer += m_process.readAllStandardOutput();
            for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
                m_received.push_back(QJsonDocument::fromJson(m_buffer.left(end)).object());
                m_buffer.remove(0, end + 1);
            }
        });
        m_process.start("runuser", {"-u", QString::fromStdString(user.name()), "--", "socat", "-",
                                    "UNIX-CONNECT:" + QString::fromStdString(socketPath)});
    }
    ~UserClient() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    UserClient(const UserClient&) = delete;
    UserClient& operator=(const UserClient&) = delete;

    void send(const QJsonObject& message) {
        m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    }
    std::size_t received() const { return m_received.size(); }
    // A state message (26) with the state after the first `from` messages.
    bool sawState(int stateValue, std::size_t from) const {
        for (std::size_t i = from; i < m_received.size(); ++i) {
            if (m_received[i].value("message_type").toInt() == 26 &&
                m_received[i].value("state").toInt() == stateValue) {
                return true;
            }
        }
        return false;
    }
    bool waitForState(int stateValue, std::size_t from, int timeoutMs) const {
        return waitFor([&] { return sawState(stateValue, from); }, timeoutMs);
    }
    // The states read after the first `from` messages, for a failure's message.
    std::string statesSince(std::size_t from) const {
        std::string text;
        for (std::size_t i = from; i < m_received.size(); ++i) {
            if (m_received[i].value("message_type").toInt() == 26) {
                text += std::to_string(m_received[i].value("state").toInt()) + " " +
                        m_received[i].value("message").toString().toStdString() + "\n";
            }
        }
        return text;
    }

private:
    QProcess m_process;
    QByteArray m_buffer;
    std::vector<QJsonObject> m_received;
};

// The Internet checksum of the bytes.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

void putBigEndian(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xff);
}

// An ICMP port-unreachable about one of the agent's WireGuard datagrams: it quotes the datagram's IP and UDP header
// (from the agent's address and port to the gateway's WireGuard port), which is all the agent's kernel looks at to
// hand the error to the connected socket.
std::array<std::uint8_t, 36> portUnreachable(std::uint16_t agentPort) {
    std::array<std::uint8_t, 36> packet{};
    std::uint8_t* ip = packet.data() + 8;
    ip[0] = 0x45;
    putBigEndian(ip + 2, 176);    // the quoted datagram's length: a handshake's size
    putBigEndian(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, agentAddress, ip + 12);
    inet_pton(AF_INET, gatewayAddress, ip + 16);
    putBigEndian(ip + 10, checksum(ip, 20));
    std::uint8_t* udp = ip + 20;
    putBigEndian(udp, agentPort);
    putBigEndian(udp + 2, gatewayWireguardPort);
    putBigEndian(udp + 4, 156);
    packet[0] = 3; // destination unreachable
    packet[1] = 3; // port unreachable
    putBigEndian(packet.data() + 2, checksum(packet.data(), packet.size()));
    return packet;
}

// Sends the agent port-unreachable messages from a namespace, as fast as one thread can, for the time given; the
// number sent.
std::uint64_t floodWithPortUnreachable(const std::string& fromNamespace, std::uint16_t agentPort,
                                       steady_clock::duration time) {
    tavro::test::NamespaceVisit visit(fromNamespace);
    if (!visit.entered()) {
        return 0;
    }
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        return 0;
    }
    // The socket would also receive every ICMP message of its namespace: it is only for sending.
    ::shutdown(fd, SHUT_RD);
    const auto packet = portUnreachable(agentPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, agentAddress, &to.sin_addr);
    std::uint64_t sent = 0;
    for (const auto end = steady_clock::now() + time; steady_clock::now() < end;) {
        for (int i = 0; i < 256; ++i) {
            sent +=
                ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
        }
    }
    ::close(fd);
    return sent;
}

// The ICMP destination-unreachable messages the namespace's kernel has received.
long destinationUnreachablesReceived(const std::string& ns) {
    const std::string snmp = tavro::test::capture("ip netns exec " + ns + " cat /proc/net/snmp");
    std::istringstream lines(snmp);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Icmp: ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(6));
        std::vector<std::string> row;
        for (std::string field; fields >> field;) {
            row.push_back(field);
        }
        if (names.empty()) {
            names = row;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
            if (names[i] == "InDestUnreachs") {
                return std::stol(row[i]);
            }
        }
    }
    return -1;
}

// The real service under its supervisor in a namespace on the link, the test gateway with a real WireGuard peer
// (wireguard-go) on the gateway's side, a third host on the link, and a plain user's client.
class TunnelLogCostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
        if (tavro::test::run("command -v wireguard-go >/dev/null && command -v socat >/dev/null") != 0) {
            GTEST_SKIP() << "wireguard-go or socat is not installed";
        }
        ASSERT_TRUE(user.valid());
        lab = std::make_unique<ServiceLab>();
        ASSERT_NO_FATAL_FAILURE(makeLink());
        ASSERT_NO_FATAL_FAILURE(startGateway());
        ASSERT_NO_FATAL_FAILURE(startService());
    }

    void TearDown() override {
        client.reset();
        lab.reset();
        if (gateway.state() != QProcess::NotRunning) {
            gateway.terminate();
            if (!gateway.waitForFinished(10000)) {
                gateway.kill();
                gateway.waitForFinished();
            }
        }
        for (const std::string& ns : {gatewayNamespace, otherHostNamespace}) {
            if (!ns.empty()) {
                tavro::test::run("ip netns del " + ns + " 2>/dev/null");
            }
        }
    }

    void makeLink() {
        gatewayNamespace = tavro::test::uniqueName("tvtlgw");
        otherHostNamespace = tavro::test::uniqueName("tvtlho");
        const std::string& agent = lab->networkNamespace();
        runOrFail("ip netns add " + gatewayNamespace);
        runOrFail("ip netns add " + otherHostNamespace);
        const std::string g = "ip -n " + gatewayNamespace + " ";
        runOrFail(g + "link set lo up && " + g + "link add link0 type bridge && " + g + "addr add " + gatewayAddress +
                  "/24 dev link0 && " + g + "link set link0 up");
        int port = 0;
        using End = std::pair<std::string, const char*>;
        for (const auto& [ns, address] : {End{agent, agentAddress}, End{otherHostNamespace, otherHostAddress}}) {
            const std::string name = "port" + std::to_string(port++);
            const std::string n = "ip -n " + ns + " ";
            runOrFail(g + "link add " + name + " type veth peer name eth0 netns " + ns + " && " + g + "link set " +
                      name + " master link0 up");
            runOrFail(n + "link set lo up && " + n + "addr add " + address + "/24 dev eth0 && " + n +
                      "link set eth0 up");
        }
        const std::string reach = " ping -c 1 -W 1 " + std::string(gatewayAddress) + " >/dev/null 2>&1";
        ASSERT_TRUE(waitFor([&] { return tavro::test::run("ip netns exec " + agent + reach) == 0; }, 20000));
        ASSERT_TRUE(
            waitFor([&] { return tavro::test::run("ip netns exec " + otherHostNamespace + reach) == 0; }, 20000));
    }

    // A conversation that authorizes any login and orders the WireGuard tunnel; each login is a connection of its
    // own, so a loop builds the tunnel each time.
    void startGateway() {
        const QJsonObject authorized{
            {"type", "auth_state"},           {"authorized", true},        {"permanent", false},
            {"hip_required", false},          {"auth_token", "lab-token"}, {"session_id", "lab-session"},
            {"connection_type", "agent_udp"}, {"message", "Welcome"}};
        const QJsonArray steps{QJsonObject{{"expect", "version"}},
                               QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
                               QJsonObject{{"branch", QJsonObject{{"*", QJsonObject{{"steps", QJsonArray()}}}}}},
                               QJsonObject{{"send", authorized}}, QJsonObject{{"tunnel", QJsonObject()}}};
        const QString config = QString::fromStdString((lab->stateDir() / "gateway.json").string());
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"addresses", QJsonArray{gatewayAddress}},
                                             {"wireguard", true},
                                             {"forward_nets", QJsonArray{"10.8.0.0/24"}},
                                             {"steps", steps}})
                       .toJson());
        file.close();
        gateway.start("ip", {"netns", "exec", QString::fromStdString(gatewayNamespace),
                             binary("tools/test-gateway/tavro-test-gateway"), "--config", config});
        ASSERT_TRUE(gateway.waitForStarted());
        QByteArray said;
        ASSERT_TRUE(waitFor(
            [&] {
                said += gateway.readAllStandardOutput();
                return said.contains("ready");
            },
            30000))
            << gateway.readAllStandardError().toStdString();
    }

    // The service takes the throw-away gateway's certificate: it runs with its checks switched off.
    void startService() {
        lab->putProgramFile("TavroServiceUnchecked",
                            QByteArray("#!/bin/sh\nexec \"$(dirname \"$0\")/TavroService\" --ignore-ssl-errors\n"),
                            true);
        ASSERT_EQ(lab->scm({"install", "TavroService",
                            QString::fromStdString((lab->programDir() / "TavroServiceUnchecked").string())})
                      .exitCode,
                  0);
        ASSERT_TRUE(lab->runSupervisor());
        const auto started = lab->service({"--start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_TRUE(lab->waitForState(state::Running));
        ASSERT_TRUE(lab->waitForClients());
        startRecord = firstServiceRecord();
        ASSERT_FALSE(startRecord.empty());
        ASSERT_EQ(timesLogged("Service version: "), 1u);
    }

    // The user's client, greeted by the service, with the service's level raised to debug.
    void connectAtDebug() {
        client = std::make_unique<UserClient>(user, (lab->stateDir() / "pipes" / "Tavro").string());
        ASSERT_TRUE(client->waitForState(0, 0, 20000)) << "the client was not greeted";
        client->send({{"message_type", 34}, {"log_level", "debug"}});
    }

    QJsonObject login() const {
        return {{"message_type", 15}, {"ngfw_host", gatewayAddress}, {"login", "alice"}, {"password", "lab-password"}};
    }

    // The gateway answers a ping through the tunnel.
    bool tunnelCarries(int timeoutMs) const {
        const std::string ping =
            "ip netns exec " + lab->networkNamespace() + " ping -c 1 -W 1 " + gatewayTunnelAddress + " >/dev/null 2>&1";
        return waitFor([&] { return tavro::test::run(ping) == 0; }, timeoutMs);
    }

    // The local port the service's tunnel talks from, as the gateway's WireGuard peer last heard it; 0 when it has
    // heard nothing.
    std::uint16_t agentWireguardPort() const {
        // "<interface> <peer key> <address>:<port>" a line.
        std::istringstream fields(tavro::test::capture("ip netns exec " + gatewayNamespace + " wg show all endpoints"));
        const std::string agent = std::string(agentAddress) + ":";
        for (std::string field; fields >> field;) {
            if (field.rfind(agent, 0) == 0) {
                return static_cast<std::uint16_t>(std::stoul(field.substr(agent.size())));
            }
        }
        return 0;
    }

    // The start record as it was after the start, once in the channel.
    void expectStartRecordKept() const {
        EXPECT_EQ(firstServiceRecord(), startRecord) << "the service's first record was pushed out";
        EXPECT_EQ(timesLogged("Service version: "), 1u);
    }

    static void expectWithinAMinutesFigures(const ChannelCost& cost) {
        EXPECT_LE(cost.records, recordsPerMinute);
        EXPECT_LE(cost.bytes, bytesPerMinute);
    }

    TestUser user{"tavrotl"};
    std::unique_ptr<ServiceLab> lab;
    std::unique_ptr<UserClient> client;
    QProcess gateway;
    std::string gatewayNamespace;
    std::string otherHostNamespace;
    std::string startRecord;
};

// Where the ICMP errors come from: the gateway's own address, or another host on the link.
struct IcmpSource {
    const char* name;
    bool fromGateway;
};

void PrintTo(const IcmpSource& source, std::ostream* out) {
    *out << source.name;
}

class IcmpFloodTest : public TunnelLogCostTest, public ::testing::WithParamInterface<IcmpSource> {};

// A host on the link sends the agent ICMP port-unreachable messages about its WireGuard datagrams as fast as it can:
// each one makes the socket's receive fail, on the tunnel's socket thread. For 20 s (within a minute) all the
// service's records together cost root's channel at most a minute's figures of one party, its start record stays, and
// the service and the tunnel are still there afterwards.
TEST_P(IcmpFloodTest, CostsRootsChannelAtMostAMinutesFiguresAndLeavesTheTunnelUp) {
    const IcmpSource source = GetParam();
    constexpr auto floodTime = seconds(20);
    ASSERT_NO_FATAL_FAILURE(connectAtDebug());
    const std::size_t before = client->received();
    client->send(login());
    ASSERT_TRUE(client->waitForState(5, before, 60000)) << client->statesSince(before);
    ASSERT_TRUE(tunnelCarries(20000)) << "no ping through the tunnel";
    const std::size_t connected = client->received();
    const std::uint16_t port = agentWireguardPort();
    ASSERT_NE(port, 0) << "the gateway's WireGuard peer has not heard the service's tunnel";
    const auto pid = lab->record()->processId;
    const long unreachablesBefore = destinationUnreachablesReceived(lab->networkNamespace());

    const std::string from = source.fromGateway ? gatewayNamespace : otherHostNamespace;
    std::atomic<bool> done{false};
    std::uint64_t sent = 0;
    const auto start = system_clock::now();
    std::thread sender([&] {
        sent = floodWithPortUnreachable(from, port, floodTime);
        done = true;
    });
    // The client's messages are read meanwhile, so that the service never finds it not reading.
    const bool ended = waitFor([&] { return done.load(); }, static_cast<int>(milliseconds(floodTime).count()) + 60000);
    sender.join();
    ASSERT_TRUE(ended);
    const auto end = system_clock::now();
    const long unreachables = destinationUnreachablesReceived(lab->networkNamespace()) - unreachablesBefore;

    const ChannelCost cost = serviceCostBetween(start, end);
    // What the channel still holds of the window: a channel that turned over holds less than was written.
    printCost(std::string("ICMP port-unreachable from ") + source.name + " (" + std::to_string(sent) + " sent, " +
                  std::to_string(unreachables) + " received; " +
                  std::to_string(timesLogged("Ignoring error from UDP packet receive: ")) + " receive errors logged)",
              cost, end - start);
    // The flood reached the agent's kernel: tens of thousands even on a slow machine.
    EXPECT_GT(unreachables, 10000);
    expectWithinAMinutesFigures(cost);
    expectStartRecordKept();
    EXPECT_EQ(lab->record()->processId, pid);
    EXPECT_EQ(lab->record()->state, state::Running);
    EXPECT_TRUE(tunnelCarries(30000)) << "the tunnel no longer carries a ping";
    EXPECT_FALSE(client->sawState(0, connected) || client->sawState(1, connected)) << client->statesSince(connected);
}

INSTANTIATE_TEST_SUITE_P(Sources, IcmpFloodTest,
                         ::testing::Values(IcmpSource{"the gateway's address", true},
                                           IcmpSource{"another host on the link", false}),
                         [](const ::testing::TestParamInfo<IcmpSource>& info) {
                             return info.param.fromGateway ? std::string("Gateway") : std::string("OtherHost");
                         });

// The user logs in and out in a loop for a minute, the gateway building the WireGuard tunnel each time: the lines of
// the engine, of the tunnel's threads and of the device's teardown together cost root's channel at most a minute's
// figures of one party, and the service's start record stays. The minute counted is the loop's first: the party's
// burst is spent in it, so no later minute lets more through.
TEST_F(TunnelLogCostTest, ALoginLogoutLoopBuildingTheTunnelCostsAtMostAMinutesFigures) {
    constexpr auto loopTime = seconds(60);
    ASSERT_NO_FATAL_FAILURE(connectAtDebug());
    const auto pid = lab->record()->processId;
    const auto start = system_clock::now();
    int cycles = 0;
    while (system_clock::now() - start < loopTime) {
        const std::size_t before = client->received();
        client->send(login());
        ASSERT_TRUE(client->waitForState(5, before, 60000)) << "cycle " << cycles << "\n"
                                                            << client->statesSince(before);
        const std::size_t connected = client->received();
        client->send({{"message_type", 18}});
        ASSERT_TRUE(client->waitForState(0, connected, 60000)) << "cycle " << cycles << "\n"
                                                               << client->statesSince(connected);
        ++cycles;
    }
    const auto end = start + loopTime;
    const ChannelCost cost = serviceCostBetween(start, end);
    printCost("login/logout loop with the tunnel (" + std::to_string(cycles) + " cycles)", cost, end - start);
    EXPECT_GT(cycles, 5);
    expectWithinAMinutesFigures(cost);
    expectStartRecordKept();
    EXPECT_EQ(lab->record()->processId, pid);
}

} // namespace
