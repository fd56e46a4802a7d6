#pragma once

#include "StateDirFixture.h"

#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// A user for the client's profile store: an empty home folder, empty client settings, and a Kerberos
// environment without a realm (so no domain logon) unless a test asks for one.
class ProfileStoreFixture : public StateDirFixture {
protected:
    static constexpr const char* version = "22.0.1327.0";

    void SetUp() override;
    void TearDown() override;

    void setEnvironment(const char* name, const std::optional<std::string>& value);

    // The client settings as the registry holds them.
    static std::unique_ptr<QSettings> clientSettings();
    // Known key material, installed as the client's "userPayload" (a start that is not the first).
    static void seedKeyMaterial();

    std::filesystem::path home() const { return m_home.path().toStdString(); }
    std::filesystem::path profilesFile(const std::string& forVersion = version) const;
    void writeProfilesFile(const std::string& forVersion, const QByteArray& text) const;
    QJsonObject readProfilesFile(const std::string& forVersion = version) const;

    // A Kerberos logon of login@realm: the realm with a KDC in the configuration and a credential cache whose
    // principal is the user.
    void domainLogon(const std::string& login, const std::string& realm);

private:
    QTemporaryDir m_home;
    std::vector<std::pair<std::string, std::optional<QByteArray>>> m_saved;
};

} // namespace tavro::test
