#include "Ipc/LocalSocketName.h"
#include "Ipc/TLocalSocket.h"
#include "MainWindowFixture.h"
#include "ModalDriver.h"
#include "ProgramSide.h"
#include "SSOProfileInfo.h"
#include "gui/widget/ProfileAuthorization.h"
#include "gui/widget/TwoFactorInput.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesListModel.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

using tavro::test::adminConfig;
using tavro::test::adminProfile;
using tavro::test::eventLimitMs;
using tavro::test::gatewayHost;
using tavro::test::waitFor;

const QJsonObject defaultConfig{{"default_config", true}};

class MainWindow : public tavro::test::MainWindowFixture {
protected:
    QWidget* currentPage() const { return m_window->findChild<QStackedWidget*>("pages")->currentWidget(); }
    ProfileAuthorization* signInPage() const { return m_window->findChild<ProfileAuthorization*>(); }
    int selectedRow() const { return signInPage()->findChild<QComboBox*>("profilesComBox")->currentIndex(); }
    // Editors among the pages, and editors alive at all once those closed are deleted.
    int editorPages() const {
        const auto* pages = m_window->findChild<QStackedWidget*>("pages");
        int count = 0;
        for (int i = 0; i < pages->count(); ++i) {
            count += qobject_cast<ProfileEditor*>(pages->widget(i)) != nullptr ? 1 : 0;
        }
        return count;
    }
    int editorCount() const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return static_cast<int>(m_window->findChildren<ProfileEditor*>().size());
    }
};

TEST_F(MainWindow, HostLineShowsOnlyForAConnectedUserWithTheDeviceVpnUp) {
    startWindow(defaultConfig);
    auto* label = m_window->findChild<QLabel*>("hostLabel");
    auto* copy = m_window->findChild<QPushButton*>("hostCopyBtn");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(copy, nullptr);

    struct Case {
        const char* host;
        int auth;
        int deviceVpn;
        bool shown;
    };
    const Case cases[] = {
        {"gw", 5, 1, false}, {"gw", 5, 2, true},  {"gw", 2, 3, true},  {"gw", 1, 2, false},
        {"", 5, 2, false},   {"gw", 0, 2, false}, {"gw", 5, 0, false},
    };
    for (const Case& c : cases) {
        deliver({{"message_type", 6}, {"message", c.host}});
        deliver({{"message_type", 26}, {"state", c.auth}, {"message", "state"}});
        deliver({{"message_type", 5}, {"state", c.deviceVpn}, {"message", "device"}});
        EXPECT_EQ(!label->isHidden(), c.shown) << c.host << " " << c.auth << " " << c.deviceVpn;
        EXPECT_EQ(!copy->isHidden(), c.shown) << c.host << " " << c.auth << " " << c.deviceVpn;
        EXPECT_EQ(label->text(), QString("Server: ") + c.host);
    }

    // The service goes away: the line hides although the user's last state was connected.
    deliver({{"message_type", 6}, {"message", "gw"}});
    deliver({{"message_type", 26}, {"state", 5}, {"message", "Connected"}});
    deliver({{"message_type", 5}, {"state", 2}, {"message", "device"}});
    ASSERT_FALSE(label->isHidden());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Server: gw");
    m_service.stop();
    ASSERT_TRUE(waitFor([&] { return label->isHidden(); }, eventLimitMs));
}

TEST_F(MainWindow, InstanceSocketShowsTheWindowForShowRequestsOnly) {
    startWindow(defaultConfig);
    struct Case {
        QJsonObject message;
        bool shows;
    };
    const Case cases[] = {
        {QJsonObject{{"message_type", 0}}, true},
        {QJsonObject{{"x", 1}}, true},
        {QJsonObject{}, false},
        {QJsonObject{{"message_type", 3}}, false},
    };
    for (const Case& c : cases) {
        m_window->close();
        ASSERT_FALSE(m_window->isVisible());
        TLocalSocket socket;
        socket.connectToServer(LocalSocketName::clientInstance, QIODevice::ReadWrite);
        ASSERT_TRUE(socket.waitForConnected(tavro::test::eventLimitMs));
        const auto showRequests = [&] {
            const auto lines = m_log.lines();
            return std::count_if(lines.begin(), lines.end(),
                                 [](const auto& line) { return line.text == "onShowRequest"; });
        };
        const auto before = showRequests();
        socket.sendMessage(c.message);
        // A show request after it on the same socket: once it is handled, the case's message was too.
        socket.sendMessage(QJsonObject{{"message_type", 0}});
        socket.waitForBytesWritten(tavro::test::eventLimitMs);
        const auto requests = [&] { return showRequests() - before; };
        ASSERT_TRUE(waitFor([&] { return requests() >= 1; }, eventLimitMs));
        ASSERT_TRUE(waitFor([&] { return requests() >= (c.shows ? 2 : 1); }, eventLimitMs));
        EXPECT_EQ(requests(), c.shows ? 2 : 1) << QJsonDocument(c.message).toJson().toStdString();
        EXPECT_TRUE(m_window->isVisible());
    }
}

// What the administrator's profiles of each type become, with and without a reachable domain.
TEST_F(MainWindow, AdministratorProfilesByType) {
    for (const bool domainReachable : {true, false}) {
        SCOPED_TRACE(domainReachable ? "domain reachable" : "no domain");
        if (!domainReachable) {
            m_sso->domain.reset();
        }
        startWindow(adminConfig(
            {adminProfile("Office", "password"), adminProfile("Domain", "sso"), adminProfile("Device", "device")}));
        const std::vector<std::string> expected =
            domainReachable ? std::vector<std::string>{"Office", "Domain"} : std::vector<std::string>{"Office"};
        EXPECT_EQ(profileNames(), expected);
        for (const ProfileInfoBase* profile : m_window->profiles()->getProfiles()) {
            EXPECT_EQ(profile->origin, ProfileInfoBase::originAdministrator) << profile->name();
            EXPECT_EQ(profile->host, gatewayHost) << profile->name();
        }
        if (domainReachable) {
            const auto* sso = dynamic_cast<const SSOProfileInfo*>(m_window->profiles()->at(1));
            ASSERT_NE(sso, nullptr);
            EXPECT_EQ(sso->login, "ivanov");
            EXPECT_EQ(sso->dcDomain, "EXAMPLE.TEST");
        }
        EXPECT_FALSE(m_window->isVisible());
        EXPECT_FALSE(m_exitCode.has_value());
        m_window.reset();
        m_service.stop();
    }
}

// The first connect picks, connects or shows as the stored profiles, the administrator and the command line ask.
TEST_F(MainWindow, FirstConnectAutoConnectAutoSelectAndShow) {
    struct Case {
        const char* name;
        bool storedAutoConnect;
        QJsonObject config;
        std::vector<std::string> args;
        int selected;
        const char* authorizedLogin;
        bool shown;
    };
    const Case cases[] = {
        {"stored auto-connect profile", true, defaultConfig, {}, 0, "ivanov", false},
        {"administrator auto-select",
         false,
         adminConfig({adminProfile("Office", "password"), adminProfile("Branch", "password", true)}),
         {},
         2,
         nullptr,
         false},
        {"administrator auto-connect without a password",
         false,
         adminConfig({adminProfile("Office", "password", true, true)}),
         {},
         1,
         nullptr,
         true},
        {"auto-connect profile that is not offered",
         false,
         adminConfig({adminProfile("Domain", "sso", true, true)}),
         {},
         0,
         nullptr,
         false},
        {"show option", false, defaultConfig, {"--show"}, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sso->domain.reset();
        storeProfiles({new ProfileInfo("ivanov", gatewayHost, c.storedAutoConnect, "secret", true, false)});
        startWindow(c.config, c.args);
        EXPECT_EQ(selectedRow(), c.selected);
        if (c.authorizedLogin != nullptr) {
            ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(15).isEmpty(); }, eventLimitMs));
            EXPECT_EQ(m_service.lastOfType(15).value("login"), c.authorizedLogin);
            EXPECT_EQ(m_service.lastOfType(15).value("password"), "secret");
            EXPECT_TRUE(m_log.contains(spdlog::level::debug, "profile found for auto connect"));
        } else {
            deliver({{"message_type", 6}, {"message", ""}});
            letRequestsArrive();
            EXPECT_TRUE(m_service.lastOfType(15).isEmpty());
            EXPECT_TRUE(m_service.lastOfType(16).isEmpty());
        }
        EXPECT_EQ(m_window->isVisible(), c.shown);
        EXPECT_FALSE(m_exitCode.has_value());
        m_window.reset();
        m_service.stop();
    }
    // The administrator's auto-connect profile has no credentials: the attempt fails without asking for them.
    const std::vector<std::string> shown = notifications();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& line) {
        return line.rfind("Warning Failed to start password authorization", 0) == 0;
    }));
}

// The welcome page opens in the browser only for a web address; anything else is logged and the client runs on.
TEST_F(MainWindow, WelcomeUrlOpensOnlyWebPages) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString record = bin.filePath("opened");
    QFile opener(bin.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(record).toLocal8Bit());
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray previousPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ":" + previousPath);
    startWindow(defaultConfig);

    const auto opened = [&] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto refusals = [&] {
        const auto lines = m_log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const tavro::test::LogCapture::Line& line) {
            return line.level == spdlog::level::warn &&
                   line.text.rfind("Failed to launch browser for welcomeUrl. ", 0) == 0;
        });
    };
    for (const char* refused : {"file:///bin/sh", "javascript:alert(1)"}) {
        const auto before = refusals();
        deliver({{"message_type", 30}, {"subject", "welcome_url"}, {"value", refused}});
        EXPECT_EQ(refusals(), before + 1) << refused;
    }
    deliver({{"message_type", 30}, {"subject", "welcome_url"}, {"value", "https://portal.example.test/welcome"}});
    ASSERT_TRUE(waitFor([&] { return !opened().isEmpty(); }, eventLimitMs));
    EXPECT_EQ(opened(), "https://portal.example.test/welcome\n");
    EXPECT_FALSE(m_exitCode.has_value());
    qputenv("PATH", previousPath);
}

// The second-factor popup lies over the disabled window until a code, a cancel or the service's next word.
TEST_F(MainWindow, SecondFactorPopup) {
    startWindow(defaultConfig);
    TwoFactorInput* popup = m_window->twoFactorPopup();
    const auto ask = [&] {
        deliver({{"message_type", 30},
                 {"subject", "2fa_required"},
                 {"value", "initial"},
                 {"payload", QJsonObject{{"message", "Enter the code from the SMS"}}}});
        ASSERT_TRUE(popup->isVisible());
        EXPECT_FALSE(m_window->isEnabled());
    };

    // Asked while the window is hidden (an automatic connection): the window comes up under the popup.
    ASSERT_FALSE(m_window->isVisible());
    ask();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(popup->findChild<QLabel*>("label")->text(), "Enter the code from the SMS");
    auto* code = popup->findChild<QLineEdit*>("codeEdit");
    QTest::keyClicks(code, "123456");
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(19).isEmpty(); }, eventLimitMs));
    EXPECT_EQ(m_service.lastOfType(19).value("2fa_code"), "123456");
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(m_window->isEnabled());

    struct Case {
        const char* name;
        QJsonObject message;
        bool closes;
    };
    const Case cases[] = {
        {"still waiting", {{"message_type", 26}, {"state", 7}, {"message", "2FA checking"}}, false},
        {"connected", {{"message_type", 26}, {"state", 5}, {"message", "Connected"}}, true},
        {"error", {{"message_type", 26}, {"state", 1}, {"message", "Wrong code"}}, true},
        {"unauthorize", {{"message_type", 30}, {"subject", "unauthorize"}}, true},
        {"wait broken", {{"message_type", 30}, {"subject", "2fa_required"}, {"value", "failed"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ask();
        deliver(c.message);
        EXPECT_EQ(popup->isVisible(), !c.closes);
        EXPECT_EQ(m_window->isEnabled(), c.closes);
    }
    const std::vector<std::string> shown = notifications();
    EXPECT_EQ(shown.back(), "Warning Another request while waiting 2FA");

    // Cancel sends Unauthorize; a lost service closes the popup too.
    const int unauthorizeBefore = static_cast<int>(m_service.receivedTypes().count(18));
    QTest::mouseClick(popup->findChild<QPushButton*>("cancelBtn"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().count(18) > unauthorizeBefore; }, eventLimitMs));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(m_window->isEnabled());
    ask();
    m_service.stop();
    ASSERT_TRUE(waitFor([&] { return !popup->isVisible(); }, eventLimitMs));
    EXPECT_TRUE(m_window->isEnabled());
    EXPECT_FALSE(m_exitCode.has_value());
}

// The service is retried every few seconds while it is away: the window comes up once, not at every attempt.
TEST_F(MainWindow, LostServiceShowsTheWindowOnce) {
    startWindow(defaultConfig);
    const auto losses = [&] {
        const auto lines = m_trayLog.lines();
        return std::count_if(lines.begin(), lines.end(), [](const tavro::test::LogCapture::Line& line) {
            return line.text.rfind("onUpdateServiceConnectionState: state = NotConnected", 0) == 0;
        });
    };
    // A profile being written when the service goes: the editor stays.
    m_window->findChild<QPushButton*>("newProfileBtn")->click();
    auto* editor = m_window->findChild<ProfileEditor*>();
    ASSERT_NE(editor, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(m_window->isVisible());
        m_service.stop();
        ASSERT_TRUE(waitFor([&] { return m_window->isVisible(); }, eventLimitMs));
        EXPECT_EQ(currentPage(), editor);
        m_window->close();
        const auto seen = losses();
        ASSERT_TRUE(waitFor([&] { return losses() >= seen + 3; }, eventLimitMs));
        EXPECT_FALSE(m_window->isVisible());
        // Back, and lost again later: that loss shows the window again.
        ASSERT_TRUE(m_service.start());
        ASSERT_TRUE(waitFor([&] { return m_service.connectionCount() > round + 1; }, eventLimitMs));
        ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().count(9) > round + 1; }, eventLimitMs));
    }
    const std::vector<std::string> shown = notifications();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Warning Restarting the connection to the Service"), 1)
        << "the repeat stays quiet for 20 s";
    // The service greets again after each return, but the administrator's configuration applies once.
    const auto lines = m_log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const tavro::test::LogCapture::Line& line) { return line.text == "processFirstConnect"; }),
        1);
    EXPECT_EQ(editorPages(), 1);
    EXPECT_FALSE(m_exitCode.has_value());
}

// Profiles the administrator's options take out of the list stay usable objects; the page then offers only the
// administrator's, and a connect with one of them asks for the credentials it lacks.
TEST_F(MainWindow, DenyCreateRemovesTheUsersProfilesAndThePageWorksOn) {
    storeProfiles({new ProfileInfo("ivanov", gatewayHost, true, "secret", true, false),
                   new ProfileInfo("petrov", gatewayHost, false, "secret", true, false)});
    startWindow(adminConfig({adminProfile("Office", "password")}, true));
    EXPECT_EQ(profileNames(), std::vector<std::string>{"Office"});
    letRequestsArrive();
    EXPECT_TRUE(m_service.lastOfType(15).isEmpty()) << "the removed auto-connect profile does not connect";
    EXPECT_TRUE(m_window->findChild<QPushButton*>("newProfileBtn")->isHidden());

    tavro::test::whenModalOpens([](QWidget& dialog) {
        dialog.findChild<QLineEdit*>("loginEdit")->setText("sidorov");
        dialog.findChild<QLineEdit*>("passwordEdit")->setText("typed secret");
        dialog.findChild<QPushButton*>("okBtn")->click();
    });
    auto* connect = signInPage()->findChild<QPushButton*>("authControlBtn");
    ASSERT_TRUE(connect->isEnabled());
    connect->click();
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(15).isEmpty(); }, eventLimitMs));
    EXPECT_EQ(m_service.lastOfType(15).value("login"), "sidorov");
    EXPECT_EQ(m_service.lastOfType(15).value("password"), "typed secret");
    EXPECT_EQ(m_service.lastOfType(15).value("ngfw_host"), gatewayHost);

    // Typed for this attempt only: gone once connected.
    deliver({{"message_type", 26}, {"state", 5}, {"message", "Connected"}});
    const auto* office = dynamic_cast<const ProfileInfo*>(m_window->profiles()->at(0));
    ASSERT_NE(office, nullptr);
    EXPECT_TRUE(office->password.empty());
}

// One editor at a time: creating a profile while one is open cancels it, and only a saved profile is kept.
TEST_F(MainWindow, FirstProfileEditorAndCreateWhileEditing) {
    startWindow(adminConfig({}, false));
    // Nothing to offer: the editor for a first profile, shown.
    EXPECT_TRUE(m_window->isVisible());
    ASSERT_EQ(editorCount(), 1);
    EXPECT_EQ(currentPage(), m_window->findChild<ProfileEditor*>());

    m_window->findChild<QPushButton*>("newProfileBtn")->click();
    EXPECT_EQ(editorPages(), 1);
    EXPECT_EQ(editorCount(), 1);
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>("nameEdit")->setText("Home");
    editor->findChild<QLineEdit*>("loginEdit")->setText("ivanov");
    editor->findChild<QLineEdit*>("hostEdit")->setText(gatewayHost);
    editor->findChild<QPushButton*>("saveBtn")->click();
    EXPECT_EQ(editorPages(), 0);
    EXPECT_EQ(editorCount(), 0);
    EXPECT_EQ(profileNames(), std::vector<std::string>{"Home"});
    EXPECT_EQ(currentPage(), signInPage()) << "the first profile returns to the sign-in page";

    // Stored: a new window offers it.
    m_window.reset();
    m_service.stop();
    startWindow(adminConfig({}, false));
    EXPECT_EQ(profileNames(), std::vector<std::string>{"Home"});
    EXPECT_EQ(editorCount(), 0);
}

// What the window cannot make sense of ends the program with the error in its log, through the application
// object, as any escaped exception does.
TEST_F(MainWindow, StrictEndingsOfTheProgram) {
    struct Case {
        const char* name;
        QJsonObject config;
        QJsonObject after;
        const char* error;
    };
    const Case cases[] = {
        {"undefined administrator profile",
         adminConfig({adminProfile("Broken", "undefined")}),
         {},
         "Unhandled exception: Undefined profile from JSON config"},
        {"unknown second-factor request",
         defaultConfig,
         {{"message_type", 30}, {"subject", "2fa_required"}, {"value", "bogus"}},
         "Unhandled exception: Unknown 2fa_required bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.clearReceived();
        m_service.setGreeting({QJsonObject{{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}}});
        m_service.setReplies(9, {QJsonObject{{"message_type", 13}, {"message", c.config}}});
        ASSERT_TRUE(m_service.start());
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(TAVRO_CLIENT_PROGRAM, {"--log-to-stderr"});
        ASSERT_TRUE(client.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().contains(9); }, tavro::test::programLimitMs));
        if (!c.after.isEmpty()) {
            m_service.sendToLast(c.after);
        }
        ASSERT_TRUE(waitFor([&] { return client.state() == QProcess::NotRunning; }, tavro::test::programLimitMs));
        const QString log = QString::fromLocal8Bit(client.readAll());
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 1) << log.toStdString();
        EXPECT_TRUE(log.contains(c.error)) << log.toStdString();
        EXPECT_TRUE(log.contains("Fatal error")) << log.toStdString();
        m_service.stop();
    }
}

// The tray's menu and icon and the service's control messages drive the window.
TEST_F(MainWindow, TrayAndControlMessages) {
    startWindow(defaultConfig);
    AgentTray& tray = m_window->tray();
    auto* icon = const_cast<QSystemTrayIcon*>(tray.trayIcon());

    const_cast<QAction*>(tray.showAction())->trigger();
    EXPECT_TRUE(m_window->isVisible());
    Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m_window->isVisible());
    Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m_window->isVisible());
    m_window->close();
    deliver({{"message_type", 30}, {"subject", "is_visible"}});
    EXPECT_TRUE(m_window->isVisible());

    deliver({{"message_type", 26}, {"state", 2}, {"message", "Connecting"}});
    ASSERT_TRUE(tray.disconnectAction()->isEnabled());
    const_cast<QAction*>(tray.disconnectAction())->trigger();
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(18).isEmpty(); }, eventLimitMs));

    // New profiles start with the gateway the service announced.
    deliver({{"message_type", 30}, {"subject", "ngfw_address"}, {"value", "gw2.example.test"}});
    m_window->findChild<QPushButton*>("newProfileBtn")->click();
    auto* editor = m_window->findChild<ProfileEditor*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->findChild<QLineEdit*>("hostEdit")->text(), "gw2.example.test");
    editor->findChild<QPushButton*>("cancelBtn")->click();
    EXPECT_EQ(editorPages(), 0);
    EXPECT_TRUE(m_window->profiles()->getProfiles().isEmpty());

    // A second client of the same user: the service refuses this one, which says so and ends.
    deliver({{"message_type", 30}, {"subject", "is_running"}, {"value", "Application is already running"}});
    EXPECT_EQ(notifications().back(), "Error Application is already running");
    EXPECT_TRUE(waitFor([&] { return m_exitCode == 0; }, eventLimitMs));
    m_exitCode.reset();
    const_cast<QAction*>(tray.quitAction())->trigger();
    EXPECT_EQ(m_exitCode, 0);
}

// A client the service turns away shows why until it ends, once the notification has had its time; the close that
// follows says nothing of a restart and no new connection is tried. Meanwhile the tray's "Show" opens a window that
// says the same, not that the service is connected.
TEST_F(MainWindow, ARefusedClientShowsWhyUntilItEndsWithoutARestart) {
    m_refusedExitMs = 1500;
    startWindow(defaultConfig);
    tavro::test::LogCapture connectionLog("ServiceConnection");
    const auto shownBefore = notifications().size();
    const bool visible = m_window->isVisible();
    // Started before the refusal arrives: what it measures is never shorter than the window's stay.
    QElapsedTimer clock;
    clock.start();
    deliver({{"message_type", 30}, {"subject", "is_running"}, {"value", "Application is already running"}});
    EXPECT_EQ(m_window->isVisible(), visible);
    // The service closes its side; it listens again, so a reconnect would be seen.
    m_service.stop();
    ASSERT_TRUE(m_service.start());
    const int connections = m_service.connectionCount();
    ASSERT_TRUE(waitFor(
        [&] {
            return connectionLog.mentions("onSocketError") || connectionLog.mentions("Disconnected from the Service");
        },
        tavro::test::eventLimitMs))
        << "the client sees the close";
    const auto after = [&] {
        const std::vector<std::string> shown = notifications();
        return std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(shownBefore), shown.end());
    };

    const_cast<QAction*>(m_window->tray().showAction())->trigger();
    EXPECT_TRUE(m_window->isVisible());
    const auto* status = m_window->findChild<QLabel*>("authStatusLabel");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), "Application is already running");
    EXPECT_FALSE(m_window->findChild<QPushButton*>("authControlBtn")->isEnabled());
    EXPECT_FALSE(m_window->findChild<QPushButton*>("showSettingsBtn")->isEnabled());

    ASSERT_TRUE(waitFor([&] { return m_exitCode.has_value(); }, tavro::test::eventLimitMs));
    EXPECT_EQ(m_exitCode, 0);
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_EQ(after(), std::vector<std::string>{"Error Application is already running"});
    EXPECT_EQ(m_service.connectionCount(), connections);
    EXPECT_EQ(status->text().toStdString(), "Application is already running");
}

// A collection started from the settings page goes to the service; its result is a balloon whose click, unlike
// that of a state balloon, opens the diagnostics page.
TEST_F(MainWindow, DiagnosticsResultBalloons) {
    m_chosenDirectory = m_home.path();
    startWindow(defaultConfig);
    m_window->findChild<QPushButton*>("showDiagnosticsBtn")->click();
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(31).isEmpty(); }, eventLimitMs));
    EXPECT_EQ(m_service.lastOfType(31).value("output_path"), m_home.path());

    auto* icon = const_cast<QSystemTrayIcon*>(m_window->tray().trayIcon());
    auto* diagnostics = m_window->findChild<QWidget*>("DiagnosticsPanel");
    struct Case {
        QJsonObject message;
        const char* notification;
        bool opensPage;
    };
    const Case cases[] = {
        {{{"message_type", 32}, {"code", 0}}, "Information Diagnostics saved", true},
        {{{"message_type", 32}, {"code", 2}},
         "Error Error during diagnostics collection.\nPlease collect data again or contact your administrator.",
         true},
        {{{"message_type", 28}, {"level", 1}, {"message", "maintenance"}},
         "Warning Message from the Service: 'maintenance'",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        m_window->findChild<QStackedWidget*>("pages")->setCurrentWidget(signInPage());
        // No marker after it: the click belongs to the last balloon shown.
        m_service.sendToLast(c.message);
        ASSERT_TRUE(waitFor([&] { return !notifications().empty() && notifications().back() == c.notification; },
                            eventLimitMs));
        Q_EMIT icon->messageClicked();
        EXPECT_EQ(currentPage() == diagnostics, c.opensPage);
    }
}

// Auto-connect belongs to one profile: saving another with it takes it from the first, and the store keeps
// that. A deleted profile is gone from the list and the file; a bad index only warns.
TEST_F(MainWindow, EditingAndDeletingProfiles) {
    storeProfiles({new ProfileInfo("ivanov", gatewayHost, true, "secret", true, false),
                   new ProfileInfo("petrov", gatewayHost, false, "secret", true, false)});
    startWindow(adminConfig({}, false));
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(15).isEmpty(); }, eventLimitMs));
    EXPECT_EQ(m_service.lastOfType(15).value("login"), "ivanov");
    deliver({{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}});

    const auto rows = m_window->findChildren<QWidget*>("ProfileControl");
    ASSERT_EQ(rows.size(), 2);
    rows[1]->findChild<QPushButton*>("editBtn")->click();
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr);
    editor->findChild<QCheckBox*>("autoConnectCbx")->setChecked(true);
    editor->findChild<QPushButton*>("saveBtn")->click();
    const auto* ivanov = m_window->profiles()->at(0);
    const auto* petrov = m_window->profiles()->at(1);
    EXPECT_FALSE(ivanov->autoConnect);
    EXPECT_TRUE(petrov->autoConnect);

    tavro::test::whenModalOpens([](QWidget& box) {
        for (auto* button : box.findChildren<QAbstractButton*>()) {
            if (button->text() == "Delete") {
                button->click();
            }
        }
    });
    m_window->findChildren<QWidget*>("ProfileControl")[0]->findChild<QPushButton*>("deleteBtn")->click();
    EXPECT_EQ(profileNames(), std::vector<std::string>{"petrov/gw.example.test"});

    struct Case {
        const char* slot;
        int index;
        const char* warning;
    };
    const Case cases[] = {
        {"onStartAuthorization", -1, "Warning Failed to start authorization: 'profile is not selected'"},
        {"onLaunchEditor", 1, "Warning Failed to edit profile: 'incorrect profile index = '1''"},
        {"onDeleteProfile", 5, "Warning Failed to delete profile: 'incorrect profile index = '5''"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), c.slot, Q_ARG(int, c.index)));
        EXPECT_EQ(notifications().back(), c.warning);
    }
    EXPECT_EQ(profileNames().size(), 1U);

    // The next start connects with the profile that now holds auto-connect.
    m_window.reset();
    m_service.stop();
    startWindow(adminConfig({}, false));
    EXPECT_EQ(profileNames(), std::vector<std::string>{"petrov/gw.example.test"});
    ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(15).isEmpty(); }, eventLimitMs));
    EXPECT_EQ(m_service.lastOfType(15).value("login"), "petrov");
}

// Credentials typed into the dialog serve one attempt: a connection keeps them only for a profile that keeps its
// password; a failed attempt or a lost service forgets them in any case.
TEST_F(MainWindow, TypedCredentialsLastAsLongAsTheProfileAllows) {
    struct Case {
        bool keepPassword;
        QJsonObject outcome;
        bool kept;
    };
    const Case cases[] = {
        {false, {{"message_type", 26}, {"state", 5}, {"message", "Connected"}}, false},
        {true, {{"message_type", 26}, {"state", 5}, {"message", "Connected"}}, true},
        {true, {{"message_type", 26}, {"state", 1}, {"message", "Wrong password"}}, false},
        {true, {{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.outcome).toJson(QJsonDocument::Compact).toStdString() +
                     (c.keepPassword ? " keeping" : ""));
        storeProfiles({new ProfileInfo("ivanov", gatewayHost, false, "", c.keepPassword, false)});
        startWindow(defaultConfig);
        int dialogs = 0;
        tavro::test::whenModalOpens([&](QWidget& dialog) {
            ++dialogs;
            EXPECT_EQ(dialog.findChild<QLineEdit*>("loginEdit")->text(), "ivanov");
            dialog.findChild<QLineEdit*>("passwordEdit")->setText("typed secret");
            dialog.findChild<QPushButton*>("okBtn")->click();
        });
        signInPage()->findChild<QPushButton*>("authControlBtn")->click();
        ASSERT_EQ(dialogs, 1);
        ASSERT_TRUE(waitFor([&] { return !m_service.lastOfType(15).isEmpty(); }, eventLimitMs));
        EXPECT_EQ(m_service.lastOfType(15).value("password"), "typed secret");
        deliver(c.outcome);
        const auto* profile = dynamic_cast<const ProfileInfo*>(m_window->profiles()->at(0));
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->password.empty(), !c.kept);
        m_window.reset();
        m_service.stop();
    }
}

// The window as it first appears: title, the company line in the embedded font, the pages in order; under a dark
// system scheme the buttons get a colour that stays readable.
TEST_F(MainWindow, AppearanceAndDarkScheme) {
    const QPalette original = QApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark scheme" : "light scheme");
        QPalette scheme = original;
        if (dark) {
            scheme.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
            scheme.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
        }
        QApplication::setPalette(scheme);
        startWindow(defaultConfig);
        EXPECT_EQ(m_window->windowTitle(), "Tavro Client - v" TAVRO_PRODUCT_VERSION);
        EXPECT_EQ(m_window->size(), QSize(360, 380));
        auto* company = m_window->findChild<QLabel*>("companyLabel");
        EXPECT_EQ(company->text(), "TAVRO CLIENT");
        EXPECT_EQ(company->font().family(), "Roboto");
        EXPECT_EQ(company->font().pixelSize(), 16);
        EXPECT_FALSE(m_window->findChild<QPushButton*>("clientLogoButton")->icon().isNull());
        const auto* pages = m_window->findChild<QStackedWidget*>("pages");
        ASSERT_EQ(pages->count(), 3);
        EXPECT_EQ(pages->widget(0), signInPage());
        EXPECT_EQ(pages->widget(1)->objectName(), "ProfilesControl");
        EXPECT_EQ(pages->widget(2)->objectName(), "DiagnosticsPanel");
        EXPECT_EQ(currentPage(), signInPage());
        const QColor button = QApplication::palette().brush(QPalette::Active, QPalette::Button).color();
        EXPECT_EQ(button == QColor(0x70, 0x70, 0x70), dark) << button.name().toStdString();
        EXPECT_EQ(QApplication::palette().brush(QPalette::Disabled, QPalette::Button).color() ==
                      QColor(0x70, 0x70, 0x70),
                  dark);
        m_window.reset();
        m_service.stop();
        QApplication::setPalette(original);
    }
}

// A command-line run is the administrator's tool: its first connect neither connects the user's automatic
// profile nor opens anything, and the reply ends the run.
TEST_F(MainWindow, CommandRunStartsNoAutomaticConnection) {
    storeProfiles({new ProfileInfo("ivanov", gatewayHost, true, "secret", true, false)});
    m_service.setReplies(35, {QJsonObject{{"message_type", 35}, {"message", "info"}}});
    startWindow(adminConfig({}, false), {"--reset-log-level"});
    EXPECT_EQ(m_exitCode, 0);
    deliver({{"message_type", 6}, {"message", ""}});
    letRequestsArrive();
    EXPECT_TRUE(m_service.lastOfType(15).isEmpty());
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(profileNames(), std::vector<std::string>{"ivanov/gw.example.test"});
}

} // namespace
