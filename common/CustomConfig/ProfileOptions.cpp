/*
 * Reads three optional booleans of "profile_options" and writes all three back.
 */
#include "ProfileOptions.h"

#include "Logger.h"

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

namespace {
constexpr std::string_view autoSelectKey = "autoselect";
constexpr std::string_view autoConnectKey = "autoconnect";
constexpr std::string_view readOnlyKey = "read_only";
} // namespace

ProfileOptions::ProfileOptions(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating)
    : JsonConfig(validating) {
    // Only unknown keys are checked, since none of the three is required. One unexpected key skips
    // all three reads, leaving every flag false.
    if (!containsAnyUnexpectedKeys(object, {autoSelectKey, autoConnectKey, readOnlyKey})) {
        readOptionalBool(*logger, object, autoSelectKey, m_autoSelect);
        readOptionalBool(*logger, object, autoConnectKey, m_autoConnect);
        readOptionalBool(*logger, object, readOnlyKey, m_readOnly);
    }
    moveErrorsTo(parentErrors);
}

QJsonObject ProfileOptions::toJson(JsonReplacementOption /*option*/) const {
    // All three keys are written even when the input omitted them.
    return QJsonObject{{jsonKey(autoSelectKey), m_autoSelect},
                       {jsonKey(autoConnectKey), m_autoConnect},
                       {jsonKey(readOnlyKey), m_readOnly}};
}

} // namespace CustomConfig
