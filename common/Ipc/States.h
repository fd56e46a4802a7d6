#pragma once

#include <string_view>

// The states that the service reports to its client.
namespace eState {

// The user-visible connection state of a session, sent as message 26 with a text.
enum class Auth : int {
    Disconnected = 0,
    Error = 1,
    Connecting = 2,
    ThirdFactor = 3,
    CreatingTunnel = 4,
    Connected = 5,
    Processing = 6,
    Waiting2FA = 7,
    WaitingZTNA = 8,
    Waiting2FAAndZTNA = 9,
};

// The device VPN's state, sent as message 5 with a text.
enum class DeviceVpn : int {
    Unauthorized = 0,
    Error = 1,
    Authorized = 2,
    Processing = 3,
};

// The enumerator's name ("Connecting"); "Unknown" for a value outside the table.
std::string_view toString(Auth state);
std::string_view toString(DeviceVpn state);

} // namespace eState
