/*
 * Lists the fixed numbers of the local message types and names them as text; the names come from
 * the table in MessageType.cpp, looked up by value.
 */
#pragma once

#include <string_view>

// The number under "message_type" of every local message between the client and the service.
enum class MessageType : int {
    // These numbers are what the two ends exchange, so an existing one cannot change unless both
    // ends are built with the same value; Undefined, 0, is the table's first entry.
    Undefined = 0,
    WgStatistic = 1,
    DeviceVpnConfig = 2,
    RestartClient = 3,
    DeviceVpnEnabled = 4,
    DeviceVpneState = 5,
    AuthServer = 6,
    SetJsonConfig = 7,
    ResetJsonConfig = 8,
    GetJsonConfig = 9,
    PrintJsonConfig = 10,
    SetJsonConfigResponse = 11,
    ResetJsonConfigResponse = 12,
    GetJsonConfigResponse = 13,
    PrintJsonConfigResponse = 14,
    Authorize = 15,
    SsoAuthorize = 16,
    SsoToken = 17,
    Unauthorize = 18,
    TwoFaCode = 19,
    UserSid = 20,
    UserName = 21,
    ClientLocale = 22,
    DeviceVpnConfigSet = 23,
    DeviceVpnConfigGet = 24,
    ClientVersion = 25,
    AuthState = 26,
    UpdateAuthState = 27,
    Message = 28,
    SsoGenToken = 29,
    Control = 30,
    Collect = 31,
    CollectResponse = 32,
    CollectProgress = 33,
    SetLogLevel = 34,
    ResetLogLevel = 35,
    SetLogToFile = 36,
    Reset3faToAuto = 37,
    Reset3faToAutoResponse = 38,
    Get3faCsr = 39,
    Get3faCsrResponse = 40,
    Set3faCert = 41,
    Set3faCertResponse = 42,
};

// The enumerator's name ("AuthState" for 26); "Unknown" for a value without one.
std::string_view messageTypeName(int value);
// Casts to the underlying int and uses the same table lookup, so an enumerator and its raw number
// give the same name.
inline std::string_view messageTypeName(MessageType type) {
    return messageTypeName(static_cast<int>(type));
}
