#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The Kerberos single-sign-on facility: the client side of a security-context exchange with the logged-on user's
// credentials, the computer's domain and its KDCs, and the user's principal name. Results are the status numbers
// of the system's security provider: 0 for success, negative for failure.
namespace platform::sso {

constexpr int32_t statusOk = 0;
constexpr int32_t statusContinueNeeded = 0x00090312;
constexpr int32_t statusCompleteNeeded = 0x00090313;
constexpr int32_t statusCompleteAndContinue = 0x00090314;
constexpr int32_t statusInvalidHandle = static_cast<int32_t>(0x80090301);
constexpr int32_t statusTargetUnknown = static_cast<int32_t>(0x80090303);
constexpr int32_t statusInternalError = static_cast<int32_t>(0x80090304);
constexpr int32_t statusInvalidToken = static_cast<int32_t>(0x80090308);
constexpr int32_t statusNoCredentials = static_cast<int32_t>(0x8009030E);

// An opaque credentials or context handle; 0 is none.
using Handle = std::uintptr_t;

class Provider {
public:
    virtual ~Provider() = default;

    // Outbound Kerberos credentials of the logged-on user.
    virtual int32_t acquireCredentials(Handle& credentials) = 0;

    // One client step of the exchange with the target principal ("HTTP/<host>"). A context of 0 starts a new
    // context, which is returned in it; the input is the peer's last token (empty for none). The output token
    // is the step's token, possibly empty. On failure of a first step no context is created.
    virtual int32_t initializeContext(Handle credentials, Handle& context, const std::string& target,
                                      std::span<const uint8_t> input, std::vector<uint8_t>& output) = 0;

    // Completes the token of a context when the step asked for it.
    virtual int32_t completeToken(Handle context, std::span<const uint8_t> token) = 0;

    virtual int32_t deleteContext(Handle context) = 0;
    virtual int32_t freeCredentials(Handle credentials) = 0;

    // The domain of the computer's domain controllers (the default realm); none outside a domain.
    virtual std::optional<std::string> domainControllerDomain() = 0;

    // The KDCs that the configuration names for the domain; empty when it names none (DNS may still know them).
    virtual std::vector<std::string> configuredKdcs(const std::string& domain) = 0;

    // The logged-on user's principal name, "login@DOMAIN"; none when no user credentials are known.
    virtual std::optional<std::string> userPrincipalName() = 0;
};

// The provider on the system's Kerberos (GSSAPI with the default credential cache and configuration).
std::shared_ptr<Provider> kerberosProvider();

} // namespace platform::sso
