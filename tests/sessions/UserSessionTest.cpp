#include "Sessions/UserSession.h"
#include "LogCapture.h"
#include "SessionFixture.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

namespace sessiontest {
namespace {

constexpr const char* tunnelLink = "TavroWinTun";

QJsonObject authorize(const char* host) {
    return {{"message_type", 15}, {"ngfw_host", host}, {"login", "alice"}, {"password", "secret-password"}};
}

QString dump(const ClientPair& client, const tavro::test::LogCapture& log) {
    QString text = "states:\n" + client.states().join("\n") + "\nlog:\n";
    for (const auto& line : log.texts()) {
        text += QString::fromStdString(line) + "\n";
    }
    return text;
}

using UserSessionTunnelTest = TunnelGatewayTest;
using UserSessionTest = gatewaytest::GatewayTest;
using gatewaytest::setStoreState;

// The whole road of one login: password, second factor, the device certificate issued by the gateway, the
// ordered tunnel carrying a ping and statistics; a code while connected is refused; the disconnect leaves no
// adapter, and the gateway drops the peer.
TEST_F(UserSessionTunnelTest, PasswordSecondFactorTunnelAndDisconnect) {
    setStoreState(1); // auto: the gateway issues the device certificate
    if (!startTunnelGateway()) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    tavro::test::LogCapture log("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    QSignalSpy closed(&session, &UserSession::sessionClosed);
    QSignalSpy starting(&session, &UserSession::sessionStarting);
    ASSERT_TRUE(client.waitForState(0, 5000));
    EXPECT_EQ(client.states().front(), "0|Disconnected");

    client.send(authorize(gatewayAddress));
    ASSERT_TRUE(client.waitForState(7)) << dump(client, log).toStdString() << transcriptText().toStdString();
    ASSERT_TRUE(client.waitForType(30));
    bool asked = false;
    for (const auto& message : client.received()) {
        asked = asked ||
                (message.value("message_type").toInt() == 30 && message.value("subject").toString() == "2fa_required" &&
                 message.value("value").toString() == "initial");
    }
    EXPECT_TRUE(asked);
    client.send({{"message_type", 19}, {"2fa_code", "123456"}});
    ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString() << transcriptText().toStdString();
    EXPECT_EQ(starting.count(), 1);
    const QStringList states = client.states();
    for (const char* expected : {"0|Disconnected", "2|Connecting", "6|Authorization", "7|2FA checking",
                                 "3|Device certificate requested", "4|Creating a tunnel", "5|Connection established"}) {
        EXPECT_TRUE(states.contains(expected)) << expected << "\n" << dump(client, log).toStdString();
    }
    EXPECT_TRUE(linkExists(tunnelLink));

    QProcess ping;
    ping.start("ping", {"-c", "2", "-i", "0.2", "-W", "2", testgateway::WireguardPeer::address});
    ASSERT_TRUE(ping.waitForFinished(15000));
    EXPECT_EQ(ping.exitCode(), 0) << ping.readAllStandardOutput().toStdString();
    ASSERT_TRUE(client.waitForType(1, 5000)) << "no statistics";

    // A code outside the wait: refused, nothing sent, still connected.
    const size_t before = client.received().size();
    client.send({{"message_type", 19}, {"2fa_code", "654321"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.mentions("Service not in require2FA mode"); }, 5000));
    EXPECT_EQ(session.getState(), eState::Auth::Connected);
    int codesSent = 0;
    for (const auto& frame : events("frame")) {
        codesSent += frame.value("message").toObject().value("type").toString() == "2fa_code" ? 1 : 0;
    }
    EXPECT_EQ(codesSent, 1);

    client.send({{"message_type", 18}});
    EXPECT_TRUE(client.waitForLastState("0|Disconnected"));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(linkExists(tunnelLink));
    EXPECT_EQ(tavro::test::capture("ip route show dev " + std::string(tunnelLink) + " 2>/dev/null"), "");
    ASSERT_TRUE(waitForEvent("peer_removed")) << transcriptText().toStdString();
    EXPECT_FALSE(events("unauthorize").empty());
    EXPECT_GE(client.received().size(), before);
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
    }
}

// A client that leaves while connected: the session's destruction releases the tunnel.
TEST_F(UserSessionTunnelTest, DestroyedWhileConnectedLeavesNoAdapter) {
    makeStoreReady();
    if (!startTunnelGateway()) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    auto client = std::make_unique<ClientPair>();
    auto session = std::make_unique<UserSession>(client->connection(), nullptr, sessionTimings());
    client->send(authorize(gatewayAddress));
    ASSERT_TRUE(client->waitForState(7)) << transcriptText().toStdString();
    client->send({{"message_type", 19}, {"2fa_code", "123456"}});
    ASSERT_TRUE(client->waitForState(5)) << transcriptText().toStdString();
    ASSERT_TRUE(linkExists(tunnelLink));
    session.reset();
    client.reset();
    EXPECT_FALSE(linkExists(tunnelLink));
    ASSERT_TRUE(waitForEvent("peer_removed")) << transcriptText().toStdString();
}

// Failures without a tunnel: what the client sees and when the next attempt comes.
TEST_F(UserSessionTest, FailuresReconnectOrStop) {
    makeStoreReady();
    tavro::test::LogCapture log("UserSession");

    // Nothing listens on host B: the single host fails with a delay and is tried again by itself.
    {
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(hostB));
        ASSERT_TRUE(client.waitForState(6)) << dump(client, log).toStdString();
        const QString reconnecting = client.states().last();
        EXPECT_TRUE(reconnecting.startsWith("6|Reconnecting after the error: '")) << reconnecting.toStdString();
        const size_t mark = client.received().size();
        ASSERT_TRUE(client.waitForState(2, 5000, mark)) << dump(client, log).toStdString();
        // A disconnect during the wait for the next try cancels it.
        ASSERT_TRUE(client.waitForState(6, 10000, mark)) << dump(client, log).toStdString();
        client.send({{"message_type", 18}});
        EXPECT_TRUE(client.waitForLastState("0|Reconnection request canceled")) << dump(client, log).toStdString();
        const size_t after = client.received().size();
        QTest::qWait(1500);
        EXPECT_EQ(client.countType(26, after), 0) << dump(client, log).toStdString();
    }

    // A permanent refusal: Error with the gateway's message, no new try; a disconnect then says so.
    {
        setStoreState(2); // manual installation pending: the engine refuses before any probe
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(hostA));
        ASSERT_TRUE(client.waitForState(1)) << dump(client, log).toStdString();
        EXPECT_EQ(client.states().last(), "1|Manual certificate installation pending");
        client.send({{"message_type", 18}});
        EXPECT_TRUE(client.waitForLastState("0|Already unauthorized")) << dump(client, log).toStdString();
        makeStoreReady();
    }
}

// An endless HTTP redirect ends the attempt once the host's budget is spent; the service goes on.
TEST_F(UserSessionTest, EndlessRedirectEndsTheAttempt) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.probe = QJsonObject{{"status", 302}, {"location", QString("https://%1/").arg(hostA)}};
    startGateway(config);
    tavro::test::LogCapture log("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(6)) << dump(client, log).toStdString();
    EXPECT_EQ(client.states().last(), "6|Reconnecting after the error: 'Too many redirects'");
    EXPECT_GE(client.countType(6), 1);
    client.send({{"message_type", 18}});
    EXPECT_TRUE(client.waitForLastState("0|Reconnection request canceled")) << dump(client, log).toStdString();
}

// A tunnel order that cannot be built ends the attempt (the engine's delay) with the reason the user sees, leaves
// no adapter, and the session tries again.
TEST_F(UserSessionTest, MalformedTunnelOrderEndsTheAttempt) {
    makeStoreReady();
    const std::pair<QString, QString> cases[] = {
        {"not-an-address", "Invalid client_tunnel_ipv4 not-an-address: not an IPv4 address with a prefix length"},
        {"224.0.0.1/32", "Invalid client_tunnel_ipv4 224.0.0.1/32: a multicast address"},
        {QString(hostA) + "/32", QString("Invalid client_tunnel_ipv4 %1/32: the gateway's own address").arg(hostA)},
    };
    for (const auto& [address, reason] : cases) {
        SCOPED_TRACE(address.toStdString());
        testgateway::GatewayConfig config;
        config.tunnelAddressText = address;
        startGateway(config);
        tavro::test::LogCapture log("UserSession");
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(hostA));
        ASSERT_TRUE(client.waitForState(7)) << dump(client, log).toStdString();
        client.send({{"message_type", 19}, {"2fa_code", "123456"}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.states().last().startsWith("6|Reconnecting"); }, 20000))
            << dump(client, log).toStdString() << transcriptText().toStdString();
        EXPECT_EQ(client.states().last(), "6|Reconnecting after the error: '" + reason + "'");
        EXPECT_FALSE(linkExists(tunnelLink));
        client.send({{"message_type", 18}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
        m_gateway.reset();
    }
}

// The gateway orders an agent update: the attempt ends (its engine dropped) and the download runs; a download
// that fails is an error the user sees, with no reconnect; one the user gives up on is canceled.
TEST_F(UserSessionTest, AgentUpdateThatFailsOrIsCanceled) {
    makeStoreReady();
    QTemporaryDir root; // empty: the package is not found
    ASSERT_TRUE(root.isValid());
    struct Case {
        const char* name;
        QString downloadStyle;
        QString afterUpdate; // the state the update leads to, as a prefix of "state|text"
        QString disconnectText;
    };
    const std::vector<Case> cases{
        {"download fails", "", "1|Agent update failed: ", "0|Already unauthorized"},
        {"download never answers", "silent", "6|Agent is being updated, installer is downloading...",
         "0|Agent update canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.steps = QJsonArray{QJsonObject{{"expect", "version"}},
                                  QJsonObject{{"send", QJsonObject{{"type", "update"},
                                                                   {"need_update", true},
                                                                   {"download_url", "/agent/update.msi"}}}}};
        config.downloadRoot = root.path();
        config.downloadStyle = c.downloadStyle;
        startGateway(config);
        tavro::test::LogCapture log("UserSession");
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        QSignalSpy closed(&session, &UserSession::sessionClosed);
        client.send(authorize(hostA));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !events("download").empty(); }, 20000))
            << dump(client, log).toStdString() << transcriptText().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.states().last().startsWith(c.afterUpdate); }, 10000))
            << dump(client, log).toStdString();
        EXPECT_TRUE(client.states().contains("6|Agent is being updated, installer is downloading..."));
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(session.holdsEngine());
        client.send({{"message_type", 18}});
        EXPECT_TRUE(client.waitForLastState(c.disconnectText)) << dump(client, log).toStdString();
        EXPECT_EQ(events("upgrade").size(), 1U);
        m_gateway.reset();
    }
}

// Requests while an attempt runs are ignored; the disconnect texts follow the state.
TEST_F(UserSessionTest, RequestsDuringAnAttemptAndDisconnectTexts) {
    makeStoreReady();
    startGateway();
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    QSignalSpy starting(&session, &UserSession::sessionStarting);
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(7));
    client.send(authorize(hostA));
    client.send({{"message_type", 16}, {"ngfw_host", hostA}, {"dc_domain", "corp.test"}});
    QTest::qWait(300);
    EXPECT_EQ(starting.count(), 1);
    EXPECT_EQ(session.getState(), eState::Auth::Waiting2FA);
    client.send({{"message_type", 18}});
    EXPECT_TRUE(client.waitForLastState("0|Authorization canceled"));
    // Disconnected already: nothing is sent.
    const size_t mark = client.received().size();
    client.send({{"message_type", 18}});
    QTest::qWait(300);
    EXPECT_EQ(client.countType(26, mark), 0);
}

// Runs a real event loop until the condition holds or the time is up. QTest::qWaitFor hands out deferred
// deletions before the other posted events, which hides what a late event does to an object deleted later.
bool waitInEventLoop(const std::function<bool()>& condition, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start(10);
    loop.exec();
    return condition();
}

// The gateway's conversation that orders the TLS tunnel to its data server on host A.
QJsonArray tlsTunnelConversation() {
    const QJsonObject authorized{{"type", "auth_state"},          {"authorized", true},        {"permanent", false},
                                 {"hip_required", false},         {"auth_token", "tls-token"}, {"session_id", "tls-1"},
                                 {"connection_type", "agent_tls"}};
    const QJsonObject tunnel{{"type", "tunnel_tls"},
                             {"client_tunnel_ipv4", "10.9.0.2/24"},
                             {"server_port", 8443},
                             {"host", "data.tavro.test"},
                             {"dns_ipv4", "10.9.0.1"},
                             {"dns_suffix", "tavro.test"},
                             {"forward_nets", QJsonArray{"10.20.0.0/16"}}};
    return QJsonArray{
        QJsonObject{{"expect", "version"}},
        QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
        QJsonObject{{"expect", "authorize"}},
        QJsonObject{{"send", authorized}},
        QJsonObject{{"expect", "tunnel_tls"}, {"keys", QJsonObject{{"certificate", "string"}}}},
        QJsonObject{{"send", tunnel}},
    };
}

// A disconnect with the TLS tunnel up: the tunnel the session lets go of reports its own end, which is no
// failure of the attempt; the gateway is told that the session ends, and no adapter stays.
TEST_F(UserSessionTest, DisconnectWithTlsTunnelUpTellsTheGateway) {
    const QString tool = qEnvironmentVariable("TAVRO_BINARY_DIR") + "/tools/tls-gateway/tavro-tls-gateway";
    if (!QFileInfo(tool).isExecutable()) {
        GTEST_SKIP() << "no data server at " << tool.toStdString();
    }
    makeStoreReady();
    // The data server, in this test's namespace beside the agent: its own interface on another network.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString();
    ASSERT_EQ(tavro::test::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                               "-subj /CN=data.tavro.test -addext subjectAltName=DNS:data.tavro.test -keyout " +
                               path + "/data.key -out " + path + "/data.pem 2>/dev/null"),
              0);
    QProcess dataServer;
    dataServer.start(tool,
                     {"--listen", QString::fromLatin1(hostA) + ":8443", "--cert", dir.filePath("data.pem"), "--key",
                      dir.filePath("data.key"), "--tun", QString::fromStdString(tavro::test::uniqueName("tvsd")),
                      "--tun-address", "10.66.0.1/24", "--record", dir.filePath("record.json")});
    ASSERT_TRUE(dataServer.waitForReadyRead(10000)) << dataServer.readAllStandardError().toStdString();
    testgateway::GatewayConfig config;
    config.steps = tlsTunnelConversation();
    startGateway(config);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(5)) << transcriptText().toStdString()
                                        << dataServer.readAllStandardError().toStdString();
    ASSERT_TRUE(linkExists(tunnelLink));

    client.send({{"message_type", 18}});
    // The service's own event loop: the tunnel's report and the engine's deferred deletion come in the order they
    // were posted.
    // The control WebSocket's close comes after anything the agent sent on it.
    EXPECT_TRUE(waitInEventLoop([&] { return !events("close").empty(); }, 20000)) << transcriptText().toStdString();
    EXPECT_EQ(events("unauthorize").size(), 1u) << transcriptText().toStdString();
    EXPECT_TRUE(client.waitForLastState("0|Disconnected"));
    EXPECT_FALSE(linkExists(tunnelLink));
    dataServer.terminate();
    EXPECT_TRUE(dataServer.waitForFinished(10000));
}

// A disconnect while the ordered TLS tunnel is still being built: its report of its own end is no failure either;
// the gateway is told that the session ends, and no adapter stays.
TEST_F(UserSessionTest, DisconnectDuringTlsTunnelTellsTheGateway) {
    makeStoreReady();
    // A data server that takes the connection and never answers the TLS handshake.
    QTcpServer dataServer;
    ASSERT_TRUE(dataServer.listen(QHostAddress(QString::fromLatin1(hostA)), 8443));
    testgateway::GatewayConfig config;
    config.steps = tlsTunnelConversation();
    startGateway(config);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(4)) << transcriptText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dataServer.hasPendingConnections(); }, 10000));
    ASSERT_TRUE(linkExists(tunnelLink));

    client.send({{"message_type", 18}});
    EXPECT_TRUE(waitInEventLoop([&] { return !events("close").empty(); }, 20000)) << transcriptText().toStdString();
    EXPECT_EQ(events("unauthorize").size(), 1u) << transcriptText().toStdString();
    EXPECT_TRUE(client.waitForLastState("0|Authorization canceled"));
    EXPECT_FALSE(linkExists(tunnelLink));
    EXPECT_EQ(session.getState(), eState::Auth::Disconnected);
}

} // namespace
} // namespace sessiontest
