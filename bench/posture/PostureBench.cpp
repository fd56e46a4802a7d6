// Posture collection cost on a realistically seeded machine: replays request.json for 50 cycles and prints the
// median and 95th percentile from collect to report, the worst lateness of a 5 ms timer on the event loop while
// it ran, and, measured in the same run, one start of /bin/true (the floor of running a console tool per cycle).
// Usage: tavro_posture_bench [request.json]
#include "ProcessExecutor.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/ZtnaHandler.h"
#include "platform/FirewallStore.h"
#include "platform/InstalledUpdates.h"
#include "platform/Registry.h"
#include "platform/ServiceRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int cycles = 50;
constexpr int probeCount = 300;
constexpr int vdbFiles = 200;
constexpr int uninstallEntries = 400;
constexpr int kasperskyValues = 10000;
constexpr int userHiveValues = 20000;
constexpr int stallTimerMs = 5;
const char* userSid = "S-1-5-21-3623811015-3361044348-30300820-1013";

void seedRegistry(const QString& stateDir) {
    const QString hklm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
    {
        auto av = platform::openRegistryPath(hklm + "Microsoft\\Security Center\\Provider\\Av");
        const std::pair<const char*, const char*> products[] = {
            {"{D68DDC3A-831F-4fae-9E44-DA132C1ACF46}", "Windows Defender"},
            {"{1ED6A9B4-E0D4-4D2A-8E0B-3BE7A9F1B5E1}", "Kaspersky Endpoint Security для Windows"},
            {"{7B0F5C8E-0B52-4C1F-93C8-3B3A1F6B9D10}", "Dr.Web Security Space"}};
        for (const auto& [id, name] : products) {
            av->setValue(QString(id) + "/DISPLAYNAME", name);
            av->setValue(QString(id) + "/STATE", 0x61100);
        }
    }
    platform::openRegistryPath(hklm + "Microsoft\\Windows Defender")
        ->setValue("InstallLocation", "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\");
    for (const char* root : {"Microsoft\\Windows\\CurrentVersion\\Uninstall",
                             "WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
        auto uninstall = platform::openRegistryPath(hklm + root);
        for (int i = 0; i < uninstallEntries; ++i) {
            const QString key =
                QStringLiteral("{%1-0000-4000-8000-%2}/").arg(i, 8, 10, QChar('0')).arg(i, 12, 10, QChar('0'));
            uninstall->setValue(key + "DisplayName", QStringLiteral("Application %1").arg(i));
            uninstall->setValue(key + "DisplayVersion", QStringLiteral("1.%1").arg(i));
            uninstall->setValue(key + "Publisher", "Vendor");
        }
        uninstall->setValue("{KES}/DisplayName", "Kaspersky Endpoint Security для Windows");
        uninstall->setValue("{KES}/DisplayVersion", "12.3.0.493");
        uninstall->setValue("{KES}/InstallLocation", "C:\\Program Files (x86)\\Kaspersky Lab\\KES.12.3.0\\");
        uninstall->setValue("{DRW}/DisplayName", "Dr.Web Security Space");
        uninstall->setValue("{DRW}/InstallLocation", "C:\\Program Files\\DrWeb\\");
    }
    {
        auto kaspersky = platform::openRegistryPath(hklm + "Wow6432Node\\KasperskyLab");
        for (int i = 0; i < kasperskyValues; ++i) {
            kaspersky->setValue(QStringLiteral("protected/KES/Settings/Group%1/Value%2").arg(i / 100).arg(i), i);
        }
        kaspersky->setValue("protected/KES/environment/ProductName", "Kaspersky Endpoint Security для Windows");
        kaspersky->setValue("protected/KES/environment/Ins_ProductPath",
                            "C:\\Program Files (x86)\\Kaspersky Lab\\KES.12.3.0\\");
        kaspersky->setValue("protected/KES/environment/Ins_ProductVersion", "12.3.0.493");
        kaspersky->setValue("protected/KES/Data/LastSuccessfulUpdate",
                            QString::number(QDateTime::currentSecsSinceEpoch() - 86400));
    }
    const QString vdb = stateDir + "/drweb-bases";
    QDir().mkpath(vdb);
    for (int i = 0; i < vdbFiles; ++i) {
        QFile file(QStringLiteral("%1/base%2.vdb").arg(vdb).arg(i));
        file.open(QIODevice::WriteOnly);
        file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600 * i), QFileDevice::FileModificationTime);
    }
    auto drweb = platform::openRegistryPath(hklm + "Doctor Web");
    drweb->setValue("InstalledComponents/InstallPath", "C:\\Program Files\\DrWeb\\");
    drweb->setValue("Scanning Engine/Machine/DrWebEngine/Settings/Scan/VdbPath", vdb);
    {
        auto policies = platform::openRegistryPath(hklm + "Policies\\Bench");
        for (int i = 0; i < 27; ++i) {
            policies->setValue(QStringLiteral("Group%1/Value%2").arg(i % 9).arg(i), i);
        }
    }
    auto hive = platform::openRegistryPath(QStringLiteral("HKEY_USERS\\%1").arg(userSid));
    for (int i = 0; i < userHiveValues; ++i) {
        hive->setValue(QStringLiteral("Software/App%1/Settings/Value%2").arg(i / 200).arg(i),
                       QStringLiteral("setting %1").arg(i));
    }
    for (int i = 0; i < 13; ++i) {
        hive->setValue(QStringLiteral("Software/Bench/Group%1/Value%2").arg(i % 5).arg(i), i);
    }
    hive->setValue("Volatile Environment/USERPROFILE", stateDir + "/profile");
}

void seedSystem() {
    platform::FirewallRuleStore firewall;
    firewall.save(6, {});
    firewall.setFirewallFacts(4, "10.0.19041.3636");
    std::vector<std::string> hotfixes;
    for (int i = 0; i < 120; ++i) {
        hotfixes.push_back("KB50" + std::to_string(34400 + i * 3));
    }
    platform::updates::setInstalledHotfixes(hotfixes);
    for (int i = 0; i < 10; ++i) {
        platform::services::ServiceRecord record;
        record.name = "BenchService" + std::to_string(i);
        record.state = i % 2 == 0 ? platform::services::state::Running : platform::services::state::Stopped;
        platform::services::write(record);
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir state;
    qputenv("TAVRO_STATE_DIR", state.path().toUtf8());
    QFile requestFile(argc > 1 ? QString(argv[1]) : QString(TAVRO_POSTURE_REQUEST));
    if (!requestFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(requestFile.fileName()));
        return 2;
    }
    const QJsonObject request = QJsonDocument::fromJson(requestFile.readAll()).object();

    std::printf("seeding %s ...\n", qPrintable(state.path()));
    std::fflush(stdout);
    seedRegistry(state.path());
    seedSystem();
    RegistryHelper::instance()->setUserSidToStore(userSid);

    // 300 processes, ten of them named as the request asks.
    std::vector<std::unique_ptr<QProcess>> probes;
    for (int i = 0; i < probeCount; ++i) {
        const QString name = state.filePath(QStringLiteral("BenchProbe%1.exe").arg(i));
        QFile::copy("/bin/sleep", name);
        auto& probe = probes.emplace_back(std::make_unique<QProcess>());
        probe->start(name, {"600"});
        probe->waitForStarted();
    }

    Ztna::ZtnaHandler coordinator;
    QElapsedTimer clock;
    clock.start();
    qint64 worstLateMs = 0;
    qint64 expected = 0;
    QTimer stallProbe;
    stallProbe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stallProbe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstLateMs = std::max(worstLateMs, now - expected);
        expected = now + stallTimerMs;
    });

    std::vector<double> durations;
    QEventLoop loop;
    qint64 started = 0;
    QObject::connect(&coordinator, &Ztna::ZtnaHandler::collected, [&](const QJsonValue&) {
        durations.push_back(static_cast<double>(clock.nsecsElapsed() - started) / 1e6);
        loop.quit();
    });
    expected = clock.elapsed() + stallTimerMs;
    stallProbe.start(stallTimerMs);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (int i = 0; i < cycles && durations.size() == static_cast<size_t>(i); ++i) {
        coordinator.updateFlags(request);
        started = clock.nsecsElapsed();
        coordinator.collect(QUuid::createUuid());
        limit.start(30000);
        loop.exec();
    }
    stallProbe.stop();
    coordinator.stop();

    QElapsedTimer execClock;
    execClock.start();
    ProcessExecutor::exec("/bin/true", {});
    const double execMs = static_cast<double>(execClock.nsecsElapsed()) / 1e6;

    for (auto& probe : probes) {
        probe->kill();
        probe->waitForFinished();
    }
    if (durations.size() != static_cast<size_t>(cycles)) {
        std::fprintf(stderr, "only %zu of %d cycles reported\n", durations.size(), cycles);
        return 1;
    }
    const double median = percentile(durations, 0.5);
    const double p95 = percentile(durations, 0.95);
    std::printf("cycles: %d\n", cycles);
    std::printf("collect to report: median %.1f ms, p95 %.1f ms (target: p95 under 300 ms)\n", median, p95);
    std::printf("longest event-loop stall (5 ms timer lateness): %lld ms\n", static_cast<long long>(worstLateMs));
    std::printf("one ProcessExecutor::exec of /bin/true: %.1f ms; p95 / exec = %.1f\n", execMs, p95 / execMs);
    return p95 < 300.0 ? 0 : 1;
}
