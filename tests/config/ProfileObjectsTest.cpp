/*
 * Tests the profile objects built either from user input or from an administrator record. The
 * record helper takes the first profile of a parsed one-profile document. The saved helper shows
 * what each object writes into the user's profile file through saveProfile. The ProfileObjects
 * fixture sets a global password before each test, and the tests pair it with encrypt and decrypt
 * of stored credentials. DeviceSettings covers CertProfileInfo, which loads and saves through
 * application settings in a per-test state directory.
 */
#include "CertProfileInfo.h"
#include "CustomConfig/Config.h"
#include "LogCapture.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "StateDirFixture.h"
#include "UserProfiles.h"
#include "platform/Registry.h"

#include <filesystem>

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using CustomConfig::ProfileConfig;

// One administrator record, parsed tolerantly as the client does.
ProfileConfig record(const std::string& profile) {
    const CustomConfig::Config config(
        QByteArray::fromStdString(R"({"gui_client_options": {}, "profiles": [)" + profile + "]}"), false);
    // front() assumes that the tolerant parse kept at least one profile, so each record passed
    // here must survive parsing.
    return config.profiles().front();
}

// An id in a form the parser accepts; the credentials maps below are keyed by it.
const std::string adminId = "{abcdef00-0000-4000-8000-000000000001}";

// Options are inserted as raw JSON text, and the login goes inside the quotes, so an empty login
// yields "login": "".
ProfileConfig passwordRecord(const std::string& options, const std::string& login = "") {
    return record(R"({"id": ")" + adminId + R"(", "name": "Office", "source": "json", "profile_options": )" + options +
                  R"(, "data": {"type": "password", "server": "vpn.corp.example", "login": ")" + login + R"("}})");
}

QJsonObject saved(const ProfileInfoBase& profile) {
    QJsonObject json;
    profile.saveProfile(json);
    return json;
}

class ProfileObjects : public ::testing::Test {
protected:
    // Sets a fixed 32-byte value, base64-encoded, and stops the test if it is refused.
    void SetUp() override { ASSERT_TRUE(setGlobalPassword(QByteArray(32, '\x11').toBase64().toStdString())); }
};

TEST_F(ProfileObjects, Names) {
    // User profile names are login/host. An empty login still leaves the slash, but an all-empty
    // profile gives "" rather than "/".
    EXPECT_EQ(ProfileInfo("alice", "gw", false, "", false, false).name(), "alice/gw");
    EXPECT_EQ(ProfileInfo("alice", "", false, "", false, false).name(), "alice/");
    EXPECT_EQ(ProfileInfo("gw").name(), "/gw");
    EXPECT_EQ(ProfileInfo("").name(), "");
    EXPECT_EQ(SSOProfileInfo("alice", "gw", false, "CORP").name(), "alice@CORP");
    EXPECT_EQ(SSOProfileInfo("", "", false, "").name(), "@");
    // For administrator records the record's name is used instead of login/host or login@domain.
    EXPECT_EQ(ProfileInfo(passwordRecord("{}"), {}).name(), "Office");
    EXPECT_EQ(SSOProfileInfo(passwordRecord("{}"), "alice", "CORP").name(), "Office");

    ProfileInfo profile("gw");
    QSignalSpy spy(&profile, &ProfileInfoBase::nameChanged);
    profile.setName("Home");
    EXPECT_EQ(profile.name(), "Home");
    // Exactly one nameChanged emission is expected for one setName call.
    ASSERT_EQ(spy.size(), 1);
}

TEST_F(ProfileObjects, UserPasswordProfileFileEntry) {
    const ProfileInfo notKept("alice", "gw.corp.example", true, "pw", false, false);
    // With keepPassword false, the password is written as an empty string even though "pw" was
    // given.
    EXPECT_EQ(saved(notKept), (QJsonObject{{"type", "password"},
                                           {"login", "alice"},
                                           {"host", "gw.corp.example"},
                                           {"autoConnect", true},
                                           {"password", ""},
                                           {"keepPassword", false},
                                           {"name", "alice/gw.corp.example"}}));

    EXPECT_EQ(saved(ProfileInfo("alice", "gw", false, "", true, false))["password"], "");

    const QJsonObject kept = saved(ProfileInfo("alice", "gw", false, "pw", true, false));
    EXPECT_EQ(kept["keepPassword"], true);
    // Feeding the saved password string back with the last flag set gives the plain "pw" again, so
    // a kept password is stored in a different form from the one entered.
    const ProfileInfo reloaded("alice", "gw", false, kept["password"].toString().toStdString(), true, true);
    EXPECT_EQ(reloaded.password, "pw");
    EXPECT_TRUE(reloaded.isValid());
    // A kept password that is empty makes the profile invalid, and so does an empty login.
    EXPECT_FALSE(ProfileInfo("alice", "gw", false, "", true, false).isValid());
    EXPECT_FALSE(ProfileInfo("", "gw", false, "pw", true, false).isValid());
}

TEST_F(ProfileObjects, AdministratorPasswordProfileKeepsOnlyTheUsersCredentials) {
    // The credentials tuple gives login, encrypted password and keepPassword for the administrator
    // profile with this id.
    const JsonProfilesCredentials credentials{{adminId, {"bob", encrypt("hunter2"), true}}};
    ProfileInfo profile(passwordRecord("{}"), credentials);
    EXPECT_EQ(profile.login, "bob");
    EXPECT_EQ(profile.password, "hunter2");
    EXPECT_TRUE(profile.keepPassword);
    EXPECT_EQ(profile.host, "vpn.corp.example");
    ASSERT_NE(profile.config, nullptr);

    const QJsonObject json = saved(profile);
    // Only these five keys are written: the host and options stay in the administrator record and
    // are not copied to the user's file.
    EXPECT_EQ(json.keys(), (QStringList{"id", "keepPassword", "login", "password", "type"}));
    EXPECT_EQ(json["type"], "jsonProfilePassword");
    EXPECT_EQ(json["id"], QString::fromStdString(adminId));
    EXPECT_EQ(json["login"], "bob");
    EXPECT_EQ(decrypt(json["password"].toString().toStdString()), "hunter2");

    // Read-only: saved credentials are ignored and nothing is written.
    const ProfileInfo readOnly(passwordRecord(R"({"read_only": true})"), credentials);
    EXPECT_EQ(readOnly.login, "");
    EXPECT_EQ(readOnly.password, "");
    EXPECT_EQ(saved(readOnly), QJsonObject{});

    // A refused id writes nothing either.
    const ProfileInfo noId(record(R"({"id": "bad", "name": "X", "source": "json", "profile_options": {},
                                     "data": {"type": "password", "server": "gw", "login": ""}})"),
                           credentials);
    EXPECT_EQ(saved(noId), QJsonObject{});
}

// A non-empty administrator login replaces the saved one and is also written back into the
// credentials map. An empty login leaves the saved "bob" in both places, and an SSO record does
// not change the login.
TEST_F(ProfileObjects, AdministratorLoginWinsOverTheSavedOne) {
    JsonProfilesCredentials credentials{{adminId, {"bob", "", false}}};
    const ProfileConfig fixed = passwordRecord("{}", "carol");
    ProfileInfo profile(fixed, credentials);
    profile.setLoginFromJsonConfig(fixed, credentials);
    EXPECT_EQ(profile.login, "carol");
    EXPECT_EQ(credentials.at(adminId).login, "carol");

    credentials = {{adminId, {"bob", "", false}}};
    const ProfileConfig open = passwordRecord("{}", "");
    ProfileInfo unchanged(open, credentials);
    unchanged.setLoginFromJsonConfig(open, credentials);
    EXPECT_EQ(unchanged.login, "bob");
    EXPECT_EQ(credentials.at(adminId).login, "bob");

    const ProfileConfig sso = record(R"({"id": ")" + adminId + R"(", "name": "S", "source": "json",
        "profile_options": {}, "data": {"type": "sso", "server": "gw"}})");
    ProfileInfo fromSso(sso, credentials);
    fromSso.setLoginFromJsonConfig(sso, credentials);
    EXPECT_EQ(fromSso.login, "bob");
}

TEST_F(ProfileObjects, SingleSignOnProfiles) {
    SSOProfileInfo user("alice", "gw.corp.example", true, "CORP.EXAMPLE");
    // The SSO entry stores dcDomain, and its name is login@domain.
    EXPECT_EQ(saved(user), (QJsonObject{{"type", "sso"},
                                        {"login", "alice"},
                                        {"host", "gw.corp.example"},
                                        {"autoConnect", true},
                                        {"dcDomain", "CORP.EXAMPLE"},
                                        {"name", "alice@CORP.EXAMPLE"}}));
    EXPECT_TRUE(user.isEqual("alice", "CORP.EXAMPLE"));
    // The domain comparison in isEqual is case-sensitive.
    EXPECT_FALSE(user.isEqual("alice", "corp.example"));
    EXPECT_TRUE(user.isValid());
    // After importSettings with an empty domain and false, the profile is invalid and auto-connect
    // is off, matching the rule that an empty domain is invalid.
    user.importSettings("", false);
    EXPECT_FALSE(user.isValid());
    EXPECT_FALSE(user.autoConnect);
    EXPECT_FALSE(SSOProfileInfo("alice", "gw", false, "").isValid());

    const SSOProfileInfo admin(
        record(R"({"name": "Kerberos", "source": "json", "profile_options": {"autoconnect": true},
        "data": {"type": "sso", "server": "gw.corp.example"}})"),
        "alice", "CORP.EXAMPLE");
    // Login and domain come from the constructor arguments, while auto-connect comes from the
    // record's options.
    EXPECT_EQ(admin.login, "alice");
    EXPECT_EQ(admin.dcDomain, "CORP.EXAMPLE");
    EXPECT_TRUE(admin.autoConnect);
    // Administrator SSO profiles write nothing to the user's file.
    EXPECT_EQ(saved(admin), QJsonObject{});
}

// Records whose data or options were not built give empty, switched-off profiles.
TEST_F(ProfileObjects, BrokenAdministratorRecords) {
    const ProfileConfig noData = record(R"({"name": "N", "source": "json", "profile_options": {"autoconnect": true},
                                           "data": {"type": "other"}})");
    // A data type that is not handled leaves the host empty, but auto-connect is still read from
    // the options.
    const ProfileInfo profile(noData, {});
    EXPECT_EQ(profile.host, "");
    EXPECT_TRUE(profile.autoConnect);
    const ProfileConfig noOptions = record(R"({"name": "N", "source": "json", "profile_options": 1,
                                              "data": {"type": "sso", "server": "gw"}})");
    const SSOProfileInfo sso(noOptions, "a", "D");
    // Options that are not an object leave auto-connect off, while the host is still taken from
    // the data.
    EXPECT_FALSE(sso.autoConnect);
    EXPECT_EQ(sso.host, "gw");
}

class DeviceSettings : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // These names select the settings file that CertProfileInfo uses; AFailedSaveIsLogged
        // opens the same one through platform::openSettings with matching names.
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
    }
};

TEST_F(DeviceSettings, LoadSaveAndTheLocalMessageObject) {
    CertProfileInfo fresh;
    fresh.load();
    EXPECT_FALSE(fresh.isEnabled());
    EXPECT_EQ(fresh.getHost(), "");
    EXPECT_EQ(fresh.certPath(), "");
    EXPECT_FALSE(fresh.isValid());
    // Before anything is saved, loading gives disabled, empty host and empty certificate path, and
    // toJson writes only enabled and host.
    EXPECT_EQ(fresh.toJson(), (QJsonObject{{"enabled", false}, {"host", ""}}));

    fresh.fromJson(QJsonObject{{"enabled", true}, {"host", "gw.corp.example"}, {"localCertificate", "C:\\d.pem"}});
    fresh.save();

    CertProfileInfo loaded;
    loaded.load();
    EXPECT_TRUE(loaded.isEnabled());
    EXPECT_EQ(loaded.getHost(), "gw.corp.example");
    EXPECT_EQ(loaded.certPath(), "C:\\d.pem");
    EXPECT_TRUE(loaded.isValid());
    // The device profile writes nothing through saveProfile, and its base login and host fields
    // stay empty; its host is reached only through getHost.
    EXPECT_EQ(saved(loaded), QJsonObject{});
    EXPECT_EQ(loaded.login, "");
    EXPECT_EQ(loaded.host, "");

    // Absent members leave their fields; members of the wrong type give empty and false.
    loaded.fromJson(QJsonObject{{"enabled", false}});
    EXPECT_EQ(loaded.getHost(), "gw.corp.example");
    EXPECT_EQ(loaded.certPath(), "C:\\d.pem");
    // A wrong type for host gives an empty host, and a wrong type for enabled gives false; toJson
    // then reflects both.
    loaded.fromJson(QJsonObject{{"host", 5}, {"enabled", "yes"}});
    EXPECT_EQ(loaded.getHost(), "");
    EXPECT_FALSE(loaded.isEnabled());
    EXPECT_EQ(loaded.toJson(), (QJsonObject{{"enabled", false}, {"host", ""}}));
}

TEST_F(DeviceSettings, AFailedSaveIsLogged) {
    CertProfileInfo profile;
    profile.fromJson(QJsonObject{{"enabled", true}, {"host", "gw.corp.example"}});
    // The first save creates the settings file, so the remove below has a file to delete.
    profile.save();
    // A folder where the hive file should be: nothing can be written there, not even by root.
    const std::filesystem::path hive =
        platform::openSettings(QSettings::UserScope, "Tavro", "Agent")->fileName().toStdString();
    ASSERT_TRUE(std::filesystem::remove(hive));
    ASSERT_TRUE(std::filesystem::create_directory(hive));
    tavro::test::LogCapture capture("UserProfiles");
    profile.save();
    // The expected error text ends in the status value that the failed save reports.
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Can't save device VPN settings: 1"));
}

} // namespace
