#include "ServiceLab.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "WaitFor.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using tavro::test::ServiceLab;
namespace state = platform::services::state;

namespace {

const QString terminalConfig =
    R"({"message_type": 7, "message": {"terminal_data": {"type": "rdp", "server": "ts.corp.example"}}})";
const QString profileConfig =
    R"({"message_type": 7, "message": {"gui_client_options": {}, "profiles": [{"id":
        "{11111111-1111-1111-1111-111111111111}", "name": "A", "source": "json", "profile_options":
        {"autoselect": true, "autoconnect": false}, "data": {"type": "password", "server": "gw.corp.example",
        "login": "Env::USERNAME"}}]}})";

QString oneLine(QString text) {
    return text.replace('\n', ' ');
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

QJsonObject firstOfType(const std::vector<QJsonObject>& messages, int type) {
    for (const auto& message : messages) {
        if (message.value("message_type").toInt() == type) {
            return message;
        }
    }
    return {};
}

// The status reports of one process, as (state name, check point).
std::vector<std::pair<std::string, int>> reportsOf(const std::vector<QJsonObject>& history, uint32_t pid) {
    std::vector<std::pair<std::string, int>> reports;
    for (const auto& line : history) {
        if (line.contains("state") && line.value("pid").toInteger() == pid) {
            reports.emplace_back(line.value("state").toString().toStdString(), line.value("check_point").toInt());
        }
    }
    return reports;
}

// Gone, or ended and waiting for a parent that will never ask (an orphan whose supervisor was killed).
bool processGone(uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

class ServiceLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
        lab = std::make_unique<ServiceLab>();
    }
    void TearDown() override { lab.reset(); }

    uint32_t startRunning() {
        EXPECT_TRUE(lab->startSupervisor());
        const auto started = lab->service({"--start"});
        EXPECT_EQ(started.exitCode, 0) << started.err;
        EXPECT_TRUE(lab->waitForState(state::Running));
        EXPECT_TRUE(lab->waitForClients());
        return lab->record() ? lab->record()->processId : 0;
    }

    std::unique_ptr<ServiceLab> lab;
};

} // namespace

TEST_F(ServiceLabTest, StartsReportsAndStopsUnderTheSupervisor) {
    ASSERT_TRUE(lab->startSupervisor());
    auto run = lab->service({"--status"});
    EXPECT_EQ(run.out, "Service state: SERVICE_STOPPED\n");
    run = lab->service({"--stop"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "The service cannot be stopped, the service is not in the running state\n");

    run = lab->service({"--start"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Service succesfully started\n");
    ASSERT_TRUE(lab->waitForState(state::Running));
    ASSERT_TRUE(lab->waitForClients());
    const uint32_t pid = lab->record()->processId;
    run = lab->service({"--start"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "The service cannot be started, the service is not in the stopped state\n");
    EXPECT_EQ(lab->service({"--status"}).out, "Service state: SERVICE_RUNNING\n");

    // A raw client is greeted.
    const auto greeted = lab->pipe({}, {"AuthState", "DeviceVpnEnabled", "DeviceVpneState"});
    EXPECT_EQ(greeted.exitCode, 0) << greeted.err;
    const auto messages = ServiceLab::messages(greeted);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].value("message_type").toInt(), 26);
    EXPECT_EQ(messages[2].value("message").toString(), "Tavro Device VPN disconnected. ");

    run = lab->service({"--stop"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Service stopped successfully\n");
    ASSERT_TRUE(lab->waitForHistory([pid](const auto& history) {
        return !history.empty() && history.back().value("event") == "exited" &&
               history.back().value("pid").toInteger() == pid;
    }));
    const auto history = lab->history();
    EXPECT_EQ(reportsOf(history, pid), (std::vector<std::pair<std::string, int>>{{"SERVICE_START_PENDING", 1},
                                                                                 {"SERVICE_RUNNING", 0},
                                                                                 {"SERVICE_STOP_PENDING", 2},
                                                                                 {"SERVICE_STOPPED", 0}}));
    EXPECT_EQ(history.back().value("exit_code").toInt(), 0);
    const auto record = lab->record();
    EXPECT_EQ(record->state, state::Stopped);
    EXPECT_EQ(record->win32ExitCode, 0u);
    EXPECT_EQ(lab->service({"--status"}).out, "Service state: SERVICE_STOPPED\n");

    // A state the switches have no name for.
    auto paused = *record;
    paused.state = 7;
    ASSERT_TRUE(platform::services::write(paused));
    EXPECT_EQ(lab->service({"--status"}).out, "Service state: Unknown state\n");
}

TEST_F(ServiceLabTest, SwitchesOutsideTheSupervisor) {
    // Not installed yet: the switches cannot open the service.
    auto run = lab->service({"--version"});
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(
        lab->scm({"install", "TavroService", QString::fromStdString((lab->programDir() / "TavroService").string())})
            .exitCode,
        0);
    run = lab->service({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "22.0.1327.0\n");
    // No supervisor: a start cannot be asked for, and a start by hand is not a service start.
    run = lab->service({"--start"});
    EXPECT_EQ(run.exitCode, 1);
    run = lab->service({});
    EXPECT_EQ(run.exitCode, 1);
    const std::string events = readFile(platform::eventlog::channelFile("Application"));
    EXPECT_NE(events.find("The service cannot be started. "), std::string::npos);
    EXPECT_NE(events.find("StartServiceCtrlDispatcherA failed. "), std::string::npos);

    // Another user may not open the manager; its records go to its own file, once root has made it (as the service
    // does at the account's first connection).
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", 65534));
    run = lab->service({"--version"}, "nobody");
    EXPECT_EQ(run.exitCode, 1);
    const std::string own = readFile(platform::eventlog::writerFile("Application", 65534));
    EXPECT_NE(own.find("Can't get acces to service manager. "), std::string::npos);
    EXPECT_EQ(readFile(platform::eventlog::channelFile("Application")).find("Can't get acces to service manager"),
              std::string::npos);

    // Session 1 is a console run: it serves clients without any supervisor.
    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVRO_SESSION_ID", "1");
    console.setProcessEnvironment(env);
    // In the lab's namespace like every other run: "ip netns exec" becomes the service itself.
    console.start("ip", {"netns", "exec", QString::fromStdString(lab->networkNamespace()),
                         QString::fromStdString((lab->programDir() / "TavroService").string())});
    ASSERT_TRUE(console.waitForStarted());
    ASSERT_TRUE(lab->waitForClients(20000, console.processId()));
    const auto greeted = lab->pipe({}, {"AuthState"});
    EXPECT_EQ(greeted.exitCode, 0) << greeted.err;
    console.terminate();
    console.waitForFinished(20000);
}

TEST_F(ServiceLabTest, DeliberateExitsAndCrashesAreRestartedUnderANewProcess) {
    lab->putProgramFile("WinDivert64.sys", "XXdriver");
    const uint32_t first = startRunning();

    // Into terminal mode: the reply is read before the process goes.
    auto run = lab->pipe({oneLine(terminalConfig)}, {"SetJsonConfigResponse"});
    EXPECT_EQ(firstOfType(ServiceLab::messages(run), 11).value("message").toString(), "ok") << run.err;
    ASSERT_TRUE(lab->waitForState(state::Running, first));
    ASSERT_TRUE(lab->waitForClients());
    const uint32_t terminal = lab->record()->processId;
    // The header is repaired once the service listens.
    EXPECT_TRUE(tavro::test::waitFor([&] { return readFile(lab->programDir() / "WinDivert64.sys") == "MZdriver"; }));

    // And back out of it.
    run = lab->pipe({oneLine(profileConfig)}, {"SetJsonConfigResponse"});
    EXPECT_EQ(firstOfType(ServiceLab::messages(run), 11).value("message").toString(), "ok") << run.err;
    ASSERT_TRUE(lab->waitForState(state::Running, terminal));
    ASSERT_TRUE(lab->waitForClients());
    const uint32_t ordinary = lab->record()->processId;

    run = lab->pipe({R"({"message_type": 8})"}, {"ResetJsonConfigResponse"});
    EXPECT_EQ(firstOfType(ServiceLab::messages(run), 12).value("message").toString(), "ok") << run.err;
    ASSERT_TRUE(lab->waitForState(state::Running, ordinary));
    ASSERT_TRUE(lab->waitForClients());
    const uint32_t reset = lab->record()->processId;
    run = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"});
    EXPECT_EQ(firstOfType(ServiceLab::messages(run), 14).value("message").toString(), "error");

    ASSERT_EQ(::kill(static_cast<pid_t>(reset), SIGKILL), 0);
    ASSERT_TRUE(lab->waitForState(state::Running, reset));
    EXPECT_TRUE(lab->waitForHistory([reset](const auto& history) {
        for (const auto& line : history) {
            if (line.value("event") == "exited" && line.value("pid").toInteger() == reset) {
                return line.value("signal").toInt() == SIGKILL;
            }
        }
        return false;
    }));
}

TEST_F(ServiceLabTest, AServiceThatCannotStartIsRetriedThenLeftStopped) {
    // The firewall rule store cannot be read: the start fails every time.
    std::filesystem::create_directories(lab->stateDir() / "firewall" / "rules.json");
    ASSERT_TRUE(lab->startSupervisor(50, 3, 60000));
    ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
    ASSERT_TRUE(lab->waitForHistory(
        [](const auto& history) { return !history.empty() && history.back().value("event") == "gave up"; }));
    int stoppedReports = 0;
    for (const auto& line : lab->history()) {
        if (line.value("state") == "SERVICE_STOPPED") {
            ++stoppedReports;
            EXPECT_EQ(line.value("win32_exit_code").toInt(), 1066);
            EXPECT_EQ(line.value("service_specific_exit_code").toInt(), 1);
        }
    }
    EXPECT_EQ(stoppedReports, 3);
    const auto record = lab->record();
    EXPECT_EQ(record->state, state::Stopped);
    EXPECT_EQ(record->processId, 0u);
    EXPECT_EQ(record->win32ExitCode, 1066u);
}

TEST_F(ServiceLabTest, AnotherUserIsRefusedEveryAdministratorRequestWithoutHarm) {
    const uint32_t pid = startRunning();
    const QStringList requests = {
        oneLine(profileConfig),
        R"({"message_type": 8})",
        R"({"message_type": 23, "device_vpn_config_object": {"enabled": true, "host": "x"}})",
        R"({"message_type": 24})",
        R"({"message_type": 37, "3fa_new_dn": "CN=x"})",
        R"({"message_type": 39, "output_path": "/tmp"})",
        R"({"message_type": 41, "cert": "x", "private_key": "y"})",
    };
    const auto run = lab->pipe(requests,
                               {"SetJsonConfigResponse", "ResetJsonConfigResponse", "Message", "Message",
                                "Reset3faToAutoResponse", "Get3faCsrResponse", "Set3faCertResponse"},
                               "nobody");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const QString refusal = "Client must run as administrator group";
    const auto messages = ServiceLab::messages(run);
    EXPECT_EQ(firstOfType(messages, 11).value("message").toString(), refusal);
    EXPECT_EQ(firstOfType(messages, 12).value("message").toString(), refusal);
    EXPECT_EQ(firstOfType(messages, 28), (QJsonObject{{"message_type", 28}, {"level", 2}, {"message", refusal}}));
    for (const int type : {38, 40, 42}) {
        EXPECT_EQ(firstOfType(messages, type),
                  (QJsonObject{{"message_type", type}, {"status", false}, {"message", refusal}}));
    }

    // Nothing was stored and the service runs on, as before.
    const auto printed = lab->pipe({R"({"message_type": 10})", R"({"message_type": 24})"},
                                   {"PrintJsonConfigResponse", "DeviceVpnConfig"});
    const auto answers = ServiceLab::messages(printed);
    EXPECT_EQ(firstOfType(answers, 14).value("message").toString(), "error");
    EXPECT_EQ(firstOfType(answers, 2).value("device_vpn_config_object").toObject(),
              (QJsonObject{{"enabled", false}, {"host", ""}}));
    EXPECT_EQ(lab->record()->processId, pid);

    // Diagnostics go only where the client itself may write.
    const auto rootOnly = lab->stateDir() / "root-only";
    std::filesystem::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    const auto collect = lab->pipe(
        {QString(R"({"message_type": 31, "output_path": "%1"})").arg(QString::fromStdString(rootOnly.string()))},
        {"CollectResponse"}, "nobody");
    const auto response = firstOfType(ServiceLab::messages(collect), 32);
    EXPECT_EQ(response.value("status").toString(), "error");
    EXPECT_EQ(response.value("code").toInt(), 3);
    EXPECT_EQ(response.value("message").toString().toStdString(),
              "Diagnostics collection failed: invalid output path " + rootOnly.string());
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
    EXPECT_EQ(lab->record()->processId, pid);
}

TEST_F(ServiceLabTest, LoginNamesResolveInTheClientsOwnSessionNotTheClaimedOne) {
    for (const auto& [id, name] : {std::pair<uint32_t, const char*>{2, "alice"}, {3, "mallory"}}) {
        platform::sessions::Session session;
        session.id = id;
        session.user = name;
        session.uid = 0;
        session.environment = platform::sessions::makeEnvironmentBlock({std::string("USERNAME=") + name});
        ASSERT_TRUE(platform::sessions::upsert(session));
    }
    startRunning();
    ASSERT_EQ(lab->pipe({oneLine(profileConfig)}, {"SetJsonConfigResponse"}).exitCode, 0);
    // Setting a profile configuration keeps the process; the client runs in session 2 and claims session 3.
    const auto run =
        lab->pipe({R"({"message_type": 20, "user_sid": "S-1-5-18", "user_session_id": 3})", R"({"message_type": 9})"},
                  {"GetJsonConfigResponse"}, {}, {"TAVRO_SESSION_ID=2"});
    const QJsonObject config = firstOfType(ServiceLab::messages(run), 13).value("message").toObject();
    EXPECT_EQ(config.value("profiles").toArray().at(0).toObject().value("data").toObject().value("login").toString(),
              "alice");
}

TEST_F(ServiceLabTest, TrayIsRelaunchedForTheActiveUserAfterAnUpdate) {
    const std::string user = "tavro-core-" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(QProcess::execute("useradd",
                                {"--no-create-home", "--shell", "/usr/sbin/nologin", QString::fromStdString(user)}),
              0);
    struct Cleanup {
        std::string user;
        ~Cleanup() { QProcess::execute("userdel", {QString::fromStdString(user)}); }
    } cleanup{user};
    QProcess id;
    id.start("id", {"-u", QString::fromStdString(user)});
    id.waitForFinished();
    const uid_t uid = static_cast<uid_t>(id.readAllStandardOutput().trimmed().toUInt());

    const auto drop = lab->stateDir() / "relaunch";
    std::filesystem::create_directories(drop);
    ::chmod(drop.c_str(), 0777);
    lab->putProgramFile("TavroClient",
                        QByteArray::fromStdString("#!/bin/sh\nid -u > " + (drop / "out.tmp").string() +
                                                  "\necho \"$@\" >> " + (drop / "out.tmp").string() + "\nmv " +
                                                  (drop / "out.tmp").string() + " " + (drop / "out").string() + "\n"),
                        true);
    platform::sessions::Session session;
    session.id = 1;
    session.user = user;
    session.uid = uid;
    ASSERT_TRUE(platform::sessions::upsert(session));
    {
        auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        settings->setValue("needClientRestart", true);
        settings->sync();
    }
    startRunning();
    ASSERT_TRUE(tavro::test::waitFor([&] { return std::filesystem::exists(drop / "out"); }, 20000));
    EXPECT_EQ(readFile(drop / "out"), std::to_string(uid) + "\n--show\n");
}

// A plain user sets debug and sends large requests, each logged at debug level as far as a record's bound, and root
// after it: the event log keeps to its size (a test setting here), keeps the newest records, and a diagnostics
// collection still reads them.
TEST_F(ServiceLabTest, LargeRequestsAtDebugLevelKeepTheEventLogWithinItsSize) {
    // The smallest channel: what the two accounts' budgets let through is sure to push the oldest records out.
    constexpr unsigned maxSize = 1024 * 1024;
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application")
        ->setValue("MaxSize", maxSize);
    tavro::test::TestUser user("tavroe");
    ASSERT_TRUE(user.valid());
    const uint32_t pid = startRunning();

    QStringList lines = {R"({"message_type": 34, "log_level": "debug"})"};
    QStringList expect = {"34"};
    // What the channel's escaping lengthens most: each record costs what the budget lets one cost.
    const QString pad(1000 * 1000, '&');
    for (int i = 0; i < 150; ++i) {
        lines << QString(R"({"message_type": 9, "a": "[request %1]", "pad": "%2"})").arg(i).arg(pad);
        expect << "13";
    }
    const auto run = lab->pipe(lines, expect, user.name(), {}, 180000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Each account's lines and bytes are drawn from its own budget, a burst and then a steady share: root's
    // requests, after the user's, push the oldest records out.
    for (int i = 1; i < lines.size(); ++i) {
        lines[i].replace("[request ", "[root request ");
    }
    constexpr int rootRequests = 150; // as many as the user's
    const auto byRoot = lab->pipe(lines.mid(1, rootRequests), expect.mid(1, rootRequests), {}, {}, 180000);
    ASSERT_EQ(byRoot.exitCode, 0) << byRoot.err;
    const std::string channel = readFile(platform::eventlog::channelFile("Application"));
    std::string newest;
    for (int i = rootRequests - 1; i >= 0 && newest.empty(); --i) {
        const std::string tag = "[root request " + std::to_string(i) + "]";
        newest = channel.find(tag) != std::string::npos ? tag : std::string();
    }
    ASSERT_FALSE(newest.empty());

    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(lab->stateDir() / "eventlog")) {
        total += entry.is_regular_file() ? entry.file_size() : 0;
    }
    EXPECT_LE(total, maxSize);
    EXPECT_GT(total, maxSize / 2);

    const auto out = lab->stateDir() / "collected";
    std::filesystem::create_directories(out);
    const auto collect =
        lab->pipe({QString(R"({"message_type": 31, "output_path": "%1"})").arg(QString::fromStdString(out.string()))},
                  {"CollectResponse"}, {}, {}, 120000);
    EXPECT_EQ(firstOfType(ServiceLab::messages(collect), 32).value("status").toString(), "ok") << collect.out;
    std::filesystem::path archive;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        archive = entry.path();
    }
    QProcess unzip;
    unzip.start("unzip", {"-p", QString::fromStdString(archive.string()), "logs/tavro_service_logs.json"});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    const QByteArray logs = unzip.readAllStandardOutput();
    EXPECT_TRUE(logs.contains(QByteArray::fromStdString(newest))) << newest;
    EXPECT_FALSE(logs.contains("[request 0]"));
    // A request's line is cut and says how long it was.
    EXPECT_TRUE(logs.contains(" bytes in all]"));
    EXPECT_EQ(lab->record()->processId, pid);
}

// Before a user's first use, another user takes the names the first one's items have in shared folders: its own
// event-log file and its private temporary folder in /tmp, and where the entries would be moved aside under names it
// can predict it puts folders with content; the name of its registry hive folder it cannot take at all. None of it
// costs the first user anything: its client starts, its password is kept and its records land.
TEST_F(ServiceLabTest, NamesAnotherUserTookFirstCostTheUserNothing) {
    tavro::test::TestUser victim("tavrov");
    tavro::test::TestUser attacker("tavroa");
    ASSERT_TRUE(victim.valid() && attacker.valid());
    const std::string uid = std::to_string(victim.uid());
    const std::filesystem::path temp = "/tmp/tavro-" + uid;
    struct Cleanup {
        std::filesystem::path temp;
        ~Cleanup() {
            std::error_code error;
            std::filesystem::remove_all(temp, error);
        }
    } cleanup{temp};
    std::filesystem::create_hard_link(TAVRO_CLIENT_PROGRAM, lab->programDir() / "TavroClient");
    std::filesystem::create_hard_link(tavro::test::stateToolPath(), lab->programDir() / "tavro-state");
    const auto home = lab->stateDir() / "home-victim";
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), victim.uid(), victim.gid()), 0);
    ::chmod(home.c_str(), 0700);
    startRunning();
    // Root's first record makes the writers' folder.
    ASSERT_TRUE(platform::eventlog::write(
        "Application", {"TavroService", 1000, platform::eventlog::Level::Information, "the lab's record"}));

    const auto hive = lab->stateDir() / "registry" / "HKEY_USERS" / ("S-1-22-1-" + uid);
    const auto records = platform::eventlog::writerFile("Application", victim.uid());
    const struct {
        const char* what;
        std::filesystem::path name;
        QStringList plant;
        bool refused; // where no account can make an entry at all
    } plants[] = {
        {"the registry hive folder", hive, {"mkdir", "-m", "0700", QString::fromStdString(hive.string())}, true},
        {"the event-log file",
         records,
         {"sh", "-c", QString::fromStdString("echo planted > " + records.string())},
         true},
        {"the temporary folder", temp, {"mkdir", "-m", "0777", QString::fromStdString(temp.string())}, false},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        const auto run = tavro::test::runCommand(
            "runuser", QStringList{"-u", QString::fromStdString(attacker.name()), "--"} + plant.plant);
        if (plant.refused) {
            EXPECT_NE(run.exitCode, 0);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(plant.name)));
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        struct stat info {};
        ASSERT_EQ(::lstat(plant.name.c_str(), &info), 0);
        ASSERT_EQ(info.st_uid, attacker.uid());
        if (plant.name != temp) {
            const auto aside = plant.name.string() + ".foreign-" + std::to_string(info.st_ino) + "/content";
            ASSERT_EQ(tavro::test::runCommand("runuser", {"-u", QString::fromStdString(attacker.name()), "--", "mkdir",
                                                          "-p", QString::fromStdString(aside)})
                          .exitCode,
                      0);
        }
    }

    // The tray client starts in the user's session and reaches the service.
    platform::sessions::Session session;
    session.id = 1;
    session.user = victim.name();
    session.uid = victim.uid();
    ASSERT_TRUE(platform::sessions::upsert(session));
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
        env.remove(name);
    }
    env.insert("TMPDIR", "/tmp");
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("TAVRO_STATE_DIR", QString::fromStdString(lab->stateDir().string()));
    env.insert("TAVRO_SESSION_ID", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(QString::fromStdString(home.string()));
    const uid_t victimUid = victim.uid();
    const gid_t victimGid = victim.gid();
    client.setChildProcessModifier([victimUid, victimGid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(victimGid) != 0 || ::setuid(victimUid) != 0) {
            ::_exit(127);
        }
    });
    client.start(QString::fromStdString((lab->programDir() / "TavroClient").string()), {});
    ASSERT_TRUE(client.waitForStarted());
    // Once greeted, the client's records land in its own file; a second client is then turned away while the
    // user's client holds the service.
    EXPECT_TRUE(tavro::test::waitFor(
        [&] { return readFile(records).find("Device Vpn update state") != std::string::npos; }, 30000))
        << client.readAllStandardError().toStdString();
    EXPECT_NE(lab->pipe({}, {"AuthState"}, {}, {}, 3000).out.find("is_running"), std::string::npos);
    EXPECT_EQ(client.state(), QProcess::Running)
        << client.exitCode() << " " << client.readAllStandardError().toStdString();

    // The user's saved password is kept.
    const auto asVictim = [&](const QStringList& arguments) {
        return tavro::test::runCommand(
            "runuser", QStringList{"-u", QString::fromStdString(victim.name()), "--", "env",
                                   "USERPROFILE=" + QString::fromStdString(home.string()),
                                   "TAVRO_STATE_DIR=" + QString::fromStdString(lab->stateDir().string()),
                                   QString::fromStdString((lab->programDir() / "tavro-state").string())} +
                           arguments);
    };
    const auto saved = asVictim({"profiles", "save", "alice", "gw.test", "secret"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err.toStdString();
    EXPECT_EQ(saved.err.indexOf("are not kept"), -1) << saved.err.toStdString();
    EXPECT_EQ(asVictim({"profiles", "check", "alice", "gw.test", "secret"}).out.trimmed(), "same");
    struct stat info {};
    ASSERT_EQ(::lstat(hive.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, victim.uid());

    // The user's records land in its own file, and a query finds them. (In its session the program runs as a
    // console program.)
    const std::string line = "App run detected, starting as usual application";
    const auto run = lab->service({"--version"}, victim.name(), {"TAVRO_SESSION_ID=1"});
    EXPECT_NE(run.exitCode, 0);
    ASSERT_EQ(::lstat(records.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, victim.uid());
    EXPECT_NE(readFile(records).find(line), std::string::npos) << run.err;
    int found = 0;
    platform::eventlog::query(
        "Application", "TavroService", {}, [&](std::string_view xml) { found += xml.find(line) != xml.npos; },
        [](std::string_view) {});
    EXPECT_EQ(found, 1);

    client.terminate();
    client.waitForFinished(20000);
}

// A supervisor killed outright never sees its service end: the next one finds a record that says RUNNING for a
// process that is not its child, marks it stopped as an ended child, and the service starts normally.
TEST_F(ServiceLabTest, AfterTheSupervisorIsKilledTheNextOneStartsTheServiceNormally) {
    const uint32_t first = startRunning();
    ASSERT_NE(first, 0u);
    lab->killSupervisor();
    // The service loses its channel and stops; nobody is left to write that down.
    ASSERT_TRUE(tavro::test::waitFor([first] { return processGone(first); }, 20000));
    EXPECT_EQ(lab->record()->state, state::Running);
    EXPECT_EQ(lab->record()->processId, first);

    ASSERT_TRUE(lab->runSupervisor());
    const auto record = lab->record();
    EXPECT_EQ(record->state, state::Stopped);
    EXPECT_EQ(record->processId, 0u);
    EXPECT_EQ(record->win32ExitCode, 1067u);
    EXPECT_EQ(lab->service({"--status"}).out, "Service state: SERVICE_STOPPED\n");
    const auto run = lab->service({"--start"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Service succesfully started\n");
    ASSERT_TRUE(lab->waitForState(state::Running, first));
    EXPECT_TRUE(lab->waitForClients());
    const auto history = lab->history();
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [first](const QJsonObject& line) {
        return line.value("event") == "lost" && line.value("pid").toInteger() == first;
    }));
}

// A service that cannot act (stopped, or hung) outlives its killed supervisor. The next supervisor ends it before
// it marks the record stopped, and writes that down: a start then runs the one service, not a second beside it.
TEST_F(ServiceLabTest, AServiceLeftRunningByAKilledSupervisorIsEndedBeforeTheNextStart) {
    const uint32_t first = startRunning();
    ASSERT_NE(first, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGSTOP), 0);
    lab->killSupervisor();
    ASSERT_FALSE(processGone(first));

    ASSERT_TRUE(lab->runSupervisor());
    EXPECT_TRUE(processGone(first));
    EXPECT_EQ(lab->record()->state, state::Stopped);
    EXPECT_EQ(lab->record()->processId, 0u);
    const auto run = lab->service({"--start"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(lab->waitForState(state::Running, first));
    EXPECT_TRUE(lab->waitForClients());

    // Exactly one service process of this lab's program.
    const auto program = lab->programDir() / "TavroService";
    std::vector<std::string> services;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == program && !processGone(static_cast<uint32_t>(std::atoi(entry.path().filename().c_str())))) {
            services.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(services.size(), 1u);
    if (!processGone(first)) {
        ::kill(static_cast<pid_t>(first), SIGKILL); // not left behind by a failing run
    }
    const auto history = lab->history();
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [first](const QJsonObject& line) {
        return line.value("event") == "stopping lost" && line.value("pid").toInteger() == first;
    }));
}

// When the process started, in clock ticks since boot (field 22 of its stat line).
uint64_t startTicks(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number) {
    }
    uint64_t ticks = 0;
    fields >> ticks;
    return ticks;
}

// A record left RUNNING names a live process by its pid and start tick. Within this boot (or in an older record
// that keeps no boot) that is the lost service, ended before the record is marked stopped; a record of another
// boot names no process of this one, whatever runs under that pid and tick now: it is left alone.
TEST_F(ServiceLabTest, ARecordOfAnotherBootNamesNoLiveProcess) {
    ASSERT_EQ(
        lab->scm({"install", "TavroService", QString::fromStdString((lab->programDir() / "TavroService").string())})
            .exitCode,
        0);
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string thisBoot;
    std::getline(bootFile, thisBoot);
    ASSERT_FALSE(thisBoot.empty());
    struct Case {
        const char* name;
        std::string bootId;
        bool ended;
    };
    const Case cases[] = {
        {"another boot", "0b0e4a2c-6f3d-4c1e-9a57-2d8e1f0c3b64", false},
        {"this boot", thisBoot, true},
        {"no boot (an older record)", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        process.start("sleep", {"60"});
        ASSERT_TRUE(process.waitForStarted());
        auto record = lab->record();
        ASSERT_TRUE(record);
        record->state = state::Running;
        record->processId = static_cast<uint32_t>(process.processId());
        record->processStartTime = startTicks(process.processId());
        record->bootId = c.bootId;
        ASSERT_NE(record->processStartTime, 0u);
        ASSERT_TRUE(platform::services::write(*record));

        ASSERT_TRUE(lab->runSupervisor());
        EXPECT_EQ(lab->record()->state, state::Stopped);
        EXPECT_EQ(lab->record()->processId, 0u);
        EXPECT_EQ(lab->record()->win32ExitCode, 1067u);
        process.waitForFinished(c.ended ? 20000 : 500);
        EXPECT_EQ(process.state() == QProcess::Running, !c.ended);
        const auto history = lab->history();
        const qint64 pid = record->processId;
        EXPECT_EQ(std::any_of(history.begin(), history.end(),
                              [pid](const QJsonObject& line) {
                                  return line.value("event") == "stopping lost" && line.value("pid").toInteger() == pid;
                              }),
                  c.ended);
        EXPECT_EQ(lab->stopSupervisor(), 0);
        process.kill();
        process.waitForFinished();
    }
}

// The supervisor runs as root what the state directory names: a state directory or services folder that anyone
// but root can change is refused by install and run, and a program that anyone but root can change is neither
// installed nor started.
TEST_F(ServiceLabTest, StateAndProgramsOthersCanChangeAreRefused) {
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string uid = std::to_string(user.uid());
    const auto state = lab->stateDir();
    const auto services = state / "services";
    lab->putProgramFile("probe", "#!/bin/sh\nexec sleep 60\n", true);
    const auto probe = lab->programDir() / "probe";
    // Root's program, in a folder the user owns.
    const auto userFolder = lab->programDir() / "user";
    std::filesystem::create_directories(userFolder);
    ASSERT_EQ(::chown(userFolder.c_str(), user.uid(), user.gid()), 0);
    std::filesystem::copy_file(probe, userFolder / "probe");
    const auto refusal = [](const char* what, const std::filesystem::path& path, const std::string& why) {
        return "tavro-scm: refusing the " + std::string(what) + " " + path.string() +
               ": only root may write it and the folders it is in (" + why + ")\n";
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::filesystem::path program;
        std::string refusal;
        bool refusedByRun; // run checks the folders; a program is checked when it would start
    };
    const std::vector<Case> cases = {
        {"state directory the user made", [&] { ASSERT_EQ(::chown(state.c_str(), user.uid(), -1), 0); }, probe,
         refusal("state directory", state, state.string() + ": owned by uid " + uid + ", not root"), true},
        {"state directory others may write", [&] { ::chmod(state.c_str(), 0757); }, probe,
         refusal("state directory", state, state.string() + ": writable by group or others"), true},
        {"services folder the user made", [&] { ASSERT_EQ(::chown(services.c_str(), user.uid(), -1), 0); }, probe,
         refusal("services folder", services, services.string() + ": owned by uid " + uid + ", not root"), true},
        {"services folder its group may write", [&] { ::chmod(services.c_str(), 0775); }, probe,
         refusal("services folder", services, services.string() + ": writable by group or others"), true},
        {"program its group may write", [&] { ::chmod(probe.c_str(), 0775); }, probe,
         refusal("service program", probe, probe.string() + ": writable by group or others"), false},
        {"program in the user's folder", [] {}, userFolder / "probe",
         refusal("service program", userFolder / "probe", userFolder.string() + ": owned by uid " + uid + ", not root"),
         false},
    };
    const auto restore = [&] {
        ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
        ::chmod(state.c_str(), 0755);
        std::filesystem::create_directories(services);
        ASSERT_EQ(::chown(services.c_str(), 0, 0), 0);
        ::chmod(services.c_str(), 0755);
        ::chmod(probe.c_str(), 0755);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        c.change();
        const auto installed = lab->scm({"install", "Probe", QString::fromStdString(c.program.string())});
        EXPECT_EQ(installed.exitCode, 1);
        EXPECT_EQ(installed.err, c.refusal);
        EXPECT_FALSE(std::filesystem::exists(services / "Probe.ini"));
        if (c.refusedByRun) {
            const auto run = lab->scm({"run"});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, c.refusal);
        }
    }

    // Installed while it was root's alone, then opened to its group: the start is refused and nothing runs.
    restore();
    ASSERT_EQ(lab->scm({"install", "Probe", QString::fromStdString(probe.string())}).exitCode, 0);
    ASSERT_TRUE(lab->runSupervisor());
    ::chmod(probe.c_str(), 0775);
    const auto started = lab->scm({"start", "Probe"});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.err.find("error 5"), std::string::npos) << started.err;
    EXPECT_NE(lab->supervisorOutput().find(
                  refusal("service program", probe, probe.string() + ": writable by group or others")),
              std::string::npos)
        << lab->supervisorOutput();
    EXPECT_EQ(platform::services::query("Probe")->state, state::Stopped);
    EXPECT_FALSE(std::filesystem::exists(services / "Probe.history"));
    ::chmod(probe.c_str(), 0755);
}
