/*
 * Key strings of the local message objects, plus the values of the "subject" key, shared by every
 * sender and reader as single inline definitions.
 */
#pragma once

// The keys of the local messages (see MessageType.h for which message carries which).
namespace MessageKeys {

// The text, not the constant's name, is what is compared: twoFaCode is "2fa_code", and newDn is
// "3fa_new_dn".
inline constexpr const char* type = "message_type";
inline constexpr const char* message = "message";
inline constexpr const char* state = "state";
inline constexpr const char* level = "level";
inline constexpr const char* subject = "subject";
inline constexpr const char* value = "value";
inline constexpr const char* payload = "payload";
// The key text is used exactly as written, so both ends must use this constant rather than
// retyping the text.
inline constexpr const char* wgStatistic = "wireguard_statictic_object";
inline constexpr const char* deviceVpnConfig = "device_vpn_config_object";
inline constexpr const char* deviceVpnEnabled = "device_vpn_enabled";
// These are const char pointers, so comparing two of them with == compares addresses. Compare them
// as strings, for example through QString or std::string_view.
inline constexpr const char* clientCommand = "client_command";
inline constexpr const char* login = "login";
inline constexpr const char* password = "password";
inline constexpr const char* ngfwHost = "ngfw_host";
inline constexpr const char* dcDomain = "dc_domain";
inline constexpr const char* token = "token";
// A key that starts with a digit is still an ordinary JSON object key.
inline constexpr const char* twoFaCode = "2fa_code";
inline constexpr const char* userSid = "user_sid";
inline constexpr const char* userSessionId = "user_session_id";
inline constexpr const char* locale = "locale";
inline constexpr const char* versionMajor = "version_major";
inline constexpr const char* versionMinor = "version_minor";
inline constexpr const char* versionPatch = "version_patch";
inline constexpr const char* companyName = "company_name";
inline constexpr const char* ngfwDomain = "ngfw_domain";
inline constexpr const char* accessToken = "access_token";
inline constexpr const char* outputPath = "output_path";
inline constexpr const char* status = "status";
inline constexpr const char* code = "code";
inline constexpr const char* step = "step";
inline constexpr const char* currentTask = "current_task";
inline constexpr const char* totalTasks = "total_tasks";
inline constexpr const char* logLevel = "log_level";
inline constexpr const char* newDn = "3fa_new_dn";
inline constexpr const char* cert = "cert";
inline constexpr const char* privateKey = "private_key";

// Subjects of the control message (30).
namespace Subject {
// These are values carried under the "subject" key, not keys of their own, so they are compared
// against that key's value.
inline constexpr const char* ngfwAddress = "ngfw_address";
inline constexpr const char* isVisible = "is_visible";
inline constexpr const char* isRunning = "is_running";
inline constexpr const char* twoFaRequired = "2fa_required";
// Adding a subject here does nothing until a sender and a reader of the control message both
// handle its text.
inline constexpr const char* welcomeUrl = "welcome_url";
} // namespace Subject

} // namespace MessageKeys
