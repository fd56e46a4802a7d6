#include "OfflineEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace offline {
namespace {

QString order(const QJsonArray& forwardNets) {
    const QJsonObject object{{"type", "tunnel_wg"},        {"client_tunnel_ipv4", "10.8.0.2/32"},
                             {"public_key", "AAAA"},       {"server_port", 51820},
                             {"dns_ipv4", "10.8.0.1"},     {"dns_suffix", "tavro.test"},
                             {"forward_nets", forwardNets}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n");
}

int orderLines(const tavro::test::LogCapture& log) {
    int lines = 0;
    for (const auto& text : log.texts()) {
        lines += text.find("tunnel in force") != std::string::npos ||
                 text.find("tunnel orders of NGFW were not built") != std::string::npos;
    }
    return lines;
}

// A burst of copies of one tunnel order, however it is spread over turns of the event loop, builds the tunnel
// once and costs a line or two; a changed order later builds the new tunnel, and a run of different orders that
// arrive together builds only the last.
TEST_F(OfflineEngine, CopiesOfATunnelOrderBuildItOnceAndAChangedOrderBuildsAgain) {
    auto& transport = untilAuthorizeSent();
    QStringList builds;
    QObject::connect(engine.get(), &NGFWAuthorization::startWireguard, engine.get(),
                     [&](const QJsonObject& config, const std::string&, uint32_t) {
                         builds << QString::fromUtf8(
                             QJsonDocument(config.value("forward_nets").toArray()).toJson(QJsonDocument::Compact));
                     });
    transport.receive(R"({"type": "auth_state", "authorized": true, "hip_required": false, "session_id": "s",
                          "auth_token": "t", "connection_type": "agent_udp"})");
    ASSERT_EQ(lastSent(transport).value("type").toString(), "tunnel_wg") << dump();

    const QString first = order({"10.1.0.0/16"});
    // What one read of the WebSocket hands over: 20,000 copies at once, then one more in each later read.
    transport.receiveTogether(QStringList(20000, first));
    for (int turn = 0; turn < 50; ++turn) {
        transport.receive(first);
        QCoreApplication::processEvents();
    }
    // A route update behind them shows when all were handled.
    int routeUpdates = 0;
    const auto routesConnection =
        QObject::connect(engine.get(), &NGFWAuthorization::setRoutes, engine.get(),
                         [&](const std::vector<std::pair<QHostAddress, int>>&) { ++routeUpdates; });
    transport.receive(R"({"type": "update_routes", "routes": ["10.9.0.0/16"]})");
    // (Turns as the service's loop runs them, without the pause qWaitFor makes between turns.)
    QElapsedTimer clock;
    clock.start();
    while (routeUpdates == 0 && clock.elapsed() < 60000) {
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(routeUpdates, 1) << dump();
    QObject::disconnect(routesConnection);
    EXPECT_EQ(builds, QStringList{R"(["10.1.0.0/16"])"}) << dump();
    EXPECT_LE(orderLines(*log), 1) << dump();

    // Changed orders: each arriving alone builds; of a run that arrives at once only the last is built.
    transport.receive(order({"10.2.0.0/16"}));
    QTest::qWait(50);
    EXPECT_EQ(builds.size(), 2) << dump();
    transport.receiveTogether(
        {order({"10.3.0.0/16"}), order({"10.4.0.0/16"}), order({"10.5.0.0/16"}), order({"10.5.0.0/16"})});
    QTest::qWait(50);
    EXPECT_EQ(builds,
              (QStringList{R"(["10.1.0.0/16"])", R"(["10.2.0.0/16"])", R"(["10.3.0.0/16"])", R"(["10.5.0.0/16"])"}))
        << dump();
    // A message that follows an order held back acts on the tunnel that order builds.
    QStringList routes;
    QObject::connect(engine.get(), &NGFWAuthorization::setRoutes, engine.get(),
                     [&](const std::vector<std::pair<QHostAddress, int>>&) { routes << builds.last(); });
    transport.receiveTogether(
        {order({"10.6.0.0/16"}), order({"10.7.0.0/16"}), R"({"type": "update_routes", "routes": ["10.9.0.0/16"]})"});
    QTest::qWait(50);
    EXPECT_EQ(routes, QStringList{R"(["10.7.0.0/16"])"}) << dump();
    EXPECT_EQ(builds.size(), 6) << dump();
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
    // The orders not built are counted in a line when the tunnel is replaced or released.
    EXPECT_LE(orderLines(*log), 2 * builds.size()) << dump();
    EXPECT_TRUE(log->mentions("20049 tunnel orders of NGFW were not built")) << dump();

    // Routes changed since: the same order again brings its own routes back.
    transport.receive(order({"10.7.0.0/16"}));
    QTest::qWait(50);
    EXPECT_EQ(builds.size(), 7) << dump();
    EXPECT_EQ(builds.last(), R"(["10.7.0.0/16"])") << dump();
}

// Messages that arrive together are handled a few per turn of the event loop, so that the service's other work
// goes on between them; more waiting than the bound ends the attempt as a lost connection, with one warn line.
TEST_F(OfflineEngine, MessagesAreHandledAFewPerTurnAndWhatWaitsIsBounded) {
    auto& transport = untilAuthorizeSent();
    int handled = 0;
    QObject::connect(engine.get(), &NGFWAuthorization::requestToken, engine.get(),
                     [&](const std::string&, const std::string&) { ++handled; });
    const QString challenge = R"({"type": "sso", "status": "challenge", "computer_name": "ngfw"})";
    transport.receiveTogether(QStringList(100, challenge));
    EXPECT_EQ(handled, 1) << dump();
    int turns = 0;
    int last = handled;
    while (handled < 100 && turns < 1000) {
        QCoreApplication::processEvents();
        ++turns;
        EXPECT_LE(handled - last, NGFWAuthorization::messagesPerTurn);
        last = handled;
    }
    EXPECT_EQ(handled, 100) << dump();
    EXPECT_GE(turns, 99 / NGFWAuthorization::messagesPerTurn);
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();

    // Past the count of messages that may wait (an "update" is dropped once the version is agreed).
    const QString small = R"({"type": "update"})";
    transport.receiveTogether(QStringList(NGFWAuthorization::maxWaitingMessages + 2, small));
    EXPECT_TRUE(transport.aborted());
    EXPECT_EQ(events.filter("failed|"), QStringList{"failed|Unsanctioned disconnect|1000|false"}) << dump();
    int warnings = 0;
    for (const auto& line : log->lines()) {
        warnings += line.level == spdlog::level::warn &&
                    line.text.starts_with("NGFW sends faster than its messages are handled: ");
    }
    EXPECT_EQ(warnings, 1) << dump();
}

// Only what waits counts against its bound: a long session in which the gateway sends more in all than the bound,
// each message handled before the next, keeps its connection, and messages that then arrive together wait and are
// handled as before.
TEST_F(OfflineEngine, HandledMessagesNoLongerCountAgainstTheBoundOfWhatWaits) {
    auto& transport = untilAuthorizeSent();
    int handled = 0;
    QObject::connect(engine.get(), &NGFWAuthorization::requestToken, engine.get(),
                     [&](const std::string&, const std::string&) { ++handled; });
    const QString padding(NGFWAuthorization::charactersPerTurn, 'x');
    const QString large =
        QString(R"({"type": "sso", "status": "challenge", "computer_name": "ngfw", "pad": "%1"})").arg(padding);
    const int messages = static_cast<int>(NGFWAuthorization::maxWaitingCharacters / large.size()) + 2;
    for (int n = 0; n < messages; ++n) {
        transport.receive(large);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(handled, messages) << dump();
    const QString small = R"({"type": "sso", "status": "challenge", "computer_name": "ngfw"})";
    transport.receiveTogether(QStringList(3, small));
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled == messages + 3; }, 5000)) << dump();
    EXPECT_FALSE(transport.aborted());
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
}

// Each route update carries the whole list: of a run that arrives together only the last is applied, and what
// follows a held update (another kind of message, an order) finds its routes already set. Updates spread over
// reads are each applied.
TEST_F(OfflineEngine, ARunOfRouteUpdatesAppliesOnlyTheLastAndBeforeWhatFollows) {
    auto& transport = untilAuthorizeSent();
    QStringList applied;
    QObject::connect(engine.get(), &NGFWAuthorization::setRoutes, engine.get(),
                     [&](const std::vector<std::pair<QHostAddress, int>>& routes) {
                         QStringList texts;
                         for (const auto& [address, prefix] : routes) {
                             texts << address.toString() + "/" + QString::number(prefix);
                         }
                         applied << texts.join(',');
                     });
    QObject::connect(engine.get(), &NGFWAuthorization::startWireguard, engine.get(),
                     [&](const QJsonObject& config, const std::string&, uint32_t) {
                         applied << "order " + config.value("forward_nets").toArray().first().toString();
                     });
    transport.receive(R"({"type": "auth_state", "authorized": true, "hip_required": false, "session_id": "s",
                          "auth_token": "t", "connection_type": "agent_udp"})");
    ASSERT_EQ(lastSent(transport).value("type").toString(), "tunnel_wg") << dump();
    const auto update = [](int n) {
        return QString(R"({"type": "update_routes", "routes": ["10.%1.0.0/16"]})").arg(n);
    };

    // Turns as the service's loop runs them, until the last one expected is applied, and some more for any other.
    const auto settle = [&](const QString& last) {
        QElapsedTimer clock;
        clock.start();
        while (!applied.contains(last) && clock.elapsed() < 20000) {
            QCoreApplication::processEvents();
        }
        for (int turn = 0; turn < 50; ++turn) {
            QCoreApplication::processEvents();
        }
    };

    QStringList run;
    for (int n = 1; n <= 200; ++n) {
        run << update(n);
    }
    transport.receiveTogether(run);
    settle("10.200.0.0/16");
    // The first of a read is handled at once; the rest of the run collapses into its last.
    EXPECT_EQ(applied.join(" | ").toStdString(), "10.1.0.0/16 | 10.200.0.0/16") << dump();

    applied.clear();
    transport.receiveTogether(
        {update(3), update(4), order({"10.50.0.0/16"}), update(5), update(6), R"({"type": "update"})", update(7)});
    settle("10.7.0.0/16");
    EXPECT_EQ(applied.join(" | ").toStdString(),
              "10.3.0.0/16 | 10.4.0.0/16 | order 10.50.0.0/16 | 10.6.0.0/16 | 10.7.0.0/16")
        << dump();

    applied.clear();
    for (int n = 8; n <= 10; ++n) {
        transport.receive(update(n));
        settle(QString("10.%1.0.0/16").arg(n));
    }
    EXPECT_EQ(applied.join(" | ").toStdString(), "10.8.0.0/16 | 10.9.0.0/16 | 10.10.0.0/16") << dump();
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
}

// Changing the routes or building a tunnel takes a while: each ends its turn, however many messages wait, so a run
// of changed orders or updates (each followed by another kind of message, so none replaces the one before) is
// worked off one per turn.
TEST_F(OfflineEngine, ARouteUpdateOrATunnelBuildEndsItsTurn) {
    auto& transport = untilAuthorizeSent();
    int changes = 0;
    QObject::connect(engine.get(), &NGFWAuthorization::setRoutes, engine.get(),
                     [&](const std::vector<std::pair<QHostAddress, int>>&) { ++changes; });
    QObject::connect(engine.get(), &NGFWAuthorization::startWireguard, engine.get(),
                     [&](const QJsonObject&, const std::string&, uint32_t) { ++changes; });
    transport.receive(R"({"type": "auth_state", "authorized": true, "hip_required": false, "session_id": "s",
                          "auth_token": "t", "connection_type": "agent_udp"})");
    ASSERT_EQ(lastSent(transport).value("type").toString(), "tunnel_wg") << dump();
    const QString noop = R"({"type": "update"})";
    for (const bool orders : {false, true}) {
        SCOPED_TRACE(orders ? "orders" : "route updates");
        QStringList burst;
        for (int n = 1; n <= 20; ++n) {
            burst << (orders ? order({QString("10.%1.0.0/16").arg(n)})
                             : QString(R"({"type": "update_routes", "routes": ["10.%1.0.0/16"]})").arg(n))
                  << noop;
        }
        changes = 0;
        transport.receiveTogether(burst);
        int turns = 0;
        int last = changes;
        while (changes < 20 && turns < 200) {
            QCoreApplication::processEvents();
            ++turns;
            EXPECT_LE(changes - last, 1) << "turn " << turns;
            last = changes;
        }
        EXPECT_EQ(changes, 20) << dump();
    }
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
}

// Large messages cost a turn as much as many small ones: a slice ends once the text it handled reaches its share.
TEST_F(OfflineEngine, LargeMessagesAreHandledFewerPerTurn) {
    auto& transport = untilAuthorizeSent();
    int handled = 0;
    QObject::connect(engine.get(), &NGFWAuthorization::requestToken, engine.get(),
                     [&](const std::string&, const std::string&) { ++handled; });
    const QString padding(NGFWAuthorization::charactersPerTurn / 2 + 1, 'x');
    const QString challenge =
        QString(R"({"type": "sso", "status": "challenge", "computer_name": "ngfw", "pad": "%1"})").arg(padding);
    transport.receiveTogether(QStringList(12, challenge));
    int turns = 0;
    int last = handled;
    while (handled < 12 && turns < 100) {
        QCoreApplication::processEvents();
        ++turns;
        EXPECT_LE(handled - last, 2) << "turn " << turns;
        last = handled;
    }
    EXPECT_EQ(handled, 12) << dump();
    EXPECT_EQ(events.filter("failed|"), QStringList()) << dump();
}

} // namespace
} // namespace offline
