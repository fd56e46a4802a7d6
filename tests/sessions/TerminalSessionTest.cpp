#include "Sessions/TerminalSession.h"
#include "LogCapture.h"
#include "LoopbackDns.h"
#include "NGFWAuthorization.h"
#include "Scripts.h"
#include "SessionFixture.h"
#include "StateSeed.h"
#include "Windows/LogonTracker.h"
#include "platform/Machine.h"
#include "platform/Sessions.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <list>

namespace sessiontest {
namespace {

using platform::sessions::State;
using tavro::test::makeSession;
namespace scripts = gatewaytest::scripts;

CustomConfig::ProfileTerminalData terminalData(const char* server) {
    std::list<std::string> errors;
    return CustomConfig::ProfileTerminalData(QJsonObject{{"type", "terminal"}, {"server", server}}, errors, false);
}

// The per-user requests the gateway received, as "type|user_name|user_domain|user_uuid".
QStringList userRequests(const testgateway::TestGateway& gateway) {
    QStringList list;
    for (const auto& frame : gateway.events("frame")) {
        const QJsonObject message = frame.value("message").toObject();
        const QString type = message.value("type").toString();
        if (type.endsWith("_win_terminal_user")) {
            list << QStringList{type, message.value("user_name").toString(), message.value("user_domain").toString(),
                                message.value("user_uuid").toString()}
                        .join('|');
        }
    }
    return list;
}

// Removes every emulated Windows session, so that a test sees only the ones it seeds.
void clearSessions() {
    const auto all = platform::sessions::enumerate();
    ASSERT_TRUE(all.has_value());
    for (const auto& session : *all) {
        ASSERT_TRUE(platform::sessions::remove(session.id));
    }
}

class TerminalSessionTest : public TunnelGatewayTest {
protected:
    void SetUp() override {
        TunnelGatewayTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        clearSessions();
        makeStoreReady();
        ASSERT_TRUE(platform::domain::addDomain("CORP", "corp.test"));
        tavro::test::seedAccount("S-1-5-21-1-1001", "alice", "CORP");
        tavro::test::seedAccount("S-1-5-21-1-1002", "bob", "CORP");
        tavro::test::seedAccount("S-1-5-21-1-1003", "carol", "CORP");
    }
    void TearDown() override {
        clearSessions();
        LogonTracker::destroyInstance();
        TunnelGatewayTest::TearDown();
    }
    QString dump(const tavro::test::LogCapture& log) const {
        QString text = transcriptText() + "\nlog:\n";
        for (const auto& line : log.texts()) {
            text += QString::fromStdString(line) + "\n";
        }
        return text;
    }
};

// The server is authorized, then each logged-on user in the order of the logged-on list (a session without a
// user sends nothing); each answer's virtual address is entered; a logoff withdraws the user; a logon that cannot
// be resolved, or an answer that is not IPv4, is only a warning.
TEST_F(TerminalSessionTest, AuthorizesEachLoggedOnUserAndFollowsLogoffs) {
    tavro::test::seedSessions({makeSession(2, State::Active, "alice", "CORP"), makeSession(3, State::Connected),
                               makeSession(4, State::Active, "bob", "CORP"),
                               makeSession(5, State::Disconnected, "carol", "CORP")});
    if (!startTunnelGateway()) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    tavro::test::LogCapture log("TerminalSession");
    Terminal::TerminalSession session(sessionTimings());
    QSignalSpy states(&session, &Terminal::TerminalSession::stateChanged);
    session.startTerminalAuthorization(terminalData(gatewayAddress));
    ASSERT_TRUE(QTest::qWaitFor([&] { return userRequests(gateway()).size() >= 3; }, 20000)) << dump(log).toStdString();
    EXPECT_EQ(userRequests(gateway()), (QStringList{"authorize_win_terminal_user|alice|corp.test|S-1-5-21-1-1001",
                                                    "authorize_win_terminal_user|bob|corp.test|S-1-5-21-1-1002",
                                                    "authorize_win_terminal_user|carol|corp.test|S-1-5-21-1-1003"}));
    EXPECT_EQ(session.getState(), eState::Auth::Connected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.mentions("for session 5"); }, 5000)) << dump(log).toStdString();
    EXPECT_TRUE(log.mentions("Added virtual ip 10.8.1.10 for session 2")) << dump(log).toStdString();
    EXPECT_EQ(session.users().size(), 3U);

    // A logoff: the request goes out, the entry goes once the gateway answers.
    Q_EMIT LogonTracker::getInstance()->userLoggedOut("bob", "CORP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.users().size() == 2; }, 5000)) << dump(log).toStdString();
    EXPECT_EQ(userRequests(gateway()).last(), "unauthorize_win_terminal_user|bob|corp.test|S-1-5-21-1-1002");
    EXPECT_TRUE(log.mentions("User S-1-5-21-1-1002 deauthorized, RDP session preserved."));

    // Unknown account, unknown domain, no user, a virtual address that is not IPv4: warnings, nothing sent.
    const qsizetype sent = userRequests(gateway()).size();
    tavro::test::seedSessions({makeSession(6, State::Active, "mallory", "CORP"),
                               makeSession(7, State::Active, "alice", "NOWHERE"), makeSession(8, State::Active)});
    for (unsigned long id : {6ul, 7ul, 8ul}) {
        session.onUserLoggedIn(id);
    }
    Q_EMIT LogonTracker::getInstance()->userLoggedOut("", "CORP");
    session.onTerminalUserAuthCompleted("S-1-5-21-1-1001", "not-an-address");
    EXPECT_EQ(userRequests(gateway()).size(), sent);
    EXPECT_EQ(session.users().size(), 2U);
    int warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.level == spdlog::level::warn ? 1 : 0;
    }
    EXPECT_EQ(warnings, 5) << dump(log).toStdString();

    // The gateway goes away: Error, the users and their addresses cleared, the tunnel released, a restart later.
    QSignalSpy restart(&session, &Terminal::TerminalSession::restartTerminalSession);
    m_gateway.reset();
    ASSERT_TRUE(restart.wait(10000)) << dump(log).toStdString();
    EXPECT_TRUE(session.users().empty());
    EXPECT_FALSE(linkExists("TavroWinTun"));
    EXPECT_EQ(session.getState(), eState::Auth::Disconnected);
    bool sawError = false;
    for (const auto& arguments : states) {
        sawError = sawError || arguments.at(0).value<eState::Auth>() == eState::Auth::Error;
    }
    EXPECT_TRUE(sawError);
}

// A logon while no attempt is complete is recorded and authorized once the attempt completes.
TEST_F(TerminalSessionTest, LogonWhileConnectingIsAuthorizedAtCompletion) {
    tavro::test::seedSessions({});
    if (!startTunnelGateway()) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    tavro::test::LogCapture log("TerminalSession");
    Terminal::TerminalSession session(sessionTimings());
    session.startTerminalAuthorization(terminalData(gatewayAddress));
    tavro::test::seedSessions({makeSession(2, State::Active, "alice", "CORP")});
    session.onUserLoggedIn(2);
    EXPECT_EQ(session.users().size(), 1U);
    EXPECT_TRUE(userRequests(gateway()).isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !userRequests(gateway()).isEmpty(); }, 20000)) << dump(log).toStdString();
    EXPECT_EQ(userRequests(gateway()).front(), "authorize_win_terminal_user|alice|corp.test|S-1-5-21-1-1001");
}

// Users whose account or domain cannot be resolved, and a gateway answer that is not an IPv4 address: each is a
// warning that names the cause, nothing goes to the gateway for it, and the session stays connected and goes on
// authorizing the users it can resolve.
TEST_F(TerminalSessionTest, UnresolvableUsersAndBadVirtualAddressesOnlyWarn) {
    tavro::test::seedAccount("S-1-5-21-2-2001", "dave", "BRANCH"); // a domain with no reachable controller
    tavro::test::seedSessions({makeSession(2, State::Active, "alice", "CORP"),
                               makeSession(6, State::Active, "mallory", "CORP"),
                               makeSession(7, State::Active, "dave", "BRANCH"), makeSession(8, State::Active)});
    testgateway::GatewayConfig config;
    config.steps = scripts::untilAuthorized("agent_eth");
    startGateway(config);
    tavro::test::LogCapture log("TerminalSession");
    Terminal::TerminalSession session(sessionTimings());
    session.startTerminalAuthorization(terminalData(hostA));
    // At completion only alice is asked for; mallory and dave are warnings, the session without a user is not
    // reported by the logon tracker.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return session.getState() == eState::Auth::Connected && !userRequests(gateway()).isEmpty(); }, 20000))
        << dump(log).toStdString();
    auto warnings = [&] {
        QStringList list;
        for (const auto& line : log.lines()) {
            if (line.level == spdlog::level::warn) {
                list << QString::fromStdString(line.text);
            }
        }
        return list;
    };
    ASSERT_EQ(warnings().size(), 2) << dump(log).toStdString();
    EXPECT_EQ(userRequests(gateway()), QStringList{"authorize_win_terminal_user|alice|corp.test|S-1-5-21-1-1001"});
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* warning; // a fragment of the one warning it gives
    };
    const std::vector<Case> cases{
        {"logon, unknown account", [&] { session.onUserLoggedIn(6); }, "Win Error = 1332"},
        {"logon, unreachable domain", [&] { session.onUserLoggedIn(7); }, "Win Error = 1355"},
        {"logon, no user", [&] { session.onUserLoggedIn(8); }, "Logged in user name is empty"},
        {"logoff, unknown account", [&] { Q_EMIT LogonTracker::getInstance()->userLoggedOut("mallory", "CORP"); },
         "Win Error = 1332"},
        {"logoff, unreachable domain", [&] { Q_EMIT LogonTracker::getInstance()->userLoggedOut("dave", "BRANCH"); },
         "Win Error = 1355"},
        {"answer, not IPv4", [&] { session.onTerminalUserAuthCompleted("S-1-5-21-1-1001", "10.8.1"); }, "is not IPv4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = warnings().size();
        const qsizetype sent = userRequests(gateway()).size();
        ASSERT_NO_THROW(c.act());
        ASSERT_EQ(warnings().size(), before + 1) << dump(log).toStdString();
        EXPECT_TRUE(warnings().last().contains(c.warning)) << warnings().last().toStdString();
        EXPECT_EQ(userRequests(gateway()).size(), sent);
        EXPECT_EQ(session.getState(), eState::Auth::Connected);
    }
    EXPECT_EQ(session.users().size(), 1U);

    // The entry without an address still leads to the unauthorization at logoff.
    Q_EMIT LogonTracker::getInstance()->userLoggedOut("alice", "CORP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.users().empty(); }, 5000)) << dump(log).toStdString();
    EXPECT_EQ(userRequests(gateway()).last(), "unauthorize_win_terminal_user|alice|corp.test|S-1-5-21-1-1001");
}

// A server name that DNS gives two gateways for: an error, no engine, a new try after the restart delay, the
// service alive.
TEST_F(TerminalSessionTest, SeveralGatewayHostsAreRefusedAndRetried) {
    const tavro::test::LoopbackDns dns({"--srv-host=_tavro-client._tcp.ts.test,gw1.ts.test,443,0,10",
                                        "--srv-host=_tavro-client._tcp.ts.test,gw2.ts.test,443,0,20"});
    ASSERT_TRUE(dns.started()) << dns.failure();
    Terminal::TerminalSession session(sessionTimings());
    QSignalSpy states(&session, &Terminal::TerminalSession::stateChanged);
    QSignalSpy restart(&session, &Terminal::TerminalSession::restartTerminalSession);
    session.startTerminalAuthorization(terminalData("ts.test"));
    ASSERT_GE(states.count(), 3);
    EXPECT_EQ(states.at(0).at(0).value<eState::Auth>(), eState::Auth::Processing);
    EXPECT_EQ(states.at(1).at(0).value<eState::Auth>(), eState::Auth::Error);
    EXPECT_EQ(states.at(1).at(1).value<std::string>(), "The terminal server does not support multi-host configuration");
    EXPECT_EQ(session.getState(), eState::Auth::Disconnected);
    EXPECT_TRUE(session.findChildren<NGFWAuthorization*>().isEmpty());
    EXPECT_TRUE(restart.wait(3000));
}

} // namespace
} // namespace sessiontest
