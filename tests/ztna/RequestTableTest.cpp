#include "LogCapture.h"
#include "ZtnaFixture.h"
#include "platform/ServiceRecords.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using ztnatest::ZtnaFixture;

const QStringList reportKeys = {"antivirus", "firewall",     "kb_list",      "node_name", "operation_system",
                                "proc_list", "reg_key_list", "service_list", "type"};

class RequestTableTest : public ZtnaFixture {};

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

TEST_F(RequestTableTest, WhatEachRequestAsksForAndWhatComesBack) {
    platform::services::ServiceRecord running;
    running.name = "Dnscache";
    running.state = platform::services::state::Running;
    ASSERT_TRUE(platform::services::write(running));
    QJsonArray manyNames;
    for (int i = 0; i < 10000; ++i) {
        manyNames.append(QStringLiteral("name%1").arg(i));
    }
    manyNames.append("Dnscache");
    QJsonArray manyPaths;
    for (int i = 0; i < 10000; ++i) {
        manyPaths.append(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%1\\Value%1").arg(i));
    }
    manyPaths.append("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Value9999");
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Value9999", "found");

    struct Case {
        const char* name;
        QJsonObject request;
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
        for (const auto& key : {"kb_list", "antivirus", "firewall", "proc_list", "service_list", "reg_key_list"}) {
            EXPECT_EQ(got[key], c.expected.contains(key) ? c.expected[key] : QJsonValue(QJsonArray())) << key;
        }
        EXPECT_EQ(got["operation_system"], (QJsonObject{{"type", ""}, {"version", ""}, {"domain", ""}}));
    }
}

TEST(RequestPeriod, MinutesBecomeMillisecondsOrOneReport) {
    const std::vector<std::pair<QJsonValue, int>> cases = {
        {0.5, 30000}, {0.001, 60}, {1, 60000},   {35791, 2147460000}, {0, -1},    {-3, -1},  {"5", -1},
        {40000, -1},  {1e300, -1}, {-1e300, -1}, {QJsonValue(), -1},  {true, -1}, {1e-9, 0},
    };
    for (const auto& [value, ms] : cases) {
        EXPECT_EQ(Ztna::periodFromRequest(value), ms) << QJsonDocument(QJsonArray{value}).toJson().toStdString();
    }
}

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
    std::filesystem::remove_all(outside.toStdString());
}

} // namespace
