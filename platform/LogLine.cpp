/*
 * Sends each platform log line to the sink installed by setLogLineSink, or to stderr when none is
 * set; the sink lives in an atomic pointer.
 */
#include "platform/LogLine.h"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {
std::atomic<LogLineSink> g_sink{nullptr};
}

void setLogLineSink(LogLineSink sink) {
    g_sink.store(sink);
}

void logLine(std::string_view unit, LogSeverity severity, std::string_view text) {
    if (const LogLineSink sink = g_sink.load()) {
        sink(unit, severity, text);
        return;
    }
    // The fallback writes lines such as "W[unit]: text"; %.*s is used because the views need not
    // end in NUL.
    std::fprintf(stderr, "%s[%.*s]: %.*s\n", severity == LogSeverity::error ? "E" : "W", static_cast<int>(unit.size()),
                 unit.data(), static_cast<int>(text.size()), text.data());
}

} // namespace platform
