/*
 * Drives the engine's authorization state machine through scripted gateway conversations and
 * checks the events it reports on the SessionDouble. The events are strings such as
 * "failed|message|timeout ms|permanent", which are matched by prefix. The table-driven
 * conversation test prefixes each conversation with the opening and checks its events in order.
 * The other tests cover update answers, certificate proof for device and terminal kinds,
 * store-state pre-checks, rejected issued certificates, terminal tunnel addresses, tunnel order
 * and answer pairing, tunnel faults, single sign-on, and a code sent during the posture wait. Most
 * cases start their own gateway with startGateway and their own session, so engine state does not
 * carry from one case to the next.
 */
#include "3fa/ThirdFactor.h"
#include "GatewayFixture.h"
#include "Scripts.h"
#include "TerminalDataPlane.h"

#include <QJsonArray>
#include <QTest>
#include <arpa/inet.h>

namespace gatewaytest {
namespace {

using scripts::send;

// The events must appear in this order (others may come between).
void expectInOrder(const SessionDouble& session, const QStringList& wanted) {
    // The search resumes after the previous match, so a wanted event matches only if it comes
    // later than the one before it. Because the match is by prefix, "failed|Invalid State: {" also
    // matches a longer message. An ASSERT here leaves only this helper, not the calling test.
    qsizetype from = 0;
    for (const auto& event : wanted) {
        qsizetype found = -1;
        for (qsizetype i = from; i < session.events().size(); ++i) {
            if (session.events()[i].startsWith(event)) {
                found = i;
                break;
            }
        }
        ASSERT_GE(found, 0) << "missing " << event.toStdString() << "\n" << session.dump();
        from = found + 1;
    }
}

// A single table entry for AuthorizationConversations.
struct Conversation {
    const char* name;
    QJsonArray steps; // after the opening
    // Event prefixes that must appear in this order.
    QStringList expected;
    // The event prefix that marks the end of the conversation.
    QString waitFor;
    // Sets session.answerTwoFa. When it is false the session never sends a code, so those scripts
    // have no expect step for 2fa_code.
    bool answerCode = true;
};

QJsonObject hipAuthorized() {
    return scripts::authorized("agent_eth", {{"hip_required", true}});
}

QJsonObject refusal(const QJsonValue& timeout) {
    QJsonObject message{{"type", "auth_state"}, {"authorized", false}, {"message", "Access denied"}};
    // An undefined timeout leaves the key out entirely, which the "refusal without a time" case
    // uses.
    if (!timeout.isUndefined()) {
        message.insert("timeout", timeout);
    }
    return message;
}

const QJsonObject ztnaRequest{{"type", "ztna"}, {"test_list", QJsonArray{"os_type"}}};
const QJsonObject ztnaPassed{{"type", "ztna_check"}, {"success", true}, {"session_id", "s"}};
const QJsonObject twoFa{{"type", "2fa_required"}, {"session_id", "2fa"}, {"message", "Code?"}};
const QJsonObject expectCode{{"expect", "2fa_code"}};

TEST_F(GatewayTest, AuthorizationConversations) {
    makeStoreReady();
    // The refusal cases show how a timeout in seconds maps to the event's millisecond field. 30
    // gives 30000; a missing or negative value gives 0; 1e15 is capped at 86400000. A permanent
    // flag appears as the final true.
    const std::vector<Conversation> conversations = {
        {"posture, then the second factor",
         {send(hipAuthorized()), send(ztnaRequest), QJsonObject{{"expect", "ztna"}}, send(twoFa), expectCode,
          send(ztnaPassed)},
         {"waitingZTNA", "waiting2FAAndZTNA", "requested2FACode|Code?", "ztnaCheckCompleted", "dataPlaneCompleted"},
         "dataPlaneCompleted"},
        {"second factor, then posture",
         {send(twoFa), expectCode, send(hipAuthorized()), send(ztnaPassed)},
         {"requested2FACode|Code?", "waitingZTNA", "ztnaCheckCompleted", "dataPlaneCompleted"},
         "dataPlaneCompleted"},
        {"a posture result while the code is awaited authorizes",
         {send(twoFa), send(ztnaPassed)},
         {"requested2FACode|Code?", "ztnaCheckCompleted"},
         "ztnaCheckCompleted",
         false},
        {"an unexpected message breaks the wait for the code",
         {send(twoFa), send(QJsonObject{{"type", "2fa_code"}}), send(scripts::authorized("agent_eth"))},
         {"requested2FACode|Code?", "failed2FAWaiting", "dataPlaneCompleted"},
         "dataPlaneCompleted",
         false},
        {"unknown message during the posture wait is ignored",
         {send(hipAuthorized()), send(QJsonObject{{"type", "news"}}), send(ztnaPassed)},
         {"waitingZTNA", "ztnaCheckCompleted", "dataPlaneCompleted"},
         "dataPlaneCompleted"},
        {"unknown message when authorized",
         {send(scripts::authorized("agent_eth")), send(QJsonObject{{"type", "news"}})},
         {"dataPlaneCompleted", "failed|Invalid State|0|false"},
         "failed|"},
        {"when authorized, second-factor, update and sign-on messages are dropped",
         {send(scripts::authorized("agent_eth")), send(twoFa),
          send(QJsonObject{{"type", "update"}, {"need_update", true}}),
          send(QJsonObject{{"type", "sso"}, {"status", "challenge"}}), send(QJsonObject{{"type", "news"}})},
         {"dataPlaneCompleted", "failed|Invalid State|0|false"},
         "failed|"},
        {"a gateway's code message during both waits is dropped",
         {send(hipAuthorized()), send(twoFa), send(QJsonObject{{"type", "2fa_code"}}), expectCode, send(ztnaPassed)},
         {"waitingZTNA", "waiting2FAAndZTNA", "ztnaCheckCompleted", "dataPlaneCompleted"},
         "dataPlaneCompleted"},
        {"unknown message after the version",
         {send(QJsonObject{{"type", "news"}})},
         {"failed|Invalid State|0|false"},
         "failed|"},
        {"failed posture check",
         {send(hipAuthorized()), send(QJsonObject{{"type", "ztna_check"}, {"success", false}})},
         {"failed|ZTNA check failed|0|false"},
         "failed|"},
        {"posture result out of place",
         {send(ztnaPassed)},
         {"failed|Invalid ZTNA message from UTM|0|false"},
         "failed|"},
        {"refusal with 30 s", {send(refusal(30))}, {"failed|Access denied|30000|false"}, "failed|"},
        {"refusal without a time", {send(refusal(QJsonValue::Undefined))}, {"failed|Access denied|0|false"}, "failed|"},
        {"refusal with a negative time", {send(refusal(-5))}, {"failed|Access denied|0|false"}, "failed|"},
        {"refusal with a huge time", {send(refusal(1e15))}, {"failed|Access denied|86400000|false"}, "failed|"},
        {"permanent refusal",
         {send(QJsonObject{{"type", "auth_state"}, {"permanent", true}, {"message", "Account locked"}})},
         {"failed|Account locked|0|true"},
         "failed|"},
        {"authorized twice",
         {send(scripts::authorized("agent_eth")), send(scripts::authorized("agent_eth"))},
         {"dataPlaneCompleted", "failed|Invalid State: {"},
         "failed|"},
        {"welcome page with a tunnel-less authorization",
         {send(scripts::authorized("agent_eth", {{"welcome_url", "https://portal.test/"}}))},
         {"welcomeUrl|https://portal.test/", "dataPlaneCompleted"},
         "dataPlaneCompleted"},
        {"unknown connection type orders nothing",
         {send(scripts::authorized("AGENT_UDP")),
          send(QJsonObject{{"type", "update_routes"}, {"routes", QJsonArray{"10.1.0.0/16", "bad"}}})},
         {"setRoutes|10.1.0.0/16,/-1"},
         "setRoutes"},
        {"routes before the authorization are dropped",
         {send(hipAuthorized()), send(QJsonObject{{"type", "update_routes"}, {"routes", QJsonArray{"10.1.0.0/16"}}}),
          send(ztnaPassed), send(QJsonObject{{"type", "update_routes"}, {"routes", QJsonArray{"10.2.0.0/16"}}})},
         {"dataPlaneCompleted", "setRoutes|10.2.0.0/16"},
         "setRoutes"},
    };
    for (const auto& c : conversations) {
        // Names the conversation in every failure message raised inside this iteration.
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        // Each conversation runs after the shared version exchange, so its steps begin at the
        // point where the engine has passed the update check.
        config.steps = scripts::concat(scripts::opening(), c.steps);
        startGateway(config);
        SessionDouble session({hostA});
        session.answerTwoFa = c.answerCode;
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        // Waits for the event that marks the conversation's end before checking anything.
        ASSERT_TRUE(session.waitFor(c.waitFor)) << session.dump() << transcriptText().toStdString();
        // A short extra wait lets any events after the end arrive, so that an unexpected later
        // failure is caught.
        QTest::qWait(100);
        expectInOrder(session, c.expected);
        // Conversations that are meant to succeed must report no failure at all.
        if (!c.waitFor.startsWith("failed|")) {
            EXPECT_EQ(session.count("failed|"), 0) << session.dump();
        }
    }
}

TEST_F(GatewayTest, UpdateAnswers) {
    makeStoreReady();
    // Both forms must turn into a URL with port 443 and the given path, so a port written in
    // download_url does not survive.
    const std::vector<std::pair<QString, QString>> cases = {{":8443/pkg/agent.msi", "/pkg/agent.msi"},
                                                            {"/pkg/agent.msi", "/pkg/agent.msi"}};
    for (const auto& [downloadUrl, path] : cases) {
        SCOPED_TRACE(downloadUrl.toStdString());
        testgateway::GatewayConfig config;
        config.steps =
            QJsonArray{QJsonObject{{"expect", "version"}},
                       send(QJsonObject{{"type", "update"}, {"need_update", true}, {"download_url", downloadUrl}}),
                       send(QJsonObject{{"type", "update"}, {"need_update", false}})};
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("updateRequired")) << session.dump();
        // Sets only the port and the path, matching the URL the engine reports from these answers.
        QUrl expected;
        expected.setPort(443);
        expected.setPath(path);
        EXPECT_EQ(session.first("updateRequired"), "updateRequired|" + expected.toString());
        // Leaves time for an authorize request to appear if the engine wrongly went on after
        // UpdateRequired.
        QTest::qWait(200);
        // The second answer comes in UpdateRequired and is dropped: no authorization request follows.
        for (const auto& frame : events("frame")) {
            EXPECT_NE(frame.value("message").toObject().value("type").toString(), "authorize");
        }
    }
}

TEST_F(GatewayTest, DeviceAndTerminalRequestsProveTheCertificate) {
    makeStoreReady();
    for (const int kind : {NGFWAuthorization::DeviceVpn, NGFWAuthorization::Terminal}) {
        SCOPED_TRACE(kind);
        startGateway();
        SessionDouble session({hostA});
        if (kind == NGFWAuthorization::DeviceVpn) {
            session.engine().initDeviceVpnAuthorization();
        } else {
            session.engine().initTerminalAuthorization();
        }
        session.start();
        // Both kinds must reach the tunnel while sending the stored certificate once and never a
        // signing request. The gateway must also record exactly one proof, with the result
        // "verified".
        ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump() << transcriptText().toStdString();
        ASSERT_EQ(events("proof").size(), 1U);
        EXPECT_EQ(events("proof")[0].value("result").toString(), "verified");
        EXPECT_EQ(session.count("certSent"), 1);
        EXPECT_EQ(session.count("csrSent"), 0);
    }
}

TEST_F(GatewayTest, PreCheckRefusesWithoutACertificate) {
    // In Auto state with no certificate stored, a device VPN attempt fails at once with a
    // permanent flag, before any gateway is involved.
    setStoreState(static_cast<int>(third_factor::State::Auto));
    SessionDouble device({hostA});
    device.engine().initDeviceVpnAuthorization();
    EXPECT_EQ(device.first("failed|"),
              "failed|The device certificate is missing. An initial connection with a user account is required to "
              "obtain an automatic certificate, or manual installation is required.|0|true");
    // The failed pre-check leaves the authorization kind at None.
    EXPECT_EQ(device.engine().getAuthKind(), NGFWAuthorization::None);
    // Manual state refuses even a password attempt, again permanently.
    setStoreState(static_cast<int>(third_factor::State::Manual));
    SessionDouble user({hostA});
    user.engine().initPasswordAuthorization("alice", "secret");
    EXPECT_EQ(user.first("failed|"), "failed|Manual certificate installation pending|0|true");
    EXPECT_EQ(user.engine().getAuthKind(), NGFWAuthorization::None);
    // Puts Auto back so that later tests start from the usual state.
    setStoreState(static_cast<int>(third_factor::State::Auto));
}

TEST_F(GatewayTest, RefusedIssuedCertificatesLeaveTheStoreUntouched) {
    // Each cue makes the gateway issue a particular bad certificate. The "expired" and "garbage"
    // entries give only a prefix, since startsWith is used below.
    const std::vector<std::pair<QString, QString>> cases = {
        {"server_usage", "failed|Certificate failure: Invalid certificate EKU in CA response|0|false"},
        {"ca_true", "failed|Certificate failure: The certificate must not contain the CA flag|0|false"},
        {"expired", "failed|Certificate failure: Certificate has expired"},
        {"other_key",
         "failed|Certificate failure: Public key in signed certificate does not match our private key|0|false"},
        {"garbage", "failed|Certificate failure: "},
        {"empty", "failed|Certificate failure: empty data from NGFW|0|false"},
    };
    for (const auto& [cue, expected] : cases) {
        SCOPED_TRACE(cue.toStdString());
        setStoreState(static_cast<int>(third_factor::State::Auto));
        // Records the store file's bytes so that each refusal can be shown to leave them
        // unchanged.
        const std::string before = storeFileContent();
        testgateway::GatewayConfig config;
        config.deviceCert = cue;
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
        EXPECT_TRUE(session.first("failed|").startsWith(expected)) << session.dump();
        // A rejected certificate must change neither the store file nor its Auto state.
        EXPECT_EQ(storeFileContent(), before);
        EXPECT_EQ(third_factor::getState(), third_factor::State::Auto);
    }
}

TEST_F(GatewayTest, CertificateIssuedOutOfTurn) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    // Sends a certificate_issued message right after the opening, before the engine has asked for
    // one.
    config.steps =
        scripts::concat(scripts::opening(), {send(QJsonObject{{"type", "certificate_issued"}, {"machine_cert", "x"}})});
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("failed|"));
    EXPECT_EQ(session.first("failed|"), "failed|Certificate failure: issued at an unexpected moment|0|false");
}

// Counts calls to the interceptor factory; it is global so that the capture-less factory lambda
// can reach it.
int g_interceptors = 0;

TEST_F(GatewayTest, TerminalServerTunnelAddressAndUsers) {
    makeStoreReady();
    // Installs a counting factory that returns a null interceptor and keeps the previous one so it
    // can be restored at the end.
    const auto previous = terminal_data_plane::setInterceptorFactory([] {
        ++g_interceptors;
        return QSharedPointer<ConnectionInterceptor>();
    });
    struct Case {
        QString address;
        QString expected;
    };
    // Only the empty text leads to a tunnel. Any text that sets an address must be a host address
    // with a /32 mask, and each of these inputs fails with its own message.
    const std::vector<Case> cases = {
        {"", "startWireguard"},
        {"10.8.0.2/24", "failed|Invalid client_tunnel_ipv4 network mask 24|0|false"},
        {"10.8.0.2", "failed|Invalid client_tunnel_ipv4 received 10.8.0.2|0|false"},
        {"10.8.0.2/32/1", "failed|Invalid client_tunnel_ipv4 received 10.8.0.2/32/1|0|false"},
        {"10.8.0/32", "failed|Failed to convert string 10.8.0 to ip."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        g_interceptors = 0;
        testgateway::GatewayConfig config;
        config.tunnelAddressText = c.address;
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initTerminalAuthorization();
        session.start();
        ASSERT_TRUE(session.waitFor(c.expected)) << session.dump();
        // A failed address must start neither WireGuard nor an interceptor.
        if (!c.address.isEmpty()) {
            EXPECT_EQ(session.count("startWireguard"), 0);
            EXPECT_EQ(g_interceptors, 0);
            continue;
        }
        EXPECT_EQ(g_interceptors, 1);
        // sourceIP holds the address in network byte order, hence the htonl on the host-order
        // value from QHostAddress.
        EXPECT_EQ(terminal_data_plane::sourceIP(), htonl(QHostAddress("10.8.0.2").toIPv4Address()));
        session.engine().sendAuthTerminalUserRequest("server-1", "bob", "CORP", "S-1-5-21-1");
        ASSERT_TRUE(session.waitFor("terminalUserAuthCompleted")) << session.dump();
        // The completion event carries the user's SID followed by the address the gateway
        // assigned, here 10.8.1.10.
        EXPECT_EQ(session.first("terminalUserAuthCompleted"), "terminalUserAuthCompleted|S-1-5-21-1|10.8.1.10");
        session.engine().sendUnauthTerminalUserRequest("server-1", "bob", "CORP", "S-1-5-21-1");
        ASSERT_TRUE(session.waitFor("terminalUserUnauthCompleted|S-1-5-21-1")) << session.dump();
        EXPECT_EQ(session.count("failed|"), 0);
    }
    terminal_data_plane::setInterceptorFactory(previous);
}

TEST_F(GatewayTest, TunnelOrders) {
    makeStoreReady();
    {
        SCOPED_TRACE("the ordered key");
        testgateway::GatewayConfig config;
        config.steps = scripts::untilTunnel();
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump();
        QString sent;
        // Keeps the last tunnel_wg message the agent sent and reads the public key it announced.
        for (const auto& frame : events("frame")) {
            if (frame.value("message").toObject().value("type") == "tunnel_wg" && frame.value("dir") == "in") {
                sent = frame.value("message").toObject().value("public_key").toString();
            }
        }
        // Derives the public key from the session's secret with the wg tool, to prove that the
        // announced key belongs to that secret.
        const std::string derived = tavro::test::capture("echo '" + session.lastSecretKey + "' | wg pubkey");
        EXPECT_EQ(QString::fromStdString(derived).trimmed(), sent);
        EXPECT_EQ(session.first("startWireguard"), QString("startWireguard|") + hostA);
    }
    struct Case {
        const char* name;
        QString connectionType;
        QJsonObject answer;
        QString expected;
    };
    // An answer must match the tunnel type ordered by connection_type, and agent_eth orders no
    // tunnel at all, so any tunnel answer to it is invalid.
    const std::vector<Case> cases = {
        {"TLS answer to a WireGuard order", "agent_udp", QJsonObject{{"type", "tunnel_tls"}},
         "failed|Invalid State: {"},
        {"WireGuard answer to a TLS order", "agent_tls", QJsonObject{{"type", "tunnel_wg"}}, "failed|Invalid State: {"},
        {"answer without an order", "agent_eth", QJsonObject{{"type", "tunnel_wg"}}, "failed|Invalid State: {"},
        {"TLS answer to a TLS order", "agent_tls", QJsonObject{{"type", "tunnel_tls"}, {"server_port", 443}},
         "startTLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.steps = scripts::untilAuthorized(c.connectionType);
        // Pauses before the answer so that it arrives after the engine has handled the
        // authorization.
        config.steps.append(QJsonObject{{"delay_ms", 100}});
        config.steps.append(send(c.answer));
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor(c.expected)) << session.dump();
        // No case may start WireGuard, including the successful TLS one.
        EXPECT_EQ(session.count("startWireguard"), 0);
    }
}

TEST_F(GatewayTest, TunnelFaultsEndOnlyTheAttempt) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.steps = scripts::untilTunnel();
    startGateway(config);
    SessionDouble session({hostA});
    // Reports a creation failure from inside the start callback, so the failure arrives while the
    // tunnel is being started.
    session.onStartWireguard = [&session](const QJsonObject&, const std::string&, uint32_t) {
        session.engine().onTunnelCreationFailed("Failed to create adapter");
    };
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
    // A tunnel fault gives a non-permanent failure with a 1000 ms timeout. It also deletes the
    // WireGuard tunnel once and leaves the engine in Error.
    EXPECT_EQ(session.first("failed|"), "failed|Failed to create adapter|1000|false");
    EXPECT_EQ(session.count("deleteWireguard"), 1);
    EXPECT_EQ(session.engine().getState(), eState::Server::Error);
    // Calls each fault slot through a member pointer on a new session that was never started. Each
    // one must still end the attempt with its own message and the same 1000 ms timeout.
    for (const auto& [slot, text] : std::vector<std::pair<void (NGFWAuthorization::*)(), QString>>{
             {&NGFWAuthorization::onWireguardError, "Wireguard VPN-tunnel is closed"},
             {&NGFWAuthorization::onTLSConnectionClosed, "TLS connection is closed"},
             {&NGFWAuthorization::onFailedSetRoutes, "Failed to set up routes for tunnel"}}) {
        SessionDouble other({hostA});
        (other.engine().*slot)();
        EXPECT_EQ(other.first("failed|"), "failed|" + text + "|1000|false");
    }
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

TEST_F(GatewayTest, SingleSignOnExchange) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    // The three sso expectations follow the exchange. The first must carry the domain and no
    // tokens; the second must carry a token. The third must return the session_token that the
    // gateway handed out.
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        send(QJsonObject{{"type", "update"}, {"need_update", false}}),
        QJsonObject{{"expect", "sso"},
                    {"keys", QJsonObject{{"token", "null"}, {"session_token", "null"}, {"domain", "string"}}},
                    {"values", QJsonObject{{"domain", "corp.test"}}}},
        send(QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", "ngfw-host"}}),
        QJsonObject{{"expect", "sso"}, {"keys", QJsonObject{{"token", "string"}, {"session_token", "null"}}}},
        send(QJsonObject{{"type", "sso"},
                         {"status", "in_progress"},
                         {"session_token", "sso-session-secret"},
                         {"access_token", "access-secret"}}),
        QJsonObject{{"expect", "sso"},
                    {"keys", QJsonObject{{"token", "string"}, {"session_token", "string"}}},
                    {"values", QJsonObject{{"session_token", "sso-session-secret"}}}},
        send(scripts::authorized("agent_eth")),
    };
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initSSOAuthorization("corp.test");
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump() << transcriptText().toStdString();
    // The first token request carries the gateway's computer name, and the second carries the
    // access token from the in_progress answer.
    expectInOrder(session, {"requestToken|ngfw-host|", "requestToken||access-secret", "dataPlaneCompleted"});
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();
    const std::string log = session.dump();
    // Neither the gateway's session token nor the session's own sso token may appear in the
    // session's log.
    EXPECT_EQ(log.find("sso-session-secret"), std::string::npos);
    EXPECT_EQ(log.find(session.ssoToken), std::string::npos);

    // A refusal moves to the next host when there is one.
    config.steps =
        QJsonArray{QJsonObject{{"expect", "version"}}, send(QJsonObject{{"type", "update"}, {"need_update", false}}),
                   QJsonObject{{"expect", "sso"}},
                   send(QJsonObject{{"type", "sso"}, {"status", "not_authorized"}, {"error", "Unknown user"}})};
    startGateway(config);
    SessionDouble single({hostA});
    single.engine().initSSOAuthorization("corp.test");
    single.start();
    ASSERT_TRUE(single.waitFor("failed|")) << single.dump();
    // With one host there is nowhere to move to, so the refusal's error text becomes a
    // non-permanent failure with no timeout.
    EXPECT_EQ(single.first("failed|"), "failed|Unknown user|0|false");
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

// A code sent while only the posture check is pending authorizes at once (kept as the engine always did).
TEST_F(GatewayTest, CodeDuringThePostureWaitAuthorizes) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    // After an authorization that requires posture, the script only expects a code; it never sends
    // a posture request or a verdict.
    config.steps = scripts::concat(scripts::opening(), {send(hipAuthorized()), QJsonObject{{"expect", "2fa_code"}}});
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("waitingZTNA")) << session.dump();
    // Sends the code by hand once the engine is waiting for posture, instead of through
    // answerTwoFa.
    session.engine().send2FACredits("654321");
    expectInOrder(session, {"waitingZTNA", "ztnaCheckCompleted", "dataPlaneCompleted"});
    // The code alone completes the posture wait and leaves the engine Authorized.
    EXPECT_EQ(session.engine().getState(), eState::Server::Authorized);
    // script_end shows that the gateway reached the end of its script, so the code did reach it.
    ASSERT_TRUE(waitForEvent("script_end")) << transcriptText().toStdString();
    EXPECT_TRUE(events("violation").empty());
}

} // namespace
} // namespace gatewaytest
