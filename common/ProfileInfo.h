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

    // The saved form this user's key material could not decrypt (the empty text when there was none): it is
    // written back unchanged while the user has typed no new password, so that it is never lost.
    const std::string& unreadableSavedPassword() const { return m_unreadableSavedPassword; }

private:
    // The saved form when the password is kept, else the empty text.
    std::string keptPassword() const;
    void takeSavedPassword(std::string_view saved);

    std::string m_unreadableSavedPassword;
};
