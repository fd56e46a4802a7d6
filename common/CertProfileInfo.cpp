/*
 * Keeps the device VPN's enabled flag, host and certificate path, and moves them between the
 * settings group "device" and JSON objects. load and save each open a fresh settings object
 * through openDeviceSettings, with fallbacks turned off. toJson leaves the certificate path out,
 * and fromJson overwrites only the keys that are present. Validity depends on the host alone.
 */
#include "CertProfileInfo.h"

#include "JsonText.h"
#include "StringHelper.h"
#include "UserProfilesLogger.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QSettings>

namespace {

const QString groupName = QStringLiteral("device");
const QString enabledKey = QStringLiteral("enabled");
const QString hostKey = QStringLiteral("host");
const QString certificateKey = QStringLiteral("localCertificate");

// Only the service account's own values count.
std::unique_ptr<QSettings> openDeviceSettings() {
    auto settings = platform::openSettings(QSettings::UserScope, QCoreApplication::organizationName(),
                                           QCoreApplication::applicationName());
    // With fallbacks off, a value missing from this scope reads as absent instead of being taken
    // from a broader store.
    settings->setFallbacksEnabled(false);
    settings->beginGroup(groupName);
    return settings;
}

} // namespace

CertProfileInfo::CertProfileInfo() : ProfileInfoBase("", "", false) {}

void CertProfileInfo::load() {
    const auto settings = openDeviceSettings();
    m_enabled = settings->value(enabledKey, false).toBool();
    // An absent host reads as an empty QString, and so as an empty std::string.
    m_host = StringHelper::fromQString(settings->value(hostKey).toString());
    m_certPath = StringHelper::fromQString(settings->value(certificateKey).toString());
}

void CertProfileInfo::save() {
    const auto settings = openDeviceSettings();
    settings->setValue(enabledKey, m_enabled);
    settings->setValue(hostKey, jsonText::fromLocal(m_host));
    settings->setValue(certificateKey, jsonText::fromLocal(m_certPath));
    // The group is closed before sync, and status is read after sync so that a failed write is
    // seen.
    settings->endGroup();
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        userProfilesLogger().error("Can't save device VPN settings: {}", static_cast<int>(settings->status()));
    }
}

QJsonObject CertProfileInfo::toJson() const {
    return QJsonObject{{enabledKey, m_enabled}, {hostKey, jsonText::fromLocal(m_host)}};
}

void CertProfileInfo::fromJson(const QJsonObject& json) {
    // Absent keys keep their current values: {"host": "vpn"} changes only the host and leaves the
    // enabled flag and the path as they were.
    if (json.contains(certificateKey)) {
        m_certPath = jsonText::member(json, certificateKey);
    }
    if (json.contains(enabledKey)) {
        // A present value that is not a boolean reads as false.
        m_enabled = json.value(enabledKey).toBool(false);
    }
    if (json.contains(hostKey)) {
        m_host = jsonText::member(json, hostKey);
    }
}

bool CertProfileInfo::isValid() const {
    // An entry with a host counts as valid even when it is disabled.
    return !m_host.empty();
}

// Writes nothing into the given object.
void CertProfileInfo::saveProfile(QJsonObject& /*json*/) const {}
