/*
 * Common part of every profile's data object. The base constructor reads and checks "server"
 * before a subclass runs its key tests, so a server problem is recorded first. The base also maps
 * type codes to their text and writes type and server to JSON. The SSO subclass adds only the
 * exact key test and then moves all problems to its parent list.
 */
#include "ProfileData.h"

#include "Logger.h"
#include "StringHelper.h"

#include <array>
#include <utility>

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

namespace {
// These texts are also what ProfileConfig::parseData compares "type" against, so changing one
// changes which documents are accepted.
constexpr std::array<std::pair<ProfileData::ProfileType, std::string_view>, 5> typeNames{{
    {ProfileData::ProfileType::Undefined, "undefined"},
    {ProfileData::ProfileType::Password, "password"},
    {ProfileData::ProfileType::SSO, "sso"},
    {ProfileData::ProfileType::Device, "device"},
    {ProfileData::ProfileType::Terminal, "terminal"},
}};
} // namespace

// Linear search of the table: Device gives "device", and a value cast outside the five entries
// gives "Unknown".
std::string_view profileTypeToString(ProfileData::ProfileType type) {
    for (const auto& [value, name] : typeNames) {
        if (value == type) {
            return name;
        }
    }
    return "Unknown";
}

ProfileData::ProfileData(ProfileType type, const QJsonObject& object, bool validating)
    : JsonConfig(validating), m_type(type) {
    // A missing "server" is an undefined value, not a string, so one problem covers both absent
    // and wrongly typed values.
    const QJsonValue server = object.value(QStringLiteral("server"));
    if (!server.isString()) {
        reportProblem(*logger, "\"server\" is not a string");
        return;
    }
    // Kept even when refused, so that the administrator sees what was given.
    m_server = StringHelper::fromQString(server.toString());
    // The server passes if it is either a valid host name or a valid IP address.
    if (!StringHelper::isValidFQDN(m_server) && !StringHelper::isValidIP(m_server)) {
        reportProblem(*logger, fmt::format("\"{}\" is not a valid FQDN or IP address", m_server));
    }
}

ProfileData::~ProfileData() = default;

// The option is ignored: neither field has anything to resolve.
QJsonObject ProfileData::toJson(JsonReplacementOption /*option*/) const {
    const std::string_view typeText = profileTypeToString(m_type);
    return QJsonObject{{QStringLiteral("type"), jsonKey(typeText)},
                       {QStringLiteral("server"), QString::fromLocal8Bit(m_server)}};
}

KeySet ProfileData::keys() const {
    return {"type", "server"};
}

// keys() is not overridden here, so both tests use {"type", "server"}, making that the exact key
// set.
ProfileSSOData::ProfileSSOData(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating)
    : ProfileData(ProfileType::SSO, object, validating) {
    // Both tests run unconditionally: there is nothing further to parse.
    containsAnyUnexpectedKeys(object, keys());
    containsAllExpectedKeys(object, keys());
    moveErrorsTo(parentErrors);
}

// The copy constructor is private, so std::make_unique cannot reach it, and the member calls new
// directly.
std::unique_ptr<ProfileData> ProfileSSOData::copy() const {
    return std::unique_ptr<ProfileData>(new ProfileSSOData(*this));
}

} // namespace CustomConfig
