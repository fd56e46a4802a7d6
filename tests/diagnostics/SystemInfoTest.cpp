/*
 * Checks SystemInfoCollectTask's report on the host itself and again with an emulated registry
 * version key seeded. Then checks how a failing NetworkCollectTask names that emulated system and
 * the command it ran. Also checks the mapping in RoutesCollectTask::protocolName. The tests change
 * CollectSettings through static setters, so TearDown restores native reads and clears the ip
 * program before the base teardown.
 */
#include "CollectSettings.h"
#include "LogCapture.h"
#include "NetworkCollectTask.h"
#include "RoutesCollectTask.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemInfoCollectTask.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

const QString versionKey = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

class SystemInfoTest : public tavro::test::StateDirFixture {
protected:
    void TearDown() override {
        CollectSettings::setNativeReads(true);
        CollectSettings::setIpProgram("");
        StateDirFixture::TearDown();
    }

    // std::get throws if data() holds something other than a QJsonObject, so a failed collection
    // also fails here.
    static QJsonObject collect() {
        SystemInfoCollectTask task;
        EXPECT_TRUE(task.execute());
        return std::get<QJsonObject>(task.data());
    }
};

TEST_F(SystemInfoTest, LinuxFactsWithoutAWindowsKey) {
    const auto document = collect();
    EXPECT_EQ(document["type"], "system_info");
    EXPECT_TRUE(document["ts"].toString().endsWith('Z'));
    const auto data = document["data"].toObject();
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // With no version key seeded, arch and build come from uname's machine and release fields.
    EXPECT_EQ(data["arch"], names.machine);
    EXPECT_EQ(data["build"], names.release);
    EXPECT_TRUE(data["os_name"].toString().contains("Debian"));
    EXPECT_FALSE(data["os_ver"].toString().isEmpty());
    EXPECT_FALSE(data["vendor"].toString().isEmpty());
    EXPECT_NE(data["vendor"], "Microsoft");
    EXPECT_FALSE(data["hostname"].toString().isEmpty());
    // dns_en is true exactly when at least one DNS server was found.
    EXPECT_EQ(data["dns_en"].toBool(), !data["dns_srv"].toArray().isEmpty());
}

TEST_F(SystemInfoTest, EmulatedWindowsKeyAnswersAsStored) {
    // ProductName is reported verbatim, trailing newline included, while CurrentVersion " 6.3 "
    // must come back trimmed to "6.3".
    tavro::test::seedRegistryValue(versionKey, "ProductName", "Windows 10 Pro\n");
    tavro::test::seedRegistryValue(versionKey, "DisplayVersion", 22); // not text: a failed read
    tavro::test::seedRegistryValue(versionKey, "CurrentVersion", " 6.3 ");
    tavro::test::seedRegistryValue(versionKey, "CurrentBuild", "19045");
    tavro::test::LogCapture capture("NetworkCollectTask");
    const auto data = collect()["data"].toObject();
    EXPECT_EQ(data["os_name"], "Windows 10 Pro\n");
    EXPECT_EQ(data["os_ver"], "6.3");
    EXPECT_EQ(data["build"], "19045");
    EXPECT_EQ(data["vendor"], "Microsoft");

    // Error reports name the emulated system too, and what really ran.
    CollectSettings::setNativeReads(false);
    // With native reads off and /bin/false as the ip program, the network task fails. Its error
    // object carries the seeded system values and the full command line it ran.
    CollectSettings::setIpProgram("/bin/false");
    NetworkCollectTask network;
    network.execute();
    const auto error = std::get<QJsonObject>(network.data());
    EXPECT_EQ(error["kernel"], "winnt");
    EXPECT_EQ(error["os_version"], "6.3");
    EXPECT_EQ(error["data"].toObject()["cmd"], "/bin/false -j address show");
    // The native read that was off is one warn line holding the error object.
    bool reported = false;
    for (const auto& line : capture.lines()) {
        const auto object = QJsonDocument::fromJson(QByteArray::fromStdString(line.text)).object();
        // The log is searched for a warn line whose JSON data names the rtnetlink read; the `||`
        // keeps the flag true once such a line is seen.
        reported = reported || (line.level == spdlog::level::warn && object["data"].toObject()["cmd"] == "rtnetlink");
    }
    EXPECT_TRUE(reported);
}

} // namespace

namespace {

// Linux route protocols in the system's route-type names; Linux numbers without a counterpart stay as they are.
TEST(RouteTypeTest, LinuxProtocolsMapToTheSystemsNames) {
    const struct {
        unsigned linuxNumber;
        const char* name;
    } cases[] = {
        {2, "Local"},
        {3, "Static"},
        {4, "Static"},
        {16, "Static"},
        {1, "ICMP"},
        {189, "RIP"},
        {187, "IS-IS"},
        {188, "OSPF"},
        {186, "BGP"},
        {14, "Unknown protocol: (14)"},
        {0, "Unknown protocol: (0)"},
        {42, "Unknown protocol: (42)"},
    };
    for (const auto& c : cases) {
        // Numbers without a named counterpart come back as "Unknown protocol: (n)", including 0.
        EXPECT_EQ(RoutesCollectTask::protocolName(c.linuxNumber), c.name) << c.linuxNumber;
    }
}

} // namespace
