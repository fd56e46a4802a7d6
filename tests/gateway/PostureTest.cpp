/*
 * Runs the agent engine against the scripted test gateway and checks the posture reports the
 * gateway receives. Each test first plants platform facts in the test doubles: firewall facts,
 * installed hotfixes, service records and registry values. It then builds a script of send and
 * expect steps with the scripts helpers, starts the gateway and runs a SessionDouble with password
 * authorization. Afterwards it reads the gateway's recorded frames back through events("frame")
 * and filters the agent's posture messages out of them with reports(). The first test checks what
 * a report contains and that later reports pick up changed facts. The second checks that a slow
 * collection does not block a later request or the engine's deletion.
 */
#include "GatewayFixture.h"
#include "Scripts.h"
#include "platform/FirewallStore.h"
#include "platform/InstalledUpdates.h"
#include "platform/Registry.h"
#include "platform/ServiceRecords.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace gatewaytest {
namespace {

using scripts::send;

// These test names go into the first test's test_list, so its report must carry each section that
// the keys check below expects.
const QJsonArray allTests{"os_type",  "os_version", "domain",  "processes",  "kb_list",
                          "services", "av_active",  "av_name", "av_version", "av_update",
                          "av_scan",  "fw_active",  "fw_name", "fw_version", "registry"};

// The reports the agent sent, in order, as the gateway saw them.
std::vector<QJsonObject> reports(const std::vector<QJsonObject>& frames) {
    std::vector<QJsonObject> found;
    for (const auto& frame : frames) {
        const QJsonObject message = frame.value("message").toObject();
        // Direction "in" marks frames from the agent to the gateway; requestsSent below counts the
        // "out" ones to see the gateway's own requests.
        if (frame.value("dir") == "in" && message.value("type") == "ztna") {
            found.push_back(message);
        }
    }
    return found;
}

QString firewallVersion(const QJsonObject& report) {
    return report.value("firewall").toArray().at(0).toObject().value("version").toString();
}

TEST_F(GatewayTest, PeriodicPostureReportsReachTheGatewayAndItsVerdictOrdersTheTunnel) {
    makeStoreReady();
    platform::FirewallRuleStore firewall;
    // The first report must show this firewall version; the test changes it after the second
    // report to prove that later cycles collect again.
    ASSERT_EQ(firewall.setFirewallFacts(4, "10.0.19041.1"), 0);
    // Only KB5034441 is installed, so of the two requested hotfixes the report must list just this
    // one.
    ASSERT_TRUE(platform::updates::setInstalledHotfixes({"KB5034441"}));
    platform::services::ServiceRecord service;
    service.name = "PostureE2E";
    service.state = platform::services::state::Running;
    // A running service named PostureE2E is the only requested service that exists; the "Absent"
    // one must be left out.
    ASSERT_TRUE(platform::services::write(service));
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E")->setValue("Setting", "on");

    // Reports every 600 ms: below the product's shortest period, which the machine setting lowers.
    platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->setValue("PostureMinimumPeriodMs", 500);
    // The test binary is itself a running process, so proc_list must report it and drop
    // absent.exe.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // A period of 0.01 gives the 600 ms cycle noted above, which is allowed only because the 500
    // ms machine setting sits below it.
    const QJsonObject request{{"type", "ztna"},
                              {"period", 0.01},
                              {"test_list", allTests},
                              {"kb_list", QJsonArray{"KB5034441", "KB1"}},
                              {"proc_list", QJsonArray{self, "absent.exe"}},
                              {"service_list", QJsonArray{"PostureE2E", "Absent"}},
                              {"reg_key_list", QJsonArray{"HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E\\Setting"}}};
    // Each copy of this step makes the gateway wait for one agent posture message, so four in a
    // row need the first report plus three periodic ones.
    const QJsonObject expectReport{{"expect", "ztna"}};
    testgateway::GatewayConfig config;
    // The passing ztna_check is sent only after the fourth report, and the tunnel step follows it.
    // Reaching startWireguard therefore proves that all four reports arrived.
    config.steps = scripts::concat(scripts::opening(),
                                   {send(scripts::authorized("agent_udp", {{"hip_required", true}})), send(request),
                                    expectReport, expectReport, expectReport, expectReport,
                                    send(QJsonObject{{"type", "ztna_check"}, {"success", true}, {"session_id", "s"}}),
                                    QJsonObject{{"tunnel", QJsonObject()}}});
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();

    // A fact changed after the second report shows in a later one.
    ASSERT_TRUE(QTest::qWaitFor([this] { return reports(events("frame")).size() >= 2; }, 20000))
        << session.dump() << transcriptText().toStdString();
    ASSERT_EQ(firewall.setFirewallFacts(4, "10.0.22631.2"), 0);
    ASSERT_TRUE(session.waitFor("startWireguard")) << session.dump() << transcriptText().toStdString();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();

    const auto sent = reports(events("frame"));
    // At least four reports exist here, because the script sends the verdict only after its fourth
    // expect step.
    ASSERT_GE(sent.size(), 4U);
    // The first cycle at its end and again at the first tick.
    EXPECT_EQ(sent[0], sent[1]);
    const QJsonObject& first = sent[0];
    // QJsonObject keeps its keys sorted, so this list is in alphabetical order, not the order in
    // which the agent built them.
    EXPECT_EQ(first.keys(), (QStringList{"antivirus", "firewall", "kb_list", "node_name", "operation_system",
                                         "proc_list", "reg_key_list", "service_list", "type"}));
    EXPECT_EQ(first.value("node_name").toString(), QHostInfo::localHostName());
    // Items that are requested but absent (KB1, absent.exe, Absent) are dropped rather than
    // reported as missing.
    EXPECT_EQ(first.value("kb_list"), QJsonArray{"KB5034441"});
    EXPECT_EQ(first.value("proc_list"), QJsonArray{self});
    EXPECT_EQ(first.value("service_list"), QJsonArray{"PostureE2E"});
    EXPECT_EQ(first.value("reg_key_list"),
              (QJsonArray{QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E\\Setting"}, {"value", "on"}}}));
    EXPECT_EQ(firewallVersion(first), "10.0.19041.1");
    // sent[3] is the fourth report, which was collected after the version changed to 10.0.22631.2.
    EXPECT_EQ(firewallVersion(sent[3]), "10.0.22631.2");
    EXPECT_FALSE(first.value("operation_system").toObject().value("type").toString().isEmpty());
}

// A request that takes long to collect (a long but legal list into a key of many values: each lookup lists the
// key) holds neither the gateway's next request nor the end of the attempt, which takes the engine at once.
TEST_F(GatewayTest, ASlowPostureCollectionHoldsNeitherTheNextRequestNorTheAttemptsEnd) {
    using namespace std::chrono;
    makeStoreReady();
    // Adding the process id makes the folder name unique to this test run, so parallel runs do not
    // share a hive.
    const QString sid = QStringLiteral("S-1-5-21-4242-4242-4242-%1").arg(::getpid());
    // Creates a user hive under the registry doubles' directory, which HKEY_USERS\<sid> paths
    // resolve to.
    const auto folder = platform::registryDirectory() / "HKEY_USERS" / sid.toStdString();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // Removes the folder when the test ends, even when an ASSERT returns early.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{folder};
    {
        // The stream is scoped so that the file is flushed and closed before the engine reads it.
        std::ofstream hive(folder / "ntuser.reg");
        hive << "[Big]\n";
        // 20000 values under one key: since each lookup lists the whole key, the 4000 lookups
        // below visit about 4000 × 20000 = 80 million values.
        for (int i = 0; i < 20000; ++i) {
            hive << "\"v" << i << "\"=dword:1\n";
        }
    }
    QJsonArray slowList;
    while (slowList.size() < 4000) {
        slowList.append(QStringLiteral("HKEY_USERS\\%1\\Big\\v%2").arg(sid).arg(slowList.size()));
    }
    const QJsonObject slow{{"type", "ztna"}, {"test_list", QJsonArray{"registry"}}, {"reg_key_list", slowList}};
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureQuick")->setValue("Setting", "on");
    const QString quickKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureQuick\\Setting";
    const QJsonObject quick{
        {"type", "ztna"}, {"test_list", QJsonArray{"registry"}}, {"reg_key_list", QJsonArray{quickKey}}};
    const QJsonObject expectReport{{"expect", "ztna"}};
    testgateway::GatewayConfig config;
    // The order is slow request, quick request, one expected report, slow again, one more report.
    // The first report is only awaited after the quick request has gone out.
    config.steps =
        scripts::concat(scripts::opening(), {send(scripts::authorized("agent_udp", {{"hip_required", true}})),
                                             send(slow), send(quick), expectReport, send(slow), expectReport});
    startGateway(config);
    SessionDouble session({hostA});
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();

    // The quick request is answered, not the slow one it came after (that one would take minutes).
    ASSERT_TRUE(QTest::qWaitFor([this] { return !reports(events("frame")).empty(); }, 30000))
        << session.dump() << transcriptText().toStdString();
    // The first report carries the quick key, so the quick request was answered while the earlier
    // slow one was still collecting.
    EXPECT_EQ(reports(events("frame")).front().value("reg_key_list"),
              (QJsonArray{QJsonObject{{"key", quickKey}, {"value", "on"}}}));
    // The next slow request has reached the engine, and its collection runs, when the attempt ends.
    const auto requestsSent = [this] {
        int sent = 0;
        for (const auto& frame : events("frame")) {
            sent += frame.value("dir") == "out" && frame.value("message").toObject().value("type") == "ztna";
        }
        return sent;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestsSent() == 3; }, 10000)) << transcriptText().toStdString();
    // Gives the second slow request time to reach the engine so that its collection is running
    // when the engine is deleted.
    QTest::qWait(300);
    const auto start = steady_clock::now();
    session.deleteEngine();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    // Deleting the engine must return in under a second even though a collection that takes
    // minutes is still under way.
    EXPECT_LT(took, milliseconds(1000)) << "the attempt's end waited " << took.count() << " ms";
}

} // namespace
} // namespace gatewaytest
