#pragma once

#include "ProfileData.h"

namespace CustomConfig {

// A device profile's data: the gateway and the device-VPN switch.
class ProfileDeviceVPNData : public ProfileData {
public:
    ProfileDeviceVPNData(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);

    bool isEnabled() const { return m_enabled; }

    // Adds "enable_device_vpn".
    QJsonObject toJson(JsonReplacementOption option) const override;
    std::unique_ptr<ProfileData> copy() const override;
    KeySet keys() const override;

private:
    ProfileDeviceVPNData(const ProfileDeviceVPNData&) = default;

    bool m_enabled = false;
};

} // namespace CustomConfig
