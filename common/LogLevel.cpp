/*
 * Converts the six log levels to their lowercase names and back by scanning one shared table, so
 * an entry added there serves both directions.
 */
#include "LogLevel.h"

#include <array>
#include <utility>

namespace tavro_logger {

namespace {
// Each level and each name appears once, so each scan stops at its single match and the table's
// order does not change any result.
constexpr std::array<std::pair<LogLevel, std::string_view>, 6> levelNames{{
    {LogLevel::trace, "trace"},
    {LogLevel::debug, "debug"},
    {LogLevel::info, "info"},
    {LogLevel::warn, "warn"},
    {LogLevel::error, "error"},
    {LogLevel::critical, "critical"},
}};
} // namespace

std::string_view logLevelToString(LogLevel level) {
    for (const auto& [value, name] : levelNames) {
        if (value == level) {
            return name;
        }
    }
    return "Unknown";
}

std::optional<LogLevel> logLevelFromString(std::string_view name) {
    for (const auto& [value, text] : levelNames) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tavro_logger
