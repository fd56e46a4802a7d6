/*
 * Runs single sign-on with a real Kerberos token. A throw-away KDC issues the tickets, and the
 * gateway script names its service host in the challenge. The session's token handler is replaced
 * by one that makes a token through WindowsSSOAuthorization and sends it. Afterwards the KDC's
 * keytab must accept the token for the expected client principal. The transcript must show the
 * token arriving once and whole, and it must never appear in the session's events or log.
 */
#include "GatewayFixture.h"
#include "GssAcceptor.h"
#include "Scripts.h"
#include "ThrowAwayKdc.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QJsonArray>

namespace gatewaytest {
namespace {

using tavro::test::ThrowAwayKdc;

// Single sign-on with the tokens a Kerberos client really makes: the gateway names its service in the challenge,
// the session has the client make a token for it, and the gateway's keytab accepts that token.
TEST_F(GatewayTest, SingleSignOnWithKerberosTokens) {
    makeStoreReady();
    ThrowAwayKdc kdc;
    ASSERT_TRUE(kdc.started()) << kdc.failure();
    // The client needs credentials from the KDC before genToken can make a token.
    ASSERT_TRUE(kdc.kinit()) << kdc.failure();

    testgateway::GatewayConfig config;
    // In order, the gateway expects a version, sends that no update is needed, and expects an sso
    // message for the realm. It then challenges with the service host and expects a string token
    // with a null session_token before authorizing.
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        scripts::send(QJsonObject{{"type", "update"}, {"need_update", false}}),
        QJsonObject{{"expect", "sso"}, {"values", QJsonObject{{"domain", ThrowAwayKdc::realm}}}},
        scripts::send(
            QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", ThrowAwayKdc::serviceHost}}),
        QJsonObject{{"expect", "sso"}, {"keys", QJsonObject{{"token", "string"}, {"session_token", "null"}}}},
        scripts::send(scripts::authorized("agent_eth")),
    };
    startGateway(config);

    SessionDouble session({hostA});
    WindowsSSOAuthorization client;
    std::string sent;
    std::string error;
    // Without this the fixture's handler would also send ssoToken, so the gateway would see two
    // tokens and the count below would be 2.
    QObject::disconnect(&session.engine(), &NGFWAuthorization::requestToken, &session, nullptr);
    QObject::connect(&session.engine(), &NGFWAuthorization::requestToken, &session,
                     [&](const std::string& domain, const std::string& accessToken) {
                         // A negative result means genToken failed and filled error, which the
                         // assertion prints.
                         ASSERT_GE(client.genToken(domain, accessToken, sent, error), 0) << error;
                         session.engine().sendToken(sent);
                     });
    session.engine().initSSOAuthorization(ThrowAwayKdc::realm);
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump() << transcriptText().toStdString();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();

    const auto accepted =
        tavro::test::acceptToken(kdc.keytab(), QByteArray::fromBase64(QByteArray::fromStdString(sent)));
    EXPECT_TRUE(accepted.complete) << accepted.failure;
    EXPECT_EQ(accepted.client, std::string(ThrowAwayKdc::user) + "@" + ThrowAwayKdc::realm);
    // The token reached the gateway whole and never a log line.
    int tokenFrames = 0;
    for (const auto& frame : events("frame")) {
        const QJsonObject message = frame.value("message").toObject();
        if (frame.value("dir") == "in" && message.value("token").isString()) {
            // Equal lengths show the token reached the gateway whole, not cut short.
            EXPECT_EQ(message.value("token").toString().size(), static_cast<qsizetype>(sent.size()));
            ++tokenFrames;
        }
    }
    EXPECT_EQ(tokenFrames, 1);
    // Searching for only the first 40 characters also catches a log line that quoted the token in
    // part.
    EXPECT_EQ(session.dump().find(sent.substr(0, 40)), std::string::npos);
}

} // namespace
} // namespace gatewaytest
