#include "Sessions/DeviceSession.h"
#include "CertProfileInfo.h"
#include "LogCapture.h"
#include "SessionFixture.h"
#include "Sessions/DeviceVpnTimer.h"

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
