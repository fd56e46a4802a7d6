#include "3fa/ThirdFactor.h"
#include "GatewayFixture.h"
#include "LogCapture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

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

    // openssl agrees: the proof is the device key's signature over label, gateway nonce and client nonce, and the
    // certificate chains to the gateway's authority.
    QJsonObject proof;
    QByteArray serverNonce;
    for (const auto& frame : events("frame")) {
        const QJsonObject message = frame.value("message").toObject();
        if (frame.value("dir") == "out" && message.value("server_nonce").isString()) {
            serverNonce = QByteArray::fromBase64(message.value("server_nonce").toString().toLatin1());
        }
        if (frame.value("dir") == "in" && message.value("sign").isString()) {
            proof = message;
        }
    }
    ASSERT_FALSE(proof.isEmpty());
    QTemporaryDir dir;
    auto write = [&dir](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("ca.pem", gateway().ca().caPem());
    write("device.pem", proof.value("machine_cert").toString().toLatin1());
    write("data.bin", QByteArray("TavroThirdFactorProof1") + serverNonce +
                          QByteArray::fromBase64(proof.value("client_nonce").toString().toLatin1()));
    write("sign.bin", QByteArray::fromBase64(proof.value("sign").toString().toLatin1()));
    const std::string d = dir.path().toStdString() + "/";
    EXPECT_EQ(
        tavro::test::run("openssl verify -purpose sslclient -CAfile " + d + "ca.pem " + d + "device.pem >/dev/null"),
        0);
    EXPECT_EQ(tavro::test::run("openssl x509 -in " + d + "device.pem -pubkey -noout >" + d + "pub.pem && " +
                               "openssl dgst -sha256 -verify " + d + "pub.pem -signature " + d + "sign.bin " + d +
                               "data.bin >/dev/null"),
              0);
}

} // namespace
} // namespace gatewaytest
