#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// What the event log's own files share, for them alone: EventLog.cpp (the channel and its records),
// EventLogWriters.cpp (the non-root writers' files) and EventLogQuery.cpp (the query).
namespace platform::eventlog {

// EventLog.cpp

bool sameFile(const struct stat& a, const struct stat& b);

// One record on a descriptor opened to append: one write keeps records of different processes whole.
bool appendLine(int fd, const std::string& line);

// EventLogWriters.cpp

// The uid a writer's name gives ("<uid>.log", "<uid>.log.1", "<uid>.log.lock"); none for any other name.
std::optional<uid_t> writerNameUid(std::string_view name);

// Root's first write of a process makes the writers' folder, or takes over one an older version left, so that no
// account adds to it from the service's start on.
void prepareWriterFolder(std::string_view channel);

// Takes the lock (LOCK_SH or LOCK_EX) on the descriptor within rotationLockWait; false when it cannot be had.
bool takeLock(int fd, int operation);

// A non-root writer appends with its rotation lock held shared and rotates with it held alone, so that what another
// process of the account appends meanwhile is neither lost in the copy nor emptied away. Without the lock (held past
// the wait by a stuck process of the same account, or spoiled by the account itself) it writes and rotates all the
// same: the bound holds, and at worst a record written at that moment is lost.
bool appendAsWriter(std::string_view channel, const std::string& line);

// EventLogQuery.cpp

// The offset of the first line that starts at or after the offset, reading no further than the end; the end when no
// line starts before it.
std::uint64_t lineStartFrom(int fd, std::uint64_t offset, std::uint64_t end);

} // namespace platform::eventlog
