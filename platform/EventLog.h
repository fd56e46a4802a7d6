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

// A channel keeps its newest records, as Windows caps a log: root's file and each writer's own file may grow to
// half the channel's size, then the older half, "<file>.1", is dropped and the file starts again.
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<channel>, value "MaxSize" (bytes), read
// once per process; between 1 MiB and 4 GiB, 20 MiB when unset.
inline constexpr std::uint64_t defaultMaxChannelSize = 20 * 1024 * 1024;
std::uint64_t maxChannelSize(std::string_view channel);

// The previous file of a channel's or writer's file: "<file>.1".
std::filesystem::path previousFile(const std::filesystem::path& file);

// The longest text a record keeps; a longer one is cut there and says how long it was.
inline constexpr std::size_t maxRecordText = 32 * 1024;

// <state>/eventlog/<channel>.d: root's folder (0755, made by root's first write) where each non-root writer keeps
// its own files, made for it by root; readers take a file only when its owner is the uid it is named after. A folder
// an older version left open to everyone (sticky, 1733) is taken over once by root: closed, and every entry in it
// that is not a file of the uid its name gives is moved into root's quarantine.
std::filesystem::path writerFolder(std::string_view channel);
std::filesystem::path writerFile(std::string_view channel, uid_t uid);

// The lock a writer takes around each record and, alone, to rotate a file: "<file>.lock" beside it, that only the
// writer's account can open (0600), so that no other account can hold a writer at its rotation point. A writer waits
// for it a second at most, then writes or rotates all the same (and for a while after that only tries it).
std::filesystem::path rotationLockFile(const std::filesystem::path& file);

// Root makes the account's own writer files (current, previous and rotation lock) where no account can create an
// entry, and gives them to the account; a name already there was made by root before and is left as its account
// made it. Until then the account's writes fail. false with the last error set when they cannot be made.
bool provideWriterFiles(std::string_view channel, uid_t uid);

// Appends one record with the current time (UTC), process and thread id and computer name, in one write, its
// text cut to maxRecordText; the file is rotated first when the record would take it past its half of the
// channel's size. false with the last error set when the file cannot be written.
bool write(std::string_view channel, const Record& record);

// The XML text of one record (no line end); text in the data is escaped so the record stays on one line, and
// characters XML does not allow and bytes that are not UTF-8 are written as U+FFFD, so the record is always
// well-formed XML.
std::string renderXml(std::string_view channel, const Record& record, std::string_view systemTime, long processId,
                      long threadId, std::string_view computer);

// The length of the text once escaped as a record holds it.
std::size_t escapedSize(std::string_view text);
// How many bytes of the start of the text, whole characters only, take at most maxBytes once escaped; what they take
// is stored in `escaped`. Reads no further than that.
std::size_t escapedFit(std::string_view text, std::size_t maxBytes, std::size_t* escaped = nullptr);

// The bytes one record of this text costs the channel's file, as write() would store it now (its text cut to
// maxRecordText as write() cuts it).
std::size_t storedSize(std::string_view channel, const Record& record);

// The longest record a query passes on; longer lines are skipped.
inline constexpr std::size_t maxRecordSize = 1024 * 1024;

// The most a query reads of each file (current and previous, of root's channel and of each writer): the half of the
// channel's size a writer keeps, and a record. Of a longer file only its newest records within the bound are read.
std::uint64_t maxReadSize(std::string_view channel);

// The most a query reads of the non-root writers' files in all, and holds of their records: twice maxReadSize, as
// much as one writer's two files hold, so that all writers together are seen as one capped channel would keep them.
std::uint64_t maxWritersReadSize(std::string_view channel);

// The most writers a query reads: those whose files changed last.
inline constexpr std::size_t maxQueryWriters = 4096;

// The most writers' files a query says something of by name; the rest are counted in one line.
inline constexpr std::size_t maxReportedWriterFiles = 8;

// Streams the records of one provider (exact name) written at or after sinceUtc, oldest first (on equal times root's
// first, then by writer's uid): the channel file merged with the files of non-root writers (<channel>.d/<uid>.log,
// taken only when the uid owns the file and it is no link and no mount), each file read after its previous one
// (<file>.1), each within maxReadSize, and the writers' files all together within maxWritersReadSize: each writer
// first its newest records within an even share of it, the rest the newest records of all; a query holds a few
// descriptors and a bounded amount of memory however many writers there are. A record without a time takes the time of
// the provider's record before it in its file. Lines that are no record, are longer than maxRecordSize or have an
// unreadable time are passed over and counted; when the query ends, each file's counts, a file's older part past the
// bound, a writer's file that cannot be read and writers passed over are passed to onSkipped once each, of writers'
// files by name for at most maxReportedWriterFiles. A missing channel is empty. false with the last error set when
// root's channel file exists and cannot be read.
bool query(std::string_view channel, std::string_view provider, std::chrono::system_clock::time_point sinceUtc,
           const std::function<void(std::string_view xml)>& onRecord,
           const std::function<void(std::string_view reason)>& onSkipped);

// The time of a record's SystemTime text ("2026-03-05T08:09:10.123456789Z"); none when it is no such text or a
// time the system clock cannot hold (before 1677 or after 2262).
std::optional<std::chrono::system_clock::time_point> parseSystemTime(std::string_view text);

} // namespace platform::eventlog
