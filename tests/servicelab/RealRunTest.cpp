#include "DesktopUser.h"
#include "PseudoTerminal.h"
#include "ServiceLab.h"
#include "WaitFor.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using tavro::test::DesktopUser;
using tavro::test::ServiceLab;
using tavro::test::waitFor;
namespace state = platform::services::state;

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The texts of the records of an event-log file, unescaped: "<logger>: <message>" each.
std::vector<QString> eventTexts(const std::filesystem::path& file) {
    static const QRegularExpression data("<Data>(.*)</Data>");
    std::vector<QString> texts;
    std::istringstream lines(readFile(file));
    for (std::string line; std::getline(lines, line);) {
        const auto match = data.match(QString::fromStdString(line));
        if (match.hasMatch()) {
            QString text = match.captured(1);
            text.replace("&quot;", "\"").replace("&apos;", "'").replace("&lt;", "<").replace("&gt;", ">");
            texts.push_back(text.replace("&amp;", "&"));
        }
    }
    return texts;
}

class RealRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
        lab = std::make_unique<ServiceLab>();
    }

    void startRunning() {
        ASSERT_TRUE(lab->startSupervisor());
        ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
        ASSERT_TRUE(lab->waitForState(state::Running));
        ASSERT_TRUE(lab->waitForClients());
    }
    void TearDown() override { lab.reset(); }

    std::vector<QString> serviceLog() const { return eventTexts(platform::eventlog::channelFile("Application")); }

    std::unique_ptr<ServiceLab> lab;
};

} // namespace

// The user's tray program connects to the supervised service and is its client, both sides put it in the same
// session (the services' one: the user has no other), and the user's command collects diagnostics into a folder
// of the user's.
TEST_F(RealRunTest, AUserWithoutASessionRecordUsesTheTrayAndCollects) {
    const DesktopUser user;
    ASSERT_TRUE(user.valid());
    startRunning();
    // The received messages are logged at debug level.
    ASSERT_EQ(lab->pipe({R"({"message_type": 34, "log_level": "debug"})"}, {"SetLogLevel"}).exitCode, 0);

    const QString sid = QStringLiteral("S-1-22-1-%1").arg(user.uid());
    const auto tray = user.startClient({}, lab->stateDir());
    ASSERT_TRUE(tray->waitForStarted());
    QString greeting;
    const bool greeted = waitFor(
        [&] {
            for (const QString& line : serviceLog()) {
                if (line.contains("Received message from Client") && line.contains(sid)) {
                    greeting = line;
                    return true;
                }
            }
            return tray->state() == QProcess::NotRunning;
        },
        30000);
    ASSERT_TRUE(greeted && !greeting.isEmpty()) << tray->readAllStandardError().toStdString();
    EXPECT_TRUE(greeting.contains(R"("user_session_id":0)")) << greeting.toStdString();
    for (const QString& line : serviceLog()) {
        EXPECT_FALSE(line.contains("Client claims SID")) << line.toStdString();
        EXPECT_FALSE(line.contains("Unable to identify the client")) << line.toStdString();
    }

    // The tray is the service's client: a second one is turned away.
    const auto second = lab->pipe({}, {"Control"});
    EXPECT_NE(second.out.find("is_running"), std::string::npos) << second.out << second.err;
    EXPECT_EQ(tray->state(), QProcess::Running) << tray->readAllStandardError().toStdString();
    tray->terminate();
    if (!tray->waitForFinished(10000)) {
        tray->kill();
        tray->waitForFinished();
    }

    const auto target = user.home() / "diagnostics";
    std::filesystem::create_directories(target);
    ::chown(target.c_str(), user.uid(), static_cast<gid_t>(-1));
    const auto collect = user.startClient({"--collect", QString::fromStdString(target.string())}, lab->stateDir());
    ASSERT_TRUE(collect->waitForFinished(180000));
    const QString err = QString::fromLocal8Bit(collect->readAllStandardError());
    EXPECT_EQ(collect->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(collect->exitCode(), 0) << err.toStdString();
    const QStringList archives = QDir(QString::fromStdString(target.string())).entryList({"tavro-diagnostics-*.zip"});
    ASSERT_EQ(archives.size(), 1) << err.toStdString();
    EXPECT_EQ(QFileInfo(QString::fromStdString(target.string()) + "/" + archives.first()).ownerId(), user.uid());
}

// A service killed with its tunnel up leaves the adapter's interface key behind; the next start removes the keys
// of adapters that are gone and keeps those of adapters that exist.
TEST_F(RealRunTest, StartRemovesTheInterfaceKeysOfGoneAdaptersOnly) {
    const QString interfaces = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";
    const QString live = "{0B5E1C2A-7D4F-4E6B-9A3C-1F2E3D4C5B6A}";
    const QStringList gone = {"{11111111-2222-3333-4444-555555555555}", "{66666666-7777-8888-9999-AAAAAAAAAAAA}"};
    const QString ns = QString::fromStdString(lab->networkNamespace());
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "tuntap", "add", "dev", "tvlive0", "mode", "tun"}), 0);
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "link", "set", "dev", "tvlive0", "alias", live}), 0);
    QStringList seeded = gone;
    seeded << live;
    for (const QString& guid : seeded) {
        const auto key = platform::openRegistryPath(interfaces + "\\" + guid);
        key->setValue("NameServer", "10.8.0.53");
        key->sync();
    }
    ASSERT_EQ(platform::openRegistryPath(interfaces)->childGroups().size(), 3);

    startRunning();
    EXPECT_EQ(platform::openRegistryPath(interfaces)->childGroups(), QStringList{live});
    EXPECT_EQ(platform::openRegistryPath(interfaces + "\\" + live)->value("NameServer").toString(), "10.8.0.53");
}

// A service killed during a full tunnel leaves its host route to the gateway pinned to the path of that time; the
// next start removes the agent's marked host routes, with one line, and keeps another program's to the same address.
TEST_F(RealRunTest, StartRemovesTheGatewayRoutesAnEarlierRunLeftOnly) {
    const QString ns = QString::fromStdString(lab->networkNamespace());
    const auto ip = [&](const QStringList& arguments) {
        return QProcess::execute("ip", QStringList{"-n", ns} + arguments);
    };
    ASSERT_EQ(ip({"tuntap", "add", "dev", "tvold0", "mode", "tun"}), 0);
    ASSERT_EQ(ip({"link", "set", "dev", "tvold0", "up"}), 0);
    ASSERT_EQ(ip({"route", "add", "203.0.113.7/32", "dev", "tvold0", "proto", "84"}), 0);
    ASSERT_EQ(ip({"route", "add", "203.0.113.7/32", "dev", "tvold0", "proto", "boot", "metric", "50"}), 0);
    const auto routes = [&](const char* protocol) {
        QProcess show;
        show.start("ip", {"-n", ns, "route", "show", "proto", protocol});
        show.waitForFinished(10000);
        return show.readAllStandardOutput().trimmed().toStdString();
    };
    ASSERT_FALSE(routes("84").empty());

    startRunning();
    EXPECT_EQ(routes("84"), "");
    EXPECT_NE(routes("boot").find("203.0.113.7 dev tvold0 scope link metric 50"), std::string::npos);
    int lines = 0;
    for (const QString& line : serviceLog()) {
        lines += line.contains("Removed the gateway routes an earlier run left behind: [ 203.0.113.7/32; ]") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
}

// What a reader filters on: each line of a real run carries the logger its part of the program is known by.
TEST_F(RealRunTest, EachLineCarriesTheLoggerItsReaderFiltersOn) {
    // An update asked for the tray's relaunch; the emulated system's version cannot be read.
    {
        auto machine = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        machine->setValue("needClientRestart", true);
        machine->sync();
        const auto version =
            platform::openRegistryPath(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
        version->setValue("ProductName", "Windows 10 Pro");
        version->setValue("DisplayVersion", 22); // not text: the read fails
        version->sync();
    }
    startRunning();
    const auto target = lab->stateDir() / "diagnostics";
    std::filesystem::create_directories(target);
    const auto collected = lab->pipe(
        {QString(R"({"message_type": 31, "output_path": "%1"})").arg(QString::fromStdString(target.string()))},
        {"CollectResponse"}, {}, {}, 180000);
    ASSERT_EQ(collected.exitCode, 0) << collected.err;

    // A command's reply, from the real client as root.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ::chmod(home.path().toLocal8Bit().constData(), 0700);
    QProcess command;
    QProcessEnvironment env;
    env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("TAVRO_STATE_DIR", QString::fromStdString(lab->stateDir().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    command.setProcessEnvironment(env);
    command.start(TAVRO_CLIENT_PROGRAM, {"--print-json-config"});
    ASSERT_TRUE(command.waitForFinished(60000));
    // The service has no configuration yet: the reply is "error", which the command prints.
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();

    // A login to a gateway whose certificate nothing here trusts, on the service's loopback: the probe warns, and the
    // login ends (Disconnected, Connecting, then the failure).
    QTemporaryDir tls;
    ASSERT_TRUE(tls.isValid());
    ASSERT_EQ(QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes", "-days", "1", "-subj", "/CN=untrusted.test", "-keyout",
                                            tls.filePath("key.pem"), "-out", tls.filePath("cert.pem")}),
              0);
    const QString ns = QString::fromStdString(lab->networkNamespace());
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "link", "set", "lo", "up"}), 0);
    QProcess gateway;
    gateway.start("ip", {"netns", "exec", ns, "openssl", "s_server", "-quiet", "-accept", "127.0.0.1:443", "-cert",
                         tls.filePath("cert.pem"), "-key", tls.filePath("key.pem")});
    ASSERT_TRUE(gateway.waitForStarted());
    const auto listening = [&] {
        QProcess ss;
        ss.start("ip", {"netns", "exec", ns, "ss", "-Hltn", "sport = :443"});
        return ss.waitForFinished(5000) && !ss.readAllStandardOutput().isEmpty();
    };
    ASSERT_TRUE(waitFor(listening, 10000));
    const QString probeWarning = "SSL errors that occurred during the redirect request: ";
    const auto login =
        lab->pipe({R"({"message_type": 15, "ngfw_host": "127.0.0.1", "login": "alice", "password": "x"})"},
                  {"AuthState", "AuthState", "AuthState"}, {}, {}, 30000);
    EXPECT_TRUE(waitFor(
        [&] {
            const auto lines = serviceLog();
            return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(probeWarning); });
        },
        20000))
        << login.out << login.err;
    gateway.kill();
    gateway.waitForFinished();

    struct Case {
        const char* logger;
        const char* text;
    };
    const Case cases[] = {
        {"NGFWAuthorization", "SSL errors that occurred during the redirect request: "},
        {"WindowsMain", "Starting the service..."},
        {"WindowsMain", "Service is going to state SERVICE_RUNNING"},
        {"TService", "Checking if we need to restart client"},
        {"TService", "Unable to start client after update at path: "},
        {"SystemInfoCollectTask", R"("cmd":"getOSVersion: RegOpenKeyExA")"},
        {"ProfileAuthorization", "JSON config: "},
    };
    const auto lines = eventTexts(platform::eventlog::channelFile("Application"));
    for (const Case& c : cases) {
        bool found = false;
        for (const QString& line : lines) {
            if (!line.contains(QLatin1String(c.text))) {
                continue;
            }
            found = true;
            EXPECT_TRUE(line.startsWith(QLatin1String(c.logger) + ": ")) << c.logger << " | " << line.toStdString();
        }
        EXPECT_TRUE(found) << c.logger << ": " << c.text;
    }
}

// The service started from a console program in a user's session says why it cannot run, once, where its standard
// error goes: on a terminal the console shows the critical line itself; redirected to a file, without a console
// sink, one short line names the program and the reason. The event log keeps the whole trail either way.
TEST_F(RealRunTest, AServiceStartedFromAConsoleSaysWhyItEndsOnce) {
    // Its socket's folder cannot be made: a file has the name.
    std::ofstream(lab->stateDir() / "pipes") << "squat";
    const QString reason = "Failed to listen on server socket: Win Error = 5: Access is denied.";
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    for (const bool onTerminal : {true, false}) {
        SCOPED_TRACE(onTerminal ? "on a terminal" : "redirected to a file");
        tavro::test::PseudoTerminal terminal;
        ASSERT_FALSE(terminal.device().isEmpty());
        const QString errorFile = files.filePath(onTerminal ? "unused.txt" : "stderr.txt");
        QProcess service;
        QProcessEnvironment env;
        env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        env.insert("TAVRO_STATE_DIR", QString::fromStdString(lab->stateDir().string()));
        env.insert("TAVRO_SESSION_ID", "7");
        env.insert("LANG", "C.UTF-8");
        service.setProcessEnvironment(env);
        service.setStandardInputFile(terminal.device());
        service.setStandardOutputFile(terminal.device(), QIODevice::Append);
        service.setStandardErrorFile(onTerminal ? terminal.device() : errorFile, QIODevice::Append);
        const auto logBefore = eventTexts(platform::eventlog::channelFile("Application")).size();
        service.start("ip", {"netns", "exec", QString::fromStdString(lab->networkNamespace()),
                             QString::fromStdString((lab->programDir() / "TavroService").string())});
        ASSERT_TRUE(service.waitForFinished(60000));
        EXPECT_EQ(service.exitCode(), 1);
        QString seen = terminal.read();
        if (onTerminal) {
            EXPECT_EQ(seen.count("Unhandled exception in main: " + reason), 1) << seen.toStdString();
            EXPECT_TRUE(seen.contains("Stack trace:")) << seen.toStdString();
            EXPECT_FALSE(seen.contains("TavroService: ")) << seen.toStdString();
        } else {
            seen = QString::fromStdString(readFile(errorFile.toStdString()));
            EXPECT_EQ(seen, "TavroService: " + reason + "\n");
        }
        EXPECT_EQ(seen.count("Failed to listen on server socket"), 1) << seen.toStdString();
        const auto lines = eventTexts(platform::eventlog::channelFile("Application"));
        bool logged = false;
        for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(std::min(logBefore, lines.size()));
             line != lines.end(); ++line) {
            logged = logged || line->startsWith("WindowsMain: Unhandled exception in main: " + reason);
        }
        EXPECT_TRUE(logged);
    }
}

// A second run of the program (an administrator's switch in a desktop session) finds the service answering and
// ends, and leaves the running service's adapter where it is. An adapter a run did not make is not its to remove
// at its stop either; the next start removes it as a dead run's leftover.
TEST_F(RealRunTest, ASecondRunLeavesTheRunningServicesAdapterAlone) {
    const QString ns = QString::fromStdString(lab->networkNamespace());
    const auto adapterExists = [&ns] {
        QProcess show;
        show.setStandardOutputFile(QProcess::nullDevice());
        show.setStandardErrorFile(QProcess::nullDevice());
        show.start("ip", {"-n", ns, "link", "show", "dev", "TavroWinTun"});
        return show.waitForFinished(10000) && show.exitStatus() == QProcess::NormalExit && show.exitCode() == 0;
    };
    startRunning();
    // The running service's adapter, as its tunnel holds it, and its gateway's host route.
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "tuntap", "add", "dev", "TavroWinTun", "mode", "tun"}), 0);
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "link", "set", "dev", "TavroWinTun", "up"}), 0);
    ASSERT_EQ(
        QProcess::execute("ip", {"-n", ns, "route", "add", "203.0.113.9/32", "dev", "TavroWinTun", "proto", "84"}), 0);
    const auto second = lab->service({"--status"}, {}, {"TAVRO_SESSION_ID=7"});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(adapterExists());
    QProcess routes;
    routes.start("ip", {"-n", ns, "route", "show", "proto", "84"});
    routes.waitForFinished(10000);
    EXPECT_TRUE(routes.readAllStandardOutput().contains("203.0.113.9")) << "the live service's gateway route went";
    EXPECT_EQ(lab->record()->state, state::Running);

    const uint32_t first = lab->record()->processId;
    ASSERT_EQ(lab->service({"--stop"}).exitCode, 0);
    ASSERT_TRUE(lab->waitForState(state::Stopped));
    EXPECT_TRUE(adapterExists());
    ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
    ASSERT_TRUE(lab->waitForState(state::Running, first));
    EXPECT_TRUE(waitFor([&] { return !adapterExists(); }, 10000)) << "the leftover adapter is still there";
}
