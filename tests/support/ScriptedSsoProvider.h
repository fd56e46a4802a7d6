/*
 * Test double for the single-sign-on provider, driven by public fields a test sets before use and
 * reads afterwards. Each credential acquisition and each new context takes a fresh handle from one
 * counter and raises a live count. Each delete or free lowers that count, so a test can check that
 * the counts return to zero. initializeContext consumes the steps queue one entry per call and
 * records every call with its arguments.
 */
#pragma once

#include "platform/SingleSignOn.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// A single-sign-on provider that plays back scripted results and records what it was asked, counting the handles
// that are alive.
class ScriptedSsoProvider : public platform::sso::Provider {
public:
    using Handle = platform::sso::Handle;
    struct Step {
        int32_t status;
        std::string output;
    };
    struct InitCall {
        Handle credentials;
        Handle context;
        std::string target;
        std::string input;
    };

    // Any value other than statusOk makes acquireCredentials fail without handing out a handle or
    // changing the count.
    int32_t acquireStatus = platform::sso::statusOk;
    std::deque<Step> steps;
    int32_t completeStatus = platform::sso::statusOk;
    int32_t deleteStatus = platform::sso::statusOk;
    int32_t freeStatus = platform::sso::statusOk;
    std::optional<std::string> domain;
    std::vector<std::string> kdcs;
    std::optional<std::string> principal;

    std::vector<InitCall> initCalls;
    int completeCalls = 0;
    int liveCredentials = 0;
    int liveContexts = 0;

    int32_t acquireCredentials(Handle& credentials) override {
        if (acquireStatus != platform::sso::statusOk) {
            return acquireStatus;
        }
        // Credentials and contexts share m_next, so no two handles are equal and none is 0.
        credentials = m_next++;
        ++liveCredentials;
        return platform::sso::statusOk;
    }

    int32_t initializeContext(Handle credentials, Handle& context, const std::string& target,
                              std::span<const uint8_t> input, std::vector<uint8_t>& output) override {
        // The context is recorded as passed in, so the first call of a handshake shows 0.
        initCalls.push_back({credentials, context, target, std::string(input.begin(), input.end())});
        // An exhausted script answers with statusInternalError and empty output.
        const Step step = steps.empty() ? Step{platform::sso::statusInternalError, ""} : steps.front();
        if (!steps.empty()) {
            steps.pop_front();
        }
        // A negative status returns before any context is made or output written.
        if (step.status < 0) {
            return step.status;
        }
        // Only the first successful round creates a context, and later rounds reuse it. For
        // example, with credentials 0x1000 and steps {1, "a"} then {0, "b"}, the first call sets
        // context to 0x1001, outputs "a" and returns 1. The second call keeps 0x1001, outputs "b"
        // and returns 0.
        if (context == 0) {
            context = m_next++;
            ++liveContexts;
        }
        output.assign(step.output.begin(), step.output.end());
        return step.status;
    }

    int32_t completeToken(Handle /*context*/, std::span<const uint8_t> /*token*/) override {
        ++completeCalls;
        return completeStatus;
    }

    int32_t deleteContext(Handle /*context*/) override {
        // Decrements whatever handle is passed, so the count shows only the balance, not which
        // handle leaked.
        --liveContexts;
        return deleteStatus;
    }

    int32_t freeCredentials(Handle /*credentials*/) override {
        --liveCredentials;
        return freeStatus;
    }

    std::optional<std::string> domainControllerDomain() override { return domain; }
    std::vector<std::string> configuredKdcs(const std::string& /*domain*/) override { return kdcs; }
    std::optional<std::string> userPrincipalName() override { return principal; }

private:
    Handle m_next = 0x1000;
};

} // namespace tavro::test
