/*
 * Shared fixture for service tests that need a real tunnel. It builds a bridged link between the
 * service's namespace, a gateway namespace and a third host, then starts the test gateway and the
 * service in that order. `UserClient` talks to the service's socket through socat as the test user
 * and keeps every JSON line it gets. ICMP helpers forge error messages that quote a UDP datagram
 * from the agent to the gateway, send them from another namespace and read the receiving kernel's
 * ICMP counters.
 */
#include "TunnelLab.h"

#include "ChannelRecords.h"
#include "NetNamespace.h"
#include "WaitFor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace servicelab {

using tavro::test::ServiceLab;
using tavro::test::TestUser;
using tavro::test::waitFor;
namespace state = platform::services::state;

namespace {

// The Internet checksum of the bytes.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    // The 16-bit words are summed into 32 bits so carries are kept until the fold below.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    // An odd last byte is padded with a zero: bytes 01 02 03 sum to 0x0102 + 0x0300 = 0x0402, and
    // the result is 0xfbfd.
    if (size % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    // Folds carries back in until the sum fits 16 bits, for example 0x1fffe becomes 0xfffe + 1 =
    // 0xffff.
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Writes the value in network byte order: 0x4000 becomes 40 00.
void putBigEndian(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xff);
}

} // namespace

QString binary(const QString& relative) {
    return qEnvironmentVariable("TAVRO_BINARY_DIR") + "/" + relative;
}

void runOrFail(const std::string& command) {
    EXPECT_EQ(tavro::test::run(command), 0) << command;
}

UserClient::UserClient(const TestUser& user, const std::string& socketPath) {
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
        m_buffer += m_process.readAllStandardOutput();
        // Splits off each complete line as one JSON object; a partial line stays in the buffer
        // until its newline arrives.
        for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            m_received.push_back(QJsonDocument::fromJson(m_buffer.left(end)).object());
            m_buffer.remove(0, end + 1);
        }
    });
    // socat relays this process's standard input and output to the service's Unix socket while
    // running as the given user.
    m_process.start("runuser", {"-u", QString::fromStdString(user.name()), "--", "socat", "-",
                                "UNIX-CONNECT:" + QString::fromStdString(socketPath)});
}

UserClient::~UserClient() {
    // Closing the write side lets socat see end of input and exit; it is killed if it has not
    // exited after 5 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void UserClient::send(const QJsonObject& message) {
    m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
}

// Scans only from `from`, so a caller can note the count of received messages before an action and
// look only at replies to it.
bool UserClient::sawState(int stateValue, std::size_t from) const {
    for (std::size_t i = from; i < m_received.size(); ++i) {
        if (m_received[i].value("message_type").toInt() == 26 && m_received[i].value("state").toInt() == stateValue) {
            return true;
        }
    }
    return false;
}

bool UserClient::sawStateOtherThan(int stateValue, std::size_t from) const {
    for (std::size_t i = from; i < m_received.size(); ++i) {
        if (m_received[i].value("message_type").toInt() == 26 && m_received[i].value("state").toInt() != stateValue) {
            return true;
        }
    }
    return false;
}

bool UserClient::waitForState(int stateValue, std::size_t from, int timeoutMs) const {
    return waitFor([&] { return sawState(stateValue, from); }, timeoutMs);
}

// Lists every state message from `from` on, one "state message" line each, for failure output.
std::string UserClient::statesSince(std::size_t from) const {
    std::string text;
    for (std::size_t i = from; i < m_received.size(); ++i) {
        if (m_received[i].value("message_type").toInt() == 26) {
            text += std::to_string(m_received[i].value("state").toInt()) + " " +
                    m_received[i].value("message").toString().toStdString() + "\n";
        }
    }
    return text;
}

IcmpPacket icmpAboutAgentDatagram(IcmpKind kind, std::uint16_t agentPort, std::uint16_t gatewayPort) {
    IcmpPacket packet{};
    // The first 8 bytes are the ICMP header: type, code, checksum, two unused bytes and the
    // next-hop MTU; the quoted IP header follows.
    std::uint8_t* ip = packet.data() + 8;
    // Version 4 with a 5-word header, that is 20 bytes.
    ip[0] = 0x45;
    putBigEndian(ip + 2, 176);    // the quoted datagram's length: a handshake's size
    putBigEndian(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, agentAddress, ip + 12);
    inet_pton(AF_INET, gatewayAddress, ip + 16);
    // The header checksum is taken while its own field is still zero, since the packet starts
    // value-initialized.
    putBigEndian(ip + 10, checksum(ip, 20));
    std::uint8_t* udp = ip + 20;
    putBigEndian(udp, agentPort);
    putBigEndian(udp + 2, gatewayPort);
    // UDP length is the quoted datagram's 176 bytes less the 20-byte IP header.
    putBigEndian(udp + 4, 156);
    packet[0] = kind.type;
    packet[1] = kind.code;
    putBigEndian(packet.data() + 6, kind.nextHopMtu);
    // The ICMP checksum comes last, after every other field is set, and covers the whole packet.
    putBigEndian(packet.data() + 2, checksum(packet.data(), packet.size()));
    return packet;
}

IcmpSender::IcmpSender(const std::string& fromNamespace) {
    // A socket belongs to the namespace it is created in, so it keeps sending from that namespace
    // after the visit ends.
    tavro::test::NamespaceVisit visit(fromNamespace);
    if (!visit.entered()) {
        return;
    }
    // Raw ICMP socket: the kernel adds the outer IP header and the packet is only the ICMP
    // message.
    m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // The socket would also receive every ICMP message of its namespace: it is only for sending.
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RD);
    }
}

IcmpSender::~IcmpSender() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool IcmpSender::send(const IcmpPacket& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, agentAddress, &to.sin_addr);
    return ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
}

long icmpReceived(const std::string& ns, const std::string& counter) {
    const std::string snmp = tavro::test::capture("ip netns exec " + ns + " cat /proc/net/snmp");
    std::istringstream lines(snmp);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // /proc/net/snmp gives "Icmp:" twice: a line of names, then a line of values at the same
        // positions; "IcmpMsg:" lines do not match this prefix.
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
            if (names[i] == counter) {
                return std::stol(row[i]);
            }
        }
    }
    // -1 means the counter was not found.
    return -1;
}

void TunnelLab::SetUp() {
    // Namespaces, raw sockets and the service lab need root, and the tunnel needs wireguard-go and
    // socat; without them the test is skipped.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the service lab needs root";
    }
    if (tavro::test::run("command -v wireguard-go >/dev/null && command -v socat >/dev/null") != 0) {
        GTEST_SKIP() << "wireguard-go or socat is not installed";
    }
    ASSERT_TRUE(user.valid());
    lab = std::make_unique<ServiceLab>();
    // The link must exist before the gateway can bind its address, and the gateway must run before
    // the service is started.
    ASSERT_NO_FATAL_FAILURE(makeLink());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_NO_FATAL_FAILURE(startService());
}

void TunnelLab::TearDown() {
    // The client goes first, so socat exits while the service's socket is still there.
    client.reset();
    lab.reset();
    if (gateway.state() != QProcess::NotRunning) {
        gateway.terminate();
        if (!gateway.waitForFinished(10000)) {
            gateway.kill();
            gateway.waitForFinished();
        }
    }
    // Both namespaces are removed whether or not the setup finished.
    for (const std::string& ns : {gatewayNamespace, otherHostNamespace}) {
        if (!ns.empty()) {
            tavro::test::run("ip netns del " + ns + " 2>/dev/null");
        }
    }
}

void TunnelLab::makeLink() {
    gatewayNamespace = tavro::test::uniqueName("tvtlgw");
    otherHostNamespace = tavro::test::uniqueName("tvtlho");
    const std::string& agent = lab->networkNamespace();
    runOrFail("ip netns add " + gatewayNamespace);
    runOrFail("ip netns add " + otherHostNamespace);
    const std::string g = "ip -n " + gatewayNamespace + " ";
    // The gateway's address sits on a bridge, so the agent and the other host, each on a bridge
    // port, share one segment with it.
    runOrFail(g + "link set lo up && " + g + "link add link0 type bridge && " + g + "addr add " + gatewayAddress +
              "/24 dev link0 && " + g + "link set link0 up");
    int port = 0;
    using End = std::pair<std::string, const char*>;
    // Each end gets a veth pair, port0 for the agent and port1 for the other host, whose far side
    // is named eth0 in that end's namespace.
    for (const auto& [ns, address] : {End{agent, agentAddress}, End{otherHostNamespace, otherHostAddress}}) {
        const std::string name = "port" + std::to_string(port++);
        const std::string n = "ip -n " + ns + " ";
        runOrFail(g + "link add " + name + " type veth peer name eth0 netns " + ns + " && " + g + "link set " + name +
                  " master link0 up");
        runOrFail(n + "link set lo up && " + n + "addr add " + address + "/24 dev eth0 && " + n + "link set eth0 up");
    }
    const std::string reach = " ping -c 1 -W 1 " + std::string(gatewayAddress) + " >/dev/null 2>&1";
    // Each end waits up to 20 s until it can ping the gateway, so later steps do not race the
    // links coming up.
    ASSERT_TRUE(waitFor([&] { return tavro::test::run("ip netns exec " + agent + reach) == 0; }, 20000));
    ASSERT_TRUE(waitFor([&] { return tavro::test::run("ip netns exec " + otherHostNamespace + reach) == 0; }, 20000));
}

// A conversation that authorizes any login and orders the WireGuard tunnel; each login is a connection of its own,
// so a loop builds the tunnel each time.
void TunnelLab::startGateway() {
    // The gateway sends this after the login branch, whatever the branch was.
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
            // Output is gathered across reads, so "ready" is still found when it arrives split
            // over two chunks.
            said += gateway.readAllStandardOutput();
            return said.contains("ready");
        },
        30000))
        << gateway.readAllStandardError().toStdString();
}

// The service takes the throw-away gateway's certificate: it runs with its checks switched off.
void TunnelLab::startService() {
    lab->putProgramFile("TavroServiceUnchecked",
                        QByteArray("#!/bin/sh\nexec \"$(dirname \"$0\")/TavroService\" --ignore-ssl-errors\n"), true);
    ASSERT_EQ(lab->scm({"install", "TavroService",
                        QString::fromStdString((lab->programDir() / "TavroServiceUnchecked").string())})
                  .exitCode,
              0);
    ASSERT_TRUE(lab->runSupervisor());
    const auto started = lab->service({"--start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(lab->waitForState(state::Running));
    ASSERT_TRUE(lab->waitForClients());
    // The first record is kept so later checks can tell whether it was pushed out of the records.
    startRecord = firstServiceRecord();
    ASSERT_FALSE(startRecord.empty());
    ASSERT_EQ(timesLogged("Service version: "), 1u);
}

void TunnelLab::connectAtDebug() {
    client = std::make_unique<UserClient>(user, (lab->stateDir() / "pipes" / "Tavro").string());
    // Being greeted means a state message with state 0, waited for up to 20 s from the first
    // message.
    ASSERT_TRUE(client->waitForState(0, 0, 20000)) << "the client was not greeted";
    client->send({{"message_type", 34}, {"log_level", "debug"}});
}

QJsonObject TunnelLab::login() const {
    return {{"message_type", 15}, {"ngfw_host", gatewayAddress}, {"login", "alice"}, {"password", "lab-password"}};
}

bool TunnelLab::tunnelCarries(int timeoutMs) const {
    const std::string ping =
        "ip netns exec " + lab->networkNamespace() + " ping -c 1 -W 1 " + gatewayTunnelAddress + " >/dev/null 2>&1";
    // Retries a one-second ping to the gateway's tunnel address from the service's namespace until
    // it succeeds or the timeout passes.
    return waitFor([&] { return tavro::test::run(ping) == 0; }, timeoutMs);
}

std::uint16_t TunnelLab::agentWireguardPort() const {
    // "<interface> <peer key> <address>:<port>" a line.
    std::istringstream fields(tavro::test::capture("ip netns exec " + gatewayNamespace + " wg show all endpoints"));
    // The trailing colon stops an address that only begins with the same digits from matching.
    const std::string agent = std::string(agentAddress) + ":";
    for (std::string field; fields >> field;) {
        if (field.rfind(agent, 0) == 0) {
            // A field such as "<address>:51820" gives 51820; 0 is returned when the gateway has no
            // endpoint for the agent.
            return static_cast<std::uint16_t>(std::stoul(field.substr(agent.size())));
        }
    }
    return 0;
}

void TunnelLab::expectStartRecordKept() const {
    // Fails when the first record now differs from the one seen at start or when the version line
    // was written again.
    EXPECT_EQ(firstServiceRecord(), startRecord) << "the service's first record was pushed out";
    EXPECT_EQ(timesLogged("Service version: "), 1u);
}

} // namespace servicelab
