#include "ChannelRecords.h"
#include "TunnelLab.h"
#include "WaitFor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <thread>

using servicelab::ChannelCost;
using servicelab::serviceCostBetween;
using servicelab::timesLogged;
using tavro::test::waitFor;
namespace state = platform::services::state;
using namespace std::chrono;

// What a user's tunnel costs root's channel at debug level, counted over all the service's records and threads:
// ICMP errors about its WireGuard datagrams, from the gateway's address and from another host on the link, and a
// login/logout loop that builds the tunnel each time. Whatever they do, one party's lines stay within its minute's
// figures and the service's start record stays in its channel.
namespace {

// What one party may cost root's channel in any minute.
constexpr std::size_t recordsPerMinute = 1000;
constexpr std::uint64_t bytesPerMinute = 1024 * 1024;

double perMinute(double amount, system_clock::duration span) {
    return amount * 60 / duration<double>(span).count();
}

void printCost(const std::string& what, const ChannelCost& cost, system_clock::duration span) {
    std::cout << "[ cost ] " << what << ": " << cost.records << " records, " << cost.bytes << " bytes in "
              << duration<double>(span).count() << " s; " << static_cast<long>(perMinute(cost.records, span))
              << " records and " << static_cast<long>(perMinute(static_cast<double>(cost.bytes), span))
              << " bytes a minute\n";
}

// Sends the agent port-unreachable messages from a namespace, as fast as one thread can, for the time given; the
// number sent.
std::uint64_t floodWithPortUnreachable(const std::string& fromNamespace, std::uint16_t agentPort,
                                       steady_clock::duration time) {
    const servicelab::IcmpSender sender(fromNamespace);
    if (!sender.valid()) {
        return 0;
    }
    const auto packet = servicelab::icmpAboutAgentDatagram({}, agentPort);
    std::uint64_t sent = 0;
    for (const auto end = steady_clock::now() + time; steady_clock::now() < end;) {
        for (int i = 0; i < 256; ++i) {
            sent += sender.send(packet);
        }
    }
    return sent;
}

class TunnelLogCostTest : public servicelab::TunnelLab {
protected:
    static void expectWithinAMinutesFigures(const ChannelCost& cost) {
        EXPECT_LE(cost.records, recordsPerMinute);
        EXPECT_LE(cost.bytes, bytesPerMinute);
    }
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
    const long unreachablesBefore = servicelab::icmpReceived(lab->networkNamespace(), "InDestUnreachs");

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
    const long unreachables = servicelab::icmpReceived(lab->networkNamespace(), "InDestUnreachs") - unreachablesBefore;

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
