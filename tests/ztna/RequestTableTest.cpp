/*
 * Checks how ZtnaHandler turns a posture request into flags and into a report, mostly through the
 * fixture's report helper, which hands the request to a fresh coordinator and waits up to 20 s for
 * its collected signal. Each case builds its own coordinator, so no flags or schedule carry over
 * between cases. The registry cases seed values with setReg and capture the RegistryHandler and
 * Registry loggers, counting their lines to check that bad paths cost one log line at most. Period
 * conversion is tested directly through periodFromRequest, with no coordinator.
 */
#include "LogCapture.h"
#include "Logger.h"
#include "ZtnaFixture.h"
#include "platform/Registry.h"
#include "platform/ServiceRecords.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace {

using ztnatest::ZtnaFixture;

// QJsonObject::keys returns its keys sorted, so this list is in alphabetical order rather than
// report order, and a report must carry exactly these nine keys.
const QStringList reportKeys = {"antivirus", "firewall",     "kb_list",      "node_name", "operation_system",
                                "proc_list", "reg_key_list", "service_list", "type"};

class RequestTableTest : public ZtnaFixture {};

// A request that is not a well-formed ztna request must leave the flags at 0, and collect must
// then emit nothing. The processEvents call gives a queued emission the chance to arrive before
// the spy is checked.
TEST_F(RequestTableTest, InvalidRequestsRequestNothingAndAreNotAnswered) {
    const std::vector<std::pair<const char*, QJsonObject>> cases = {
        {"empty", QJsonObject()},
        {"type missing", QJsonObject{{"test_list", QJsonArray{"os_type"}}}},
        {"type in capitals", QJsonObject{{"type", "ZTNA"}, {"test_list", QJsonArray{"os_type"}}}},
        {"type a number", QJsonObject{{"type", 8}, {"test_list", QJsonArray{"os_type"}}}},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        Ztna::ZtnaHandler coordinator;
        QSignalSpy reports(&coordinator, &Ztna::ZtnaHandler::collected);
        coordinator.updateFlags(request);
        EXPECT_EQ(coordinator.flagsValue(), 0);
        coordinator.collect(QUuid::createUuid());
        QCoreApplication::processEvents();
        EXPECT_TRUE(reports.isEmpty());
    }
}

// Every case gets the same template report: type "ztna", this host's name, empty arrays for every
// list part, and an operation_system object with empty fields. Only the keys in a case's expected
// object differ from it.
TEST_F(RequestTableTest, WhatEachRequestAsksForAndWhatComesBack) {
    platform::services::ServiceRecord running;
    running.name = "Dnscache";
    running.state = platform::services::state::Running;
    ASSERT_TRUE(platform::services::write(running));
    // 10,000 names that match nothing, followed by the one service seeded as running, so only
    // "Dnscache" may come back, and only from the services case.
    QJsonArray manyNames;
    for (int i = 0; i < 10000; ++i) {
        manyNames.append(QStringLiteral("name%1").arg(i));
    }
    manyNames.append("Dnscache");
    QJsonArray manyPaths;
    // Both %1 markers take the same i, which gives paths such as Vendor7\Value7. None of these
    // exist; only the appended Vendor\Value9999 path is seeded.
    for (int i = 0; i < 10000; ++i) {
        manyPaths.append(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%1\\Value%1").arg(i));
    }
    manyPaths.append("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Value9999");
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Value9999", "found");

    struct Case {
        const char* name;
        QJsonObject request;
        // The flags the tests show are 128 for the node name alone, 64 for services, 32 for
        // processes, 4 for registry and 2 for kb_list.
        int flags;
        QJsonObject expected; // keys that differ from the template
    };
    const std::vector<Case> cases = {
        {"no test_list: the node name alone, at once", QJsonObject{{"type", "ztna"}}, 128, {}},
        {"test_list not an array", QJsonObject{{"type", "ztna"}, {"test_list", "os_type"}}, 128, {}},
        {"unknown and miscased tests", request({"OS_TYPE", "nothing", 5}), 128, {}},
        {"lists of only empty texts",
         request({"processes", "services", "kb_list", "registry"}, {{"proc_list", QJsonArray{"", ""}},
                                                                    {"service_list", QJsonArray{""}},
                                                                    {"kb_list", QJsonArray{""}},
                                                                    {"reg_key_list", QJsonArray{""}}}),
         128,
         {}},
        {"lists of the wrong type",
         request({"processes", "services"}, {{"proc_list", "a"}, {"service_list", 3}}),
         128,
         {}},
        {"list elements of other types count as their text",
         request({"services"}, {{"service_list", QJsonArray{1, true, QJsonValue(), QJsonObject{}}}}),
         128 | 64,
         {}},
        {"10,000 service names",
         request({"services"}, {{"service_list", manyNames}}),
         128 | 64,
         {{"service_list", QJsonArray{"Dnscache"}}}},
        {"10,000 process names", request({"processes"}, {{"proc_list", manyNames}}), 128 | 32, {}},
        {"10,000 update ids", request({"kb_list"}, {{"kb_list", manyNames}}), 128 | 2, {}},
        {"10,000 registry paths",
         request({"registry"}, {{"reg_key_list", manyPaths}}),
         128 | 4,
         {{"reg_key_list",
           QJsonArray{QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Value9999"}, {"value", "found"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ztna::ZtnaHandler coordinator;
        coordinator.updateFlags(c.request);
        EXPECT_EQ(coordinator.flagsValue(), c.flags);
        const QJsonObject got = report(c.request);
        ASSERT_EQ(got.keys(), reportKeys);
        EXPECT_EQ(got["type"], "ztna");
        EXPECT_EQ(got["node_name"].toString(), QHostInfo::localHostName());
        // The comparison for each of the six list parts is streamed with the part's key, so a
        // failure names the part that differed.
        for (const auto& key : {"kb_list", "antivirus", "firewall", "proc_list", "service_list", "reg_key_list"}) {
            EXPECT_EQ(got[key], c.expected.contains(key) ? c.expected[key] : QJsonValue(QJsonArray())) << key;
        }
        // No case asks for os_type, so the operating-system part keeps its empty fields in every
        // case.
        EXPECT_EQ(got["operation_system"], (QJsonObject{{"type", ""}, {"version", ""}, {"domain", ""}}));
    }
}

// The value is in minutes and becomes minutes × 60,000 in ms. 35791 gives 2,147,460,000, just
// under the int maximum of 2,147,483,647. 40000 would give 2,400,000,000, which overflows, so it
// gives -1. Zero, negatives, non-numbers, null and bool also give -1, the single-report case. 1e-9
// gives 0.00006 ms, which comes out as 0.
TEST(RequestPeriod, MinutesBecomeMillisecondsOrOneReport) {
    const std::vector<std::pair<QJsonValue, int>> cases = {
        {0.5, 30000}, {0.001, 60}, {1, 60000},   {35791, 2147460000}, {0, -1},    {-3, -1},  {"5", -1},
        {40000, -1},  {1e300, -1}, {-1e300, -1}, {QJsonValue(), -1},  {true, -1}, {1e-9, 0},
    };
    for (const auto& [value, ms] : cases) {
        // QJsonDocument cannot hold a bare value, so the value is wrapped in an array for the
        // failure message.
        EXPECT_EQ(Ztna::periodFromRequest(value), ms) << QJsonDocument(QJsonArray{value}).toJson().toStdString();
    }
}

// Registry paths with ".." parts and slashes, service names with path parts, and process names
// given as file paths must all find nothing. The outside directory, with its etc folder, is a
// sibling of the state directory, which is where such names would lead.
TEST_F(RequestTableTest, HostileNamesFindNothingAndReadNothingOutsideTheStateDirectory) {
    const QString outside = QString::fromStdString((stateDir().parent_path() / "posture-outside").string());
    std::filesystem::create_directories(outside.toStdString() + "/etc");
    const auto request = ZtnaFixture::request(
        {"registry", "services", "processes"},
        {{"reg_key_list",
          QJsonArray{"HKEY_LOCAL_MACHINE\\..\\..\\etc\\passwd", "HKEY_USERS\\..\\..\\..\\..\\etc\\passwd",
                     "HKEY_USERS\\S-1-5-18\\..\\..\\..\\..\\..\\etc\\hostname", "/etc/hostname",
                     "..\\..\\..\\etc\\passwd", "HKEY_LOCAL_MACHINE/../../../../../../etc/passwd/root"}},
         {"service_list", QJsonArray{"../../../../etc/passwd", "a/b", "..", "/etc/passwd"}},
         {"proc_list", QJsonArray{"/usr/bin/sleep", "../sleep", "bin/sleep", "/proc/self/exe"}}});
    const QJsonObject got = report(request);
    EXPECT_EQ(got["reg_key_list"], QJsonArray());
    EXPECT_EQ(got["service_list"], QJsonArray());
    EXPECT_EQ(got["proc_list"], QJsonArray());
    // Nothing was created outside the registry folder either.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDir())) {
        EXPECT_EQ(entry.path().string().find("passwd"), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().string().find("hostname"), std::string::npos) << entry.path();
    }
    // The outside directory is not under the state directory, so it is removed here.
    std::filesystem::remove_all(outside.toStdString());
}

} // namespace

namespace {

class RegistryNamesTest : public ZtnaFixture {
protected:
    // What HKEY_USERS holds.
    static std::set<std::string> hiveFolders() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(platform::registryDirectory() / "HKEY_USERS", ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    static int linesOf(const tavro::test::LogCapture& log) { return static_cast<int>(log.lines().size()); }
};

// A gateway's names cost root nothing on disk and the log one line at most: SIDs without an account make no hive
// folder, and names too long for the registry are passed over together.
TEST_F(RegistryNamesTest, UnknownSidsAndOverLongNamesMakeNoFolderAndOneLineInAll) {
    tavro_logger::platformLogger("Registry"); // made at its first line otherwise
    // Both loggers are captured, because the single allowed line may come from either one.
    tavro::test::LogCapture registry("Registry");
    tavro::test::LogCapture handler("RegistryHandler");
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Machine", "the machine's");
    const std::set<std::string> before = hiveFolders();
    QJsonArray list{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine"};
    // 1500 well-formed SIDs that belong to no account. They must make no hive folder and no log
    // line.
    for (int i = 0; i < 1500; ++i) {
        list.append(QStringLiteral("HKEY_USERS\\S-1-5-21-7-7-7-%1\\Software\\Vendor\\Setting").arg(100000 + i));
    }
    const QString overLong(300, u'7');
    // 300 over-long SIDs and 300 over-long key names, plus the 16,384-character value name below,
    // give 601 over-long paths in all. That matches the "601 requested registry paths" in the one
    // expected line.
    for (int i = 0; i < 300; ++i) {
        list.append(QStringLiteral("HKEY_USERS\\S-1-5-21-%1%2\\Software\\Vendor\\Setting").arg(overLong).arg(i));
        list.append(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\%1%2\\Setting").arg(overLong).arg(i));
    }
    list.append("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\" + QString(16384, u'v'));

    const QJsonObject got = report(request({"registry"}, {{"reg_key_list", list}}));
    EXPECT_EQ(got["reg_key_list"], (QJsonArray{QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine"},
                                                           {"value", "the machine's"}}}));
    const std::set<std::string> after = hiveFolders();
    EXPECT_EQ(after.size(), before.size());
    // Checking the size alone would miss a folder swapped for another, so the two sets are also
    // compared whole.
    EXPECT_TRUE(after == before) << "a folder was made for a name the gateway sent";
    EXPECT_EQ(linesOf(registry) + linesOf(handler), 1) << "registry: " << linesOf(registry);
    EXPECT_TRUE(handler.mentions("601 requested registry paths"))
        << (handler.texts().empty() ? "" : handler.texts()[0]);
}

// A list past the bound is refused whole with one line, and the report still goes out; one at the bound is read.
TEST_F(RegistryNamesTest, AListPastTheBoundIsRefusedWithOneLineAndTheReportStillGoesOut) {
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Machine", "the machine's");
    const QJsonArray found{
        QJsonObject{{"key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine"}, {"value", "the machine's"}}};
    const struct {
        qsizetype size;
        bool read;
    } cases[] = {{Ztna::RegistryHandler::maxPaths, true}, {Ztna::RegistryHandler::maxPaths + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        tavro::test::LogCapture handler("RegistryHandler");
        QJsonArray list{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Machine"};
        while (list.size() < c.size) {
            // Each filler path is named from the list's current size, so every padding path is
            // distinct and absent.
            list.append(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent\\V%1").arg(list.size()));
        }
        const QJsonObject got = report(request({"registry", "os_type"}, {{"reg_key_list", list}}));
        ASSERT_EQ(got.keys(), reportKeys);
        // os_type is also requested so that a refused registry list can be seen not to stop the
        // rest of the report.
        EXPECT_FALSE(got["operation_system"].toObject()["type"].toString().isEmpty());
        EXPECT_EQ(got["reg_key_list"], c.read ? found : QJsonArray());
        EXPECT_EQ(linesOf(handler), c.read ? 0 : 1);
        // The refusal's one line is the collect-failure line. It appears only in the refused case.
        EXPECT_EQ(handler.mentions("ZTNA collect failed"), !c.read);
    }
}

// Keys nest at most 512 deep below a root: a deeper path is passed over like an over-long name, with its line, and
// costs nothing however many parts it has (a walk that rebuilt the path for each part took minutes at 40,000); a path
// at the bound is read.
TEST_F(RegistryNamesTest, APathNestedDeeperThanTheRegistryIsPassedOverWhateverItsLength) {
    const auto nested = [](int levels) {
        QString key = "HKEY_LOCAL_MACHINE";
        for (int i = 0; i < levels; ++i) {
            key += "\\K";
        }
        return key;
    };
    // Both depths are seeded, so the 513 case would find its value if the depth bound were not
    // applied.
    setReg(nested(512), "V", "at the bound");
    setReg(nested(513), "V", "past the bound");
    const struct {
        int levels;
        QJsonArray found;
    } cases[] = {{512, QJsonArray{QJsonObject{{"key", nested(512) + "\\V"}, {"value", "at the bound"}}}},
                 {513, QJsonArray()},
                 {40000, QJsonArray()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        tavro::test::LogCapture handler("RegistryHandler");
        QElapsedTimer took;
        took.start();
        const QJsonObject got =
            report(request({"registry", "os_type"}, {{"reg_key_list", QJsonArray{nested(c.levels) + "\\V"}}}));
        ASSERT_EQ(got.keys(), reportKeys) << "no report within " << took.elapsed() << " ms";
        // Even at 40,000 levels the answer must come within 5 s, so the depth check has to cost
        // nothing per part.
        EXPECT_LT(took.elapsed(), 5000);
        EXPECT_EQ(got["reg_key_list"], c.found);
        // A single path is sent, so a passed-over path is counted in the line as "1 requested
        // registry paths".
        EXPECT_EQ(handler.mentions("1 requested registry paths"), c.found.isEmpty());
        EXPECT_EQ(linesOf(handler), c.found.isEmpty() ? 1 : 0);
    }
}

} // namespace
