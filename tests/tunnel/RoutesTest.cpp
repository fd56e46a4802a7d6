#include "Wireguard/Routes.h"
#include "Exception.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <set>

using namespace tunneltest;
using tavro_routes::RouteList;

namespace {

QHostAddress addr(const char* text) {
    return QHostAddress(QString::fromLatin1(text));
}

// The adapter's routes in the kernel's main table, as "network/prefix".
std::set<std::string> kernelRoutes(const NetNamespace& ns, QJsonArray* rows = nullptr) {
    const auto doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(capture(ns.exec() + "ip -j route show table main dev TavroWinTun proto static")));
    std::set<std::string> routes;
    for (const QJsonValue& row : doc.array()) {
        std::string dst = row.toObject()["dst"].toString().toStdString();
        if (dst == "default") {
            dst = "0.0.0.0/0";
        } else if (dst.find('/') == std::string::npos) {
            dst += "/32";
        }
        routes.insert(dst);
    }
    if (rows != nullptr) {
        *rows = doc.array();
    }
    return routes;
}

class RoutesTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_ns.entered());
    }
    NetNamespace m_ns{"tvrr"};
};

TEST_F(RoutesTest, TransitionsChangeOnlyTheDifference) {
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    tavro_routes::TunnelRoutes current(tunnel, 0);
    LogCapture log({"Routes"});

    struct Step {
        const char* what;
        RouteList routes;
        bool result;
        std::set<std::string> kernel;
        // The info and warn lines of the step, in order.
        std::vector<std::string> lines;
        bool stored; // the list applied last becomes the new one
    };
    const std::vector<Step> steps = {
        {"first list",
         {{addr("10.0.0.0"), 8}},
         true,
         {"10.0.0.0/8"},
         {"Added route to 10.0.0.0/8 via Tavro VPN"},
         true},
        {"same list again", {{addr("10.0.0.0"), 8}}, true, {"10.0.0.0/8"}, {}, true},
        {"narrower network, a duplicate and a new one",
         {{addr("10.0.0.0"), 16}, {addr("10.0.0.0"), 16}, {addr("172.16.0.0"), 12}},
         true,
         {"10.0.0.0/16", "172.16.0.0/12"},
         {"The route to 10.0.0.0/8 via Tavro VPN has been deleted", "Added route to 10.0.0.0/16 via Tavro VPN",
          "Added route to 172.16.0.0/12 via Tavro VPN"},
         true},
        {"same address, other prefix",
         {{addr("10.0.0.0"), 16}, {addr("10.0.0.0"), 24}},
         true,
         {"10.0.0.0/16", "10.0.0.0/24"},
         {"The route to 172.16.0.0/12 via Tavro VPN has been deleted", "Added route to 10.0.0.0/24 via Tavro VPN"},
         true},
        {"unparsable and IPv6 entries fail, the rest is applied",
         {{addr("10.0.0.0"), 16}, {QHostAddress(), -1}, {addr("::"), 0}, {addr("192.168.5.0"), 24}},
         false,
         {"10.0.0.0/16", "192.168.5.0/24"},
         {"The route to 10.0.0.0/24 via Tavro VPN has been deleted", "Unable to add route to /-1 via Tavro VPN",
          "Unable to add route to ::/0 via Tavro VPN", "Added route to 192.168.5.0/24 via Tavro VPN"},
         false},
        {"retry after the failure: the old difference again",
         {{addr("10.0.0.0"), 16}, {addr("192.168.5.0"), 24}},
         true,
         {"10.0.0.0/16", "192.168.5.0/24"},
         {"Unable to delete route to 10.0.0.0/24 via Tavro VPN", "Added route to 192.168.5.0/24 via Tavro VPN"},
         true},
        {"default route",
         {{addr("0.0.0.0"), 0}},
         true,
         {"0.0.0.0/0"},
         {"The route to 10.0.0.0/16 via Tavro VPN has been deleted",
          "The route to 192.168.5.0/24 via Tavro VPN has been deleted", "Added route to 0.0.0.0/0 via Tavro VPN"},
         true},
        {"empty list", {}, true, {}, {"The route to 0.0.0.0/0 via Tavro VPN has been deleted"}, true},
    };

    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        log.clear();
        const RouteList before = current.routes();
        EXPECT_EQ(current.set(step.routes), step.result);
        EXPECT_EQ(kernelRoutes(m_ns), step.kernel);
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.level == 2 || line.level == 3) {
                lines.push_back(line.text);
            }
        }
        EXPECT_EQ(lines, step.lines);
        EXPECT_EQ(current.routes(), step.stored ? step.routes : before);
    }
}

TEST_F(RoutesTest, RoutesGoThroughTheTunnelAddressWithMetricZero) {
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    tavro_routes::TunnelRoutes current(tunnel, 0);
    LogCapture log({"Routes"});
    ASSERT_TRUE(current.set({{addr("10.1.0.0"), 16}}));
    QJsonArray rows;
    kernelRoutes(m_ns, &rows);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject()["gateway"].toString(), "10.9.0.2");
    EXPECT_FALSE(rows[0].toObject().contains("metric"));
    EXPECT_EQ(log.count("Setting routes. New routes: [ 10.1.0.0/16; ]; current routes: [ ]", 1), 1);
    EXPECT_EQ(log.count("Changing routes. Adding: [ 10.1.0.0/16; ]. Removing: [ ]", 1), 1);
}

// A machine's own network: a LAN 192.168.77.0/24 on veth0 with a router at .254 that is the default route, metric
// 0, as static, ifupdown and dhclient set-ups leave it.
class MachineRoutesTest : public RoutesTest {
protected:
    void SetUp() override {
        RoutesTest::SetUp();
        const std::string ip = m_ns.exec() + "ip ";
        ASSERT_EQ(run(ip + "link add veth0 type veth peer name veth1"), 0);
        ASSERT_EQ(run(ip + "addr add 192.168.77.1/24 dev veth0"), 0);
        ASSERT_EQ(run(ip + "link set veth0 up"), 0);
        ASSERT_EQ(run(ip + "link set veth1 up"), 0);
        ASSERT_EQ(run(ip + "route add default via 192.168.77.254 dev veth0 metric 0"), 0);
    }

    // Every IPv4 table (IPv6 link-local routes of the new veth pair come and go on their own time).
    std::string table() const { return capture(m_ns.exec() + "ip -4 -j route show table all"); }
    // The interface the system takes to that address, and the next hop ("" when on-link).
    std::pair<std::string, std::string> way(const std::string& address) const {
        const auto doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(capture(m_ns.exec() + "ip -j route get " + address)));
        const QJsonObject row = doc.array().at(0).toObject();
        return {row["dev"].toString().toStdString(), row["gateway"].toString().toStdString()};
    }
};

// Each order takes effect while the tunnel lives: outside addresses it covers leave by the tunnel, the gateway by
// its own path, other interfaces' more specific routes keep theirs; afterwards the tables are as before, byte for
// byte.
TEST_F(MachineRoutesTest, OrderedRoutesWinOverTheMachinesOwnAndTheGatewayKeepsItsPath) {
    // The tunnel's routes name its own address as the next hop, which the lookup shows as on-link.
    const std::pair<std::string, std::string> tunnel{"TavroWinTun", ""};
    const std::pair<std::string, std::string> router{"veth0", "192.168.77.254"};
    const std::pair<std::string, std::string> lan{"veth0", ""};
    struct Case {
        const char* what;
        const char* machine; // an extra route of the machine, or none
        const char* gateway;
        RouteList routes;
        std::vector<std::pair<const char*, std::pair<std::string, std::string>>> ways;
        std::pair<const char*, int> tunnelAddress{"10.9.0.2", 24};
    };
    const Case cases[] = {
        {"full tunnel, the gateway behind the router",
         nullptr,
         "203.0.113.7",
         {{addr("0.0.0.0"), 0}},
         {{"198.51.100.1", tunnel},
          {"8.8.8.8", tunnel},
          {"203.0.113.7", router},
          {"203.0.113.8", tunnel},
          {"192.168.77.9", lan}}},
        {"the LAN, the gateway on it",
         nullptr,
         "192.168.77.2",
         {{addr("192.168.77.0"), 24}},
         {{"192.168.77.9", tunnel}, {"192.168.77.200", tunnel}, {"192.168.77.2", lan}, {"198.51.100.1", router}}},
        {"full tunnel and the LAN, the gateway on it",
         nullptr,
         "192.168.77.2",
         {{addr("0.0.0.0"), 0}, {addr("192.168.77.0"), 24}},
         {{"198.51.100.1", tunnel}, {"192.168.77.9", tunnel}, {"192.168.77.2", lan}}},
        {"the gateway's network and the gateway itself",
         nullptr,
         "203.0.113.7",
         {{addr("203.0.113.0"), 24}, {addr("203.0.113.7"), 32}},
         {{"203.0.113.8", tunnel}, {"203.0.113.7", router}, {"198.51.100.1", router}}},
        {"a half the machine holds exactly stays with it",
         "0.0.0.0/1 via 192.168.77.254 dev veth0 metric 0",
         "203.0.113.7",
         {{addr("0.0.0.0"), 0}},
         {{"8.8.8.8", router}, {"198.51.100.1", tunnel}, {"203.0.113.7", router}}},
        {"a more specific route of the machine wins whatever its metric",
         "192.168.77.0/25 dev veth0 metric 100",
         "203.0.113.7",
         {{addr("192.168.77.0"), 24}},
         {{"192.168.77.9", lan}, {"192.168.77.200", tunnel}}},
        {"a route of the machine with a higher metric is undercut",
         "10.1.0.0/16 via 192.168.77.254 dev veth0 metric 100",
         "203.0.113.7",
         {{addr("10.1.0.0"), 16}},
         {{"10.1.2.3", tunnel}}},
        // The adapter's own on-link route counts as an ordered one.
        {"the tunnel's own network holds the gateway",
         nullptr,
         "192.168.77.2",
         {{addr("10.1.0.0"), 16}},
         {{"192.168.77.2", lan}, {"192.168.77.9", tunnel}, {"192.168.77.200", lan}, {"10.1.2.3", tunnel}},
         {"192.168.77.100", 25}},
        {"the tunnel's own network holds the gateway, no route ordered",
         nullptr,
         "192.168.77.2",
         {},
         {{"192.168.77.2", lan}, {"192.168.77.9", tunnel}},
         {"192.168.77.100", 25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.machine != nullptr) {
            ASSERT_EQ(run(m_ns.exec() + "ip route add " + c.machine), 0);
        }
        const std::string before = table();
        {
            Tunnel adapter(ipv4(c.tunnelAddress.first), c.tunnelAddress.second);
            tavro_routes::TunnelRoutes routes(adapter, ipv4(c.gateway));
            LogCapture log({"Routes"});
            EXPECT_TRUE(routes.set(c.routes));
            EXPECT_TRUE(log.texts(4).empty());
            for (const auto& [address, expected] : c.ways) {
                EXPECT_EQ(way(address), expected) << address;
            }
            // Applying the same order again changes nothing.
            const std::string applied = table();
            EXPECT_TRUE(routes.set(c.routes));
            EXPECT_EQ(table(), applied);
        }
        EXPECT_EQ(table(), before);
        if (c.machine != nullptr) {
            ASSERT_EQ(run(m_ns.exec() + "ip route del " + c.machine), 0);
        }
    }
}

// Changes while the tunnel lives: what a route took (itself, its halves, the gateway's host route) goes when the
// gateway no longer orders it, and not while another ordered route still needs it.
TEST_F(MachineRoutesTest, WhatARouteTookGoesWithItAlone) {
    const std::string before = table();
    std::optional<Tunnel> adapter(std::in_place, ipv4("10.9.0.2"), 24);
    std::optional<tavro_routes::TunnelRoutes> routes(std::in_place, *adapter, ipv4("203.0.113.7"));
    const auto gatewayRoute = [&] { return capture(m_ns.exec() + "ip route show proto 84"); };
    LogCapture log({"Routes"});

    ASSERT_TRUE(routes->set({{addr("0.0.0.0"), 0}, {addr("0.0.0.0"), 1}}));
    EXPECT_EQ(kernelRoutes(m_ns), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(gatewayRoute(), "203.0.113.7 via 192.168.77.254 dev veth0 \n");
    EXPECT_EQ(log.count("Another interface holds 0.0.0.0/0: Tavro VPN takes it as [ 0.0.0.0/1; 128.0.0.0/1; ]", 2), 1);

    ASSERT_TRUE(routes->set({{addr("0.0.0.0"), 1}}));
    EXPECT_EQ(kernelRoutes(m_ns), (std::set<std::string>{"0.0.0.0/1"}));
    EXPECT_EQ(gatewayRoute(), "");

    ASSERT_TRUE(routes->set({{addr("10.0.0.0"), 8}, {addr("203.0.113.0"), 24}}));
    EXPECT_EQ(kernelRoutes(m_ns), (std::set<std::string>{"10.0.0.0/8", "203.0.113.0/24"}));
    EXPECT_EQ(gatewayRoute(), "203.0.113.7 via 192.168.77.254 dev veth0 \n");
    // The gateway's host route goes with the object, the tunnel's routes with the adapter.
    routes.reset();
    EXPECT_EQ(gatewayRoute(), "");
    EXPECT_EQ(kernelRoutes(m_ns), (std::set<std::string>{"10.0.0.0/8", "203.0.113.0/24"}));
    adapter.reset();
    EXPECT_EQ(table(), before);
}

// Where the route cannot take effect the attempt must hear of it: a host route another interface holds cannot be
// split, and a gateway that only the tunnel would reach cannot be kept outside it.
TEST_F(MachineRoutesTest, RoutesThatCannotTakeEffectFail) {
    ASSERT_EQ(run(m_ns.exec() + "ip route add 198.51.100.9/32 via 192.168.77.254 dev veth0"), 0);
    Tunnel adapter(ipv4("10.9.0.2"), 24);
    {
        tavro_routes::TunnelRoutes routes(adapter, ipv4("203.0.113.7"));
        LogCapture log({"Routes"});
        EXPECT_FALSE(routes.set({{addr("198.51.100.9"), 32}, {addr("10.0.0.0"), 8}}));
        EXPECT_EQ(log.count("Unable to add route to 198.51.100.9/32 via Tavro VPN", 3), 1);
        EXPECT_EQ(log.count("Added route to 10.0.0.0/8 via Tavro VPN", 2), 1);
        EXPECT_EQ(way("198.51.100.9").first, "veth0");
        EXPECT_TRUE(routes.routes().empty());
    }
    {
        // The gateway's only way is the tunnel's own network: the order is refused as the tunnel is built.
        ASSERT_EQ(run(m_ns.exec() + "ip route del default"), 0);
        LogCapture log({"Routes"});
        try {
            tavro_routes::TunnelRoutes routes(adapter, ipv4("10.9.0.1"));
            ADD_FAILURE() << "a gateway inside the tunnel's network with no other way was accepted";
        } catch (const tavro::Exception& e) {
            EXPECT_STREQ(e.what(), "The tunnel network 10.9.0.0/24 holds the gateway 10.9.0.1, which cannot be kept "
                                   "outside the tunnel");
        }
        EXPECT_TRUE(log.contains("No way to the gateway 10.9.0.1 outside Tavro VPN. "));
    }
}

// Each ordered route gets one line that says what took effect: "Added route" only for what goes through the
// tunnel, a warn line for a route that stays outside it.
TEST_F(MachineRoutesTest, RouteLinesSayWhatTookEffect) {
    struct Case {
        const char* what;
        std::vector<const char*> machine; // extra routes of the machine
        RouteList routes;
        std::vector<std::string> lines; // info and warn lines, in order
        std::set<std::string> kernel;
    };
    const Case cases[] = {
        {"the gateway's own host route ordered",
         {},
         {{addr("203.0.113.7"), 32}, {addr("10.0.0.0"), 8}},
         {"Added route to 10.0.0.0/8 via Tavro VPN",
          "Added route to 203.0.113.7/32 outside Tavro VPN, the way to the gateway",
          "The route to 203.0.113.7/32 stays outside Tavro VPN: it is the way to the gateway"},
         {"10.0.0.0/8"}},
        {"both halves held by another interface",
         {"0.0.0.0/1 via 192.168.77.254 dev veth0", "128.0.0.0/1 via 192.168.77.254 dev veth0"},
         {{addr("0.0.0.0"), 0}},
         {"Added route to 203.0.113.7/32 outside Tavro VPN, the way to the gateway",
          "0.0.0.0/1 stays with the interface that holds it", "128.0.0.0/1 stays with the interface that holds it",
          "The route to 0.0.0.0/0 stays outside Tavro VPN: other interfaces hold both its halves"},
         {}},
        {"one half held by another interface",
         {"0.0.0.0/1 via 192.168.77.254 dev veth0"},
         {{addr("0.0.0.0"), 0}},
         {"Added route to 203.0.113.7/32 outside Tavro VPN, the way to the gateway",
          "0.0.0.0/1 stays with the interface that holds it",
          "Another interface holds 0.0.0.0/0: Tavro VPN takes it as [ 128.0.0.0/1; ]",
          "Added route to 0.0.0.0/0 via Tavro VPN"},
         {"128.0.0.0/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* route : c.machine) {
            ASSERT_EQ(run(m_ns.exec() + "ip route add " + route), 0);
        }
        {
            Tunnel adapter(ipv4("10.9.0.2"), 24);
            tavro_routes::TunnelRoutes routes(adapter, ipv4("203.0.113.7"));
            LogCapture log({"Routes"});
            EXPECT_TRUE(routes.set(c.routes));
            std::vector<std::string> lines;
            for (const auto& line : log.lines()) {
                if (line.level == 2 || line.level == 3) {
                    lines.push_back(line.text);
                }
            }
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(kernelRoutes(m_ns), c.kernel);
        }
        for (const char* route : c.machine) {
            ASSERT_EQ(run(m_ns.exec() + "ip route del " + route), 0);
        }
    }
}

// A list past the bound is refused whole, before anything is changed or logged route by route.
TEST_F(RoutesTest, AnOverLongListIsRefused) {
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    tavro_routes::TunnelRoutes current(tunnel, 0);
    ASSERT_TRUE(current.set({{addr("10.1.0.0"), 16}}));
    RouteList routes;
    for (uint32_t i = 0; i <= tavro_routes::maxRoutes; ++i) {
        routes.emplace_back(QHostAddress(0x0b000000u + (i << 8)), 24);
    }
    LogCapture log({"Routes"});
    EXPECT_FALSE(current.set(routes));
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"The gateway ordered 10001 routes: more than the 10000 Tavro VPN takes"});
    EXPECT_EQ(kernelRoutes(m_ns), std::set<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(current.routes(), (RouteList{{addr("10.1.0.0"), 16}}));
}

// A change of many routes costs work in proportion to its routes, not to its routes times the table: the largest
// order replaced whole by another, every tenth network of which the machine holds (the tunnel takes their halves),
// within moments.
TEST_F(MachineRoutesTest, ReplacingTheLargestOrderTakesMoments) {
    constexpr uint32_t count = tavro_routes::maxRoutes;
    const auto order = [](uint32_t base) {
        RouteList routes;
        for (uint32_t i = 0; i < count; ++i) {
            routes.emplace_back(QHostAddress(base + (i << 8)), 24);
        }
        return routes;
    };
    const RouteList first = order(0x0b000000u);  // 11.0.0.0/24 and on
    const RouteList second = order(0x0c000000u); // 12.0.0.0/24 and on
    std::string batch;
    for (std::size_t i = 0; i < second.size(); i += 10) {
        batch += "route add " + second[i].first.toString().toStdString() + "/24 via 192.168.77.254 dev veth0\n";
    }
    const std::string batchFile = "/tmp/" + uniqueName("routes-batch");
    {
        FILE* file = std::fopen(batchFile.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(batch.data(), 1, batch.size(), file);
        std::fclose(file);
    }
    const int added = run(m_ns.exec() + "ip -batch " + batchFile);
    std::remove(batchFile.c_str());
    ASSERT_EQ(added, 0);

    Tunnel adapter(ipv4("10.9.0.2"), 24);
    tavro_routes::TunnelRoutes routes(adapter, ipv4("203.0.113.7"));
    LogCapture log({"Routes"});
    const auto timed = [&](const RouteList& list) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(routes.set(list));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Generous for a loaded machine and the sanitizers; a read of the table per route takes minutes here.
    constexpr double moments = 30;
    EXPECT_LT(timed(first), moments);
    EXPECT_EQ(kernelRoutes(m_ns).size(), count);
    EXPECT_LT(timed(second), moments);
    const std::set<std::string> kernel = kernelRoutes(m_ns);
    EXPECT_EQ(kernel.size(), count / 10 * 11);
    EXPECT_EQ(kernel.count("11.0.0.0/24"), 0u);
    EXPECT_EQ(kernel.count("12.0.0.0/24"), 0u);
    EXPECT_EQ(kernel.count("12.0.0.0/25"), 1u);
    EXPECT_EQ(kernel.count("12.0.0.128/25"), 1u);
    EXPECT_EQ(kernel.count("12.0.1.0/24"), 1u);
    EXPECT_EQ(way("12.0.0.9").first, "TavroWinTun");
    EXPECT_EQ(way("12.0.1.9").first, "TavroWinTun");
    EXPECT_EQ(way("11.0.0.9").first, "veth0");
    EXPECT_EQ(log.count("Added route to 12.0.0.0/24 via Tavro VPN", 2), 1);
    EXPECT_EQ(log.count("The route to 11.0.0.0/24 via Tavro VPN has been deleted", 2), 1);
    EXPECT_EQ(
        log.count("Another interface holds 12.0.0.0/24: Tavro VPN takes it as [ 12.0.0.0/25; 12.0.0.128/25; ]", 2), 1);
    EXPECT_TRUE(log.texts(3).empty());
    // The debug lines that show the lists carry only their start: two lists of a few kilobytes at most.
    std::size_t longest = 0;
    for (const auto& text : log.texts()) {
        longest = std::max(longest, text.size());
    }
    EXPECT_LT(longest, 10000u);
    // The first lines of each change's removals and additions, then a count of the rest.
    EXPECT_LT(log.texts(2).size(), 400u);
    EXPECT_TRUE(log.contains("more lines of this change of routes were not logged one by one"));
    EXPECT_TRUE(log.contains("Setting routes. New routes: [ 12.0.0.0/24; 12.0.1.0/24; "));
}

// A run that ended without tear-down leaves its host route to the gateway pinned to the path of that time. The
// next run's path lookup does not take it for the way, and the start-up clean-up removes it; another program's
// route to the same address is never touched.
TEST_F(MachineRoutesTest, LeftoverGatewayRoutesNeitherCountNorStay) {
    const std::string ip = m_ns.exec() + "ip route ";
    const auto agentRoutes = [&] { return capture(m_ns.exec() + "ip route show proto 84"); };
    const std::string leftover = "203.0.113.7 via 192.168.77.253 dev veth0 proto 84";
    const std::string foreign = "203.0.113.7 via 192.168.77.254 dev veth0 proto boot metric 50";
    ASSERT_EQ(run(ip + "add " + leftover), 0);
    ASSERT_EQ(run(ip + "add " + foreign), 0);
    {
        Tunnel adapter(ipv4("10.9.0.2"), 24);
        tavro_routes::TunnelRoutes routes(adapter, ipv4("203.0.113.7"));
        ASSERT_TRUE(routes.set({{addr("0.0.0.0"), 0}}));
        EXPECT_EQ(way("203.0.113.7"), std::make_pair(std::string("veth0"), std::string("192.168.77.254")));
    }
    // The tunnel took the leftover over on its path now and removed it with its end.
    EXPECT_EQ(agentRoutes(), "");

    ASSERT_EQ(run(ip + "add " + leftover), 0);
    ASSERT_EQ(run(ip + "add 198.51.100.4 dev veth0 proto 84"), 0);
    LogCapture log({"Routes"});
    EXPECT_EQ(tavro_routes::removeLeftoverGatewayRoutes(), 2);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "Removed the gateway routes an earlier run left behind: [ 198.51.100.4/32; 203.0.113.7/32; ]"});
    EXPECT_EQ(agentRoutes(), "");
    EXPECT_NE(capture(m_ns.exec() + "ip route show 203.0.113.7/32 proto boot"), "");
    log.clear();
    EXPECT_EQ(tavro_routes::removeLeftoverGatewayRoutes(), 0);
    EXPECT_TRUE(log.texts().empty());
}

// The copy of the forward table follows what is deleted through it: the kernel deletes the interface's route of the
// prefix with the lowest metric, and so does the copy, whatever order the routes were added in.
TEST_F(MachineRoutesTest, TheForwardTableCopyForgetsTheRouteTheKernelDeletes) {
    const auto links =
        QJsonDocument::fromJson(QByteArray::fromStdString(capture(m_ns.exec() + "ip -j link show veth0")));
    const int veth0 = links.array().at(0).toObject().value("ifindex").toInt();
    ASSERT_GT(veth0, 0);
    const uint32_t destination = ipv4("198.51.100.0");
    struct Case {
        const char* name;
        std::vector<uint32_t> metrics; // in the order they are added
    };
    const std::vector<Case> cases = {
        {"lowest added first", {5, 9}},
        {"lowest added last", {9, 5}},
        {"lowest in the middle", {11, 3, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t metric : c.metrics) {
            ASSERT_EQ(run(m_ns.exec() + "ip route add 198.51.100.0/24 dev veth0 metric " + std::to_string(metric)), 0);
        }
        ForwardTable table;
        ASSERT_TRUE(table.interfaceHolds(destination, 24, c.metrics.front(), veth0));
        for (size_t deleted = 1; deleted <= c.metrics.size(); ++deleted) {
            ASSERT_TRUE(deleteWindowsRoute(destination, 24, veth0, table));
            ForwardTable fresh;
            for (const uint32_t metric : c.metrics) {
                EXPECT_EQ(table.interfaceHolds(destination, 24, metric, veth0),
                          fresh.interfaceHolds(destination, 24, metric, veth0))
                    << "metric " << metric << " after " << deleted << " deletions";
            }
        }
    }
}

TEST(RoutesToStringTest, Formats) {
    const std::pair<RouteList, std::string> cases[] = {
        {{}, "[ ]"},
        {{{addr("10.0.0.0"), 8}}, "[ 10.0.0.0/8; ]"},
        {{{addr("10.0.0.0"), 8}, {addr("192.168.1.0"), 24}}, "[ 10.0.0.0/8; 192.168.1.0/24; ]"},
        {{{QHostAddress(), -1}}, "[ /-1; ]"},
    };
    for (const auto& [routes, text] : cases) {
        EXPECT_EQ(tavro_routes::routesToString(routes), text);
    }
}

} // namespace
