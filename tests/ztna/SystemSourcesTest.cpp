/*
 * Seeds the platform stores that each collector reads (the firewall rule store and its facts, the
 * installed-update list, service records, and the domain table) inside the fixture's state
 * directory. It checks each collector's result and, for a broken store, the exact exception text.
 * The last tests run a full report to show that a source that throws yields an empty part, or an
 * empty operating-system object, while the report still goes out. failureOf turns a
 * tavro::Exception into its message, so the texts can be compared.
 */
#include "Exception.h"
#include "LogCapture.h"
#include "Ztna/DomainInfo.h"
#include "Ztna/FirewallInfoCollector.h"
#include "Ztna/KbInfoCollector.h"
#include "Ztna/OsHandler.h"
#include "Ztna/ServicesInfoCollector.h"
#include "ZtnaFixture.h"
#include "platform/FirewallStore.h"
#include "platform/InstalledUpdates.h"
#include "platform/Machine.h"
#include "platform/Registry.h"
#include "platform/ServiceRecords.h"

#include <QFile>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using ztnatest::ZtnaFixture;

class SystemSourcesTest : public ZtnaFixture {
protected:
    static void writeFile(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        // The file is truncated, so any earlier content is fully replaced.
        std::ofstream(file, std::ios::trunc) << text;
    }

    // Only tavro::Exception is caught. Any other exception escapes and fails the test, and a call
    // that returns gives "no exception".
    static std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const tavro::Exception& e) {
            return e.what();
        }
        return "no exception";
    }
};

TEST_F(SystemSourcesTest, FirewallIsActiveWhenEnabledForACurrentProfile) {
    struct Case {
        int current;
        int enabled;
        bool active;
    };
    // current and enabled act as profile bit masks, and the firewall is active when they share a
    // bit. For example, 6 & 4 gives true, 6 & 1 gives false, 1 & 6 gives false, 7 & 1 gives true,
    // and 0 with anything gives false.
    const std::vector<Case> cases = {
        {6, 4, true}, {6, 1, false}, {2, 2, true}, {0, 7, false}, {1, 6, false}, {7, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "current " << c.current << " enabled " << c.enabled);
        tavro::test::LogCapture log("firewallInfoHelper");
        platform::FirewallRuleStore store;
        ASSERT_EQ(store.save(c.current, {}), 0);
        ASSERT_EQ(store.setFirewallFacts(c.enabled, "10.0.19041.3636"), 0);
        const auto info = Ztna::getWindowsFirewallInfo();
        EXPECT_EQ(info->active, c.active);
        EXPECT_EQ(info->name, "Microsoft : Windows Firewall");
        EXPECT_EQ(info->version, "10.0.19041.3636");
        EXPECT_TRUE(log.contains(spdlog::level::debug, fmt::format("Current Windows firewall: active={}, types={}",
                                                                   c.active ? 1 : 0, c.current)));
    }
}

TEST_F(SystemSourcesTest, FirewallStoreDefaultsKeysKeptByRuleChangesAndBrokenStores) {
    // A fresh machine: the public profile, the firewall on everywhere, version 0.0.0.0.
    auto info = Ztna::getWindowsFirewallInfo();
    EXPECT_TRUE(info->active);
    EXPECT_EQ(info->version, "0.0.0.0");

    platform::FirewallRuleStore store;
    // The leading zero in "010" comes back as "10". Enabled for profile 2 against current profile
    // 4 shares no bit, so the firewall reads as inactive.
    ASSERT_EQ(store.setFirewallFacts(2, "010.0.22621.1"), 0);
    platform::FirewallRule rule;
    rule.name = "TavroService";
    ASSERT_EQ(store.add(rule), 0);
    ASSERT_EQ(store.remove("TavroService"), 0);
    ASSERT_EQ(store.save(4, {rule}), 0);
    info = Ztna::getWindowsFirewallInfo();
    EXPECT_FALSE(info->active); // enabled for private only, public current: the facts survived the writes
    EXPECT_EQ(info->version, "10.0.22621.1");

    const auto file = platform::FirewallRuleStore::defaultPath();
    // Each of these makes the version query fail: three parts, a non-digit part, 65536 in a part,
    // an empty text, an empty part, and a negative part.
    for (const std::string version : {"10.0.19041", "10.0.19041.x", "1.2.3.65536", "", "1..2.3", "-1.0.0.0"}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(store.setFirewallFacts(7, version), 0);
        EXPECT_EQ(failureOf([] { Ztna::getWindowsFirewallInfo(); }), "Unable to query version info");
    }
    writeFile(file, "{ not json");
    EXPECT_EQ(failureOf([] { Ztna::getWindowsFirewallInfo(); }), "Unable to create INetFwPolicy2 instanse");
    std::filesystem::remove(file);
    // A directory where the store file should be cannot be read as a file, and it fails with the
    // same text as a non-JSON store.
    std::filesystem::create_directory(file); // unreadable
    EXPECT_EQ(failureOf([] { Ztna::getWindowsFirewallInfo(); }), "Unable to create INetFwPolicy2 instanse");
}

TEST_F(SystemSourcesTest, APeriodicRequestReadsTheFactsAfreshEachCycle) {
    platform::FirewallRuleStore store;
    ASSERT_EQ(store.setFirewallFacts(7, "1.0.0.0"), 0);
    // A 60 ms schedule: below the product's shortest period, which the machine setting lowers.
    platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->setValue("PostureMinimumPeriodMs", 50);
    Ztna::ZtnaHandler coordinator;
    QSignalSpy reports(&coordinator, &Ztna::ZtnaHandler::collected);
    QJsonObject periodic = request({"fw_version"});
    // 0.001 minutes is 60 ms. That is above the 50 ms minimum set above, so the schedule runs at
    // 60 ms.
    periodic["period"] = 0.001;
    coordinator.updateFlags(periodic);
    coordinator.collect(QUuid::createUuid());
    const auto versionIn = [&reports](int i) -> QJsonValue {
        return reports.at(i).at(0).value<QJsonValue>().toObject()["firewall"].toArray().at(0).toObject()["version"];
    };
    QDeadlineTimer deadline(20000);
    while (reports.isEmpty() && !deadline.hasExpired()) {
        reports.wait(100);
    }
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(versionIn(0), "1.0.0.0");
    ASSERT_EQ(store.setFirewallFacts(7, "2.0.0.0"), 0);
    // The same 20 s deadline bounds both waits. The loop waits for the latest report to show the
    // new version, because reports already queued may still carry the old one.
    while (!deadline.hasExpired() && (reports.isEmpty() || versionIn(reports.count() - 1) != "2.0.0.0")) {
        reports.wait(100);
    }
    EXPECT_EQ(versionIn(reports.count() - 1), "2.0.0.0");
    coordinator.stop();
}

TEST_F(SystemSourcesTest, InstalledUpdatesFollowTheWordRule) {
    Ztna::KbInfoCollector collector;
    // The list is seeded with "stale" to show that a missing update list clears it rather than
    // leaving it as it was.
    Ztna::KBInfo info{{"stale"}};
    collector.collectKbInfo(info);
    EXPECT_TRUE(info.kbList.empty()); // no list: nothing installed

    ASSERT_TRUE(platform::updates::setInstalledHotfixes({"KB5034441", "Kb1234", "kb5031356", "K", "KB", "x KB77 y"}));
    collector.collectKbInfo(info);
    // Only words beginning with "KB" or "kb" are kept, so "Kb1234" and "K" drop out, "KB" alone
    // stays, and "KB77" is taken out of "x KB77 y". Order is kept.
    EXPECT_EQ(info.kbList, (std::vector<std::string>{"KB5034441", "kb5031356", "KB", "KB77"}));

    const auto file = platform::updates::listFile();
    // Each of these breaks the list file: text that is not JSON, hotfixes that is not an array, a
    // non-string element, and a bare top-level array. Each one throws with the Get-HotFix prefix
    // and leaves the list empty.
    for (const std::string text : {"[", "{\"hotfixes\": \"KB1\"}", "{\"hotfixes\": [1]}", "[\"KB1\"]"}) {
        SCOPED_TRACE(text);
        writeFile(file, text);
        info.kbList = {"stale"};
        const std::string failure = failureOf([&] { collector.collectKbInfo(info); });
        EXPECT_EQ(failure.rfind("Failed to execute Get-HotFix | Format-Table HotFixID: ", 0), 0u) << failure;
        EXPECT_TRUE(info.kbList.empty());
    }
}

TEST_F(SystemSourcesTest, RunningServicesInRequestOrderAndAccessDenied) {
    namespace services = platform::services;
    const auto seed = [](const std::string& name, uint32_t state, uint32_t openError = 0) {
        services::ServiceRecord record;
        record.name = name;
        record.state = state;
        record.openError = openError;
        ASSERT_TRUE(services::write(record));
    };
    seed("A", services::state::Running);
    seed("C", services::state::Running);
    seed("Stopped", services::state::Stopped);
    Ztna::ServicesInfoCollector collector;
    Ztna::ServicesInfo info{{"old"}};
    collector.collectRunningServicesInfo(info, {"A", "B", "C", "Stopped", "A"});
    // Only running services are reported, in request order and with duplicates kept. "B" has no
    // record and "Stopped" is not running.
    EXPECT_EQ(info.services, (std::vector<std::string>{"A", "C", "A"}));

    // Open errors 5 and 6 make the whole call throw with the service name and the error text.
    // Unlike the update list, the old contents stay in place.
    for (const uint32_t error : {5u, 6u}) {
        seed("B", services::state::Running, error);
        info.services = {"old"};
        EXPECT_EQ(failureOf([&] {
                      collector.collectRunningServicesInfo(info, {"A", "B", "C"});
                  }),
                  fmt::format("Unable to get service B. {}", WindowsErrorCode(error)));
        EXPECT_EQ(info.services, std::vector<std::string>{"old"});
    }
}

TEST_F(SystemSourcesTest, DomainJoinedWorkgroupAndUnreadable) {
    EXPECT_EQ(Ztna::DomainInfo::getDomainName(), L"");
    ASSERT_TRUE(platform::domain::setJoinedDomain("corp.example.test"));
    EXPECT_EQ(Ztna::DomainInfo::getDomainName(), L"corp.example.test");
    // A domain table that cannot be parsed makes getDomainName throw. In the report that follows,
    // the whole operating-system part then comes back as OsHandler::emptyValue.
    writeFile(platform::domain::tableFile(), "this is not a table\n");
    EXPECT_EQ(failureOf([] {
                  Ztna::DomainInfo::getDomainName();
              }).rfind("Failed to call DsRoleGetPrimaryDomainInformation. ", 0),
              0u);
    // The operating-system part then comes back empty, and the report still goes out.
    const QJsonObject got = report(request({"os_type", "domain"}));
    EXPECT_EQ(got["operation_system"], Ztna::OsHandler::emptyValue());
}

TEST_F(SystemSourcesTest, EachThrowingSourceGivesItsEmptyPartAndAWarnLine) {
    writeFile(platform::updates::listFile(), "[");
    writeFile(platform::FirewallRuleStore::defaultPath(), "[");
    platform::services::ServiceRecord denied;
    denied.name = "Denied";
    denied.openError = 5;
    ASSERT_TRUE(platform::services::write(denied));
    tavro::test::LogCapture kb("KbHandler");
    tavro::test::LogCapture services("ServicesHandler");
    tavro::test::LogCapture firewall("FirewallHandler");
    // Each of the three sources is broken in its own way: the update list and the firewall store
    // are not valid JSON, and the one requested service fails to open with error 5. Each part must
    // come back empty, and each handler must log its own collect-failure line.
    const QJsonObject got = report(request({"kb_list", "services", "fw_active"},
                                           {{"kb_list", QJsonArray{"KB1"}}, {"service_list", QJsonArray{"Denied"}}}));
    EXPECT_EQ(got["kb_list"], QJsonArray());
    EXPECT_EQ(got["service_list"], QJsonArray());
    EXPECT_EQ(got["firewall"], QJsonArray());
    QCoreApplication::processEvents();
    EXPECT_TRUE(kb.mentions("ZTNA collect failed: Failed to execute Get-HotFix"));
    EXPECT_TRUE(services.mentions("ZTNA collect failed: Unable to get service Denied."));
    EXPECT_TRUE(firewall.mentions("ZTNA collect failed: Unable to create INetFwPolicy2 instanse"));
}

} // namespace
