#include "DesktopWidgets.h"
#include "Screenshot.h"
#include "gui/widget/tray/AgentTray.h"

#include <QMenu>
#include <QSignalSpy>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace tavro::test;

// The tray icon as the desktop's tray host shows it: the embedded icon, its menu and its balloons.
class TrayHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        // The tray's own clock: whether a text counts as repeated does not depend on how fast the test runs.
        m_tray = std::make_unique<AgentTray>(nullptr, [this] { return m_now; });
        m_icon = waitForTrayIcon();
        ASSERT_NE(m_icon, nullptr) << "the tray host did not give the icon its place";
    }
    void TearDown() override {
        if (QWidget* balloon = visibleTopLevel("QBalloonTip")) {
            balloon->close();
        }
        m_tray.reset();
    }

    qint64 m_now = 1700000000000;
    std::unique_ptr<AgentTray> m_tray;
    QWidget* m_icon = nullptr;
};

TEST_F(TrayHost, PlainClickTogglesTheWindowAndDoubleClickAddsNothing) {
    QSignalSpy toggles(m_tray.get(), &AgentTray::changeVisibility);
    QSignalSpy reasons(m_tray->trayIcon(), &QSystemTrayIcon::activated);
    EXPECT_FALSE(m_tray->trayIcon()->geometry().isEmpty());
    saveScreenGrab("tray", "icon-disconnected");

    ASSERT_TRUE(clickOn(*m_icon));
    ASSERT_TRUE(waitFor([&] { return toggles.size() == 1; }, desktopLimitMs));
    EXPECT_EQ(reasons.last().at(0).value<QSystemTrayIcon::ActivationReason>(), QSystemTrayIcon::Trigger);

    const auto seen = [&](QSystemTrayIcon::ActivationReason wanted) {
        return std::count_if(reasons.begin(), reasons.end(), [&](const QList<QVariant>& reason) {
            return reason.at(0).value<QSystemTrayIcon::ActivationReason>() == wanted;
        });
    };
    // A middle click is no plain click either.
    const auto before = toggles.size();
    ASSERT_TRUE(clickOn(*m_icon, 2));
    ASSERT_TRUE(waitFor([&] { return seen(QSystemTrayIcon::MiddleClick) == 1; }, desktopLimitMs));
    EXPECT_EQ(toggles.size(), before);

    ASSERT_TRUE(clickOn(*m_icon, 1, 2));
    ASSERT_TRUE(waitFor([&] { return seen(QSystemTrayIcon::DoubleClick) == 1; }, desktopLimitMs));
    // Not every activation of the double click need have come when it is reported: once a click of another button
    // after it has been, they all have.
    ASSERT_TRUE(clickOn(*m_icon, 2));
    ASSERT_TRUE(waitFor([&] { return seen(QSystemTrayIcon::MiddleClick) == 2; }, desktopLimitMs));
    EXPECT_EQ(toggles.size(), seen(QSystemTrayIcon::Trigger)) << "only a plain click toggles the window";
}

TEST_F(TrayHost, RightClickOpensTheMenuWhoseEntriesReachTheWindow) {
    QSignalSpy shows(m_tray.get(), &AgentTray::showRequest);
    QSignalSpy quits(m_tray.get(), &AgentTray::quitApplication);
    QSignalSpy reasons(m_tray->trayIcon(), &QSystemTrayIcon::activated);
    ASSERT_TRUE(clickOn(*m_icon, 3));
    const QMenu* menu = m_tray->menu();
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, desktopLimitMs))
        << "activations of the icon: " << reasons.size();
    // It opens where the icon is, not in a corner of the screen.
    const QRect icon = m_tray->trayIcon()->geometry();
    EXPECT_LT((menu->geometry().center() - icon.center()).manhattanLength(), menu->width() + menu->height());
    QStringList shown;
    for (const QAction* action : menu->actions()) {
        if (action->isVisible() && !action->isSeparator()) {
            shown << action->text();
        }
    }
    EXPECT_EQ(shown, (QStringList{"Inactive state", "Show", "Quit"}));
    saveScreenGrab("tray", "menu");

    ASSERT_TRUE(clickAt(*menu, menu->actionGeometry(const_cast<QAction*>(m_tray->showAction())).center()));
    ASSERT_TRUE(waitFor([&] { return shows.size() == 1; }, desktopLimitMs));
    EXPECT_TRUE(waitFor([&] { return !menu->isVisible(); }, desktopLimitMs));
    EXPECT_EQ(quits.size(), 0);
}

TEST_F(TrayHost, BalloonsAreQtBalloonTipsAndOnlyClickableOnesReachTheWindow) {
    QSignalSpy clicks(m_tray.get(), &AgentTray::messageClicked);

    m_tray->showTray(QSystemTrayIcon::Information, "Diagnostics saved", true);
    QWidget* balloon = waitForTopLevel("QBalloonTip");
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(labelTexts(*balloon).contains("Information"));
    EXPECT_TRUE(labelTexts(*balloon).contains("Diagnostics saved"));
    saveScreenGrab("tray", "balloon");
    ASSERT_TRUE(clickOn(*balloon));
    ASSERT_TRUE(waitFor([] { return visibleTopLevel("QBalloonTip") == nullptr; }, desktopLimitMs));
    EXPECT_EQ(clicks.size(), 1);

    m_tray->showTray(QSystemTrayIcon::Warning, "Lost connection to the service", false);
    balloon = waitForTopLevel("QBalloonTip");
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(labelTexts(*balloon).contains("Warning"));
    ASSERT_TRUE(clickOn(*balloon));
    ASSERT_TRUE(waitFor([] { return visibleTopLevel("QBalloonTip") == nullptr; }, desktopLimitMs));
    EXPECT_EQ(clicks.size(), 1) << "a state notification is not clickable";

    // The same text again within 20 s shows nothing.
    m_now += 19000;
    EXPECT_EQ(m_tray->showTray(QSystemTrayIcon::Warning, "Lost connection to the service", false), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleTopLevel("QBalloonTip"), nullptr);
}

} // namespace
