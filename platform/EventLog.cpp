#include "platform/EventLog.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::eventlog {

namespace {

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Copies the runs between special characters in one piece.
    for (;;) {
        const std::size_t special = text.find_first_of("&<>\"\n\r");
        out.append(text.substr(0, special));
        if (special == std::string_view::npos) {
            return out;
        }
        switch (text[special]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += "&#10;";
            break;
        default:
            out += "&#13;";
            break;
        }
        text.remove_prefix(special + 1);
    }
}

std::string utcTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
    return buf;
}

std::string computerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

} // namespace

std::filesystem::path channelFile(std::string_view channel) {
    return stateDirectory() / "eventlog" / (std::string(channel) + ".log");
}

std::string renderXml(std::string_view channel, const Record& record, std::string_view systemTime, long processId,
                      long threadId, std::string_view computer) {
    std::string xml;
    xml.reserve(record.data.size() + 512);
    xml += "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider Name=\"";
    xml += escapeXml(record.provider);
    xml += "\"/><EventID>" + std::to_string(record.eventId) + "</EventID><Level>" +
           std::to_string(static_cast<int>(record.level)) + "</Level><TimeCreated SystemTime=\"";
    xml += systemTime;
    xml += "\"/><Execution ProcessID=\"" + std::to_string(processId) + "\" ThreadID=\"" + std::to_string(threadId) +
           "\"/><Channel>";
    xml += escapeXml(channel);
    xml += "</Channel><Computer>";
    xml += escapeXml(computer);
    xml += "</Computer></System><EventData><Data>";
    xml += escapeXml(record.data);
    xml += "</Data></EventData></Event>";
    return xml;
}

std::filesystem::path writerFolder(std::string_view channel) {
    return stateDirectory() / "eventlog" / (std::string(channel) + ".d");
}

std::filesystem::path writerFile(std::string_view channel, uid_t uid) {
    return writerFolder(channel) / (std::to_string(uid) + ".log");
}

namespace {

constexpr mode_t writerFolderMode = 01733;

// Root's writers keep the folder where everyone else writes: root's, sticky, open for creating files only, so
// that a user can add its own file but neither list, replace nor remove anyone else's.
void ensureWriterFolder(std::string_view channel) {
    const auto folder = writerFolder(channel);
    if (::mkdir(folder.c_str(), writerFolderMode) != 0 && errno != EEXIST) {
        return;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & 07777) != writerFolderMode) {
        ::chmod(folder.c_str(), writerFolderMode);
    }
}

// A non-root writer's own file: only in root's sticky folder, never through a link, and only a file it owns.
int openWriterFile(std::string_view channel) {
    const auto folder = writerFolder(channel);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & S_ISVTX) == 0) {
        setLastError(win32::AccessDenied);
        return -1;
    }
    const uid_t uid = ::geteuid();
    const int fd =
        ::open(writerFile(channel, uid).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid) {
        ::close(fd);
        setLastError(win32::AccessDenied);
        return -1;
    }
    return fd;
}

int openChannelFile(std::string_view channel) {
    const auto file = channelFile(channel);
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0644);
    // The folder is made on first use only: a program that did not create it may not change its mode.
    if (fd < 0 && errno == ENOENT) {
        if (!ensureDirectory(file.parent_path(), 0755)) {
            return -1;
        }
        fd = ::open(file.c_str(), flags, 0644);
    }
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    ensureWriterFolder(channel);
    return fd;
}

} // namespace

bool write(std::string_view channel, const Record& record) {
    std::string line = renderXml(channel, record, utcTimeNow(), static_cast<long>(::getpid()),
                                 static_cast<long>(::syscall(SYS_gettid)), computerName());
    line += '\n';
    // The channel file stays root's; everyone else appends to a file of its own beside it.
    const int fd = ::geteuid() == 0 ? openChannelFile(channel) : openWriterFile(channel);
    if (fd < 0) {
        return false;
    }
    // One write on an O_APPEND descriptor keeps records of different processes whole.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        setLastErrorFromErrno(n < 0 ? err : ENOSPC);
        return false;
    }
    return true;
}

} // namespace platform::eventlog
