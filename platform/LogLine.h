#pragma once

#include <string_view>

// The platform layer keeps no log of its own. A program's logging installs a sink once at start-up; a line is
// then logged by the logger named after the platform unit. Without a sink the lines go to stderr.
namespace platform {

enum class LogSeverity { warn, error };

using LogLineSink = void (*)(std::string_view unit, LogSeverity severity, std::string_view text);

void setLogLineSink(LogLineSink sink);

void logLine(std::string_view unit, LogSeverity severity, std::string_view text);

} // namespace platform
