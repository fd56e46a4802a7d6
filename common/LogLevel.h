#pragma once

#include <QMetaType>
#include <optional>
#include <string_view>

// The logging library's level numbers, passed to it unchanged. Settings and local messages carry the name.
enum class LogLevel : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, critical = 5 };

Q_DECLARE_METATYPE(LogLevel)

namespace tavro_logger {

// "trace" ... "critical"; "Unknown" for a value outside the table.
std::string_view logLevelToString(LogLevel level);

// Exact, case-sensitive match with the six names; none when nothing matches.
std::optional<LogLevel> logLevelFromString(std::string_view name);

} // namespace tavro_logger
