/*
 * Turns a message type number into its enumerator's name by indexing a table of names, answering
 * "Unknown" outside the table.
 */
#include "Ipc/MessageType.h"

#include <array>

namespace {

// Indexed by value, so entry n must name MessageType n: the size, 43, is one past the highest
// value, 42, and a new type's name goes here in its enumerator's place.
constexpr std::array<std::string_view, 43> names = {
    "Undefined",
    "WgStatistic",
    "DeviceVpnConfig",
    "RestartClient",
    "DeviceVpnEnabled",
    "DeviceVpneState",
    "AuthServer",
    "SetJsonConfig",
    "ResetJsonConfig",
    "GetJsonConfig",
    "PrintJsonConfig",
    "SetJsonConfigResponse",
    "ResetJsonConfigResponse",
    "GetJsonConfigResponse",
    "PrintJsonConfigResponse",
    "Authorize",
    "SsoAuthorize",
    "SsoToken",
    "Unauthorize",
    "TwoFaCode",
    "UserSid",
    "UserName",
    "ClientLocale",
    "DeviceVpnConfigSet",
    "DeviceVpnConfigGet",
    "ClientVersion",
    "AuthState",
    "UpdateAuthState",
    "Message",
    "SsoGenToken",
    "Control",
    "Collect",
    "CollectResponse",
    "CollectProgress",
    "SetLogLevel",
    "ResetLogLevel",
    "SetLogToFile",
    "Reset3faToAuto",
    "Reset3faToAutoResponse",
    "Get3faCsr",
    "Get3faCsrResponse",
    "Set3faCert",
    "Set3faCertResponse",
};

} // namespace

std::string_view messageTypeName(int value) {
    // Values below 0 or from 43 up fall outside the table: -1 and 43 both give "Unknown".
    if (value < 0 || static_cast<size_t>(value) >= names.size()) {
        return "Unknown";
    }
    return names[static_cast<size_t>(value)];
}
