/*
 * Renders the client's pages and dialogs in fixed states and saves a screenshot of each, in
 * English or, when the screenshot language is ru, with the client's and Qt's Russian translators
 * installed for the whole suite. shoot shows a page, lets posted layout events run, checks with
 * expectTextsFit that no one-line button or label text is wider than its room, and saves the
 * picture under a suite and state name. The modal driver handles dialogs that open during a call,
 * so boxes and file dialogs are checked, photographed and closed from inside the call that opened
 * them.
 */
#include "AgentTranslator.h"
#include "GuiFixtures.h"
#include "ModalDriver.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "Screenshot.h"
#include "SignInPage.h"
#include "WaitFor.h"
#include "gui/widget/DiagnosticsPanel.h"
#include "gui/widget/EnterCredentials.h"
#include "gui/widget/TwoFactorInput.h"
#include "gui/widget/profiles/ProfileControl.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesControl.h"
#include "gui/widget/profiles/ProfilesListModel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using tavro::test::adminRecord;
using tavro::test::child;
using tavro::test::guiOptions;
using tavro::test::saveScreenshot;

namespace {

// Russian is longer than English and the window is fixed at 360 pixels: every one-line text must fit.
void expectTextsFit(const QWidget& root, const QString& where) {
    // Hidden buttons and buttons without text are skipped.
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&root) || button->text().isEmpty()) {
            continue;
        }
        int room = button->contentsRect().width();
        // A check box shares its width with the indicator and spacing, so both are subtracted:
        // e.g. 200 pixels with a 16-pixel indicator and 4 of spacing leave 180 for the text.
        if (qobject_cast<const QCheckBox*>(button) != nullptr) {
            room -= button->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                    button->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        }
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), room)
            << where.toStdString() << ": " << button->text().toStdString();
    }
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        const QString text = label->text();
        // Wrapping, multi-line and rich-text labels are skipped, because one-line advance does not
        // give their drawn width.
        if (!label->isVisibleTo(&root) || label->wordWrap() || text.isEmpty() || text.contains('\n') ||
            Qt::mightBeRichText(text)) {
            continue;
        }
        EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width())
            << where.toStdString() << ": " << text.toStdString();
    }
}

// Lays the page out at the window's page size, checks its texts and writes its picture.
void shoot(QWidget& page, const QString& suite, const QString& state) {
    page.show();
    // Rows added since the last show are laid out by posted events.
    QCoreApplication::processEvents();
    expectTextsFit(page, suite + "/" + state);
    saveScreenshot(page, suite, state);
}

// Returns a raw new object; every call site here passes it straight to a model's append.
ProfileInfo* userProfile(const std::string& login) {
    return new ProfileInfo(login, "gw.example.test", false, "secret", true, false);
}

class Gallery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The English run installs nothing and shows the source texts.
        if (tavro::test::screenshotLanguage() == "ru") {
            translator.reset(AgentTranslator::getTranslator("ru_RU"));
            ASSERT_NE(translator, nullptr);
            // Installed on the application, so every widget built later in the suite is
            // translated; TearDownTestSuite removes both again.
            ASSERT_TRUE(AgentTranslator::installTranslator(*QCoreApplication::instance(), translator.get()));
            // As the client does: Qt's own dialogs in the same language.
            qtTranslator.reset(AgentTranslator::getQtTranslator("ru_RU"));
            ASSERT_NE(qtTranslator, nullptr);
            ASSERT_TRUE(AgentTranslator::installTranslator(*QCoreApplication::instance(), qtTranslator.get()));
        }
    }
    static void TearDownTestSuite() {
        // Each translator is removed from the application before it is freed, and only if it was
        // created.
        for (auto* installed : {&translator, &qtTranslator}) {
            if (*installed) {
                QCoreApplication::removeTranslator(installed->get());
                installed->reset();
            }
        }
    }

    static std::unique_ptr<QTranslator> translator;
    static std::unique_ptr<QTranslator> qtTranslator;
};

// Both start empty and stay empty in the English run.
std::unique_ptr<QTranslator> Gallery::translator;
std::unique_ptr<QTranslator> Gallery::qtTranslator;

} // namespace

TEST_F(Gallery, SettingsPage) {
    auto model = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl page(model, nullptr);
    page.resize(360, 380);
    // Rows appended after construction; shoot lets posted events lay them out before the picture.
    model->append(userProfile("ivanov"));
    model->append(userProfile("petrov.a"));
    shoot(page, "settings", "user-rows");

    ProfileInfo* admin = userProfile("office");
    admin->setName("Head office");
    // The same page with a profile of administrator origin added as a third row.
    admin->origin = ProfileInfoBase::originAdministrator;
    admin->config = adminRecord(false);
    model->append(admin);
    shoot(page, "settings", "admin-row");

    auto denied = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl deniedPage(denied, nullptr);
    deniedPage.resize(360, 380);
    deniedPage.applyGuiOptions(guiOptions(false, true));
    denied->append(userProfile("ivanov"));
    shoot(deniedPage, "settings", "deny-create");
}

TEST_F(Gallery, DeleteBox) {
    auto model = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl page(model, nullptr);
    model->append(userProfile("ivanov"));
    // Checks and photographs the confirmation box, then clicks its second button to close it so
    // onDeleteProfile can return.
    tavro::test::whenModalOpens([](QWidget& modal) {
        expectTextsFit(modal, "delete-box");
        saveScreenshot(modal, "dialogs", "delete-box");
        dynamic_cast<QMessageBox&>(modal).buttons().at(1)->click();
    });
    // Opens the delete box from the first row control found.
    page.findChild<ProfileControl*>()->onDeleteProfile();
}

TEST_F(Gallery, Editor) {
    struct Case {
        const char* state;
        ProfileInfoBase* profile;
        bool denySave;
    };
    ProfileInfo password("ivanov", "gw.example.test", true, "secret", true, false);
    SSOProfileInfo sso("ivanov", "gw.example.test", false, "corp.example.test");
    ProfileInfo unnamed("", "gw.example.test", false, "", false, false);
    // deny-save reuses the password profile with saving denied by the options; empty-name uses a
    // profile whose first field is empty.
    const Case cases[] = {
        {"password", &password, false},
        {"sso", &sso, false},
        {"deny-save", &password, true},
        {"empty-name", &unnamed, false},
    };
    for (const Case& c : cases) {
        // One editor per case, destroyed at the end of each pass.
        ProfileEditor editor(c.profile, nullptr);
        editor.resize(360, 380);
        editor.applyGuiOptions(guiOptions(c.denySave, false));
        editor.startEditing();
        shoot(editor, "editor", c.state);
    }
}

TEST_F(Gallery, Dialogs) {
    const ProfileInfo profile("ivanov", "gw.example.test", false, "", false, false);
    EnterCredentials credentials(&profile, nullptr);
    shoot(credentials, "dialogs", "credentials");

    // The anchor is never shown; it only gives showForWidget a geometry to centre on.
    QWidget anchor;
    anchor.setGeometry(100, 100, 360, 380);
    TwoFactorInput popup(nullptr);
    // The message is the gateway's own text.
    popup.showForWidget(&anchor, "Enter the code sent to +7 900 *** ** 12");
    shoot(popup, "dialogs", "two-factor");

    // The popup as a window with its title bar (Qt draws the frame here, as a desktop's window manager would).
    QMdiArea desktop;
    desktop.resize(420, 220);
    // Heap allocated because addSubWindow takes the widget in, and the area deletes it with
    // itself.
    auto* framed = new TwoFactorInput(nullptr);
    framed->showForWidget(&anchor, "Enter the code sent to +7 900 *** ** 12");
    QMdiSubWindow* window = desktop.addSubWindow(framed);
    window->move(10, 10);
    window->show();
    desktop.show();
    QCoreApplication::processEvents();
    // The frame's title must be the translated popup title, not the form's default name.
    EXPECT_EQ(window->windowTitle(), QCoreApplication::translate("TwoFactorInput", "Second factor"));
    EXPECT_NE(window->windowTitle(), "Form");
    saveScreenshot(desktop, "dialogs", "two-factor-window");
}

// Qt's own folder dialog, opened by the diagnostics page: in the Russian run its labels and buttons are Russian.
TEST_F(Gallery, FolderDialog) {
    DiagnosticsPanel page(nullptr);
    const bool russian = tavro::test::screenshotLanguage() == "ru";
    // A home of the picture's own, the same on every machine.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The wait below counts exactly these three folders.
    for (const char* folder : {"Desktop", "Documents", "diagnostics"}) {
        ASSERT_TRUE(QDir(home.path()).mkdir(folder));
    }
    QStringList buttons;
    QString lookIn;
    tavro::test::whenModalOpens([&](QWidget& modal) {
        auto& dialog = dynamic_cast<QFileDialog&>(modal);
        dialog.setDirectory(home.path());
        // The folder is listed by a thread of the dialog's model: the picture waits for the three folders.
        const auto* files = dialog.findChild<QFileSystemModel*>();
        ASSERT_NE(files, nullptr);
        // Waits, up to the driver's event limit, until the model lists exactly three rows under
        // the temporary home.
        EXPECT_TRUE(tavro::test::waitFor([&] { return files->rowCount(files->index(home.path())) == 3; },
                                         tavro::test::eventLimitMs));
        for (const QAbstractButton* button : dialog.findChild<QDialogButtonBox*>("buttonBox")->buttons()) {
            buttons << button->text();
        }
        lookIn = dialog.findChild<QLabel*>("lookInLabel")->text();
        saveScreenshot(dialog, "dialogs", "folder");
        // Rejected, so no folder is chosen.
        dialog.reject();
    });
    child<QPushButton>(page, "startDiagnosticsBtn")->click();
    // Sorted so the comparison does not depend on button order in the box.
    buttons.sort();
    EXPECT_EQ(buttons, russian ? QStringList({"&Выбрать", "Отмена"}) : QStringList({"&Choose", "Cancel"}));
    EXPECT_EQ(lookIn, russian ? "Перейти к:" : "Look in:");
}

TEST_F(Gallery, DiagnosticsPage) {
    // The injected chooser answers at once, so the start click opens no dialog.
    DiagnosticsPanel page(nullptr, [](QWidget*, const QString&) { return QString("/home/ivanov/diagnostics"); });
    page.resize(360, 380);
    shoot(page, "diagnostics", "idle");

    child<QPushButton>(page, "startDiagnosticsBtn")->click();
    // Progress 3 of 5 for the collecting picture.
    page.onMessageForUi({{"message_type", 33}, {"current_task", 3}, {"total_tasks", 5}});
    shoot(page, "diagnostics", "collecting");

    page.onMessageForUi({{"message_type", 32},
                         {"code", 0},
                         {"message", "Diagnostics collected"},
                         {"output_path", "/home/ivanov/diagnostics/tavro-diagnostics-2026-12-14T12-00-00.zip"}});
    shoot(page, "diagnostics", "result");
}

TEST_F(Gallery, SignInPage) {
    // Looks the text up in the service's translation context, so the Russian run shows its
    // Russian.
    const auto tr = [](const char* text) { return QCoreApplication::translate("TavroService", text); };
    // One sign-in page for each profile count 0, 1 and 2.
    for (const int profiles : {0, 1, 2}) {
        tavro::test::SignInPage signIn(profiles);
        signIn.page->onUpdateServiceConnectionState(eState::ClientServiceConnection::Connected, "");
        signIn.page->onUpdateAuthorizationState(eState::Auth::Disconnected, tr("Disconnected"));
        shoot(*signIn.page, "sign-in", QString("profiles-%1").arg(profiles));
    }

    // Two profiles and the --show-wg-stats option, for the statistics picture below.
    tavro::test::SignInPage signIn(2, {"--show-wg-stats"});
    ProfileAuthorization& page = *signIn.page;
    page.onUpdateServiceConnectionState(eState::ClientServiceConnection::Connected, "");
    // Type 4 sets device VPN off here; it is set on again before the connected picture.
    page.onMessageForUi({{"message_type", 4}, {"device_vpn_enabled", false}});
    page.onUpdateAuthorizationState(eState::Auth::Connecting, "Connecting to gw.example.test");
    shoot(page, "sign-in", "connecting");

    // The gateway's text, longer than three lines: cut with "...", shown as plain text.
    page.onUpdateAuthorizationState(
        eState::Auth::Error,
        "Authorization failed: <b>the gateway</b> gw.example.test refused the credentials of the user ivanov because "
        "the account is locked after too many failed attempts; ask your administrator to unlock it and try again");
    const auto* status = child<QLabel>(page, "authStatusLabel");
    // Cut to three lines: two line breaks and the dots at the end.
    EXPECT_EQ(status->text().count('\n'), 2) << status->text().toStdString();
    EXPECT_TRUE(status->text().endsWith("...")) << status->text().toStdString();
    shoot(page, "sign-in", "error-long-text");

    page.onMessageForUi({{"message_type", 4}, {"device_vpn_enabled", true}});
    page.onMessageForUi(
        {{"message_type", 5}, {"state", 2}, {"message", "Tavro Device VPN connected. gw.example.test"}});
    page.onUpdateAuthorizationState(eState::Auth::Connected, "Connection established");
    // Statistics: 73400320 received bytes are exactly 70 MiB, 1536000 sent are 1500 KiB, and a
    // loss of 0.0125 is 1.25 percent.
    page.onMessageForUi({{"message_type", 1},
                         {"wireguard_statictic_object", QJsonObject{{"tx_bytes", 1536000},
                                                                    {"rx_bytes", 73400320},
                                                                    {"estimated_loss", 0.0125},
                                                                    {"time_since_last_handshake", 12},
                                                                    {"estimated_rtt", 20}}}});
    shoot(page, "sign-in", "connected-statistics");

    // Diagnostics run from the sign-in page: progress, then success, then a second run that fails
    // with code 3.
    page.onStartDiagnostics("/home/ivanov");
    page.onMessageForUi({{"message_type", 33}, {"current_task", 1}, {"total_tasks", 5}});
    shoot(page, "sign-in", "diagnostics-running");
    page.onMessageForUi({{"message_type", 32}, {"code", 0}, {"message", "ok"}, {"output_path", "/home/ivanov"}});
    shoot(page, "sign-in", "diagnostics-succeeded");
    // Started again so the failure answers a run of its own.
    page.onStartDiagnostics("/home/ivanov");
    page.onMessageForUi({{"message_type", 32}, {"code", 3}, {"message", "failed"}});
    shoot(page, "sign-in", "diagnostics-failed");
}
