#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>

// A Win32 error number: the thread's last error (kept by the platform layer) or a given code.
class WindowsErrorCode {
public:
    WindowsErrorCode();
    explicit WindowsErrorCode(unsigned long code);

    uint32_t code() const { return m_code; }
    std::string to_string() const;

private:
    uint32_t m_code;
};

// An OpenSSL error. Taking the code clears the thread's error queue, so a stale error is never blamed on a later
// failure.
class OsslErrorCode {
public:
    OsslErrorCode();
    explicit OsslErrorCode(unsigned long code);

    unsigned long code() const { return m_code; }
    std::string to_string() const;
    static std::string osslErrorToString(unsigned long code);

private:
    unsigned long m_code;
};

// A C runtime error number.
class UnixErrorCode {
public:
    UnixErrorCode();
    explicit UnixErrorCode(int code);

    int code() const { return m_code; }
    std::string to_string() const;

private:
    int m_code;
};

template <> struct fmt::formatter<WindowsErrorCode> : fmt::formatter<std::string_view> {
    auto format(const WindowsErrorCode& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
    }
};

template <> struct fmt::formatter<OsslErrorCode> : fmt::formatter<std::string_view> {
    auto format(const OsslErrorCode& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
    }
};

template <> struct fmt::formatter<UnixErrorCode> : fmt::formatter<std::string_view> {
    auto format(const UnixErrorCode& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
    }
};
