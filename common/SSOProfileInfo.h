#pragma once

#include "ProfileInfoBase.h"

// A single-sign-on profile: the user's Kerberos logon in a Windows domain.
class SSOProfileInfo : public ProfileInfoBase {
public:
    // Named "login@domain".
    SSOProfileInfo(std::string_view login, std::string_view host, bool autoConnect, std::string_view domain);
    // An administrator profile for the active domain logon; keeps the record's name.
    SSOProfileInfo(const CustomConfig::ProfileConfig& record, std::string_view login, std::string_view domain);

    // Exact, case-sensitive.
    bool isEqual(std::string_view otherLogin, std::string_view domain) const;
    void importSettings(std::string_view newHost, bool newAutoConnect);

    // Domain and host are both known.
    bool isValid() const override;
    void saveProfile(QJsonObject& json) const override;

    std::string dcDomain;
};
