#pragma once

#include <QJsonObject>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The emulated firewall: one rule store per machine under the state directory (firewall/rules.json), with the
// profile types that are current, the profiles the firewall is enabled for ("enabledProfiles", a mask; missing:
// all three, as on a fresh Windows) and the firewall library's product version ("version", missing: "0.0.0.0").
// Tests seed and inspect the file; writes keep every key they do not change. Results are HRESULT values (0 = S_OK).
namespace platform {

namespace hresult {
constexpr int32_t Ok = 0;
constexpr int32_t AccessDenied = static_cast<int32_t>(0x80070005);
constexpr int32_t InvalidData = static_cast<int32_t>(0x8007000D);
constexpr int32_t InvalidArgument = static_cast<int32_t>(0x80070057);
// HRESULT_FROM_WIN32.
int32_t fromWin32(uint32_t code);
} // namespace hresult

struct FirewallRule {
    std::string name;
    std::string description;
    std::string applicationName;
    int32_t protocol = 256; // any
    int32_t direction = 1;  // 1 inbound, 2 outbound
    int32_t profiles = 0x7fffffff;
    int32_t action = 1; // 0 block, 1 allow
    bool enabled = false;
    // Set by whoever seeds the store: a rule the program is not allowed to remove (a policy-managed rule).
    bool locked = false;
};

class FirewallRuleStore {
public:
    FirewallRuleStore();
    explicit FirewallRuleStore(std::filesystem::path file);

    static std::filesystem::path defaultPath();

    // Reads the store (a missing file is an empty store with the public profile current).
    int32_t load();
    int32_t currentProfileTypes(int32_t& profiles) const;
    // Whether the firewall is on for one profile type (1 domain, 2 private, 4 public).
    int32_t firewallEnabled(int32_t profileType, bool& enabled) const;
    // The product version text as stored; InvalidData when the stored value is not a text.
    int32_t productVersion(std::string& version) const;
    const std::vector<FirewallRule>& rules() const { return m_rules; }

    // Removes every rule of that name; removing a name that is not there succeeds.
    int32_t remove(const std::string& name);
    int32_t add(const FirewallRule& rule);

    // Replaces the current profile types and the rules (used to seed them); other keys of a readable store stay.
    int32_t save(int32_t currentProfiles, const std::vector<FirewallRule>& rules);
    // Sets the other facts of the store; the rules stay.
    int32_t setFirewallFacts(int32_t enabledProfiles, const std::string& version);

private:
    // Runs the change under the store's file lock: the folder is made when missing, the current content read first
    // when asked, and the result written back when the change answers Ok with something to write.
    template <typename Change> int32_t changeLocked(bool readFirst, Change change);
    int32_t readLocked();
    int32_t writeLocked();

    std::filesystem::path m_file;
    int32_t m_currentProfiles = 4;
    std::vector<FirewallRule> m_rules;
    // Everything the file holds, so that a write keeps the keys this class does not model.
    QJsonObject m_document;
};

} // namespace platform
