#include "platform/EventLog.h"

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/Quarantine.h"
#include "platform/Registry.h"
#include "platform/StateDir.h"

#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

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
// stays well-formed whatever a message holds. Each piece of the escaped text is handed to `out` in order.
template <typename Out> void escapeInto(std::string_view text, Out&& out) {
    while (!text.empty()) {
        const char c = text.front();
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out(replacementCharacter);
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            const std::string_view sequence = text.substr(0, length);
            out(sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF" ? replacementCharacter : sequence);
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
        case '&':
            out("&amp;");
            break;
        case '<':
            out("&lt;");
            break;
        case '>':
            out("&gt;");
            break;
        case '"':
            out("&quot;");
            break;
        case '\n':
            out("&#10;");
            break;
        case '\r':
            out("&#13;");
            break;
        case '\t':
            out(std::string_view(&c, 1));
            break;
        default:
            out(static_cast<unsigned char>(c) < 0x20 ? replacementCharacter : std::string_view(&c, 1));
        }
        text.remove_prefix(1);
    }
}

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escapeInto(text, [&out](std::string_view piece) { out += piece; });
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
    escapeInto(text, [&size](std::string_view piece) { size += piece.size(); });
    return size;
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

std::filesystem::path writerFolder(std::string_view channel) {
    return stateDirectory() / "eventlog" / (std::string(channel) + ".d");
}

std::filesystem::path writerFile(std::string_view channel, uid_t uid) {
    return writerFolder(channel) / (std::to_string(uid) + ".log");
}

std::filesystem::path rotationLockFile(const std::filesystem::path& file) {
    return file.string() + ".lock";
}

namespace {

// Root's folder of the writers' files: no account can add, remove or rename an entry; root makes each account's.
constexpr mode_t writerFolderMode = 0755;
// A folder an older version left open, while root takes it over: closed to every account already, its old entries
// not all handled yet. A crash midway leaves this mode, and the next root process goes on from there.
constexpr mode_t takeOverMode = 01755;
// The kernel's limit of mounts: as many can be stacked on one name, each detached in turn.
constexpr int maxStackedMounts = 100000;

// The uid a writer's name gives ("<uid>.log", "<uid>.log.1", "<uid>.log.lock"); none for any other name.
std::optional<uid_t> writerNameUid(std::string_view name) {
    bool named = false;
    for (const std::string_view suffix : {".log.lock", ".log.1", ".log"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            named = true;
            break;
        }
    }
    if (!named || name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const unsigned long long uid = std::stoull(std::string(name));
    if (uid >= static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

// The names of a folder held open (no entry looked into).
std::optional<std::vector<std::string>> entryNames(int folder) {
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (dir == nullptr) {
        setLastErrorFromErrno(errno);
        if (own >= 0) {
            ::close(own);
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// An older version left the folder open for every account to add its own files: the folder is closed first, then
// what it holds is handled as a provide did then: a file of the uid its name gives stays that account's, anything
// else (another account's entry under a name not its own, a link, a folder, a fifo) goes to root's quarantine. A
// mount an account made on a name is detached first, never entered.
bool takeOver(int folder) {
    if (::fchmod(folder, takeOverMode) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    const auto names = entryNames(folder);
    if (!names) {
        return false;
    }
    for (const auto& name : *names) {
        const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
        for (int mounts = 0; mounts < maxStackedMounts && ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
             ++mounts) {
        }
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return false;
        }
        const auto uid = writerNameUid(name);
        if (uid && S_ISREG(info.st_mode) && info.st_uid == *uid) {
            continue;
        }
        // Kept for whoever looks into it; readers take no name but the account's own.
        if (moveToQuarantine(path).empty() && errno != ENOENT) {
            return false;
        }
    }
    if (::fchmod(folder, writerFolderMode) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Root's folder of the writers' files, held open: made when missing, taken over when an older version left it open.
Descriptor holdWriterFolder(std::string_view channel) {
    const auto path = writerFolder(channel);
    // The folders are made as root's first write makes them.
    std::error_code error;
    if (!std::filesystem::exists(path.parent_path(), error) && !ensureDirectory(path.parent_path(), 0755)) {
        return {};
    }
    if (::mkdir(path.c_str(), writerFolderMode) != 0 && errno != EEXIST) {
        setLastErrorFromErrno(errno);
        return {};
    }
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) {
        setLastError(win32::AccessDenied);
        return {};
    }
    if ((info.st_mode & 07777) != writerFolderMode && !takeOver(folder.get())) {
        return {};
    }
    return folder;
}

// Root's first write of a process makes the writers' folder, or takes over one an older version left, so that no
// account adds to it from the service's start on.
void prepareWriterFolder(std::string_view channel) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> prepared; // by folder: tests change the state folder
    const std::string key = writerFolder(channel).string();
    {
        std::lock_guard lock(mutex);
        if (prepared.contains(key)) {
            return;
        }
    }
    if (holdWriterFolder(channel).valid()) {
        std::lock_guard lock(mutex);
        prepared.insert(key);
    }
}

// Makes the account's file under the name, owner and mode set on its descriptor before the name appears, so that a
// crash leaves no name the account cannot use. A name already there was made so before: it is not looked at, so
// whatever the account did to its own file (a mount over it) reaches no thread of root.
bool makeAccountFile(int folder, const std::string& name, uid_t uid, mode_t mode) {
    {
        const Descriptor made(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (made.valid() && ::fchown(made.get(), uid, static_cast<gid_t>(-1)) == 0 && ::fchmod(made.get(), mode) == 0) {
            if (::linkat(made.get(), "", folder, name.c_str(), AT_EMPTY_PATH) == 0 || errno == EEXIST) {
                return true;
            }
        }
    }
    // A file system without unnamed files: made under its name, given away at once.
    const Descriptor made(
        ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!made.valid()) {
        if (errno == EEXIST) {
            return true;
        }
        setLastErrorFromErrno(errno);
        return false;
    }
    if (::fchown(made.get(), uid, static_cast<gid_t>(-1)) != 0 || ::fchmod(made.get(), mode) != 0) {
        const int error = errno;
        ::unlinkat(folder, name.c_str(), 0);
        setLastErrorFromErrno(error);
        return false;
    }
    return true;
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The offset of the first line that starts at or after the offset, reading no further than the end; the end when no
// line starts before it.
std::uint64_t lineStartFrom(int fd, std::uint64_t offset, std::uint64_t end) {
    if (offset == 0) {
        return 0;
    }
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t at = offset - 1; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) {
            return at + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return end;
}

// A lock is held for the few calls of one record or one rotation by a process of the writer's own account: one held
// longer belongs to a process of that account that is stopped or stuck.
constexpr auto rotationLockWait = std::chrono::seconds(1);

// After a wait for a lock ran out, the process's locks are only tried for a while, not waited for: a stuck holder
// costs the process one wait, not one per record.
constexpr auto lockWaitPause = std::chrono::seconds(30);

// Takes the lock (LOCK_SH or LOCK_EX) on the descriptor within rotationLockWait; false when it cannot be had.
bool takeLock(int fd, int operation) {
    static std::atomic<std::chrono::steady_clock::rep> noWaitUntil{0};
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        now.time_since_epoch().count() < noWaitUntil.load(std::memory_order_relaxed) ? now : now + rotationLockWait;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            noWaitUntil.store((std::chrono::steady_clock::now() + lockWaitPause).time_since_epoch().count(),
                              std::memory_order_relaxed);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

// One record on a descriptor opened to append: one write keeps records of different processes whole.
bool appendLine(int fd, const std::string& line) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        setLastErrorFromErrno(n < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

// Root's folder of the writers' files as a non-root writer finds it (it makes nothing there).
Descriptor openWriterFolder(std::string_view channel) {
    Descriptor folder(::open(writerFolder(channel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) {
        setLastError(win32::AccessDenied);
        return {};
    }
    return folder;
}

// One of the writer's own files, as root made it: never through a link, only a regular file the writer owns (a
// fifo would hold a blocking open for as long as its maker likes), and for a lock only one no other account can open.
Descriptor openOwnFile(int folder, const std::string& name, int flags, bool privateOnly = false) {
    Descriptor file(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (privateOnly && (info.st_mode & 077) != 0)) {
        setLastError(win32::AccessDenied);
        return {};
    }
    return file;
}

// Copies the bytes [from, to) of one file to the end of the other.
void copyRange(int from, std::uint64_t begin, std::uint64_t end, int to) {
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || ::write(to, buffer.data(), static_cast<std::size_t>(n)) != n) {
            return;
        }
        at += static_cast<std::uint64_t>(n);
    }
}

// In root's folder a writer can make no name, so it rotates within its own two files: the full file is copied into
// the previous one (at most its newest `keep` bytes, from a line start: what a query reads of it) and emptied. When the
// previous file cannot be used the records are dropped instead: the bound holds either way.
void rotateOwnFiles(int folder, int file, const std::string& name, std::uint64_t size, std::uint64_t keep) {
    const Descriptor previous = openOwnFile(folder, name + ".1", O_WRONLY);
    if (previous.valid() && ::ftruncate(previous.get(), 0) == 0) {
        copyRange(file, lineStartFrom(file, size > keep ? size - keep : 0, size), size, previous.get());
    }
    if (::ftruncate(file, 0) != 0) {
        setLastErrorFromErrno(errno);
    }
}

// A non-root writer appends with its rotation lock held shared and rotates with it held alone, so that what another
// process of the account appends meanwhile is neither lost in the copy nor emptied away. Without the lock (held past
// the wait by a stuck process of the same account, or spoiled by the account itself) it writes and rotates all the
// same: the bound holds, and at worst a record written at that moment is lost.
bool appendAsWriter(std::string_view channel, const std::string& line) {
    const std::uint64_t half = maxChannelSize(channel) / 2;
    const Descriptor folder = openWriterFolder(channel);
    if (!folder.valid()) {
        return false;
    }
    const std::string name = std::to_string(::geteuid()) + ".log";
    const Descriptor file = openOwnFile(folder.get(), name, O_RDWR | O_APPEND);
    if (!file.valid()) {
        return false;
    }
    const Descriptor lock = openOwnFile(folder.get(), name + ".lock", O_RDONLY, true);
    if (lock.valid()) {
        takeLock(lock.get(), LOCK_SH);
    }
    const std::uint64_t limit = half > line.size() ? half - line.size() : 0;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
        // Taken in place of the shared lock: another writer may rotate first, which the size then shows.
        if (lock.valid()) {
            takeLock(lock.get(), LOCK_EX);
        }
        if (::fstat(file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
            rotateOwnFiles(folder.get(), file.get(), name, static_cast<std::uint64_t>(info.st_size),
                           half + maxRecordSize);
        }
    }
    return appendLine(file.get(), line);
}

} // namespace

bool provideWriterFiles(std::string_view channel, uid_t uid) {
    if (::geteuid() != 0 || uid == 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    const Descriptor folder = holdWriterFolder(channel);
    if (!folder.valid()) {
        return false;
    }
    const std::string current = std::to_string(uid) + ".log";
    const std::pair<std::string, mode_t> names[] = {{current, 0644}, {current + ".1", 0644}, {current + ".lock", 0600}};
    for (const auto& [name, mode] : names) {
        if (!makeAccountFile(folder.get(), name, uid, mode)) {
            return false;
        }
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

namespace platform::eventlog {

namespace {

// Reads one file line by line with a bounded buffer; lines over the limit are skipped whole. A line is handed out
// as a view into the buffer when it lies there whole, valid until the next call.
class LineReader {
public:
    enum class Result { Line, TooLong, End, Failed };

    // Reads no more than the budget from where the descriptor stands.
    LineReader(int fd, std::uint64_t budget)
        : m_fd(fd), m_buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(budget, 1, 256 * 1024))),
          m_budget(budget) {}
    ~LineReader() { ::close(m_fd); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    Result next(std::string_view& line) {
        m_spill.clear();
        bool spilled = false;
        bool tooLong = false;
        for (;;) {
            if (m_begin == m_end) {
                if (m_eof) {
                    if (tooLong) {
                        return Result::TooLong;
                    }
                    if (!spilled) {
                        return Result::End;
                    }
                    line = m_spill;
                    return Result::Line;
                }
                if (!fill()) {
                    return Result::Failed;
                }
                continue;
            }
            const char* start = m_buffer.data() + m_begin;
            const auto* newline =
                static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(m_end - m_begin)));
            const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : m_end - m_begin;
            if (newline != nullptr && !spilled) {
                m_begin += take + 1;
                if (take > maxRecordSize) {
                    return Result::TooLong;
                }
                line = std::string_view(start, take);
                return Result::Line;
            }
            spilled = true;
            if (!tooLong) {
                if (m_spill.size() + take > maxRecordSize) {
                    tooLong = true;
                    m_spill.clear();
                    m_spill.shrink_to_fit();
                } else {
                    m_spill.append(start, take);
                }
            }
            m_begin += take;
            if (newline != nullptr) {
                ++m_begin;
                if (tooLong) {
                    return Result::TooLong;
                }
                line = m_spill;
                return Result::Line;
            }
        }
    }

private:
    bool fill() {
        m_begin = 0;
        m_end = 0;
        for (;;) {
            const auto want = static_cast<size_t>(std::min<std::uint64_t>(m_buffer.size(), m_budget));
            const ssize_t n = want == 0 ? 0 : ::read(m_fd, m_buffer.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                setLastErrorFromErrno(errno);
                return false;
            }
            m_end = static_cast<size_t>(n);
            m_budget -= static_cast<std::uint64_t>(n);
            m_eof = n == 0;
            return true;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    std::uint64_t m_budget;
    std::string m_spill;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_eof = false;
};

std::string unescapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t amp = text.find('&');
        out.append(text.substr(0, amp));
        if (amp == std::string_view::npos) {
            break;
        }
        text.remove_prefix(amp);
        const size_t semi = text.find(';');
        const auto entity = text.substr(0, semi == std::string_view::npos ? 0 : semi + 1);
        if (entity == "&amp;") {
            out += '&';
        } else if (entity == "&lt;") {
            out += '<';
        } else if (entity == "&gt;") {
            out += '>';
        } else if (entity == "&quot;") {
            out += '"';
        } else if (entity == "&apos;") {
            out += '\'';
        } else if (entity.size() > 3 && entity[1] == '#') {
            unsigned long code = 0;
            const bool hex = entity[2] == 'x';
            for (char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                                               ? c - '0'
                                                                               : (c | 0x20) - 'a' + 10);
            }
            out += code < 0x80 ? static_cast<char>(code) : '?';
        } else {
            out += '&';
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(entity.size());
    }
    return out;
}

// The value of the first attribute `name="..."` of the first element `<element ` in the record.
std::optional<std::string_view> attribute(std::string_view xml, std::string_view element, std::string_view name) {
    const void* found = ::memmem(xml.data(), xml.size(), element.data(), element.size());
    if (found == nullptr) {
        return std::nullopt;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - xml.data());
    const size_t close = xml.find('>', at);
    const auto tag = xml.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    const size_t key = tag.find(name);
    if (key == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t open = key + name.size();
    const size_t end = tag.find('"', open);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return tag.substr(open, end - open);
}

// What a query passes over in one file: counted, and said once per reason when the query ends, so that whatever a
// file holds costs the caller a few lines.
struct FileReport {
    std::uint64_t tooLong = 0;
    std::uint64_t unparsable = 0;
    std::uint64_t unreadableTime = 0;
    bool olderPassedOver = false; // the file is longer than the bound, and was read down to it
    int readError = 0;            // errno of an open or read that failed

    bool any() const { return tooLong + unparsable + unreadableTime > 0 || olderPassedOver || readError != 0; }
};

std::string lineCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// What a query says about the files it read: every one of root's, and of writers' files at most
// maxReportedWriterFiles, the rest in one line.
class Reports {
public:
    explicit Reports(std::uint64_t bound) : m_bound(bound) {}

    void add(const std::string& path, const FileReport& report, bool writers) {
        if (!report.any()) {
            return;
        }
        if (writers && m_writerFiles++ >= maxReportedWriterFiles) {
            ++m_moreWriterFiles;
            return;
        }
        if (report.readError != 0) {
            m_lines.push_back("records of " + path +
                              " not read: " + std::error_code(report.readError, std::generic_category()).message());
        }
        if (report.olderPassedOver) {
            m_lines.push_back("older records of " + path + " passed over: a query reads at most the newest " +
                              std::to_string(m_bound) + " bytes of a file");
        }
        if (report.tooLong > 0) {
            m_lines.push_back("record over 1 MiB in " + path + ": " + lineCount(report.tooLong));
        }
        if (report.unparsable > 0) {
            m_lines.push_back("unparsable record in " + path + ": " + lineCount(report.unparsable));
        }
        if (report.unreadableTime > 0) {
            m_lines.push_back("record with an unreadable time in " + path + ": " + lineCount(report.unreadableTime));
        }
    }
    void addLine(std::string line) { m_lines.push_back(std::move(line)); }

    void say(const std::function<void(std::string_view)>& onSkipped) {
        if (m_moreWriterFiles > 0) {
            m_lines.push_back("lines passed over or not read in " + std::to_string(m_moreWriterFiles) +
                              " more writers' files");
        }
        for (const auto& line : m_lines) {
            onSkipped(line);
        }
        m_lines.clear();
        m_moreWriterFiles = 0;
    }

private:
    std::uint64_t m_bound;
    std::vector<std::string> m_lines;
    std::size_t m_writerFiles = 0;
    std::uint64_t m_moreWriterFiles = 0;
};

// What one line is to a query of the provider.
struct Line {
    enum class Kind { Blank, Unparsable, Other, UnreadableTime, Record } kind;
    std::optional<std::chrono::system_clock::time_point> time; // a record's own time, when it has one
};

Line classify(std::string_view xml, std::string_view provider) {
    if (xml.empty()) {
        return {Line::Kind::Blank, std::nullopt};
    }
    if (!xml.starts_with("<Event") || !xml.ends_with("</Event>")) {
        return {Line::Kind::Unparsable, std::nullopt};
    }
    // The provider first: most lines of a shared channel belong to another program.
    const auto name = attribute(xml, "<Provider", "Name=\"");
    if (!name || (name->find('&') == std::string_view::npos ? *name != provider : unescapeXml(*name) != provider)) {
        return {Line::Kind::Other, std::nullopt};
    }
    if (const auto timeText = attribute(xml, "<TimeCreated", "SystemTime=\"")) {
        const auto parsed = parseSystemTime(*timeText);
        if (!parsed) {
            return {Line::Kind::UnreadableTime, std::nullopt};
        }
        return {Line::Kind::Record, parsed};
    }
    return {Line::Kind::Record, std::nullopt};
}

// Root's channel: its previous file, then its current one, read forward.
struct Source {
    std::vector<std::unique_ptr<LineReader>> readers;
    std::vector<std::string> paths;
    std::vector<FileReport> reports;
    std::size_t at = 0; // the reader being read
    std::string_view line;
    std::chrono::system_clock::time_point time{};
    bool ready = false; // `line` holds the next record of this source
    bool done = false;
};

// Moves the source to its next record of the provider; false when the file could not be read.
bool advance(Source& source, std::string_view provider) {
    source.ready = false;
    while (!source.done) {
        FileReport& report = source.reports[source.at];
        switch (source.readers[source.at]->next(source.line)) {
        case LineReader::Result::End:
            source.done = ++source.at == source.readers.size();
            continue;
        case LineReader::Result::Failed:
            report.readError = errno != 0 ? errno : EIO;
            source.done = true;
            return false;
        case LineReader::Result::TooLong:
            ++report.tooLong;
            continue;
        case LineReader::Result::Line:
            break;
        }
        const Line line = classify(source.line, provider);
        switch (line.kind) {
        case Line::Kind::Unparsable:
            ++report.unparsable;
            continue;
        case Line::Kind::UnreadableTime:
            ++report.unreadableTime;
            continue;
        case Line::Kind::Blank:
        case Line::Kind::Other:
            continue;
        case Line::Kind::Record:
            break;
        }
        if (line.time) {
            source.time = *line.time;
        }
        source.ready = true;
        return true;
    }
    return true;
}

// Root's channel file must be readable when it exists. Of a file past the bound only its newest lines within the
// bound are read, and the report says so.
std::unique_ptr<LineReader> openSource(int fd, bool& failed, struct stat& st, std::uint64_t bound, FileReport& report) {
    if (fd < 0) {
        if (errno != ENOENT) {
            setLastErrorFromErrno(errno);
            failed = true;
        }
        return nullptr;
    }
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        known ? setLastError(win32::InvalidData) : static_cast<void>(setLastErrorFromErrno(errno));
        failed = true;
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t first = size > bound ? size - bound : 0;
    const std::uint64_t from = lineStartFrom(fd, first, size);
    report.olderPassedOver = first > 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
        setLastErrorFromErrno(errno);
        failed = true;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LineReader>(fd, first + bound - from);
}

// The start of the line that holds the offset: just after the last line end before it, or `begin` when there is
// none after it. It looks back in pieces that grow from a short one, as most lines are short; the bytes it read before
// that start, which the caller's block does not read again, are added to `spent`.
std::uint64_t lineStartBefore(int fd, std::uint64_t at, std::uint64_t begin, std::uint64_t& spent) {
    std::vector<char> buffer(4 * 1024);
    for (std::size_t piece = 256; at > begin; piece = std::min(piece * 2, buffer.size())) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, at - begin));
        const std::uint64_t from = at - want;
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(want)) {
            return at; // the file shrank meanwhile: what is left is read as it is
        }
        if (const void* newline = ::memrchr(buffer.data(), '\n', want)) {
            const auto start = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
            spent += start - from;
            return start;
        }
        at = from;
    }
    return begin;
}

// The first line start at or after the offset (which is past 0) and before the end; the end when there is none. It
// looks on from just before the offset in pieces that grow from a short one; the bytes it read before that start, which
// the caller's block does not read again, are added to `spent`.
std::uint64_t lineStartAfter(int fd, std::uint64_t at, std::uint64_t end, std::uint64_t& spent) {
    std::vector<char> buffer(4 * 1024);
    std::uint64_t from = at - 1;
    for (std::size_t piece = 256; from < end; piece = std::min(piece * 2, buffer.size())) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - from));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return end; // the file shrank meanwhile
        }
        if (const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) {
            const auto start = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
            spent += start - from;
            return start;
        }
        spent += static_cast<std::uint64_t>(n);
        from += static_cast<std::uint64_t>(n);
    }
    return end;
}

// When the file last changed as the kernel saw it: an account sets its files' other times as it likes, and its records'
// times too, but not this one. Kept within what the clock holds (a clock set back leaves later times behind).
std::chrono::system_clock::time_point changeTime(const struct stat& st) {
    constexpr std::int64_t limit = 9'000'000'000;
    const auto seconds = std::clamp<std::int64_t>(st.st_ctim.tv_sec, 0, limit);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// The records of the non-root writers' files that a query takes: the newest within the writers' budget, found with
// one file open at a time and held until they are merged with root's channel.
//
// Each writer's files are read backward from their end in blocks. First every writer in turn reads its newest records
// up to an even share of the budget, so that neither the times an account gives its records (or its files) nor the
// number of its records take another writer's share. What is left of the budget then goes to the newest records of
// all writers together, as one capped channel keeps them: always next the block of the writer whose records read so
// far reach least far back. A writer's older part is passed over once its records are older than the period. A block
// without any record time puts its writer behind all others with records in the period. A record counts at most as new
// as its file's last change as the kernel keeps it, so that an account stamping its records in the future does not keep
// records others wrote later out of the budget.
class WriterRecords {
public:
    struct Kept {
        std::chrono::system_clock::time_point time;
        std::uint64_t position; // in the writer's files, in file order (previous file first)
        std::uint64_t at;       // in the held bytes
        uid_t uid;
        std::uint32_t length;
    };

    WriterRecords(int folder, std::filesystem::path folderPath, std::string_view provider,
                  std::chrono::system_clock::time_point since, std::uint64_t fileBound, std::uint64_t budget)
        : m_folder(folder), m_folderPath(std::move(folderPath)), m_provider(provider), m_since(since),
          m_fileBound(fileBound), m_budget(budget) {
        // Reserved, not touched: pages are taken as records come. A block read within the budget may pass it by one
        // block, which is never longer than a file's bound.
        m_bytes.reserve(static_cast<std::size_t>(budget + fileBound));
        m_kept.reserve(static_cast<std::size_t>((budget + fileBound) / (sizeof(Kept) + 32)));
    }

    // Finds the writers, keeping those whose files changed last; files that cannot be looked at are reported.
    void list(Reports& reports) {
        const int own = ::openat(m_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
        if (dir == nullptr) {
            if (own >= 0) {
                ::close(own);
            }
            FileReport report;
            report.readError = errno;
            reports.add(m_folderPath.string(), report, true);
            return;
        }
        const auto lessRecent = [](const Writer& a, const Writer& b) { return a.changed > b.changed; };
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            const bool current = name.ends_with(".log");
            if (!current && !name.ends_with(".log.1")) {
                continue;
            }
            const auto uid = writerNameUid(name);
            if (!uid) {
                continue;
            }
            // A writer is found by its current file; by its previous one only when it has no current one.
            if (!current && (openBeneath(m_folder, fileName(*uid, 1).c_str(), O_PATH).valid() || errno != ENOENT)) {
                continue;
            }
            Writer writer;
            writer.uid = *uid;
            look(writer, 1);
            look(writer, 0);
            if (!writer.files[0].present && !writer.files[1].present) {
                for (int file = 0; file < 2; ++file) {
                    reports.add(path(*uid, file), writer.reports[file], true);
                }
                continue;
            }
            m_writers.push_back(std::move(writer));
            std::push_heap(m_writers.begin(), m_writers.end(), lessRecent);
            if (m_writers.size() > maxQueryWriters) {
                std::pop_heap(m_writers.begin(), m_writers.end(), lessRecent);
                for (int file = 0; file < 2; ++file) {
                    reports.add(path(m_writers.back().uid, file), m_writers.back().reports[file], true);
                }
                m_writers.pop_back();
                ++m_leftOut;
            }
        }
        ::closedir(dir);
        std::sort(m_writers.begin(), m_writers.end(), [](const Writer& a, const Writer& b) { return a.uid < b.uid; });
        if (m_leftOut > 0) {
            reports.addLine(std::to_string(m_leftOut) + " writers passed over: a query reads the files of the " +
                            std::to_string(maxQueryWriters) + " writers whose files changed last");
        }
    }

    // Reads each writer's share, then the newest blocks within the budget, then orders what it took by time; what it
    // passed over is reported.
    void read(Reports& reports) {
        for (auto& writer : m_writers) {
            writer.frontier = writer.changed;
            writer.at = writer.files[1].present ? 1 : 0;
        }
        // One block a writer a turn, each block within what is left of the writer's share.
        const std::uint64_t share = m_writers.empty() ? 0 : m_budget / m_writers.size();
        std::vector<std::size_t> turns;
        for (std::size_t i = 0; i < m_writers.size(); ++i) {
            if (m_writers[i].frontier >= m_since) {
                turns.push_back(i);
            }
        }
        while (!turns.empty() && !spent()) {
            std::size_t next = 0;
            for (const std::size_t i : turns) {
                if (spent()) {
                    break;
                }
                Writer& writer = m_writers[i];
                const std::uint64_t read = m_read;
                const std::uint64_t held = m_held;
                const Step step = readBlock(writer, share - writer.used);
                writer.used += std::max(m_read - read, m_held - held);
                writer.done = step == Step::Done;
                if (step == Step::More && writer.used < share && writer.frontier >= m_since) {
                    turns[next++] = i;
                }
            }
            turns.resize(next);
        }
        std::vector<std::size_t> heap;
        for (std::size_t i = 0; i < m_writers.size(); ++i) {
            if (!m_writers[i].done) {
                heap.push_back(i);
            }
        }
        // The writer whose records reach least far back on top; on a tie the lower uid, as the merge orders them.
        const auto behind = [this](std::size_t a, std::size_t b) {
            const Writer& x = m_writers[a];
            const Writer& y = m_writers[b];
            return x.frontier != y.frontier ? x.frontier < y.frontier : x.uid > y.uid;
        };
        std::make_heap(heap.begin(), heap.end(), behind);
        while (!heap.empty() && m_writers[heap.front()].frontier >= m_since) {
            if (spent()) {
                const auto left = std::count_if(heap.begin(), heap.end(),
                                                [this](std::size_t i) { return m_writers[i].frontier >= m_since; });
                reports.addLine("older records of " + std::to_string(left) +
                                " writers passed over: a query reads at most the newest " + std::to_string(m_budget) +
                                " bytes of all writers' files together");
                break;
            }
            std::pop_heap(heap.begin(), heap.end(), behind);
            if (readBlock(m_writers[heap.back()], unlimited) == Step::More) {
                std::push_heap(heap.begin(), heap.end(), behind);
            } else {
                heap.pop_back();
            }
        }
        for (const auto& writer : m_writers) {
            for (int file = 0; file < 2; ++file) {
                reports.add(path(writer.uid, file), writer.reports[file], true);
            }
        }
        std::sort(m_kept.begin(), m_kept.end(), [](const Kept& a, const Kept& b) {
            return std::tie(a.time, a.uid, a.position) < std::tie(b.time, b.uid, b.position);
        });
    }

    const std::vector<Kept>& kept() const { return m_kept; }
    std::string_view bytes(const Kept& kept) const { return {m_bytes.data() + kept.at, kept.length}; }

private:
    // A file's first block is small, so that the budget reaches the newest records of many writers; the blocks
    // after it grow to the largest.
    static constexpr std::uint64_t firstBlockSize = 4 * 1024;
    static constexpr std::uint64_t blockSize = 64 * 1024;
    static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    // What reading a block left of a writer: more to read, nothing, or a next record longer than the block's limit.
    enum class Step { More, Done, OverLimit };

    // One file of a writer as the query first found it, read backward: [begin, end) is still to be read.
    struct File {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t size = 0;
        bool started = false;
        bool cut = false;                                // longer than the bound
        std::chrono::system_clock::time_point changed{}; // no record of the file counts as newer
        std::uint64_t block = firstBlockSize;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };

    struct Writer {
        uid_t uid = 0;
        std::chrono::system_clock::time_point changed{};
        std::chrono::system_clock::time_point frontier{};
        std::array<File, 2> files;         // previous, current
        std::array<FileReport, 2> reports; // the same
        int at = 1;                        // the file being read
        std::vector<std::size_t> pending;  // records at the head of a block read, still without a time
        std::uint64_t used = 0;            // of its share: the more of the bytes read and held for it
        bool done = false;
    };

    bool spent() const { return m_read >= m_budget || m_held >= m_budget; }

    static std::string fileName(uid_t uid, int file) { return std::to_string(uid) + (file == 0 ? ".log.1" : ".log"); }
    std::string path(uid_t uid, int file) const { return (m_folderPath / fileName(uid, file)).string(); }

    // A writer's file, taken only when its owner is the uid its name gives; no link followed, no mount entered.
    void look(Writer& writer, int file) {
        const Descriptor fd = openBeneath(m_folder, fileName(writer.uid, file).c_str(), O_RDONLY);
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            if (errno != ENOENT && errno != ELOOP && errno != EXDEV) {
                writer.reports[file].readError = errno;
            }
            return;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != writer.uid) {
            return;
        }
        writer.files[file] = {true, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
        writer.files[file].changed = changeTime(st);
        writer.changed = std::max(writer.changed, writer.files[file].changed);
    }

    // The writer's next file back, when it has one.
    static bool nextFile(Writer& writer) {
        do {
            --writer.at;
        } while (writer.at >= 0 && !writer.files[static_cast<std::size_t>(writer.at)].present);
        return writer.at >= 0;
    }

    // Reads the block before what was read of the writer. Within a limit, a block holds only whole lines within it.
    Step readBlock(Writer& writer, std::uint64_t limit) {
        const auto more = [&writer] { return nextFile(writer) ? Step::More : Step::Done; };
        const auto index = static_cast<std::size_t>(writer.at);
        File& file = writer.files[index];
        FileReport& report = writer.reports[index];
        Descriptor fd = openBeneath(m_folder, fileName(writer.uid, writer.at).c_str(), O_RDONLY);
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            report.readError = errno;
            return more();
        }
        if (st.st_dev != file.device || st.st_ino != file.inode) {
            report.readError = ESTALE;
            return more();
        }
        if (!file.started) {
            // Whatever an account makes of its file (a sparse file of terabytes), a query reads the bound at most.
            file.started = true;
            const std::uint64_t first = file.size > m_fileBound ? file.size - m_fileBound : 0;
            file.cut = first > 0;
            file.begin = lineStartFrom(fd.get(), first, file.size);
            file.end = file.size;
            m_read += file.begin - first;
        }
        if (file.end <= file.begin) {
            report.olderPassedOver = file.cut;
            return more();
        }
        const std::uint64_t left = file.end - file.begin;
        std::uint64_t start = file.begin;
        if (limit == unlimited) {
            if (left > file.block) {
                start = lineStartBefore(fd.get(), file.end - file.block, file.begin, m_read);
            }
        } else {
            for (const std::uint64_t reach : {std::min(file.block, limit), limit}) {
                start = left > reach ? lineStartAfter(fd.get(), file.end - reach, file.end, m_read) : file.begin;
                if (start < file.end || reach == limit) {
                    break;
                }
            }
            if (start == file.end) {
                return Step::OverLimit;
            }
        }
        file.block = std::min(file.block * 4, blockSize);
        if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
            report.readError = errno;
            return more();
        }
        m_read += file.end - start;
        LineReader reader(fd.release(), file.end - start);
        std::optional<std::chrono::system_clock::time_point> first; // of any record: how far back the block reaches
        std::optional<std::chrono::system_clock::time_point> last;  // of the provider's last record with a time
        std::vector<std::size_t> head;                              // the provider's records before its first time
        const std::uint64_t base = (static_cast<std::uint64_t>(index) << 62) + start;
        for (std::uint64_t ordinal = 0;; ++ordinal) {
            std::string_view xml;
            const auto result = reader.next(xml);
            if (result == LineReader::Result::End) {
                break;
            }
            if (result == LineReader::Result::Failed) {
                report.readError = errno != 0 ? errno : EIO;
                return Step::Done;
            }
            if (result == LineReader::Result::TooLong) {
                ++report.tooLong;
                continue;
            }
            const Line line = classify(xml, m_provider);
            switch (line.kind) {
            case Line::Kind::Unparsable:
                ++report.unparsable;
                continue;
            case Line::Kind::UnreadableTime:
                ++report.unreadableTime;
                continue;
            case Line::Kind::Blank:
                continue;
            case Line::Kind::Other:
                if (!first) {
                    if (const auto timeText = attribute(xml, "<TimeCreated", "SystemTime=\"")) {
                        if (const auto time = parseSystemTime(*timeText)) {
                            first = std::min(*time, file.changed);
                        }
                    }
                }
                continue;
            case Line::Kind::Record:
                break;
            }
            if (line.time) {
                const auto time = std::min(*line.time, file.changed);
                first = first.value_or(time);
                last = time;
            }
            // A record without a time takes the time of the provider's record before it in its writer's files.
            if (last && *last < m_since) {
                continue;
            }
            if (!last) {
                head.push_back(m_kept.size());
            }
            m_kept.push_back({last.value_or(std::chrono::system_clock::time_point{}), base + ordinal, m_bytes.size(),
                              writer.uid, static_cast<std::uint32_t>(xml.size())});
            m_bytes.insert(m_bytes.end(), xml.begin(), xml.end());
            m_held += xml.size() + sizeof(Kept);
        }
        // The records at the head of the blocks read before take this block's last time.
        if (last) {
            for (const std::size_t at : writer.pending) {
                m_kept[at].time = *last;
            }
            writer.pending = std::move(head);
        } else {
            writer.pending.insert(writer.pending.end(), head.begin(), head.end());
        }
        writer.frontier = first.value_or(m_since);
        file.end = start;
        if (file.end <= file.begin) {
            report.olderPassedOver = file.cut;
            return more();
        }
        return Step::More;
    }

    int m_folder;
    std::filesystem::path m_folderPath;
    std::string_view m_provider;
    std::chrono::system_clock::time_point m_since;
    std::uint64_t m_fileBound;
    std::uint64_t m_budget;
    std::uint64_t m_read = 0; // bytes read of the writers' files
    std::uint64_t m_held = 0; // bytes held of their records, with what orders them
    std::uint64_t m_leftOut = 0;
    std::vector<Writer> m_writers;
    std::vector<Kept> m_kept;
    std::vector<char> m_bytes;
};

} // namespace

std::optional<std::chrono::system_clock::time_point> parseSystemTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto number = [&](size_t at, size_t count) -> std::optional<int> {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    long long nanos = 0;
    const auto rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) {
            return std::nullopt;
        }
        long long scale = 100000000;
        for (char c : rest.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
            nanos += (c - '0') * scale;
            scale /= 10;
        }
    }
    // Days since 1970-01-01 of the civil date, without the C library's time-zone machinery.
    const int y = *year - (*month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = static_cast<unsigned>((153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
    const long long seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    // The clock counts nanoseconds in 64 bits (years 1677 to 2262): a time beyond that has no time point, and
    // converting it would overflow.
    constexpr long long limit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    if (seconds < -limit || seconds > limit) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::uint64_t maxReadSize(std::string_view channel) {
    return maxChannelSize(channel) / 2 + maxRecordSize;
}

std::uint64_t maxWritersReadSize(std::string_view channel) {
    return 2 * maxReadSize(channel);
}

bool query(std::string_view channel, std::string_view provider, std::chrono::system_clock::time_point sinceUtc,
           const std::function<void(std::string_view xml)>& onRecord,
           const std::function<void(std::string_view reason)>& onSkipped) {
    const std::uint64_t bound = maxReadSize(channel);
    Reports reports(bound);
    bool failed = false;
    // Root's channel. The current file is opened first: when root rotates in between, the previous file is the one
    // just read as current, and is not read twice.
    Source root;
    {
        const auto current = channelFile(channel).string();
        const auto previous = previousFile(current).string();
        const auto open = [](const std::string& path) {
            return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        };
        struct stat now {};
        struct stat before {};
        FileReport currentReport;
        FileReport previousReport;
        auto reader = openSource(open(current), failed, now, bound, currentReport);
        if (auto earlier = openSource(open(previous), failed, before, bound, previousReport)) {
            if (!reader || !sameFile(before, now)) {
                root.readers.push_back(std::move(earlier));
                root.paths.push_back(previous);
                root.reports.push_back(previousReport);
            }
        }
        if (reader) {
            root.readers.push_back(std::move(reader));
            root.paths.push_back(current);
            root.reports.push_back(currentReport);
        }
        root.done = root.readers.empty();
    }
    if (failed) {
        return false;
    }
    // The files of non-root writers in root's folder, each taken only from the owner its name gives. The folder is
    // only listed: every file is opened beneath it.
    const auto folderPath = writerFolder(channel);
    const Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    WriterRecords writers(folder.get(), folderPath, provider, sinceUtc, bound, maxWritersReadSize(channel));
    if (folder.valid() && ::fstat(folder.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0) {
        writers.list(reports);
        writers.read(reports);
    }
    // Root's records and the writers' merged by time; on a tie root's first.
    bool read = advance(root, provider);
    const auto& kept = writers.kept();
    std::size_t next = 0;
    while (read) {
        const bool fromRoot = root.ready && (next == kept.size() || root.time <= kept[next].time);
        if (fromRoot) {
            if (root.time >= sinceUtc) {
                onRecord(root.line);
            }
            read = advance(root, provider);
        } else if (next < kept.size()) {
            if (kept[next].time >= sinceUtc) {
                onRecord(writers.bytes(kept[next]));
            }
            ++next;
        } else {
            break;
        }
    }
    for (std::size_t i = 0; i < root.readers.size(); ++i) {
        reports.add(root.paths[i], root.reports[i], false);
    }
    reports.say(onSkipped);
    return read;
}

} // namespace platform::eventlog
