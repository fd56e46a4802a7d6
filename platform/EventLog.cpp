#include "platform/EventLog.h"

#include "platform/EventLogInternal.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/StateDir.h"

#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::eventlog {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of the text (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2) || (lead == 0xE0 && byte(1) < 0xA0) ||
            (lead == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3) || (lead == 0xF0 && byte(1) < 0x90) ||
            (lead == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// Text as XML character data or attribute value on one line. Characters XML does not allow (control
// characters other than tab, U+FFFE, U+FFFF) and bytes that are not UTF-8 become U+FFFD, so that every record
// stays well-formed whatever a message holds. The escaped form of each character of the text is handed to `out` in
// order, with the bytes of the text it stands for; `out` returns false to stop there.
template <typename Out> void escapeInto(std::string_view text, Out&& out) {
    while (!text.empty()) {
        const char c = text.front();
        const std::size_t length = utf8SequenceLength(text);
        std::string_view piece;
        std::size_t taken = 1;
        if (length == 0) {
            piece = replacementCharacter;
        } else if (length > 1) {
            const std::string_view sequence = text.substr(0, length);
            piece = sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF" ? replacementCharacter : sequence;
            taken = length;
        } else {
            switch (c) {
            case '&':
                piece = "&amp;";
                break;
            case '<':
                piece = "&lt;";
                break;
            case '>':
                piece = "&gt;";
                break;
            case '"':
                piece = "&quot;";
                break;
            case '\n':
                piece = "&#10;";
                break;
            case '\r':
                piece = "&#13;";
                break;
            case '\t':
                piece = text.substr(0, 1);
                break;
            default:
                piece = static_cast<unsigned char>(c) < 0x20 ? replacementCharacter : text.substr(0, 1);
            }
        }
        if (!out(piece, taken)) {
            return;
        }
        text.remove_prefix(taken);
    }
}

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escapeInto(text, [&out](std::string_view piece, std::size_t) {
        out += piece;
        return true;
    });
    return out;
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

std::filesystem::path previousFile(const std::filesystem::path& file) {
    return file.string() + ".1";
}

std::uint64_t maxChannelSize(std::string_view channel) {
    constexpr std::uint64_t smallest = 1024 * 1024;
    constexpr std::uint64_t largest = 4ULL * 1024 * 1024 * 1024;
    static std::mutex mutex;
    static std::map<std::string, std::uint64_t, std::less<>> known; // by channel file: tests change the state folder
    // Reading the registry may log a line, which comes back here: that line takes the default.
    thread_local bool reading = false;
    const std::string key = channelFile(channel).string();
    {
        std::lock_guard lock(mutex);
        if (const auto found = known.find(key); found != known.end()) {
            return found->second;
        }
    }
    if (reading) {
        return defaultMaxChannelSize;
    }
    reading = true;
    std::uint64_t size = defaultMaxChannelSize;
    {
        const auto settings =
            openRegistryPath(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\") +
                             QString::fromUtf8(channel.data(), static_cast<qsizetype>(channel.size())));
        bool ok = false;
        const qulonglong value =
            settings->value(registryValueName(*settings, QStringLiteral("MaxSize"))).toULongLong(&ok);
        if (ok && value > 0) {
            size = std::clamp<std::uint64_t>(value, smallest, largest);
        }
    }
    reading = false;
    std::lock_guard lock(mutex);
    known.emplace(key, size);
    return size;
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

std::size_t escapedSize(std::string_view text) {
    std::size_t size = 0;
    escapeInto(text, [&size](std::string_view piece, std::size_t) {
        size += piece.size();
        return true;
    });
    return size;
}

std::size_t escapedFit(std::string_view text, std::size_t maxBytes, std::size_t* escaped) {
    std::size_t size = 0;
    std::size_t fit = 0;
    escapeInto(text, [&](std::string_view piece, std::size_t taken) {
        if (size + piece.size() > maxBytes) {
            return false;
        }
        size += piece.size();
        fit += taken;
        return true;
    });
    if (escaped != nullptr) {
        *escaped = size;
    }
    return fit;
}

std::size_t storedSize(std::string_view channel, const Record& record) {
    // The record around the text as write() renders it, with the longest time and ids it writes, and its line end.
    const Record empty{record.provider, record.eventId, record.level, {}};
    const std::string frame =
        renderXml(channel, empty, "0000-00-00T00:00:00.000000000Z", 9999999, 9999999, computerName());
    const std::string_view data(record.data);
    // A longer text is cut and told (cutText): its mark is a few dozen bytes.
    const std::size_t text =
        data.size() > maxRecordText ? escapedSize(data.substr(0, maxRecordText)) + 64 : escapedSize(data);
    return frame.size() + 1 + text;
}

namespace {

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
    prepareWriterFolder(channel);
    return fd;
}

// The text up to maxRecordText bytes (never half a UTF-8 sequence), then how long it was.
std::string cutText(std::string_view text) {
    std::size_t keep = maxRecordText;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    std::string cut(text.substr(0, keep));
    cut += " [record cut: " + std::to_string(text.size()) + " bytes]";
    return cut;
}

// Root's rotation lock of its channel file, taken within rotationLockWait; -1 when it cannot be had. It is a file
// beside the one it guards that only root can open: a lock on the record files themselves, which everyone may read,
// would let any account hold root's writers at their rotation point.
int takeRotationLock(const std::filesystem::path& file) {
    const int fd =
        ::open(rotationLockFile(file).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
        !takeLock(fd, LOCK_EX)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Root's channel file an open descriptor appends to is full: its older half goes, the file becomes the previous one
// and an empty file takes its name, under root's rotation lock so that concurrent writers rotate once. Both names
// are root's throughout (swapped, not renamed away). When the previous file cannot be used the records are dropped
// instead: the bound holds either way. Without the lock (held past the wait) the rotation goes on all the same: the
// bound holds, and at worst a writer rotating at the same moment drops the older half early.
void rotate(int fd, const std::filesystem::path& file, std::uint64_t limit) {
    const int lock = takeRotationLock(file);
    struct stat open {};
    struct stat named {};
    // Another writer may have rotated already while this one waited.
    if (::fstat(fd, &open) == 0 && ::lstat(file.c_str(), &named) == 0 && sameFile(open, named) &&
        static_cast<std::uint64_t>(open.st_size) > limit) {
        const auto previous = previousFile(file);
        bool swapped = false;
        const int old = ::open(previous.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        struct stat info {};
        if (old >= 0 && ::fstat(old, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ::ftruncate(old, 0) == 0) {
            swapped = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, previous.c_str(), RENAME_EXCHANGE) == 0 ||
                      ((errno == EINVAL || errno == ENOSYS) && ::rename(file.c_str(), previous.c_str()) == 0);
        }
        if (old >= 0) {
            ::close(old);
        }
        if (!swapped && ::ftruncate(fd, 0) != 0) {
            setLastErrorFromErrno(errno);
        }
    }
    if (lock >= 0) {
        ::close(lock);
    }
}

} // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool appendLine(int fd, const std::string& line) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        setLastErrorFromErrno(n < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

bool write(std::string_view channel, const Record& record) {
    std::string line;
    if (record.data.size() > maxRecordText) {
        line = renderXml(channel, {record.provider, record.eventId, record.level, cutText(record.data)}, utcTimeNow(),
                         static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)), computerName());
    } else {
        line = renderXml(channel, record, utcTimeNow(), static_cast<long>(::getpid()),
                         static_cast<long>(::syscall(SYS_gettid)), computerName());
    }
    line += '\n';
    // The channel file stays root's; everyone else appends to files of its own beside it.
    if (::geteuid() != 0) {
        return appendAsWriter(channel, line);
    }
    int fd = openChannelFile(channel);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    const std::uint64_t half = maxChannelSize(channel) / 2;
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) + line.size() > half) {
        rotate(fd, channelFile(channel), half > line.size() ? half - line.size() : 0);
        ::close(fd);
        fd = openChannelFile(channel);
        if (fd < 0) {
            return false;
        }
    }
    const bool written = appendLine(fd, line);
    ::close(fd);
    return written;
}

} // namespace platform::eventlog
