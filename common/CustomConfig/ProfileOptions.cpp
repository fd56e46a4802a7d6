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
    if (!containsAnyUnexpectedKeys(object, {autoSelectKey, autoConnectKey, readOnlyKey})) {
        const auto readBool = [&](std::string_view key, bool& field) {
            const QString name = jsonKey(key);
            if (!object.contains(name)) {
                return;
            }
            const QJsonValue value = object.value(name);
            if (value.isBool()) {
                field = value.toBool();
            } else {
                reportProblem(*logger, fmt::format("\"{}\" is not a bool", key));
            }
        };
        readBool(autoSelectKey, m_autoSelect);
        readBool(autoConnectKey, m_autoConnect);
        readBool(readOnlyKey, m_readOnly);
    }
    moveErrorsTo(parentErrors);
}

QJsonObject ProfileOptions::toJson(JsonReplacementOption /*option*/) const {
    return QJsonObject{{jsonKey(autoSelectKey), m_autoSelect},
                       {jsonKey(autoConnectKey), m_autoConnect},
                       {jsonKey(readOnlyKey), m_readOnly}};
}

} // namespace CustomConfig
