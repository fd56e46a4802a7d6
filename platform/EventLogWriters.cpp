#include "platform/EventLog.h"

#include "platform/Descriptor.h"
#include "platform/EventLogInternal.h"
#include "platform/LastError.h"
#include "platform/Quarantine.h"
#include "platform/StateDir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::eventlog {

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

} // namespace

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

namespace {

// A lock is held for the few calls of one record or one rotation by a process of the writer's own account: one held
// longer belongs to a process of that account that is stopped or stuck.
constexpr auto rotationLockWait = std::chrono::seconds(1);

// After a wait for a lock ran out, the process's locks are only tried for a while, not waited for: a stuck holder
// costs the process one wait, not one per record.
constexpr auto lockWaitPause = std::chrono::seconds(30);

} // namespace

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

namespace {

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

} // namespace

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

} // namespace platform::eventlog
