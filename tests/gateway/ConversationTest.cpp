#include "3fa/ThirdFactor.h"
#include "GatewayFixture.h"
#include "LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace gatewaytest {
namespace {

using State = third_factor::State;

TEST_F(GatewayTest, PasswordSecondFactorAndAutomaticThirdFactorEndInTheTunnelOrder) {
    setStoreState(static_cast<int>(State::Auto));
    startGateway();
    tavro::test::LogCapture log("NGFWAuthorization");
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "pa55-secret");
    session.start();
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.events().join("\n").toStdString() << "\n"
                                                   << transcriptText().toStdString();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();
    ASSERT_EQ(events("proof").size(), 1U);
    EXPECT_EQ(events("proof")[0].value("result").toString(), "verified");
    EXPECT_EQ(third_factor::getState(), State::Ready);
    EXPECT_EQ(session.count("csrSent"), 1);
    EXPECT_EQ(session.count("certSent"), 1);
    EXPECT_EQ(session.lastTunnelConfig.value("client_tunnel_ipv4").toString(), "10.8.0.2/32");
    EXPECT_FALSE(log.mentions("pa55-secret"));
    EXPECT_FALSE(log.mentions("123456"));
    EXPECT_FALSE(log.mentions("gateway-auth-token"));
    EXPECT_FALSE(transcriptText().contains("pa55-secret"));
    EXPECT_FALSE(log.mentions(session.lastSecretKey));
    EXPECT_NE(storeFileContent().find("\"state\":\"ready\""), std::string::npos);
}

} // namespace
} // namespace gatewaytest
