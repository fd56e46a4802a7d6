#include "LogCapture.h"
#include "LoopbackDns.h"
#include "Scripts.h"
#include "SessionFixture.h"
#include "Sessions/UserSession.h"

#include <QJsonArray>
#include <QTest>

namespace sessiontest {
namespace {

using UserSessionHostsTest = gatewaytest::GatewayTest;
namespace scripts = gatewaytest::scripts;

QJsonObject authorize(const char* host) {
    return {{"message_type", 15}, {"ngfw_host", host}, {"login", "alice"}, {"password", "secret-password"}};
}

// The gateway refuses the password: for a while (seconds) or for good.
QJsonArray refusing(int seconds) {
    return scripts::concat(
        scripts::opening(),
        QJsonArray{scripts::send(
            {{"type", "auth_state"}, {"authorized", false}, {"timeout", seconds}, {"message", "Gateway busy"}})});
}
QJsonArray refusingForGood() {
    return scripts::concat(
        scripts::opening(),
        QJsonArray{scripts::send(
            {{"type", "auth_state"}, {"authorized", false}, {"permanent", true}, {"message", "Account locked"}})});
}

// The hosts the client was told about (message 6), in order.
QStringList announcedHosts(const ClientPair& client) {
    QStringList list;
    for (const auto& message : client.received()) {
        if (message.value("message_type").toInt() == 6) {
            list << message.value("message").toString();
        }
    }
    return list;
}

QString dump(const ClientPair& client, const tavro::test::LogCapture& log, const QString& transcript) {
    QString text =
        "states:\n" + client.states().join("\n") + "\nhosts: " + announcedHosts(client).join(",") + "\nlog:\n";
    for (const auto& line : log.texts()) {
        text += QString::fromStdString(line) + "\n";
    }
    return text + "transcript:\n" + transcript;
}

// The gateway addresses the password was sent to, in order.
QStringList passwordsSentTo(const std::vector<QJsonObject>& frames) {
    QStringList list;
    for (const auto& frame : frames) {
        const QJsonObject message = frame.value("message").toObject();
        if (frame.value("dir") == "in" && message.value("type") == "authorize") {
            list << message.value("server_address").toString();
        }
    }
    return list;
}

// One and two gateway hosts from DNS, and the ways an attempt fails on them: a refusal with a delay is tried
// again on the same single host after that delay, or at once on the other host, whose conversation starts
// afresh; a refusal for good stops at the first host; a host that refuses connections is left for the next one.
TEST_F(UserSessionHostsTest, FailuresOnOneAndTwoHostsFoundThroughDns) {
    makeStoreReady();
    const tavro::test::LoopbackDns dns(gatewaySrvRecords());
    ASSERT_TRUE(dns.started()) << dns.failure();

    const QString a = hostA;
    const QString b = hostB;
    struct Case {
        const char* name;
        const char* server;
        QJsonArray steps;
        QStringList closedPorts;
        QString endState;         // the state the client ends in, "state|text"; empty: none to wait for
        QStringList passwordSent; // gateway addresses that must have received the password
        QStringList hostsNamed;   // the distinct hosts announced to the client, in order
        int controlConnections;   // -1: more than one
        bool quietMoves;          // the client sees no failure while hosts are left
    };
    const std::vector<Case> cases{
        {"one host, refused for a second",
         "one.corp.test",
         refusing(1),
         {},
         "6|Reconnecting after the error: 'Gateway busy'",
         {a},
         {},
         -1,
         false},
        {"one host, refused for good", "one.corp.test", refusingForGood(), {}, "1|Account locked", {a}, {}, 1, false},
        {"two hosts, both refuse for a second", "two.corp.test", refusing(1), {}, {}, {a, b}, {a, b}, -1, true},
        {"two hosts, the first refuses connections",
         "two.corp.test",
         scripts::untilAuthorized("agent_eth"),
         {a + ":443", a + ":14765"},
         "5|Connection established",
         {b},
         {a, b},
         1,
         true},
        {"two hosts, refused for good at the first",
         "two.corp.test",
         refusingForGood(),
         {},
         "1|Account locked",
         {a},
         {},
         1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.addresses = {a, b};
        config.steps = c.steps;
        config.closedPorts = c.closedPorts;
        startGateway(config);
        tavro::test::LogCapture log("UserSession");
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(c.server));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QStringList sent = passwordsSentTo(events("frame"));
                sent.removeDuplicates();
                return (c.endState.isEmpty() || (!client.states().isEmpty() && client.states().last() == c.endState)) &&
                       sent == c.passwordSent;
            },
            20000))
            << dump(client, log, transcriptText()).toStdString();
        if (c.controlConnections < 0) {
            // Tried again: by the reconnect timer (one host) or on the other host, with the same credentials.
            ASSERT_TRUE(QTest::qWaitFor([&] { return events("upgrade").size() >= 2; }, 10000))
                << dump(client, log, transcriptText()).toStdString();
        } else {
            EXPECT_EQ(events("upgrade").size(), static_cast<size_t>(c.controlConnections))
                << dump(client, log, transcriptText()).toStdString();
        }
        if (QString(c.server) == "one.corp.test" && c.controlConnections < 0) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return client.states().filter("2|Connecting").size() >= 2; }, 5000))
                << dump(client, log, transcriptText()).toStdString();
        }
        QStringList distinct = announcedHosts(client);
        distinct.removeDuplicates();
        EXPECT_EQ(distinct, c.hostsNamed) << dump(client, log, transcriptText()).toStdString();
        if (c.quietMoves) {
            // Moving on to the other host is no failure the user is told about.
            for (const auto& state : client.states()) {
                EXPECT_FALSE(state.startsWith("1|") || state.startsWith("6|Reconnecting")) << state.toStdString();
            }
        }
        client.send({{"message_type", 18}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
        m_gateway.reset();
    }
}

// Every host refuses connections: the first round goes through them without a pause, every move after it waits
// the pacing delay, so the attempts never run in a tight loop; a disconnect stops them.
TEST_F(UserSessionHostsTest, HostsThatAllFailFastAreTriedAtABoundedRate) {
    makeStoreReady();
    const tavro::test::LoopbackDns dns(gatewaySrvRecords());
    ASSERT_TRUE(dns.started()) << dns.failure();
    // Nothing listens on either address: each try is refused at once, on the main port and then the old one.
    const GatewayTimings timings = sessionTimings();
    tavro::test::LogCapture log("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, timings);
    client.send(authorize("two.corp.test"));

    // Every move is announced to the client (message 6).
    auto moves = [&] {
        std::vector<qint64> times;
        for (size_t i = 0; i < client.received().size(); ++i) {
            if (client.received()[i].value("message_type").toInt() == 6) {
                times.push_back(client.receivedAt()[i]);
            }
        }
        return times;
    };
    const size_t firstRound = firstRoundMoves(2);
    const size_t paced = 5;
    ASSERT_TRUE(QTest::qWaitFor([&] { return moves().size() >= firstRound + paced; }, 20000))
        << dump(client, log, {}).toStdString();
    {
        SCOPED_TRACE(dump(client, log, {}).toStdString());
        expectPacedMoves(moves(), firstRound, timings.hostMoveDelay);
    }
    // The client saw the moves only, no failure and no reconnect.
    EXPECT_EQ(client.states(), (QStringList{"0|Disconnected", "2|Connecting"})) << dump(client, log, {}).toStdString();

    client.send({{"message_type", 18}});
    EXPECT_TRUE(client.waitForLastState("0|Authorization canceled")) << dump(client, log, {}).toStdString();
    const size_t stopped = moves().size();
    EXPECT_FALSE(
        QTest::qWaitFor([&] { return moves().size() > stopped; }, static_cast<int>(2 * timings.hostMoveDelay.count())));
}

} // namespace
} // namespace sessiontest
