#pragma once

#include "CustomConfig/GuiClientOptions.h"
#include "CustomConfig/ProfileConfig.h"

#include <QJsonObject>
#include <QWidget>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>

namespace tavro::test {

// The limit of a wait for what this process's event loop surely delivers (a timer, a posted event): far above what a
// slow, loaded machine takes, so that only a fault reaches it.
inline constexpr int eventLimitMs = 60000;

// The administrator's GUI options as the configuration gives them.
inline CustomConfig::GuiClientOptions guiOptions(bool denySavePassword, bool denyCreate) {
    std::list<std::string> errors;
    return CustomConfig::GuiClientOptions(
        QJsonObject{{"deny_save_profile_password", denySavePassword}, {"deny_create_profiles", denyCreate}}, errors,
        false);
}

// An administrator's password profile record.
inline std::unique_ptr<CustomConfig::ProfileConfig> adminRecord(bool readOnly) {
    std::list<std::string> errors;
    return std::make_unique<CustomConfig::ProfileConfig>(
        QJsonObject{{"name", "Head office"},
                    {"source", "json"},
                    {"profile_options", QJsonObject{{"read_only", readOnly}}},
                    {"data", QJsonObject{{"type", "password"}, {"server", "gw.example.test"}}}},
        errors, false);
}

// A named child of the expected type; fails the test when there is none.
template <typename T> T* child(const QObject& owner, const char* name) {
    T* found = owner.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace tavro::test
