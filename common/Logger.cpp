#include "Logger.h"

#include "ErrorCodes.h"
#include "EventLogSink.h"
#include "Exception.h"
#include "LogBudget.h"
#include "StringHelper.h"
#include "platform/EventLog.h"
#include "platform/FileOps.h"
#include "platform/LogLine.h"
#include "platform/StateDir.h"

#include <algorithm>
#include <cctype>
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

// What the event log keeps of a record of this logger around its text (EventLogSink writes "<logger>: <text>" as
// the program's record).
std::size_t frameBytes(std::string_view loggerName) {
    const platform::eventlog::Record record{programName(), 1000, platform::eventlog::Level::Information,
                                            std::string(loggerName) + ": "};
    return platform::eventlog::storedSize(eventLogChannel, record);
}

// The one dispatching sink that every logger holds. Its member list is read by log calls under the sink's own
// lock, so every change to it takes that lock too: a switch never races a log call on another thread.
class DispatchSink final : public spdlog::sinks::dist_sink_mt {
public:
    template <typename SinkType> bool contains() {
        std::lock_guard lock(mutex_);
        return std::any_of(sinks_.begin(), sinks_.end(), isA<SinkType>);
    }

    // Removes the members of the type and appends the new sink, if any, in one step.
    template <typename SinkType> void replace(spdlog::sink_ptr sink) {
        std::lock_guard lock(mutex_);
        std::erase_if(sinks_, isA<SinkType>);
        if (sink) {
            sinks_.push_back(std::move(sink));
        }
    }

protected:
    // The last net under every line of the program, whatever sink it goes to: a private key never reaches one,
    // whichever field or text holds it.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // A line another party causes (a client's request, a gateway's message) is drawn from that party's budget,
        // and a line of none from the program's own, for its record and the bytes the event log keeps of it.
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::vector<LogBudget::Notice> notices;
        const LogBudget::Verdict verdict = LogBudget::shared().admitLine(name, payload, &frameBytes, notices);
        for (const auto& notice : notices) {
            const spdlog::details::log_msg line(spdlog::source_loc{}, notice.logger,
                                                notice.warn ? spdlog::level::warn : spdlog::level::info, notice.text);
            spdlog::sinks::dist_sink_mt::sink_it_(line);
        }
        if (!verdict.write) {
            return;
        }
        if (!verdict.cut.empty()) {
            payload = verdict.cut;
        }
        if (!StringHelper::holdsPrivateKey(payload)) {
            if (verdict.cut.empty()) {
                spdlog::sinks::dist_sink_mt::sink_it_(msg);
                return;
            }
            spdlog::details::log_msg copy(msg);
            copy.payload = spdlog::string_view_t(payload.data(), payload.size());
            spdlog::sinks::dist_sink_mt::sink_it_(copy);
            return;
        }
        const std::string masked = StringHelper::maskPrivateKeys(payload);
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(masked.data(), masked.size());
        spdlog::sinks::dist_sink_mt::sink_it_(copy);
    }

private:
    template <typename SinkType> static bool isA(const spdlog::sink_ptr& sink) {
        return dynamic_cast<SinkType*>(sink.get()) != nullptr;
    }
};

// Loggers hold it by shared pointer, so it outlives this static when they outlive it at exit.
const std::shared_ptr<DispatchSink>& sharedSink() {
    static const auto sink = std::make_shared<DispatchSink>();
    return sink;
}

// Serialises the switches, so that a test-then-add is never interleaved with another switch.
std::mutex& switchMutex() {
    static std::mutex mutex;
    return mutex;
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

using FileSink = spdlog::sinks::rotating_file_sink_mt;
using ConsoleSink = spdlog::sinks::stderr_color_sink_mt;

// Reached from platform code on any thread, possibly from inside a callback: nothing may escape.
void logPlatformLine(std::string_view unit, platform::LogSeverity severity, std::string_view text) noexcept {
    try {
        platformLogger(unit)->log(severity == platform::LogSeverity::error ? spdlog::level::err : spdlog::level::warn,
                                  "{}", text);
    } catch (...) {
        // A line that cannot be logged is dropped.
    }
}

// Installed while the program's static objects are made, before anything can reach the platform layer.
[[maybe_unused]] const bool platformLinesLogged = (platform::setLogLineSink(&logPlatformLine), true);

} // namespace

std::shared_ptr<spdlog::logger> platformLogger(std::string_view unit) {
    return namedLogger(unit);
}

std::shared_ptr<spdlog::logger> namedLogger(std::string_view name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string text(name);
    if (auto logger = spdlog::get(text)) {
        return logger;
    }
    auto logger = std::make_shared<spdlog::logger>(text, spdlog::sink_ptr(sharedSink()));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> createLogger(const std::string& sourcePath) {
    // Both slash kinds separate folders.
    std::string stem = sourcePath;
    if (const auto slash = stem.find_last_of("/\\"); slash != std::string::npos) {
        stem.erase(0, slash + 1);
    }
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) {
        stem.erase(dot);
    }
    // A unit may share its name with units that log under it (TAVRO_NAMED_LOGGER): the first one makes it.
    return namedLogger(stem);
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
    std::lock_guard lock(switchMutex());
    if (sharedSink()->contains<ConsoleSink>()) {
        return;
    }
    auto sink = std::make_shared<ConsoleSink>();
    sink->set_formatter(lineFormatter());
    sharedSink()->replace<ConsoleSink>(std::move(sink));
}

void reportFatalWithoutConsole(std::string_view reason, std::string_view program) {
    // The console sink shows the handler's critical line, which already says why: the reason once, not twice.
    if (sharedSink()->contains<ConsoleSink>()) {
        return;
    }
    std::string name = program.empty() ? programName() : std::string(program);
    if (name.empty()) {
        name = "error";
    }
    // A system message ends with its own line break; the line gets exactly one.
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())) != 0) {
        reason.remove_suffix(1);
    }
    // One write: the line is not split by another thread's output.
    const std::string line = name + ": " + std::string(reason) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::filesystem::path logFilePath() {
    const auto dir = platform::tempDirectory();
    return (dir.empty() ? platform::tempDirectoryLocation() : dir) / (programName() + "_log.txt");
}

void enableLogToFile() {
    std::lock_guard lock(switchMutex());
    if (sharedSink()->contains<FileSink>()) {
        return;
    }
    // The folder is the user's own; the file (and each one rotation opens) is never reached through a link.
    if (platform::tempDirectory().empty()) {
        throw tavro::Exception("The temporary folder {} is not private to this user. {}",
                               platform::tempDirectoryLocation(), WindowsErrorCode());
    }
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        if (!platform::prepareOwnAppendFile(name)) {
            throw spdlog::spdlog_ex(fmt::format("Refusing to log to {}: {}", name, WindowsErrorCode()));
        }
    };
    handlers.after_open = [](const spdlog::filename_t& name, std::FILE* file) {
        if (!platform::streamIsFile(file, name)) {
            throw spdlog::spdlog_ex(fmt::format("Refusing to log to {}: the file was replaced", name));
        }
    };
    // Opening the file may throw; the sink list is then unchanged.
    auto sink = std::make_shared<FileSink>(logFilePath().string(), logFileSize, logFileCount, false, handlers);
    sink->set_formatter(lineFormatter());
    sharedSink()->replace<FileSink>(std::move(sink));
}

void disableLogToFile() {
    std::lock_guard lock(switchMutex());
    sharedSink()->replace<FileSink>(nullptr);
}

bool isLogToFileEnabled() {
    return sharedSink()->contains<FileSink>();
}

void setLogLevel(LogLevel level) {
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) {
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
    });
}

void resetLogLevel() {
    setLogLevel(LogLevel::info);
}

} // namespace tavro_logger

void setBaseLoggerSink() {
    std::lock_guard lock(tavro_logger::switchMutex());
    tavro_logger::sharedSink()->replace<tavro_logger::EventLogSink>(
        std::make_shared<tavro_logger::EventLogSink>(tavro_logger::programName(), 1000));
}
