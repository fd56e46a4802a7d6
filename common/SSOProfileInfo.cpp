/*
 * A single-sign-on profile is built either from a login, host and domain or from an administrator
 * record, and is written to the profile JSON as type "sso" only when no administrator
 * configuration backs it.
 */
#include "SSOProfileInfo.h"

#include "JsonText.h"

#include <fmt/format.h>

SSOProfileInfo::SSOProfileInfo(std::string_view login, std::string_view host, bool autoConnect, std::string_view domain)
    : ProfileInfoBase(login, host, autoConnect), dcDomain(domain) {
    setName(fmt::format("{}@{}", login, domain));
}

SSOProfileInfo::SSOProfileInfo(const CustomConfig::ProfileConfig& record, std::string_view login,
                               std::string_view domain)
    : ProfileInfoBase(record), dcDomain(domain) {
    // The login comes from the active logon, not from the record; the record's name stays.
    this->login = login;
}

bool SSOProfileInfo::isEqual(std::string_view otherLogin, std::string_view domain) const {
    return login == otherLogin && dcDomain == domain;
}

void SSOProfileInfo::importSettings(std::string_view newHost, bool newAutoConnect) {
    host = newHost;
    autoConnect = newAutoConnect;
}

bool SSOProfileInfo::isValid() const {
    return !dcDomain.empty() && !host.empty();
}

void SSOProfileInfo::saveProfile(QJsonObject& json) const {
    if (config) {
        return; // the administrator's configuration brings it back
    }
    saveBaseProfile(json, "sso");
    json.insert(QStringLiteral("dcDomain"), jsonText::fromLocal(dcDomain));
    json.insert(QStringLiteral("name"), jsonText::fromLocal(name()));
}
