/*
 * Holds the fields that every profile kind shares and writes the common part of a profile's JSON
 * object. setName emits nameChanged so that anything connected sees renames.
 */
#include "ProfileInfoBase.h"

#include "JsonText.h"

ProfileInfoBase::ProfileInfoBase(std::string_view login, std::string_view host, bool autoConnect, QObject* parent)
    : QObject(parent), login(login), host(host), autoConnect(autoConnect) {}

// A record with no data gives an empty host. The record is copied into config, so the profile does
// not depend on the caller's record staying alive.
ProfileInfoBase::ProfileInfoBase(const CustomConfig::ProfileConfig& record)
    : host(record.data() != nullptr ? std::string(record.data()->server()) : std::string()),
      autoConnect(record.isAutoConnect()), config(std::make_unique<CustomConfig::ProfileConfig>(record)),
      m_name(record.name()) {}

ProfileInfoBase::~ProfileInfoBase() = default;

void ProfileInfoBase::setName(std::string_view name) {
    m_name = name;
    Q_EMIT nameChanged(m_name);
}

void ProfileInfoBase::saveBaseProfile(QJsonObject& json, std::string_view type) const {
    json.insert(QStringLiteral("type"), jsonText::fromLocal(type));
    json.insert(QStringLiteral("login"), jsonText::fromLocal(login));
    json.insert(QStringLiteral("host"), jsonText::fromLocal(host));
    json.insert(QStringLiteral("autoConnect"), autoConnect);
}
