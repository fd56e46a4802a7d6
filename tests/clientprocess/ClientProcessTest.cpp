#include "ClientProcess.h"
#include "ApplicationLock.h"
#include "ProgramSide.h"
#include "ScriptedService.h"
#include "StateDirFixture.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

using tavro::test::ScriptedService;
using tavro::test::waitFor;

constexpr int userSidMessage = 20;

QJsonObject reply(int type, QJsonObject keys = {}) {
    keys.insert("message_type", type);
    return keys;
}

std::string text(const QString& value) {
    return value.toStdString();
}

class ClientProcessTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the client accepts only a service running as root";
        }
        m_runtime = qgetenv("XDG_RUNTIME_DIR");
        m_sessionId = qgetenv("TAVRO_SESSION_ID");
        // Other accounts' clients must reach the socket, the registry and the event log.
        ::chmod(stateDir().c_str(), 0755);
        ASSERT_TRUE(m_peer.start());
    }

    void TearDown() override {
        m_peer.stop();
        qputenv("XDG_RUNTIME_DIR", m_runtime);
        qputenv("TAVRO_SESSION_ID", m_sessionId);
        StateDirFixture::TearDown();
    }

    bool greeted(int connections = 1) {
        return waitFor(
            [&] { return m_peer.connectionCount() >= connections && m_peer.receivedTypes().contains(userSidMessage); },
            20000);
    }

    // The root account's client settings, read afresh.
    static QVariant clientSetting(const QString& name) {
        return platform::openSettings(QSettings::UserScope, "Tavro", "Agent")->value(name);
    }

    static void setClientSetting(const QString& name, const QVariant& value) {
        auto settings = platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
        settings->setValue(name, value);
        settings->sync();
    }

    QString eventLog() const {
        QFile file(QString::fromStdString((stateDir() / "eventlog" / "Application.log").string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    ScriptedService m_peer;
    QByteArray m_runtime;
    QByteArray m_sessionId;
};

TEST_F(ClientProcessTest, SecondStartAsksTheRunningClientToShowItselfAndEnds) {
    ClientSession session;
    ASSERT_TRUE(session.valid());
    setClientSetting("ClientLogLevel", 1);
    ClientProcess first(session, {"--log-to-stderr"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(greeted()) << text(first.log());

    // The lock and the instance socket sit side by side in the session's private folder.
    struct stat folder {};
    ASSERT_EQ(::stat(session.sessionFolder().toLocal8Bit().constData(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo::exists(session.sessionFolder() + "/TavroClient.SingletonLock"));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(session.sessionFolder() + "/TavroPipeServer"); }));

    ClientProcess second(session, {"--log-to-stderr"});
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.log().contains("The application instance is already running\n")) << text(second.log());
    EXPECT_TRUE(first.running());
    // The second one never got as far as the service.
    EXPECT_EQ(m_peer.connectionCount(), 1);
}

// A socket file that nobody listens on, as a crashed instance leaves it.
bool makeStaleSocket(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    if (name.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

class HeldLockTest : public ClientProcessTest, public testing::WithParamInterface<bool> {};

TEST_P(HeldLockTest, WithoutAListenerTheSecondStartEndsAtOnce) {
    ClientSession session;
    ASSERT_TRUE(session.valid());
    session.enterHere();
    const ApplicationLock lock;
    if (GetParam()) {
        ASSERT_TRUE(makeStaleSocket(session.sessionFolder() + "/TavroPipeServer"));
    }
    QElapsedTimer clock;
    clock.start();
    ClientProcess second(session, {"--log-to-stderr"});
    EXPECT_EQ(second.waitForExit(), 1);
    // Far below the 30000 ms a listener that does not answer would cost.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(second.log().contains("The application instance is already running")) << text(second.log());
    EXPECT_EQ(m_peer.connectionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Client, HeldLockTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "StaleSocket" : "NoSocket";
});

struct LocaleCase {
    const char* name;
    const char* lcAll; // nullptr: unset
    const char* lang;
    QStringList present;
    QStringList absent;
};

class LocaleTest : public ClientProcessTest, public testing::WithParamInterface<LocaleCase> {};

// The command-line form runs the same start-up to its end: a reply from the service and exit code 0.
TEST_P(LocaleTest, StartUpCopesWithTheLocaleAndRunsOn) {
    const LocaleCase& c = GetParam();
    m_peer.setReplies(34, {reply(34, {{"message", "debug"}})});
    ClientSession session;
    ASSERT_TRUE(session.valid());
    QProcessEnvironment env = session.environment();
    for (const QString& name : env.keys()) {
        if (name.startsWith("LC_") || name == "LANG" || name == "LANGUAGE") {
            env.remove(name);
        }
    }
    if (c.lcAll != nullptr) {
        env.insert("LC_ALL", c.lcAll);
    }
    env.insert("LANG", c.lang);
    ClientProcess client(session, {"--log-to-stderr", "--set-log-level", "debug"}, env);
    EXPECT_EQ(client.waitForExit(), 0) << text(client.log());
    for (const QString& line : c.present) {
        EXPECT_EQ(client.count(line), 1) << text(line) << "\n" << text(client.log());
    }
    for (const QString& line : c.absent + QStringList{"Fatal error"}) {
        EXPECT_FALSE(client.log().contains(line)) << text(line) << "\n" << text(client.log());
    }
    EXPECT_TRUE(client.log().contains("Setting log level debug")) << text(client.log());
}

const QString acpError = "ACP is not UTF-8. ACP is ";
const QString localeWarning = "Failed to set locale from the environment, using C.UTF-8";
const QString translatorInstalled = "SUCCESS install translator to app.";

INSTANTIATE_TEST_SUITE_P(
    Client, LocaleTest,
    testing::Values(
        LocaleCase{"PlainC",
                   "C",
                   "C",
                   {acpError + "ANSI_X3.4-1968. Please enable UTF-8 support or use Windows that supports UTF-8"},
                   {localeWarning, translatorInstalled}},
        LocaleCase{"NotGenerated", nullptr, "xx_YY.UTF-8", {localeWarning}, {acpError, "Failed to set locale\n"}},
        LocaleCase{"Russian", nullptr, "ru_RU.UTF-8", {translatorInstalled}, {acpError}},
        LocaleCase{"English",
                   nullptr,
                   "en_US.UTF-8",
                   {"FAILED Load translation: Current system locale: en_US"},
                   {acpError, localeWarning, translatorInstalled}}),
    [](const testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

class ConsoleTest : public ClientProcessTest, public testing::WithParamInterface<bool> {};

// Started from a terminal the client has a console; started from the desktop only the warn line says so.
TEST_P(ConsoleTest, TheConsoleWarningOnlyWithoutATerminal) {
    const bool terminal = GetParam();
    m_peer.setReplies(34, {reply(34, {{"message", "debug"}})});
    ClientSession session;
    ASSERT_TRUE(session.valid());
    QString input;
    int master = -1;
    if (terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        input = QString::fromLocal8Bit(::ptsname(master));
    }
    {
        ClientProcess client(session, {"--set-log-level", "debug"}, {}, input);
        EXPECT_EQ(client.waitForExit(), 0) << text(client.log());
    }
    if (master >= 0) {
        ::close(master);
    }
    const QString warning = "Console is not attached, it's not critical if application is running in gui mode";
    EXPECT_EQ(eventLog().contains(warning), !terminal) << text(eventLog());
}

INSTANTIATE_TEST_SUITE_P(Client, ConsoleTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Terminal" : "Desktop"; });

TEST_F(ClientProcessTest, ClientRunningIsSetWhileTheClientRunsAndClearedOnEveryEnd) {
    ClientSession session;
    ASSERT_TRUE(session.valid());
    {
        ClientProcess tray(session, {"--log-to-stderr"});
        ASSERT_TRUE(greeted()) << text(tray.log());
        EXPECT_TRUE(waitFor([] { return clientSetting("client_running").toBool(); }));
    }

    // A normal end: the command's reply.
    m_peer.setReplies(10, {reply(14, {{"message", QJsonObject{{"default_config", true}}}})});
    {
        ClientProcess command(session, {"--log-to-stderr", "--print-json-config"});
        EXPECT_EQ(command.waitForExit(), 0) << text(command.log());
    }
    EXPECT_FALSE(clientSetting("client_running").toBool());
    EXPECT_TRUE(clientSetting("client_running").isValid());
}

// No reply within the client's wait: the exception escapes a timer's slot and ends the run through the
// application object, with one trail in the log.
TEST_F(ClientProcessTest, AnEscapedExceptionEndsTheRunWithOneTrail) {
    m_peer.setReplies(10, {});
    ClientSession session;
    ASSERT_TRUE(session.valid());
    setClientSetting("client_running", true);
    ClientProcess command(session, {"--log-to-stderr", "--print-json-config"});
    EXPECT_EQ(command.waitForExit(), 1) << text(command.log());
    const QString log = command.log();
    static const QRegularExpression boundary(
        R"(An exception occurred: Event \[Type: (\w+), Receiver: ([\w:]+) \(([^)]*)\)\])");
    EXPECT_EQ(log.count(QRegularExpression(R"(An exception occurred)")), 1) << text(log);
    const auto match = boundary.match(log);
    ASSERT_TRUE(match.hasMatch()) << text(log);
    EXPECT_EQ(match.captured(1), "Timer");
    // A single-shot timer's own class, QSingleShotTimer, or QTimer itself.
    EXPECT_TRUE(match.captured(2).endsWith("Timer")) << text(match.captured(2));
    const qsizetype critical =
        log.indexOf("Unhandled exception: Unable to get response from service. Timeout 2000 ms\nStack trace:\n");
    EXPECT_GT(critical, match.capturedStart()) << text(log);
    EXPECT_GT(log.indexOf("Fatal error", critical), critical) << text(log);
    EXPECT_FALSE(clientSetting("client_running").toBool());
}

TEST_F(ClientProcessTest, AnotherAccountsClientKeepsToItsOwnHiveAndFolder) {
    const TestAccount user;
    ASSERT_TRUE(user.valid());
    const auto& account = user.account();
    // The registry's users folder is the machine's, made by root.
    clientSetting("client_running");
    ClientSession session(account);
    ASSERT_TRUE(session.valid() && session.account());
    ClientProcess client(session, {});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(greeted()) << text(client.log());
    const QString sid = QStringLiteral("S-1-22-1-%1").arg(account.uid);
    EXPECT_EQ(m_peer.lastOfType(userSidMessage).value("user_sid").toString(), sid);

    const QString hive = QString::fromStdString(
        (platform::registryDirectory() / "HKEY_USERS" / sid.toStdString() / "ntuser.reg").string());
    ASSERT_TRUE(waitFor([&] {
        return platform::openRegistryPath("HKEY_USERS\\" + sid + "\\Software\\Tavro\\Agent")
            ->value("client_running")
            .toBool();
    })) << text(client.log());
    EXPECT_EQ(QFileInfo(hive).ownerId(), account.uid);
    EXPECT_FALSE(clientSetting("client_running").isValid());

    struct stat folder {};
    ASSERT_EQ(::stat(session.sessionFolder().toLocal8Bit().constData(), &folder), 0);
    EXPECT_EQ(folder.st_uid, account.uid);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    for (const char* name : {"TavroClient.SingletonLock", "TavroPipeServer"}) {
        EXPECT_EQ(QFileInfo(session.sessionFolder() + "/" + name).ownerId(), account.uid) << name;
    }
}

} // namespace
