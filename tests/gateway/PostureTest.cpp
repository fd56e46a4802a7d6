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

namespace gatewaytest {
namespace {

using scripts::send;

const QJsonArray allTests{"os_type",  "os_version", "domain",  "processes",  "kb_list",
                          "services", "av_active",  "av_name", "av_version", "av_update",
                          "av_scan",  "fw_active",  "fw_name", "fw_version", "registry"};

// The reports the agent sent, in order, as the gateway saw them.
std::vector<QJsonObject> reports(const std::vector<QJsonObject>& frames) {
    std::vector<QJsonObject> found;
    for (const auto& frame : frames) {
        const QJsonObject message = frame.value("message").toObject();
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
    ASSERT_EQ(firewall.setFirewallFacts(4, "10.0.19041.1"), 0);
    ASSERT_TRUE(platform::updates::setInstalledHotfixes({"KB5034441"}));
    platform::services::ServiceRecord service;
    service.name = "PostureE2E";
    service.state = platform::services::state::Running;
    ASSERT_TRUE(platform::services::write(service));
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E")->setValue("Setting", "on");

    // Reports every 600 ms: below the product's shortest period, which the machine setting lowers.
    platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->setValue("PostureMinimumPeriodMs", 500);
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QJsonObject request{{"type", "ztna"},
                              {"period", 0.01},
                              {"test_list", allTests},
                              {"kb_list", QJsonArray{"KB5034441", "KB1"}},
                              {"proc_list", QJsonArray{self, "absent.exe"}},
                              {"service_list", QJsonArray{"PostureE2E", "Absent"}},
                              {"reg_key_list", QJsonArray{"HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E\\Setting"}}};
    const QJsonObject expectReport{{"expect", "ztna"}};
    testgateway::GatewayConfig config;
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
    ASSERT_GE(sent.size(), 4U);
    // The first cycle at its end and again at the first tick.
    EXPECT_EQ(sent[0], sent[1]);
    const QJsonObject& first = sent[0];
    EXPECT_EQ(first.keys(), (QStringList{"antivirus", "firewall", "kb_list", "node_name", "operation_system",
                                         "proc_list", "reg_key_list", "service_list", "type"}));
    EXPECT_EQ(first.value("node_name").toString(), QHostInfo::localHostName());
    EXPECT_EQ(first.value("kb_list"), QJsonArray{"KB5034441"});
    EXPECT_EQ(first.value("proc_list"), QJsonArray{self});
    EXPECT_EQ(first.value("service_list"), QJsonArray{"PostureE2E"});
    EXPECT_EQ(first.value("reg_key_list"),
              (QJsonArray{QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureE2E\\Setting"}, {"value", "on"}}}));
    EXPECT_EQ(firewallVersion(first), "10.0.19041.1");
    EXPECT_EQ(firewallVersion(sent[3]), "10.0.22631.2");
    EXPECT_FALSE(first.value("operation_system").toObject().value("type").toString().isEmpty());
}

} // namespace
} // namespace gatewaytest
