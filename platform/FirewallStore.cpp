/*
 * Keeps firewall rules and facts in one JSON file, read into members by readLocked and written
 * back whole by writeLocked. load reads under the file's lock. Each change goes through
 * changeLocked, which makes the folder, takes the lock, rereads the file when asked, runs the
 * change and writes only if the change reports something changed. m_document holds the whole
 * parsed object, so keys this class does not model survive a write. Results are HRESULT codes,
 * with Win32 last errors turned into them by hresult::fromWin32.
 */
#include "platform/FirewallStore.h"

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace platform {

namespace hresult {
int32_t fromWin32(uint32_t code) {
    // The low 16 bits of the code go into the 0x8007 family: fromWin32(5) gives 0x80070005, equal
    // to AccessDenied. Higher bits of the code are dropped, and 0 stays Ok.
    return code == 0 ? Ok : static_cast<int32_t>(0x80070000u | (code & 0xffffu));
}
} // namespace hresult

namespace {

constexpr int32_t publicProfile = 4;
constexpr int32_t allProfiles = 7;
const QString defaultVersion = QStringLiteral("0.0.0.0");

QJsonObject toJson(const FirewallRule& rule) {
    return QJsonObject{
        {"name", QString::fromStdString(rule.name)},
        {"description", QString::fromStdString(rule.description)},
        {"applicationName", QString::fromStdString(rule.applicationName)},
        {"protocol", rule.protocol},
        {"direction", rule.direction},
        {"profiles", rule.profiles},
        {"action", rule.action},
        {"enabled", rule.enabled},
        {"locked", rule.locked},
    };
}

// Missing keys, or numbers that are not whole, fall back to the same defaults as FirewallRule, and
// missing flags read as false.
FirewallRule fromJson(const QJsonObject& object) {
    FirewallRule rule;
    rule.name = object.value("name").toString().toStdString();
    rule.description = object.value("description").toString().toStdString();
    rule.applicationName = object.value("applicationName").toString().toStdString();
    rule.protocol = object.value("protocol").toInt(256);
    rule.direction = object.value("direction").toInt(1);
    rule.profiles = object.value("profiles").toInt(0x7fffffff);
    rule.action = object.value("action").toInt(1);
    rule.enabled = object.value("enabled").toBool();
    rule.locked = object.value("locked").toBool();
    return rule;
}

} // namespace

FirewallRuleStore::FirewallRuleStore() : m_file(defaultPath()) {}

FirewallRuleStore::FirewallRuleStore(std::filesystem::path file) : m_file(std::move(file)) {}

std::filesystem::path FirewallRuleStore::defaultPath() {
    return stateDirectory() / "firewall" / "rules.json";
}

int32_t FirewallRuleStore::load() {
    FileLock lock(m_file);
    if (!lock.locked()) {
        // Without the state folder nothing was ever stored, so an empty store is loaded instead of
        // failing.
        if (!std::filesystem::exists(m_file.parent_path())) {
            m_currentProfiles = publicProfile;
            m_rules.clear();
            m_document = QJsonObject();
            return hresult::Ok;
        }
        return hresult::fromWin32(getLastError());
    }
    return readLocked();
}

int32_t FirewallRuleStore::readLocked() {
    QFile file(QString::fromStdString(m_file.string()));
    if (!file.exists()) {
        m_currentProfiles = publicProfile;
        m_rules.clear();
        m_document = QJsonObject();
        return hresult::Ok;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // Every open failure reads as access denied, whatever the cause.
        return hresult::fromWin32(win32::AccessDenied);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // On unreadable or non-object content the members keep their previous values.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return hresult::InvalidData;
    }
    const QJsonObject root = document.object();
    m_document = root;
    // A store without currentProfileTypes has the public profile current.
    m_currentProfiles = root.value("currentProfileTypes").toInt(publicProfile);
    m_rules.clear();
    for (const QJsonValue& value : root.value("rules").toArray()) {
        m_rules.push_back(fromJson(value.toObject()));
    }
    return hresult::Ok;
}

int32_t FirewallRuleStore::writeLocked() {
    QJsonArray rules;
    for (const FirewallRule& rule : m_rules) {
        rules.append(toJson(rule));
    }
    // Starting from the loaded document keeps unmodelled keys; only currentProfileTypes and rules
    // are replaced.
    QJsonObject root = m_document;
    root.insert("currentProfileTypes", m_currentProfiles);
    root.insert("rules", rules);
    const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (!writeFileAtomically(m_file, std::string_view(data.constData(), static_cast<size_t>(data.size())))) {
        return hresult::fromWin32(getLastError());
    }
    return hresult::Ok;
}

int32_t FirewallRuleStore::currentProfileTypes(int32_t& profiles) const {
    profiles = m_currentProfiles;
    return hresult::Ok;
}

int32_t FirewallRuleStore::firewallEnabled(int32_t profileType, bool& enabled) const {
    // Only single profile bits are accepted, so a combined mask such as 3 is rejected.
    if (profileType != 1 && profileType != 2 && profileType != 4) {
        return hresult::InvalidArgument;
    }
    // Example: enabledProfiles 5 with profileType 2 gives 5 & 2 = 0, so the profile is off.
    // Without the key the mask is 7 and every profile is on.
    enabled = (m_document.value("enabledProfiles").toInt(allProfiles) & profileType) != 0;
    return hresult::Ok;
}

int32_t FirewallRuleStore::productVersion(std::string& version) const {
    const QJsonValue value = m_document.value("version");
    if (value.isUndefined()) {
        version = defaultVersion.toStdString();
        return hresult::Ok;
    }
    // A version that is not text fails without touching the output.
    if (!value.isString()) {
        return hresult::InvalidData;
    }
    version = value.toString().toStdString();
    return hresult::Ok;
}

template <typename Change> int32_t FirewallRuleStore::changeLocked(bool readFirst, Change change) {
    // Unlike load, a change creates the folder, and does so before taking the lock.
    if (!ensureDirectory(m_file.parent_path())) {
        return hresult::fromWin32(getLastError());
    }
    FileLock lock(m_file);
    if (!lock.locked()) {
        return hresult::fromWin32(getLastError());
    }
    if (readFirst) {
        if (const int32_t hr = readLocked(); hr != hresult::Ok) {
            return hr;
        }
    }
    bool changed = false;
    // An unchanged result returns Ok without writing, and a failing change returns its code, also
    // without writing.
    if (const int32_t hr = change(changed); hr != hresult::Ok || !changed) {
        return hr;
    }
    return writeLocked();
}

int32_t FirewallRuleStore::remove(const std::string& name) {
    return changeLocked(true, [this, &name](bool& changed) {
        const auto named = [&name](const FirewallRule& rule) { return rule.name == name; };
        // The locked check runs over all rules of that name before anything is removed, so one
        // locked duplicate keeps every copy.
        if (std::any_of(m_rules.begin(), m_rules.end(),
                        [&named](const FirewallRule& rule) { return named(rule) && rule.locked; })) {
            return hresult::AccessDenied;
        }
        const auto removed = std::remove_if(m_rules.begin(), m_rules.end(), named);
        // When nothing matched, changed stays false, so a missing name succeeds without a write.
        changed = removed != m_rules.end();
        m_rules.erase(removed, m_rules.end());
        return hresult::Ok;
    });
}

int32_t FirewallRuleStore::add(const FirewallRule& rule) {
    if (rule.name.empty()) {
        return hresult::InvalidArgument;
    }
    return changeLocked(true, [this, &rule](bool& changed) {
        // Names are not checked for duplicates, so a second rule with the same name is appended.
        m_rules.push_back(rule);
        changed = true;
        return hresult::Ok;
    });
}

int32_t FirewallRuleStore::save(int32_t currentProfiles, const std::vector<FirewallRule>& rules) {
    // readFirst is false because a failed read must not abort the seeding; the read happens inside
    // the change, still under the lock.
    return changeLocked(false, [&](bool& changed) {
        // Seeding replaces what it names; an unreadable store is replaced whole.
        if (readLocked() != hresult::Ok) {
            m_document = QJsonObject();
        }
        m_currentProfiles = currentProfiles;
        m_rules = rules;
        changed = true;
        return hresult::Ok;
    });
}

int32_t FirewallRuleStore::setFirewallFacts(int32_t enabledProfiles, const std::string& version) {
    // With readFirst set, an unreadable store makes this fail with its code, and nothing is
    // written.
    return changeLocked(true, [&](bool& changed) {
        m_document.insert("enabledProfiles", enabledProfiles);
        m_document.insert("version", QString::fromStdString(version));
        changed = true;
        return hresult::Ok;
    });
}

} // namespace platform
