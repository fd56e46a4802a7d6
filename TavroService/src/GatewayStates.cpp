/*
 * Maps the gateway state and message enums to text through arrays indexed by the enum's numeric
 * value, so each array must list its names in the order of its enum's values. Text is turned back
 * into a message type by an exact linear search over the same array.
 */
#include "GatewayStates.h"

#include "Logger.h"
#include "StringHelper.h"

#include <array>

TAVRO_UNIT_LOGGER(logger);

namespace {

// The index is the Server value: serverNames[4] is "Authorized".
constexpr std::array<std::string_view, 9> serverNames = {"NoSession", "UpdateRequired", "LastVersion",
                                                         "Error",     "Authorized",     "Wait2FA",
                                                         "WaitZTNA",  "Wait2FAAndZTNA", "Wait3FACert"};
constexpr std::array<std::string_view, 4> terminalUserNames = {"Error", "Authorizing", "Authorized", "Unauthorizing"};
// The index is the TypeNgfw value, and the text is the wire value of "type".
constexpr std::array<std::string_view, 14> messageNames = {"Undefined",
                                                           "auth_state",
                                                           "term_user_auth_state",
                                                           "update",
                                                           "sso",
                                                           "tunnel_wg",
                                                           "tunnel_tls",
                                                           "update_routes",
                                                           "ztna",
                                                           "ztna_check",
                                                           "2fa_required",
                                                           "2fa_code",
                                                           "required_certificate",
                                                           "certificate_issued"};

// A value past the array, such as static_cast<Server>(9), gives "Unknown" instead of a read out of
// bounds.
template <typename Enum, size_t N> std::string_view nameOf(const std::array<std::string_view, N>& names, Enum value) {
    const auto index = static_cast<size_t>(value);
    return index < names.size() ? names[index] : std::string_view("Unknown");
}

} // namespace

namespace eState {

std::string_view toString(Server state) {
    return nameOf(serverNames, state);
}

std::string_view toString(TerminalUser state) {
    return nameOf(terminalUserNames, state);
}

} // namespace eState

namespace eMessage {

std::string_view toString(TypeNgfw type) {
    return nameOf(messageNames, type);
}

TypeNgfw typeNgfwFromString(std::string_view text) {
    // E.g. "tunnel_tls" is found at 6 and gives TunnelTls; "Undefined" matches index 0 too and
    // returns Undefined without a warning.
    for (size_t i = 0; i < messageNames.size(); ++i) {
        if (messageNames[i] == text) {
            return static_cast<TypeNgfw>(i);
        }
    }
    // The gateway's text: cut as any other.
    logger->warn("Cannot parse eMessage::TypeNgfw from string {}", StringHelper::bounded(text));
    return TypeNgfw::Undefined;
}

} // namespace eMessage
