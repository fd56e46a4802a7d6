/*
 * Names the service's Auth and DeviceVpn states as text by indexing one table per enum with the
 * state's value.
 */
#include "Ipc/States.h"

#include <array>

namespace eState {

namespace {

// Entry n names Auth value n, in the enum's order from Disconnected 0 to Waiting2FAAndZTNA 9.
constexpr std::array<std::string_view, 10> authNames = {
    "Disconnected", "Error",      "Connecting", "ThirdFactor", "CreatingTunnel",
    "Connected",    "Processing", "Waiting2FA", "WaitingZTNA", "Waiting2FAAndZTNA",
};

constexpr std::array<std::string_view, 4> deviceVpnNames = {"Unauthorized", "Error", "Authorized", "Processing"};

// Shared bounds check: a value below 0, or N and above (4 for DeviceVpn), gives "Unknown".
template <size_t N> std::string_view lookup(const std::array<std::string_view, N>& names, int value) {
    if (value < 0 || static_cast<size_t>(value) >= N) {
        return "Unknown";
    }
    return names[static_cast<size_t>(value)];
}

} // namespace

std::string_view toString(Auth state) {
    return lookup(authNames, static_cast<int>(state));
}

std::string_view toString(DeviceVpn state) {
    return lookup(deviceVpnNames, static_cast<int>(state));
}

} // namespace eState
