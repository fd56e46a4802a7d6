#include "Sessions/UserSession.h"
#include "Ipc/TLocalSocket.h"
#include "LogBudget.h"
#include "LogCapture.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "PeakMemory.h"
#include "ProbeAnswer.h"
#include "Scripts.h"
#include "SessionFixture.h"
#include "StringHelper.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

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

// A redirect target as long as the probe's head allows is cut, at the gateway-text bound, in every log line that shows
// it and in the server the client is shown. Its query survives into the probe and the WebSocket URLs, so every
// line of the way shows it.
TEST_F(UserSessionTest, ALongRedirectTargetIsCutInEveryLineAndInTheServerShown) {
    makeStoreReady();
    const QString marker = "qqqqqqqq";
    // The head's other bytes (status line, length, connection, blank line) take less than 200.
    const QString location = QString("https://%1/connect?").arg(hostA) + QString(ProbeAnswer::maxHeadBytes - 200, 'q');
    testgateway::GatewayConfig config;
    config.probe = QJsonObject{{"status", 302}, {"location", location}};
    startGateway(config);
    tavro::test::LogCapture engineLog("NGFWAuthorization");
    tavro::test::LogCapture sessionLog("UserSession");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForType(6)) << dump(client, sessionLog).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engineLog.mentions("Creating websocket with url"); }, 20000))
        << dump(client, engineLog).toStdString();
    client.send({{"message_type", 18}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));

    // Each line may add its own words to the cut text.
    constexpr size_t ownWords = 64;
    std::set<std::string> linesWithTheTarget;
    for (const auto* log : {&engineLog, &sessionLog}) {
        for (const auto& line : log->texts()) {
            if (line.find(marker.toStdString()) == std::string::npos) {
                continue;
            }
            EXPECT_LE(line.size(), StringHelper::maxGatewayText + ownWords) << line.substr(0, 100);
            linesWithTheTarget.insert(line.substr(0, line.find_first_of("'/:")));
        }
    }
    for (const char* line : {"Sending https request to ", "Sending a redirect request to the host",
                             "Creating websocket with url ", "Redirection to the host was received"}) {
        EXPECT_TRUE(linesWithTheTarget.contains(line)) << line;
    }
    for (const auto& message : client.received()) {
        if (message.value("message_type").toInt() == 6) {
            const std::string server = message.value("message").toString().toStdString();
            EXPECT_LE(server.size(), StringHelper::maxGatewayText);
            EXPECT_TRUE(server.starts_with(QString("https://%1/connect?qqqq").arg(hostA).toStdString())) << server;
        }
    }
}

// The whole length that a line's cut mark tells, or 0 for a line without one.
std::size_t cutTotal(const std::string& line) {
    const std::string opening = "[cut, ";
    const auto at = line.rfind(opening);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + opening.size()));
}

// A host, a login and a domain of 40,000 quotes from the client (each stored six bytes long by the event log), and
// a gateway's certificate whose names hold as many: each line that shows one shows about a kibibyte of it and
// tells how long it was, the messages to and from the gateway shown at debug included.
TEST_F(UserSessionTest, EveryLineShowsAboutAKibibyteOfAnOutsideText) {
    makeStoreReady();
    const QString quotes(40000, u'"');
    QStringList quotedNames;
    for (int i = 0; i < 200; ++i) {
        quotedNames << QString(200, u'"');
    }
    tavro::test::LogCapture sessionLog("UserSession");
    tavro::test::LogCapture engineLog("NGFWAuthorization");
    tavro::test::LogCapture resolverLog("SrvResolverHelper");
    tavro::test::LogCapture hostsLog("AttemptHosts");
    const struct {
        const char* name;
        QJsonObject request;
        QString tls; // the gateway's certificate; none: no gateway
        std::vector<std::pair<const tavro::test::LogCapture*, std::string>> lines;
    } cases[] = {
        {"host",
         {{"message_type", 15}, {"ngfw_host", quotes}, {"login", "alice"}, {"password", "secret-password"}},
         {},
         {{&sessionLog, "User authorization request: ngfwHost="}, {&resolverLog, "getHostsListFromDnsSrvHost host: "}}},
        {"login",
         {{"message_type", 15}, {"ngfw_host", hostA}, {"login", quotes}, {"password", "secret-password"}},
         {},
         {{&sessionLog, "User authorization request: ngfwHost="},
          {&engineLog, "Starting password authorization with login '"}}},
        {"domain",
         {{"message_type", 16}, {"ngfw_host", hostA}, {"dc_domain", quotes}},
         {},
         {{&sessionLog, "onSsoAuthRequest ngfwHost: "}, {&engineLog, "Starting SSO authorization with domain '"}}},
        {"certificate", authorize(hostA), "expired", {{&engineLog, "Certificate:"}}},
    };
    // What a line adds to the text it shows, at most.
    constexpr std::size_t ownWords = 128;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.tls.isEmpty()) {
            testgateway::GatewayConfig config;
            config.tls = c.tls;
            config.certificateNames = quotedNames;
            startGateway(config);
        }
        std::map<const tavro::test::LogCapture*, std::size_t> before;
        for (const auto& [log, start] : c.lines) {
            before[log] = log->lines().size();
        }
        // The first line of this request that begins so, or none.
        const auto lineOf = [&](const tavro::test::LogCapture* log, const std::string& start) {
            const auto lines = log->texts();
            const auto found = std::find_if(lines.begin() + static_cast<long>(before[log]), lines.end(),
                                            [&](const std::string& text) { return text.starts_with(start); });
            return found == lines.end() ? std::optional<std::string>() : std::optional<std::string>(*found);
        };
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(c.request);
        for (const auto& [log, start] : c.lines) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return lineOf(log, start).has_value(); }, 20000))
                << start << "\n"
                << dump(client, *log).left(4000).toStdString();
            const std::string line = *lineOf(log, start);
            EXPECT_LE(line.size(), StringHelper::maxGatewayText + ownWords) << line.substr(0, 200);
            // A certificate's text reaches the engine cut already (at 16 KiB): the mark tells what came.
            EXPECT_GT(cutTotal(line), StringHelper::maxGatewayText) << line.substr(0, 200);
        }
        client.send({{"message_type", 18}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
    }
    for (const auto* log : {&sessionLog, &engineLog, &resolverLog, &hostsLog}) {
        for (const auto& line : log->texts()) {
            EXPECT_LE(line.size(), StringHelper::maxGatewayText + ownWords) << line.substr(0, 200);
        }
    }
}

// The update's download path is the gateway's text too: a path that cannot be downloaded is cut in the failure
// the client is shown and in the log.
TEST_F(UserSessionTest, ALongDownloadPathIsCutInTheFailureShown) {
    makeStoreReady();
    const QString path = "/agent/" + QString(64 * 1024, 'u') + "\x01.msi";
    testgateway::GatewayConfig config;
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", true}, {"download_url", path}}}}};
    startGateway(config);
    tavro::test::LogCapture sessionLog("UserSession");
    tavro::test::LogCapture updateLog("UpdateManager");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(1)) << dump(client, sessionLog).toStdString();
    const QString failure = client.states().last();
    EXPECT_TRUE(failure.startsWith("1|Agent update failed: Invalid URL for downloading update: "))
        << failure.left(200).toStdString();
    EXPECT_LE(failure.toUtf8().size(), StringHelper::maxGatewayText + 100);
    for (const auto* log : {&sessionLog, &updateLog}) {
        for (const auto& line : log->texts()) {
            EXPECT_LE(line.size(), StringHelper::maxGatewayText + 100) << line.substr(0, 100);
        }
    }
}

// A gateway that authorizes with a 200 KB session id and a 5 MB welcome URL: no log line shows more than the cap
// of either; the URL, which cutting would turn into another page, is not passed on (one warn line), so that no line
// to the tray passes the bound at which the tray drops its connection; the session stays connected.
TEST_F(UserSessionTest, ALongSessionIdAndWelcomeUrlReachNeitherTheLogNorTheTrayWhole) {
    makeStoreReady();
    const QString sessionId(200 * 1024, 's');
    const QString welcomeUrl = "https://portal.test/welcome?" + QString(5 * 1000 * 1000, 'w');
    testgateway::GatewayConfig config;
    config.steps = gatewaytest::scripts::opening();
    config.steps.append(gatewaytest::scripts::send(
        gatewaytest::scripts::authorized("agent_eth", {{"session_id", sessionId}, {"welcome_url", welcomeUrl}})));
    startGateway(config);
    tavro::test::LogCapture engineLog("NGFWAuthorization");
    tavro::test::LogCapture sessionLog("UserSession");
    tavro::test::LogCapture connectionLog("ClientConnection");
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(5)) << dump(client, engineLog).toStdString();
    // Whatever else would come comes with the next turns.
    QTest::qWait(300);
    EXPECT_EQ(session.getState(), eState::Auth::Connected);
    EXPECT_TRUE(client.states().last().startsWith("5|")) << dump(client, sessionLog).toStdString();

    for (const auto& message : client.received()) {
        const qsizetype line = QJsonDocument(message).toJson(QJsonDocument::Compact).size() + 1;
        EXPECT_LE(line, TLocalSocket::maxLineLength) << message.value("message_type").toInt();
        EXPECT_NE(message.value("subject").toString(), "welcome_url");
    }
    // A line that shows a whole message cuts it at 4096 bytes; any other that shows a text cuts the text at the cap.
    constexpr size_t ownWords = 200;
    int warnings = 0;
    for (const auto* log : {&engineLog, &sessionLog, &connectionLog}) {
        for (const auto& line : log->lines()) {
            EXPECT_LE(line.text.size(), 4096 + ownWords) << line.text.substr(0, 100);
            if (line.text.find("ssssssssssssssss") != std::string::npos && line.text.find('{') == std::string::npos) {
                EXPECT_LE(line.text.size(), StringHelper::maxGatewayText + ownWords) << line.text.substr(0, 100);
            }
            warnings += line.level == spdlog::level::warn && line.text.starts_with("The welcome URL of ");
        }
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(engineLog.contains(spdlog::level::info,
                                   "Session: \"" + StringHelper::bounded(sessionId.toStdString()) + "\" authorized"));
    client.send({{"message_type", 18}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
}

// Welcome URLs of ordinary lengths (a signed token in the query is common) reach the tray whole, up to the bound;
// one byte more is not passed on.
TEST_F(UserSessionTest, WelcomeUrlsUpToTheBoundReachTheTrayWhole) {
    makeStoreReady();
    const QString head = "https://portal.test/welcome?token=";
    for (const qsizetype size : {qsizetype{1100}, qsizetype{2000}, qsizetype(NGFWAuthorization::maxWelcomeUrlBytes),
                                 qsizetype(NGFWAuthorization::maxWelcomeUrlBytes) + 1}) {
        SCOPED_TRACE(size);
        const QString url = head + QString(size - head.size(), 'c');
        testgateway::GatewayConfig config;
        config.steps = gatewaytest::scripts::opening();
        config.steps.append(
            gatewaytest::scripts::send(gatewaytest::scripts::authorized("agent_eth", {{"welcome_url", url}})));
        startGateway(config);
        tavro::test::LogCapture sessionLog("UserSession");
        ClientPair client;
        UserSession session(client.connection(), nullptr, sessionTimings());
        client.send(authorize(hostA));
        ASSERT_TRUE(client.waitForState(5)) << dump(client, sessionLog).toStdString();
        const auto shown = [&] {
            QStringList urls;
            for (const auto& message : client.received()) {
                if (message.value("subject").toString() == "welcome_url") {
                    urls << message.value("value").toString();
                }
            }
            return urls;
        };
        if (size <= qsizetype(NGFWAuthorization::maxWelcomeUrlBytes)) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !shown().isEmpty(); }, 5000));
            EXPECT_EQ(shown(), QStringList{url});
        } else {
            // Whatever else would come comes with the next turns.
            QTest::qWait(300);
            EXPECT_EQ(shown(), QStringList());
        }
        client.send({{"message_type", 18}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
    }
}

// A gateway that asks for posture reports and never reads what the agent sends (its unsolicited pongs keep the
// ping supervision content) costs the service a bounded amount of memory: once the reports waiting for it pass the
// bound, the connection is ended with one warn line, as a lost one, and the session connects again.
TEST_F(UserSessionTest, AGatewayThatNeverReadsCostsTheServiceABoundedBacklog) {
    makeStoreReady();
    // A report carries each registry value the request names, as often as it names it: a request of a few KB
    // asks for a report of about 3 MB. A request comes every 1.5 s, and a later one cancels a collection still
    // running, so that reports go out as fast as the agent makes them.
    const QString key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\GatewayBacklog";
    platform::openRegistryPath(key)->setValue("Setting", QString(64 * 1024, 'v'));
    QJsonArray paths;
    for (int i = 0; i < 48; ++i) {
        paths.append(key + "\\Setting");
    }
    const QJsonObject request{{"type", "ztna"}, {"test_list", QJsonArray{"registry"}}, {"reg_key_list", paths}};
    testgateway::GatewayConfig config;
    config.steps = gatewaytest::scripts::untilAuthorized("agent_eth");
    config.steps.append(QJsonObject{{"stop_reading", QJsonObject{{"pong_ms", 300}}}});
    config.steps.append(
        QJsonObject{{"send_repeated", QJsonObject{{"message", request}, {"times", 200}, {"interval_ms", 1500}}}});
    startGateway(config);
    // The reports' debug lines would be held by the capture: only what is logged at info and above.
    tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::info);
    ClientPair client;
    UserSession session(client.connection(), nullptr, sessionTimings());
    client.send(authorize(hostA));
    ASSERT_TRUE(client.waitForState(5)) << dump(client, log).toStdString();
    const size_t connected = client.received().size();

    // The attempt ends as a lost connection, and the session connects again.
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
    const auto reconnected = [&] {
        const size_t from = reconnecting();
        return from != 0 && client.countType(26, from) > 0 && client.states().last().startsWith("5|");
    };
    // What is resident, sampled until then (two minutes at most: a backlog without a bound grows by 3 MB a
    // report all that time), freed memory (the sanitizer's quarantine too) given back first, so that only what is
    // held counts.
    tavro::test::releaseFreedMemory();
    const long before = tavro::test::residentKiB();
    long most = before;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000 && !reconnected()) {
        QTest::qWait(250);
        tavro::test::releaseFreedMemory();
        most = std::max(most, tavro::test::residentKiB());
    }
    const long grownMiB = (most - before) / 1024;
    // The backlog's bound and one report's copies on the way.
    EXPECT_LT(grownMiB, 48) << "resident before: " << before / 1024 << " MiB";

    int warnings = 0;
    for (const auto& line : log.lines()) {
        warnings +=
            line.level == spdlog::level::warn && line.text.starts_with("NGFW does not read what is sent to it: ");
    }
    EXPECT_EQ(warnings, 1) << dump(client, log).toStdString();
    EXPECT_NE(reconnecting(), 0U) << dump(client, log).toStdString();
    EXPECT_TRUE(reconnected()) << dump(client, log).toStdString();
    EXPECT_GE(events("upgrade").size(), 2U);
    client.send({{"message_type", 18}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::Auth::Disconnected; }, 5000));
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

// A client that asks for attempts in a loop: one begins at most once an interval, whichever session asks; requests
// in between change the waiting one (the last one wins, a disconnect drops it), and a waiting attempt dies with its
// client. The client still sees Connecting at once.
TEST(UserSessionPace, AttemptsBeginAtMostOnceAnIntervalAndRequestsInBetweenCoalesce) {
    GatewayTimings timings = sessionTimings();
    timings.attemptInterval = std::chrono::milliseconds(600);
    // Nothing listens there: each attempt fails at once.
    const auto login = [](const char* who) {
        return QJsonObject{{"message_type", 15}, {"ngfw_host", "127.0.0.1:9"}, {"login", who}, {"password", "p"}};
    };
    const QJsonObject logout{{"message_type", 18}};
    tavro::test::LogCapture log("NGFWAuthorization");
    const auto begun = [&](const std::string& who) {
        int count = 0;
        for (const auto& line : log.texts()) {
            count += line.find("Starting password authorization with login '" + who + "'") != std::string::npos;
        }
        return count;
    };
    // An attempt of an earlier test may have begun just now.
    QTest::qWait(static_cast<int>(timings.attemptInterval.count()));

    auto client = std::make_unique<ClientPair>();
    auto session = std::make_unique<UserSession>(client->connection(), nullptr, timings);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> startedAt;
    QObject::connect(session.get(), &UserSession::sessionStarting, [&] { startedAt.push_back(clock.elapsed()); });
    const auto nextStart = [&] {
        const size_t before = startedAt.size();
        return QTest::qWaitFor([&] { return startedAt.size() > before; }, 5000);
    };
    const auto idle = [&] { QTest::qWait(static_cast<int>(2 * timings.attemptInterval.count())); };

    client->send(login("first"));
    ASSERT_TRUE(nextStart());
    EXPECT_EQ(begun("first"), 1);

    // Logins and logouts in a loop, then two logins: the last one begins, an interval after the first.
    for (int i = 0; i < 50; ++i) {
        client->send(login("loop"));
        client->send(logout);
    }
    client->send(login("second"));
    client->send(login("third"));
    ASSERT_TRUE(nextStart());
    client->send(logout);
    idle();
    EXPECT_EQ(begun("loop"), 0);
    EXPECT_EQ(begun("second"), 0);
    EXPECT_EQ(begun("third"), 1);
    EXPECT_TRUE(client->states().contains("2|Connecting"));

    // A logout drops the waiting login.
    client->send(login("before"));
    ASSERT_TRUE(nextStart());
    client->send(logout);
    client->send(login("dropped"));
    client->send(logout);
    idle();
    EXPECT_EQ(begun("dropped"), 0);
    EXPECT_EQ(session->getState(), eState::Auth::Disconnected);

    // A login that waits when its client goes never begins, not for the next client either.
    client->send(login("before"));
    ASSERT_TRUE(nextStart());
    client->send(logout);
    client->send(login("orphan"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->states().endsWith("2|Connecting"); }, 5000));
    Q_EMIT client->connection().disconnected(); // as when its socket reports the end
    idle();
    EXPECT_EQ(begun("orphan"), 0);

    for (size_t i = 1; i < startedAt.size(); ++i) {
        EXPECT_GE(startedAt[i] - startedAt[i - 1], timings.attemptInterval.count() - 20) << "attempt " << i;
    }
}

} // namespace
} // namespace sessiontest

namespace sessiontest {
namespace {

// What reached the program's sink (not a unit's capture, which sees what the budget holds back too): the lines
// holding `fragment` written to standard error while `run` runs.
int linesWritten(const std::string& fragment, const std::function<void()>& run) {
    QTemporaryFile captured;
    if (!captured.open()) {
        return -1;
    }
    std::fflush(stderr);
    const int savedStderr = ::dup(2);
    ::dup2(captured.handle(), 2);
    tavro_logger::setLogToStdErr(true);
    run();
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    QFile file(captured.fileName());
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    return static_cast<int>(QString::fromUtf8(file.readAll()).count(QString::fromStdString(fragment)));
}

} // namespace

// A client names the gateway host itself: what the attempts' gateways make the log say is drawn from the client's
// account, so that naming a new host each time brings no new budget.
TEST(UserSessionLogBudget, TheGatewaysOfAnAccountsAttemptsDrawFromTheAccountsBudget) {
    // The budget's clock stands still: nothing comes back while the loop runs.
    const auto frozen = LogBudget::Clock::now();
    LogBudget::Figures figures;
    figures.loggerBurst = 32;
    LogBudget::shared().reset(figures, [frozen] { return frozen; });
    struct RealClock {
        ~RealClock() { LogBudget::shared().reset(LogBudget::Figures{}); }
    } realClock;
    tavro::test::LogCapture log("NGFWAuthorization", spdlog::level::debug);
    const std::string gatewaysLine = "Websocket error";
    const auto gatewaysLines = [&] {
        const auto texts = log.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& text) { return text.find(gatewaysLine) != std::string::npos; });
    };
    constexpr int attempts = 40;

    int ended = 0;
    const int written = linesWritten(gatewaysLine, [&] {
        auto client = std::make_unique<ClientPair>();
        auto session = std::make_unique<UserSession>(client->connection(), nullptr, sessionTimings());
        for (int i = 1; i <= attempts; ++i) {
            // Nothing listens at any of them: the gateway's side of each attempt fails at once.
            const QString host = QStringLiteral("127.0.0.%1:9").arg(i);
            client->send(QJsonObject{{"message_type", 15}, {"ngfw_host", host}, {"login", "u"}, {"password", "p"}});
            ended += QTest::qWaitFor([&] { return gatewaysLines() >= i; }, 5000) ? 1 : 0;
            client->send(QJsonObject{{"message_type", 18}});
        }
        session.reset();
        client.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    EXPECT_EQ(ended, attempts);
    // Each attempt's gateway said it once, but past the account's burst the log got none of them.
    EXPECT_LE(written, figures.loggerBurst / 2);
}

// A second-factor code that nothing waits for is a faulty request of the client: a loop of them costs the log the
// account's burst of faulty requests and a count, as any other faulty request, not a burst of the session's lines.
TEST(UserSessionLogBudget, CodesNothingWaitsForAreTheAccountsFaultyRequests) {
    const auto frozen = LogBudget::Clock::now();
    LogBudget::shared().reset(LogBudget::Figures{}, [frozen] { return frozen; });
    struct RealClock {
        ~RealClock() { LogBudget::shared().reset(LogBudget::Figures{}); }
    } realClock;
    const std::string refusal = "Service not in require2FA mode";
    tavro::test::LogCapture log("UserSession", spdlog::level::info);
    constexpr int codes = 400;

    const int written = linesWritten(refusal, [&] {
        auto client = std::make_unique<ClientPair>();
        auto session = std::make_unique<UserSession>(client->connection(), nullptr, sessionTimings());
        for (int i = 0; i < codes; ++i) {
            client->send({{"message_type", 19}, {"2fa_code", "123456"}});
        }
        // Requests are handled in order: the answer to the configuration request behind them comes after them.
        client->send({{"message_type", 9}});
        EXPECT_TRUE(client->waitForType(13, 30000));
        EXPECT_EQ(session->getState(), eState::Auth::Disconnected);
        session.reset();
        client.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    EXPECT_EQ(written, ClientConnection::loggedFaultsPerClient);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "The client has sent " +
                                                      std::to_string(ClientConnection::loggedFaultsPerClient) +
                                                      " faulty requests: further ones are counted, not logged one "
                                                      "by one"));
    // What was held back is counted, not lost.
    LogBudget::shared().flush();
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, std::to_string(codes - ClientConnection::loggedFaultsPerClient) +
                                              " further faulty requests of the client were not logged one by one"));
}

} // namespace sessiontest
