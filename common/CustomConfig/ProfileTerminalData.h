#pragma once

#include "ProfileData.h"

namespace CustomConfig {

// The "terminal_data" object of a terminal-server configuration: the gateway of the terminal server. Its "type"
// value is not read.
class ProfileTerminalData : public ProfileData {
public:
    ProfileTerminalData(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);
    ProfileTerminalData(const ProfileTerminalData&) = default;

    std::unique_ptr<ProfileData> copy() const override;
};

} // namespace CustomConfig
