/*
 * Turns administrator JSON bytes into one of three shapes: a terminal-server configuration, a
 * default-configuration marker, or GUI options with a profile list. parseJson first rewrites
 * legacy keys in the parsed root. It then tries the terminal and default shapes, and otherwise
 * demands exactly "profiles" and "gui_client_options" before handing each part to its own class.
 * Every child gets m_errors and the validating flag, so all problems gather in one list, and
 * validate then checks the rules that span profiles.
 */
#include "Config.h"

#include "Logger.h"
#include "StringHelper.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <vector>

namespace CustomConfig {

TAVRO_UNIT_LOGGER(logger);

namespace {
const QString terminalDataKey = QStringLiteral("terminal_data");
const QString defaultConfigKey = QStringLiteral("default_config");
const QString profilesKey = QStringLiteral("profiles");
const QString guiClientOptionsKey = QStringLiteral("gui_client_options");
const QString certDataKey = QStringLiteral("cert_data");
const QString dataKey = QStringLiteral("data");
const QString deviceVpnKey = QStringLiteral("enable_device_vpn");

// Older documents kept the device-VPN switch beside "data": it moves into a device profile's data that lacks one
// and is dropped everywhere else, so that such a document still validates. true when the profile changed.
bool moveLegacyDeviceVpnSwitch(QJsonObject& profile, QJsonObject& data) {
    if (!profile.contains(deviceVpnKey)) {
        return false;
    }
    // The switch is copied only into a "device" profile whose data lacks one, so a value already
    // in data wins; the profile-level key is removed either way, and the caller must write the
    // profile back.
    if (data.value(QStringLiteral("type")).toString() == QStringLiteral("device") && !data.contains(deviceVpnKey)) {
        data.insert(deviceVpnKey, profile.value(deviceVpnKey));
        profile.insert(dataKey, data);
    }
    profile.remove(deviceVpnKey);
    return true;
}
} // namespace

Config::Config(const QByteArray& json, bool validating) : JsonConfig(validating) {
    // Any exception, including one from a child's constructor, becomes a recorded error; in
    // tolerant mode nothing is kept, and the parts built before the throw remain.
    try {
        parseJson(json);
    } catch (const std::exception& e) {
        appendError(e.what());
    }
}

Config::~Config() = default;

std::optional<GuiClientOptions> Config::guiClientConfig() const {
    if (!m_guiClientConfig) {
        return std::nullopt;
    }
    return *m_guiClientConfig;
}

void Config::parseJson(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        appendError(fmt::format("Error parsing JSON: {}", parseError.errorString()));
        return;
    }
    QJsonObject root = document.object(); // an array root reads as an empty object
    // Migration runs before a shape is chosen, so a terminal configuration's "cert_data" is
    // already gone when ProfileTerminalData reads it.
    migrateLegacyCertData(root);
    // A "terminal_data" key wins over every other shape and ends parsing without validate; the
    // default shape needs a root holding only that one key, set to true.
    if (tryToParseTerminalConfig(root) || tryToParseDefaultConfig(root)) {
        return;
    }
    // The same set is both allowed and required: a root with only "profiles" is refused for the
    // missing key, and any extra key stops parsing before either part is read.
    const KeySet keys{"profiles", "gui_client_options"};
    if (!passesKeyTests(root, keys, keys)) {
        return;
    }
    parseGuiClientOptions(root);
    parseProfilesList(root);
    validate();
}

void Config::migrateLegacyCertData(QJsonObject& root) {
    std::optional<std::string> path;
    if (root.contains(terminalDataKey) && root.value(terminalDataKey).toObject().contains(certDataKey)) {
        QJsonObject terminalData = root.value(terminalDataKey).toObject();
        path = StringHelper::fromQString(terminalData.value(certDataKey).toString());
        terminalData.remove(certDataKey);
        root.insert(terminalDataKey, terminalData);
    } else if (root.value(profilesKey).isArray()) {
        QJsonArray profiles = root.value(profilesKey).toArray();
        std::string found;
        bool fromDeviceProfile = false;
        // Every profile loses its "cert_data"; the device-VPN profile's path wins over the others.
        for (qsizetype i = 0; i < profiles.size(); ++i) {
            QJsonObject profile = profiles.at(i).toObject();
            QJsonObject data = profile.value(dataKey).toObject();
            const bool deviceVpn = profile.value(deviceVpnKey).toBool(false);
            if (moveLegacyDeviceVpnSwitch(profile, data)) {
                profiles.replace(i, profile);
            }
            if (!data.contains(certDataKey)) {
                continue;
            }
            // The first path found is kept until a device-VPN profile's path replaces it, and that
            // one is final. Example: A with "a", B with the switch and "b", C with "c" gives "b";
            // all three lose the key.
            if (!fromDeviceProfile && (found.empty() || deviceVpn)) {
                found = StringHelper::fromQString(data.value(certDataKey).toString());
                fromDeviceProfile = deviceVpn;
            }
            data.remove(certDataKey);
            profile.insert(dataKey, data);
            profiles.replace(i, profile);
        }
        root.insert(profilesKey, profiles);
        // An empty path from a device profile is still recorded; an empty path from any other
        // profile counts as none.
        if (fromDeviceProfile || !found.empty()) {
            path = found;
        }
    }
    if (path) {
        logger->info("Config migrated from legacy format (removed obsolete \"{}\" key)", "cert_data");
        m_legacyCertPath = std::move(path);
    }
}

bool Config::tryToParseTerminalConfig(const QJsonObject& root) {
    if (!root.contains(terminalDataKey)) {
        return false;
    }
    m_terminalData.emplace(root.value(terminalDataKey).toObject(), m_errors, m_validating);
    return true;
}

bool Config::tryToParseDefaultConfig(const QJsonObject& root) {
    if (root.size() != 1 || !root.contains(defaultConfigKey)) {
        return false;
    }
    // {"default_config": false} returns false, so parsing goes on to the key tests, where that key
    // counts as unexpected.
    m_defaultConfig = root.value(defaultConfigKey).toBool(false);
    return m_defaultConfig;
}

void Config::parseGuiClientOptions(const QJsonObject& root) {
    const QJsonValue value = root.value(guiClientOptionsKey);
    if (!value.isObject()) {
        reportProblem(*logger, "\"gui_client_options\" is not a JSON object");
        return;
    }
    m_guiClientConfig = std::make_unique<GuiClientOptions>(value.toObject(), m_errors, m_validating);
}

void Config::parseProfilesList(const QJsonObject& root) {
    const QJsonValue value = root.value(profilesKey);
    if (!value.isArray()) {
        reportProblem(*logger, "\"profiles\" is not a JSON array");
        return;
    }
    setProfilesJson(value.toArray());
}

void Config::setProfilesJson(const QJsonArray& profiles) {
    // Cleared first so that only this array's profiles remain; an empty array is reported and
    // leaves the list empty.
    m_profiles.clear();
    if (profiles.isEmpty()) {
        reportProblem(*logger, "\"profiles\" array is empty");
        return;
    }
    for (const QJsonValue& profile : profiles) {
        m_profiles.emplace_back(profile.toObject(), m_errors, m_validating);
    }
}

void Config::validate() {
    if (!m_validating) {
        return;
    }
    std::vector<std::string_view> seenIds;
    int autoConnectCount = 0;
    for (const ProfileConfig& profile : m_profiles) {
        if (profile.isAutoConnect()) {
            if (!profile.isAutoSelect()) {
                reportProblem(*logger, fmt::format("autoconnect is set for profile {}, but autoselect is not set",
                                                   profile.name()));
            }
            ++autoConnectCount;
        }
        // Each repeat is reported: ids x, x, x give two reports.
        if (std::find(seenIds.begin(), seenIds.end(), profile.id()) != seenIds.end()) {
            reportProblem(*logger, fmt::format("duplicate \"id\" found in profile: {}", profile.name()));
        }
        seenIds.push_back(profile.id());
    }
    // Reported once however many profiles autoconnect; each of them without autoselect was already
    // reported on its own.
    if (autoConnectCount > 1) {
        reportProblem(*logger, "only one profile with autoconnect option is allowed");
    }
}

QJsonObject Config::toJson(JsonReplacementOption option) const {
    // A default configuration writes none of its fields, so it comes out as an empty object.
    QJsonObject json;
    if (m_terminalData) {
        json.insert(terminalDataKey, m_terminalData->toJson(option));
    }
    if (m_guiClientConfig) {
        json.insert(guiClientOptionsKey, m_guiClientConfig->toJson(option));
    }
    if (!m_profiles.empty()) {
        json.insert(profilesKey, getProfilesJson(option));
    }
    return json;
}

QJsonArray Config::getProfilesJson(JsonReplacementOption option) const {
    QJsonArray profiles;
    for (const ProfileConfig& profile : m_profiles) {
        profiles.append(profile.toJson(option));
    }
    return profiles;
}

} // namespace CustomConfig
