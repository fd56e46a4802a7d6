#include "ClientProcess.h"
#include "ApplicationLock.h"
#include "DesktopSession.h"
#include "ProgramSide.h"
#include "PseudoTerminal.h"
#include "ScriptedService.h"
#include "StateDirFixture.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QDateTime>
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
#include <optional>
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
            programLimitMs);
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
    setClientSetting("ClientLogLevel", "debug");
    ClientProcess first(session, {"--log-to-stderr"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(greeted()) << text(first.log());

    // The lock and the instance socket sit side by side in the session's private folder.
    struct stat folder {};
    ASSERT_EQ(::stat(session.sessionFolder().toLocal8Bit().constData(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo::exists(session.sessionFolder() + "/TavroClient.SingletonLock"));
    ASSERT_TRUE(
        waitFor([&] { return QFileInfo::exists(session.sessionFolder() + "/TavroPipeServer"); }, programLimitMs));

    ClientProcess second(session, {"--log-to-stderr"});
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.log().contains("The application instance is already running\n")) << text(second.log());
    EXPECT_TRUE(first.waitForLog("onShowRequest")) << text(first.log());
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
    // Below the 30000 ms a listener that does not answer would cost, however slow the start.
    EXPECT_LT(clock.elapsed(), 25000);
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
        // The product's catalogue and Qt's own, for Qt's dialogs.
        LocaleCase{"Russian",
                   nullptr,
                   "ru_RU.UTF-8",
                   {"SUCCESS Load translation: Current system locale: ru_RU", "SUCCESS Load Qt translation: "},
                   {acpError}},
        LocaleCase{"English",
                   nullptr,
                   "en_US.UTF-8",
                   {"FAILED Load translation: Current system locale: en_US"},
                   {acpError, localeWarning, translatorInstalled}}),
    [](const testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

class ConsoleTest : public ClientProcessTest, public testing::WithParamInterface<bool> {};

// Started from a terminal, the client's log and the command's reply appear there; started from the desktop,
// only the warn line about the missing console is logged (and the reply goes to the inherited stream).
TEST_P(ConsoleTest, TheClientWritesToTheTerminalItWasStartedFrom) {
    const bool terminal = GetParam();
    m_peer.setReplies(10, {reply(14, {{"message", QJsonObject{{"default_config", true}}}})});
    ClientSession session;
    ASSERT_TRUE(session.valid());
    QString device;
    int master = -1;
    if (terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        device = QString::fromLocal8Bit(::ptsname(master));
    }
    QString seen;
    {
        ClientProcess client(session, {"--print-json-config"}, {}, device);
        EXPECT_EQ(client.waitForExit(), 0) << text(client.log());
        seen = client.log();
    }
    if (master >= 0) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(master, buffer, sizeof buffer)) > 0) {
            seen += QString::fromLocal8Bit(buffer, static_cast<qsizetype>(got));
        }
        ::close(master);
    }
    // The reply is a log line: on the terminal by itself, while a pipe needs the stderr option; in the event log
    // either way.
    EXPECT_EQ(seen.contains("[ProfileAuthorization]: JSON config: {\"default_config\":true}"), terminal) << text(seen);
    EXPECT_TRUE(eventLog().contains("JSON config: ")) << text(eventLog());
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
        EXPECT_TRUE(waitFor([] { return clientSetting("client_running").toBool(); }, programLimitMs));
        // The service turns away a second client of the session: the tray program ends normally.
        m_peer.sendToLast(reply(30, {{"subject", "is_running"}, {"value", "Application is already running"}}));
        EXPECT_EQ(tray.waitForExit(), 0) << text(tray.log());
    }
    EXPECT_FALSE(clientSetting("client_running").toBool());

    // A normal end: the command's reply.
    m_peer.setReplies(10, {reply(14, {{"message", QJsonObject{{"default_config", true}}}})});
    {
        ClientProcess command(session, {"--log-to-stderr", "--print-json-config"});
        EXPECT_EQ(command.waitForExit(), 0) << text(command.log());
    }
    EXPECT_FALSE(clientSetting("client_running").toBool());
    EXPECT_TRUE(clientSetting("client_running").isValid());
}

// The warn line of the application object, then the critical lines with the exception's text: each once, in
// this order. The event type's name comes back for the caller.
QString expectOneTrail(const QString& log, const QString& exceptionText) {
    static const QRegularExpression boundary(
        R"(An exception occurred: Event \[Type: (\w+), Receiver: ([\w:]+) \(([^)]*)\)\])");
    EXPECT_EQ(log.count("An exception occurred"), 1) << text(log);
    const auto match = boundary.match(log);
    EXPECT_TRUE(match.hasMatch()) << text(log);
    const QString critical = "Unhandled exception: " + exceptionText + "\nStack trace:\n";
    EXPECT_EQ(log.count(critical), 1) << text(log);
    const qsizetype at = log.indexOf(critical);
    EXPECT_GT(at, match.capturedStart()) << text(log);
    EXPECT_EQ(log.count("Fatal error"), 1) << text(log);
    EXPECT_GT(log.indexOf("Fatal error"), at) << text(log);
    return match.captured(1) + " " + match.captured(2);
}

// No reply within the client's wait: the exception escapes a timer's slot and ends the run through the
// application object, with one trail in the log.
TEST_F(ClientProcessTest, AnExceptionFromATimerEndsTheCommandWithOneTrail) {
    m_peer.setReplies(10, {});
    ClientSession session;
    ASSERT_TRUE(session.valid());
    setClientSetting("client_running", true);
    ClientProcess command(session, {"--log-to-stderr", "--print-json-config"});
    EXPECT_EQ(command.waitForExit(), 1) << text(command.log());
    const QString event = expectOneTrail(command.log(), "Unable to get response from service. Timeout 2000 ms");
    // A single-shot timer's own class, QSingleShotTimer, or QTimer itself.
    EXPECT_TRUE(event.startsWith("Timer Q") && event.endsWith("Timer")) << text(event);
    EXPECT_FALSE(clientSetting("client_running").toBool());
}

// A control message the client does not know ends the tray program the same way: the service and the client
// no longer speak the same language.
TEST_F(ClientProcessTest, AnUnknownControlMessageEndsTheTrayProgramWithOneTrail) {
    ClientSession session;
    ASSERT_TRUE(session.valid());
    ClientProcess tray(session, {"--log-to-stderr"});
    ASSERT_TRUE(greeted()) << text(tray.log());
    ASSERT_TRUE(waitFor([] { return clientSetting("client_running").toBool(); }, programLimitMs));
    m_peer.sendToLast(reply(30, {{"subject", "bogus"}}));
    EXPECT_EQ(tray.waitForExit(), 1) << text(tray.log());
    const QString event = expectOneTrail(tray.log(), "Unknown control message: bogus ");
    // Delivered from the socket's read notification.
    EXPECT_TRUE(event.startsWith("SockAct ")) << text(event);
    EXPECT_FALSE(clientSetting("client_running").toBool());
}

// A client that ends with a fatal error says why, once, where its standard error goes (the event log keeps the
// whole trail): on a terminal the console shows the critical line itself; with standard error redirected and no
// console sink, one short line names the program and the reason. A failure while starting and an exception that
// escapes a slot.
TEST_F(ClientProcessTest, AFatalErrorSaysWhyOnceWhereStandardErrorGoes) {
    struct Case {
        const char* what;
        bool withHome;
        bool sendBogus; // a control message the client does not know, once it is greeted
        QString reason;
    };
    const Case cases[] = {
        {"start-up", false, false, "Could not determine home directory"},
        {"slot", true, true, "Unknown control message: bogus"},
    };
    for (const Case& c : cases) {
        for (const bool onTerminal : {true, false}) {
            const std::string where = std::string(c.what) + (onTerminal ? " on a terminal" : " redirected");
            ClientSession session;
            ASSERT_TRUE(session.valid());
            tavro::test::PseudoTerminal terminal;
            ASSERT_FALSE(terminal.device().isEmpty());
            QProcessEnvironment env = session.environment();
            if (!c.withHome) {
                env.remove("HOME");
            }
            const QString logBefore = eventLog();
            ClientProcess client(session, {}, env, onTerminal ? terminal.device() : QString());
            ASSERT_TRUE(client.started()) << where;
            if (c.sendBogus) {
                ASSERT_TRUE(greeted(m_peer.connectionCount() + 1)) << where << text(terminal.read());
                m_peer.sendToLast(reply(30, {{"subject", "bogus"}}));
            }
            EXPECT_EQ(client.waitForExit(), 1) << where;
            const QString seen = onTerminal ? terminal.read() : client.log();
            EXPECT_EQ(seen.count(c.reason), 1) << where << ": " << text(seen);
            if (onTerminal) {
                EXPECT_EQ(seen.count("Unhandled exception: " + c.reason), 1) << where << ": " << text(seen);
                EXPECT_TRUE(seen.contains("Stack trace:")) << where << ": " << text(seen);
                EXPECT_EQ(seen.count("Fatal error"), 1) << where << ": " << text(seen);
                EXPECT_FALSE(seen.contains("TavroClient: " + c.reason)) << where << ": " << text(seen);
            } else {
                EXPECT_EQ(seen.count("TavroClient: " + c.reason + "\n"), 1) << where << ": " << text(seen);
            }
            const QString logged = eventLog().mid(logBefore.size());
            EXPECT_TRUE(logged.contains("Unhandled exception: " + c.reason)) << where << ": " << text(logged);
            EXPECT_TRUE(logged.contains("Fatal error")) << where;
        }
    }
}

// A program file name the logger cannot take ends the start at once with the reason, not with an abort.
TEST_F(ClientProcessTest, AProgramNameTheLoggerRefusesEndsTheStartWithItsReason) {
    ClientSession session;
    ASSERT_TRUE(session.valid());
    const QString renamed = session.home() + "/Tavro Client";
    ASSERT_TRUE(QFile::link(ClientProcess::program(), renamed));
    QProcess client;
    client.setProcessEnvironment(session.environment());
    client.start(renamed, {"--log-to-stderr"});
    ASSERT_TRUE(client.waitForFinished(programLimitMs));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(client.readAllStandardError().contains("Wrong logger name:  Tavro Client"));
    EXPECT_EQ(m_peer.connectionCount(), 0);
}

// Whether the process has a window the X server shows (mapped and viewable).
bool showsAWindow(const tavro::test::DesktopSession& desktop, qint64 pid) {
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(desktop.display()));
    search.setProcessEnvironment(env);
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    return search.waitForFinished(programLimitMs) && search.exitCode() == 0 &&
           !search.readAllStandardOutput().isEmpty();
}

// An X desktop without a tray host: the client says once that notifications go to the log only and otherwise
// works; a second start brings its window up.
TEST_F(ClientProcessTest, WithoutATrayHostTheClientWarnsOnceAndASecondStartShowsTheWindow) {
    const tavro::test::DesktopSession desktop(false, programLimitMs);
    ASSERT_TRUE(desktop.valid()) << desktop.error();
    ClientSession session;
    ASSERT_TRUE(session.valid());
    setClientSetting("ClientLogLevel", "debug");
    QProcessEnvironment env = session.environment();
    env.insert("DISPLAY", QString::fromStdString(desktop.display()));
    ClientProcess first(session, {"--log-to-stderr"}, env);
    ASSERT_TRUE(greeted()) << text(first.log());
    const QString noTray = "System tray is not available: notifications are written to the log only";
    EXPECT_TRUE(first.waitForLog(noTray)) << text(first.log());
    EXPECT_FALSE(showsAWindow(desktop, first.pid()));

    ClientProcess second(session, {"--log-to-stderr"}, env);
    EXPECT_EQ(second.waitForExit(), 1) << text(second.log());
    EXPECT_TRUE(waitFor([&] { return showsAWindow(desktop, first.pid()); }, programLimitMs)) << text(first.log());
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.count(noTray), 1) << text(first.log());
}

// The process's windows that the X server shows and whose type is a tooltip: Qt's tray balloons.
int balloonsShown(const tavro::test::DesktopSession& desktop, qint64 pid) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(desktop.display()));
    QProcess search;
    search.setProcessEnvironment(env);
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    if (!search.waitForFinished(programLimitMs)) {
        return -1;
    }
    int balloons = 0;
    for (const QString& window : QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess type;
        type.setProcessEnvironment(env);
        type.start("xprop", {"-id", window, "_NET_WM_WINDOW_TYPE"});
        if (type.waitForFinished(programLimitMs) &&
            type.readAllStandardOutput().contains("_NET_WM_WINDOW_TYPE_TOOLTIP")) {
            ++balloons;
        }
    }
    return balloons;
}

// The whole screen as a PNG under $TAVRO_BINARY_DIR/artifacts/screens/clientprocess/, for people to review.
void saveScreen(const tavro::test::DesktopSession& desktop, const QString& name) {
    const QString folder =
        qEnvironmentVariable("TAVRO_BINARY_DIR", QDir::tempPath()) + "/artifacts/screens/clientprocess";
    QDir().mkpath(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(desktop.display()));
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start("import", {"-window", "root", folder + "/" + name + ".png"});
    EXPECT_TRUE(grab.waitForFinished(programLimitMs) && grab.exitCode() == 0)
        << grab.readAllStandardError().toStdString();
}

// The time of the first line of the client's log that holds the text (the log's clock counts whole seconds).
std::optional<QDateTime> loggedAt(const QString& log, const QString& text) {
    static const QRegularExpression stamp(R"(^[A-Z]\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\])");
    for (const QString& line : log.split('\n')) {
        const auto match = stamp.match(line);
        if (match.hasMatch() && line.contains(text)) {
            return QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss");
        }
    }
    return std::nullopt;
}

// Two accounts on one desktop: the first one's tray holds the service, so the service turns away the tray that the
// second starts (with its window). Its balloon says why for as long as a notification stays; nothing speaks of
// restarting the connection, no new connection is tried, and then it ends.
TEST_F(ClientProcessTest, ARefusedTrayShowsWhyForSecondsAndEndsWithoutARestart) {
    const tavro::test::DesktopSession desktop(true, programLimitMs);
    ASSERT_TRUE(desktop.valid()) << desktop.error();
    const TestAccount holderAccount;
    ASSERT_TRUE(holderAccount.valid());
    ASSERT_TRUE(platform::provideUserHive(holderAccount.account().uid));
    ClientSession holderSession(holderAccount.account());
    ASSERT_TRUE(holderSession.valid() && holderSession.account());
    QProcessEnvironment holderEnv = holderSession.environment();
    holderEnv.insert("DISPLAY", QString::fromStdString(desktop.display()));
    ClientProcess holder(holderSession, {}, holderEnv);
    ASSERT_TRUE(greeted()) << text(holder.log());
    m_peer.refuseClients(true);

    ClientSession session;
    ASSERT_TRUE(session.valid());
    // The refused client's last line, written as it ends, marks the end on its own clock.
    setClientSetting("ClientLogLevel", "trace");
    QProcessEnvironment env = session.environment();
    env.insert("DISPLAY", QString::fromStdString(desktop.display()));
    ClientProcess refused(session, {"--log-to-stderr", "--show"}, env);
    const QString notified = "showTray Error Application is already running";
    ASSERT_TRUE(refused.waitForLog(notified)) << text(refused.log());
    const int connections = m_peer.connectionCount();
    // The balloon is up from the notification to the client's end: it is seen before the client ends.
    bool seen = false;
    ASSERT_TRUE(waitFor(
        [&] {
            seen = seen || balloonsShown(desktop, refused.pid()) == 1;
            return seen || !refused.running();
        },
        programLimitMs));
    EXPECT_TRUE(seen) << text(refused.log());
    saveScreen(desktop, "refused-tray");
    EXPECT_EQ(refused.waitForExit(), 0) << text(refused.log());
    // The client stayed for the notification's time (5 s), on its own clock: however slow the machine, nothing of
    // the test's own pace enters the figure.
    const auto shownAt = loggedAt(refused.log(), notified);
    const auto endedAt = loggedAt(refused.log(), "~TMainWnd");
    ASSERT_TRUE(shownAt && endedAt) << text(refused.log());
    EXPECT_GE(shownAt->secsTo(*endedAt), 4) << text(refused.log());
    EXPECT_FALSE(refused.log().contains("Restarting the connection to the Service")) << text(refused.log());
    EXPECT_EQ(refused.count("showTray "), 1) << text(refused.log());
    EXPECT_EQ(m_peer.connectionCount(), connections);
    EXPECT_TRUE(holder.running());
}

// A command line whose log settings cannot be kept (the account's registry hive is not made yet) says so once
// where standard error goes: on a terminal the logged line, redirected one line that names the program.
TEST_F(ClientProcessTest, UnkeptLogSettingsAreSaidOnceWhereStandardErrorGoes) {
    m_peer.setReplies(34, {reply(34, {{"message", "debug"}})});
    const TestAccount user;
    ASSERT_TRUE(user.valid());
    const QString reason = "The client's log settings are not kept: this account's registry hive does not exist yet";
    for (const bool onTerminal : {true, false}) {
        const std::string where = onTerminal ? "on a terminal" : "redirected";
        ClientSession session(user.account());
        ASSERT_TRUE(session.valid() && session.account());
        tavro::test::PseudoTerminal terminal;
        ASSERT_FALSE(terminal.device().isEmpty());
        ClientProcess client(session, {"--set-log-level", "debug"}, {}, onTerminal ? terminal.device() : QString());
        ASSERT_TRUE(client.started()) << where;
        EXPECT_EQ(client.waitForExit(), 1) << where << ": " << text(client.log());
        const QString seen = onTerminal ? terminal.read() : client.log();
        EXPECT_EQ(seen.count(reason), 1) << where << ": " << text(seen);
        EXPECT_EQ(seen.count("TavroClient: " + reason), onTerminal ? 0 : 1) << where << ": " << text(seen);
    }
}

TEST_F(ClientProcessTest, AnotherAccountsClientKeepsToItsOwnHiveAndFolder) {
    const TestAccount user;
    ASSERT_TRUE(user.valid());
    const auto& account = user.account();
    // The registry's users folder is the machine's, made by root; so is the account's hive folder there, which the
    // service makes at the account's first connection (the peer here stands in for the service).
    clientSetting("client_running");
    ASSERT_TRUE(platform::provideUserHive(account.uid));
    ClientSession session(account);
    ASSERT_TRUE(session.valid() && session.account());
    ClientProcess client(session, {});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(greeted()) << text(client.log());
    const QString sid = QStringLiteral("S-1-22-1-%1").arg(account.uid);
    EXPECT_EQ(m_peer.lastOfType(userSidMessage).value("user_sid").toString(), sid);

    const QString hive = QString::fromStdString(
        (platform::registryDirectory() / "HKEY_USERS" / sid.toStdString() / "ntuser.reg").string());
    ASSERT_TRUE(waitFor(
        [&] {
            return platform::openRegistryPath("HKEY_USERS\\" + sid + "\\Software\\Tavro\\Agent")
                ->value("client_running")
                .toBool();
        },
        programLimitMs))
        << text(client.log());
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
