#include "Logger.h"

#include "EventLogSink.h"
#include "Exception.h"
#include "platform/StateDir.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace tavro_logger {

namespace {

// Every logger holds this one dispatching sink; the switches change its members under its own lock, so a
// switch never races a log call running on another thread.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sharedSink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::mutex& nameMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& programNameStorage() {
    static std::string name;
    return name;
}

std::unique_ptr<spdlog::formatter> lineFormatter() {
    return std::make_unique<spdlog::pattern_formatter>(std::string(linePattern), spdlog::pattern_time_type::local,
                                                       "\r\n");
}

template <typename SinkType>
bool hasSink() {
    const auto sinks = sharedSink()->sinks();
    return std::any_of(sinks.begin(), sinks.end(),
                       [](const spdlog::sink_ptr& sink) { return dynamic_cast<SinkType*>(sink.get()) != nullptr; });
}

template <typename SinkType>
void removeSinks() {
    auto& dist = *sharedSink();
    for (const auto& sink : dist.sinks()) {
        if (dynamic_cast<SinkType*>(sink.get()) != nullptr) {
            dist.remove_sink(sink);
        }
    }
}

} // namespace

std::shared_ptr<spdlog::logger> createLogger(const std::string& sourcePath) {
    // Both slash kinds separate folders.
    std::string stem = sourcePath;
    if (const auto slash = stem.find_last_of("/\\"); slash != std::string::npos) {
        stem.erase(0, slash + 1);
    }
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) {
        stem.erase(dot);
    }
    auto logger = std::make_shared<spdlog::logger>(stem, sharedSink());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

void setProgramName(std::string_view argv0) {
    const std::string stem = std::filesystem::path(std::string(argv0)).stem().string();
    static const std::regex allowed("^[a-zA-Z0-9_-]+$", std::regex::ECMAScript);
    if (!std::regex_match(stem, allowed)) {
        throw tavro::Exception("Wrong logger name:  {}", stem);
    }
    {
        std::lock_guard lock(nameMutex());
        programNameStorage() = stem;
    }
    setBaseLoggerSink();
}

std::string programName() {
    std::lock_guard lock(nameMutex());
    return programNameStorage();
}

void setLogToStdErr(bool force) {
    if (!force && ::isatty(::fileno(stderr)) == 0) {
        return;
    }
    if (hasSink<spdlog::sinks::stderr_color_sink_mt>()) {
        return;
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_formatter(lineFormatter());
    sharedSink()->add_sink(sink);
}

std::filesystem::path logFilePath() { return platform::tempDirectory() / (programName() + "_log.txt"); }

void enableLogToFile() {
    if (hasSink<spdlog::sinks::rotating_file_sink_mt>()) {
        return;
    }
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logFilePath().string(), logFileSize,
                                                                        logFileCount, false);
    sink->set_formatter(lineFormatter());
    sharedSink()->add_sink(sink);
}

void disableLogToFile() { removeSinks<spdlog::sinks::rotating_file_sink_mt>(); }

bool isLogToFileEnabled() { return hasSink<spdlog::sinks::rotating_file_sink_mt>(); }

void setLogLevel(LogLevel level) {
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) {
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
    });
}

void resetLogLevel() { setLogLevel(LogLevel::info); }

} // namespace tavro_logger

void setBaseLoggerSink() {
    auto& dist = *tavro_logger::sharedSink();
    for (const auto& sink : dist.sinks()) {
        if (dynamic_cast<tavro_logger::EventLogSink*>(sink.get()) != nullptr) {
            dist.remove_sink(sink);
        }
    }
    dist.add_sink(std::make_shared<tavro_logger::EventLogSink>(tavro_logger::programName(), 1000));
}
