#pragma once

#include "StringHelper.h"

#include <QByteArray>
#include <QString>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>

// fmt 9 defines its formatting engine in the header, so every file that logs or throws compiled (and, in the
// sanitizer builds, instrumented) the whole engine again; the shared libfmt already holds it, and fmt 10 declares
// this itself.
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
FMT_BEGIN_DETAIL_NAMESPACE
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
FMT_END_DETAIL_NAMESPACE
FMT_END_NAMESPACE
#endif

// Formatters for the types the system passes to log calls and exceptions. They take the format options of
// a string (fill, alignment, width, precision) and apply them to the converted text.

// A path formats as its plain text, unquoted.
template <> struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
    auto format(const std::filesystem::path& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(value.string(), ctx);
    }
};

// A QString formats as its text in the local 8-bit code page.
template <> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    auto format(const QString& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(StringHelper::fromQString(value), ctx);
    }
};

// A QByteArray is read as UTF-8, then formats as a QString.
template <> struct fmt::formatter<QByteArray> : fmt::formatter<QString> {
    auto format(const QByteArray& value, fmt::format_context& ctx) const {
        return fmt::formatter<QString>::format(QString::fromUtf8(value), ctx);
    }
};
