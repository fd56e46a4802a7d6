/*
 * Walks the tray program's window through whole user journeys against a scripted service on a real
 * desktop. Each test stores or types profiles, starts the window through startWindow, and sends
 * service messages by their message_type number. It clicks and types through QTest or the X
 * server, then checks pages, tray state, the profiles file and every captured log line. Requests
 * the window sends back are counted by type. The password and second-factor code are fixed
 * strings, so the file and logs can be searched for them.
 */
#include "JourneyFixture.h"
#include "gui/widget/DiagnosticsPanel.h"
#include "gui/widget/EnterCredentials.h"
#include "gui/widget/ProfileAuthorization.h"
#include "gui/widget/TwoFactorInput.h"
#include "gui/widget/profiles/ProfileControl.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesControl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QTableView>
#include <QVBoxLayout>

namespace {

using namespace tavro::test;

// Fixed values so the profiles file, the requests and the trace logs can be searched for them.
const std::string typedPassword = "Journey-Pa55word";
const std::string typedCode = "424242";

// The profile names the settings page lists, in row order.
QStringList rowNames(const ProfilesControl& page) {
    // Layout items that are not ProfileControl rows are skipped; a page without profilesLayout
    // gives an empty list.
    QStringList names;
    const auto* layout = page.findChild<QVBoxLayout*>("profilesLayout");
    for (int i = 0; layout != nullptr && i < layout->count(); ++i) {
        if (auto* row = qobject_cast<ProfileControl*>(layout->itemAt(i)->widget())) {
            names << row->findChild<QLabel*>("infoLbl")->text();
        }
    }
    return names;
}

QStringList comboNames(const QComboBox& combo) {
    QStringList names;
    for (int i = 0; i < combo.count(); ++i) {
        names << combo.itemText(i);
    }
    return names;
}

void typeInto(QWidget* field, const std::string& text) {
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // null field.
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, QString::fromStdString(text));
}

// A profile with a login and a kept password, as an earlier run stored it.
ProfileInfo* storedProfile(const std::string& login, const std::string& password, bool keep) {
    auto* profile = new ProfileInfo(login, journeyHost, false, password, keep, false);
    // Step 4 expects the settings rows and the combo box to show these "Office " names.
    profile->setName("Office " + login);
    return profile;
}

// Step 1: a first start with nothing stored opens the editor; the saved profile keeps its password encrypted.
TEST_F(Journey, FirstStartOpensTheEditorAndTheFileKeepsThePasswordOnlyEncrypted) {
    startWindow(journeyConfig());
    ASSERT_TRUE(waitFor([&] { return m_window->isVisible(); }, desktopLimitMs))
        << "a first profile is asked for in a shown window";
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr) << "the editor opens by itself";
    typeInto(editor->findChild<QLineEdit*>("nameEdit"), "Head office");
    typeInto(editor->findChild<QLineEdit*>("loginEdit"), "ivanov");
    typeInto(editor->findChild<QLineEdit*>("passwordEdit"), typedPassword);
    auto* host = editor->findChild<QLineEdit*>("hostEdit");
    // Cleared first so the field holds only the typed host, whatever it started with.
    host->clear();
    typeInto(host, journeyHost);
    auto* keep = editor->findChild<QCheckBox*>("keepPasswordCbx");
    ASSERT_NE(keep, nullptr);
    // Clicked near its left edge at half height; the next line proves the click toggled it.
    QTest::mouseClick(keep, Qt::LeftButton, {}, QPoint(4, keep->height() / 2));
    ASSERT_TRUE(keep->isChecked());
    shot("01-first-profile");
    QTest::mouseClick(editor->findChild<QPushButton*>("saveBtn"), Qt::LeftButton);

    ASSERT_TRUE(waitFor([&] { return qobject_cast<ProfileAuthorization*>(currentPage()) != nullptr; }, desktopLimitMs));
    const QByteArray file = profilesFileContent();
    ASSERT_FALSE(file.isEmpty()) << profilesFile().toStdString();
    EXPECT_TRUE(file.contains("Head office"));
    EXPECT_TRUE(file.contains("ivanov"));
    // Neither the plain nor the base64 form of the password may appear in the file.
    EXPECT_FALSE(file.contains(QByteArray::fromStdString(typedPassword))) << file.constData();
    EXPECT_FALSE(file.contains(QByteArray::fromStdString(typedPassword).toBase64())) << file.constData();
    // Encrypted, not dropped: the store reads it back.
    ProfileSettings store(TMainWnd::productVersion, QSettings::UserScope);
    const LoadedProfiles loaded = store.getProfiles();
    ASSERT_EQ(loaded.profiles.size(), 1u);
    const auto* profile = dynamic_cast<const ProfileInfo*>(loaded.profiles.front().get());
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->password, typedPassword);
    EXPECT_TRUE(m_log->mentioning(typedPassword).empty());
}

// Step 2: connect, the second factor over the disabled window, connected with statistics, disconnect from the tray.
TEST_F(Journey, ConnectWithSecondFactorThenDisconnectFromTheTray) {
    storeProfiles({storedProfile("ivanov", typedPassword, true)});
    startWindow(journeyConfig());
    ASSERT_TRUE(waitFor([&] { return m_window->isVisible(); }, desktopLimitMs));
    auto* page = qobject_cast<ProfileAuthorization*>(currentPage());
    ASSERT_NE(page, nullptr);
    AgentTray& tray = m_window->tray();
    EXPECT_EQ(tray.iconName(), AgentTray::disconnectedIcon);

    QTest::mouseClick(page->findChild<QPushButton*>("authControlBtn"), Qt::LeftButton);
    // Request 15 must carry the stored login, password and host.
    ASSERT_TRUE(waitForRequest(15));
    const QJsonObject authorize = m_service.lastOfType(15);
    EXPECT_EQ(authorize.value("login").toString(), "ivanov");
    EXPECT_EQ(authorize.value("password").toString().toStdString(), typedPassword);
    EXPECT_EQ(authorize.value("ngfw_host").toString(), journeyHost);

    // State 2 turns the tray to the busy icon and its disconnect action into "Cancel".
    deliver(authState(2, "Connecting"));
    EXPECT_EQ(tray.iconName(), AgentTray::processIcon);
    EXPECT_EQ(tray.disconnectAction()->text(), "Cancel");
    EXPECT_TRUE(tray.disconnectAction()->isVisible());
    shot("02-connecting");

    // A message of type 30 with subject 2fa_required opens the code popup and disables the window
    // under it.
    deliver(message(30, {{"subject", "2fa_required"},
                         {"value", "initial"},
                         {"payload", QJsonObject{{"message", "Enter the code from your authenticator app"}}}}));
    TwoFactorInput* popup = m_window->twoFactorPopup();
    ASSERT_TRUE(waitFor([&] { return popup->isVisible(); }, desktopLimitMs));
    EXPECT_FALSE(m_window->isEnabled()) << "the window waits under the popup";
    EXPECT_TRUE(m_window->geometry().intersects(popup->geometry())) << "the popup lies over the window";
    shot("03-second-factor");
    auto* code = popup->findChild<QLineEdit*>("codeEdit");
    typeInto(code, typedCode);
    // Return submits the code as request 19, which hides the popup and enables the window again.
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_TRUE(waitForRequest(19));
    EXPECT_EQ(m_service.lastOfType(19).value("2fa_code").toString().toStdString(), typedCode);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(m_window->isEnabled());

    // State 5 gives the connected icon and text and announces itself in a balloon.
    deliver(authState(5, "Connection established"));
    EXPECT_EQ(tray.iconName(), AgentTray::connectedIcon);
    EXPECT_EQ(tray.stateText(), "Connected");
    EXPECT_EQ(tray.disconnectAction()->text(), "Disconnect");
    QWidget* balloon = waitForTopLevel("QBalloonTip");
    ASSERT_NE(balloon, nullptr) << "connected is announced in a balloon";
    EXPECT_TRUE(labelTexts(*balloon).contains("Connection established"));
    shot("04-connected");

    // The statistics rows follow each second's report.
    auto* table = page->findChild<QTableView*>();
    ASSERT_NE(table, nullptr) << "--show-wg-stats shows the statistics";
    ASSERT_TRUE(waitFor([&] { return table->isVisible(); }, desktopLimitMs));
    const auto sentCell = [&] { return table->model()->index(1, 1).data().toString(); };
    QStringList sent;
    // Three reports with growing byte counts (4096, 8192, 12288 sent); removeDuplicates returns 0
    // only if all three cell texts differ, so each report changed the table.
    for (qint64 second = 1; second <= 3; ++second) {
        deliver(message(1, {{"wireguard_statictic_object", QJsonObject{{"time_since_last_handshake", second},
                                                                       {"tx_bytes", 4096 * second},
                                                                       {"rx_bytes", 9000 * second},
                                                                       {"estimated_loss", 0.0},
                                                                       {"estimated_rtt", 12}}}}));
        sent << sentCell();
    }
    EXPECT_EQ(sent.removeDuplicates(), 0) << sent.join(", ").toStdString();
    shot("05-statistics");

    // Disconnect through the tray's own menu, clicked on the screen.
    balloon = visibleTopLevel("QBalloonTip");
    // Any balloon still shown is closed before the tray icon is clicked.
    if (balloon != nullptr) {
        balloon->close();
    }
    QWidget* icon = waitForTrayIcon();
    ASSERT_NE(icon, nullptr);
    // Button 3 is the right button in X numbering, which opens the tray menu.
    ASSERT_TRUE(clickOn(*icon, 3));
    const QMenu* menu = tray.menu();
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, desktopLimitMs));
    shot("06-tray-menu");
    // actionGeometry takes a non-const QAction, hence the cast.
    ASSERT_TRUE(clickAt(*menu, menu->actionGeometry(const_cast<QAction*>(tray.disconnectAction())).center()));
    ASSERT_TRUE(waitForRequest(18, 1, desktopLimitMs));

    // Returns the first log line holding the secret, or an empty string, so a failure prints the
    // offending line.
    const auto secrets = [&](const std::string& secret) {
        const auto lines = m_log->mentioning(secret);
        return lines.empty() ? std::string() : lines.front();
    };
    EXPECT_EQ(secrets(typedPassword), "") << "no log line at trace level holds the password";
    EXPECT_EQ(secrets(typedCode), "") << "no log line at trace level holds the code";
}

// Step 3: a profile without a password asks for the credentials each time, by keyboard alone.
TEST_F(Journey, CredentialsAreAskedForByKeyboardAndForgottenAfterConnecting) {
    // An empty login and no kept password force the credentials dialog on every connect.
    storeProfiles({storedProfile("", "", false)});
    startWindow(journeyConfig());
    auto* page = qobject_cast<ProfileAuthorization*>(currentPage());
    ASSERT_NE(page, nullptr);
    const auto answerByKeyboard = [&](const std::string& login, const std::string& password) {
        // Login and password are captured by value because the handler runs when the dialog opens,
        // after answerByKeyboard has returned. Focus starts in the login field; Tab moves on to
        // the password and Return accepts.
        whenModalOpens([&, login, password](QWidget& dialog) {
            EXPECT_NE(qobject_cast<EnterCredentials*>(&dialog), nullptr);
            shot("07-credentials");
            QWidget* focus = QApplication::focusWidget();
            typeInto(focus, login);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            typeInto(QApplication::focusWidget(), password);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
    };
    auto* connectButton = page->findChild<QPushButton*>("authControlBtn");
    answerByKeyboard("petrov", typedPassword);
    QTest::mouseClick(connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForRequest(15));
    EXPECT_EQ(m_service.lastOfType(15).value("login").toString(), "petrov");
    EXPECT_EQ(m_service.lastOfType(15).value("password").toString().toStdString(), typedPassword);

    deliver(authState(2, "Connecting"));
    deliver(authState(5, "Connection established"));
    const auto* profile = dynamic_cast<const ProfileInfo*>(m_window->profiles()->at(0));
    ASSERT_NE(profile, nullptr);
    // The connection succeeded, yet the profile kept no password.
    EXPECT_TRUE(profile->password.empty()) << "a password typed for one connection is not kept";
    deliver(authState(0, "Disconnected"));

    // The next connect asks again; a cancelled dialog sends nothing.
    whenModalOpens([](QWidget& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
    QTest::mouseClick(connectButton, Qt::LeftButton);
    // A request the click had sent would arrive before one sent after it on the same connection.
    const int unauthorizeRequests = static_cast<int>(m_service.receivedTypes().count(18));
    m_window->serviceConnection()->unauthRequest();
    ASSERT_TRUE(waitForRequest(18, unauthorizeRequests + 1));
    EXPECT_EQ(m_service.receivedTypes().count(15), 1);
    EXPECT_FALSE(profilesFileContent().contains(QByteArray::fromStdString(typedPassword)));
}

// Step 4: editing renames the profile everywhere; deleting through the question removes it; a new window agrees.
TEST_F(Journey, EditAndDeleteReachRowComboAndFile) {
    // Two stored profiles, so the rename and the delete each touch a different row.
    storeProfiles({storedProfile("ivanov", typedPassword, true), storedProfile("sidorov", "other", true)});
    startWindow(journeyConfig());
    auto* authorization = qobject_cast<ProfileAuthorization*>(currentPage());
    ASSERT_NE(authorization, nullptr);
    auto* combo = authorization->findChild<QComboBox*>("profilesComBox");
    QTest::mouseClick(authorization->findChild<QPushButton*>("showSettingsBtn"), Qt::LeftButton);
    auto* settings = qobject_cast<ProfilesControl*>(currentPage());
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(rowNames(*settings), (QStringList{"Office ivanov", "Office sidorov"}));

    auto* firstRow =
        qobject_cast<ProfileControl*>(settings->findChild<QVBoxLayout*>("profilesLayout")->itemAt(0)->widget());
    ASSERT_NE(firstRow, nullptr);
    QTest::mouseClick(firstRow->findChild<QPushButton*>("editBtn"), Qt::LeftButton);
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr);
    auto* name = editor->findChild<QLineEdit*>("nameEdit");
    // Select all first, so the typed name replaces the old one.
    name->selectAll();
    typeInto(name, "Branch");
    shot("08-edit");
    QTest::mouseClick(editor->findChild<QPushButton*>("saveBtn"), Qt::LeftButton);
    // Saving goes back to the settings page; the rows, the combo box and the file must all show
    // the new name.
    ASSERT_TRUE(waitFor([&] { return currentPage() == settings; }, desktopLimitMs));
    EXPECT_EQ(rowNames(*settings), (QStringList{"Branch", "Office sidorov"}));
    EXPECT_EQ(comboNames(*combo), (QStringList{"Branch", "Office sidorov"}));
    EXPECT_TRUE(profilesFileContent().contains("Branch"));
    EXPECT_FALSE(profilesFileContent().contains("Office ivanov"));

    auto* secondRow =
        qobject_cast<ProfileControl*>(settings->findChild<QVBoxLayout*>("profilesLayout")->itemAt(1)->widget());
    ASSERT_NE(secondRow, nullptr);
    // Answers the delete question by clicking the button whose text is "Delete".
    whenModalOpens([&](QWidget& modal) {
        auto* box = qobject_cast<QMessageBox*>(&modal);
        ASSERT_NE(box, nullptr);
        shot("09-delete-question");
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == "Delete") {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
    });
    QTest::mouseClick(secondRow->findChild<QPushButton*>("deleteBtn"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return rowNames(*settings) == QStringList{"Branch"}; }, desktopLimitMs));
    EXPECT_EQ(comboNames(*combo), QStringList{"Branch"});
    EXPECT_FALSE(profilesFileContent().contains("sidorov"));

    // A new window lists what the file holds.
    m_window.reset();
    openWindow();
    EXPECT_EQ(comboNames(*m_window->findChild<QComboBox*>("profilesComBox")), QStringList{"Branch"});
}

// Step 5: diagnostics through Qt's own directory dialog, progress, result, and the result's balloon.
TEST_F(Journey, DiagnosticsReportProgressAndTheResultBalloonOpensThePage) {
    storeProfiles({storedProfile("ivanov", typedPassword, true)});
    startWindow(journeyConfig());
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());
    // Slots are invoked by name to reach pages without going through the menus.
    QMetaObject::invokeMethod(m_window.get(), "onShowDiagnostics");
    auto* panel = qobject_cast<DiagnosticsPanel*>(currentPage());
    ASSERT_NE(panel, nullptr);
    // The non-native directory dialog exposes fileNameEdit; Return accepts the typed directory.
    whenModalOpens([&](QWidget& modal) {
        auto* dialog = qobject_cast<QFileDialog*>(&modal);
        ASSERT_NE(dialog, nullptr) << "Qt's own dialog, not a platform one";
        shot("10-directory-dialog");
        auto* fileName = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(fileName, nullptr);
        fileName->setText(output.path());
        QTest::keyClick(fileName, Qt::Key_Return);
    });
    QTest::mouseClick(panel->findChild<QPushButton*>("startDiagnosticsBtn"), Qt::LeftButton);
    ASSERT_TRUE(waitForRequest(31));
    // Compared as QDir so that different spellings of the same path match.
    EXPECT_EQ(QDir(m_service.lastOfType(31).value("output_path").toString()), QDir(output.path()));

    auto* bar = panel->findChild<QProgressBar*>("progressBar");
    ASSERT_NE(bar, nullptr);
    // A type 33 report with current task 2 of 5 sets the bar to 2.
    deliver(message(33, {{"step", 1}, {"current_task", 2}, {"total_tasks", 5}}));
    EXPECT_EQ(bar->value(), 2);
    shot("11-diagnostics-progress");
    const QString archive = output.path() + "/tavro-diagnostics-2026-01-01T00-00-00.zip";
    // A successful type 32 result names the archive; the status label shows it and a balloon
    // announces it.
    deliver(message(32, {{"code", 0}, {"status", true}, {"message", archive}}));
    EXPECT_TRUE(panel->findChild<QLabel*>("statusLabel")->text().contains("tavro-diagnostics"));
    QWidget* balloon = waitForTopLevel("QBalloonTip");
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(labelTexts(*balloon).contains("Diagnostics saved"));
    shot("12-diagnostics-saved");

    // Elsewhere in the window, a click on the result's balloon comes back to the page.
    QMetaObject::invokeMethod(m_window.get(), "onShowProfileAuthorization");
    ASSERT_NE(currentPage(), panel);
    ASSERT_TRUE(clickOn(*balloon));
    EXPECT_TRUE(waitFor([&] { return currentPage() == panel; }, desktopLimitMs));
}

// Step 6: the service goes away and comes back.
TEST_F(Journey, LosingTheServiceShowsTheWindowOnceAndWarnsOnceAndKeepsTheEditor) {
    storeProfiles({storedProfile("ivanov", typedPassword, true)});
    // Without --show the window starts hidden, so losing the service is what shows it.
    startWindow(journeyConfig(), {"--show-wg-stats"});
    ASSERT_FALSE(m_window->isVisible());
    QMetaObject::invokeMethod(m_window.get(), "onCreateNewProfile");
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr);
    typeInto(editor->findChild<QLineEdit*>("nameEdit"), "Half typed");

    int shows = 0;
    // Counts Show events on the window; returning false lets every event through.
    struct ShowCounter : QObject {
        int* shows;
        explicit ShowCounter(int* n) : shows(n) {}
        bool eventFilter(QObject*, QEvent* event) override {
            *shows += event->type() == QEvent::Show ? 1 : 0;
            return false;
        }
    } counter(&shows);
    m_window->installEventFilter(&counter);
    // Counts log lines that start with "showTray Warning".
    const auto warnings = [&] {
        int n = 0;
        for (const auto& line : m_log->lines()) {
            n += line.text.rfind("showTray Warning", 0) == 0 ? 1 : 0;
        }
        return n;
    };

    // Greeting requests seen so far, to detect the new one after the restart.
    const int greetings = m_service.receivedTypes().count(9);
    m_service.stop();
    ASSERT_TRUE(waitFor([&] { return m_window->isVisible(); }, desktopLimitMs));
    // Several reconnection attempts fail meanwhile.
    const int attempts = m_log->count("ServiceConnection", "onSocketError");
    ASSERT_TRUE(
        waitFor([&] { return m_log->count("ServiceConnection", "onSocketError") >= attempts + 3; }, desktopLimitMs));
    shot("13-service-lost");
    EXPECT_EQ(shows, 1) << "the window is shown once, not at every attempt";
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(currentPage(), editor) << "an open editor stays";
    EXPECT_EQ(editor->findChild<QLineEdit*>("nameEdit")->text(), "Half typed");

    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().count(9) > greetings; }, desktopLimitMs))
        << "the greeting repeats";
    deliver(authState(0, "Disconnected"));
    // Reconnecting repeats the greeting but not the window's first connect, and the half-typed
    // editor stays open.
    EXPECT_EQ(windowFirstConnects(), 1) << "no second first connect";
    EXPECT_EQ(currentPage(), editor);
    m_window->removeEventFilter(&counter);
}

} // namespace
