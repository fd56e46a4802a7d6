#pragma once

#include <cstdint>
#include <string>

namespace platform {
class FirewallRuleStore;
}

// One allow rule template for the service program.
struct firewallRule {
    std::wstring name;
    int32_t protocol;  // 6 TCP, 17 UDP
    int32_t direction; // 1 inbound, 2 outbound
};

// Replaces the program's three firewall rules for the current profile types. Throws tavro::Exception.
void configureWindowsFirewall(const wchar_t* programPath);

// Removes any rule with the template's name and adds the program's own. Throws tavro::Exception.
void addWindowsFirewallRule(const wchar_t* programPath, const firewallRule& rule, long profiles,
                            platform::FirewallRuleStore& rules);
