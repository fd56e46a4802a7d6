#pragma once

#include "ServiceLab.h"
#include "SystemFixtures.h"

#include <QJsonObject>
#include <QProcess>
#include <array>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// The service-lab tests of a user's WireGuard tunnel: the real service under its supervisor in a namespace on a link,
// the test gateway with a real WireGuard peer (wireguard-go) on the gateway's side, a third host on the link, a plain
// user's client, and ICMP messages forged about the agent's WireGuard datagrams.
namespace servicelab {

// One link: the gateway's namespace holds it (a bridge) with the gateway's address; the service's namespace and a
// third host's namespace are its other ends.
inline constexpr const char* gatewayAddress = "192.168.83.1";
inline constexpr const char* agentAddress = "192.168.83.2";
inline constexpr const char* otherHostAddress = "192.168.83.3";
// The test gateway's WireGuard port and its own tunnel address.
inline constexpr std::uint16_t gatewayWireguardPort = 51820;
inline constexpr const char* gatewayTunnelAddress = "10.8.0.1";

QString binary(const QString& relative);
void runOrFail(const std::string& command);

// A user's client held open on the service's socket (socat, run as the user), one message a line each way.
class UserClient {
public:
    UserClient(const tavro::test::TestUser& user, const std::string& socketPath);
    ~UserClient();
    UserClient(const UserClient&) = delete;
    UserClient& operator=(const UserClient&) = delete;

    void send(const QJsonObject& message);
    std::size_t received() const { return m_received.size(); }
    // A state message (26) with the state after the first `from` messages.
    bool sawState(int stateValue, std::size_t from) const;
    // A state message with any other state after the first `from` messages.
    bool sawStateOtherThan(int stateValue, std::size_t from) const;
    bool waitForState(int stateValue, std::size_t from, int timeoutMs) const;
    // The states read after the first `from` messages, for a failure's message.
    std::string statesSince(std::size_t from) const;

private:
    QProcess m_process;
    QByteArray m_buffer;
    std::vector<QJsonObject> m_received;
};

// An ICMP error as it stands in the first header: its type, its code and the last two bytes of the header's rest
// (the next hop's MTU of a "fragmentation needed").
struct IcmpKind {
    std::uint8_t type = 3;
    std::uint8_t code = 3;
    std::uint16_t nextHopMtu = 0;
};

inline constexpr std::uint8_t destinationUnreachable = 3;
inline constexpr std::uint8_t timeExceeded = 11;
inline constexpr std::uint8_t parameterProblem = 12;

using IcmpPacket = std::array<std::uint8_t, 36>;

// An ICMP error about one of the agent's WireGuard datagrams: it quotes the datagram's IP and UDP header (from the
// agent's address and port to the gateway's), which is all the agent's kernel looks at to hand the error to the
// connected socket.
IcmpPacket icmpAboutAgentDatagram(IcmpKind kind, std::uint16_t agentPort,
                                  std::uint16_t gatewayPort = gatewayWireguardPort);

// A raw ICMP socket made in a namespace, which sends from there to the agent's address whichever thread uses it.
class IcmpSender {
public:
    explicit IcmpSender(const std::string& fromNamespace);
    ~IcmpSender();
    IcmpSender(const IcmpSender&) = delete;
    IcmpSender& operator=(const IcmpSender&) = delete;

    bool valid() const { return m_fd >= 0; }
    bool send(const IcmpPacket& packet) const;

private:
    int m_fd = -1;
};

// A counter of the "Icmp:" lines of the namespace's /proc/net/snmp ("InDestUnreachs", "InTimeExcds", ...); -1 when
// it cannot be read.
long icmpReceived(const std::string& ns, const std::string& counter);

// The real service under its supervisor in a namespace on the link, the test gateway with a real WireGuard peer
// (wireguard-go) on the gateway's side, a third host on the link, and a plain user's client.
class TunnelLab : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The user's client, greeted by the service, with the service's level raised to debug.
    void connectAtDebug();
    QJsonObject login() const;
    // The gateway answers a ping through the tunnel.
    bool tunnelCarries(int timeoutMs) const;
    // The local port the service's tunnel talks from, as the gateway's WireGuard peer last heard it; 0 when it has
    // heard nothing.
    std::uint16_t agentWireguardPort() const;
    // The start record as it was after the start, once in the channel.
    void expectStartRecordKept() const;

    tavro::test::TestUser user{"tavrotl"};
    std::unique_ptr<tavro::test::ServiceLab> lab;
    std::unique_ptr<UserClient> client;
    QProcess gateway;
    std::string gatewayNamespace;
    std::string otherHostNamespace;
    std::string startRecord;

private:
    void makeLink();
    void startGateway();
    void startService();
};

} // namespace servicelab
