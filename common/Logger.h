#pragma once

#include "Formatters.h"
#include "LogLevel.h"

#include <memory>
#include <spdlog/logger.h>
#include <string>
#include <string_view>

// One named logger per source unit and the process-wide switches that attach sinks to all of them at once.
namespace tavro_logger {

inline constexpr std::string_view linePattern = "%^%L[%Y-%m-%d %H:%M:%S][%n]: %v%$";
inline constexpr std::string_view eventLogPattern = "%n: %v";
inline constexpr std::size_t logFileSize = 5242880;
inline constexpr std::size_t logFileCount = 3;

// Creates and registers the logger of one source unit, named after the path's stem; level info, flushing every
// message. Called from each unit's static initialisation.
std::shared_ptr<spdlog::logger> createLogger(const std::string& sourcePath);

// The logger of one platform unit (the layer's lines are logged under the unit's name); made on first use.
std::shared_ptr<spdlog::logger> platformLogger(std::string_view unit);

// The logger of that name, made on first use: for units whose lines belong under another unit's name, so that
// several units share it.
std::shared_ptr<spdlog::logger> namedLogger(std::string_view name);

// Stores the stem of argv[0] as the program name and attaches the event-log sink to every logger.
// Throws tavro::Exception "Wrong logger name:  {}" for a stem outside [a-zA-Z0-9_-].
void setProgramName(std::string_view argv0);
std::string programName();

// Attaches the coloured stderr sink when stderr is a terminal or force is true.
void setLogToStdErr(bool force);

// The rotating file "<program>_log.txt" in the process's private temporary directory; an on/off switch.
// enableLogToFile throws tavro::Exception when that folder is not private to the user, and spdlog's exception
// when the file cannot be opened or is a link.
void enableLogToFile();
void disableLogToFile();
bool isLogToFileEnabled();
std::filesystem::path logFilePath();

// For the top-level handler of a program that ends with a fatal error, before it logs the error: when no console
// sink will show the handler's critical line (standard error is no terminal and the stderr option was not given),
// writes "<program>: <reason>" to standard error, once. With a console sink nothing is written here: the critical
// line says why. The program is the stored program name unless given (a command line refused before it is set).
void reportFatalWithoutConsole(std::string_view reason, std::string_view program = {});

void setLogLevel(LogLevel level);
void resetLogLevel();

} // namespace tavro_logger

// Attaches the event-log sink (source = program name, event id 1000) to every logger.
void setBaseLoggerSink();

// Each unit declares its logger with this, named after its own source file.
#define TAVRO_UNIT_LOGGER(name) static const std::shared_ptr<spdlog::logger> name = tavro_logger::createLogger(__FILE__)
// A unit whose lines a reader filters under another name declares its logger with this.
#define TAVRO_NAMED_LOGGER(name, loggerName)                                                                           \
    static const std::shared_ptr<spdlog::logger> name = tavro_logger::namedLogger(loggerName)
