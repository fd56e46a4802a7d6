/*
 * Drives a SessionDouble agent against a scripted TestGateway, then checks the result from two
 * sides: the session's recorded lines (waitFor, count, first, dump) and the gateway's transcript
 * of events by kind ("peer", "request", "client_hello", "tls", "close", "probe_sent" and others).
 * Each test makes the store ready and configures the gateway with closed ports, addresses, probe
 * answers, scripted steps, a TLS mode or a stall. It then starts the gateway and a password or
 * device authorization, and waits for a marker line before inspecting anything. Table-driven tests
 * call startGateway again for each case. The two helpers rebuild, from the transcript, which
 * connection was upgraded to the WebSocket and which ALPN list it offered.
 */
#include "BaseArgs.h"
#include "GatewayFixture.h"
#include "LogCapture.h"
#include "PeakMemory.h"
#include "Scripts.h"

#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>
#include <map>

namespace gatewaytest {
namespace {

// conn id -> local address and port of the connections that were upgraded to the WebSocket.
std::map<int, QString> upgradedConnections(testgateway::TestGateway& gateway) {
    // Maps each connection id to the local address from its "peer" event; a later peer event for
    // the same id overwrites an earlier one.
    std::map<int, QString> local;
    for (const auto& peer : gateway.events("peer")) {
        local[peer.value("conn").toInt()] = peer.value("local").toString();
    }
    std::map<int, QString> result;
    for (const auto& request : gateway.events("request")) {
        // Matches the raw request head case-insensitively, so only requests that carry the upgrade
        // header count.
        if (request.value("head").toString().contains("Upgrade: websocket", Qt::CaseInsensitive)) {
            const int conn = request.value("conn").toInt();
            // Builds "address:port", for example hostA plus ":443", with the port taken from the
            // request event. A connection with no peer event gets an empty address from
            // operator[], giving just ":443".
            result[conn] = local[conn] + ":" + QString::number(request.value("port").toInt());
        }
    }
    // Keyed by connection id, so begin() in the tests is the upgraded connection with the lowest
    // id.
    return result;
}

// Returns the ALPN list of the first client_hello for that connection, or an empty array when
// there is none; isEmpty() therefore also holds for a connection with no hello recorded.
QJsonArray offeredAlpn(testgateway::TestGateway& gateway, int conn) {
    for (const auto& hello : gateway.events("client_hello")) {
        if (hello.value("conn").toInt() == conn) {
            return hello.value("alpn_offered").toArray();
        }
    }
    return {};
}

// With hostA:443 closed, the agent falls back to port 14765 on the same host, reports that move
// once as a same-host redirect, and offers no ALPN there.
TEST_F(GatewayTest, MainPortOffersMqttAndTheOldPortNothing) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.closedPorts = {QString(hostA) + ":443"};
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump();
    EXPECT_EQ(session.count("redirect|same"), 1);
    const auto upgraded = upgradedConnections(gateway());
    ASSERT_EQ(upgraded.size(), 1U);
    EXPECT_EQ(upgraded.begin()->second, QString(hostA) + ":14765");
    // The fallback port's hello carries no ALPN list.
    EXPECT_TRUE(offeredAlpn(gateway(), upgraded.begin()->first).isEmpty());
}

// With the default config, the only upgraded connection is on port 443; its hello offers exactly
// ["mqtt"], and the gateway's own tls event confirms mqtt was chosen on that connection.
TEST_F(GatewayTest, MainPortNegotiatesMqtt) {
    makeStoreReady();
    startGateway();
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump();
    const auto upgraded = upgradedConnections(gateway());
    ASSERT_EQ(upgraded.size(), 1U);
    EXPECT_EQ(upgraded.begin()->second, QString(hostA) + ":443");
    EXPECT_EQ(offeredAlpn(gateway(), upgraded.begin()->first), QJsonArray{"mqtt"});
    bool negotiated = false;
    // OR-accumulates over every tls event, so one matching event for the upgraded connection is
    // enough.
    for (const auto& tls : gateway().events("tls")) {
        negotiated |= tls.value("conn").toInt() == upgraded.begin()->first && tls.value("alpn").toString() == "mqtt";
    }
    EXPECT_TRUE(negotiated);
    // The agent pings right after the open, then says its version.
    EXPECT_FALSE(gateway().events("ping").empty());
    // An empty prefix match on "failed|" means no failure line of any kind.
    EXPECT_EQ(session.count("failed|"), 0);
}

// Both ports of hostA refuse; the outcome depends on how many hosts are listed and on the
// authorization kind.
TEST_F(GatewayTest, BothPortsRefused) {
    makeStoreReady();
    struct Case {
        const char* name;
        int kind;
        std::vector<std::string> hosts;
        QString expected;
    };
    // A single host ends with the refusal; a password attempt with a second host moves on; the
    // device kind fails even with a second host.
    const std::vector<Case> cases = {
        {"one host", NGFWAuthorization::Password, {hostA}, "failed|Socket error: Connection refused|1000|false"},
        {"two hosts move on", NGFWAuthorization::Password, {hostA, hostB}, "redirect|next"},
        {"device kind with two hosts fails",
         NGFWAuthorization::DeviceVpn,
         {hostA, hostB},
         "failed|Socket error: Connection refused|1000|false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        // hostB must listen as well, so the password case has somewhere to move to.
        config.addresses = {hostA, hostB};
        config.closedPorts = {QString(hostA) + ":443", QString(hostA) + ":14765"};
        startGateway(config);
        SessionDouble session(c.hosts);
        if (c.kind == NGFWAuthorization::Password) {
            session.engine().initPasswordAuthorization("alice", "secret");
        } else {
            session.engine().initDeviceVpnAuthorization();
        }
        session.start();
        // For the move-on case the awaited line is "redirect|next" rather than a failure.
        ASSERT_TRUE(session.waitFor(c.expected)) << session.dump();
        // In every case the other port on the same host is tried exactly once before the host
        // counts as refused.
        EXPECT_EQ(session.count("redirect|same"), 1);
        // Only the password attempt with two hosts continues; since hostA never upgrades, the
        // single upgraded connection must be hostB:443.
        if (c.hosts.size() > 1 && c.kind == NGFWAuthorization::Password) {
            ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump();
            EXPECT_EQ(upgradedConnections(gateway()).begin()->second, QString(hostB) + ":443");
        } else {
            // The failing cases must not try the next host.
            EXPECT_EQ(session.count("redirect|next"), 0);
        }
    }
}

// The probe to hostA answers 302 with a Location; the agent follows it, and the WebSocket is then
// expected on hostB:443.
TEST_F(GatewayTest, RedirectedProbeMovesToTheTarget) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.addresses = {hostA, hostB};
    // by_address scripts the probe answer per listening address, so only hostA redirects and hostB
    // answers its probe normally.
    config.probe = QJsonObject{
        {"by_address", QJsonObject{{hostA, QJsonObject{{"status", 302}, {"location", "https://10.77.0.2/connect"}}}}}};
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump();
    // The redirect line carries the full target URL and appears once.
    EXPECT_EQ(session.count("redirect|https://10.77.0.2/connect"), 1) << session.dump();
    const auto upgraded = upgradedConnections(gateway());
    ASSERT_EQ(upgraded.size(), 1U);
    EXPECT_EQ(upgraded.begin()->second, QString(hostB) + ":443");
}

// A 302 without a Location, a 404, and a 200 delayed by 1500 ms are each not a usable redirect.
// The agent stays on the first host, even with a second one listed, and still completes the data
// plane.
TEST_F(GatewayTest, ProbeAnswersOtherThanARedirectOpenTheSocketOnTheSameHost) {
    makeStoreReady();
    const std::vector<QJsonObject> probes = {QJsonObject{{"status", 302}}, QJsonObject{{"status", 404}},
                                             QJsonObject{{"status", 200}, {"delay_ms", 1500}}};
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.value("status").toInt());
        testgateway::GatewayConfig config;
        config.probe = probe;
        // Runs the scripted conversation up to authorization with the given argument, so
        // dataPlaneCompleted can arrive.
        config.steps = scripts::untilAuthorized("agent_eth");
        startGateway(config);
        SessionDouble session({hostA, hostB});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump();
        // The "redirect" prefix covers same-host, next-host and target redirects alike; none may
        // appear.
        EXPECT_EQ(session.count("redirect"), 0);
    }
}

// Of the probe's answer only the head is read, and that within its bounds: a redirect whose body runs to hundreds of
// MB, a body without a length as long, and a head of a million header lines, each streamed as fast as the agent
// takes it, cost the agent a few MB, and the attempt goes on as the head says: to the redirect target, else to the
// WebSocket on the same host. A head at the line bound still redirects.
TEST_F(GatewayTest, ProbeAnswerCostsOnlyItsBoundedHead) {
    makeStoreReady();
    // qint64 keeps the products in 64 bits; for example, 400 * MiB is 419,430,400 bytes.
    constexpr qint64 MiB = 1024 * 1024;
    const QString target = "https://10.77.0.2/connect";
    struct Case {
        const char* name;
        QJsonObject probe;
        // Whether the agent must follow the Location to hostB; otherwise the WebSocket stays on
        // hostA.
        bool redirected;
        bool refused; // the head broke a bound
    };
    // The million-line head breaks the line bound, so its Location is ignored and the attempt
    // stays on hostA; the 97-line head sits at the bound and redirects.
    const std::vector<Case> cases = {
        {"a redirect with a body of 400 MB",
         {{"status", 302}, {"location", target}, {"body_bytes", 400 * MiB}},
         true,
         false},
        {"a body of 600 MB without a length",
         {{"status", 200}, {"body_bytes", 600 * MiB}, {"length", false}},
         false,
         false},
        {"a redirect after a million header lines",
         {{"status", 302}, {"location", target}, {"header_lines", 1000000}},
         false,
         true},
        // With Location, Content-Length and Connection: the bound of 100 lines exactly.
        {"a redirect with 97 more header lines",
         {{"status", 302}, {"location", target}, {"header_lines", 97}},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.addresses = {hostA, hostB};
        // Only hostA gets the scripted answer; hostB answers normally after a redirect.
        config.probe = QJsonObject{{"by_address", QJsonObject{{hostA, c.probe}}}};
        config.steps = scripts::untilAuthorized("agent_eth");
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        // Resets the process peak first, so the peak read afterwards reflects only this attempt.
        // KiB/1024 truncates, so a growth of 20,991 KiB counts as 20 MiB.
        ASSERT_TRUE(tavro::test::resetPeakRss());
        const long before = tavro::test::peakRssKiB();
        session.start();
        // The result is kept rather than asserted at once, so the memory bound is still checked
        // when the attempt fails to finish within 20 s.
        const bool wentOn = session.waitFor("dataPlaneCompleted", 20000);
        const long grownMiB = (tavro::test::peakRssKiB() - before) / 1024;
        // 20 MiB against bodies of 400 to 600 MB shows the body is never buffered.
        EXPECT_LE(grownMiB, 20);
        ASSERT_TRUE(wentOn) << session.dump();
        EXPECT_EQ(session.count("redirect|" + target), c.redirected ? 1 : 0) << session.dump();
        EXPECT_EQ(session.count("failed|"), 0) << session.dump();
        const auto upgraded = upgradedConnections(gateway());
        ASSERT_EQ(upgraded.size(), 1U);
        // Redirected cases must upgrade on hostB, the others on hostA.
        EXPECT_EQ(upgraded.begin()->second, QString(c.redirected ? hostB : hostA) + ":443");
        // A refused head is detected only through the agent's log text in the dump.
        const bool refusalLogged =
            session.dump().find("The answer to the redirect request was refused: ") != std::string::npos;
        EXPECT_EQ(refusalLogged, c.refused) << session.dump();
        // The agent hung up before the end of a long answer, whose rest the gateway never wrote.
        const bool longAnswer = c.refused || c.probe.value("body_bytes").toInteger() > 0;
        bool cut = false;
        // cut is true if any probe_sent event reports an incomplete write.
        for (const auto& sent : events("probe_sent")) {
            cut |= !sent.value("complete").toBool();
        }
        EXPECT_EQ(cut, longAnswer);
    }
}

// After the tunnel is up and a 200 ms delay, the gateway ends the conversation in one of seven
// ways. Only a normal 1000 close is reported as an orderly unauthorization carrying its reason;
// every other ending is an unsanctioned disconnect.
TEST_F(GatewayTest, GatewayEndsTheConversation) {
    makeStoreReady();
    struct Case {
        const char* name;
        QJsonObject step;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"normal close", QJsonObject{{"close", QJsonObject{{"code", 1000}, {"reason", "bye"}}}},
         "failed|Unauthorized successfully: bye|2000|false"},
        {"going away", QJsonObject{{"close", QJsonObject{{"code", 1001}, {"reason", "later"}}}},
         "failed|Unsanctioned disconnect|1000|false"},
        {"reset", QJsonObject{{"drop", "rst"}}, "failed|Unsanctioned disconnect|1000|false"},
        {"FIN without close", QJsonObject{{"drop", "fin"}}, "failed|Unsanctioned disconnect|1000|false"},
        {"bad JSON", QJsonObject{{"send_raw", "{\"type\": \n"}}, "failed|Unsanctioned disconnect|1000|false"},
        {"array", QJsonObject{{"send_raw", "[{\"type\":\"update_routes\"}]\n"}},
         "failed|Unsanctioned disconnect|1000|false"},
        {"two objects in a frame",
         QJsonObject{{"send_two", QJsonArray{QJsonObject{{"type", "ztna_check"}}, QJsonObject{{"type", "x"}}}}},
         "failed|Unsanctioned disconnect|1000|false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.steps = scripts::untilTunnel();
        // The delay step runs after the tunnel steps and before the ending step under test.
        config.steps.append(QJsonObject{{"delay_ms", 200}});
        config.steps.append(c.step);
        startGateway(config);
        SessionDouble session({hostA});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
        EXPECT_EQ(session.first("failed|"), c.expected);
        // Waits 300 ms, so that a second, late failure line would show up in the count below.
        QTest::qWait(300);
        EXPECT_EQ(session.count("failed|"), 1);
        // The ordered tunnel is released exactly once, and the agent does not move to another
        // host.
        EXPECT_EQ(session.count("deleteWireguard"), 1);
        EXPECT_EQ(session.count("redirect"), 0);
        // A malformed message (bad JSON, a top-level array, two objects in one frame) must also
        // make the agent close with 1002.
        if (QString(c.name) == "bad JSON" || QString(c.name) == "array" ||
            QString(c.name) == "two objects in a frame") {
            bool closedAsProtocolError = false;
            // "in" is a close frame received by the gateway from the agent; one matching close is
            // enough.
            for (const auto& close : events("close")) {
                closedAsProtocolError |= close.value("dir") == "in" && close.value("code").toInt() == 1002;
            }
            EXPECT_TRUE(closedAsProtocolError) << transcriptText().toStdString();
        }
    }
}

// A binary frame on the control channel is a protocol fault: the channel closes with 1003 at once, long before
// any timer of the conversation could end it.
TEST_F(GatewayTest, ABinaryFrameClosesTheChannelWith1003) {
    makeStoreReady();
    // Both timers go to 60 s, far beyond the 10 s wait, so only the binary frame can end the
    // attempt.
    GatewayTimings timings = fastTimings();
    timings.responseTimeout = std::chrono::milliseconds(60000);
    timings.pingInterval = std::chrono::milliseconds(60000);
    testgateway::GatewayConfig config;
    config.steps = scripts::opening();
    // Sends two raw bytes as a binary frame after the opening steps.
    config.steps.append(QJsonObject{{"send_binary", "\x01\x02"}});
    startGateway(config);
    SessionDouble session({hostA}, timings);
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("failed|", 10000)) << session.dump();
    EXPECT_EQ(session.first("failed|"), "failed|The gateway sent a binary frame on the control channel|0|false");
    // Waits up to 5 s for the agent's close to reach the gateway; every inbound close must then
    // carry 1003.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            for (const auto& close : events("close")) {
                if (close.value("dir") == "in") {
                    return true;
                }
            }
            return false;
        },
        5000))
        << transcriptText().toStdString();
    for (const auto& close : events("close")) {
        if (close.value("dir") == "in") {
            EXPECT_EQ(close.value("code").toInt(), 1003);
        }
    }
    // After 200 ms there is still one failure line and no redirect.
    QTest::qWait(200);
    EXPECT_EQ(session.count("failed|"), 1);
    EXPECT_EQ(session.count("redirect"), 0);
}

// A gateway message past the channel's bound is refused as its frames come: the channel closes with 1009, the
// attempt ends saying why, and the message never lies whole in memory. A 10 MB refusal is far inside the bound and
// arrives, cut for display.
TEST_F(GatewayTest, MessagesPastTheBoundCloseWith1009) {
    makeStoreReady();
    GatewayTimings timings = fastTimings();
    // Timers at 120 s exceed the 60 s wait, so only the size bound can end these cases.
    timings.responseTimeout = std::chrono::milliseconds(120000);
    timings.pingInterval = std::chrono::milliseconds(120000);
    constexpr qint64 MiB = 1024 * 1024;
    // Built from the transport's own limit, so the expected text follows any change to
    // maxIncomingMessageSize.
    const QString tooLargeText = QString("failed|A message on the control channel exceeded %1 bytes|1000|false")
                                     .arg(GatewayTransport::maxIncomingMessageSize);
    // The refusal's text is what the test gateway pads the message with: its head and tail take 54 bytes.
    const QString refusal =
        QString("failed|%1… [cut, %2 bytes in all]|0|false").arg(QString(976, 'x')).arg(10 * MiB - 54);
    struct Case {
        const char* name;
        qint64 bytes;
        int frames;
        QString expected;
        bool tooLarge;
        // Per-case bound on the growth of peak resident memory, in MiB.
        long peakMiB; // the most this process may grow by
    };
    // Under ASan freed memory stays resident up to its quarantine (256 MiB): the case of 5 MB frames, which takes
    // 16 MiB before the close, is held to more than the others.
    const std::vector<Case> cases = {
        {"one frame of 100 MB", 100 * MiB, 1, tooLargeText, true, 64},
        {"100 MB in frames of 5 MB", 100 * MiB, 20, tooLargeText, true, 400},
        {"a 10 MB refusal", 10 * MiB, 1, refusal, false, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testgateway::GatewayConfig config;
        config.steps = scripts::opening();
        // send_large has the gateway send the given number of bytes spread over the given number
        // of frames.
        config.steps.append(QJsonObject{{"send_large", QJsonObject{{"bytes", c.bytes}, {"frames", c.frames}}}});
        startGateway(config);
        SessionDouble session({hostA}, timings);
        session.engine().initPasswordAuthorization("alice", "secret");
        // Resets the peak before start, so the growth measured covers only this attempt.
        ASSERT_TRUE(tavro::test::resetPeakRss());
        const long before = tavro::test::peakRssKiB();
        session.start();
        // Waits up to 60 s, since the gateway may still be pushing data when the agent gives up.
        ASSERT_TRUE(session.waitFor("failed|", 60000)) << session.dump();
        const long grownMiB = (tavro::test::peakRssKiB() - before) / 1024;
        EXPECT_EQ(session.first("failed|"), c.expected);
        EXPECT_LE(grownMiB, c.peakMiB);
        QTest::qWait(300);
        // The agent closes with 1009; the gateway, still writing, may lose the close frame to the reset that
        // follows, so the agent's own line says which code it sent.
        const bool closedTooLarge = session.dump().find("The control channel closed with 1009") != std::string::npos;
        EXPECT_EQ(closedTooLarge, c.tooLarge) << session.dump();
        // Checks only inbound closes, and only in the too-large cases; if the close frame was
        // lost, no event is found and the loop asserts nothing.
        for (const auto& close : events("close")) {
            if (c.tooLarge && close.value("dir") == "in") {
                EXPECT_EQ(close.value("code").toInt(), 1009);
            }
        }
        EXPECT_EQ(session.count("failed|"), 1);
        EXPECT_EQ(session.count("redirect"), 0);
    }
}

// Each case stalls the gateway at one stage. A stall at the pongs ends with the pong timeout,
// helped by the 400 ms ping interval; a stall at the upgrade or at TLS ends within the 600 ms open
// timeout as a socket error.
TEST_F(GatewayTest, SilentGateways) {
    makeStoreReady();
    // A stalled open ends by the open timeout, short here; the silent pongs come after an open that must
    // succeed, which on a busy machine can take longer than that.
    struct Case {
        const char* stall;
        std::chrono::milliseconds openTimeout;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"pongs", fastTimings().openTimeout, "failed|NGFW pong response timeout has expired|1000|false"},
        {"upgrade", std::chrono::milliseconds(600), "failed|Socket error: "},
        {"tls", std::chrono::milliseconds(600), "failed|Socket error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stall);
        GatewayTimings timings = fastTimings();
        timings.pingInterval = std::chrono::milliseconds(400);
        timings.openTimeout = c.openTimeout;
        testgateway::GatewayConfig config;
        config.stall = c.stall;
        config.steps = scripts::untilAuthorized("agent_eth");
        startGateway(config);
        SessionDouble session({hostA}, timings);
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        // "failed|Socket error: " is a prefix, so any socket error text matches.
        ASSERT_TRUE(session.waitFor(c.expected)) << session.dump();
        EXPECT_EQ(session.count("failed|"), 1);
    }
}

// An IPv6 literal is refused before any connection is made: the failure names the address, and no
// "connected" line appears.
TEST_F(GatewayTest, GatewayOnIpv6IsRefused) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.addresses = {"::1"};
    startGateway(config);
    SessionDouble session({"https://[::1]"});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
    EXPECT_EQ(session.first("failed|"), "failed|NGFW address ::1 is not IPv4|0|false");
    EXPECT_EQ(session.count("connected"), 0);
}

// Only fixed_name reached by its address passes, and it warns about connecting by IP. The same
// certificate reached as "localhost", and untrusted, expired or wrong-name certificates, each fail
// with SSL errors.
TEST_F(GatewayTest, CertificateChecks) {
    makeStoreReady();
    struct Case {
        const char* tls;
        QString address;
        std::string host;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"fixed_name", hostA, hostA, true},  {"fixed_name", "127.0.0.1", "localhost", false},
        {"untrusted", hostA, hostA, false},  {"expired", hostA, hostA, false},
        {"wrong_name", hostA, hostA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tls) + " " + c.host);
        testgateway::GatewayConfig config;
        config.tls = c.tls;
        config.addresses = {c.address};
        config.steps = scripts::untilAuthorized("agent_eth");
        startGateway(config);
        // The capture is made before the session starts, so it receives the engine's warning.
        tavro::test::LogCapture log("NGFWAuthorization");
        SessionDouble session({c.host});
        session.engine().initPasswordAuthorization("alice", "secret");
        session.start();
        if (c.passes) {
            ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump();
            EXPECT_TRUE(log.contains(spdlog::level::warn, "Do not use an ip connection, use a hostname connection"));
        } else {
            ASSERT_TRUE(session.waitFor("failed|")) << session.dump();
            // The SSL failure must start with this prefix and end with "|0|false".
            EXPECT_TRUE(session.first("failed|").startsWith("failed|Socket SSL errors: ")) << session.dump();
            EXPECT_TRUE(session.first("failed|").endsWith("|0|false"));
            // After 300 ms there is still one failure and no redirect: a certificate failure on a
            // single host does not move anywhere.
            QTest::qWait(300);
            EXPECT_EQ(session.count("failed|"), 1);
            EXPECT_EQ(session.count("redirect"), 0);
        }
    }
}

// After the data plane is up, releasing the engine must send unauthorize to the gateway before the
// agent's 1000 close arrives.
TEST_F(GatewayTest, UnauthorizeReachesTheGatewayBeforeTheClose) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.steps = scripts::untilAuthorized("agent_eth");
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted"));
    // Waits until the gateway has recorded two "disconnected" events, so the transcript is
    // complete.
    session.deleteEngine();
    ASSERT_TRUE(QTest::qWaitFor([this] { return events("disconnected").size() == 2; }, 10000))
        << transcriptText().toStdString();
    int unauthorize = -1;
    int close = -1;
    const auto& transcript = gateway().transcript();
    // unauthorize ends at the last such event and close at the first inbound close, so an
    // unauthorize after the close also fails the order check.
    for (size_t i = 0; i < transcript.size(); ++i) {
        if (transcript[i].value("event") == "unauthorize") {
            unauthorize = static_cast<int>(i);
        }
        if (transcript[i].value("event") == "close" && transcript[i].value("dir") == "in" && close < 0) {
            close = static_cast<int>(i);
            EXPECT_EQ(transcript[i].value("code").toInt(), 1000);
        }
    }
    EXPECT_GE(unauthorize, 0) << transcriptText().toStdString();
    EXPECT_GT(close, unauthorize) << transcriptText().toStdString();
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

// With --ignore-ssl-errors parsed into the ServiceArgs singleton, an untrusted certificate no
// longer stops authorization.
TEST_F(GatewayTest, IgnoreSslErrorsAcceptsAnUntrustedGateway) {
    makeStoreReady();
    std::string program = "TavroService";
    std::string option = "--ignore-ssl-errors";
    // argv-style arrays end in nullptr; data() gives the mutable char* that parseArgs takes.
    char* withOption[] = {program.data(), option.data(), nullptr};
    char* without[] = {program.data(), nullptr};
    ServiceArgs::getInstance()->parseArgs(2, withOption);
    testgateway::GatewayConfig config;
    config.tls = "untrusted";
    config.steps = scripts::untilAuthorized("agent_eth");
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    const bool authorized = session.waitFor("dataPlaneCompleted");
    // The option is reset before any ASSERT, because a failed ASSERT returns early and would leave
    // the option set for later tests.
    ServiceArgs::getInstance()->parseArgs(1, without);
    ASSERT_TRUE(authorized) << session.dump();
    EXPECT_EQ(session.count("failed|"), 0);
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

// A failure on the only host is reported; with a second host, the same failure makes the password
// attempt move on exactly once and still complete.
TEST_F(GatewayTest, FailuresMoveToTheNextHostOnce) {
    makeStoreReady();
    GatewayTimings timings = fastTimings();
    // A 500 ms response timeout keeps the silent-gateway case short.
    timings.responseTimeout = std::chrono::milliseconds(500);
    struct Case {
        const char* name;
        QString tls;
        QJsonArray stepsOnA;
        QString singleHostOutcome;
    };
    // One case fails at TLS with no steps. In the other, the gateway answers the version with an
    // update and then never answers the authorization request.
    const std::vector<Case> cases = {
        {"untrusted certificate", "untrusted", {}, "failed|Socket SSL errors: "},
        {"no answer to the authorization request", "valid",
         QJsonArray{QJsonObject{{"expect", "version"}},
                    QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}}},
         "failed|NGFW response timeout has expired|1000|false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One host: the failure is reported.
        testgateway::GatewayConfig config;
        config.tls = c.tls;
        config.steps = c.stepsOnA;
        startGateway(config);
        SessionDouble single({hostA}, timings);
        single.engine().initPasswordAuthorization("alice", "secret");
        single.start();
        // The single-host outcome is matched as a prefix, so any SSL error text passes.
        ASSERT_TRUE(single.waitFor(c.singleHostOutcome)) << single.dump();
        QTest::qWait(200);
        EXPECT_EQ(single.count("failed|"), 1);

        // Two hosts: the password attempt moves on, releasing what the first host ordered, exactly once.
        startGateway(config);
        testgateway::GatewayConfig good;
        good.addresses = {hostB};
        good.steps = scripts::untilAuthorized("agent_eth");
        // A second listener on hostB with the shared CA, so its certificate is accepted; it is
        // destroyed at the end of each case.
        testgateway::TestGateway second(good, nullptr, sharedCa());
        QString error;
        ASSERT_TRUE(second.start(error)) << error.toStdString();
        SessionDouble moving({hostA, hostB}, timings);
        moving.engine().initPasswordAuthorization("alice", "secret");
        moving.start();
        ASSERT_TRUE(moving.waitFor("dataPlaneCompleted")) << moving.dump();
        // Exactly one next-host move, and no failure reported.
        EXPECT_EQ(moving.count("redirect|next"), 1);
        EXPECT_EQ(moving.count("failed|"), 0);
        // At least one deleteWireguard, as whatever the first host ordered is released.
        EXPECT_GE(moving.count("deleteWireguard"), 1);
    }
}

} // namespace
} // namespace gatewaytest

namespace gatewaytest {
namespace {

// Other paths than /connect are the update download: the package and its signature come from the same listener.
TEST_F(GatewayTest, OtherPathsServeTheUpdateDownload) {
    // Writes a 100,000-byte package and its signature under a temporary root that the gateway
    // serves for paths other than /connect.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QByteArray package(100000, 'p');
    for (const auto& [name, content] : {std::pair<QString, QByteArray>{"/agent.msi", package},
                                        std::pair<QString, QByteArray>{"/agent.msi.p7s", QByteArray("signature")}}) {
        QFile file(root.path() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    testgateway::GatewayConfig config;
    config.downloadRoot = root.path();
    startGateway(config);
    QNetworkAccessManager manager;
    for (const auto& [path, expected] : {std::pair<QString, QByteArray>{"/agent.msi", package},
                                         std::pair<QString, QByteArray>{"/agent.msi.p7s", QByteArray("signature")}}) {
        // The URL uses hostA's address; setPeerVerifyName makes TLS check the certificate against
        // that name instead.
        QNetworkRequest request(QUrl(QString("https://%1%2").arg(hostA, path)));
        request.setPeerVerifyName("ngfw.tavro.local");
        QNetworkReply* reply = manager.get(request);
        // Waits up to 10 s with the event loop running; the body must match byte for byte.
        ASSERT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(reply->readAll(), expected);
        // The caller owns each QNetworkReply, so it is deleted here.
        delete reply;
    }
    // Exactly one download event per request.
    EXPECT_EQ(events("download").size(), 2U);
}

} // namespace
} // namespace gatewaytest
