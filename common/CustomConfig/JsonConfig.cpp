/*
 * Holds the problem bookkeeping that the configuration classes share: key tests, typed reads and
 * the error list that a child hands to its parent. Each problem goes through reportProblem, which
 * always logs it but records it only when validating. moveErrorsTo passes a child's list on to its
 * container.
 */
#include "JsonConfig.h"

#include "Logger.h"
#include "StringHelper.h"

#include <algorithm>

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

JsonConfig::JsonConfig(bool validating) : m_validating(validating) {}

JsonConfig::~JsonConfig() = default;

void JsonConfig::appendError(std::string_view text) {
    if (m_validating) {
        m_errors.emplace_back(text);
    }
}

bool JsonConfig::containsAllExpectedKeys(const QJsonObject& object, const KeySet& keys) {
    if (!m_validating) {
        return true;
    }
    bool all = true;
    // Every missing key is reported, not only the first.
    for (const std::string_view key : keys) {
        if (!object.contains(jsonKey(key))) {
            reportProblem(*logger, fmt::format("Expected key \"{}\" is missing", key));
            all = false;
        }
    }
    return all;
}

bool JsonConfig::containsAnyUnexpectedKeys(const QJsonObject& object, const KeySet& keys) {
    if (!m_validating) {
        return false;
    }
    bool any = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QByteArray key = it.key().toUtf8();
        const std::string_view name(key.constData(), static_cast<std::size_t>(key.size()));
        // Keys are compared exactly, case included.
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
            reportProblem(*logger, fmt::format("Unexpected key: {}", name));
            any = true;
        }
    }
    return any;
}

bool JsonConfig::passesKeyTests(const QJsonObject& object, const KeySet& allowed, const KeySet& required) {
    // Example: {"x": 1} tested against profiles and gui_client_options reports only "Unexpected
    // key: x"; the missing keys go unreported.
    if (containsAnyUnexpectedKeys(object, allowed)) {
        return false;
    }
    return containsAllExpectedKeys(object, required);
}

void JsonConfig::reportProblem(spdlog::logger& unitLogger, const std::string& text) {
    // The text may carry a client's key or value: the log gets it cut, the client its own text whole.
    unitLogger.warn(StringHelper::bounded(text));
    // The warning is logged in tolerant mode too; only the recording depends on validating.
    appendError(text);
}

void JsonConfig::readOptionalBool(spdlog::logger& unitLogger, const QJsonObject& object, std::string_view key,
                                  bool& field) {
    const QString name = jsonKey(key);
    // An absent key leaves the field at its default, and a value of the wrong type leaves it
    // unchanged as well.
    if (!object.contains(name)) {
        return;
    }
    const QJsonValue value = object.value(name);
    if (value.isBool()) {
        field = value.toBool();
    } else {
        reportProblem(unitLogger, fmt::format("\"{}\" is not a bool", key));
    }
}

void JsonConfig::moveErrorsTo(std::list<std::string>& target) {
    // splice moves the nodes, so this object's list is empty afterwards.
    target.splice(target.end(), m_errors);
}

} // namespace CustomConfig
