#include "GssAcceptor.h"
#include "LogCapture.h"
#include "NGFWAuthorization.h"
#include "Scripts.h"
#include "SessionFixture.h"
#include "Sessions/UserSession.h"
#include "ThrowAwayKdc.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QJsonArray>
#include <QTest>

namespace sessiontest {
namespace {

using tavro::test::ThrowAwayKdc;
using UserSessionSsoTest = gatewaytest::GatewayTest;
using UserSessionSsoTunnelTest = TunnelGatewayTest;
namespace scripts = gatewaytest::scripts;

// The gateway asks for a Kerberos token for its service and then answers it.
QJsonArray ssoConversation(const QJsonObject& answer) {
    return QJsonArray{
        QJsonObject{{"expect", "version"}},
        scripts::send(QJsonObject{{"type", "update"}, {"need_update", false}}),
        QJsonObject{{"expect", "sso"}, {"values", QJsonObject{{"domain", ThrowAwayKdc::realm}}}},
        scripts::send(
            QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", ThrowAwayKdc::serviceHost}}),
        QJsonObject{{"expect", "sso"}, {"keys", QJsonObject{{"token", "string"}, {"session_token", "null"}}}},
        scripts::send(answer),
    };
}

// The token requests (message 29) the client received, from `from` on.
std::vector<QJsonObject> tokenRequests(const ClientPair& client, size_t from = 0) {
    std::vector<QJsonObject> list;
    for (size_t i = from; i < client.received().size(); ++i) {
        if (client.received()[i].value("message_type").toInt() == 29) {
            list.push_back(client.received()[i]);
        }
    }
    return list;
}

// What the client side does with a token request: a Kerberos token for the gateway's service.
std::string makeToken(const QJsonObject& request) {
    WindowsSSOAuthorization client;
    std::string token;
    std::string error;
    EXPECT_GE(client.genToken(request.value("ngfw_domain").toString().toStdString(),
                              request.value("access_token").toString().toStdString(), token, error),
              0)
        << error;
    return token;
}

// The gateway's frames of one type that came from the agent.
std::vector<QJsonObject> framesIn(const std::vector<QJsonObject>& frames, const QString& type) {
    std::vector<QJsonObject> list;
    for (const auto& frame : frames) {
        const QJsonObject message = frame.value("message").toObject();
        if (frame.value("dir") == "in" && message.value("type") == type) {
            list.push_back(message);
        }
    }
    return list;
}

QString dump(const ClientPair& client, const tavro::test::LogCapture& log) {
    QString text = "states:\n" + client.states().join("\n") + "\nlog:\n";
    for (const auto& line : log.texts()) {
        text += QString::fromStdString(line) + "\n";
    }
    return text;
}

// Single sign-on through the client: the session asks the client for a token for the gateway's service, relays
// it, and the gateway's keytab accepts it; the ordered tunnel comes up, and its statistics stay in the service
// (a single-sign-on session relays none); the token is never logged.
TEST_F(UserSessionSsoTunnelTest, TokenFromTheClientAuthorizesTheUser) {
    makeStoreReady();
    ThrowAwayKdc kdc;
    ASSERT_TRUE(kdc.started()) << kdc.failure();
    ASSERT_TRUE(kdc.kinit()) << kdc.failure();
    testgateway::GatewayConfig config;
    config.steps = ssoConversation(scripts::authorized("agent_udp"));
    config.steps.append(QJsonObject{{"tunnel", QJsonObject()}});
    if (!startTunnelGateway(config)) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }

    tavro::test::LogCapture log("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send({{"message_type", 16}, {"ngfw_host", gatewayAddress}, {"dc_domain", ThrowAwayKdc::realm}});
    ASSERT_TRUE(client.waitForType(29)) << dump(client, log).toStdString() << transcriptText().toStdString();
    auto* engine = session.findChild<NGFWAuthorization*>();
    ASSERT_NE(engine, nullptr);
    int statistics = 0;
    QObject::connect(engine, &NGFWAuthorization::authStateChanged, [&] { ++statistics; });
    const std::string token = makeToken(tokenRequests(client).front());
    ASSERT_FALSE(token.empty());
    client.send({{"message_type", 17}, {"token", QString::fromStdString(token)}});
    ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString() << transcriptText().toStdString();
    EXPECT_EQ(client.states(), (QStringList{"0|Disconnected", "2|Connecting", "6|Authorization", "4|Creating a tunnel",
                                            "5|Connection established"}));
    EXPECT_TRUE(linkExists("TavroWinTun"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statistics >= 2; }, 5000));
    EXPECT_EQ(client.countType(1), 0);
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();

    // The gateway received the token whole (its transcript masks it), and its keytab accepts it.
    const auto sent = framesIn(events("frame"), "sso");
    ASSERT_EQ(sent.size(), 2U) << transcriptText().toStdString();
    EXPECT_EQ(sent[1].value("token").toString().size(), static_cast<qsizetype>(token.size()));
    const auto accepted =
        tavro::test::acceptToken(kdc.keytab(), QByteArray::fromBase64(QByteArray::fromStdString(token)));
    EXPECT_TRUE(accepted.complete) << accepted.failure;
    EXPECT_EQ(accepted.client, std::string(ThrowAwayKdc::user) + "@" + ThrowAwayKdc::realm);
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find(token.substr(0, 40)), std::string::npos) << line;
    }

    client.send({{"message_type", 18}});
    EXPECT_TRUE(client.waitForLastState("0|Disconnected"));
    EXPECT_FALSE(linkExists("TavroWinTun"));
    EXPECT_TRUE(waitForEvent("unauthorize")) << transcriptText().toStdString();
}

// A refused token: the reconnect asks the client for a new token (single sign-on again, not a password); a token
// that comes after the attempt ended is dropped.
TEST_F(UserSessionSsoTest, RefusalReconnectsWithSingleSignOnAndALateTokenIsDropped) {
    makeStoreReady();
    ThrowAwayKdc kdc;
    ASSERT_TRUE(kdc.started()) << kdc.failure();
    ASSERT_TRUE(kdc.kinit()) << kdc.failure();
    testgateway::GatewayConfig config;
    config.steps = ssoConversation(
        {{"type", "auth_state"}, {"authorized", false}, {"timeout", 1}, {"message", "Single sign-on refused"}});
    startGateway(config);

    tavro::test::LogCapture log("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send({{"message_type", 16}, {"ngfw_host", hostA}, {"dc_domain", ThrowAwayKdc::realm}});
    ASSERT_TRUE(client.waitForType(29)) << dump(client, log).toStdString() << transcriptText().toStdString();
    const std::string token = makeToken(tokenRequests(client).front());
    client.send({{"message_type", 17}, {"token", QString::fromStdString(token)}});
    ASSERT_TRUE(client.waitForLastState("6|Reconnecting after the error: 'Single sign-on refused'"))
        << dump(client, log).toStdString() << transcriptText().toStdString();

    // The next attempt, a second later, opens with single sign-on for the same domain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tokenRequests(client).size() == 2; }, 10000))
        << dump(client, log).toStdString() << transcriptText().toStdString();
    EXPECT_EQ(framesIn(events("frame"), "sso").size(), 3U) << transcriptText().toStdString();
    EXPECT_TRUE(framesIn(events("frame"), "authorize").empty());

    // The user gives up before answering; the token made meanwhile goes nowhere.
    client.send({{"message_type", 18}});
    ASSERT_TRUE(client.waitForLastState("0|Authorization canceled")) << dump(client, log).toStdString();
    client.send({{"message_type", 17}, {"token", QString::fromStdString(token)}});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.mentions("Authorization was completed before token is received"); }, 5000));
    int tokensSent = 0;
    for (const auto& message : framesIn(events("frame"), "sso")) {
        tokensSent += message.value("token").isString() ? 1 : 0;
    }
    EXPECT_EQ(tokensSent, 1);
}

} // namespace
} // namespace sessiontest
