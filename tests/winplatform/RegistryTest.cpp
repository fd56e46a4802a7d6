#include "platform/Registry.h"
#include "StateDirFixture.h"

#include <QFile>
#include <QStringList>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

class RegistryTest : public tavro::test::StateDirFixture {
protected:
    std::string fileText(const std::filesystem::path& file) const {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(RegistryTest, OrgAppSettingsAndFullPathSeeTheSameValuesWhateverTheCase) {
    {
        auto machine = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        machine->setValue("UtmAddress", "gw.example.test");
        machine->setValue("needClientRestart", true);
        auto user = platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
        user->setValue("1.0.0/JsonConfig/ServiceLogLevel", "debug");
    }
    auto byPath = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\software\\TAVRO\\agent");
    EXPECT_EQ(byPath->value("UtmAddress").toString(), "gw.example.test");
    EXPECT_TRUE(byPath->value(platform::registryValueName(*byPath, "NEEDCLIENTRESTART")).toBool());
    EXPECT_EQ(platform::registryValueName(*byPath, "missing"), "missing");
    // Writing through another spelling of the path lands in the same key.
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\tavro\\Agent")->setValue("Added", 1);
    EXPECT_EQ(platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->childKeys(),
              (QStringList{"Added", "UtmAddress", "needClientRestart"}));
    // Root is the system account: its current-user hive is HKEY_USERS\S-1-5-18.
    auto system = platform::openRegistryPath("HKEY_USERS\\s-1-5-18\\Software\\Tavro\\Agent\\1.0.0");
    EXPECT_EQ(system->value("JsonConfig/ServiceLogLevel").toString(), "debug");
    auto current = platform::openRegistryPath("HKEY_CURRENT_USER/Software/Tavro/Agent");
    EXPECT_EQ(current->childGroups(), QStringList{"1.0.0"});

    const auto hive = stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    const std::string text = fileText(hive);
    EXPECT_NE(text.find("\n[SOFTWARE\\Tavro\\Agent]\n\"Added\"=dword:00000001\n\"UtmAddress\"=\"gw.example.test\"\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::exists(stateDir() / "registry" / "HKEY_USERS" / "S-1-5-18" / "ntuser.reg"));
}

TEST_F(RegistryTest, ValueTypesSurviveTheFile) {
    const QByteArray blob("\x00\x01\xff\x7f", 4);
    const QVariantMap nested{{"a", 1}, {"b", QStringList{"x"}}};
    const std::vector<std::pair<QString, QVariant>> values = {
        {"Text", QString("line1\nline2 \"quoted\" back\\slash \t")},
        {"Empty", QString()},
        {"Dword", 42},
        {"NegativeDword", -7},
        {"Qword", qlonglong(1) << 40},
        {"Binary", blob},
        {"EmptyBinary", QByteArray()},
        {"Multi", QStringList{"one", "two, three", ""}},
        {"Map", nested},
        {"Double", 2.5},
        {"Odd name [%\"]\n", QString("odd")},
    };
    {
        auto s = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Types\\Sub [1]");
        for (const auto& [name, value] : values) {
            s->setValue(name, value);
        }
        s->sync();
        ASSERT_EQ(s->status(), QSettings::NoError);
    }
    // A second process would read the file afresh; dropping Qt's cache needs a changed file name, so read the
    // hive under another spelling of the same folder.
    auto s = std::make_unique<QSettings>(
        QString::fromStdString((stateDir() / "registry" / "." / "HKEY_LOCAL_MACHINE.reg").string()),
        platform::registryFormat());
    s->beginGroup("SOFTWARE/Types/Sub [1]");
    for (const auto& [name, value] : values) {
        EXPECT_EQ(s->value(name), value) << name.toStdString();
    }
    EXPECT_TRUE(s->value("Bool-less").isNull());
}

TEST_F(RegistryTest, BrokenHiveReportsFormatError) {
    std::filesystem::create_directories(stateDir() / "registry");
    std::ofstream(stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg") << "[SOFTWARE]\n\"x\"=nonsense:1\n";
    auto s = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE");
    EXPECT_EQ(s->status(), QSettings::FormatError);
    EXPECT_TRUE(s->allKeys().isEmpty());
}

TEST_F(RegistryTest, PathsFromOutsideNeverLeaveTheRegistryFolder) {
    const QStringList paths = {"HKEY_USERS\\..\\..\\escape", "HKEY_USERS", "HKEY_BOGUS\\..\\x", "", "HKEY_USERS\\a/b"};
    for (const auto& path : paths) {
        auto s = platform::openRegistryPath(path);
        s->setValue("v", 1);
        s->sync();
        const auto file = std::filesystem::weakly_canonical(s->fileName().toStdString());
        const auto root = std::filesystem::weakly_canonical(stateDir() / "registry");
        EXPECT_EQ(file.string().rfind(root.string() + "/", 0), 0u) << path.toStdString() << " -> " << file;
    }
    EXPECT_FALSE(std::filesystem::exists(stateDir() / "escape.reg"));
    // Unknown roots do not share keys with each other or with a real hive.
    EXPECT_TRUE(platform::openRegistryPath("HKEY_OTHER")->allKeys().isEmpty());
    EXPECT_TRUE(platform::openRegistryPath("HKEY_LOCAL_MACHINE")->allKeys().isEmpty());
}

TEST_F(RegistryTest, ClassesRootIsPartOfTheMachineHive) {
    platform::openRegistryPath("HKEY_CLASSES_ROOT\\.txt")->setValue("Content Type", "text/plain");
    EXPECT_EQ(platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt")->value("Content Type"),
              "text/plain");
}

} // namespace
