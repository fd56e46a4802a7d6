#pragma once

#include <QSettings>
#include <QVariant>
#include <memory>
#include <string>
#include <string_view>

namespace CustomConfig {

// The service's own settings (the administrator configuration and its log settings), kept per product version in
// the group "<version>/JsonConfig" of the service account's user settings. On creation it takes over what other
// versions left in their groups.
class ConfigStorage {
public:
    explicit ConfigStorage(std::string_view groupName);
    ConfigStorage(const ConfigStorage&) = delete;
    ConfigStorage& operator=(const ConfigStorage&) = delete;
    ~ConfigStorage();

    // A null value when the key is absent (or cannot be read).
    QVariant load(std::string_view key);
    // Throws tavro::Exception "Can't save key {}: {}" when the settings could not be written.
    void store(std::string_view key, const QVariant& value);
    void remove(std::string_view key);

private:
    void beginGroups();
    void endGroups();
    void migrateJsonConfig();

    std::unique_ptr<QSettings> m_settings;
    std::string m_groupName;
};

} // namespace CustomConfig
