#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Thrown by value by TtlCounter.
enum TtlCounterErrors {
    EmptyHostList = 0,  // resetHosts was given no host
    TtlAlreadyZero = 1, // decreaseTtl found the current host's budget spent
};

// One session's ordered gateway hosts, each with a budget of uses. The front host is used until its budget is
// spent, then goes to the back with a fresh budget. A single host is used without limit. Event-loop thread only.
class TtlCounter {
public:
    static constexpr uint8_t hostBudget = 5;

    struct TtlPrivate {
        std::string url;
        uint8_t ttl = hostBudget;
    };

    TtlCounter() = default;
    explicit TtlCounter(const std::vector<std::string>& hosts);

    // Replaces the list; every host starts with the full budget. Throws EmptyHostList (list left empty).
    void resetHosts(const std::vector<std::string>& hosts);
    // The host to use now; spends one unit of its budget or rotates. The reference stays valid until the list
    // changes. This and the operations below throw EmptyHostList on an empty list instead of reading past it.
    const std::string& getUrl();
    const std::string& getUrlWithoutDecrement() const;
    // Spends one unit of the current host's budget; throws TtlAlreadyZero (nothing changed) when none is left.
    void decreaseTtl();
    bool moreThanOneHost() const;
    void moveFrontToBack();

    // The list as it stands, front first.
    const std::deque<TtlPrivate>& entries() const { return m_hosts; }

private:
    void requireHosts() const;

    std::deque<TtlPrivate> m_hosts;
};
