/*
 * Keeps key-value settings in the user-scope settings store under "<groupName>/JsonConfig". load,
 * store and remove each enter the two nested groups and leave them again, so between calls the
 * settings object stands at its root. The constructor first moves the keys that other top-level
 * groups hold under their own JsonConfig into this group.
 */
#include "ConfigStorage.h"

#include "Exception.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <map>

namespace CustomConfig {

namespace {

const QString jsonConfigGroup = QStringLiteral("JsonConfig");

QString keyName(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

std::unique_ptr<QSettings> openStore() {
    return platform::openSettings(QSettings::UserScope, QCoreApplication::organizationName(),
                                  QCoreApplication::applicationName());
}

} // namespace

ConfigStorage::ConfigStorage(std::string_view groupName) : m_settings(openStore()), m_groupName(groupName) {
    migrateJsonConfig();
}

ConfigStorage::~ConfigStorage() = default;

QVariant ConfigStorage::load(std::string_view key) {
    beginGroups();
    QVariant value = m_settings->value(keyName(key));
    endGroups();
    return value;
}

void ConfigStorage::store(std::string_view key, const QVariant& value) {
    // A settings object reports its first error for ever: after a failed write, start afresh.
    if (m_settings->status() != QSettings::NoError) {
        m_settings = openStore();
    }
    beginGroups();
    m_settings->setValue(keyName(key), value);
    endGroups();
    // sync writes to storage so that the status read next reflects this write; the exception
    // carries the key and the numeric QSettings status.
    m_settings->sync();
    if (const QSettings::Status status = m_settings->status(); status != QSettings::NoError) {
        throw tavro::Exception("Can't save key {}: {}", key, static_cast<int>(status));
    }
}

void ConfigStorage::remove(std::string_view key) {
    beginGroups();
    m_settings->remove(keyName(key));
    endGroups();
    m_settings->sync();
}

// Each caller pairs this with endGroups; without the pairing, later keys would land inside these
// groups.
void ConfigStorage::beginGroups() {
    m_settings->beginGroup(QString::fromStdString(m_groupName));
    m_settings->beginGroup(jsonConfigGroup);
}

void ConfigStorage::endGroups() {
    m_settings->endGroup();
    m_settings->endGroup();
}

void ConfigStorage::migrateJsonConfig() {
    const QString current = QString::fromStdString(m_groupName);
    // Key order; a key met in several groups keeps the value of the group listed last.
    std::map<QString, QString> moved;
    // Only top-level groups other than the current one are searched; a group with no JsonConfig
    // child stays as it was.
    for (const QString& group : m_settings->childGroups()) {
        if (group.toStdString() == m_groupName) {
            continue;
        }
        m_settings->beginGroup(group);
        if (m_settings->childGroups().contains(jsonConfigGroup, Qt::CaseSensitive)) {
            m_settings->beginGroup(jsonConfigGroup);
            for (const QString& key : m_settings->childKeys()) {
                // Values are carried over as text, and each key is removed from its old group as
                // soon as it is read.
                moved[key] = m_settings->value(key).toString();
                m_settings->remove(key);
            }
            m_settings->endGroup();
        }
        m_settings->endGroup();
    }
    if (!moved.empty()) {
        m_settings->beginGroup(current);
        m_settings->beginGroup(jsonConfigGroup);
        for (const auto& [key, value] : moved) {
            m_settings->setValue(key, value);
        }
        m_settings->endGroup();
        m_settings->endGroup();
    }
    m_settings->sync();
}

} // namespace CustomConfig
