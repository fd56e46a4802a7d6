#pragma once

#include "GuiClientOptions.h"
#include "JsonConfig.h"
#include "ProfileConfig.h"
#include "ProfileTerminalData.h"

#include <QByteArray>
#include <QJsonArray>
#include <QMetaType>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace CustomConfig {

// The administrator configuration: a terminal-server configuration, the default configuration, or GUI options
// with a list of profiles. Built once from bytes, then only read.
class Config : public JsonConfig {
public:
    // Never throws. With validating set every problem is recorded in errors(); the service refuses a
    // configuration with any. Tolerant parsing (the tray client) records nothing.
    Config(const QByteArray& json, bool validating);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config() override;

    const std::list<std::string>& errors() const { return m_errors; }
    const std::list<ProfileConfig>& profiles() const { return m_profiles; }
    std::optional<GuiClientOptions> guiClientConfig() const;
    std::optional<ProfileTerminalData> terminalConfig() const { return m_terminalData; }
    bool isDefaultConfig() const { return m_defaultConfig; }
    bool isTerminalConfig() const { return m_terminalData.has_value(); }
    // The certificate path that a legacy "cert_data" key carried.
    const std::optional<std::string>& legacyCertPath() const { return m_legacyCertPath; }

    // "terminal_data" when present, "gui_client_options" when present, "profiles" when not empty.
    QJsonObject toJson(JsonReplacementOption option) const override;
    QJsonArray getProfilesJson(JsonReplacementOption option) const;

private:
    void parseJson(const QByteArray& json);
    void migrateLegacyCertData(QJsonObject& root);
    bool tryToParseTerminalConfig(const QJsonObject& root);
    bool tryToParseDefaultConfig(const QJsonObject& root);
    void parseGuiClientOptions(const QJsonObject& root);
    void parseProfilesList(const QJsonObject& root);
    void setProfilesJson(const QJsonArray& profiles);
    void validate();

    std::list<ProfileConfig> m_profiles;
    std::unique_ptr<GuiClientOptions> m_guiClientConfig;
    bool m_defaultConfig = false;
    std::optional<ProfileTerminalData> m_terminalData;
    std::optional<std::string> m_legacyCertPath;
};

} // namespace CustomConfig

using SharedPointerConfig = std::shared_ptr<CustomConfig::Config>;
Q_DECLARE_METATYPE(SharedPointerConfig)
