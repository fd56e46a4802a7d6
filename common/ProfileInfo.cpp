/*
 * Builds password profiles from the user's own store entries or from administrator records, and
 * writes them back into the profile file. Saved passwords pass through decrypt when read and
 * encrypt when written. A saved form that does not decrypt is held in m_unreadableSavedPassword,
 * and keptPassword writes it back unchanged until a new password is typed. An administrator
 * profile writes only the login and password the user gave for it, keyed by the record's id.
 */
#include "ProfileInfo.h"

#include "CustomConfig/ProfilePasswordData.h"
#include "JsonText.h"
#include "UserProfiles.h"
#include "UserProfilesLogger.h"

#include <fmt/format.h>

ProfileInfo::ProfileInfo(std::string_view login, std::string_view host, bool autoConnect, std::string_view password,
                         bool keepPassword, bool encrypted)
    : ProfileInfoBase(login, host, autoConnect), keepPassword(keepPassword) {
    // Example: login "ann" with host "gw" gives the name "ann/gw", and a host-only profile gets
    // "/gw".
    setName(login.empty() && host.empty() ? std::string() : fmt::format("{}/{}", login, host));
    if (encrypted) {
        takeSavedPassword(password);
    } else {
        this->password = password;
    }
}

ProfileInfo::ProfileInfo(std::string_view host) : ProfileInfo("", host, false, "", false, false) {}

ProfileInfo::ProfileInfo(const CustomConfig::ProfileConfig& record, const JsonProfilesCredentials& credentials)
    : ProfileInfoBase(record) {
    // Credentials are looked up by the record's id. A read-only record ignores them and keeps the
    // base's empty login and password.
    const auto entry = credentials.find(std::string(record.id()));
    if (entry != credentials.end() && !record.isReadOnly()) {
        login = entry->second.login;
        takeSavedPassword(entry->second.password);
        keepPassword = entry->second.keepPassword;
    }
}

void ProfileInfo::takeSavedPassword(std::string_view saved) {
    password = decrypt(saved);
    // An empty decrypt result from a non-empty saved form counts as a failure; an empty saved form
    // just means there was no password.
    if (password.empty() && !saved.empty()) {
        m_unreadableSavedPassword = saved;
        userProfilesLogger().warn("The saved password of profile {} cannot be decrypted with this user's key "
                                  "material; it is kept as it is",
                                  name());
    }
}

void ProfileInfo::setLoginFromJsonConfig(const CustomConfig::ProfileConfig& record,
                                         JsonProfilesCredentials& credentials) {
    const auto* data = dynamic_cast<const CustomConfig::ProfilePasswordData*>(record.data());
    // A record without password data, or with an empty login, leaves the login the user saved.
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
    if (!keepPassword) {
        return {};
    }
    // A kept password that is empty means nothing new was typed, so the undecryptable form is
    // returned exactly as it was read.
    if (password.empty() && !m_unreadableSavedPassword.empty()) {
        return m_unreadableSavedPassword;
    }
    return encrypt(password);
}

void ProfileInfo::saveProfile(QJsonObject& json) const {
    // A profile the user made writes the full "password" entry, which getProfiles reads back with
    // encrypted set.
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
