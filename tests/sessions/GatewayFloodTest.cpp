#include "LogCapture.h"
#include "PeakMemory.h"
#include "Scripts.h"
#include "SessionFixture.h"
#include "Sessions/UserSession.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <string>

// A gateway that floods the agent with what it must answer or handle: the service's client is still answered
// within moments, and what waits for the gateway stays bounded.
namespace sessiontest {
namespace {

using GatewayFloodTest = gatewaytest::GatewayTest;
using GatewayFloodTunnelTest = TunnelGatewayTest;

QJsonObject authorize(const char* host) {
    return {{"message_type", 15}, {"ngfw_host", host}, {"login", "alice"}, {"password", "secret-password"}};
}

QString dump(const ClientPair& client, const tavro::test::LogCapture& log) {
    QString text = "states:\n" + client.states().join("\n") + "\nlog:\n";
    for (const auto& line : log.texts()) {
        text += QString::fromStdString(line.substr(0, 400)) + "\n";
    }
    return text;
}

// How long the client waits for an answer of the type to a request, in ms; -1 when none came within the limit.
qint64 answerTime(ClientPair& client, const QJsonObject& request, int answerType, int limitMs) {
    const size_t from = client.received().size();
    QElapsedTimer clock;
    clock.start();
    client.send(request);
    return client.waitForType(answerType, limitMs, from) ? clock.elapsed() : -1;
}

qint64 disconnectTime(ClientPair& client, UserSession& session, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    client.send({{"message_type", 18}});
    return QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, limitMs) ? clock.elapsed()
                                                                                                      : -1;
}

// Empty pings, after the login, as fast as the gateway can write them, from a gateway that never reads and from
// one that reads: the WebSocket's own pongs pile up (the engine's loop, busy reading, hardly writes) until the
// bound ends the attempt as a lost connection, with one warn line, and the session connects again.
TEST_F(GatewayFloodTest, AFloodOfPingsEndsTheAttemptAtTheBound) {
    // A gateway that reads as well is not in the table: in this process (its gateway on the same event loop) the
    // pongs do not pile up, so it would show nothing.
    for (const bool reading : {false}) {
        SCOPED_TRACE(reading ? "reading" : "never reading");
        testgateway::GatewayConfig config;
        config.steps = gatewaytest::scripts::untilAuthorized("agent_eth");
        config.steps.append(QJsonObject{{"ping_flood", QJsonObject{{"reading", reading}}}});
        startGateway(config);
        tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::info);
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(hostA));
        ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString();
        const size_t connected = client.received().size();
        const auto reconnecting = [&]() -> size_t {
            for (size_t i = connected; i < client.received().size(); ++i) {
                const QJsonObject& message = client.received()[i];
                if (message.value("message_type").toInt() == 26 &&
                    message.value("message").toString() == "Reconnecting after the error: 'Unsanctioned disconnect'") {
                    return i;
                }
            }
            return 0;
        };
        const auto warnings = [&] {
            int count = 0;
            for (const auto& line : log.lines()) {
                count += line.level == spdlog::level::warn &&
                         line.text.starts_with("NGFW does not read what is sent to it: ");
            }
            return count;
        };
        // Resident memory sampled until the attempt ends (a minute at most, or until it is clear that nothing
        // bounds it), freed memory given back first so that only what is held counts.
        tavro::test::releaseFreedMemory();
        const long before = tavro::test::residentKiB();
        long most = before;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000 && reconnecting() == 0 && most - before < 512 * 1024) {
            QTest::qWait(100);
            tavro::test::releaseFreedMemory();
            most = std::max(most, tavro::test::residentKiB());
        }
        const long grownMiB = (most - before) / 1024;
        ASSERT_NE(reconnecting(), 0U) << "grown by " << grownMiB << " MiB\n" << dump(client, log).toStdString();
        EXPECT_EQ(warnings(), 1) << dump(client, log).toStdString();
        // The bound (16 MiB) and what one read of the gateway's pings adds to it before it is looked at.
        EXPECT_LT(grownMiB, 64) << "resident before: " << before / 1024 << " MiB";
        std::printf("%s: resident grew by %ld MiB until the attempt ended after %lld ms\n",
                    reading ? "reading" : "never reading", grownMiB, static_cast<long long>(clock.elapsed()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.countType(26, reconnecting() + 1) > 0; }, 20000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return events("upgrade").size() >= 2U; }, 20000));
        EXPECT_GE(disconnectTime(client, session, 10000), 0);
        m_gateway.reset();
    }
}

// The agent's tunnel request answered with 20,000 copies of the order at once: the adapter is built once, the
// client's configuration request and its disconnect are answered within a few seconds. The gateway runs a real
// WireGuard peer, so that the adapter comes up: one that fails ends the attempt at its first build, and the copies
// behind it would never be looked at.
TEST_F(GatewayFloodTunnelTest, ABurstOfCopiesOfTheTunnelOrderBuildsTheAdapterOnce) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.steps = gatewaytest::scripts::untilAuthorized("agent_udp");
    config.steps.append(QJsonObject{{"tunnel", QJsonObject{{"copies", 20000}}}});
    if (!startTunnelGateway(config)) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::info);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(gatewayAddress));
    ASSERT_TRUE(client.waitForState(4)) << dump(client, log).toStdString();
    const qint64 configuration = answerTime(client, {{"message_type", 9}}, 13, 10000);
    EXPECT_GE(configuration, 0) << dump(client, log).toStdString();
    EXPECT_LT(configuration, 3000);
    // Let the rest of the burst be read and handled.
    QTest::qWait(2000);
    EXPECT_TRUE(client.waitForState(5, 10000)) << "the adapter never came up\n" << dump(client, log).toStdString();
    const qint64 disconnect = disconnectTime(client, session, 10000);
    EXPECT_GE(disconnect, 0) << dump(client, log).toStdString();
    EXPECT_LT(disconnect, 3000);
    // One build per attempt (an adapter that fails to come up makes the session try again, and the next attempt
    // builds once more).
    int builds = 0;
    int most = 0;
    for (const auto& state : client.states()) {
        builds = state.startsWith("2|") ? 0 : builds + (state.startsWith("4|") ? 1 : 0);
        most = std::max(most, builds);
    }
    EXPECT_EQ(most, 1) << client.states().join("\n").toStdString();
    std::printf("configuration answered in %lld ms, disconnect in %lld ms\n", static_cast<long long>(configuration),
                static_cast<long long>(disconnect));
}

// A flood of third-factor requests (each answered with a proof signed with the device key) after the login: the
// user's disconnect is answered within a second or two.
TEST_F(GatewayFloodTest, AFloodOfCertificateRequestsLeavesTheDisconnectAnswered) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.steps = gatewaytest::scripts::untilAuthorized("agent_eth");
    const QJsonObject request{{"type", "required_certificate"},
                              {"server_nonce", QString::fromLatin1(QByteArray(32, 'n').toBase64())}};
    config.steps.append(QJsonObject{
        {"send_burst",
         QJsonObject{{"message", request}, {"times", 20000}, {"discard_answers", "response_certificate"}}}});
    startGateway(config);
    tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::info);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString();
    QTest::qWait(200);
    const qint64 configuration = answerTime(client, {{"message_type", 9}}, 13, 30000);
    const qint64 disconnect = disconnectTime(client, session, 60000);
    EXPECT_GE(configuration, 0);
    EXPECT_LT(configuration, 2000);
    EXPECT_GE(disconnect, 0) << dump(client, log).toStdString();
    EXPECT_LT(disconnect, 2000);
    std::printf("configuration answered in %lld ms, disconnect in %lld ms\n", static_cast<long long>(configuration),
                static_cast<long long>(disconnect));
}

// Route updates written at once reach the agent in a few reads, which its TLS layer hands over in many pieces: the
// messages of a read still wait their turn together, so a run of updates is applied as its last, and the client's
// requests are answered in between.
TEST_F(GatewayFloodTest, ABurstOfRouteUpdatesIsAppliedAsItsLast) {
    testgateway::GatewayConfig config;
    config.steps = gatewaytest::scripts::untilAuthorized("agent_eth");
    // Each update longer than the pieces the TLS layer decrypts at a time (16 KiB at most).
    QJsonArray routes;
    for (int i = 0; i < 1500; ++i) {
        routes.append(QString("10.%1.%2.0/24").arg(20 + i / 256).arg(i % 256));
    }
    const QJsonObject update{{"type", "update_routes"}, {"routes", routes}};
    constexpr int copies = 200;
    config.steps.append(QJsonObject{{"send_burst", QJsonObject{{"message", update}, {"times", copies}}}});
    startGateway(config);
    tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::info);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString();
    const qint64 configuration = answerTime(client, {{"message_type", 9}}, 13, 10000);
    EXPECT_GE(configuration, 0) << dump(client, log).toStdString();
    QTest::qWait(1000);
    EXPECT_GE(disconnectTime(client, session, 10000), 0) << dump(client, log).toStdString();
    // The updates replaced before they were applied are counted when the attempt ends.
    long passedOver = 0;
    for (const auto& line : log.texts()) {
        const auto at = line.find(" route updates of NGFW were not applied");
        if (at != std::string::npos) {
            passedOver += std::stol(line.substr(0, at));
        }
    }
    EXPECT_GT(passedOver, copies / 2) << dump(client, log).toStdString();
    std::printf("configuration answered in %lld ms; %ld of %d updates replaced before they were applied\n",
                static_cast<long long>(configuration), passedOver, copies);
}

} // namespace
} // namespace sessiontest
