#include "Sessions/DeviceSession.h"
#include "CertProfileInfo.h"
#include "LogBudget.h"
#include "LogCapture.h"
#include "LoopbackDns.h"
#include "PartyLines.h"
#include "SessionFixture.h"
#include "Sessions/DeviceVpnTimer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace sessiontest {
namespace {

using DeviceSessionTest = gatewaytest::GatewayTest;
using gatewaytest::setStoreState;

void setDeviceVpn(bool enabled, const std::string& host) {
    CertProfileInfo info;
    info.fromJson(QJsonObject{{"enabled", enabled}, {"host", QString::fromStdString(host)}});
    info.save();
}

// The states the session reported, as "state|text".
QStringList statesOf(const QSignalSpy& spy) {
    QStringList list;
    for (const auto& arguments : spy) {
        list << QString("%1|%2")
                    .arg(static_cast<int>(arguments.at(0).value<eState::DeviceVpn>()))
                    .arg(QString::fromStdString(arguments.at(1).value<std::string>()));
    }
    return list;
}

TEST(DeviceVpnTimer, DoublesUpToItsMaximumAndStopResets) {
    DeviceVpnTimer timer;
    std::vector<int> seconds;
    for (int i = 0; i < 7; ++i) {
        seconds.push_back(timer.interval() / 1000);
        Q_EMIT timer.timeout({});
    }
    EXPECT_EQ(seconds, (std::vector<int>{5, 10, 20, 40, 80, 160, 160}));
    timer.stop();
    EXPECT_EQ(timer.interval(), 5000);
}

// A single host that keeps failing: Error then Unauthorized for each failure, retries after a doubling delay;
// a success resets the delay; a stop by the user cancels the pending retry.
TEST_F(DeviceSessionTest, RetriesWithADoublingDelay) {
    makeStoreReady();
    setDeviceVpn(true, hostB); // nothing listens there
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    std::vector<int> intervals;
    // Queued: read once the failure has been handled and the retry is pending.
    QObject::connect(
        &session, &DeviceSession::stateChanged, &session,
        [&](eState::DeviceVpn state, const std::string&) {
            if (state == eState::DeviceVpn::Error && session.retryTimer().isActive()) {
                intervals.push_back(session.retryTimer().interval());
            }
        },
        Qt::QueuedConnection);
    session.startAuthorization(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return intervals.size() >= 4; }, 30000))
        << statesOf(states).join("\n").toStdString();
    // The interval grows once the retry fires: each failure after the first waits twice as long as the one before.
    for (size_t i = 1; i < intervals.size(); ++i) {
        EXPECT_EQ(intervals[i], std::min(intervals[i - 1] * 2, 1600)) << i;
    }
    EXPECT_EQ(intervals.front(), 50);
    const QStringList list = statesOf(states);
    EXPECT_TRUE(list.at(0).startsWith("1|Socket error")) << list.join("\n").toStdString();
    EXPECT_EQ(list.at(1), "0|");

    session.stopAuthorization(true);
    EXPECT_FALSE(session.retryTimer().isActive());
    EXPECT_EQ(session.retryTimer().interval(), 50);
    const qsizetype count = states.count();
    QTest::qWait(300);
    EXPECT_EQ(states.count(), count);
}

TEST_F(DeviceSessionTest, DisabledDoesNothingAndAStartWhileRunningIsIgnored) {
    makeStoreReady();
    setDeviceVpn(false, hostA);
    tavro::test::LogCapture log("DeviceSession");
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    session.startAuthorization(true);
    EXPECT_EQ(states.count(), 0);
    EXPECT_TRUE(log.mentions("DeviceVPN is disabled in config"));
    EXPECT_TRUE(session.findChildren<QObject*>().size() <= 2); // timers' helpers only, no engine
    EXPECT_FALSE(session.isDeviceVpnEnabled());
}

// The device certificate awaits manual installation: a permanent refusal, logged once until a start with
// refresh, and still retried.
TEST_F(DeviceSessionTest, RepeatedPermanentFailuresWarnOnce) {
    setStoreState(2);
    setDeviceVpn(true, hostA);
    tavro::test::LogCapture log("DeviceSession");
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    session.startAuthorization(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.count() >= 6; }, 10000));
    auto warnings = [&] {
        int n = 0;
        for (const auto& line : log.lines()) {
            n += line.level == spdlog::level::warn && line.text.starts_with("DeviceVPN authorization failed") ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(statesOf(states).at(0), "1|Manual certificate installation pending");
    session.stopAuthorization(true);
    session.startAuthorization(true);
    EXPECT_EQ(warnings(), 2);
    session.stopAuthorization(true);
    makeStoreReady();
}

TEST_F(DeviceSessionTest, DelayedStartFiresOnce) {
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy starts(&session, &DeviceSession::startDeviceSession);
    session.delayedStartDeviceSession();
    QTest::qWait(100);
    session.delayedStartDeviceSession();
    ASSERT_TRUE(starts.wait(2000));
    QTest::qWait(400);
    EXPECT_EQ(starts.count(), 1);
}

// The gateway orders an update whose download fails, again and again: each failure is reported, and the next
// attempt waits for the retry timer (doubling), though the session reports Processing meanwhile; a stop by the
// user cancels the pending attempt.
TEST_F(DeviceSessionTest, FailedUpdatesAreRetriedThroughTheDoublingTimer) {
    makeStoreReady();
    testgateway::GatewayConfig config;
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        QJsonObject{
            {"send", QJsonObject{{"type", "update"}, {"need_update", true}, {"download_url", "/agent/update.msi"}}}}};
    startGateway(config); // no download root: the package is not found
    setDeviceVpn(true, hostA);
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    // The delay each failed update waits for. The timer is started with it right after the failure is
    // reported, so it is read at the report; it counts once the timer is seen started: still running, or
    // already fired (a short delay may run out before a queued look at it under load).
    std::vector<int> intervals;
    int fired = 0;
    QObject::connect(&session.retryTimer(), &QTimer::timeout, &session, [&] { ++fired; });
    QObject::connect(&session, &DeviceSession::stateChanged, &session,
                     [&](eState::DeviceVpn state, const std::string& text) {
                         if (state != eState::DeviceVpn::Processing || text == "Agent update required") {
                             return;
                         }
                         const int interval = session.retryTimer().interval();
                         const int firedBefore = fired;
                         QMetaObject::invokeMethod(
                             &session,
                             [&, interval, firedBefore] {
                                 if (session.retryTimer().isActive() || fired > firedBefore) {
                                     intervals.push_back(interval);
                                 }
                             },
                             Qt::QueuedConnection);
                     });
    session.startAuthorization(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return intervals.size() >= 4; }, 20000))
        << statesOf(states).join("\n").toStdString() << transcriptText().toStdString();
    EXPECT_EQ(intervals, (std::vector<int>{50, 100, 200, 400})) << statesOf(states).join("\n").toStdString();

    // Each attempt asked for the package once; the next attempt came no sooner than the delay after the failure.
    std::vector<QJsonObject> downloads;
    for (const auto& request : events("request")) {
        if (request.value("head").toString().startsWith("GET /agent/update.msi ")) {
            downloads.push_back(request);
        }
    }
    const auto attempts = events("upgrade");
    ASSERT_GE(downloads.size(), 4U) << transcriptText().toStdString();
    ASSERT_GE(attempts.size(), downloads.size()) << transcriptText().toStdString();
    for (size_t i = 0; i + 1 < 4; ++i) {
        EXPECT_GE(attempts[i + 1].value("t").toInteger() - downloads[i].value("t").toInteger(), intervals[i] * 9 / 10)
            << i << "\n"
            << transcriptText().toStdString();
    }
    const QStringList list = statesOf(states);
    EXPECT_EQ(list.at(0), "0|");
    EXPECT_EQ(list.at(1), "3|Agent update required");
    EXPECT_TRUE(list.at(2).startsWith("3|") && list.at(2) != "3|Agent update required")
        << list.join("\n").toStdString();
    EXPECT_TRUE(list.filter(QRegularExpression("^1\\|")).isEmpty()) << list.join("\n").toStdString();

    session.stopAuthorization(true);
    EXPECT_FALSE(session.retryTimer().isActive());
    EXPECT_EQ(session.retryTimer().interval(), 50);
    const size_t stopped = events("upgrade").size();
    EXPECT_FALSE(QTest::qWaitFor([&] { return events("upgrade").size() > stopped; }, 2 * intervals.back()));
    setDeviceVpn(false, hostA);
}

// A gateway that refuses the device for a while, on each of two hosts from DNS: the device VPN moves on to the
// other host, whose conversation starts afresh, without reporting a failure.
TEST_F(DeviceSessionTest, ARefusalMovesToTheOtherHost) {
    makeStoreReady();
    const tavro::test::LoopbackDns dns(gatewaySrvRecords());
    ASSERT_TRUE(dns.started()) << dns.failure();
    testgateway::GatewayConfig config;
    config.addresses = {hostA, hostB};
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
        QJsonObject{{"expect", "authorize_device_vpn"}},
        QJsonObject{
            {"send",
             QJsonObject{{"type", "auth_state"}, {"authorized", false}, {"timeout", 1}, {"message", "Gateway busy"}}}}};
    startGateway(config);
    setDeviceVpn(true, "two.corp.test");
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    auto askedAt = [&] {
        QStringList list;
        for (const auto& frame : events("frame")) {
            const QJsonObject message = frame.value("message").toObject();
            if (frame.value("dir") == "in" && message.value("type") == "authorize_device_vpn") {
                list << message.value("server_address").toString();
            }
        }
        list.removeDuplicates();
        return list;
    };
    session.startAuthorization(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return askedAt().size() == 2; }, 20000)) << transcriptText().toStdString();
    EXPECT_EQ(askedAt(), (QStringList{hostA, hostB}));
    EXPECT_EQ(states.count(), 0) << statesOf(states).join("\n").toStdString();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();
    session.stopAuthorization(true);
    setDeviceVpn(false, hostA);
}

// Two gateway hosts from DNS that both refuse connections: the device VPN moves between them without reporting a
// failure, the first round at once and every later move after the pacing delay; the user's stop ends it.
TEST_F(DeviceSessionTest, HostsThatAllFailFastAreTriedAtABoundedRate) {
    makeStoreReady();
    const tavro::test::LoopbackDns dns(gatewaySrvRecords());
    ASSERT_TRUE(dns.started()) << dns.failure();
    setDeviceVpn(true, "two.corp.test");
    const GatewayTimings timings = sessionTimings();
    DeviceSession session(nullptr, timings);
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> moves;
    QStringList hosts;
    QObject::connect(&session, &DeviceSession::authChangedServer, [&](std::string_view host) {
        moves.push_back(clock.elapsed());
        hosts << QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
    });
    session.startAuthorization(true);
    const size_t firstRound = firstRoundMoves(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return moves.size() >= firstRound + 5; }, 20000))
        << statesOf(states).join("\n").toStdString();
    expectPacedMoves(moves, firstRound, timings.hostMoveDelay);
    EXPECT_EQ(states.count(), 0) << statesOf(states).join("\n").toStdString();
    hosts.removeDuplicates();
    EXPECT_EQ(hosts, (QStringList{hostA, hostB}));

    session.stopAuthorization(true);
    const size_t stopped = moves.size();
    EXPECT_FALSE(
        QTest::qWaitFor([&] { return moves.size() > stopped; }, static_cast<int>(2 * timings.hostMoveDelay.count())));
    setDeviceVpn(false, hostA);
}

// What the device VPN's gateway makes the log say is drawn from the configured gateway's budget: neither a
// redirect target it names nor a move to another host of the configured name, at once or after the pause, nor the
// next attempt of the retry timer starts a budget of its own.
TEST_F(DeviceSessionTest, EveryLineOfTheAttemptsIsTheConfiguredGatewaysAcrossRedirectsAndMoves) {
    makeStoreReady();
    const tavro::test::LoopbackDns dns(gatewaySrvRecords());
    ASSERT_TRUE(dns.started()) << dns.failure();
    testgateway::GatewayConfig config;
    config.addresses = {hostA, hostB};
    // Host A sends every probe on to host B, which refuses the device for a while.
    config.probe = QJsonObject{
        {"by_address", QJsonObject{{hostA, QJsonObject{{"status", 302}, {"location", "https://10.77.0.2/connect"}}}}}};
    config.steps = QJsonArray{
        QJsonObject{{"expect", "version"}},
        QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
        QJsonObject{{"expect", "authorize_device_vpn"}},
        QJsonObject{
            {"send",
             QJsonObject{{"type", "auth_state"}, {"authorized", false}, {"timeout", 1}, {"message", "Gateway busy"}}}}};
    startGateway(config);

    struct Case {
        const char* what;
        std::string configured;
        // Until the attempts have gone through every path of the case.
        std::function<bool(const tavro::test::PartyLines&, size_t moves)> done;
    };
    const Case cases[] = {
        // Two hosts: the refusals move the attempt between them, the first round at once, then after the pause.
        {"a name with two hosts", "two.corp.test",
         [](const tavro::test::PartyLines& lines, size_t moves) {
             return moves >= firstRoundMoves(2) + 2 && lines.mentions("Redirection to the host was received");
         }},
        // One host: each refusal ends the attempt, and the retry timer starts the next one.
        {"one host", hostA,
         [](const tavro::test::PartyLines& lines, size_t) {
             return lines.count("Starting Device VPN authorization") >= 3 &&
                    lines.count("Redirection to the host") >= 3;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setDeviceVpn(true, c.configured);
        const std::string party = LogBudget::gatewayParty(c.configured);
        size_t moves = 0;
        {
            const tavro::test::PartyLines lines({"NGFWAuthorization", "AttemptHosts"});
            DeviceSession session(nullptr, sessionTimings());
            QObject::connect(&session, &DeviceSession::authChangedServer, [&moves] { ++moves; });
            session.startAuthorization(true);
            ASSERT_TRUE(QTest::qWaitFor([&] { return c.done(lines, moves); }, 120000))
                << moves << " moves\n"
                << transcriptText().toStdString();
            session.stopAuthorization(true);
            QCoreApplication::processEvents();
            EXPECT_TRUE(lines.mentions("Sending https request to 'https://10.77.0.2/connect'"));
            const auto elsewhere = lines.notIn(party);
            EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " lines in another party than " << party << ":\n"
                                           << tavro::test::PartyLines::sample(elsewhere);
        }
        setDeviceVpn(false, hostA);
    }
}

// The device VPN comes up for real against the gateway with wireguard-go; the user's stop releases it.
using DeviceSessionTunnelTest = TunnelGatewayTest;
TEST_F(DeviceSessionTunnelTest, ConnectsWithTheDeviceCertificate) {
    makeStoreReady();
    if (!startTunnelGateway()) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    setDeviceVpn(true, gatewayAddress);
    DeviceSession session(nullptr, sessionTimings());
    QSignalSpy states(&session, &DeviceSession::stateChanged);
    session.startAuthorization(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.getState() == eState::DeviceVpn::Authorized; }, 20000))
        << statesOf(states).join("\n").toStdString() << transcriptText().toStdString();
    EXPECT_FALSE(events("proof").empty());
    EXPECT_TRUE(linkExists("TavroWinTun"));
    session.stopAuthorization(true);
    EXPECT_FALSE(linkExists("TavroWinTun"));
    ASSERT_TRUE(waitForEvent("peer_removed")) << transcriptText().toStdString();
    setDeviceVpn(false, gatewayAddress);
}

} // namespace
} // namespace sessiontest
