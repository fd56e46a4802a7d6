/*
 * Tests the tray: the repeat manager that decides how long a notification text stays on screen,
 * the state line, action and icon chosen for each authorization and service-connection state, the
 * signals its actions and clicks emit, the log line written for each shown notification, and the
 * warning when no system tray exists. menuOf reads the state text, disconnect action and icon into
 * a comparable MenuState; notifications filters a captured log down to its showTray lines. Several
 * tests pass a clock callback reading a local now, so repeat timing follows the test's own numbers
 * rather than the wall clock.
 */
#include "gui/widget/tray/AgentTray.h"
#include "LogCapture.h"

#include <QSignalSpy>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace eState {
// Only declared, so the tests can cast plain integers to it without naming its enumerators.
enum class ClientServiceConnection : int;
}

namespace {

using Repeat = AgentTray::RepeatNotificationManager;

// Defaulted equality lets one EXPECT_EQ compare a whole expected row of the tables below.
struct MenuState {
    std::string line;
    std::string action; // empty: hidden and disabled
    std::string icon;
    bool operator==(const MenuState&) const = default;
};

// Lets gtest print a mismatching MenuState as readable text.
std::ostream& operator<<(std::ostream& out, const MenuState& state) {
    return out << "{" << state.line << ", " << state.action << ", " << state.icon << "}";
}

MenuState menuOf(const AgentTray& tray) {
    const QAction* action = tray.disconnectAction();
    // Visible and enabled must agree, which is why one empty action text can stand for both hidden
    // and disabled.
    EXPECT_EQ(action->isVisible(), action->isEnabled());
    return {tray.stateText().toStdString(), action->isVisible() ? action->text().toStdString() : "",
            tray.iconName().toStdString()};
}

std::vector<std::string> notifications(const tavro::test::LogCapture& log) {
    std::vector<std::string> shown;
    for (const auto& line : log.lines()) {
        // rfind from position 0 matches only at the start, so only lines beginning with the prefix
        // are kept.
        if (line.text.rfind("showTray ", 0) == 0) {
            // Every displayed notification must be logged at info, whatever its icon.
            EXPECT_EQ(line.level, spdlog::level::info) << line.text;
            shown.push_back(line.text);
        }
    }
    return shown;
}

} // namespace

// The return is the display time in ms, 0 meaning suppressed. Trace: lost at 1000000 shows for
// 5000; 19999 and 20000 ms later it is quiet; at +20001 it shows again for 10000; at +30000 it is
// only 9999 ms past that display, so quiet; other is new and shows; after it lost counts as new at
// +30001 and its immediate repeat is quiet.
TEST(RepeatNotificationManager, SameTextStaysQuietForTwentySecondsSinceItWasLastShown) {
    struct Step {
        qint64 at;
        const char* text;
        int expected;
    };
    // The quiet time counts from the last display, not from the last suppressed repeat.
    const Step steps[] = {{1000000, "lost", 5000},         {1000000 + 19999, "lost", 0},
                          {1000000 + 20000, "lost", 0},    {1000000 + 20001, "lost", 10000},
                          {1000000 + 30000, "lost", 0},    {1000000 + 30000, "other", 5000},
                          {1000000 + 30001, "lost", 5000}, {1000000 + 30001, "lost", 0}};
    qint64 now = 0;
    // The callback reads now by reference, so each assignment in the loop moves the manager's
    // time.
    Repeat repeat([&now] { return now; });
    for (const Step& step : steps) {
        now = step.at;
        EXPECT_EQ(repeat.displayMSeconds(step.text), step.expected) << step.at << " " << step.text;
    }

    // The wall clock by default: a first text is shown, its immediate repeat is not.
    Repeat wall;
    // Two calls in a row on the real clock fall well inside the quiet time.
    EXPECT_EQ(wall.displayMSeconds("x"), 5000);
    EXPECT_EQ(wall.displayMSeconds("x"), 0);
}

TEST(AgentTray, MenuAndIconFollowTheConnectionStates) {
    AgentTray tray;
    // Before any state arrives the tray shows the inactive line, no disconnect action and the
    // disconnected icon.
    const MenuState start{"Inactive state", "", AgentTray::disconnectedIcon};
    EXPECT_EQ(menuOf(tray), start);
    std::vector<std::string> entries;
    for (const QAction* action : tray.menu()->actions()) {
        if (action->isVisible()) {
            entries.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        }
    }
    // Only visible entries are listed, separators as dashes, so the hidden disconnect action does
    // not appear.
    EXPECT_EQ(entries, (std::vector<std::string>{"Inactive state", "-", "Show", "Quit"}));
    // The state line heads the menu as text only: shown but not clickable.
    EXPECT_FALSE(tray.menu()->actions().front()->isEnabled());
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Tavro Client");
    EXPECT_FALSE(tray.trayIcon()->icon().isNull());

    const std::string cancel = "Cancel";
    // Indexed by the numeric authorization state 0 to 9: in-progress states get the process icon
    // and Cancel, only state 5 gets Disconnect and the connected icon.
    const MenuState authStates[] = {
        {"Disconnected", "", AgentTray::disconnectedIcon},
        {"Disconnected", "", AgentTray::disconnectedIcon},
        {"Connecting", cancel, AgentTray::processIcon},
        {"Certificate verification", cancel, AgentTray::processIcon},
        {"Creating a tunnel", cancel, AgentTray::processIcon},
        {"Connected", "Disconnect", AgentTray::connectedIcon},
        {"Authorization", cancel, AgentTray::processIcon},
        {"2FA checking", cancel, AgentTray::processIcon},
        {"Authorization", cancel, AgentTray::processIcon},
        {"2FA checking", cancel, AgentTray::processIcon},
    };
    for (int state = 0; state < 10; ++state) {
        // From a different state each time, so that every column is really set.
        tray.onUpdateAuthorizationState(state == 5 ? eState::Auth::Connecting : eState::Auth::Connected, "");
        // The service text is not what the tray shows: every expected line is the tray's own
        // wording for the state.
        tray.onUpdateAuthorizationState(static_cast<eState::Auth>(state), "text from the service");
        EXPECT_EQ(menuOf(tray), authStates[state]) << state;
    }
    // Undefined values change nothing.
    tray.onUpdateAuthorizationState(eState::Auth::Connected, "");
    // 12 lies past the ten tested states; the row expected afterwards is that of Connected, set
    // just before.
    tray.onUpdateAuthorizationState(static_cast<eState::Auth>(12), "");
    EXPECT_EQ(menuOf(tray), authStates[5]);

    // Values 0 and 1 show the connecting line, 2 the disconnected one; each follows a Connected
    // authorization, yet the disconnect action is hidden, so these service states override it.
    const MenuState connectionStates[] = {
        {"Connecting to the Service...", "", AgentTray::disconnectedIcon},
        {"Connecting to the Service...", "", AgentTray::disconnectedIcon},
        {"Disconnected", "", AgentTray::disconnectedIcon},
    };
    for (int state = 0; state < 3; ++state) {
        tray.onUpdateAuthorizationState(eState::Auth::Connected, "");
        tray.onUpdateServiceConnectionState(static_cast<eState::ClientServiceConnection>(state), "");
        EXPECT_EQ(menuOf(tray), connectionStates[state]) << state;
    }
    tray.onUpdateAuthorizationState(eState::Auth::Connecting, "");
    // Value 3 hands the display back to the authorization state, Connecting with Cancel.
    tray.onUpdateServiceConnectionState(static_cast<eState::ClientServiceConnection>(3), "");
    EXPECT_EQ(menuOf(tray), authStates[2]);

    // Other icon codes leave the tray without an icon.
    tray.setTrayIcon(QIcon::Selected);
    // Both the stored name and the drawn icon are cleared.
    EXPECT_EQ(tray.iconName(), "");
    EXPECT_TRUE(tray.trayIcon()->icon().isNull());
}

TEST(AgentTray, ActionsAndClicksReachTheWindow) {
    AgentTray tray;
    QSignalSpy show(&tray, &AgentTray::showRequest);
    QSignalSpy unauthorize(&tray, &AgentTray::unauthorize);
    QSignalSpy quit(&tray, &AgentTray::quitApplication);
    QSignalSpy visibility(&tray, &AgentTray::changeVisibility);
    QSignalSpy clicked(&tray, &AgentTray::messageClicked);

    const_cast<QAction*>(tray.showAction())->trigger();
    // A disabled QAction ignores trigger, so the action is first made visible and enabled as
    // Cancel for unauthorize to be emitted.
    tray.onUpdateAuthorizationState(eState::Auth::Connecting, "");
    const_cast<QAction*>(tray.disconnectAction())->trigger();
    const_cast<QAction*>(tray.quitAction())->trigger();
    EXPECT_EQ(show.count(), 1);
    EXPECT_EQ(unauthorize.count(), 1);
    EXPECT_EQ(quit.count(), 1);

    auto* icon = const_cast<QSystemTrayIcon*>(tray.trayIcon());
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                              QSystemTrayIcon::Context}) {
        // Four activation reasons are sent and exactly one visibility request is expected; the
        // other three must be ignored.
        emit icon->activated(reason);
    }
    EXPECT_EQ(visibility.count(), 1);

    // A click passes only for a clickable notification; a suppressed repeat keeps the flag of the one before.
    qint64 now = 1000000;
    // A second tray with its own clock; the first tray's messageClicked spy must stay at zero
    // throughout.
    AgentTray timed(nullptr, [&now] { return now; });
    QSignalSpy timedClicks(&timed, &AgentTray::messageClicked);
    auto* timedIcon = const_cast<QSystemTrayIcon*>(timed.trayIcon());
    // Nothing has been shown yet, so a message click is not passed on.
    emit timedIcon->messageClicked();
    EXPECT_EQ(timedClicks.count(), 0);
    timed.showTray(QSystemTrayIcon::Information, "Diagnostics saved", true);
    now += 1000;
    // One second later the same text is a suppressed repeat, and its false flag does not replace
    // the clickable flag of the display before, so the click below passes.
    timed.showTray(QSystemTrayIcon::Information, "Diagnostics saved", false);
    emit timedIcon->messageClicked();
    EXPECT_EQ(timedClicks.count(), 1);
    // A new text, shown as not clickable, so the following click is dropped.
    timed.showTray(QSystemTrayIcon::Warning, "Connection lost", false);
    emit timedIcon->messageClicked();
    EXPECT_EQ(timedClicks.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
}

TEST(AgentTray, NotificationsAreLoggedWithTheirTitleAndRepeatsAreNot) {
    tavro::test::LogCapture log("AgentTray");
    qint64 now = 1000000;
    AgentTray tray(nullptr, [&now] { return now; });
    // Trace: Connected and the first warning are logged; 5000 ms later the warning is still quiet
    // and not logged; Critical logs as Error and NoIcon as an empty word, hence two spaces; 25000
    // ms later Plain is past its 20000 ms and logged again, and its immediate repeat is not.
    tray.showTray(QSystemTrayIcon::Information, "Connected", false);
    tray.showTray(QSystemTrayIcon::Warning, "Service is not available", false);
    now += 5000;
    tray.showTray(QSystemTrayIcon::Warning, "Service is not available", false);
    tray.showTray(QSystemTrayIcon::Critical, "Failed", false);
    tray.showTray(QSystemTrayIcon::NoIcon, "Plain", false);
    now += 25000;
    tray.showTray(QSystemTrayIcon::NoIcon, "Plain", false);
    tray.showTray(QSystemTrayIcon::NoIcon, "Plain", false);
    EXPECT_EQ(notifications(log),
              (std::vector<std::string>{"showTray Information Connected", "showTray Warning Service is not available",
                                        "showTray Error Failed", "showTray  Plain", "showTray  Plain"}));
}

namespace {

// Builds two trays and a notification; exits 0 when the warning came once and the icon stayed.
[[noreturn]] void twoTraysWithoutAHost() {
    tavro::test::LogCapture log("AgentTray");
    { AgentTray first; }
    // The first tray is already destroyed, yet the second must not warn again: the warning is once
    // per process, not per tray.
    AgentTray second;
    second.showTray(QSystemTrayIcon::Information, "Connected", false);
    const std::vector<tavro::test::LogCapture::Line> expected{
        {spdlog::level::warn, "System tray is not available: notifications are written to the log only"},
        {spdlog::level::info, "showTray Information Connected"}};
    std::vector<tavro::test::LogCapture::Line> said;
    for (const auto& line : log.lines()) {
        // Debug output is ignored; only info and above must match.
        if (line.level >= spdlog::level::info) {
            said.push_back(line);
        }
    }
    // The tray icon must still be visible although no tray host exists.
    const bool ok = said == expected && second.trayIcon()->isVisible();
    // _exit does not flush stdio buffers, so pending output is flushed by hand first.
    std::fflush(nullptr);
    // Without the exit handlers: the application object of the test program is still alive.
    _exit(ok ? 0 : 1);
}

} // namespace

TEST(AgentTray, WithoutATrayHostItWarnsOnceAndRunsOn) {
    // Stops here on a platform that has a tray, where the warning case cannot occur.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the tests run offscreen";
    // In a fresh process, so that these are the program's first trays.
    EXPECT_EXIT(twoTraysWithoutAHost(), testing::ExitedWithCode(0), "");
}
