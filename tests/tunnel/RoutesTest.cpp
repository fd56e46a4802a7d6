#include "Wireguard/Routes.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.machine != nullptr) {
            ASSERT_EQ(run(m_ns.exec() + "ip route add " + c.machine), 0);
        }
        const std::string before = table();
        {
            Tunnel adapter(ipv4("10.9.0.2"), 24);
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
        // The gateway's only way is the tunnel's own network.
        tavro_routes::TunnelRoutes routes(adapter, ipv4("10.9.0.1"));
        LogCapture log({"Routes"});
        EXPECT_FALSE(routes.set({{addr("10.9.0.0"), 16}}));
        EXPECT_EQ(log.count("The gateway 10.9.0.1 is reached only through Tavro VPN", 4), 1);
        EXPECT_EQ(log.count("Unable to add route to 10.9.0.0/16 via Tavro VPN", 3), 1);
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
