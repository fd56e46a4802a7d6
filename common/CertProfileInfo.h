#pragma once

#include "ProfileInfoBase.h"

// The device VPN's settings: the group "device" of the service's own settings.
class CertProfileInfo : public ProfileInfoBase {
public:
    CertProfileInfo();

    // Reads "enabled", "host" and "localCertificate"; absent values read as false and empty.
    void load();
    // Writes them back; logs an error when they did not reach the store.
    void save();

    // {"enabled", "host"}.
    QJsonObject toJson() const;
    // Takes each of "localCertificate", "enabled" and "host" that the object holds.
    void fromJson(const QJsonObject& json);

    const std::string& certPath() const { return m_certPath; }
    const std::string& getHost() const { return m_host; }
    bool isEnabled() const { return m_enabled; }

    bool isValid() const override;
    void saveProfile(QJsonObject& json) const override;

private:
    std::string m_certPath;
    std::string m_host;
    bool m_enabled = false;
};
