/*
 * Tests CustomConfig::Config, which parses a JSON configuration in one of two modes. Validating
 * mode records every problem as an error text; tolerant mode records none and only logs warnings.
 * A table of Case rows gives each document together with the exact, ordered error list expected
 * when validating, and two parameterised tests run every row in both modes. The named tests then
 * check the default, terminal and profile-list forms, how the accepted mixed document is read and
 * serialised, the copying of partly built profiles, the round trip through the stored form, and
 * the removal of legacy "cert_data" members along with the choice of the path that
 * legacyCertPath() reports.
 */
#include "CustomConfig/Config.h"
#include "CustomConfig/ProfileDeviceVPNData.h"
#include "CustomConfig/ProfilePasswordData.h"
#include "LogCapture.h"

using tavro::test::LogCapture;

#include <QJsonDocument>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using CustomConfig::Config;
using Option = CustomConfig::JsonConfig::JsonReplacementOption;
using Errors = std::vector<std::string>;

namespace {

// Copies the errors into a std::vector so that gtest compares the whole ordered list and prints it
// on failure.
Errors errorsOf(const Config& config) {
    return Errors(config.errors().begin(), config.errors().end());
}

// Serialises the AsStored form as indented JSON bytes that can be fed back into the constructor.
QByteArray stored(const Config& config) {
    return QJsonDocument(config.toJson(Option::AsStored)).toJson();
}

// A profile-list document around the given profile objects.
std::string withProfiles(const std::string& profiles) {
    // gui_client_options is always present, so rows built with this helper only show profile-level
    // errors.
    return R"({"gui_client_options": {}, "profiles": [)" + profiles + "]}";
}

// ssoA and ssoB both set autoselect and autoconnect, with different ids. Each alone is accepted,
// but together they break the one-autoconnect rule.
const std::string ssoA =
    R"({"id": "{11111111-1111-1111-1111-111111111111}", "name": "A", "source": "json",
        "profile_options": {"autoselect": true, "autoconnect": true}, "data": {"type": "sso", "server": "gw.corp.example"}})";
const std::string ssoB =
    R"({"id": "{22222222-2222-2222-2222-222222222222}", "name": "B", "source": "user",
        "profile_options": {"autoselect": true, "autoconnect": true}, "data": {"type": "sso", "server": "10.0.0.1"}})";

// Every profile built here shares one fixed id, so two of them in one document collide, as
// OptionsProblems shows.
std::string profileWith(const std::string& members) {
    return R"({"id": "{33333333-3333-3333-3333-333333333333}", "name": "P", "source": "json", )" + members + "}";
}

std::string passwordProfile(const std::string& data, const std::string& options = "{}") {
    return profileWith(R"("profile_options": )" + options + R"(, "data": )" + data);
}

struct Case {
    // Used as the gtest instance name, so it must be unique and a valid identifier.
    const char* name;
    std::string json;
    Errors validating; // the exact list; empty: accepted
};

// Built once as a function-local static and returned by reference, so the parameterised tests, the
// round trip and AcceptedDocumentIsReadAsWritten all read the same rows. The last row must stay
// the accepted mixed document.
const std::vector<Case>& cases() {
    // The rows fix these rules and their order: default_config is accepted only as true; an
    // unexpected key stops the missing-key checks at its level; with terminal_data every other
    // top-level key is ignored; a non-object gui_client_options still lets the profiles be parsed;
    // ids match regardless of braces and case, and two refused ids count as equal; type is
    // case-sensitive and terminal is no profile type; upper-case servers are refused but a
    // trailing dot is accepted; password profiles need a server and refuse autoconnect.
    static const std::vector<Case> all{
        {"DefaultTrue", R"({"default_config": true})", {}},
        {"DefaultFalseIsAnUnexpectedKey", R"({"default_config": false})", {"Unexpected key: default_config"}},
        {"EmptyObjectMissesBothKeys",
         "{}",
         {"Expected key \"profiles\" is missing", "Expected key \"gui_client_options\" is missing"}},
        {"ArrayRootReadsAsEmptyObject",
         "[1, 2]",
         {"Expected key \"profiles\" is missing", "Expected key \"gui_client_options\" is missing"}},
        {"ExtraTopLevelKeyHidesMissingOnes", R"({"profiles": [], "other": 1})", {"Unexpected key: other"}},
        {"TerminalIgnoresOtherKeys",
         R"({"terminal_data": {"type": "whatever", "server": "ts.corp.example"}, "profiles": 7, "x": 1})",
         {}},
        {"TerminalRunsBothKeyTests",
         R"({"terminal_data": {"server": "TS", "extra": 1}})",
         {"\"TS\" is not a valid FQDN or IP address", "Unexpected key: extra", "Expected key \"type\" is missing"}},
        {"TerminalNotAnObject",
         R"({"terminal_data": 5})",
         {"\"server\" is not a string", "Expected key \"type\" is missing", "Expected key \"server\" is missing"}},
        {"EmptyProfiles", R"({"gui_client_options": {}, "profiles": []})", {"\"profiles\" array is empty"}},
        {"ProfilesNotAnArray", R"({"gui_client_options": {}, "profiles": {}})", {"\"profiles\" is not a JSON array"}},
        {"GuiOptionsNotAnObjectParsingGoesOn",
         R"({"gui_client_options": 1, "profiles": [)" + ssoA + R"(, {"name": 1}]})",
         {"\"gui_client_options\" is not a JSON object", "Expected key \"source\" is missing",
          "Expected key \"profile_options\" is missing", "Expected key \"data\" is missing"}},
        {"GuiOptionNotABool",
         R"({"gui_client_options": {"deny_create_profiles": "yes", "deny_save_profile_password": true},
             "profiles": [)" +
             ssoA + "]}",
         {"\"deny_create_profiles\" is not a bool"}},
        {"GuiOptionUnexpected",
         R"({"gui_client_options": {"extra": true, "deny_create_profiles": 1}, "profiles": [)" + ssoA + "]}",
         {"Unexpected key: extra"}},
        {"TwoAutoconnectProfiles",
         withProfiles(ssoA + "," + ssoB),
         {"only one profile with autoconnect option is allowed"}},
        {"AutoconnectWithoutAutoselect",
         withProfiles(profileWith(R"("profile_options": {"autoconnect": true},
                                     "data": {"type": "device", "server": "gw.corp.example", "enable_device_vpn": true})")),
         {"autoconnect is set for profile P, but autoselect is not set"}},
        {"IdsDifferingInBracesAndCaseCollide",
         withProfiles(
             R"({"id": "ABCDEFAB-1111-2222-3333-444444444444", "name": "U", "source": "json", "profile_options": {},
                 "data": {"type": "sso", "server": "gw.corp.example"}},
                {"id": "{abcdefab-1111-2222-3333-444444444444}", "name": "L", "source": "json", "profile_options": {},
                 "data": {"type": "sso", "server": "gw.corp.example"}})"),
         {"duplicate \"id\" found in profile: L"}},
        {"RefusedIdsAreEqual",
         withProfiles(R"({"id": "{00000000-0000-0000-0000-000000000000}", "name": "Z", "source": "json",
                          "profile_options": {}, "data": {"type": "sso", "server": "gw.corp.example"}},
                         {"id": 12, "name": "N", "source": "json", "profile_options": {},
                          "data": {"type": "sso", "server": "gw.corp.example"}})"),
         {"\"id\" is not a guid", "\"id\" is not a string", "duplicate \"id\" found in profile: N"}},
        {"ProfileFieldTypes",
         withProfiles(R"({"id": "not-a-guid", "name": 1, "source": 2, "profile_options": [], "data": "x"})"),
         {"\"id\" is not a guid", "\"source\" is not a string", "\"name\" is not a string",
          "\"profile_options\" is not a JSON object", "\"data\" is not a JSON object"}},
        {"ProfileUnexpectedKeyHidesMissingOnes",
         withProfiles(R"({"name": "P", "extra": 1})"),
         {"Unexpected key: extra"}},
        {"OptionsProblems",
         withProfiles(passwordProfile(R"({"type": "password", "server": "gw.corp.example", "login": "a"})",
                                      R"({"autoselect": "y", "read_only": true})") +
                      "," +
                      passwordProfile(R"({"type": "password", "server": "gw.corp.example", "login": "a"})",
                                      R"({"autoselect": true, "x": 1})")),
         {"\"autoselect\" is not a bool", "Unexpected key: x", "duplicate \"id\" found in profile: P"}},
        {"DataWithoutType", withProfiles(passwordProfile(R"({"server": "gw.corp.example"})")), {"\"type\" not found"}},
        {"DataTypeNotAString",
         withProfiles(passwordProfile(R"({"type": 3, "server": "gw.corp.example"})")),
         {"\"type\" is not a string"}},
        {"TypeTextIsCaseSensitive",
         withProfiles(passwordProfile(R"({"type": "Password", "server": "gw.corp.example", "login": "a"})")),
         {"Unknown profile type: \"Password\""}},
        {"TerminalTypeIsNoProfileType",
         withProfiles(passwordProfile(R"({"type": "terminal", "server": "gw.corp.example"})")),
         {"Unknown profile type: \"terminal\""}},
        {"UpperCaseServerIsRefused",
         withProfiles(passwordProfile(R"({"type": "password", "server": "GW.corp.example", "login": "a"})")),
         {"\"GW.corp.example\" is not a valid FQDN or IP address"}},
        {"PasswordDataWithoutServer",
         withProfiles(passwordProfile(R"({"type": "password", "login": "alice"})")),
         {"\"server\" is not a string", "Expected key \"server\" is missing",
          "It is not possible to use \"password type\" profile without server set. Profile name is \"P\""}},
        {"PasswordDataExtraKey",
         withProfiles(passwordProfile(R"({"type": "password", "server": "gw.corp.example", "login": "a", "x": 0})")),
         {"Unexpected key: x"}},
        {"PasswordLoginNotAString",
         withProfiles(passwordProfile(R"({"type": "password", "server": "gw.corp.example", "login": null})")),
         {"\"login\" is not a string"}},
        {"PasswordAutoconnectAndEmptyServer",
         withProfiles(passwordProfile(R"({"type": "password", "server": "", "login": "a"})",
                                      R"({"autoselect": true, "autoconnect": true})")),
         {"\"\" is not a valid FQDN or IP address",
          "It is not possible to use autoconnect for \"password type\" profile. Profile name is \"P\"",
          "It is not possible to use \"password type\" profile without server set. Profile name is \"P\""}},
        {"DeviceSwitchNotABool",
         withProfiles(passwordProfile(R"({"type": "device", "server": "gw.corp.example", "enable_device_vpn": "on"})")),
         {"\"enable_device_vpn\" is not a bool"}},
        {"DeviceSwitchMissing",
         withProfiles(passwordProfile(R"({"type": "device", "server": "gw.corp.example"})")),
         {"Expected key \"enable_device_vpn\" is missing"}},
        {"SsoDataRunsBothKeyTests",
         withProfiles(passwordProfile(R"({"type": "sso", "login": "x"})")),
         {"\"server\" is not a string", "Unexpected key: login", "Expected key \"server\" is missing"}},
        {"SingleProfile", withProfiles(ssoA), {}},
        {"LegacyCertDataIsMigratedAwayFromEveryProfile",
         withProfiles(R"({"name": "One", "source": "json", "profile_options": {},
                          "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "one.pem"}},
                         {"name": "Two", "source": "json", "profile_options": {},
                          "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "two.pem"}})"),
         {}},
        {"PasswordProfileWithTrailingDotServer",
         withProfiles(passwordProfile(R"({"type": "password", "server": "gw.corp.example.", "login": ""})")),
         {}},
        {"AcceptedMixedDocument",
         R"({"gui_client_options": {"deny_save_profile_password": true, "deny_create_profiles": false}, "profiles": [
              {"id": "{44444444-4444-4444-4444-444444444444}", "name": "Office", "source": "JSON",
               "profile_options": {"autoselect": true, "read_only": true},
               "data": {"type": "password", "server": "vpn.corp.example", "login": "Env::USERNAME"}},
              {"name": "Kerberos", "source": "User", "profile_options": {"autoselect": true, "autoconnect": true},
               "data": {"type": "sso", "server": "fe80::1"}},
              {"id": "55555555-5555-5555-5555-555555555555", "name": "Device", "source": "other",
               "profile_options": {}, "data": {"type": "device", "server": "192.0.2.7", "enable_device_vpn": true}}]})",
         {}},
    };
    return all;
}

// Parameterised on Case, so each row becomes one named instance of each TEST_P below.
class ConfigCases : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigCases, ValidatingRecordsExactlyTheseErrors) {
    // The second constructor argument chooses the mode: true validates, false parses tolerantly.
    const Config config(QByteArray::fromStdString(GetParam().json), true);
    // Comparing whole vectors checks both the texts and their order.
    EXPECT_EQ(errorsOf(config), GetParam().validating);
}

TEST_P(ConfigCases, TolerantRecordsNothing) {
    const Config config(QByteArray::fromStdString(GetParam().json), false);
    // In tolerant mode no row records anything, including rows whose structure is wrong.
    EXPECT_TRUE(config.errors().empty());
}

// Names each instance after Case::name instead of its index, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(All, ConfigCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whatever an accepted document held, its stored form parses again without errors and stores the same. The
// default form stores as {}, which holds no settings to keep.
TEST(Config, AcceptedDocumentsRoundTrip) {
    int checked = 0;
    for (const Case& c : cases()) {
        const Config first(QByteArray::fromStdString(c.json), true);
        if (!first.errors().empty() || first.isDefaultConfig()) {
            continue;
        }
        ++checked;
        // The stored bytes, parsed again with validation, must give no errors, the same stored
        // object, the same terminal form and the same number of profiles.
        const Config second(stored(first), true);
        EXPECT_EQ(errorsOf(second), Errors{}) << c.name;
        EXPECT_EQ(first.toJson(Option::AsStored), second.toJson(Option::AsStored)) << c.name;
        EXPECT_EQ(first.isTerminalConfig(), second.isTerminalConfig()) << c.name;
        EXPECT_EQ(first.profiles().size(), second.profiles().size()) << c.name;
    }
    // Five rows are accepted and not in the default form: TerminalIgnoresOtherKeys, SingleProfile,
    // LegacyCertDataIsMigratedAwayFromEveryProfile, PasswordProfileWithTrailingDotServer and
    // AcceptedMixedDocument. Adding an accepted row means raising this count.
    EXPECT_EQ(checked, 5);
}

TEST(Config, NotJsonGivesOneErrorAndAnEmptyConfiguration) {
    for (const bool validating : {true, false}) {
        // The text stops inside the array, so it is not valid JSON.
        const Config config(R"({"profiles": [)", validating);
        if (validating) {
            ASSERT_EQ(config.errors().size(), 1u);
            // rfind with position 0 can only match at the start, so this checks that the error
            // begins with the prefix while allowing any parser text after it.
            EXPECT_EQ(config.errors().front().rfind("Error parsing JSON: ", 0), 0u) << config.errors().front();
        } else {
            EXPECT_TRUE(config.errors().empty());
        }
        // In both modes, a parse failure leaves every form unset and serialises to an empty
        // object.
        EXPECT_FALSE(config.isTerminalConfig());
        EXPECT_FALSE(config.isDefaultConfig());
        EXPECT_FALSE(config.guiClientConfig());
        EXPECT_TRUE(config.profiles().empty());
        EXPECT_EQ(config.toJson(Option::AsStored), QJsonObject{});
    }
}

TEST(Config, FormsAndTheirSerialisation) {
    const Config defaults(R"({"default_config": true})", true);
    EXPECT_TRUE(defaults.isDefaultConfig());
    EXPECT_EQ(defaults.toJson(Option::AsStored), QJsonObject{});

    // With terminal_data present, profiles is ignored. The type text "x" still yields the Terminal
    // type.
    const Config terminal(R"({"terminal_data": {"type": "x", "server": "ts.corp.example"}, "profiles": [1]})", true);
    ASSERT_TRUE(terminal.isTerminalConfig());
    EXPECT_EQ(terminal.terminalConfig()->server(), "ts.corp.example");
    EXPECT_EQ(terminal.terminalConfig()->type(), CustomConfig::ProfileData::ProfileType::Terminal);
    EXPECT_TRUE(terminal.profiles().empty());
    // The stored form writes only server and type, with type as "terminal". QJsonObject keeps its
    // keys sorted, so the compact string is exact.
    EXPECT_EQ(QJsonDocument(terminal.toJson(Option::AsStored)).toJson(QJsonDocument::Compact),
              R"({"terminal_data":{"server":"ts.corp.example","type":"terminal"}})");
}

TEST(Config, AcceptedDocumentIsReadAsWritten) {
    // Relies on the accepted mixed document being the last row of cases().
    const auto& accepted = cases().back();
    // Captures the ProfileConfig logger to see the warning about the generated id.
    LogCapture capture("ProfileConfig");
    const Config config(QByteArray::fromStdString(accepted.json), true);
    ASSERT_EQ(errorsOf(config), Errors{});
    ASSERT_TRUE(config.guiClientConfig());
    EXPECT_TRUE(config.guiClientConfig()->isDenySaveProfilePassword());
    EXPECT_FALSE(config.guiClientConfig()->isDenyCreateProfiles());

    ASSERT_EQ(config.profiles().size(), 3u);
    // profiles() keeps document order: Office, Kerberos, Device.
    auto it = config.profiles().begin();
    const auto& office = *it++;
    const auto& kerberos = *it++;
    const auto& device = *it;
    EXPECT_EQ(office.id(), "{44444444-4444-4444-4444-444444444444}");
    EXPECT_TRUE(office.isReadOnly());
    EXPECT_TRUE(office.isAutoSelect());
    EXPECT_FALSE(office.isAutoConnect());
    ASSERT_NE(office.data(), nullptr);
    EXPECT_EQ(office.data()->type(), CustomConfig::ProfileData::ProfileType::Password);
    // login() returns the text as written; Env::USERNAME is not replaced when reading.
    EXPECT_EQ(static_cast<const CustomConfig::ProfilePasswordData*>(office.data())->login(), "Env::USERNAME");

    // A missing id is generated in braced lower-case form, with a warning and no error.
    const std::string generated(kerberos.id());
    // 38 characters: the 36-character uuid text plus two braces.
    ASSERT_EQ(generated.size(), 38u);
    EXPECT_EQ(generated.front(), '{');
    EXPECT_EQ(QString::fromStdString(generated).toLower().toStdString(), generated);
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Generated uuid for profile config: " + generated));
    EXPECT_EQ(kerberos.data()->server(), "fe80::1");

    // An id given without braces reads back in braced form.
    EXPECT_EQ(device.id(), "{55555555-5555-5555-5555-555555555555}");
    EXPECT_TRUE(static_cast<const CustomConfig::ProfileDeviceVPNData*>(device.data())->isEnabled());

    // The stored array turns "JSON" and "User" into "json" and "user", and writes an empty source
    // for the unknown "other".
    const QJsonArray profiles = config.getProfilesJson(Option::AsStored);
    EXPECT_EQ(profiles[0].toObject()["source"], "json");
    EXPECT_EQ(profiles[1].toObject()["source"], "user");
    EXPECT_EQ(profiles[2].toObject()["source"], "");
    EXPECT_EQ(profiles[0].toObject()["data"].toObject()["login"], "Env::USERNAME");
    // The device data is written back with exactly its three members.
    EXPECT_EQ(profiles[2].toObject()["data"].toObject(),
              (QJsonObject{{"type", "device"}, {"server", "192.0.2.7"}, {"enable_device_vpn", true}}));
    // profile_options are written in full, so the unset autoconnect appears as false.
    EXPECT_EQ(profiles[0].toObject()["profile_options"].toObject(),
              (QJsonObject{{"autoselect", true}, {"autoconnect", false}, {"read_only", true}}));
}

TEST(Config, TolerantParsingTakesEveryFieldOfTheRightType) {
    // Tolerant parsing ignores unexpected keys at every level and accepts an upper-case server and
    // a missing id. autoconnect is taken even though autoselect is not set.
    const Config config(R"({"gui_client_options": {"deny_create_profiles": true, "extra": 1}, "other": 2,
        "profiles": [{"name": "T", "source": "user", "extra": 0, "profile_options": {"autoconnect": true, "x": 1},
                      "data": {"type": "password", "server": "GW", "login": "bob", "more": 1}}]})",
                        false);
    EXPECT_TRUE(config.errors().empty());
    ASSERT_TRUE(config.guiClientConfig());
    EXPECT_TRUE(config.guiClientConfig()->isDenyCreateProfiles());
    ASSERT_EQ(config.profiles().size(), 1u);
    const auto& profile = config.profiles().front();
    EXPECT_TRUE(profile.isAutoConnect());
    EXPECT_EQ(profile.data()->server(), "GW");
    EXPECT_EQ(static_cast<const CustomConfig::ProfilePasswordData*>(profile.data())->login(), "bob");
}

TEST(Config, WarningsAreLoggedInBothModesKeyTestsOnlyWhenValidating) {
    for (const bool validating : {true, false}) {
        // Two loggers are captured apart: JsonConfig receives the key-test texts and Config the
        // parsing warnings.
        LogCapture config("Config");
        LogCapture keys("JsonConfig");
        const Config parsed(R"({"profiles": [], "extra": 1})", validating);
        const Errors expectedKeys = validating ? Errors{"Unexpected key: extra"} : Errors{};
        EXPECT_EQ(keys.texts(), expectedKeys);
        // Tolerant mode goes on to parse and warns about what is wrong.
        const Errors expectedConfig =
            validating ? Errors{}
                       : Errors{"\"gui_client_options\" is not a JSON object", "\"profiles\" array is empty"};
        // When validating, only the unexpected key is logged. Tolerant mode skips key tests and
        // instead warns about the absent gui_client_options and the empty profiles array.
        EXPECT_EQ(config.texts(), expectedConfig);
    }
}

// Records whose options or data were not built answer false and empty, copy and serialise what exists.
TEST(Config, BrokenRecordsAreSafeToUse) {
    // Five records, each broken differently: options that are not an object, an unknown data type,
    // nothing but an unexpected key, data with bad member types, and an array element that is not
    // an object.
    const std::string json = withProfiles(
        R"({"name": "NoOptions", "source": "json", "profile_options": 1,
            "data": {"type": "password", "server": "gw.corp.example", "login": "a"}},
           {"name": "NoData", "source": "json", "profile_options": {"autoconnect": true}, "data": {"type": "nope"}},
           {"extra": 1},
           {"name": "BadKeys", "source": "json", "profile_options": {}, "data": {"type": "sso", "server": 1, "x": 2}},
           "not an object")");
    for (const bool validating : {true, false}) {
        const Config config(QByteArray::fromStdString(json), validating);
        // Every array element yields a profile, including the element that is not an object.
        ASSERT_EQ(config.profiles().size(), 5u);
        for (const auto& profile : config.profiles()) {
            // Copy construction and each getter run on every record, including those whose parts
            // were not built. data() is the only member checked for null before use.
            const CustomConfig::ProfileConfig copy(profile);
            EXPECT_EQ(copy.toJson(Option::ResolveEnvironment), profile.toJson(Option::AsStored));
            (void)copy.isAutoSelect();
            (void)copy.isReadOnly();
            if (copy.data() != nullptr) {
                (void)copy.data()->server();
                EXPECT_EQ(copy.data()->copy()->toJson(Option::AsStored), copy.data()->toJson(Option::AsStored));
            }
        }
        auto it = config.profiles().begin();
        // NoOptions: autoconnect reads false, and its JSON leaves profile_options out.
        EXPECT_FALSE(it->isAutoConnect());
        EXPECT_FALSE(it->toJson(Option::AsStored).contains("profile_options"));
        ++it;
        // NoData: the unknown type leaves data null, and its JSON leaves data out.
        EXPECT_EQ(it->data(), nullptr);
        EXPECT_FALSE(it->toJson(Option::AsStored).contains("data"));
        ++it;
        // Refused by its key tests when validating; tolerant parsing generates an id for it.
        EXPECT_EQ(it->id().empty(), validating);
        // The third record has no data in either mode.
        EXPECT_EQ(it->data(), nullptr);
        const QJsonObject whole = config.toJson(Option::AsStored);
        // The whole document still lists all five records.
        EXPECT_EQ(whole["profiles"].toArray().size(), 5);
    }
}

TEST(Config, LegacyCertDataOfProfilesIsRemovedAndTheDevicePathWins) {
    LogCapture capture("Config");
    // Three profiles carry cert_data, and only the middle one sets enable_device_vpn at profile
    // level. Its path is reported, even though the first profile comes earlier.
    const Config config(withProfiles(R"(
        {"id": "{66666666-6666-6666-6666-666666666666}", "name": "First", "source": "json", "profile_options": {},
         "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "C:\\first.pem"}},
        {"id": "{77777777-7777-7777-7777-777777777777}", "name": "Device", "source": "json", "profile_options": {},
         "enable_device_vpn": true,
         "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "C:\\device.pem"}},
        {"id": "{88888888-8888-8888-8888-888888888888}", "name": "Later", "source": "json", "profile_options": {},
         "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "C:\\later.pem"}})")
                            .c_str(),
                        true);
    ASSERT_TRUE(config.legacyCertPath());
    EXPECT_EQ(*config.legacyCertPath(), "C:\\device.pem");
    // The profile-level switch of older documents is taken out of the profile; no profile keeps "cert_data".
    EXPECT_EQ(errorsOf(config), Errors{});
    // The migration is logged at info level, and validation still records no errors.
    EXPECT_TRUE(capture.contains(spdlog::level::info,
                                 "Config migrated from legacy format (removed obsolete \"cert_data\" key)"));
}

TEST(Config, LegacyCertDataTolerantFirstAndDeviceProfile) {
    // Tolerant mode and no ids: the device profile's path still wins over the first one, and no
    // stored profile keeps cert_data.
    const Config config(withProfiles(R"(
        {"name": "First", "source": "json", "profile_options": {},
         "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "first.pem"}},
        {"name": "Device", "source": "json", "profile_options": {}, "enable_device_vpn": true,
         "data": {"type": "sso", "server": "gw.corp.example", "cert_data": "device.pem"}})")
                            .c_str(),
                        false);
    ASSERT_TRUE(config.legacyCertPath());
    EXPECT_EQ(*config.legacyCertPath(), "device.pem");
    for (const auto& profile : config.getProfilesJson(Option::AsStored)) {
        EXPECT_FALSE(profile.toObject()["data"].toObject().contains("cert_data"));
    }
}

TEST(Config, LegacyCertDataPathChoice) {
    struct Row {
        const char* json;
        std::optional<std::string> path;
    };
    // A terminal cert_data is reported even when empty or not a string, the latter as an empty
    // path, and it wins over profiles. Among profiles, the first non-empty path is taken unless a
    // device profile exists, whose path wins even when empty. All-empty paths, or profiles that
    // are not an array, give no path.
    const std::vector<Row> rows{
        {R"({"terminal_data": {"type": "terminal", "server": "ts.corp.example", "cert_data": ""}})", ""},
        {R"({"terminal_data": {"type": "terminal", "server": "ts.corp.example", "cert_data": 5}})", ""},
        {R"({"terminal_data": {"type": "terminal", "server": "ts.corp.example", "cert_data": "t.pem"},
             "profiles": [{"data": {"cert_data": "p.pem"}}]})",
         "t.pem"},
        {R"({"gui_client_options": {}, "profiles": [{"data": {"cert_data": ""}}, {"data": {"cert_data": ""}}]})",
         std::nullopt},
        {R"({"gui_client_options": {}, "profiles": [{"data": {"cert_data": ""}}, {"data": {"cert_data": "b.pem"}}]})",
         "b.pem"},
        {R"({"gui_client_options": {}, "profiles": [{"data": {"cert_data": "a.pem"}}, {"data": {"cert_data": "b"}}]})",
         "a.pem"},
        {R"({"gui_client_options": {}, "profiles": [{"data": {"cert_data": "a.pem"}},
             {"enable_device_vpn": true, "data": {"cert_data": ""}}, {"data": {"cert_data": "c"}}]})",
         ""},
        {R"({"gui_client_options": {}, "profiles": {"data": {"cert_data": "a.pem"}}})", std::nullopt},
    };
    for (const Row& row : rows) {
        LogCapture capture("Config");
        const Config config(row.json, false);
        EXPECT_EQ(config.legacyCertPath(), row.path) << row.json;
        // The migration message is logged exactly when a path is reported, and no stored output
        // contains cert_data.
        EXPECT_EQ(capture.contains(spdlog::level::info,
                                   "Config migrated from legacy format (removed obsolete \"cert_data\" key)"),
                  row.path.has_value())
            << row.json;
        const QByteArray written = stored(config);
        EXPECT_FALSE(written.contains("cert_data")) << row.json;
    }
}

} // namespace
