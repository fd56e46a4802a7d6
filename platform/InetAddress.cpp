/*
 * Converts IPv4 and IPv6 text to binary addresses, and IPv4 addresses back to text, through
 * inet_pton and inet_ntop. Bad input is reported as an invalid parameter.
 */
#include "platform/InetAddress.h"

#include "platform/LastError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// inet_pton reads a C string: a zero byte inside the view would silently cut the text short.
bool toCString(std::string_view text, std::string& out) {
    if (text.find('\0') != std::string_view::npos) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    out.assign(text);
    return true;
}

} // namespace

std::optional<uint32_t> parseIPv4(std::string_view text) {
    std::string input;
    if (!toCString(text, input)) {
        return std::nullopt;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, input.c_str(), &address) != 1) {
        setLastError(win32::InvalidParameter);
        return std::nullopt;
    }
    return address.s_addr;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text) {
    std::string input;
    if (!toCString(text, input)) {
        return std::nullopt;
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, input.c_str(), &address) != 1) {
        setLastError(win32::InvalidParameter);
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes{};
    // The 16 bytes are copied in network order, as inet_pton wrote them.
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

std::optional<std::string> formatIPv4(uint32_t address) {
    in_addr value{};
    // The value is taken in network byte order, the same form that parseIPv4 returns.
    value.s_addr = address;
    char buffer[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &value, buffer, sizeof buffer) == nullptr) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return std::string(buffer);
}

} // namespace platform
