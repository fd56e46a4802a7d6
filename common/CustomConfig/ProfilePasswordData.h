#pragma once

#include "ProfileData.h"

namespace CustomConfig {

// A password profile's data: the gateway and the login to offer, which may name an environment variable of the
// connected user ("Env::NAME").
class ProfilePasswordData : public ProfileData {
public:
    ProfilePasswordData(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);

    // The login as stored, never resolved.
    std::string_view login() const { return m_login; }

    // Adds "login"; with ResolveEnvironment an "Env::NAME" login is written as the variable's value.
    QJsonObject toJson(JsonReplacementOption option) const override;
    std::unique_ptr<ProfileData> copy() const override;
    KeySet keys() const override;

private:
    ProfilePasswordData(const ProfilePasswordData&) = default;
    std::string resolvedLogin() const;

    std::string m_login;
};

} // namespace CustomConfig
