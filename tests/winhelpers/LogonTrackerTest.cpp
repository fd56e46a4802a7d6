/*
 * Tests how LogonTracker turns session notifications into login and logout signals and log lines.
 * The fixture adds a string sink to the "LogonTracker" logger at trace level and takes the
 * instance from getInstance. After each posted event it waits until the log grows, which shows the
 * handler has run. The sink and level are undone and the instance destroyed after each test.
 * Sessions are seeded into a state directory before events refer to them, and a logoff reports the
 * user recorded at that session's last logon.
 */
#include "Windows/LogonTracker.h"
#include "Logger.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "platform/Sessions.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>

namespace {

using platform::sessions::State;
using tavro::test::makeSession;

class LogonTrackerTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // The pattern writes the level name then the message, the form the tests search for, e.g.
        // "info User CORP alice logged in. Session is 2".
        log = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        log->set_pattern("%l %v");
        spdlog::get("LogonTracker")->sinks().push_back(log);
        // Trace level makes every handled event write a line, which post() depends on.
        spdlog::get("LogonTracker")->set_level(spdlog::level::trace);
        tracker = LogonTracker::getInstance();
        // Output already in the sink before the test does not count as growth for post().
        checked = logText().size();
    }
    void TearDown() override {
        // The instance is destroyed before its sink is removed, and the level goes back to info
        // for later tests.
        LogonTracker::destroyInstance();
        auto& sinks = spdlog::get("LogonTracker")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
        spdlog::get("LogonTracker")->set_level(spdlog::level::info);
        StateDirFixture::TearDown();
    }
    // Posts an event the way the system would and lets the event loop deliver it.
    void post(platform::sessions::Event event, uint32_t id) {
        ASSERT_TRUE(platform::sessions::post(static_cast<uint32_t>(event), id));
        // Every notification logs at least its trace line, all in one pass of the handler.
        EXPECT_TRUE(QTest::qWaitFor([&] { return logText().size() > checked; }, 5000)) << id;
        // Moving the mark makes the next post wait for fresh output, not this event's.
        checked = logText().size();
    }
    std::string logText() const { return lines.str(); }

    std::ostringstream lines;
    size_t checked = 0;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log;
    LogonTracker* tracker = nullptr;
};

TEST_F(LogonTrackerTest, LogonsAndLogoffsFromTheNotificationChannel) {
    // Session 2 has a user and domain; session 3 is connected with no user.
    tavro::test::seedSessions({makeSession(2, State::Active, "alice", "CORP"), makeSession(3, State::Connected)});
    QSignalSpy in(tracker, &LogonTracker::userLoggedIn);
    QSignalSpy out(tracker, &LogonTracker::userLoggedOut);

    post(platform::sessions::Event::SessionLogon, 2);
    ASSERT_EQ(in.size(), 1);
    EXPECT_EQ(in[0][0].value<unsigned long>(), 2ul);
    // The line gives the domain before the user name.
    EXPECT_NE(logText().find("info User CORP alice logged in. Session is 2"), std::string::npos) << logText();

    // A second logon for the session reports again, with the newer user.
    tavro::test::seedSession(makeSession(2, State::Active, "bob", "LAB"));
    post(platform::sessions::Event::SessionLogon, 2);
    EXPECT_EQ(in.size(), 2);

    // Nobody logged on: debug line only.
    post(platform::sessions::Event::SessionLogon, 3);
    EXPECT_EQ(in.size(), 2);
    EXPECT_NE(logText().find("debug User name is empty during logon for session 3"), std::string::npos);

    post(platform::sessions::Event::SessionLock, 2);
    EXPECT_NE(logText().find("trace WTS session event type: WTS_SESSION_LOCK for session 2"), std::string::npos);
    // An Event value outside the named ones is logged as unknown and emits nothing.
    post(platform::sessions::Event{42}, 2);
    EXPECT_NE(logText().find("trace WTS session event type: unknown WTS event type for session 2"), std::string::npos);

    post(platform::sessions::Event::SessionLogoff, 2);
    ASSERT_EQ(out.size(), 1);
    // The logoff reports the user from the most recent logon, bob in LAB, not alice.
    EXPECT_EQ(out[0][0].value<std::string>(), "bob");
    EXPECT_EQ(out[0][1].value<std::string>(), "LAB");
    EXPECT_NE(logText().find("info User LAB bob logged out. Session was 2"), std::string::npos);

    // The entry is gone: a second logoff only warns.
    post(platform::sessions::Event::SessionLogoff, 2);
    EXPECT_EQ(out.size(), 1);
    EXPECT_NE(logText().find("warning Unable to find user name for session 2 during logout"), std::string::npos);
}

TEST_F(LogonTrackerTest, LogonForASessionGoneInBetweenKeepsRunning) {
    QSignalSpy in(tracker, &LogonTracker::userLoggedIn);
    // Session 9 was never seeded, so reading its user fails; an error is logged and no signal is
    // emitted.
    post(platform::sessions::Event::SessionLogon, 9);
    EXPECT_EQ(in.size(), 0);
    EXPECT_NE(logText().find("error Failed to read the user of session 9 during logon: Get session user name."),
              std::string::npos)
        << logText();
    // Still listening.
    tavro::test::seedSession(makeSession(9, State::Active, "carol", "CORP"));
    post(platform::sessions::Event::SessionLogon, 9);
    EXPECT_EQ(in.size(), 1);
}

TEST_F(LogonTrackerTest, ListedSessionsAreActiveConnectedOrDisconnected) {
    const std::vector<State> states = {State::Active,       State::Connected, State::ConnectQuery, State::Shadow,
                                       State::Disconnected, State::Idle,      State::Listen,       State::Reset,
                                       State::Down,         State::Init};
    for (size_t i = 0; i < states.size(); ++i) {
        // Ids run from 10 down to 1 in the order of `states`, and only the fifth, session 6 in
        // Disconnected, gets true as the last argument.
        tavro::test::seedSession(makeSession(static_cast<uint32_t>(10 - i), states[i], "u", "D", std::nullopt, i == 4));
    }
    const auto listed = tracker->getLoggedInUsers();
    // Only Active (10), Connected (9) and Disconnected (6) are listed, in that order.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].sessionId, 10ul);
    EXPECT_EQ(listed[1].sessionId, 9ul);
    EXPECT_EQ(listed[2].sessionId, 6ul);
    EXPECT_FALSE(listed[0].isRemoteSession);
    // Session 6 is reported remote, matching the flag passed for it; session 10 is not.
    EXPECT_TRUE(listed[2].isRemoteSession);
}

} // namespace
