/*
 * Runs the authorization engine against a scripted test gateway and checks how each conversation
 * ends. The first test starts the device-certificate store in the automatic state and takes a
 * password login through to the tunnel start. It then checks for one verified proof, one CSR and
 * one certificate, a ready store, and no secret in the log. Finally it rebuilds the signed bytes
 * from the recorded frames and has openssl check both the certificate chain and the signature. The
 * second test sends malformed frames that carry tokens and checks that each ends in one failure
 * and a protocol-error close, with no token and no oversized line in the log.
 */
#include "3fa/ThirdFactor.h"
#include "GatewayFixture.h"
#include "LogCapture.h"
#include "Scripts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace gatewaytest {
namespace {

using State = third_factor::State;

TEST_F(GatewayTest, PasswordSecondFactorAndAutomaticThirdFactorEndInTheTunnelOrder) {
    // The store starts in automatic mode, so this run has to issue a device certificate itself;
    // the check after the tunnel starts expects the state to have moved to Ready.
    setStoreState(static_cast<int>(State::Auto));
    startGateway();
    // The capture is created after the gateway starts and before the session exists, so it holds
    // every engine log line of this attempt.
    tavro::test::LogCapture log("NGFWAuthorization");
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "pa55-secret");
    session.start();
    // On failure the session's events and the gateway transcript are printed, since a stalled
    // conversation shows only there.
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.events().join("\n").toStdString() << "\n"
                                                   << transcriptText().toStdString();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();
    ASSERT_EQ(events("proof").size(), 1U);
    EXPECT_EQ(events("proof")[0].value("result").toString(), "verified");
    EXPECT_EQ(third_factor::getState(), State::Ready);
    // One CSR and one certificate event show that the third factor ran exactly once.
    EXPECT_EQ(session.count("csrSent"), 1);
    EXPECT_EQ(session.count("certSent"), 1);
    EXPECT_EQ(session.lastTunnelConfig.value("client_tunnel_ipv4").toString(), "10.8.0.2/32");
    EXPECT_FALSE(log.mentions("pa55-secret"));
    // The session answers the second factor with its default code, so that code must not reach the
    // log either.
    EXPECT_FALSE(log.mentions("123456"));
    EXPECT_FALSE(log.mentions("gateway-auth-token"));
    EXPECT_FALSE(transcriptText().contains("pa55-secret"));
    // The private key handed to startWireguard is recorded by the session, which lets the test
    // search the log for it.
    EXPECT_FALSE(log.mentions(session.lastSecretKey));
    // A plain substring search in the store's file, which depends on the state being written as
    // compact JSON with no spaces.
    EXPECT_NE(storeFileContent().find("\"state\":\"ready\""), std::string::npos);

    // openssl agrees: the proof is the device key's signature over label, gateway nonce and client nonce, and the
    // certificate chains to the gateway's authority.
    QJsonObject proof;
    QByteArray serverNonce;
    // Frames marked out that carry server_nonce give the gateway nonce, and frames marked in that
    // carry sign give the proof; if several match, the last one wins.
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
    // ASSERT_TRUE inside this void lambda returns only from the lambda, so the test goes on after
    // a failed open and the openssl checks then fail.
    auto write = [&dir](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("ca.pem", gateway().ca().caPem());
    write("device.pem", proof.value("machine_cert").toString().toLatin1());
    // The signed data is the label bytes, then the raw gateway nonce, then the raw client nonce,
    // joined with no separator; a different order or an encoded nonce would fail the dgst check.
    write("data.bin", QByteArray("TavroThirdFactorProof1") + serverNonce +
                          QByteArray::fromBase64(proof.value("client_nonce").toString().toLatin1()));
    write("sign.bin", QByteArray::fromBase64(proof.value("sign").toString().toLatin1()));
    // The trailing slash lets each file name be appended directly when the shell commands are
    // built.
    const std::string d = dir.path().toStdString() + "/";
    // The certificate has to chain to the gateway's authority and be allowed for TLS client use;
    // run returns the shell's exit status, so 0 means openssl accepted it.
    EXPECT_EQ(
        tavro::test::run("openssl verify -purpose sslclient -CAfile " + d + "ca.pem " + d + "device.pem >/dev/null"),
        0);
    // The public key is taken from the certificate and used to check the SHA-256 signature;
    // because of the && a failed extraction also gives a nonzero status.
    EXPECT_EQ(tavro::test::run("openssl x509 -in " + d + "device.pem -pubkey -noout >" + d + "pub.pem && " +
                               "openssl dgst -sha256 -verify " + d + "pub.pem -signature " + d + "sign.bin " + d +
                               "data.bin >/dev/null"),
              0);
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

// A broken gateway's frames that carry tokens: the channel closes as a protocol error, and neither the token nor
// the frame reaches a log line.
TEST_F(GatewayTest, MalformedFramesCarryingTokensLeaveNoTraceInTheLog) {
    // The store already holds a certificate from the tests' authority, so each case only reaches
    // the malformed frame.
    makeStoreReady();
    // One million characters come before the token, so a log line that quoted the frame would be
    // far past the 600-character limit checked below.
    const QString huge(1024 * 1024, u'x');
    struct Case {
        const char* name;
        QJsonObject step;
    };
    // Each case adds one step after the opening script: two JSON objects in one frame, an object
    // cut off inside a string, a stray byte after a complete object, or a huge field ahead of the
    // token.
    const std::vector<Case> cases = {
        {"two objects in one frame",
         QJsonObject{{"send_two", QJsonArray{scripts::authorized("agent_eth", {{"auth_token", "TOK-two-1"}}),
                                             QJsonObject{{"type", "sso"}, {"session_token", "TOK-two-2"}}}}}},
        {"truncated", QJsonObject{{"send_raw", R"({"type":"auth_state","authorized":true,"auth_token":"TOK-cut)"}}},
        {"trailing byte",
         QJsonObject{{"send_raw", R"({"type":"auth_state","access_token":"TOK-trail","authorized":true}x)"}}},
        {"a megabyte before the token",
         QJsonObject{{"send_raw", R"({"type":"auth_state","message":")" + huge + R"(","auth_token":"TOK-big")"}}},
    };
    // Each case gets a fresh gateway, capture and session; startGateway replaces m_gateway, so
    // events() reads only this case's transcript.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.steps = scripts::opening();
        config.steps.append(c.step);
        startGateway(config);
        tavro::test::LogCapture log("NGFWAuthorization");
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
        // The failure carries a delay of 1000 and permanent false, so it is a retryable disconnect
        // rather than a final one.
        EXPECT_EQ(session.first("failed|"), "failed|Unsanctioned disconnect|1000|false");
        // The extra wait gives a second failed signal time to arrive, which the count of exactly
        // one would catch.
        QTest::qWait(300);
        EXPECT_EQ(session.count("failed|"), 1);
        bool closedAsProtocolError = false;
        for (const auto& close : events("close")) {
            // 1002 is the WebSocket close status for a protocol error, and it must appear on a
            // close marked in.
            closedAsProtocolError |= close.value("dir") == "in" && close.value("code").toInt() == 1002;
        }
        EXPECT_TRUE(closedAsProtocolError) << transcriptText().left(3000).toStdString();
        EXPECT_TRUE(log.mentions("Incorrect JSON from NGFW: "));
        for (const auto& line : log.texts()) {
            // Every token in the cases starts with "TOK-", so this one search covers all of them,
            // including a cut-off token.
            EXPECT_EQ(line.find("TOK-"), std::string::npos) << line.substr(0, 300);
            EXPECT_LE(line.size(), 600U) << line.substr(0, 300);
        }
    }
}

} // namespace
} // namespace gatewaytest
