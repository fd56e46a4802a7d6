/*
 * Checks that a top-level enable_device_vpn switch on a profile is moved into the profile's data
 * when that data is of type device, and is dropped otherwise. Each case parses a one-profile
 * document and reads the switch back from the stored form. It then parses that stored form again
 * to confirm that the result is accepted without errors.
 */
#include "CustomConfig/Config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <string>

using CustomConfig::Config;
using Option = CustomConfig::JsonConfig::JsonReplacementOption;

namespace {

// Builds a document with a single profile whose id, name, source and options are fixed, then
// appends the caller's members inside that profile object, so each case must supply a data member.
std::string document(const std::string& profileMembers) {
    return R"({"gui_client_options": {}, "profiles": [{"id": "{44444444-4444-4444-4444-444444444444}", "name": "D",
        "source": "json", "profile_options": {"autoselect": false, "autoconnect": false}, )" +
           profileMembers + "}]}";
}

// Takes the data object of the first profile from the AsStored serialization; when the key is
// absent, value() returns an undefined value, which the third case relies on.
QJsonObject storedData(const Config& config) {
    return config.toJson(Option::AsStored).value("profiles").toArray().at(0).toObject().value("data").toObject();
}

} // namespace

TEST(LegacyDeviceVpnSwitch, MovesIntoADeviceProfilesDataOrIsDropped) {
    const struct {
        const char* name;
        std::string members;
        QJsonValue switchInData; // undefined: no such key
    } cases[] = {
        {"BesideDeviceData", R"("enable_device_vpn": true, "data": {"type": "device", "server": "dev.corp.example"})",
         true},
        {"DataAlreadyHasOne",
         R"("enable_device_vpn": false, "data": {"type": "device", "server": "dev.corp.example",
             "enable_device_vpn": true})",
         true},
        {"BesideOtherData", R"("enable_device_vpn": true, "data": {"type": "sso", "server": "gw.corp.example"})",
         QJsonValue(QJsonValue::Undefined)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Config config(QByteArray::fromStdString(document(c.members)), true);
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only when at least one error exists.
        EXPECT_TRUE(config.errors().empty()) << config.errors().front();
        // When both places hold the switch, the value inside data wins: the second case expects
        // true even though the top-level member is false.
        EXPECT_EQ(storedData(config).value("enable_device_vpn"), c.switchInData);
        // The stored form parses again without the legacy key.
        const Config again(QJsonDocument(config.toJson(Option::AsStored)).toJson(), true);
        EXPECT_TRUE(again.errors().empty());
    }
}
