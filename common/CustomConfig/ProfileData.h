#pragma once

#include "JsonConfig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace CustomConfig {

// The "data" object of a profile: how the user is authorized and at which gateway. The type code is fixed by the
// class, never taken from the document.
class ProfileData : public JsonConfig {
public:
    enum class ProfileType : uint8_t { Undefined = 0, Password = 1, SSO = 2, Device = 3, Terminal = 4 };

    ~ProfileData() override;

    ProfileType type() const { return m_type; }
    std::string_view server() const { return m_server; }

    // {"type": the type's text, "server": the server}.
    QJsonObject toJson(JsonReplacementOption option) const override;
    virtual std::unique_ptr<ProfileData> copy() const = 0;
    // The keys that the data object of this class must hold, and the only ones it may hold.
    virtual KeySet keys() const;

protected:
    // Reads "server" at once, before any key test of the subclass.
    ProfileData(ProfileType type, const QJsonObject& object, bool validating);
    ProfileData(const ProfileData&) = default;

private:
    ProfileType m_type;
    std::string m_server;
};

// "undefined", "password", "sso", "device", "terminal"; "Unknown" outside the table.
std::string_view profileTypeToString(ProfileData::ProfileType type);

// A single-sign-on profile's data: the gateway alone.
class ProfileSSOData : public ProfileData {
public:
    ProfileSSOData(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);

    std::unique_ptr<ProfileData> copy() const override;

private:
    ProfileSSOData(const ProfileSSOData&) = default;
};

} // namespace CustomConfig
