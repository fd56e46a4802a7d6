#include "Cli/ClientExit.h"
#include "ClientTestSetup.h"
#include "DesktopUser.h"
#include "LogCapture.h"
#include "ProfileInfo.h"
#include "ProgramSide.h"
#include "ServiceLab.h"
#include "WaitFor.h"
#include "gui/TMainWnd.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesListModel.h"
#include "platform/Accounts.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

using tavro::test::DesktopUser;
using tavro::test::ServiceLab;
using tavro::test::waitFor;
namespace state = platform::services::state;

// Which half of a test this process runs as the new account; unset in the test's own (root) process.
constexpr const char* halfVariable = "TAVRO_FIRST_RUN_HALF";
// How the service stands at the account's first start: "up", "later" (started once the account's half says "saved")
// or "unwritable" (up, with a hive folder of root's that the account cannot write).
constexpr const char* serviceVariable = "TAVRO_FIRST_RUN_SERVICE";

constexpr const char* profileName = "Office";
constexpr const char* login = "alice";
constexpr const char* host = "gw.first-run.test";
constexpr const char* password = "first secret";

// The account's half: the tray's window, built in this process as the client's entry builds it, running as the new
// account against the real service.
class AccountHalf : public ::testing::Test {
protected:
    void SetUp() override {
        m_half = qEnvironmentVariable(halfVariable);
        if (m_half.isEmpty()) {
            GTEST_SKIP() << "the new account's half of FirstRun";
        }
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
        tavro::test::useClientArgs({});
        ClientExit::setHandler([](int) {});
    }
    void TearDown() override {
        m_window.reset();
        ClientExit::setHandler({});
    }

    void startWindow() {
        TMainWndSeams seams;
        seams.connection.reconnectMs = 200;
        m_window = std::make_unique<TMainWnd>(nullptr, seams);
    }
    bool firstConnected(int timeoutMs) {
        return waitFor([&] { return m_log.mentions("processFirstConnect"); }, timeoutMs);
    }
    QWidget* currentPage() const { return m_window->findChild<QStackedWidget*>("pages")->currentWidget(); }
    // What the window showed the user in the tray.
    bool told(const std::string& fragment) const {
        for (const std::string& line : m_trayLog.texts()) {
            if (line.rfind("showTray ", 0) == 0 && line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    QString m_half;
    tavro::test::LogCapture m_log{"TMainWnd"};
    tavro::test::LogCapture m_trayLog{"AgentTray"};
    std::unique_ptr<TMainWnd> m_window;
};

// The first run: a new profile made in the editor with "Save password" ticked, before or after the first answer of
// the service.
TEST_F(AccountHalf, SavesAProfileKeepingItsPassword) {
    if (m_half != "save") {
        GTEST_SKIP();
    }
    const QString service = qEnvironmentVariable(serviceVariable);
    const bool serviceUp = service != "later";
    startWindow();
    if (serviceUp) {
        ASSERT_TRUE(firstConnected(30000));
    }
    m_window->findChild<QPushButton*>("newProfileBtn")->click();
    auto* editor = qobject_cast<ProfileEditor*>(currentPage());
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>("nameEdit")->setText(profileName);
    editor->findChild<QLineEdit*>("loginEdit")->setText(login);
    editor->findChild<QLineEdit*>("passwordEdit")->setText(password);
    editor->findChild<QLineEdit*>("hostEdit")->setText(host);
    editor->findChild<QCheckBox*>("keepPasswordCbx")->setChecked(true);
    editor->findChild<QPushButton*>("saveBtn")->click();
    const std::string cannot = "The password of Office cannot be saved: the client settings cannot be written";
    EXPECT_EQ(told(cannot), service == "unwritable");
    if (!serviceUp) {
        // Saved before the service made the account's registry hive: the user is told the password waits for it.
        EXPECT_TRUE(told("will be saved once the client connects to the service"));
        std::printf("saved\n");
        std::fflush(stdout);
        ASSERT_TRUE(firstConnected(60000));
    } else {
        EXPECT_FALSE(told("will be saved once"));
    }
    std::printf("done\n");
    std::fflush(stdout);
}

// The next run: the profile is there with its password, so signing in asks for nothing.
TEST_F(AccountHalf, FindsTheSavedPassword) {
    if (m_half != "check") {
        GTEST_SKIP();
    }
    startWindow();
    ASSERT_TRUE(firstConnected(30000));
    const ProfileInfo* found = nullptr;
    for (const ProfileInfoBase* profile : m_window->profiles()->getProfiles()) {
        if (profile->name() == profileName) {
            found = dynamic_cast<const ProfileInfo*>(profile);
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->login, login);
    EXPECT_TRUE(found->keepPassword);
    EXPECT_EQ(found->password, password);
    EXPECT_TRUE(found->isValid());
    std::printf("checked\n");
    std::fflush(stdout);
}

// The test's own process, as root: a fresh useradd account, the real service under its supervisor, up when the
// account's client first starts or started only after it.
class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsSet(halfVariable)) {
            GTEST_SKIP();
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
    }
    void TearDown() override { lab.reset(); }

    void startService() {
        const auto started = lab->service({"--start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_TRUE(lab->waitForState(state::Running));
        ASSERT_TRUE(lab->waitForClients());
    }

    static QVariant clientSetting(const DesktopUser& user, const QString& name) {
        const QString sid = QString::fromStdString(platform::accounts::accountForUid(user.uid()).sid);
        return platform::openRegistryPath("HKEY_USERS\\" + sid + "\\Software\\Tavro\\Agent")->value(name);
    }

    // This program again as the account, running one test of its half.
    std::unique_ptr<QProcess> startHalf(const DesktopUser& user, const QString& half, const QString& test,
                                        const QString& service) const {
        QProcessEnvironment extra;
        extra.insert(halfVariable, half);
        extra.insert(serviceVariable, service);
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name)) {
                extra.insert(name, qEnvironmentVariable(name));
            }
        }
        return user.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AccountHalf." + test},
                          lab->stateDir(), extra);
    }

    // A hive folder of root's that the account cannot write, where the service would have made the account's own.
    void makeUnwritableHiveFolder(const DesktopUser& user) const {
        const auto folder =
            lab->stateDir() / "registry" / "HKEY_USERS" / platform::accounts::accountForUid(user.uid()).sid;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }

    static bool instanceSocketIsThere(const DesktopUser& user) {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(user.runDir(), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->path().filename() == "TavroPipeServer") {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<ServiceLab> lab;
};

std::string output(QProcess& process) {
    return process.readAllStandardOutput().toStdString() + process.readAllStandardError().toStdString();
}

// The tray's first run saves a profile with its password, the service answering from the start or only after the
// profile was saved; the next run has the password. Where the password truly cannot be kept (a hive folder the account
// cannot write), the window says so.
TEST_F(FirstRun, TheTrayKeepsTheSavedPasswordOfTheFirstProfile) {
    for (const QString& service : {QStringLiteral("up"), QStringLiteral("later"), QStringLiteral("unwritable")}) {
        SCOPED_TRACE(service.toStdString());
        lab = std::make_unique<ServiceLab>();
        const DesktopUser user;
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(lab->startSupervisor());
        if (service != "later") {
            startService();
        }
        if (service == "unwritable") {
            makeUnwritableHiveFolder(user);
        }
        const auto first = startHalf(user, "save", "SavesAProfileKeepingItsPassword", service);
        ASSERT_TRUE(first->waitForStarted());
        std::string said;
        if (service == "later") {
            ASSERT_TRUE(waitFor(
                [&] {
                    said += first->readAllStandardOutput().toStdString();
                    return said.find("saved\n") != std::string::npos || first->state() == QProcess::NotRunning;
                },
                60000));
            ASSERT_NE(said.find("saved\n"), std::string::npos) << said << first->readAllStandardError().toStdString();
            startService();
        }
        ASSERT_TRUE(waitFor([&] { return first->state() == QProcess::NotRunning; }, 120000));
        said += output(*first);
        EXPECT_EQ(first->exitCode(), 0) << said;
        EXPECT_NE(said.find("done\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("is not a folder of its own account"), std::string::npos) << said;
        if (service == "unwritable") {
            lab.reset();
            continue;
        }

        const auto next = startHalf(user, "check", "FindsTheSavedPassword", "up");
        ASSERT_TRUE(next->waitForStarted());
        ASSERT_TRUE(waitFor([&] { return next->state() == QProcess::NotRunning; }, 120000));
        const std::string checked = output(*next);
        EXPECT_EQ(next->exitCode(), 0) << checked;
        EXPECT_NE(checked.find("checked\n"), std::string::npos) << checked;
        lab.reset();
    }
}

// The command line's first "--set-log-level debug" stores the level, with the first start of the client's settings
// (the key material of saved passwords and "NotFirstLaunching"), the service answering from the start or started
// only after the client opened its settings; where the level truly cannot be stored (a hive folder the account
// cannot write), the run says so and fails.
TEST_F(FirstRun, TheCommandLineStoresTheLogLevelOfTheFirstRun) {
    enum class Service { Up, Later, UpWithAFolderTheAccountCannotWrite };
    for (const Service service : {Service::Up, Service::Later, Service::UpWithAFolderTheAccountCannotWrite}) {
        SCOPED_TRACE(service == Service::Up      ? "service up at the first start"
                     : service == Service::Later ? "service started after the client's first start"
                                                 : "a hive folder the account cannot write");
        lab = std::make_unique<ServiceLab>();
        const DesktopUser user;
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(lab->startSupervisor());
        if (service != Service::Later) {
            startService();
        }
        const bool unwritable = service == Service::UpWithAFolderTheAccountCannotWrite;
        if (unwritable) {
            makeUnwritableHiveFolder(user);
        }
        const auto client = user.startClient({"--set-log-level", "debug"}, lab->stateDir());
        ASSERT_TRUE(client->waitForStarted());
        if (service == Service::Later) {
            // The client has opened its settings and tried the service once.
            ASSERT_TRUE(
                waitFor([&] { return instanceSocketIsThere(user) || client->state() == QProcess::NotRunning; }, 30000));
            ASSERT_EQ(client->state(), QProcess::Running) << output(*client);
            startService();
        }
        ASSERT_TRUE(waitFor([&] { return client->state() == QProcess::NotRunning; }, 60000));
        const std::string said = output(*client);
        EXPECT_EQ(said.find("is not a folder of its own account"), std::string::npos) << said;
        if (unwritable) {
            EXPECT_EQ(client->exitCode(), 1) << said;
            EXPECT_NE(said.find("The client's log settings are not kept: the client settings cannot be written"),
                      std::string::npos)
                << said;
            EXPECT_FALSE(clientSetting(user, "ClientLogLevel").isValid());
            EXPECT_FALSE(clientSetting(user, "userPayload").isValid());
        } else {
            EXPECT_EQ(client->exitCode(), 0) << said;
            EXPECT_EQ(clientSetting(user, "ClientLogLevel").toString().toStdString(), "debug") << said;
            const QString payload = clientSetting(user, "userPayload").toString();
            EXPECT_EQ(payload.size(), 44) << said;
            EXPECT_EQ(QByteArray::fromBase64(payload.toLatin1()).size(), 32) << said;
            EXPECT_EQ(clientSetting(user, "NotFirstLaunching").toString().toStdString(), "yes") << said;
        }
        lab.reset();
    }
}

// An administrator removes the account's hive folder and event-log files while the service runs (resetting the
// account): the account's next connection has them made again, and its command line's "--set-log-level" is kept.
TEST_F(FirstRun, EntriesRemovedWhileTheServiceRunsAreMadeAgainAtTheNextConnection) {
    lab = std::make_unique<ServiceLab>();
    const DesktopUser user;
    ASSERT_TRUE(user.valid());
    ASSERT_TRUE(lab->startSupervisor());
    startService();
    const auto hiveFolder =
        lab->stateDir() / "registry" / "HKEY_USERS" / platform::accounts::accountForUid(user.uid()).sid;
    const std::string writerFile = platform::eventlog::writerFile("Application", user.uid()).string();
    for (const char* level : {"debug", "trace", "info"}) {
        SCOPED_TRACE(level);
        const auto client = user.startClient({"--set-log-level", level}, lab->stateDir());
        ASSERT_TRUE(client->waitForStarted());
        ASSERT_TRUE(waitFor([&] { return client->state() == QProcess::NotRunning; }, 60000));
        const std::string said = output(*client);
        EXPECT_EQ(client->exitCode(), 0) << said;
        EXPECT_EQ(clientSetting(user, "ClientLogLevel").toString().toStdString(), level) << said;
        for (const std::string& name : {writerFile, writerFile + ".1", writerFile + ".lock"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;
        }
        std::filesystem::remove_all(hiveFolder);
        for (const std::string& name : {writerFile, writerFile + ".1", writerFile + ".lock"}) {
            std::filesystem::remove(name);
        }
    }
}

} // namespace
