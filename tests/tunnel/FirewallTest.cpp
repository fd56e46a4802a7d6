/*
 * Tests configureWindowsFirewall against a file-backed FirewallRuleStore. Each test seeds the
 * store with hand-made rules and a current-profiles number, runs the configuration and reads the
 * rules back. The first test checks that repeated runs leave one agent rule of each name, with the
 * expected fields, and leave other rules alone. The second checks that a locked rule stops the run
 * at that rule and that an unreadable store raises an exception.
 */
#include "Exception.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/winapi.h"
#include "platform/FirewallStore.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>

namespace {

// Passed as the program; the stored rules are expected to carry its narrow form as
// applicationName.
constexpr const wchar_t* programPath = L"/opt/tavro/TavroService";
// The order matters to the second test: a failure at the middle name shows the first replaced and
// the third not reached.
const char* const ruleNames[] = {"Tavro Agent TCP-outbound rule", "Tavro Agent UDP-outbound rule",
                                 "Tavro Agent UDP-inbound rule"};

class FirewallTest : public tavro::test::StateDirFixture {
protected:
    void seed(int32_t currentProfiles, const std::vector<platform::FirewallRule>& rules) {
        // save returns 0 on success; anything else aborts the test.
        ASSERT_EQ(platform::FirewallRuleStore().save(currentProfiles, rules), 0);
    }
    std::vector<platform::FirewallRule> stored() {
        platform::FirewallRuleStore store;
        EXPECT_EQ(store.load(), 0);
        return store.rules();
    }
    // Its application differs from programPath so the count in the second test can tell hand-made
    // rules from the agent's. Its action 0 differs from the agent's 1. locked marks a rule that
    // cannot be removed.
    static platform::FirewallRule handMade(const char* name, bool locked = false) {
        platform::FirewallRule rule;
        rule.name = name;
        rule.applicationName = "/usr/bin/other";
        rule.action = 0;
        rule.enabled = true;
        rule.locked = locked;
        return rule;
    }
};

TEST_F(FirewallTest, EveryStartLeavesOneRuleOfEachNameForTheCurrentProfiles) {
    // A hand-made rule sharing an agent rule's name must be replaced, not kept beside it. Running
    // twice checks that a second start adds no copies.
    seed(2, {handMade("Tavro Agent UDP-inbound rule"), handMade("Somebody else's rule")});
    configureWindowsFirewall(programPath);
    configureWindowsFirewall(programPath);

    std::map<std::string, std::vector<platform::FirewallRule>> byName;
    for (const auto& rule : stored()) {
        byName[rule.name].push_back(rule);
    }
    EXPECT_EQ(byName["Somebody else's rule"].size(), 1u);
    // Each entry is a name, a protocol (6 for TCP, 17 for UDP) and a direction: 2 for the outbound
    // names, 1 for the inbound one.
    const std::tuple<const char*, int, int> expected[] = {
        {ruleNames[0], 6, 2}, {ruleNames[1], 17, 2}, {ruleNames[2], 17, 1}};
    for (const auto& [name, protocol, direction] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(byName[name].size(), 1u);
        const auto& rule = byName[name].front();
        EXPECT_EQ(rule.description, "Tavro Agent Rule");
        EXPECT_EQ(rule.applicationName, "/opt/tavro/TavroService");
        EXPECT_EQ(rule.protocol, protocol);
        EXPECT_EQ(rule.direction, direction);
        EXPECT_EQ(rule.profiles, 2) << "only the profile current at the start";
        EXPECT_EQ(rule.action, 1);
        EXPECT_TRUE(rule.enabled);
    }
}

// The name under which the count below files one of the agent's own rules. (Formatted rather than concatenated:
// GCC 12 at -O1 takes the inlined string concatenation for an out-of-bounds copy.)
std::string ours(std::string_view name) {
    return fmt::format("{} (ours)", name);
}

TEST_F(FirewallTest, FailuresStopAtTheFailingRule) {
    // A rule that policy keeps in place cannot be removed.
    seed(1, {handMade("Tavro Agent UDP-outbound rule", true)});
    try {
        configureWindowsFirewall(programPath);
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "pFwRules->Remove failed: -2147024891");
    }
    std::map<std::string, int> count;
    for (const auto& rule : stored()) {
        // A " (ours)" suffix for rules pointing at the agent lets a replaced rule and a hand-made
        // rule of the same name be counted apart.
        count[rule.name + (rule.applicationName == "/opt/tavro/TavroService" ? " (ours)" : "")]++;
    }
    EXPECT_EQ(count[ours(ruleNames[0])], 1) << "the rule before it is replaced";
    EXPECT_EQ(count[ruleNames[1]], 1) << "the failing one is left as it was";
    EXPECT_EQ(count[ours(ruleNames[2])], 0) << "the rule after it is not touched";

    // A store that cannot be read.
    std::ofstream(platform::FirewallRuleStore::defaultPath(), std::ios::trunc) << "{ not json";
    try {
        configureWindowsFirewall(programPath);
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "get_Rules() failed: -2147024883");
    }
}

} // namespace
