/*
 * Checks that the client's sign-in page keeps its controls, status icon, status text, statistics
 * table and diagnostics line in step with authorization and service states, and that
 * onMessageForUi routes each service message by its type. Each test builds a SignInPage with a
 * profile count and optional command-line arguments. It drives the page's slots directly, then
 * reads the outcome back from widgets found by object name, from QSignalSpy records and from the
 * SignInPage's exitCode. States and message types the page does not handle are expected to throw.
 * thrownBy turns each such exception into its message so that the checks after it still run.
 */
#include "GuiFixtures.h"
#include "ProgramSide.h"
#include "SignInPage.h"
#include "gui/widget/ElidedLabel.h"
#include "gui/widget/ElidedText.h"
#include "gui/widget/StatusIcon.h"
#include "gui/widget/statistics/WireguardStatisticModel.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <string>

using tavro::test::child;
using tavro::test::SignInPage;

// The pages are the client's.
const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

// Runs the call and returns the what() of any std::exception it throws, or "nothing thrown" when
// it returns normally; comparing that string against the expected message makes a missing throw
// fail with a readable value, while exceptions not derived from std::exception still propagate.
template <typename Call> std::string thrownBy(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

// Compares pixel content rather than pixmap identity; a null left pixmap yields false, so a label
// that shows no icon never matches, even when the expected pixmap is also null.
bool sameImage(const QPixmap& a, const QPixmap& b) {
    return !a.isNull() && a.toImage() == b.toImage();
}

// Collects the page's widgets by object name, each lookup failing the test when absent; the table
// is found by type alone and without a check, so a test that needs it must assert it is non-null.
struct Controls {
    explicit Controls(const QWidget& page)
        : combo(child<QComboBox>(page, "profilesComBox")), control(child<QPushButton>(page, "authControlBtn")),
          settings(child<QPushButton>(page, "showSettingsBtn")), icon(child<QLabel>(page, "authStatusIcon")),
          status(child<QLabel>(page, "authStatusLabel")), table(page.findChild<QTableView*>()) {}
    QComboBox* combo;
    QPushButton* control;
    QPushButton* settings;
    QLabel* icon;
    QLabel* status;
    QTableView* table;
};

} // namespace

// The cases run in sequence on one page, so each state update starts from the controls the
// previous case left behind.
TEST(ProfileAuthorization, ControlsFollowTheConnectionState) {
    qRegisterMetaType<eState::Auth>();
    // Two profiles, and the statistics flag, which makes the table part of the page so its
    // visibility can be checked per state.
    SignInPage signIn(2, {"--show-wg-stats"});
    ProfileAuthorization& page = *signIn.page;
    const Controls ui(page);
    ASSERT_NE(ui.table, nullptr);
    // Selecting row 1 makes every start request carry 1, which the loop checks after each idle
    // click.
    signIn.page->selectProfile(1);
    QSignalSpy start(&page, &ProfileAuthorization::startAuthorization);
    QSignalSpy cancel(&page, &ProfileAuthorization::cancelAuthorization);
    QSignalSpy diagnosticsAllowed(&page, &ProfileAuthorization::updateShowDiagnosticsBtnEnabled);

    struct Case {
        int state;
        bool busy;
        const char* caption;
        const char* icon;
    };
    // States 0 and 1 are idle (Connect, combo and settings enabled), 5 is connected (Disconnect,
    // green), and the rest are in progress (Cancel, blue); only 0 and 5 allow diagnostics, and the
    // table is visible only in 5.
    const Case cases[] = {
        {0, false, "Connect", StatusIcon::gray}, {1, false, "Connect", StatusIcon::red},
        {2, true, "Cancel", StatusIcon::blue},   {3, true, "Cancel", StatusIcon::blue},
        {4, true, "Cancel", StatusIcon::blue},   {5, true, "Disconnect", StatusIcon::green},
        {6, true, "Cancel", StatusIcon::blue},   {7, true, "Cancel", StatusIcon::blue},
        {8, true, "Cancel", StatusIcon::blue},   {9, true, "Cancel", StatusIcon::blue},
    };
    // Spies are cleared per case so that each count reflects only this state update and this
    // click.
    for (const Case& c : cases) {
        start.clear();
        cancel.clear();
        diagnosticsAllowed.clear();
        page.onUpdateAuthorizationState(static_cast<eState::Auth>(c.state), "State text");
        EXPECT_EQ(ui.combo->isEnabled(), !c.busy) << c.state;
        EXPECT_EQ(ui.settings->isEnabled(), !c.busy) << c.state;
        EXPECT_TRUE(ui.control->isEnabled()) << c.state;
        EXPECT_EQ(ui.control->text(), c.caption) << c.state;
        EXPECT_EQ(ui.status->text(), "State text");
        EXPECT_EQ(ui.table->isHidden(), c.state != 5) << c.state;
        // Every state update emits exactly one diagnostics permission, allowed or not.
        ASSERT_EQ(diagnosticsAllowed.count(), 1);
        EXPECT_EQ(diagnosticsAllowed.at(0).at(0).toBool(), c.state == 0 || c.state == 5) << c.state;
        EXPECT_TRUE(sameImage(ui.icon->pixmap(), StatusIcon::svgPixmap(c.icon, {17, 17}, page.devicePixelRatioF())))
            << c.state;

        // In a busy state the button cancels and must not start; in an idle state it starts with
        // the selected row and must not cancel.
        ui.control->click();
        EXPECT_EQ(cancel.count(), c.busy ? 1 : 0) << c.state;
        ASSERT_EQ(start.count(), c.busy ? 0 : 1) << c.state;
        if (!c.busy) {
            EXPECT_EQ(start.at(0).at(0).toInt(), 1);
        }
    }

    // An unknown state shows its text and hides the table but changes no control, then ends the client.
    page.onUpdateAuthorizationState(eState::Auth::Connected, "Up");
    // State 10 lies past the handled ones; because the previous state was Connected, the untouched
    // controls still read Disconnect with the combo disabled, which shows that the throw came
    // after the text and table were updated.
    EXPECT_EQ(thrownBy([&] { page.onUpdateAuthorizationState(static_cast<eState::Auth>(10), "Odd"); }),
              "getAuthorizationIcon(Auth): Unexpected state: Unknown");
    EXPECT_EQ(ui.status->text(), "Odd");
    EXPECT_TRUE(ui.table->isHidden());
    EXPECT_EQ(ui.control->text(), "Disconnect");
    EXPECT_FALSE(ui.combo->isEnabled());

    // Service states 0 to 2 with their expected icon and diagnostics permission; every iteration
    // first puts the page in Connected, so the checks show that a service update overrides the
    // connected look in each case.
    const std::tuple<int, const char*, bool> connection[] = {
        {0, StatusIcon::gray, false}, {1, StatusIcon::blue, false}, {2, StatusIcon::gray, true}};
    for (const auto& [state, icon, allowed] : connection) {
        page.onUpdateAuthorizationState(eState::Auth::Connected, "Up");
        diagnosticsAllowed.clear();
        cancel.clear();
        // Whatever the service state, the combo is enabled, settings and the control are disabled,
        // the caption returns to Connect and the table is hidden.
        page.onUpdateServiceConnectionState(static_cast<eState::ClientServiceConnection>(state), "Service text");
        EXPECT_TRUE(ui.combo->isEnabled());
        EXPECT_FALSE(ui.settings->isEnabled());
        EXPECT_FALSE(ui.control->isEnabled());
        EXPECT_EQ(ui.control->text(), "Connect");
        EXPECT_EQ(ui.status->text(), "Service text");
        EXPECT_TRUE(ui.table->isHidden());
        ASSERT_EQ(diagnosticsAllowed.count(), 1);
        EXPECT_EQ(diagnosticsAllowed.at(0).at(0).toBool(), allowed);
        EXPECT_TRUE(sameImage(ui.icon->pixmap(), StatusIcon::svgPixmap(icon, {17, 17}, page.devicePixelRatioF())));
        // The busy flag is gone: the button (once enabled again) starts, never cancels.
        page.onAuthControl();
        EXPECT_EQ(cancel.count(), 0);
    }
    // Service state 3 has no icon, so the update throws with the enum's name in the message.
    EXPECT_EQ(
        thrownBy([&] { page.onUpdateServiceConnectionState(static_cast<eState::ClientServiceConnection>(3), "x"); }),
        "getAuthorizationIcon(ClientServiceConnection): Unexpected state: Unknown");
}

// The page is never shown, yet the label already has a layout width, so the text is fitted on the
// first update rather than on a later resize.
TEST(ProfileAuthorization, StatusTextFitsTheLabelEvenBeforeTheWindowIsShown) {
    SignInPage signIn(1);
    const Controls ui(*signIn.page);
    ASSERT_FALSE(signIn.page->isVisible());
    const QString text = "Authorization failed: the gateway gw.example.test refused the credentials of the user "
                         "ivanov because the account is locked after too many failed attempts";
    signIn.page->onUpdateAuthorizationState(eState::Auth::Error, text);
    EXPECT_GT(ui.status->width(), 250);
    // The expected text comes from the same helper with the label width less 20 and at most 3
    // lines; the sample text is long enough to need all three lines, hence the two newlines
    // checked next.
    EXPECT_EQ(ui.status->text(), elided_label::truncateTextWithExistingNewlines(text, QFontMetrics(ui.status->font()),
                                                                                ui.status->width() - 20, 3));
    EXPECT_EQ(ui.status->text().count('\n'), 2) << ui.status->text().toStdString();
    // The tooltip keeps the full, untruncated text.
    EXPECT_EQ(ui.status->toolTip(), text);
}

// With no profiles, the button stays disabled whatever the state, and there is no current profile.
TEST(ProfileAuthorization, OneProfileIsChosenForTheUserAndNoneDisablesTheButton) {
    SignInPage none(0);
    const Controls empty(*none.page);
    none.page->onUpdateAuthorizationState(eState::Auth::Disconnected, "");
    EXPECT_FALSE(empty.control->isEnabled());
    none.page->onUpdateAuthorizationState(eState::Auth::Error, "Failed");
    EXPECT_FALSE(empty.control->isEnabled());
    EXPECT_EQ(none.page->currentProfile(), nullptr);

    SignInPage one(1);
    const Controls single(*one.page);
    // With a single profile there is nothing to choose, so the combo is disabled and that profile
    // is current.
    EXPECT_FALSE(single.combo->isEnabled());
    EXPECT_EQ(one.page->currentProfile(), one.model->at(0));
    EXPECT_TRUE(single.control->isEnabled());

    // A second profile enables the combo; selecting -1 clears the choice and disables the button
    // again.
    one.model->append(new ProfileInfo("petrov", "gw.example.test", false, "", false, false));
    EXPECT_TRUE(single.combo->isEnabled());
    one.page->selectProfile(-1);
    EXPECT_EQ(one.page->currentProfile(), nullptr);
    EXPECT_FALSE(single.control->isEnabled());
}

TEST(ProfileAuthorization, DiagnosticsLineFollowsTheCollection) {
    // QSignalSpy can only record arguments of registered types, and diagnosticsUpdated carries a
    // QJsonObject.
    qRegisterMetaType<QJsonObject>();
    SignInPage signIn(1, {}, 20);
    ProfileAuthorization& page = *signIn.page;
    auto* icon = child<QLabel>(page, "diagnosticsIcon");
    auto* line = child<QLabel>(page, "diagnosticsStatusLabel");
    QSignalSpy updated(&page, &ProfileAuthorization::diagnosticsUpdated);
    QSignalSpy show(&page, &ProfileAuthorization::showDiagnostics);
    EXPECT_TRUE(line->isHidden());

    // Starting a collection shows both the icon and the line; message type 33 is progress, which
    // sets the collecting text and is forwarded unchanged through diagnosticsUpdated.
    page.onStartDiagnostics("/tmp/x");
    EXPECT_FALSE(icon->isHidden());
    EXPECT_FALSE(line->isHidden());
    const QJsonObject progress{{"message_type", 33}, {"current_task", 1}, {"total_tasks", 5}};
    page.onMessageForUi(progress);
    EXPECT_EQ(line->text(), "<font color=\"#1D1D1B\">Diagnostics collecting...</font>");
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toJsonObject(), progress);

    // Message type 32 is a result: code 0 reads as collected, any other code (3 and 7 here) as
    // failed, and both offer the View link.
    const std::pair<int, QString> results[] = {
        {0, "<font color=\"#2E7D32\">Diagnostics collected</font><br><a href=\"show_diagnostics\">View</a>"},
        {3, "<font color=\"#D32F2F\">Diagnostics collection failed</font><br><a href=\"show_diagnostics\">View</a>"},
        {7, "<font color=\"#D32F2F\">Diagnostics collection failed</font><br><a href=\"show_diagnostics\">View</a>"},
    };
    for (const auto& [code, shown] : results) {
        // Each result follows a fresh start, so the line is visible and its text is set by this
        // result alone.
        page.onStartDiagnostics("/tmp/x");
        page.onMessageForUi({{"message_type", 32}, {"code", code}, {"message", "m"}, {"output_path", "/tmp/x"}});
        EXPECT_EQ(line->text(), shown) << code;
    }
    // Without --collect a result sets no exit code; the last test shows the opposite in collect
    // mode.
    EXPECT_FALSE(signIn.exitCode.has_value()) << "window mode ends nothing";

    // Only the show_diagnostics link emits showDiagnostics; any other link is ignored.
    page.onLinkActivated("other");
    EXPECT_EQ(show.count(), 0);
    page.onLinkActivated("show_diagnostics");
    EXPECT_EQ(show.count(), 1);

    // A result hides the line after the reset time...
    EXPECT_TRUE(QTest::qWaitFor([&] { return line->isHidden(); }, tavro::test::eventLimitMs));
    EXPECT_TRUE(icon->isHidden());
    // ...unless a new collection started in the meantime: a timer due after the reset time has fired, the reset
    // (due earlier) has not.
    page.onMessageForUi({{"message_type", 32}, {"code", 0}, {"message", "m"}});
    // A new start after a result must cancel the hide that the result scheduled.
    page.onStartDiagnostics("/tmp/y");
    bool later = false;
    // The timer belongs to the page and its 40 ms must outlast the reset delay, so once it fires
    // the reset would already have hidden the line had it not been cancelled.
    QTimer::singleShot(40, &page, [&] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return later; }, tavro::test::eventLimitMs));
    EXPECT_FALSE(line->isHidden());

    // A connected service leaves the diagnostics line alone; losing the service hides it.
    page.onUpdateServiceConnectionState(eState::ClientServiceConnection::Connected, "");
    EXPECT_FALSE(line->isHidden());
    page.onUpdateServiceConnectionState(eState::ClientServiceConnection::NotConnected, "");
    EXPECT_TRUE(line->isHidden());
}

TEST(ProfileAuthorization, ServiceMessagesReachTheirLines) {
    SignInPage signIn(1, {"--show-wg-stats"});
    ProfileAuthorization& page = *signIn.page;
    auto* vpnIcon = child<QLabel>(page, "deviceVpnStatusIcon");
    auto* vpnText = page.findChild<ElidedLabel*>();
    ASSERT_NE(vpnText, nullptr);

    // Type 4 toggles the device VPN icon and text together; the 4.0 form shows that a double type
    // is accepted as well.
    page.onMessageForUi({{"message_type", 4}, {"device_vpn_enabled", false}});
    EXPECT_TRUE(vpnIcon->isHidden());
    EXPECT_TRUE(vpnText->isHidden());
    page.onMessageForUi({{"message_type", 4.0}, {"device_vpn_enabled", true}});
    EXPECT_FALSE(vpnIcon->isHidden());
    EXPECT_FALSE(vpnText->isHidden());

    // Type 5 sets the VPN text and picks the icon from the state; state 2 is green.
    page.onMessageForUi({{"message_type", 5}, {"state", 2}, {"message", "Tavro Device VPN connected. gw"}});
    EXPECT_EQ(vpnText->text(), "Tavro Device VPN connected. gw");
    EXPECT_TRUE(
        sameImage(vpnIcon->pixmap(), StatusIcon::svgPixmap(StatusIcon::green, {17, 17}, page.devicePixelRatioF())));
    // A type 5 message without a state reads as Unknown and throws.
    EXPECT_EQ(thrownBy([&] {
                  page.onMessageForUi({{"message_type", 5}, {"message", "x"}});
              }),
              "getDeviceVpnIcon: Unexpected state: Unknown");

    // Statistics: "1.9" is type 1, the string "1" is no type at all.
    WireguardStatisticModel& model = *qobject_cast<WireguardStatisticModel*>(page.findChild<QTableView*>()->model());
    const auto sent = [&] {
        return model.data(model.index(WireguardStatisticModel::SentRow, 1), Qt::DisplayRole).toString();
    };
    const QJsonObject statistics{
        {"tx_bytes", 1536}, {"rx_bytes", 0}, {"estimated_loss", 0.25}, {"time_since_last_handshake", -1}};
    // The string type matches no handler, so the model keeps its initial "0".
    page.onMessageForUi({{"message_type", "1"}, {"wireguard_statictic_object", statistics}});
    EXPECT_EQ(sent(), "0");
    page.onMessageForUi({{"message_type", 1.9}, {"wireguard_statictic_object", statistics}});
    // 1536 sent bytes show as 1.50, which is 1536 / 1024 to two decimals.
    EXPECT_EQ(sent(), "1.50");
    // An estimated loss of 0.25 is shown as the percentage 25.00, and a handshake time of -1 as an
    // empty cell.
    EXPECT_EQ(model.data(model.index(WireguardStatisticModel::DroppedRow, 1), Qt::DisplayRole).toString(), "25.00");
    EXPECT_EQ(model.data(model.index(WireguardStatisticModel::HandshakeRow, 1), Qt::DisplayRole).toString(), "");

    // An empty object and types 6 and 13 are handled without throwing and without ending the run.
    page.onMessageForUi({});
    page.onMessageForUi({{"message_type", 6}, {"message", "gw"}});
    page.onMessageForUi({{"message_type", 13}, {"message", "{}"}});
    EXPECT_FALSE(signIn.exitCode.has_value());
}

TEST(ProfileAuthorization, RepliesAndUnexpectedTypesEndTheRun) {
    {
        SignInPage signIn(0);
        // Type 3 with an empty command list ends the run with 0; a non-empty list throws instead
        // of restarting.
        signIn.page->onMessageForUi({{"message_type", 3}, {"client_command", QJsonArray()}});
        EXPECT_EQ(signIn.exitCode, 0);
        EXPECT_EQ(thrownBy([&] {
                      signIn.page->onMessageForUi({{"message_type", 3}, {"client_command", QJsonArray{"--show"}}});
                  }),
                  "Restart is not supported");
        // resetExit clears the recorded code so that the next check sees only its own exit.
        signIn.resetExit();
        // 40.7 is read as type 40; a false status ends the run with 1.
        signIn.page->onMessageForUi({{"message_type", 40.7}, {"status", false}, {"message", "no request"}});
        EXPECT_EQ(signIn.exitCode, 1);
        // The first reply that ends the run decides.
        signIn.page->onMessageForUi({{"message_type", 40}, {"status", true}, {"message", "late"}});
        EXPECT_EQ(signIn.exitCode, 1);
        signIn.resetExit();
        // Each of these types must throw a message that begins with the prefix; rfind at position
        // 0 tests for a prefix only.
        for (const int type : {0, 7, 15, 31, 43, -2}) {
            EXPECT_EQ(thrownBy([&] {
                          signIn.page->onMessageForUi({{"message_type", type}});
                      }).rfind("Undefined message type ", 0),
                      0u)
                << type;
        }
        EXPECT_EQ(thrownBy([&] {
                      signIn.page->onMessageForUi({{"message_type", 7}});
                  }),
                  "Undefined message type SetJsonConfig");
    }
    {
        // In collect mode the result code becomes the exit code, and the diagnostics line is left
        // as it was.
        SignInPage collect(0, {"--collect", "/tmp"});
        auto* line = child<QLabel>(*collect.page, "diagnosticsStatusLabel");
        const QString before = line->text();
        collect.page->onMessageForUi({{"message_type", 32}, {"code", 7}, {"message", "odd"}});
        EXPECT_EQ(collect.exitCode, 7);
        EXPECT_EQ(line->text(), before);
    }
}
