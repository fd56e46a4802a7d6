/*
 * Reads the two tray-client restriction flags from their JSON object and writes both back.
 */
#include "GuiClientOptions.h"

#include "Logger.h"

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

namespace {
constexpr std::string_view denySaveProfilePasswordKey = "deny_save_profile_password";
constexpr std::string_view denyCreateProfilesKey = "deny_create_profiles";
} // namespace

GuiClientOptions::GuiClientOptions(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating)
    : JsonConfig(validating) {
    // An unexpected key leaves both flags false. In tolerant mode the test always passes, so both
    // are read.
    if (!containsAnyUnexpectedKeys(object, {denySaveProfilePasswordKey, denyCreateProfilesKey})) {
        readOptionalBool(*logger, object, denySaveProfilePasswordKey, m_denySaveProfilePassword);
        readOptionalBool(*logger, object, denyCreateProfilesKey, m_denyCreateProfiles);
    }
    moveErrorsTo(parentErrors);
}

QJsonObject GuiClientOptions::toJson(JsonReplacementOption /*option*/) const {
    // Both keys are always written, an absent one as false; the replacement option plays no part.
    return QJsonObject{{jsonKey(denySaveProfilePasswordKey), m_denySaveProfilePassword},
                       {jsonKey(denyCreateProfilesKey), m_denyCreateProfiles}};
}

} // namespace CustomConfig
