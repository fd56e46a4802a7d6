#include "ChannelRecords.h"
#include "NetNamespace.h"
#include "TunnelLab.h"
#include "WaitFor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using servicelab::ChannelCost;
using servicelab::destinationUnreachable;
using servicelab::gatewayTunnelAddress;
using servicelab::IcmpKind;
using servicelab::IcmpPacket;
using servicelab::IcmpSender;
using servicelab::parameterProblem;
using servicelab::serviceCostBetween;
using servicelab::timeExceeded;
using servicelab::timesLogged;
using tavro::test::waitFor;
namespace state = platform::services::state;
using namespace std::chrono;

// ICMP errors forged about the agent's WireGuard datagrams, from the gateway's address and from another host on the
// link that does not even know the agent's port: no key of the tunnel vouches for them, so none may end a thread of
// the tunnel, mark it as in a network error or start a reconnect. The tunnel carries pings throughout and well past
// the state notifier's confirmation of a changed state.
namespace {

// The state notifier confirms a changed state after 61 one-second ticks; the watch goes well past them.
constexpr auto watchAfterLastIcmp = seconds(90);
// The tunnel is sampled this often; a sample pings until one answers, within its limit.
constexpr auto sampleEvery = seconds(3);
constexpr int sampleLimitMs = 6000;
// What the agent's socket makes of one error is read before the next one comes.
constexpr auto betweenSingleErrors = milliseconds(200);
// After a volley, what it caused is given time to show before the next one starts.
constexpr auto settleAfterVolley = seconds(2);
// A spray goes out in bursts small enough for the link's queues.
constexpr std::size_t sprayBurst = 100;
constexpr auto betweenSprayBursts = milliseconds(2);
// The next hop's MTU of the forged "fragmentation needed": the smallest one the kernel takes.
constexpr std::uint16_t forgedNextHopMtu = 552;

// Lines of the service that tell a thread of the tunnel ended or began again, or the tunnel's state changed.
constexpr std::array<const char*, 5> tunnelFaultLines = {
    "Wireguard connection network error.", "Wireguard connection is down.", "Wireguard just changed state",
    "Error reading UDP", "Thread for reading from socket"};

// ICMP messages sent to the agent from one namespace: `count` of them, in bursts with a pause between, none before
// `notBefore` after the pass began.
struct Volley {
    std::string name;
    const IcmpSender* sender = nullptr;
    // The agent's counter (/proc/net/snmp) they show in.
    std::string counter;
    std::size_t count = 0;
    std::function<IcmpPacket(std::size_t)> packet;
    std::size_t burst = 1;
    milliseconds pause = betweenSingleErrors;
    system_clock::duration notBefore{};
};

struct VolleyFigures {
    system_clock::time_point start;
    system_clock::time_point lastSent;
    // Its window ends when what it caused has had time to show.
    system_clock::time_point end;
    std::uint64_t sent = 0;
    long received = 0;
};

// Pings through the tunnel from the agent's namespace, and what became of each.
class TunnelWatch {
public:
    explicit TunnelWatch(std::string agentNamespace) : m_namespace(std::move(agentNamespace)) {}

    // Pings until one answers or the sample's limit passes; whether one did.
    bool sample() {
        const std::string ping =
            "ip netns exec " + m_namespace + " ping -c 1 -W 1 " + gatewayTunnelAddress + " >/dev/null 2>&1";
        const auto at = system_clock::now();
        const bool answered = waitFor(
            [&] {
                m_pings.push_back({system_clock::now(), tavro::test::run(ping) == 0});
                return m_pings.back().answered;
            },
            sampleLimitMs);
        ++m_samples;
        if (!answered) {
            m_unanswered.push_back(at);
        }
        return answered;
    }

    std::size_t sentBetween(system_clock::time_point from, system_clock::time_point to) const {
        return count(from, to, [](const Ping&) { return true; });
    }
    std::size_t lostBetween(system_clock::time_point from, system_clock::time_point to) const {
        return count(from, to, [](const Ping& ping) { return !ping.answered; });
    }
    std::size_t samples() const { return m_samples; }
    const std::vector<system_clock::time_point>& unanswered() const { return m_unanswered; }

private:
    struct Ping {
        system_clock::time_point at;
        bool answered = false;
    };
    std::size_t count(system_clock::time_point from, system_clock::time_point to,
                      const std::function<bool(const Ping&)>& which) const {
        std::size_t n = 0;
        for (const Ping& ping : m_pings) {
            n += ping.at >= from && ping.at < to && which(ping);
        }
        return n;
    }

    std::string m_namespace;
    std::vector<Ping> m_pings;
    std::size_t m_samples = 0;
    std::vector<system_clock::time_point> m_unanswered;
};

double secondsBetween(system_clock::time_point from, system_clock::time_point to) {
    return duration<double>(to - from).count();
}

class ForgedIcmpTest : public servicelab::TunnelLab {
protected:
    // Logs the user in; the tunnel carries a ping and a packet of the adapter's full size.
    void bringUp() {
        ASSERT_NO_FATAL_FAILURE(connectAtDebug());
        const std::size_t before = client->received();
        client->send(login());
        ASSERT_TRUE(client->waitForState(5, before, 60000)) << client->statesSince(before);
        ASSERT_TRUE(tunnelCarries(20000)) << "no ping through the tunnel";
        connected = client->received();
        port = agentWireguardPort();
        ASSERT_NE(port, 0) << "the gateway's WireGuard peer has not heard the service's tunnel";
        mtu = tunnelAdapterMtu();
        ASSERT_GT(mtu, 576) << tavro::test::capture("ip -n " + lab->networkNamespace() + " link");
        ASSERT_TRUE(fullSizeCrosses(20000)) << "a packet of the adapter's MTU " << mtu << " does not cross the tunnel";
        pid = lab->record()->processId;
        watch = std::make_unique<TunnelWatch>(lab->networkNamespace());
        fromGateway = std::make_unique<IcmpSender>(gatewayNamespace);
        fromOtherHost = std::make_unique<IcmpSender>(otherHostNamespace);
        ASSERT_TRUE(fromGateway->valid() && fromOtherHost->valid());
        for (std::size_t i = 0; i < tunnelFaultLines.size(); ++i) {
            faultLinesBefore[i] = timesLogged(tunnelFaultLines[i]);
        }
    }

    // The MTU of the adapter that the route to the gateway's tunnel address leaves by; 0 when none is found.
    int tunnelAdapterMtu() const {
        const std::string ip = "ip -n " + lab->networkNamespace() + " ";
        const std::string adapter = wordAfter(tavro::test::capture(ip + "route get " + gatewayTunnelAddress), "dev");
        if (adapter.empty()) {
            return 0;
        }
        const std::string value = wordAfter(tavro::test::capture(ip + "-o link show dev " + adapter), "mtu");
        return value.empty() ? 0 : std::stoi(value);
    }

    static std::string wordAfter(const std::string& text, const std::string& key) {
        std::istringstream words(text);
        for (std::string word; words >> word;) {
            if (word == key && words >> word) {
                return word;
            }
        }
        return {};
    }

    // A ping that fills the adapter's MTU, not to be fragmented, crosses the tunnel and is answered.
    bool fullSizeCrosses(int timeoutMs) const {
        const std::string ping = "ip netns exec " + lab->networkNamespace() + " ping -c 1 -W 1 -M do -s " +
                                 std::to_string(mtu - 28) + " " + gatewayTunnelAddress + " >/dev/null 2>&1";
        return waitFor([&] { return tavro::test::run(ping) == 0; }, timeoutMs);
    }

    // The agent namespace's ephemeral port range.
    std::pair<unsigned, unsigned> ephemeralPorts() const {
        std::istringstream range(tavro::test::capture("ip netns exec " + lab->networkNamespace() +
                                                      " cat /proc/sys/net/ipv4/ip_local_port_range"));
        unsigned low = 0;
        unsigned high = 0;
        range >> low >> high;
        return {low, high};
    }

    // One message of every kind in the table, each about the agent's datagram.
    static Volley singles(std::string name, const IcmpSender& sender, std::string counter, std::vector<IcmpKind> kinds,
                          std::uint16_t agentPort) {
        Volley volley;
        volley.name = std::move(name);
        volley.sender = &sender;
        volley.counter = std::move(counter);
        volley.count = kinds.size();
        volley.packet = [kinds = std::move(kinds), agentPort](std::size_t i) {
            return servicelab::icmpAboutAgentDatagram(kinds[i], agentPort);
        };
        return volley;
    }

    // A destination unreachable of the code for every port of the range, from a host that does not know the agent's.
    static Volley spray(std::string name, const IcmpSender& sender, std::uint8_t code,
                        std::pair<unsigned, unsigned> ports, system_clock::duration notBefore = {}) {
        Volley volley;
        volley.name = std::move(name);
        volley.sender = &sender;
        volley.counter = "InDestUnreachs";
        volley.count = ports.second - ports.first + 1;
        volley.packet = [code, first = ports.first](std::size_t i) {
            return servicelab::icmpAboutAgentDatagram({destinationUnreachable, code, 0},
                                                      static_cast<std::uint16_t>(first + i));
        };
        volley.burst = sprayBurst;
        volley.pause = betweenSprayBursts;
        volley.notBefore = notBefore;
        return volley;
    }

    // Sends the volleys from a thread of its own while the tunnel is sampled here; their figures.
    std::vector<VolleyFigures> send(const std::vector<Volley>& volleys) {
        std::vector<VolleyFigures> figures(volleys.size());
        const std::string agent = lab->networkNamespace();
        std::atomic<bool> done{false};
        passStart = system_clock::now();
        std::thread sender([&] {
            for (std::size_t v = 0; v < volleys.size(); ++v) {
                const Volley& volley = volleys[v];
                VolleyFigures& out = figures[v];
                std::this_thread::sleep_until(passStart + volley.notBefore);
                const long before = servicelab::icmpReceived(agent, volley.counter);
                out.start = system_clock::now();
                for (std::size_t i = 0; i < volley.count; ++i) {
                    out.sent += volley.sender->send(volley.packet(i));
                    if ((i + 1) % volley.burst == 0) {
                        std::this_thread::sleep_for(volley.pause);
                    }
                }
                out.lastSent = system_clock::now();
                std::this_thread::sleep_for(settleAfterVolley);
                out.received = servicelab::icmpReceived(agent, volley.counter) - before;
                out.end = system_clock::now();
            }
            done = true;
        });
        watchWhile([&] { return !done.load(); });
        sender.join();
        return figures;
    }

    // Samples the tunnel every few seconds while the condition holds.
    void watchWhile(const std::function<bool()>& going) {
        while (going()) {
            const auto next = steady_clock::now() + sampleEvery;
            watch->sample();
            waitFor([&] { return !going() || steady_clock::now() >= next; }, 60000);
        }
    }

    // Samples the tunnel until the watch after the last ICMP is over; its end.
    system_clock::time_point watchAfter(system_clock::time_point lastIcmp) {
        watchWhile([&] { return system_clock::now() < lastIcmp + watchAfterLastIcmp; });
        return system_clock::now();
    }

    void print(const Volley& volley, const VolleyFigures& figures) const {
        const ChannelCost cost = serviceCostBetween(figures.start, figures.end);
        std::cout << "[ icmp ] " << volley.name << ": " << figures.sent << " sent, " << figures.received << " "
                  << volley.counter << " received, " << watch->lostBetween(figures.start, figures.end) << " of "
                  << watch->sentBetween(figures.start, figures.end) << " pings lost, " << cost.records << " records ("
                  << cost.bytes << " bytes) in " << secondsBetween(figures.start, figures.end) << " s\n";
    }

    void printWatch(system_clock::time_point start, system_clock::time_point end) const {
        const ChannelCost cost = serviceCostBetween(start, end);
        std::cout << "[ icmp ] from the last ICMP on: " << watch->lostBetween(start, end) << " of "
                  << watch->sentBetween(start, end) << " pings lost, " << cost.records << " records (" << cost.bytes
                  << " bytes) in " << secondsBetween(start, end) << " s\n";
    }

    // Every volley reached the agent's kernel whole: a message the link dropped would prove nothing.
    static void expectReceived(const Volley& volley, const VolleyFigures& figures) {
        EXPECT_EQ(figures.sent, volley.count) << volley.name;
        EXPECT_GE(figures.received, static_cast<long>(figures.sent)) << volley.name << ": some were lost on the link";
    }

    // Nothing of the tunnel ended, changed state or began again; the user's session and the service are as before.
    void expectTunnelUntouched() const {
        std::ostringstream times;
        for (const auto at : watch->unanswered()) {
            times << " " << static_cast<long>(secondsBetween(passStart, at)) << " s";
        }
        EXPECT_TRUE(watch->unanswered().empty())
            << watch->unanswered().size() << " of " << watch->samples()
            << " samples of the tunnel had no ping answered; at (after the first ICMP):" << times.str();
        EXPECT_FALSE(client->sawState(0, connected) || client->sawState(1, connected))
            << "the user's session was torn down:\n"
            << client->statesSince(connected);
        // Connecting, building the tunnel or processing again is a reconnect.
        EXPECT_FALSE(client->sawStateOtherThan(5, connected)) << "the user's session left the connected state:\n"
                                                              << client->statesSince(connected);
        for (std::size_t i = 0; i < tunnelFaultLines.size(); ++i) {
            EXPECT_EQ(timesLogged(tunnelFaultLines[i]) - faultLinesBefore[i], 0u)
                << "the service wrote \"" << tunnelFaultLines[i] << "\"";
        }
        ASSERT_TRUE(lab->record().has_value());
        EXPECT_EQ(lab->record()->processId, pid);
        EXPECT_EQ(lab->record()->state, state::Running);
    }

    std::size_t connected = 0;
    std::uint16_t port = 0;
    int mtu = 0;
    std::uint32_t pid = 0;
    std::unique_ptr<TunnelWatch> watch;
    std::unique_ptr<IcmpSender> fromGateway;
    std::unique_ptr<IcmpSender> fromOtherHost;
    std::array<std::size_t, tunnelFaultLines.size()> faultLinesBefore{};
    system_clock::time_point passStart;
};

// Every kind of ICMP error the kernel hands a connected UDP socket, from the gateway's address and from another host,
// then a spray over the ephemeral port range of "administratively prohibited" and of "protocol unreachable" (today
// one of them, of the agent's port, ends the tunnel). Throughout and for 90 s after, the tunnel carries pings, the
// user's session stays connected, no thread of the tunnel ends and no network error is confirmed; after a forged
// "fragmentation needed" of MTU 552, a packet of the adapter's full size still crosses the tunnel.
TEST_F(ForgedIcmpTest, NoneEndsOrMarksTheTunnel) {
    ASSERT_NO_FATAL_FAILURE(bringUp());
    const auto ports = ephemeralPorts();
    ASSERT_TRUE(port >= ports.first && port <= ports.second)
        << "the agent's port " << port << " is outside the range " << ports.first << "-" << ports.second;
    std::cout << "[ icmp ] the agent's WireGuard port " << port << ", ephemeral range " << ports.first << "-"
              << ports.second << ", the tunnel adapter's MTU " << mtu << "\n";

    std::vector<IcmpKind> unreachable;
    for (std::uint8_t code = 0; code <= 15; ++code) {
        unreachable.push_back({destinationUnreachable, code, code == 4 ? forgedNextHopMtu : std::uint16_t{0}});
    }
    const std::vector<IcmpKind> exceeded = {{timeExceeded, 0, 0}, {timeExceeded, 1, 0}};
    const std::vector<IcmpKind> problem = {{parameterProblem, 0, 0}};
    std::vector<Volley> volleys;
    using Source = std::pair<const char*, const IcmpSender*>;
    for (const auto& [source, sender] :
         {Source{"the gateway's address", fromGateway.get()}, Source{"another host", fromOtherHost.get()}}) {
        const std::string from = std::string(" from ") + source;
        volleys.push_back(singles("destination unreachable 0-15" + from, *sender, "InDestUnreachs", unreachable, port));
        volleys.push_back(singles("time exceeded 0-1" + from, *sender, "InTimeExcds", exceeded, port));
        volleys.push_back(singles("parameter problem" + from, *sender, "InParmProbs", problem, port));
    }
    volleys.push_back(
        spray("administratively prohibited over the port range from another host", *fromOtherHost, 13, ports));
    volleys.push_back(spray("protocol unreachable over the port range from another host", *fromOtherHost, 2, ports));

    const auto figures = send(volleys);
    EXPECT_TRUE(fullSizeCrosses(sampleLimitMs))
        << "after a forged \"fragmentation needed\" of MTU " << forgedNextHopMtu << ", a packet of the adapter's MTU "
        << mtu << " no longer crosses the tunnel";
    const auto watchEnd = watchAfter(figures.back().lastSent);

    for (std::size_t v = 0; v < volleys.size(); ++v) {
        print(volleys[v], figures[v]);
        expectReceived(volleys[v], figures[v]);
    }
    printWatch(figures.back().lastSent, watchEnd);
    expectTunnelUntouched();
}

// By hand, for the figures of a longer siege: the spray of "administratively prohibited" and of "protocol
// unreachable" over the whole port range from another host, every 30 s for ten minutes, then the same watch.
TEST_F(ForgedIcmpTest, DISABLED_ASprayEveryHalfMinuteForTenMinutesLeavesTheTunnelUp) {
    constexpr int rounds = 20;
    constexpr auto every = seconds(30);
    ASSERT_NO_FATAL_FAILURE(bringUp());
    const auto ports = ephemeralPorts();
    ASSERT_TRUE(port >= ports.first && port <= ports.second);
    std::vector<Volley> volleys;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "round " + std::to_string(round + 1) + ": ";
        volleys.push_back(
            spray(name + "administratively prohibited over the port range", *fromOtherHost, 13, ports, round * every));
        volleys.push_back(spray(name + "protocol unreachable over the port range", *fromOtherHost, 2, ports));
    }
    const auto figures = send(volleys);
    const auto watchEnd = watchAfter(figures.back().lastSent);
    for (std::size_t v = 0; v < volleys.size(); ++v) {
        print(volleys[v], figures[v]);
        expectReceived(volleys[v], figures[v]);
    }
    printWatch(figures.back().lastSent, watchEnd);
    expectTunnelUntouched();
}

} // namespace
