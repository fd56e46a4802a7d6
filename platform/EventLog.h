#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The emulated Windows event log: one append-only file per channel under the state directory, one record per
// line in the Windows event XML form, so that both programs can share a channel and the diagnostics can read it.
namespace platform::eventlog {

enum class Level : int { Critical = 1, Error = 2, Warning = 3, Information = 4, Verbose = 5 };

struct Record {
    std::string provider;
    uint32_t eventId = 0;
    Level level = Level::Information;
    std::string data;
};

// <state>/eventlog/<channel>.log
std::filesystem::path channelFile(std::string_view channel);

// Appends one record with the current time (UTC), process and thread id and computer name, in one write.
// false with the last error set when the file cannot be written.
bool write(std::string_view channel, const Record& record);

// The XML text of one record (no line end); text in the data is escaped so the record stays on one line, and
// characters XML does not allow and bytes that are not UTF-8 are written as U+FFFD, so the record is always
// well-formed XML.
std::string renderXml(std::string_view channel, const Record& record, std::string_view systemTime, long processId,
                      long threadId, std::string_view computer);

} // namespace platform::eventlog
