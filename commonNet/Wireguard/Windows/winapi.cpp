/*
 * Gives the given program allow rules in the firewall store. The store's rules are loaded and the
 * current profile types read, and then each of the three templates is applied in turn. Each
 * template yields one enabled allow rule: TCP outbound, UDP outbound and UDP inbound. Every store
 * call that does not return Ok throws tavro::Exception carrying the code.
 */
#include "Wireguard/Windows/winapi.h"

#include "Exception.h"
#include "Logger.h"
#include "platform/FirewallStore.h"

#include <QString>
#include <array>

TAVRO_UNIT_LOGGER(logger);

namespace {

const std::array<firewallRule, 3> ruleTemplates = {{
    {L"Tavro Agent TCP-outbound rule", 6, 2},
    {L"Tavro Agent UDP-outbound rule", 17, 2},
    {L"Tavro Agent UDP-inbound rule", 17, 1},
}};

constexpr const char* ruleDescription = "Tavro Agent Rule";
constexpr int32_t actionAllow = 1;

std::string narrow(const wchar_t* text) {
    // The rule and program names are wide strings; the store takes std::string, so they are
    // converted through QString.
    return QString::fromWCharArray(text).toStdString();
}

} // namespace

void configureWindowsFirewall(const wchar_t* programPath) {
    logger->trace("configureWindowsFirewall");
    platform::FirewallRuleStore rules;
    // The store is loaded here, before any rule is removed or added through it.
    if (const int32_t hr = rules.load(); hr != platform::hresult::Ok) {
        throw tavro::Exception("get_Rules() failed: {}", hr);
    }
    int32_t profiles = 0;
    if (const int32_t hr = rules.currentProfileTypes(profiles); hr != platform::hresult::Ok) {
        throw tavro::Exception("get_CurrentProfileTypes() failed: {}", hr);
    }
    for (const firewallRule& rule : ruleTemplates) {
        addWindowsFirewallRule(programPath, rule, profiles, rules);
    }
}

void addWindowsFirewallRule(const wchar_t* programPath, const firewallRule& rule, long profiles,
                            platform::FirewallRuleStore& rules) {
    logger->trace("addWindowsFirewallRule");
    const std::string name = narrow(rule.name.c_str());
    // Removing by the template's name before adding lets a second run replace the rule rather than
    // add a second one beside it.
    if (const int32_t hr = rules.remove(name); hr != platform::hresult::Ok) {
        throw tavro::Exception("pFwRules->Remove failed: {}", hr);
    }
    platform::FirewallRule added;
    added.name = name;
    added.description = ruleDescription;
    added.applicationName = narrow(programPath);
    added.protocol = rule.protocol;
    added.direction = rule.direction;
    // The profiles value comes from the int32_t read in configureWindowsFirewall, so narrowing it
    // back loses nothing.
    added.profiles = static_cast<int32_t>(profiles);
    added.action = actionAllow;
    added.enabled = true;
    if (const int32_t hr = rules.add(added); hr != platform::hresult::Ok) {
        throw tavro::Exception("pFwRules->Add failed: {}", hr);
    }
}
