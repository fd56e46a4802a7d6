#include "SystemFixtures.h"
#include "ZtnaFixture.h"
#include "platform/Accounts.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/RegistryFormat.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ztnatest::ZtnaFixture;

// A program's run: its exit status, what it printed, how long it took and its peak resident size.
struct MeasuredRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
    std::chrono::milliseconds took{};
    long peakKiB = -1;
};

// The peak resident size so far of a process running the program of that name, in KiB; -1 when it is gone or
// runs another program (before the exec, a child still has this process's pages).
long peakRssKiB(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool named = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) {
            named = name.compare(0, 15, line.substr(line.find_first_not_of(" \t", 5))) == 0;
        } else if (named && line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Runs the program with its output in files of the folder; killed at the limit.
MeasuredRun runMeasured(const QString& program, const QStringList& arguments, const QString& folder,
                        std::chrono::milliseconds limit) {
    using namespace std::chrono;
    const QByteArray outPath = (folder + "/run.out").toLocal8Bit();
    const QByteArray errPath = (folder + "/run.err").toLocal8Bit();
    std::vector<QByteArray> texts{program.toLocal8Bit()};
    for (const QString& argument : arguments) {
        texts.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    MeasuredRun run;
    const std::string name = QFileInfo(program).fileName().toStdString();
    const auto start = steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Memory the sanitizer holds back after a free would count as the program's.
        const std::string sanitizer = qEnvironmentVariable("ASAN_OPTIONS").toStdString() + ":quarantine_size_mb=0";
        ::setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Sampled while it runs: a rusage of the child would count this process's pages, which the child had until the
    // exec.
    for (;;) {
        run.peakKiB = std::max(run.peakKiB, peakRssKiB(pid, name));
        const pid_t ended = ::waitpid(pid, &run.status, WNOHANG);
        if (ended == pid) {
            break;
        }
        if (steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    run.took = duration_cast<milliseconds>(steady_clock::now() - start);
    QFile out(QString::fromLocal8Bit(outPath));
    QFile err(QString::fromLocal8Bit(errPath));
    if (out.open(QIODevice::ReadOnly)) {
        run.out = out.readAll();
    }
    if (err.open(QIODevice::ReadOnly)) {
        run.err = err.readAll();
    }
    return run;
}

class RealPeersTest : public ZtnaFixture {
protected:
    void TearDown() override {
        for (auto& probe : m_probes) {
            probe->kill();
            probe->waitForFinished(5000);
        }
        ZtnaFixture::TearDown();
    }

    // Starts a copy of sleep under the name; returns once it runs.
    QProcess* startProbe(const QString& name) {
        const QString path = m_dir.filePath(name);
        if (!QFile::exists(path)) {
            EXPECT_TRUE(QFile::copy("/bin/sleep", path));
        }
        auto& probe = m_probes.emplace_back(std::make_unique<QProcess>());
        probe->start(path, {"60"});
        EXPECT_TRUE(probe->waitForStarted(5000));
        return probe.get();
    }

    // The user's hive file, in the folder root makes at the user's first connection.
    static std::filesystem::path userHive(const tavro::test::TestUser& user) {
        EXPECT_TRUE(platform::provideUserHive(user.uid()));
        return platform::registryDirectory() / "HKEY_USERS" / platform::accounts::accountForUid(user.uid()).sid /
               "ntuser.reg";
    }

    // The request in a file for the harness; the file's name.
    QString writeRequest(const QJsonObject& request) {
        QFile file(m_dir.filePath("request.json"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
        return file.fileName();
    }

    // The request file for the machine's "Machine" (seeded here) and the user's "Setting".
    QString requestMachineAndUserSetting() {
        setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Machine", "the machine's");
        return writeRequest(
            request({"registry"}, {{"reg_key_list", QJsonArray{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine",
                                                               "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}}}));
    }

    // Its answer: the machine's value, and the user's "the user's" when the hive was read.
    static QJsonArray machineAndUserSetting(bool userRead) {
        QJsonArray values{
            QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine"}, {"value", "the machine's"}}};
        if (userRead) {
            values.append(
                QJsonObject{{"key", "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}, {"value", "the user's"}});
        }
        return values;
    }

    // The posture tool run by root for the user; killed at the limit.
    MeasuredRun runPosture(const std::string& sid, const QString& requestFile, std::chrono::milliseconds limit) {
        return runMeasured(binary("tavro-posture"), {"--sid", QString::fromStdString(sid), requestFile}, m_dir.path(),
                           limit);
    }

    // It ended well within ten seconds.
    static testing::AssertionResult finishedInTime(const MeasuredRun& run) {
        if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && run.took < std::chrono::seconds(10)) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "status " << run.status << ", took " << run.took.count() << " ms";
    }

    static QString binary(const char* name) { return qEnvironmentVariable("TAVRO_BINARY_DIR") + "/tools/" + name; }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_probes;
};

TEST_F(RealPeersTest, RunningProcessesAreFoundByTheirExactFileName) {
    startProbe("PostureProbe.exe");
    startProbe("postureprobe.exe");
    startProbe("DeletedProbe.exe");
    ASSERT_TRUE(QFile::remove(m_dir.filePath("DeletedProbe.exe")));
    const QJsonObject got = report(
        request({"processes"}, {{"proc_list", QJsonArray{"POSTUREPROBE.EXE", "postureprobe.exe", "PostureProbe.exe",
                                                         "DeletedProbe.exe", "NotRunning.exe", "PostureProbe"}}}));
    EXPECT_EQ(got["proc_list"], (QJsonArray{"postureprobe.exe", "PostureProbe.exe", "DeletedProbe.exe"}));
}

TEST_F(RealPeersTest, TheHarnessReportsThisHostsNameAndRepeatsPeriodically) {
    if (::geteuid() != 0 || QProcess::execute("unshare", {"-u", "true"}) != 0) {
        GTEST_SKIP() << "needs a UTS namespace";
    }
    // A 60 ms schedule: below the product's shortest period, which the machine setting lowers.
    platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->setValue("PostureMinimumPeriodMs", 50);
    QFile requestFile(m_dir.filePath("request.json"));
    ASSERT_TRUE(requestFile.open(QIODevice::WriteOnly));
    requestFile.write(R"({"type": "ztna", "test_list": ["os_type"], "period": 0.001})");
    requestFile.close();
    QProcess harness;
    harness.start("unshare", {"-u", "sh", "-c", "hostname posture-uts-probe && exec \"$0\" --reports 3 \"$1\"",
                              binary("tavro-posture"), requestFile.fileName()});
    ASSERT_TRUE(harness.waitForFinished(30000));
    ASSERT_EQ(harness.exitCode(), 0) << harness.readAllStandardError().toStdString();
    const QList<QByteArray> lines = harness.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    for (const QByteArray& line : lines) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        EXPECT_EQ(report["node_name"], "posture-uts-probe");
        EXPECT_FALSE(report["operation_system"].toObject()["type"].toString().isEmpty());
    }
}

// A user owns its hive, and root's posture reads it for HKEY_CURRENT_USER: a value nested far deeper than any
// reader should follow costs that value alone, with one warning, and the report still comes.
TEST_F(RealPeersTest, AUsersDeeplyNestedHiveValueIsSkippedAndTheRestAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    const auto hive = userHive(user);
    QByteArray deep;
    QDataStream stream(&deep, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_0);
    for (int i = 0; i < 100000; ++i) {
        stream << quint32(QMetaType::QVariantList) << qint8(0) << quint32(1);
    }
    stream << quint32(QMetaType::Int) << qint8(0) << qint32(7);
    std::ofstream(hive) << "[Software\\Vendor]\n\"Deep\"=variant:" << deep.toBase64().toStdString()
                        << "\n\"Setting\"=\"the user's\"\n";
    ASSERT_EQ(::chown(hive.c_str(), user.uid(), user.gid()), 0);

    const QString requestFile = writeRequest(
        request({"registry"}, {{"reg_key_list", QJsonArray{"HKEY_CURRENT_USER\\Software\\Vendor\\Deep",
                                                           "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}}}));
    QProcess harness;
    harness.start(binary("tavro-posture"), {"--sid", QString::fromStdString(sid), requestFile});
    ASSERT_TRUE(harness.waitForFinished(30000));
    const QString errors = QString::fromUtf8(harness.readAllStandardError());
    ASSERT_EQ(harness.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    ASSERT_EQ(harness.exitCode(), 0) << errors.toStdString();
    const QJsonObject report = QJsonDocument::fromJson(harness.readAllStandardOutput()).object();
    EXPECT_EQ(report["reg_key_list"], (QJsonArray{QJsonObject{{"key", "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"},
                                                              {"value", "the user's"}}}));
    EXPECT_EQ(errors.count("skipped"), 1) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QString::fromStdString(hive.string()) + ": line 2 skipped")) << errors.toStdString();
}

// A user's hive past the size or the count of values root reads counts as unreadable: root's posture answer comes
// at once with the other values, one warning, and without the file's bytes or values in memory. One just within
// either bound is read whole.
TEST_F(RealPeersTest, AUsersHiveBeyondTheBoundIsNotReadAndTheRestAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    using namespace std::chrono;
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    const auto hive = userHive(user);
    const std::string setting = "[Software\\Vendor]\n\"Setting\"=\"the user's\"\n";
    const QString requestFile = requestMachineAndUserSetting();

    const auto bound = static_cast<std::uintmax_t>(platform::registryformat::maxHiveBytes);
    const auto values = static_cast<size_t>(platform::registryformat::maxHiveValues);
    const struct {
        const char* what;
        size_t more;         // values beside the one asked for
        std::uintmax_t size; // then comment lines up to this size; 0: none
        bool sparse;         // the rest of the file a hole, as cheap to make as any size
        bool read;
    } cases[] = {
        {"the value alone", 0, 0, false, true},
        {"just within the size", 0, bound, false, true},
        {"as many values as allowed", values - 1, 0, false, true},
        {"one value too many", values, 0, false, false},
        {"one byte past the size", 0, bound + 1, false, false},
        {"400 MB", 0, 400u * 1000 * 1000, true, false},
    };
    long baselineKiB = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(hive, std::ios::binary | std::ios::trunc);
            out << setting;
            for (size_t i = 0; i < c.more; ++i) {
                out << "\"v" << i << "\"=dword:1\n";
            }
            if (c.size != 0 && !c.sparse) {
                std::string filler;
                for (std::uintmax_t left = c.size - static_cast<std::uintmax_t>(out.tellp()); left > 0;) {
                    const auto line = std::min<std::uintmax_t>(left, 1024);
                    filler.assign(line - 1, 'x').insert(0, 1, ';').back() = '\n';
                    out << filler;
                    left -= line;
                }
            }
        }
        if (c.sparse) {
            std::filesystem::resize_file(hive, c.size);
        }
        if (c.size != 0) {
            ASSERT_EQ(std::filesystem::file_size(hive), c.size);
        }
        ASSERT_EQ(::chown(hive.c_str(), user.uid(), user.gid()), 0);

        const auto run = runPosture(sid, requestFile, seconds(30));
        const QString errors = QString::fromUtf8(run.err);
        ASSERT_TRUE(finishedInTime(run)) << errors.toStdString();
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        EXPECT_EQ(report["reg_key_list"], machineAndUserSetting(c.read));
        EXPECT_EQ(errors.count("it is not read"), c.read ? 0 : 1) << errors.toStdString();
        EXPECT_EQ(errors.count(QString::fromStdString(hive.string())), c.read ? 0 : 1) << errors.toStdString();
        // Memory: a bounded amount when it is read (or its values counted), nothing of it past the size.
        if (c.size == 0 && c.more == 0) {
            baselineKiB = run.peakKiB;
        } else {
            const long growthMiB = (run.peakKiB - baselineKiB) / 1024;
            EXPECT_LT(growthMiB, c.size > bound ? 16 : 64) << "peak " << run.peakKiB / 1024 << " MiB";
        }
    }
}

// Every value of a hive is held under its whole key path: a fresh account's hive of one long key path over thousands
// of short values costs root's read a small multiple of the file, within seconds, and is refused in one line. A
// hive of as many values under a short key is read.
TEST_F(RealPeersTest, AUsersHiveOfALongKeyPathOverManyValuesCostsRootLinearMemory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    using namespace std::chrono;
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    const auto hive = userHive(user);
    const QString requestFile = requestMachineAndUserSetting();
    const auto manyValues = [](const std::string& key) {
        std::string text = key;
        for (int i = 0; i < 4000; ++i) {
            text += "\"v" + std::to_string(i) + "\"=dword:1\n";
        }
        return text;
    };
    std::string longKey = "[";
    for (int i = 0; i < 400; ++i) {
        longKey += std::string(150, 'k') + "\\";
    }
    longKey += "]\n";
    const struct {
        const char* what;
        std::string more; // beside the value asked for
        bool read;
    } cases[] = {
        {"the value alone", "", true},
        {"4,000 values under a key of 400 parts of 150 characters", manyValues(longKey), false},
        {"4,000 values under a short key", manyValues("[Software\\Other]\n"), true},
    };
    long baselineKiB = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "[Software\\Vendor]\n\"Setting\"=\"the user's\"\n" + c.more;
        std::ofstream(hive, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chown(hive.c_str(), user.uid(), user.gid()), 0);

        const auto run = runPosture(sid, requestFile, seconds(60));
        const QString errors = QString::fromUtf8(run.err);
        ASSERT_TRUE(finishedInTime(run)) << errors.left(2000).toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(run.out).object()["reg_key_list"], machineAndUserSetting(c.read));
        EXPECT_EQ(errors.count(QString::fromStdString(hive.string())), c.read ? 0 : 1)
            << errors.left(2000).toStdString();
        if (!c.read) {
            EXPECT_TRUE(errors.contains(" characters of key paths; it is not read")) << errors.left(2000).toStdString();
        }
        if (c.more.empty()) {
            baselineKiB = run.peakKiB;
            continue;
        }
        // The file is 123 KB; a read holding every value's path would take hundreds of MiB.
        const long growthKiB = run.peakKiB - baselineKiB;
        EXPECT_LT(growthKiB * 1024,
                  64 * static_cast<long>(text.size()) + 8 * platform::registryformat::maxKeyTextFloor + 8 * 1024 * 1024)
            << "peak " << run.peakKiB / 1024 << " MiB for a file of " << text.size() << " bytes";
    }
}

// A fresh account fills its own hive with a million lines root cannot read, before the value a posture request asks
// for: root's read answers within seconds, says so in one line, and the log keeps its earlier records.
TEST_F(RealPeersTest, AUsersHiveFullOfUnreadableLinesCostsRootOneLogLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    using namespace std::chrono;
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    const auto hive = userHive(user);
    const std::string earlier = "an earlier record of the service";
    ASSERT_TRUE(platform::eventlog::write("Application",
                                          {"TavroService", 1000, platform::eventlog::Level::Information, earlier}));
    {
        std::string junk;
        for (int i = 0; i < 1000000; ++i) {
            junk += "x\n";
        }
        std::ofstream(hive, std::ios::binary | std::ios::trunc)
            << junk << "[Software\\Vendor]\n\"Setting\"=\"the user's\"\n";
    }
    ASSERT_EQ(::chown(hive.c_str(), user.uid(), user.gid()), 0);

    const auto run = runPosture(sid, requestMachineAndUserSetting(), seconds(60));
    const QString errors = QString::fromUtf8(run.err);
    ASSERT_TRUE(finishedInTime(run)) << errors.left(2000).toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(run.out).object()["reg_key_list"], machineAndUserSetting(true));
    EXPECT_EQ(errors.count(QString::fromStdString(hive.string())), 1) << errors.left(2000).toStdString();
    EXPECT_TRUE(errors.contains(QString::fromStdString(hive.string()) +
                                ": line 1 skipped (value outside a readable key); 1000000 lines in all"))
        << errors.left(2000).toStdString();
    std::string channel;
    for (const auto& file : {platform::eventlog::previousFile(platform::eventlog::channelFile("Application")),
                             platform::eventlog::channelFile("Application")}) {
        std::ifstream in(file);
        channel.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(channel.find(earlier), std::string::npos) << "the earlier records were rotated out";
}

// Whatever the user puts under its hive's name in its own folder, root's posture read never waits for it and never
// reads through it: anything but a regular file of the user's with no other name counts as unreadable, with one
// warning, and the answer comes at once with the other values.
TEST_F(RealPeersTest, AUsersHiveThatIsNoRegularFileOfTheUserIsNotReadAndTheRestAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    const QString requestFile = requestMachineAndUserSetting();
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    const auto hive = userHive(user);
    const std::string fifo = m_dir.filePath("fifo").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Another account's hive, next to the user's so that a second name for it can be made.
    const auto other = hive.parent_path().parent_path() / ("other-" + std::to_string(::getpid()) + ".reg");
    std::ofstream(other) << "[Software\\Vendor]\n\"Setting\"=\"another's\"\n";
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } removeOther{other};
    const auto plant = [&](const char* what) {
        const std::string kind = what;
        if (kind == "the user's file") {
            std::ofstream(hive) << "[Software\\Vendor]\n\"Setting\"=\"the user's\"\n";
            return ::chown(hive.c_str(), user.uid(), user.gid()) == 0;
        }
        if (kind == "a FIFO") {
            return ::mkfifo(hive.c_str(), 0666) == 0 && ::chown(hive.c_str(), user.uid(), user.gid()) == 0;
        }
        if (kind == "a directory") {
            return ::mkdir(hive.c_str(), 0700) == 0 && ::chown(hive.c_str(), user.uid(), user.gid()) == 0;
        }
        if (kind == "a second name of another account's file") {
            return ::link(other.c_str(), hive.c_str()) == 0;
        }
        const std::string target = kind == "a link to a FIFO"           ? fifo
                                   : kind == "a link to a device"       ? std::string("/dev/zero")
                                   : kind == "a link to another's file" ? other.string()
                                                                        : std::string();
        return !target.empty() && ::symlink(target.c_str(), hive.c_str()) == 0 &&
               ::lchown(hive.c_str(), user.uid(), user.gid()) == 0;
    };
    const struct {
        const char* what;
        bool read;
        int warnings;
    } cases[] = {
        {"the user's file", true, 0},
        {"nothing", false, 0},
        {"a FIFO", false, 1},
        {"a link to a FIFO", false, 1},
        {"a link to a device", false, 1},
        {"a link to another's file", false, 1},
        {"a second name of another account's file", false, 1},
        {"a directory", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(hive);
        if (std::string_view(c.what) != "nothing") {
            ASSERT_TRUE(plant(c.what)) << std::strerror(errno);
        }
        // A read that waits is killed at the limit and fails here.
        const auto run = runPosture(sid, requestFile, std::chrono::seconds(15));
        const QString errors = QString::fromUtf8(run.err);
        ASSERT_TRUE(finishedInTime(run)) << errors.toStdString();
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        EXPECT_EQ(report["reg_key_list"], machineAndUserSetting(c.read));
        EXPECT_EQ(errors.count("is not a regular file of its account; it is not read"), c.warnings)
            << errors.toStdString();
        EXPECT_EQ(errors.count(QString::fromStdString(hive.string())), c.warnings) << errors.toStdString();
    }
    std::filesystem::remove_all(hive);
}

TEST_F(RealPeersTest, TheStateToolSeedsFirewallUpdatesAndServiceAccess) {
    const auto run = [](const QStringList& arguments) { return QProcess::execute(binary("tavro-state"), arguments); };
    ASSERT_EQ(run({"firewall", "set", "current=2", "enabled=3", "version=6.1.7601.17514"}), 0);
    ASSERT_EQ(run({"firewall", "set", "current=4"}), 0); // the other facts stay
    ASSERT_EQ(run({"updates", "set", "KB2", "KB1"}), 0);
    ASSERT_EQ(run({"service", "set", "Running", "pid=1"}), 0);
    ASSERT_EQ(run({"service", "set", "Locked", "pid=1", "open_error=5"}), 0);
    const QJsonObject got =
        report(request({"fw_active", "fw_version", "kb_list", "services"},
                       {{"kb_list", QJsonArray{"KB1", "KB3"}}, {"service_list", QJsonArray{"Running"}}}));
    EXPECT_EQ(got["firewall"],
              (QJsonArray{QJsonObject{{"active", false}, {"name", ""}, {"version", "6.1.7601.17514"}}}));
    EXPECT_EQ(got["kb_list"], QJsonArray{"KB1"});
    EXPECT_EQ(got["service_list"], QJsonArray{"Running"});
    // The access-denied record makes the whole service part fail.
    EXPECT_EQ(report(request({"services"}, {{"service_list", QJsonArray{"Running", "Locked"}}}))["service_list"],
              QJsonArray());
}

} // namespace
