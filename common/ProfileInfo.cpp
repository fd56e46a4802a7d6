#include "ProfileInfo.h"

#include "CustomConfig/ProfilePasswordData.h"
#include "JsonText.h"
#include "UserProfiles.h"

#include <fmt/format.h>

ProfileInfo::ProfileInfo(std::string_view login, std::string_view host, bool autoConnect, std::string_view password,
                         bool keepPassword, bool encrypted)
    : ProfileInfoBase(login, host, autoConnect), password(encrypted ? decrypt(password) : std::string(password)),
      keepPassword(keepPassword) {
    setName(login.empty() && host.empty() ? std::string() : fmt::format("{}/{}", login, host));
}

ProfileInfo::ProfileInfo(std::string_view host) : ProfileInfo("", host, false, "", false, false) {}

ProfileInfo::ProfileInfo(const CustomConfig::ProfileConfig& record, const JsonProfilesCredentials& credentials)
    : ProfileInfoBase(record) {
    const auto entry = credentials.find(std::string(record.id()));
    if (entry != credentials.end() && !record.isReadOnly()) {
        login = entry->second.login;
        password = decrypt(entry->second.password);
        keepPassword = entry->second.keepPassword;
    }
}

void ProfileInfo::setLoginFromJsonConfig(const CustomConfig::ProfileConfig& record,
                                         JsonProfilesCredentials& credentials) {
    const auto* data = dynamic_cast<const CustomConfig::ProfilePasswordData*>(record.data());
    if (data == nullptr || data->login().empty()) {
        return;
    }
    login = data->login();
    if (const auto entry = credentials.find(std::string(record.id())); entry != credentials.end()) {
        entry->second.login = login;
    }
}

bool ProfileInfo::isValid() const {
    return !login.empty() && !password.empty();
}

std::string ProfileInfo::keptPassword() const {
    return keepPassword ? encrypt(password) : std::string();
}

void ProfileInfo::saveProfile(QJsonObject& json) const {
    if (!config) {
        saveBaseProfile(json, "password");
        json.insert(QStringLiteral("password"), jsonText::fromLocal(keptPassword()));
        json.insert(QStringLiteral("keepPassword"), keepPassword);
        json.insert(QStringLiteral("name"), jsonText::fromLocal(name()));
        return;
    }
    // An administrator profile keeps only what the user typed, and only when the user may change it.
    if (config->id().empty() || config->isReadOnly()) {
        return;
    }
    json.insert(QStringLiteral("type"), QStringLiteral("jsonProfilePassword"));
    json.insert(QStringLiteral("login"), jsonText::fromLocal(login));
    json.insert(QStringLiteral("password"), jsonText::fromLocal(keptPassword()));
    json.insert(QStringLiteral("keepPassword"), keepPassword);
    json.insert(QStringLiteral("id"), jsonText::fromLocal(config->id()));
}
