#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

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

// <state>/eventlog/<channel>.d: root's sticky folder (1733, made by root's first write) where each non-root
// writer keeps its own <uid>.log; readers take a file only when its owner is the uid it is named after.
std::filesystem::path writerFolder(std::string_view channel);
std::filesystem::path writerFile(std::string_view channel, uid_t uid);

// Appends one record with the current time (UTC), process and thread id and computer name, in one write.
// false with the last error set when the file cannot be written.
bool write(std::string_view channel, const Record& record);

// The XML text of one record (no line end); text in the data is escaped so the record stays on one line, and
// characters XML does not allow and bytes that are not UTF-8 are written as U+FFFD, so the record is always
// well-formed XML.
std::string renderXml(std::string_view channel, const Record& record, std::string_view systemTime, long processId,
                      long threadId, std::string_view computer);

// The longest record a query passes on; longer lines are skipped.
inline constexpr std::size_t maxRecordSize = 1024 * 1024;

// Streams the records of one provider (exact name) written at or after sinceUtc, oldest first: the channel file
// merged with the files of non-root writers (<channel>.d/<uid>.log, taken only when the uid owns the file and it
// is no link). A record without a time takes the time of the provider's record before it in its file. A line that
// is no record or is longer than maxRecordSize is passed to onSkipped with the reason, and the query goes on. A
// missing channel is empty. false with the last error set when a file that exists cannot be read.
bool query(std::string_view channel, std::string_view provider, std::chrono::system_clock::time_point sinceUtc,
           const std::function<void(std::string_view xml)>& onRecord,
           const std::function<void(std::string_view reason)>& onSkipped);

// The time of a record's SystemTime text ("2026-03-05T08:09:10.123456789Z"); none when it is no such text or a
// time the system clock cannot hold (before 1677 or after 2262).
std::optional<std::chrono::system_clock::time_point> parseSystemTime(std::string_view text);

} // namespace platform::eventlog
