/*
 * Password profile data: an exact key test gates reading "login", and toJson can replace an
 * environment-variable login with its value in the connected user's session.
 */
#include "ProfilePasswordData.h"

#include "Logger.h"
#include "OsSpecific.h"
#include "StringHelper.h"
#include "Windows/RegistryHelper.h"

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

namespace {
constexpr std::string_view environmentPrefix = "Env::";
} // namespace

ProfilePasswordData::ProfilePasswordData(const QJsonObject& object, std::list<std::string>& parentErrors,
                                         bool validating)
    : ProfileData(ProfileType::Password, object, validating) {
    // Exact key set {"type", "server", "login"}; a failed test or a non-string login leaves
    // m_login empty.
    if (passesKeyTests(object, keys(), keys())) {
        const QJsonValue login = object.value(QStringLiteral("login"));
        if (login.isString()) {
            m_login = StringHelper::fromQString(login.toString());
        } else {
            reportProblem(*logger, "\"login\" is not a string");
        }
    }
    moveErrorsTo(parentErrors);
}

QJsonObject ProfilePasswordData::toJson(JsonReplacementOption option) const {
    QJsonObject json = ProfileData::toJson(option);
    // Resolved only when asked; otherwise the stored text, including any "Env::" prefix, is
    // written.
    const std::string login = option == JsonReplacementOption::ResolveEnvironment ? resolvedLogin() : m_login;
    json.insert(QStringLiteral("login"), QString::fromLocal8Bit(login));
    return json;
}

std::string ProfilePasswordData::resolvedLogin() const {
    // For example, "user1" has no prefix and is returned as it stands.
    if (m_login.size() < environmentPrefix.size() || !m_login.starts_with(environmentPrefix)) {
        return m_login;
    }
    // The name runs up to a further prefix, if any.
    const std::string_view rest = std::string_view(m_login).substr(environmentPrefix.size());
    // For example, "Env::HOME" gives "HOME", and "Env::HOMEEnv::X" also gives "HOME"; "Env::"
    // alone gives an empty name.
    const std::string name(rest.substr(0, rest.find(environmentPrefix)));
    if (name.empty()) {
        logger->warn("Environment variable incorrect : '{}'.", StringHelper::bounded(m_login));
        return {};
    }
    std::string value;
    try {
        // The variable is read in the session recorded in the store, not the caller's own
        // environment.
        const long long sessionId = RegistryHelper::instance()->getUserSessionIdFromStore();
        value = os_specific::getUserEnviroment(static_cast<unsigned long long>(sessionId), name);
    } catch (const std::exception& e) {
        logger->warn("Can't get value of enviroment variable. Error: {}", e.what());
    }
    // An empty result is warned about whether the lookup threw or the variable was missing or
    // empty.
    if (value.empty()) {
        logger->warn("The value of variable {} not found in the environment)", StringHelper::bounded(name));
    }
    return value;
}

std::unique_ptr<ProfileData> ProfilePasswordData::copy() const {
    return std::unique_ptr<ProfileData>(new ProfilePasswordData(*this));
}

KeySet ProfilePasswordData::keys() const {
    return {"type", "server", "login"};
}

} // namespace CustomConfig
