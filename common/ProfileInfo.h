#pragma once

#include "JsonProfileCredentials.h"
#include "ProfileInfoBase.h"

// A password profile. The password is held in plain form in memory only; the file holds its saved form.
class ProfileInfo : public ProfileInfoBase {
public:
    // With encrypted set the password is the saved form and is decrypted. Named "login/host" unless both are empty.
    ProfileInfo(std::string_view login, std::string_view host, bool autoConnect, std::string_view password,
                bool keepPassword, bool encrypted);
    // A new, empty profile for the host.
    explicit ProfileInfo(std::string_view host);
    // An administrator profile with the credentials the user saved for it, unless it is read-only.
    ProfileInfo(const CustomConfig::ProfileConfig& record, const JsonProfilesCredentials& credentials);

    // A login that the administrator fixes wins over the saved one, also in the store's map.
    void setLoginFromJsonConfig(const CustomConfig::ProfileConfig& record, JsonProfilesCredentials& credentials);

    // Login and password are both known.
    bool isValid() const override;
    void saveProfile(QJsonObject& json) const override;

    std::string password;
    bool keepPassword = false;

private:
    // The saved form when the password is kept, else the empty text.
    std::string keptPassword() const;
};
