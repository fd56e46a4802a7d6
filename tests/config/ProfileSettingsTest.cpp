/*
 * Tests of ProfileSettings, the client's profile store, each run against the fixture's temporary
 * home and registry settings. The tests check that a start is treated as the first one unless
 * seedKeyMaterial runs beforehand. A first start generates the key material, drops an old settings
 * list and imports nothing. Later starts import the newest older version's profiles from its
 * folder or its settings group. Loading profiles.json builds the profile lists, credentials and
 * logs; damaged input is moved aside under a free ".bad" name. Saving writes the user's profiles
 * together with the administrator credentials, and the remaining tests cover plain client settings
 * and how the home folder is found.
 */
#include "ProfileSettings.h"
#include "CustomConfig/Config.h"
#include "Exception.h"
#include "LogCapture.h"
#include "ProfileInfo.h"
#include "ProfileStoreFixture.h"
#include "SSOProfileInfo.h"
#include "UserProfiles.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using tavro::test::LogCapture;

// Only the permission bits are returned, so file type bits never affect a comparison such as 0600;
// a failed stat is recorded as a test failure and then yields 0 from the zeroed struct.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Every entry is the same password profile except for its name, so the names alone show which file
// a store read or imported.
QByteArray profilesWith(const QStringList& names) {
    QJsonArray profiles;
    for (const QString& name : names) {
        profiles.append(QJsonObject{{"type", "password"}, {"login", "u"}, {"host", "gw"}, {"name", name}});
    }
    return QJsonDocument(QJsonObject{{"profiles", profiles}}).toJson();
}

// Names come back in file order; an entry without a name contributes an empty string.
QStringList namesIn(const QJsonObject& document) {
    QStringList names;
    for (const QJsonValue& entry : document["profiles"].toArray()) {
        names.append(entry.toObject()["name"].toString());
    }
    return names;
}

// A file that cannot be opened reads as empty bytes, so a missing file and an empty one look alike
// here.
QByteArray fileBytes(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ProfileStore : public tavro::test::ProfileStoreFixture {};

TEST_F(ProfileStore, FreshUser) {
    clientSettings()->setValue("profiles/size", 1); // an old installation's list, dropped at the first start
    clientSettings()->setValue("profiles/1/login", "old");
    // No seedKeyMaterial ran, so construction takes the first-start path: it writes new key
    // material and the launch marker and removes the old list seeded above.
    ProfileSettings store(version, QSettings::UserScope);
    const auto settings = clientSettings();
    const QString payload = settings->value("userPayload").toString();
    // Base64 of 32 bytes is ceil(32 / 3) * 4 = 44 characters, which the next line confirms by
    // decoding.
    EXPECT_EQ(payload.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(payload.toLatin1()).size(), 32);
    EXPECT_EQ(settings->value("NotFirstLaunching").toString(), "yes");
    EXPECT_FALSE(settings->contains("profiles/size"));
    // The settings file holding the key material is checked to be readable and writable by its
    // owner only.
    EXPECT_EQ(modeOf(settings->fileName().toStdString()), 0600u);

    // The fixture's Kerberos setup has no realm, so no automatic profile appears and nothing is
    // written to profiles.json.
    const LoadedProfiles loaded = store.getProfiles();
    EXPECT_TRUE(loaded.profiles.empty());
    EXPECT_TRUE(loaded.hiddenSsoProfiles.empty());
    EXPECT_EQ(loaded.autoConnectProfile, nullptr);
    EXPECT_FALSE(std::filesystem::exists(profilesFile()));

    // The key material stays for later starts.
    ProfileSettings again(version, QSettings::UserScope);
    EXPECT_EQ(clientSettings()->value("userPayload").toString(), payload);
}

TEST_F(ProfileStore, FreshUserWithADomainLogonGetsTheAutomaticProfile) {
    domainLogon("alice", "CORP.EXAMPLE");
    ProfileSettings store(version, QSettings::UserScope);
    // The default host is set before getProfiles, and the automatic profile created there carries
    // this host.
    store.setDefaultNgfwHost("gw.corp.example");
    const LoadedProfiles loaded = store.getProfiles();
    ASSERT_EQ(loaded.profiles.size(), 1u);
    const auto* automatic = dynamic_cast<const SSOProfileInfo*>(loaded.profiles.front().get());
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->name(), "alice@CORP.EXAMPLE");
    EXPECT_EQ(automatic->login, "alice");
    EXPECT_EQ(automatic->dcDomain, "CORP.EXAMPLE");
    EXPECT_EQ(automatic->host, "gw.corp.example");
    EXPECT_EQ(automatic->origin, 2);
    EXPECT_EQ(loaded.autoConnectProfile, automatic);

    // The automatic profile is persisted at once, with autoConnect true and the realm as dcDomain.
    EXPECT_EQ(readProfilesFile(), (QJsonObject{{"profiles", QJsonArray{QJsonObject{{"type", "sso"},
                                                                                   {"login", "alice"},
                                                                                   {"host", "gw.corp.example"},
                                                                                   {"autoConnect", true},
                                                                                   {"dcDomain", "CORP.EXAMPLE"},
                                                                                   {"name", "alice@CORP.EXAMPLE"}}}}}));
    EXPECT_EQ(modeOf(profilesFile()), 0600u);
}

// Each row sets up version folders below and above the current version 22.0.1327.0 and checks
// which one the store imports, or whether an existing current file is kept.
TEST_F(ProfileStore, ImportsTheNewestOlderVersion) {
    struct Row {
        const char* what;
        std::vector<std::string> folders; // each with a profiles.json naming its version
        std::optional<QByteArray> current;
        QStringList expected; // the current file's profile names; empty: no file written
    };
    const std::vector<Row> rows{
        {"newest lower folder", {"21.0.5.0", "22.0.1000.0", "23.0"}, std::nullopt, {"22.0.1000.0"}},
        {"two pieces are four", {"21.9.9.9", "22.0"}, std::nullopt, {"22.0"}},
        {"numbers not texts", {"22.0.500.0", "22.0.999beta.0"}, std::nullopt, {"22.0.999beta.0"}},
        {"a fifth piece does not count", {"22.0.1327.0.7"}, std::nullopt, {}},
        {"current file with profiles", {"22.0.1000.0"}, profilesWith({"mine"}), {"mine"}},
        {"current file with an empty list", {"22.0.1000.0"}, R"({"profiles": []})", {"22.0.1000.0"}},
        {"current file without a list", {"21.0"}, R"({"x": 1})", {"21.0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty AppData, so files from the previous row cannot be picked
        // up.
        std::filesystem::remove_all(home() / "AppData");
        // Imports happen only on a start that is not the first one, so each row seeds key material
        // first.
        seedKeyMaterial();
        for (const std::string& folder : row.folders) {
            // Each folder's file names a profile after its own folder, so the imported names show
            // which folder won.
            writeProfilesFile(folder, profilesWith({QString::fromStdString(folder)}));
        }
        std::filesystem::create_directories(profilesFile("24.0").parent_path()); // a folder without a file
        if (row.current) {
            writeProfilesFile(version, *row.current);
        }
        ProfileSettings store(version, QSettings::UserScope);
        // An empty expected list means no import: no profiles.json may exist for the current
        // version.
        if (row.expected.isEmpty()) {
            EXPECT_FALSE(std::filesystem::exists(profilesFile()));
        } else {
            EXPECT_EQ(namesIn(readProfilesFile()), row.expected);
        }
    }
}

// Without seeded key material this is a first start, so the older folder is ignored and no current
// file appears.
TEST_F(ProfileStore, NoImportAtTheFirstStart) {
    writeProfilesFile("21.0.5.0", profilesWith({"old"}));
    ProfileSettings store(version, QSettings::UserScope);
    EXPECT_FALSE(std::filesystem::exists(profilesFile()));
}

// Older profiles can also live in the settings, as an array under a group named by the older
// version.
TEST_F(ProfileStore, ImportsFromAnOlderVersionsSettings) {
    seedKeyMaterial();
    {
        const auto seed = clientSettings();
        seed->beginGroup("21.0.5.0");
        seed->beginWriteArray("profiles", 2);
        for (int i = 0; i < 2; ++i) {
            seed->setArrayIndex(i);
            seed->setValue("type", "password");
            seed->setValue("login", QString("user%1").arg(i));
            seed->setValue("host", "gw.corp.example");
            // Booleans are stored as strings of differing case; the import turns "true", "False"
            // and "0" into JSON booleans.
            seed->setValue("autoConnect", i == 0 ? "true" : "False");
            seed->setValue("keepPassword", "0");
        }
        seed->endArray();
        seed->endGroup();
        seed->setValue("20.0/profiles/size", 0);
    }
    ProfileSettings store(version, QSettings::UserScope);
    const QJsonArray profiles = readProfilesFile()["profiles"].toArray();
    ASSERT_EQ(profiles.size(), 2);
    // The imported object holds only the seeded keys, with the strings now real JSON booleans, and
    // no name is added.
    EXPECT_EQ(profiles[0].toObject(), (QJsonObject{{"type", "password"},
                                                   {"login", "user0"},
                                                   {"host", "gw.corp.example"},
                                                   {"autoConnect", true},
                                                   {"keepPassword", false}}));
    EXPECT_EQ(profiles[1].toObject()["autoConnect"], false);
}

TEST_F(ProfileStore, AnEmptyOlderSettingsListImportsNothing) {
    seedKeyMaterial();
    // An older version whose list has size 0 yields no import and no profiles.json file.
    clientSettings()->setValue("21.0.5.0/profiles/size", 0);
    ProfileSettings store(version, QSettings::UserScope);
    EXPECT_FALSE(std::filesystem::exists(profilesFile()));
    // The store is back at the root of the settings.
    store.setDefaultNgfwHost("gw.corp.example");
    // The host is stored under the settings root and not inside the version group that the import
    // opened.
    EXPECT_EQ(clientSettings()->value("defaultNgfwHost").toString(), "gw.corp.example");
    EXPECT_EQ(store.getDefaultNgfwHost(), "gw.corp.example");
}

// One file with every kind of entry, read and written back in its normal form.
TEST_F(ProfileStore, GoldenProfilesFile) {
    // The data folder comes from the TAVRO_CONFIG_TEST_DATA macro and holds the input file and its
    // expected normal form.
    const std::filesystem::path data = TAVRO_CONFIG_TEST_DATA;
    const QByteArray golden = fileBytes(data / "profiles.json");
    // fileBytes returns empty when the file cannot be opened, so a missing data folder stops the
    // test here.
    ASSERT_FALSE(golden.isEmpty()) << data;
    seedKeyMaterial();
    writeProfilesFile(version, golden);
    domainLogon("alice", "CORP.EXAMPLE");
    ProfileSettings store(version, QSettings::UserScope);
    store.setDefaultNgfwHost("default.corp.example");

    // The capture starts after construction, so the checked log lines come from getProfiles alone.
    LogCapture capture("ProfileSettings");
    const LoadedProfiles loaded = store.getProfiles();

    std::vector<std::string> names;
    for (const auto& profile : loaded.profiles) {
        names.push_back(profile->name());
        EXPECT_EQ(profile->origin, 2);
    }
    // The third profile's name is empty; entries of unknown or empty type are logged and left out
    // of this list.
    EXPECT_EQ(names, (std::vector<std::string>{"Office", "Lab", "", "Work"}));
    const auto& office = dynamic_cast<const ProfileInfo&>(*loaded.profiles.front());
    EXPECT_EQ(office.password, "keptSecret");
    // Office, the first profile, keeps its decrypted password and is the auto-connect profile.
    EXPECT_EQ(loaded.autoConnectProfile, loaded.profiles.front().get());
    // The automatic SSO profile comes last, and its auto-connect is turned off because Office
    // already holds it.
    const auto& automatic = dynamic_cast<const SSOProfileInfo&>(*loaded.profiles.back());
    EXPECT_EQ(automatic.host, "sso.corp.example");
    EXPECT_FALSE(automatic.autoConnect);
    // An SSO profile for another realm of the same user is kept apart in hiddenSsoProfiles and not
    // listed.
    ASSERT_EQ(loaded.hiddenSsoProfiles.size(), 1u);
    EXPECT_EQ(loaded.hiddenSsoProfiles.front()->name(), "alice@OLD.EXAMPLE");

    // Administrator credentials are keyed by profile id; at() throws if the id is absent, which
    // fails the test.
    const JsonProfileCredentials& credentials =
        store.getJsonProfilesCredentials().at("{abcdef00-0000-4000-8000-000000000001}");
    EXPECT_EQ(credentials.login, "carol");
    // The credential password is held encrypted in memory and needs decrypt to compare.
    EXPECT_EQ(decrypt(credentials.password), "adminSecret");
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "runtime bug, unknown profile type: legacy"));
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "runtime bug, unknown profile type: "));
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "disable auto-connect for profile"));
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "SSO profile available for authorization: alice CORP.EXAMPLE"));

    // The kept password is written under a fresh IV: compare what it decrypts to.
    QJsonObject written = readProfilesFile();
    QJsonArray profiles = written["profiles"].toArray();
    QJsonObject first = profiles[0].toObject();
    // The ciphertext is replaced by its plaintext so that the whole object can be compared with
    // the expected normal form.
    first["password"] = QString::fromStdString(decrypt(first["password"].toString().toStdString()));
    profiles[0] = first;
    written["profiles"] = profiles;
    EXPECT_EQ(written, QJsonDocument::fromJson(fileBytes(data / "profiles-normal.json")).object());
}

TEST_F(ProfileStore, DamagedFileIsMovedAsideAndTheClientStartsEmpty) {
    // The three damaged forms are truncated JSON, a valid array instead of an object, and an empty
    // file.
    for (const QByteArray& damaged : {QByteArray("{\"profiles\": ["), QByteArray("[1, 2]"), QByteArray("")}) {
        SCOPED_TRACE(damaged.toStdString());
        std::filesystem::remove_all(home() / "AppData");
        seedKeyMaterial();
        writeProfilesFile(version, damaged);
        writeProfilesFile("21.0.5.0", profilesWith({"older"}));
        LogCapture capture("ProfileSettings");
        ProfileSettings store(version, QSettings::UserScope);
        // The first line logged while loading must be critical, with a message that depends on
        // whether the text parsed at all.
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_EQ(capture.lines().front().level, spdlog::level::critical);
        EXPECT_TRUE(capture.lines().front().text.starts_with(
            damaged == "[1, 2]" ? "JSON profiles config is not an object" : "Failed to parse JSON profiles config: "))
            << capture.lines().front().text;
        // The damaged bytes are kept unchanged beside the file under the ".bad" suffix.
        EXPECT_EQ(fileBytes(profilesFile().string() + ".bad"), damaged);
        // With the damaged file out of the way the older version's profiles come in.
        EXPECT_EQ(namesIn(readProfilesFile()), QStringList{"older"});
        // The imported older profile is also what getProfiles returns afterwards.
        EXPECT_EQ(store.getProfiles().profiles.size(), 1u);
    }
}

// Every damaged file is kept for the user: a later one takes the next free name and replaces nothing.
TEST_F(ProfileStore, EveryDamagedFileIsKept) {
    seedKeyMaterial();
    const std::string bad = profilesFile().string() + ".bad";
    std::filesystem::create_directories(profilesFile().parent_path());
    // A link to nothing still occupies ".bad.2", so the third damaged file must skip to ".bad.3".
    std::filesystem::create_symlink("nowhere", bad + ".2"); // a dangling link is a name in use too
    const std::vector<QByteArray> damaged = {"{\"profiles\": [", "[1, 2]", "not json"};
    // Each pass writes a damaged file and constructs a store, which moves the file to the next
    // free name: ".bad", then ".bad.1", then ".bad.3".
    for (const QByteArray& text : damaged) {
        writeProfilesFile(version, text);
        ProfileSettings store(version, QSettings::UserScope);
    }
    EXPECT_EQ(fileBytes(bad), damaged[0]);
    EXPECT_EQ(fileBytes(bad + ".1"), damaged[1]);
    EXPECT_TRUE(std::filesystem::is_symlink(bad + ".2"));
    EXPECT_EQ(fileBytes(bad + ".3"), damaged[2]);
}

TEST_F(ProfileStore, DamagedCredentialsKeepTheFirstEntry) {
    const QByteArray text = R"({"profiles": [
        {"type": "jsonProfilePassword", "id": "{1}", "login": "first", "password": "", "keepPassword": false},
        {"type": "jsonProfilePassword", "id": "", "login": "noid", "password": "", "keepPassword": false},
        {"type": "jsonProfilePassword", "id": "{1}", "login": "second", "password": "", "keepPassword": false},
        {"type": "password", "login": "u", "host": "gw", "name": "P"}]})";
    seedKeyMaterial();
    writeProfilesFile(version, text);
    // The capture starts after construction, so the critical messages below come from getProfiles.
    ProfileSettings store(version, QSettings::UserScope);
    LogCapture capture("ProfileSettings");
    const LoadedProfiles loaded = store.getProfiles();
    // Only the password entry is a profile; the jsonProfilePassword entries become credentials and
    // not list items.
    EXPECT_EQ(loaded.profiles.size(), 1u);
    EXPECT_TRUE(capture.contains(spdlog::level::critical, "Json profile id is empty"));
    EXPECT_TRUE(capture.contains(spdlog::level::critical, "{1} already exists"));
    // Of the two entries with id {1} the first one wins, and the entry with an empty id is
    // dropped.
    EXPECT_EQ(store.getJsonProfilesCredentials().size(), 1u);
    EXPECT_EQ(store.getJsonProfilesCredentials().at("{1}").login, "first");
    // Because entries were rejected, the original text is kept as ".bad" before the file is
    // rewritten.
    EXPECT_EQ(fileBytes(profilesFile().string() + ".bad"), text);
    // The rewritten file holds the profile first and then the single surviving credentials entry.
    const QJsonArray written = readProfilesFile()["profiles"].toArray();
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[1].toObject()["login"], "first");
}

TEST_F(ProfileStore, SizeLimitOf50MiB) {
    // 50 MiB is 50 * 1024 * 1024 = 52428800 bytes; the test reads a file of exactly that size and
    // refuses one byte more.
    const qsizetype limit = 52428800;
    for (const qsizetype size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        seedKeyMaterial();
        QByteArray text = profilesWith({"big"});
        // Trailing spaces after the JSON are still valid, so padding reaches the exact size
        // without changing the content.
        text.append(QByteArray(size - text.size(), ' '));
        writeProfilesFile(version, text);
        LogCapture capture("ProfileSettings");
        ProfileSettings store(version, QSettings::UserScope);
        const bool read = size == limit;
        EXPECT_EQ(capture.contains(spdlog::level::critical, "File is too large: " + profilesFile().string()), !read);
        EXPECT_EQ(store.getProfiles().profiles.size(), read ? 1u : 0u);
    }
}

TEST_F(ProfileStore, SavingKeepsTheCredentialsOfAbsentAdministratorProfiles) {
    seedKeyMaterial();
    writeProfilesFile(version, R"({"profiles": [
        {"type": "jsonProfilePassword", "id": "{aaaaaaaa-0000-4000-8000-000000000001}", "login": "kept",
         "password": "", "keepPassword": false},
        {"type": "jsonProfilePassword", "id": "{aaaaaaaa-0000-4000-8000-000000000002}", "login": "old",
         "password": "", "keepPassword": false}]})");
    ProfileSettings store(version, QSettings::UserScope);
    (void)store.getProfiles();

    // Before the configuration has come: the user's own list alone.
    ProfileInfo mine("me", "gw.corp.example", false, "", false, false);
    // With no administrator profile present, saving writes the user's profile followed by both
    // stored credentials entries: three in all.
    store.saveProfiles({&mine});
    QJsonArray written = readProfilesFile()["profiles"].toArray();
    ASSERT_EQ(written.size(), 3);
    EXPECT_EQ(written[0].toObject()["login"], "me");

    // With the administrator profile: it writes its own, newer entry once.
    const CustomConfig::Config config(R"({"gui_client_options": {}, "profiles": [{"id":
        "{aaaaaaaa-0000-4000-8000-000000000002}", "name": "A", "source": "json", "profile_options": {},
        "data": {"type": "password", "server": "gw.corp.example", "login": ""}}]})",
                                      false);
    // The administrator profile picks up its stored credentials by id, and its login is then
    // changed before saving.
    ProfileInfo admin(config.profiles().front(), store.getJsonProfilesCredentials());
    admin.login = "new";
    // The profile's own entry replaces the stored one for id 002 and is written right after the
    // user's profile; the absent profile 001 is still written last.
    store.saveProfiles({&mine, &admin});
    written = readProfilesFile()["profiles"].toArray();
    ASSERT_EQ(written.size(), 3);
    EXPECT_EQ(written[1].toObject()["login"], "new");
    EXPECT_EQ(written[2].toObject()["login"], "kept");
    // Saving also updates the in-memory credentials map to the newer login.
    EXPECT_EQ(store.getJsonProfilesCredentials().at("{aaaaaaaa-0000-4000-8000-000000000002}").login, "new");

    // The second form with nothing at all leaves the file alone; the first form always writes.
    const QByteArray before = fileBytes(profilesFile());
    store.saveProfiles({}, {});
    EXPECT_EQ(fileBytes(profilesFile()), before);
    // getJsonProfilesCredentials hands out the store's own map, so clearing it empties what the
    // next save writes.
    store.getJsonProfilesCredentials().clear();
    store.saveProfiles({});
    EXPECT_EQ(readProfilesFile(), (QJsonObject{{"profiles", QJsonArray{}}}));
}

TEST_F(ProfileStore, KeyMaterialThatIsNotKeyMaterialIsReplaced) {
    seedKeyMaterial();
    // The installed material is the same 32 bytes that seedKeyMaterial stores, so this encrypt
    // produces what the store can decrypt.
    ASSERT_TRUE(setGlobalPassword(QByteArray(32, '\x42').toBase64().toStdString()));
    QJsonArray profiles{QJsonObject{{"type", "password"},
                                    {"login", "u"},
                                    {"host", "gw"},
                                    {"password", QString::fromStdString(encrypt("secret"))},
                                    {"keepPassword", true}}};
    writeProfilesFile(version, QJsonDocument(QJsonObject{{"profiles", profiles}}).toJson());
    {
        ProfileSettings store(version, QSettings::UserScope);
        EXPECT_EQ(dynamic_cast<ProfileInfo&>(*store.getProfiles().profiles.front()).password, "secret");
    }
    // 31 bytes is not valid key material; the next construction replaces it, after which the old
    // ciphertext decrypts to an empty password.
    clientSettings()->setValue("userPayload", QByteArray(31, '\x42').toBase64());
    ProfileSettings store(version, QSettings::UserScope);
    EXPECT_NE(clientSettings()->value("userPayload").toByteArray(), QByteArray(31, '\x42').toBase64());
    EXPECT_EQ(dynamic_cast<ProfileInfo&>(*store.getProfiles().profiles.front()).password, "");
}

TEST_F(ProfileStore, ClientSettings) {
    ProfileSettings store(version, QSettings::UserScope);
    // The defaults are logging to file off, info level and an empty default host.
    EXPECT_FALSE(store.getEnableLogToFile());
    EXPECT_EQ(store.getLogLevel(), LogLevel::info);
    EXPECT_EQ(store.getDefaultNgfwHost(), "");
    store.setEnableLogToFile(true);
    store.setLogLevel(LogLevel::debug);
    // A new store reads the persisted value back from the settings.
    EXPECT_TRUE(ProfileSettings(version, QSettings::UserScope).getEnableLogToFile());
    EXPECT_EQ(clientSettings()->value("ClientLogLevel").toString(), "debug");
    EXPECT_EQ(store.getLogLevel(), LogLevel::debug);
    // An unknown name, a name that differs only in case, and an empty value all fall back to info.
    for (const char* stored : {"Unknown", "Debug", ""}) {
        clientSettings()->setValue("ClientLogLevel", stored);
        EXPECT_EQ(ProfileSettings(version, QSettings::UserScope).getLogLevel(), LogLevel::info) << stored;
    }
    // A value outside the enum is stored as "Unknown", which in turn reads back as info.
    store.setLogLevel(static_cast<LogLevel>(42));
    EXPECT_EQ(clientSettings()->value("ClientLogLevel").toString(), "Unknown");
}

TEST_F(ProfileStore, HomeFolder) {
    // With USERPROFILE unset, the store falls back to HOMEDRIVE and HOMEPATH and still writes
    // under the test's home folder.
    setEnvironment("USERPROFILE", std::nullopt);
    setEnvironment("HOMEDRIVE", "C:");
    setEnvironment("HOMEPATH", home().string());
    {
        ProfileSettings store(version, QSettings::UserScope);
        ProfileInfo mine("me", "gw", false, "", false, false);
        store.saveProfiles({&mine});
        EXPECT_TRUE(std::filesystem::exists(profilesFile()));
    }
    // AppData is removed first, so the next existence check proves a new write through HOME.
    std::filesystem::remove_all(home() / "AppData");
    setEnvironment("HOMEDRIVE", std::nullopt);
    setEnvironment("HOME", home().string());
    {
        ProfileSettings store(version, QSettings::UserScope);
        // The single-argument saveProfiles writes a file even for an empty list.
        store.saveProfiles({});
        EXPECT_TRUE(std::filesystem::exists(profilesFile()));
    }
    // With none of the variables set, construction throws before any store exists.
    setEnvironment("HOME", std::nullopt);
    try {
        ProfileSettings store(version, QSettings::UserScope);
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Could not determine home directory");
    }
}

} // namespace
