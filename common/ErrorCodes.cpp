/*
 * Wraps three kinds of error number, each taken from the current thread state or given explicitly.
 * to_string pairs the number with its text, and the fmt formatters in the header call it.
 */
#include "ErrorCodes.h"

#include "Windows/WinApiHelpers.h"
#include "platform/LastError.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>

WindowsErrorCode::WindowsErrorCode() : m_code(platform::getLastError()) {}

WindowsErrorCode::WindowsErrorCode(unsigned long code) : m_code(static_cast<uint32_t>(code)) {}

std::string WindowsErrorCode::to_string() const {
    return fmt::format("Win Error = {}: {}", m_code, WinApiHelpers::winErrorToString(m_code));
}

// ERR_get_error takes the oldest queued error, and clearing drops the rest, so only the first
// failure is kept.
OsslErrorCode::OsslErrorCode() : m_code(ERR_get_error()) {
    ERR_clear_error();
}

// Clears the queue even for a given code, so earlier errors do not outlive this object.
OsslErrorCode::OsslErrorCode(unsigned long code) : m_code(code) {
    ERR_clear_error();
}

std::string OsslErrorCode::osslErrorToString(unsigned long code) {
    std::array<char, 1024> buffer{};
    // The text is cut to fit and terminated inside the zeroed buffer, so the std::string stops at
    // the terminator.
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

std::string OsslErrorCode::to_string() const {
    // Padded hex with prefix: code 255 prints as 0x000000ff.
    return fmt::format("SSL Error Code = {:#010x}: {}", m_code, osslErrorToString(m_code));
}

// errno is read at construction, so the object must be built before any other call can change it.
UnixErrorCode::UnixErrorCode() : m_code(errno) {}

UnixErrorCode::UnixErrorCode(int code) : m_code(code) {}

std::string UnixErrorCode::to_string() const {
    std::array<char, 256> buffer{};
    // The GNU strerror_r returns the text, which need not be in the buffer.
    const char* text = ::strerror_r(m_code, buffer.data(), buffer.size());
    return fmt::format("errno = {}: {}", m_code, text);
}
