#pragma once

#include <QJsonObject>
#include <QString>
#include <list>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <vector>

namespace CustomConfig {

// A key name as a JSON object key.
inline QString jsonKey(std::string_view key) {
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

// Key names that an object must or may hold. The order is the order in which missing keys are reported.
using KeySet = std::vector<std::string_view>;

// The common base of every configuration object: the validating flag, the list of problems found while parsing,
// and the key tests. In tolerant mode (validating false) nothing is recorded and the key tests always pass.
class JsonConfig {
public:
    // How a login of the form "Env::NAME" is written.
    enum class JsonReplacementOption { AsStored = 0, ResolveEnvironment = 1 };

    explicit JsonConfig(bool validating);
    virtual ~JsonConfig();
    JsonConfig(const JsonConfig&) = default;
    JsonConfig& operator=(const JsonConfig&) = default;

    virtual QJsonObject toJson(JsonReplacementOption option) const = 0;

    bool isValidating() const { return m_validating; }

    // Appends a copy of the text when validating; nothing otherwise.
    void appendError(std::string_view text);

    // Records "Expected key \"{}\" is missing" for each key of the set that the object lacks; false when one was.
    bool containsAllExpectedKeys(const QJsonObject& object, const KeySet& keys);
    // Records "Unexpected key: {}" for each key of the object outside the set; true when there was one.
    bool containsAnyUnexpectedKeys(const QJsonObject& object, const KeySet& keys);

protected:
    // Unexpected keys first; missing keys only when there was none. True when the object's fields may be parsed.
    bool passesKeyTests(const QJsonObject& object, const KeySet& allowed, const KeySet& required);

    // Logs the text at warn level on the caller's logger and records it.
    void reportProblem(spdlog::logger& logger, const std::string& text);

    // Reads an optional bool member into the field; a value of another type is reported as "\"{}\" is not a bool".
    void readOptionalBool(spdlog::logger& logger, const QJsonObject& object, std::string_view key, bool& field);

    // Moves this object's problems to the end of the containing object's list.
    void moveErrorsTo(std::list<std::string>& target);

    bool m_validating;
    std::list<std::string> m_errors;
};

} // namespace CustomConfig
