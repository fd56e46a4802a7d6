#pragma once

#include <cstdint>
#include <string_view>

namespace eState {

// One gateway conversation inside NGFWAuthorization; never leaves the engine.
enum class Server : uint8_t {
    NoSession = 0,
    UpdateRequired = 1,
    LastVersion = 2,
    Error = 3,
    Authorized = 4,
    Wait2FA = 5,
    WaitZTNA = 6,
    Wait2FAAndZTNA = 7,
    Wait3FACert = 8,
};

// The gateway's view of one terminal-server user.
enum class TerminalUser : int {
    Unauthorized = 0,
    Authorizing = 1,
    Authorized = 2,
    Unauthorizing = 3,
};

// Log names; "Unknown" for a value without a name.
std::string_view toString(Server state);
std::string_view toString(TerminalUser state);

} // namespace eState

namespace eMessage {

// Incoming gateway messages; the texts are the wire values of "type".
enum class TypeNgfw : int {
    Undefined = 0,
    AuthState = 1,
    TermUserAuthState = 2,
    Update = 3,
    Sso = 4,
    TunnelWg = 5,
    TunnelTls = 6,
    UpdateRoutes = 7,
    Ztna = 8,
    ZtnaCheck = 9,
    TwoFaRequired = 10,
    TwoFaCode = 11,
    RequiredCertificate = 12,
    CertificateIssued = 13,
};

// The wire text; "Unknown" for a value without a name.
std::string_view toString(TypeNgfw type);
// The type of a wire text (exact, case-sensitive); Undefined after a warning for any other text.
TypeNgfw typeNgfwFromString(std::string_view text);

} // namespace eMessage
