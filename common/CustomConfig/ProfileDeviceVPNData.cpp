/*
 * Device profile data: the base reads the server, then the exact key test gates reading the
 * device-VPN switch.
 */
#include "ProfileDeviceVPNData.h"

#include "Logger.h"

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

ProfileDeviceVPNData::ProfileDeviceVPNData(const QJsonObject& object, std::list<std::string>& parentErrors,
                                           bool validating)
    : ProfileData(ProfileType::Device, object, validating) {
    // The same set as allowed and required means the object must hold exactly "type", "server" and
    // "enable_device_vpn"; on failure the switch stays false.
    if (passesKeyTests(object, keys(), keys())) {
        const QJsonValue enabled = object.value(QStringLiteral("enable_device_vpn"));
        if (enabled.isBool()) {
            m_enabled = enabled.toBool();
        } else {
            reportProblem(*logger, "\"enable_device_vpn\" is not a bool");
        }
    }
    moveErrorsTo(parentErrors);
}

QJsonObject ProfileDeviceVPNData::toJson(JsonReplacementOption option) const {
    QJsonObject json = ProfileData::toJson(option);
    // Always written, as false when it was not read.
    json.insert(QStringLiteral("enable_device_vpn"), m_enabled);
    return json;
}

std::unique_ptr<ProfileData> ProfileDeviceVPNData::copy() const {
    // Uses new because the copy constructor is private and std::make_unique cannot call it.
    return std::unique_ptr<ProfileData>(new ProfileDeviceVPNData(*this));
}

KeySet ProfileDeviceVPNData::keys() const {
    return {"type", "server", "enable_device_vpn"};
}

} // namespace CustomConfig
