#include "Wireguard/Routes.h"
#include "NetTestSupport.h"
#include "Packets.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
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
    RouteList current;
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
        const RouteList before = current;
        EXPECT_EQ(tavro_routes::setRoutes(step.routes, current, tunnel), step.result);
        EXPECT_EQ(kernelRoutes(m_ns), step.kernel);
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.level == 2 || line.level == 3) {
                lines.push_back(line.text);
            }
        }
        EXPECT_EQ(lines, step.lines);
        EXPECT_EQ(current, step.stored ? step.routes : before);
    }
}

TEST_F(RoutesTest, RoutesGoThroughTheTunnelAddressWithMetricZero) {
    Tunnel tunnel(ipv4("10.9.0.2"), 24);
    RouteList current;
    LogCapture log({"Routes"});
    ASSERT_TRUE(tavro_routes::setRoutes({{addr("10.1.0.0"), 16}}, current, tunnel));
    QJsonArray rows;
    kernelRoutes(m_ns, &rows);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject()["gateway"].toString(), "10.9.0.2");
    EXPECT_FALSE(rows[0].toObject().contains("metric"));
    EXPECT_EQ(log.count("Setting routes. New routes: [ 10.1.0.0/16; ]; current routes: [ ]", 1), 1);
    EXPECT_EQ(log.count("Changing routes. Adding: [ 10.1.0.0/16; ]. Removing: [ ]", 1), 1);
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
