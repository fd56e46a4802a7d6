#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Strict textual IP addresses, as the socket library reads and writes them: only the full dotted-decimal IPv4 form
// (no leading zeros, no short forms such as "127.1") and the standard IPv6 forms.
namespace platform {

// The IPv4 address in network byte order; none, with the last error set, when the text is not one. Text with an
// embedded zero byte is refused.
std::optional<uint32_t> parseIPv4(std::string_view text);

// The 16 address bytes; none, with the last error set, when the text is not an IPv6 address.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

// The dotted-decimal text of an IPv4 address given in network byte order; none, with the last error set, on
// failure.
std::optional<std::string> formatIPv4(uint32_t address);

} // namespace platform
