#include "LogBudget.h"
#include "NetNamespace.h"
#include "OfflineEngine.h"
#include "PartyLines.h"
#include "Wireguard/Routes.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

namespace offline {
namespace {

using namespace std::chrono_literals;

// The shared budget on a clock the test moves; the real clock again afterwards.
class BudgetClock {
public:
    BudgetClock() {
        LogBudget::shared().reset(LogBudget::Figures{}, [this] { return m_now; });
    }
    ~BudgetClock() { LogBudget::shared().reset(LogBudget::Figures{}); }
    BudgetClock(const BudgetClock&) = delete;
    BudgetClock& operator=(const BudgetClock&) = delete;
    void advance(std::chrono::milliseconds by) { m_now += by; }

private:
    LogBudget::Clock::time_point m_now = LogBudget::Clock::now();
};

QString routeUpdate(int network) {
    QJsonArray routes;
    for (int i = 0; i <= 100; ++i) {
        routes.append(QString("10.%1.%2.0/24").arg(network).arg(i));
    }
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "update_routes"}, {"routes", routes}}).toJson(QJsonDocument::Compact));
}

} // namespace

// A gateway that sends updates of 101 routes, each followed by another kind of message so that none is merged
// into the next, changes every route each time: its route lines draw from its own budget, which no change
// renews: a burst, then about one a second, and one count line when the window ends.
TEST_F(OfflineEngine, RouteLinesOfAGatewaysUpdatesDrawFromItsBudget) {
    tavro::test::NetNamespace ns("tvgl");
    ASSERT_TRUE(ns.entered());
    Tunnel adapter(QHostAddress("10.9.0.2").toIPv4Address(), 24);
    tavro_routes::TunnelRoutes routes(adapter, 0);
    BudgetClock clock;
    tavro::test::LogCapture routeLog("Routes");
    int applied = 0;
    // Gone before the routes are: the engine outlives this body.
    QObject receiver;
    QObject::connect(engine.get(), &NGFWAuthorization::setRoutes, &receiver, [&](const tavro_routes::RouteList& list) {
        EXPECT_TRUE(routes.set(list));
        ++applied;
    });

    auto& transport = untilAuthorizeSent();
    transport.receive(R"({"type": "auth_state", "authorized": true, "hip_required": false, "session_id": "s",
                          "auth_token": "t", "connection_type": "agent_udp"})");
    ASSERT_EQ(lastSent(transport).value("type").toString(), "tunnel_wg") << dump();

    const auto lines = [&] {
        int routeLines = 0;
        int countLines = 0;
        for (const auto& line : routeLog.lines()) {
            routeLines += line.level >= spdlog::level::info && line.text.find("via Tavro VPN") != std::string::npos;
            countLines +=
                line.text.find("more lines of this change of routes were not logged one by one") != std::string::npos;
        }
        return std::make_pair(routeLines, countLines);
    };
    constexpr int changes = 20;
    const auto alternate = [&] {
        for (int i = 0; i < changes; ++i) {
            transport.receive(routeUpdate(100 + i % 2));
            transport.receive(R"({"type": "update"})");
            QCoreApplication::processEvents();
        }
    };

    // A window: each change removes 101 routes and adds 101; the burst of one change is logged, the rest held.
    alternate();
    ASSERT_EQ(applied, changes) << dump();
    EXPECT_EQ(lines(), std::make_pair(100, 0));
    // The window ends: one count line says how many were held; the next window has about a line a second back.
    clock.advance(61s);
    LogBudget::shared().sweep();
    const int held = 101 + (changes - 1) * 202 - 100;
    EXPECT_EQ(routeLog.lines().back().text,
              std::to_string(held) + " more lines of this change of routes were not logged one by one");
    EXPECT_EQ(lines(), std::make_pair(100, 1));
    alternate();
    EXPECT_EQ(lines(), std::make_pair(100 + 61, 1));
    clock.advance(61s);
    LogBudget::shared().sweep();
    EXPECT_EQ(lines(), std::make_pair(100 + 61, 2));
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
}

// The engine's timers and the tunnel's events come on turns of their own, outside any message of the gateway: what
// they make the engine write, up to the attempt's end they cause, is still in the engine's party, not in none.
TEST(OfflineEngineParty, TimersAndTunnelEventsEndTheAttemptInTheEnginesParty) {
    using tavro::test::GatewayTransportDouble;
    const std::string party = LogBudget::gatewayParty("configured.example");
    struct Case {
        const char* what;
        std::function<void(GatewayTimings&)> shorten;
        // Leads the engine to where the timer or event comes; false when it could not.
        std::function<bool(NGFWAuthorization&, GatewayTransportDouble&)> lead;
    };
    const auto untilAuthorizeSent = [](NGFWAuthorization&, GatewayTransportDouble& transport) {
        transport.answerProbe(404);
        transport.accept();
        transport.receive(R"({"type": "update", "need_update": false})");
        return !transport.sent().isEmpty() && transport.sent().last().contains("\"authorize\"");
    };
    const Case cases[] = {
        {"the socket's open timeout", [](GatewayTimings& t) { t.openTimeout = 50ms; },
         [](NGFWAuthorization&, GatewayTransportDouble& transport) {
             transport.answerProbe(404);
             return transport.opened();
         }},
        {"the response timeout", [](GatewayTimings& t) { t.responseTimeout = 50ms; }, untilAuthorizeSent},
        {"the ping timeout", [](GatewayTimings& t) { t.pingInterval = 50ms; }, untilAuthorizeSent},
        {"the TLS tunnel's end", [](GatewayTimings&) {},
         [&](NGFWAuthorization& engine, GatewayTransportDouble& transport) {
             // As the tunnel reports it from its own thread: queued, on a later turn.
             QMetaObject::invokeMethod(&engine, "onTLSConnectionClosed", Qt::QueuedConnection);
             return untilAuthorizeSent(engine, transport);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatewayTimings timings;
        c.shorten(timings);
        tavro::test::GatewayTransportDoubles transports;
        NGFWAuthorization engine(nullptr, timings, transports.factory());
        engine.setOwnerParty(party);
        std::vector<std::string> endedIn;
        const auto ended = [&endedIn] { endedIn.push_back(LogBudget::currentPartyName()); };
        QObject::connect(&engine, &NGFWAuthorization::failed, &engine, ended);
        QObject::connect(&engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), &engine, ended);
        const tavro::test::PartyLines lines({"NGFWAuthorization"});
        engine.initPasswordAuthorization("alice", "pa55-secret");
        // Its start is written in its caller's scope (a session's); from the probe on the engine opens its own.
        const std::size_t fromProbe = lines.lines().size();
        engine.sendHttpsRequest(QUrl("gateway.test"), false);
        ASSERT_NE(transports.last(), nullptr);
        ASSERT_TRUE(c.lead(engine, *transports.last()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !endedIn.empty(); }, 10000));
        EXPECT_EQ(endedIn.front(), party);
        const auto elsewhere = lines.notIn(party, fromProbe);
        EXPECT_TRUE(elsewhere.empty()) << tavro::test::PartyLines::sample(elsewhere);
    }
}

} // namespace offline
