/*
 * Exercises the registry and operating-system posture checks against the platform's emulated
 * registry and os-release data. The fixture's setReg writes values, request builds a posture
 * request naming the checks and their parameters, and report runs it and returns the JSON that the
 * assertions read by key. Pure helpers (path splitting, surrogate detection, KB filtering, version
 * naming) are tested on their own without the fixture. Tests that add a system account need root
 * and remove the account on scope exit. One test swaps the shared log budget's clock and restores
 * the real one when it ends.
 */
#include "LogBudget.h"
#include "LogCapture.h"
#include "Logger.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/OsHandler.h"
#include "Ztna/PostureItems.h"
#include "ZtnaFixture.h"
#include "platform/Accounts.h"
#include "platform/OsFacts.h"
#include "platform/Registry.h"

#include <QProcess>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using ztnatest::ZtnaFixture;

// Test key under the machine hive; the space in its name checks that paths with spaces resolve.
const QString machineKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavro Test");

class RegistryAndOsTest : public ZtnaFixture {
protected:
    // RegistryHelper is reached through instance(), so a SID stored by one test would otherwise
    // carry into the next and redirect its HKEY_CURRENT_USER reads.
    void TearDown() override {
        RegistryHelper::instance()->setUserSidToStore("");
        ZtnaFixture::TearDown();
    }
};

TEST(RegistryPathSplit, LastBackslashElseLastSlash) {
    // The split uses the last backslash and falls back to the last slash only when there is no
    // backslash. So "HKEY_LOCAL_MACHINE\\SOFTWARE/Key/Value" splits after "HKEY_LOCAL_MACHINE",
    // and a path with neither separator yields two empty parts.
    const std::vector<std::tuple<std::string, QString, QString>> cases = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Key\\Value", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Key", "Value"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Key\\", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Key", ""},
        {"HKEY_LOCAL_MACHINE/SOFTWARE/Key/Value", "HKEY_LOCAL_MACHINE/SOFTWARE/Key", "Value"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE/Key/Value", "HKEY_LOCAL_MACHINE", "SOFTWARE/Key/Value"},
        {"NoSeparator", "", ""},
        {"\\Value", "", "Value"},
        {"", "", ""},
    };
    for (const auto& [path, key, value] : cases) {
        const auto [gotKey, gotValue] = Ztna::parseRegPath(path);
        EXPECT_EQ(gotKey, key) << path;
        EXPECT_EQ(gotValue, value) << path;
    }
    // U+1F600 needs a UTF-16 surrogate pair in a QString; Cyrillic letters lie in the Basic
    // Multilingual Plane and need none.
    EXPECT_TRUE(Ztna::hasUnicodeHighSurrogates(QString::fromUtf8("a\xF0\x9F\x98\x80")));
    EXPECT_FALSE(Ztna::hasUnicodeHighSurrogates(QString::fromUtf8("Привет")));
    // Keeps entries of the first list that appear in the second, in the first list's order,
    // duplicates included and case-sensitive: "kb2" is dropped although "KB2" is listed.
    EXPECT_EQ(Ztna::collectKbList({"KB1", "kb2", "KB1", "KB3"}, {"KB3", "KB1", "KB2"}),
              (std::vector<std::string>{"KB1", "KB1", "KB3"}));
}

TEST_F(RegistryAndOsTest, RegistryValuesAsSentWithSurrogatesInBase64) {
    setReg(machineKey, "Text", "plain");
    setReg(machineKey, "Number", 42);
    setReg(machineKey + "\\Sub", "Emoji", QString::fromUtf8("smile \xF0\x9F\x98\x80"));
    // The missing value, the empty value name after a trailing backslash and the separator-less
    // path are all absent from the expected report; slash-separated and lowercase forms still
    // resolve, and each entry echoes its key as sent.
    const QJsonArray paths{machineKey + "\\Text",
                           machineKey + "\\Number",
                           machineKey + "\\Missing",
                           machineKey + "\\",
                           "HKEY_LOCAL_MACHINE/SOFTWARE/Tavro Test/Text",
                           "hkey_local_machine\\software\\tavro test\\text",
                           machineKey + "\\Sub\\Emoji",
                           "NoSeparator"};
    const QJsonObject got = report(request({"registry"}, {{"reg_key_list", paths}}));
    // A value with surrogates is reported as Base64 of its UTF-8 bytes, while 42 comes back as the
    // string "42".
    const QString emojiBase64 = QString::fromLatin1(QString::fromUtf8("smile \xF0\x9F\x98\x80").toUtf8().toBase64());
    EXPECT_EQ(got["reg_key_list"],
              (QJsonArray{QJsonObject{{"key", machineKey + "\\Text"}, {"value", "plain"}},
                          QJsonObject{{"key", machineKey + "\\Number"}, {"value", "42"}},
                          QJsonObject{{"key", "HKEY_LOCAL_MACHINE/SOFTWARE/Tavro Test/Text"}, {"value", "plain"}},
                          QJsonObject{{"key", "hkey_local_machine\\software\\tavro test\\text"}, {"value", "plain"}},
                          QJsonObject{{"key", machineKey + "\\Sub\\Emoji"}, {"value", emojiBase64}}}));
}

TEST_F(RegistryAndOsTest, CurrentUserPathsReadTheConnectedUsersHive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    // The pid suffix keeps names distinct across concurrent runs; the modulo keeps the name short.
    const std::string user = "tvrztna" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(QProcess::execute("useradd",
                                {"--no-create-home", "--shell", "/usr/sbin/nologin", QString::fromStdString(user)}),
              0);
    // The destructor deletes the account even when a later ASSERT returns early.
    struct Remove {
        std::string user;
        ~Remove() { QProcess::execute("userdel", {QString::fromStdString(user)}); }
    } remove{user};
    const passwd* entry = ::getpwnam(user.c_str());
    ASSERT_NE(entry, nullptr);
    const std::string sid = platform::accounts::accountForUid(entry->pw_uid).sid;
    // Account SIDs are built as S-1-22-1- followed by the uid.
    EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(entry->pw_uid));

    // The user writes its own hive; root only reads it.
    ASSERT_TRUE(platform::provideUserHive(entry->pw_uid));
    const auto hive = platform::registryDirectory() / "HKEY_USERS" / sid / "ntuser.reg";
    // Writes the hive in .reg text form: a bracketed key, then a quoted name and value.
    std::ofstream(hive) << "[Software\\Vendor]\n\"Setting\"=\"the user's\"\n";
    // Gives the account ownership of its hive, matching the comment above.
    ASSERT_EQ(::chown(hive.c_str(), entry->pw_uid, entry->pw_gid), 0);
    // Without a stored SID, HKEY_CURRENT_USER refers to the service's own hive, so this value is
    // what the first report sees.
    setReg("HKEY_CURRENT_USER\\Software\\Vendor", "Setting", "the service's");
    const QJsonObject request = ZtnaFixture::request(
        {"registry"}, {{"reg_key_list", QJsonArray{"HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}}});
    // No client connected: the service account's own hive, the path as sent.
    EXPECT_EQ(
        report(request)["reg_key_list"],
        (QJsonArray{QJsonObject{{"key", "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}, {"value", "the service's"}}}));
    // Once a SID is stored, the same HKEY_CURRENT_USER path reads that account's hive.
    RegistryHelper::instance()->setUserSidToStore(sid);
    EXPECT_EQ(
        report(request)["reg_key_list"],
        (QJsonArray{QJsonObject{{"key", "HKEY_CURRENT_USER\\Software\\Vendor\\Setting"}, {"value", "the user's"}}}));
}

// An account fills its own hive with lines root cannot read, and the gateway asks for a value of it again and
// again: each posture request reads the file again, and what the reads say is drawn from the account's budget,
// which no read renews: a burst, then about a line a second, the rest counted once the window ends.
TEST_F(RegistryAndOsTest, RepeatedReadsOfAnAccountsJunkHiveDrawFromTheAccountsBudget) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    const std::string user = "tvrjunk" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(QProcess::execute("useradd",
                                {"--no-create-home", "--shell", "/usr/sbin/nologin", QString::fromStdString(user)}),
              0);
    struct Remove {
        std::string user;
        ~Remove() { QProcess::execute("userdel", {QString::fromStdString(user)}); }
    } remove{user};
    const passwd* entry = ::getpwnam(user.c_str());
    ASSERT_NE(entry, nullptr);
    const std::string sid = platform::accounts::accountForUid(entry->pw_uid).sid;
    ASSERT_TRUE(platform::provideUserHive(entry->pw_uid));
    const auto hive = platform::registryDirectory() / "HKEY_USERS" / sid / "ntuser.reg";
    // The junk lines before the section make each read log a warning naming this file.
    std::ofstream(hive) << "junk\njunk\n[Software\\Vendor]\n\"Setting\"=\"the user's\"\n";
    ASSERT_EQ(::chown(hive.c_str(), entry->pw_uid, entry->pw_gid), 0);

    // The shared budget on a clock the test moves (the reads run on other threads); the real one afterwards.
    static std::atomic<LogBudget::Clock::rep> ticks{LogBudget::Clock::now().time_since_epoch().count()};
    LogBudget::Figures figures;
    // With a burst of 32 and 40 reads, 8 lines are held back.
    figures.loggerBurst = 32;
    LogBudget::shared().reset(figures,
                              [] { return LogBudget::Clock::time_point(LogBudget::Clock::duration(ticks.load())); });
    // Restores default figures and the real clock even if an assertion ends the test early.
    struct RealClock {
        ~RealClock() { LogBudget::shared().reset(LogBudget::Figures{}); }
    } realClock;
    tavro_logger::platformLogger("RegistryFormat");
    tavro::test::LogCapture log("RegistryFormat");

    // Addresses the account's hive through HKEY_USERS and its SID, so no stored SID is needed.
    const QString key = QString::fromStdString("HKEY_USERS\\" + sid + "\\Software\\Vendor");
    const QJsonObject request = ZtnaFixture::request({"registry"}, {{"reg_key_list", QJsonArray{key + "\\Setting"}}});
    constexpr int reads = 40;
    for (int i = 0; i < reads; ++i) {
        ASSERT_EQ(report(request)["reg_key_list"],
                  (QJsonArray{QJsonObject{{"key", key + "\\Setting"}, {"value", "the user's"}}}));
    }
    // Each read said it once (the capture sees what the budget holds back too) ...
    int said = 0;
    for (const auto& line : log.lines()) {
        // The bool adds 0 or 1, counting warnings that name the hive file.
        said += line.level == spdlog::level::warn && line.text.find(hive.string()) != std::string::npos;
    }
    EXPECT_EQ(said, reads);
    // ... and the window's end counts those the log did not get: all past the burst of the account's budget.
    ticks += std::chrono::duration_cast<LogBudget::Clock::duration>(std::chrono::seconds(61)).count();
    LogBudget::shared().sweep();
    // Expects 40 - 32 = 8 held-back lines, attributed to the account by uid.
    EXPECT_TRUE(
        log.contains(spdlog::level::info, std::to_string(reads - figures.loggerBurst) + " more lines caused by " +
                                              LogBudget::accountParty(entry->pw_uid) + " were not logged one by one"));
}

TEST(OsVersionName, WindowsElevenAndEditionSuffixes) {
    // A build of 22000 or more turns "Windows 10" into "Windows 11" (21999 stays 10), and edition
    // suffixes such as " N" and " KN" are dropped; non-Windows names with build 0 pass through
    // unchanged.
    const std::vector<std::tuple<std::string, int, QString>> cases = {
        {"Windows 10 Pro", 22000, "Windows 11 Pro"},
        {"Windows 10 Pro N", 22631, "Windows 11 Pro"},
        {"Windows 10 Enterprise KN", 19045, "Windows 10 Enterprise"},
        {"Windows 10 Home", 21999, "Windows 10 Home"},
        {"Windows 10 Home", 22000, "Windows 11 Home"},
        {"Windows Server 2019", 17763, "Windows Server 2019"},
        {"Windows Server 2010 10", 26100, "Windows Server 2011 10"},
        {"Debian GNU/Linux 12 (bookworm)", 0, "Debian GNU/Linux 12 (bookworm)"},
    };
    for (const auto& [name, build, expected] : cases) {
        EXPECT_EQ(Ztna::OsHandler::versionName(name, build), expected) << name << " " << build;
    }
}

// With no emulated Windows key set, type comes from os-release's id and version from its pretty
// name; the domain is empty.
TEST_F(RegistryAndOsTest, OperatingSystemFromOsReleaseOrTheEmulatedWindowsKey) {
    const QJsonObject request = ZtnaFixture::request({"os_type", "os_version", "domain"});
    const auto release = platform::osfacts::readOsRelease();
    ASSERT_TRUE(release.has_value());
    QString type = QString::fromStdString(release->id);
    // Capitalises the id, so "debian" is reported as "Debian".
    type[0] = type[0].toUpper();
    EXPECT_EQ(report(request)["operation_system"],
              (QJsonObject{{"type", type}, {"version", QString::fromStdString(release->prettyName)}, {"domain", ""}}));

    // Once this emulated key holds values, the report describes Windows instead of the os-release
    // data.
    const QString key = QString::fromUtf8(platform::osfacts::windowsVersionKey.data());
    setReg(key, "ProductName", "Windows 10 Pro N");
    // The build is stored as a string; 22631 is at least 22000, so "Windows 10 Pro N" is reported
    // as "Windows 11 Pro".
    setReg(key, "CurrentBuildNumber", "22631");
    EXPECT_EQ(report(request)["operation_system"],
              (QJsonObject{{"type", "Windows"}, {"version", "Windows 11 Pro"}, {"domain", ""}}));
    // Only the tests asked for are filled.
    EXPECT_EQ(report(ZtnaFixture::request({"os_version"}))["operation_system"],
              (QJsonObject{{"type", ""}, {"version", "Windows 11 Pro"}, {"domain", ""}}));
}

} // namespace
