/*
 * Tests ConfigStorage, built on StateDirFixture, reading and writing the user-scope settings for
 * the organisation and application names set in SetUp. Values sit under
 * "<version>/JsonConfig/<key>". A storage built for one version moves the JsonConfig values of
 * other version groups into its own group and deletes the old keys. registry() opens the same
 * settings as an outside tool would, so tests can seed groups before construction and inspect them
 * afterwards.
 */
#include "CustomConfig/ConfigStorage.h"
#include "Exception.h"
#include "StateDirFixture.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using CustomConfig::ConfigStorage;

const std::string currentVersion = "22.0.1327.0";

class ConfigStorageTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // These names match the ones registry() passes, so the storage and the test reach the same
        // settings.
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
    }

    // The service account's own settings, as a seeding tool sees them.
    static std::unique_ptr<QSettings> registry() {
        return platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
    }
};

TEST_F(ConfigStorageTest, FreshInstallation) {
    ConfigStorage storage(currentVersion);
    for (const char* key : {"customConfig", "ServiceLogLevel", "ServiceEnableLogToFile"}) {
        EXPECT_TRUE(storage.load(key).isNull()) << key;
    }
    // Loading from a fresh storage writes nothing, so the settings hold no groups at all.
    EXPECT_TRUE(registry()->childGroups().isEmpty());
}

TEST_F(ConfigStorageTest, StoreLoadRemove) {
    ConfigStorage storage(currentVersion);
    const QByteArray json = "{\n    \"default_config\": true\n}\n";
    storage.store("customConfig", json);
    storage.store("ServiceEnableLogToFile", true);
    EXPECT_EQ(storage.load("customConfig").toByteArray(), json);
    EXPECT_TRUE(storage.load("ServiceEnableLogToFile").toBool());
    // The stored path is the current version group, then JsonConfig, then the key. The byte array
    // comes back exactly as written, newlines included.
    EXPECT_EQ(registry()->value(QString::fromStdString(currentVersion) + "/JsonConfig/customConfig").toByteArray(),
              json);

    storage.remove("customConfig");
    // Removing a key that was never stored raises nothing.
    storage.remove("absent");
    EXPECT_TRUE(storage.load("customConfig").isNull());
    // A new storage for the same version still sees the value the first one stored.
    EXPECT_TRUE(ConfigStorage(currentVersion).load("ServiceEnableLogToFile").toBool());
}

TEST_F(ConfigStorageTest, TakesOverTheValuesOfOlderVersions) {
    {
        auto seed = registry();
        seed->setValue("21.0.5.0/JsonConfig/customConfig", QByteArray("{\"default_config\": true}"));
        seed->setValue("21.0.5.0/JsonConfig/ServiceLogLevel", "debug");
        seed->setValue("22.0.1000.0/JsonConfig/ServiceLogLevel", "trace");
        seed->setValue("22.0.1000.0/JsonConfig/ServiceEnableLogToFile", true);
        // The current group's own customConfig is overwritten by the moved value. Kept exists in
        // no older group, so it stays.
        seed->setValue("22.0.1327.0/JsonConfig/customConfig", "replaced by the older group's value");
        seed->setValue("22.0.1327.0/JsonConfig/Kept", "stays");
        // Decoys: a group without JsonConfig, one with a similarly named child, and a newer group
        // whose child is named Other.
        seed->setValue("device/enabled", true);
        seed->setValue("device/JsonConfigLike/x", 1);
        seed->setValue("23.0/Other/ServiceLogLevel", "error");
    }
    ConfigStorage storage(currentVersion);
    EXPECT_EQ(storage.load("customConfig").toString(), "{\"default_config\": true}");
    // Both older groups hold the level: the one listed later wins.
    EXPECT_EQ(storage.load("ServiceLogLevel").toString(), "trace");
    // The bool seeded directly reads back through the storage as the string "true", and toBool()
    // still gives true.
    EXPECT_EQ(storage.load("ServiceEnableLogToFile").toString(), "true");
    EXPECT_TRUE(storage.load("ServiceEnableLogToFile").toBool());
    EXPECT_EQ(storage.load("Kept").toString(), "stays");

    const auto after = registry();
    for (const char* moved :
         {"21.0.5.0/JsonConfig/customConfig", "21.0.5.0/JsonConfig/ServiceLogLevel",
          "22.0.1000.0/JsonConfig/ServiceLogLevel", "22.0.1000.0/JsonConfig/ServiceEnableLogToFile"}) {
        EXPECT_FALSE(after->contains(moved)) << moved;
    }
    // Groups without a "JsonConfig" child are left alone.
    EXPECT_TRUE(after->value("device/enabled").toBool());
    EXPECT_EQ(after->value("device/JsonConfigLike/x").toInt(), 1);
    EXPECT_EQ(after->value("23.0/Other/ServiceLogLevel").toString(), "error");

    // A second start finds nothing left to move.
    storage.store("ServiceLogLevel", "info");
    // The value stored after the move survives a new storage, so nothing from an older group is
    // moved over it again.
    EXPECT_EQ(ConfigStorage(currentVersion).load("ServiceLogLevel").toString(), "info");
}

// The settings file is replaced with a folder of the same name so that the next write fails. The
// exception text must name the key and the status number, here 1.
TEST_F(ConfigStorageTest, WriteFailureNamesTheKeyAndTheStatus) {
    ConfigStorage storage(currentVersion);
    storage.store("ServiceLogLevel", "debug");
    // A folder where the hive file should be: nothing can be written there, not even by root.
    const std::filesystem::path hive = registry()->fileName().toStdString();
    // The file is removed first, since create_directory fails where a file of that name already
    // exists.
    ASSERT_TRUE(std::filesystem::remove(hive));
    ASSERT_TRUE(std::filesystem::create_directory(hive));
    try {
        storage.store("customConfig", QByteArray("{}"));
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Can't save key customConfig: 1");
    }
    // Once the store can be written again, so can the key.
    ASSERT_TRUE(std::filesystem::remove(hive));
    // Once the folder is gone, the same storage object writes again and a fresh storage reads the
    // value back.
    storage.store("customConfig", QByteArray("{}"));
    EXPECT_EQ(ConfigStorage(currentVersion).load("customConfig").toByteArray(), "{}");
}

} // namespace
