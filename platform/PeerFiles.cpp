#include "platform/PeerFiles.h"

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/PeerChild.h"
#include "platform/PeerUnlink.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr size_t chunkSize = 64 * 1024;

std::atomic<bool> g_anonymousFiles{true};

// What the child reports back through its report pipe.
struct ChildReport {
    int32_t status = static_cast<int32_t>(PeerFileStatus::Failed);
    int32_t error = 0;
};

// One child's whole task, prepared before fork: after it only async-signal-safe calls are allowed.
struct ChildTask {
    std::string directory;
    std::string name;       // empty: only check the folder
    bool checkOnly = false; // only check the folder and that the name is free
    std::string hidden;     // the fallback name while writing, when the file system has no anonymous files
    mode_t mode = 0;
    bool anonymous = true;
    std::vector<char> buffer = std::vector<char>(chunkSize);
};

bool isOneComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string hiddenName(std::string_view name) {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += hex[random() & 0xf];
    }
    std::string hidden;
    hidden.reserve(name.size() + suffix.size() + 8);
    hidden.append(".").append(name.substr(0, 160)).append(".").append(suffix).append(".part");
    return hidden;
}

// --- the child: only async-signal-safe calls below ---

void writeReport(int reportFd, PeerFileStatus status, int error) {
    const ChildReport report{static_cast<int32_t>(status), error};
    [[maybe_unused]] const auto n = ::write(reportFd, &report, sizeof report);
}

[[noreturn]] void finish(int reportFd, PeerFileStatus status, int error) {
    writeReport(reportFd, status, error);
    ::_exit(0);
}

void closeAllBut(int a, int b) {
    const int low = a < b ? a : b;
    const int high = a < b ? b : a;
    if (low > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(low - 1), 0u);
    }
    if (high > low + 1) {
        ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
}

// Every byte, or false at an end or error. The child passes no `deadline`; the parent reading the child's report
// passes the child, and waits only until its deadline before each read.
bool readFull(int fd, void* data, size_t size, PeerChild* deadline = nullptr) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
        if (deadline != nullptr && !deadline->waitFor(fd, POLLIN)) {
            return false;
        }
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "/proc/self/fd/<fd>" without the formatting functions of the C library.
void procFdPath(int fd, char (&out)[32]) {
    static constexpr char prefix[] = "/proc/self/fd/";
    size_t pos = 0;
    for (; prefix[pos] != '\0'; ++pos) {
        out[pos] = prefix[pos];
    }
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out[pos++] = digits[--count];
    }
    out[pos] = '\0';
}

bool isDenial(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

[[noreturn]] void runChild(ChildTask& task, const PeerChild& child, int dataFd, int reportFd) {
    closeAllBut(dataFd, reportFd);
    if (const int error = child.takePeerRights(); error != 0) {
        finish(reportFd, PeerFileStatus::Failed, error);
    }
    ::umask(0);

    const int dir = ::open(task.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        finish(reportFd, PeerFileStatus::NotWritable, errno);
    }
    // The effective ids decide: the real uid stays root's.
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        finish(reportFd, PeerFileStatus::NotWritable, errno);
    }
    if (task.name.empty()) {
        finish(reportFd, PeerFileStatus::Done, 0);
    }
    struct stat existing {};
    if (::fstatat(dir, task.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        finish(reportFd, PeerFileStatus::NameTaken, EEXIST);
    }
    if (task.checkOnly) {
        // Free only when the folder says there is no such name; any other answer is no answer.
        const int error = errno;
        finish(reportFd, error == ENOENT ? PeerFileStatus::Done : PeerFileStatus::Failed, error == ENOENT ? 0 : error);
    }

    // An anonymous file gets a name only when complete; where the file system has none, a hidden name does.
    bool anonymous = task.anonymous;
    int file = anonymous ? ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, task.mode) : -1;
    if (!anonymous || (file < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))) {
        anonymous = false;
        file = ::openat(dir, task.hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, task.mode);
    }
    if (file < 0) {
        finish(reportFd, isDenial(errno) ? PeerFileStatus::NotWritable : PeerFileStatus::Failed, errno);
    }
    const auto fail = [&](PeerFileStatus status, int error) {
        if (!anonymous) {
            ::unlinkat(dir, task.hidden.c_str(), 0);
        }
        finish(reportFd, status, error);
    };

    // Frames: a 32-bit length and that many bytes; a zero length ends a complete source. An end of the socket
    // before it means the source failed.
    for (;;) {
        uint32_t length = 0;
        if (!readFull(dataFd, &length, sizeof length)) {
            fail(PeerFileStatus::Failed, ECANCELED);
        }
        if (length == 0) {
            break;
        }
        if (length > task.buffer.size()) {
            fail(PeerFileStatus::Failed, EPROTO);
        }
        if (!readFull(dataFd, task.buffer.data(), length)) {
            fail(PeerFileStatus::Failed, ECANCELED);
        }
        if (!writeFull(file, task.buffer.data(), length)) {
            fail(PeerFileStatus::Failed, errno);
        }
    }
    if (::fsync(file) != 0) {
        fail(PeerFileStatus::Failed, errno);
    }

    int linked = 0;
    if (anonymous) {
        char path[32];
        procFdPath(file, path);
        linked = ::linkat(AT_FDCWD, path, dir, task.name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        linked = static_cast<int>(
            ::syscall(SYS_renameat2, dir, task.hidden.c_str(), dir, task.name.c_str(), RENAME_NOREPLACE));
        if (linked != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No exchange flags on this file system: a hard link never replaces either.
            linked = ::linkat(dir, task.hidden.c_str(), dir, task.name.c_str(), 0);
            if (linked == 0) {
                ::unlinkat(dir, task.hidden.c_str(), 0);
            }
        }
    }
    if (linked != 0) {
        fail(errno == EEXIST ? PeerFileStatus::NameTaken : PeerFileStatus::Failed, errno);
    }
    ::fsync(dir);
    finish(reportFd, PeerFileStatus::Done, 0);
}

// --- the parent ---

// Every byte, waiting for room only until the child's deadline.
bool sendFull(PeerChild& child, int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            child.renewDeadline();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!child.waitFor(fd, POLLOUT)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

bool sendFrame(PeerChild& child, int fd, std::string_view bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    return sendFull(child, fd, reinterpret_cast<const char*>(&length), sizeof length) &&
           sendFull(child, fd, bytes.data(), bytes.size());
}

// Gives the next piece of the source in `chunk` (empty at its end); false when the source failed.
using Source = bool (*)(void* context, std::string& chunk);

PeerFileResult failed(PeerFileStatus status, int error) {
    setLastErrorFromErrno(error);
    return {status, error};
}

PeerFileResult runAsPeer(const PeerCredentials& peer, ChildTask task, void* context, Source source) {
    std::array<int, 2> data{-1, -1};
    std::array<int, 2> report{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data.data()) != 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    Descriptor parentData(data[0]);
    Descriptor childData(data[1]);
    if (::pipe2(report.data(), O_CLOEXEC) != 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    Descriptor reportRead(report[0]);
    Descriptor reportWrite(report[1]);

    PeerChild child(peer);
    const pid_t pid = child.start();
    if (pid < 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    if (pid == 0) {
        runChild(task, child, childData.get(), reportWrite.get());
    }
    childData.reset();
    reportWrite.reset();

    bool complete = false;
    if (source != nullptr) {
        std::string chunk;
        for (;;) {
            if (!source(context, chunk)) {
                break; // the child sees the end without the closing frame and removes its file
            }
            if (chunk.empty()) {
                complete = sendFrame(child, parentData.get(), {});
                break;
            }
            if (!sendFrame(child, parentData.get(), chunk)) {
                break; // the child stopped reading (its report says why) or was killed
            }
        }
    }
    parentData.reset();

    ChildReport result{};
    const bool reported = !child.killed() && readFull(reportRead.get(), &result, sizeof result, &child);
    child.finish();
    if (child.killed()) {
        if (!task.anonymous && !task.name.empty() && !child.leftToReaper()) {
            // Killed, it could not remove its hidden file; as the peer again, and again with a deadline. Not when
            // the child could not even end: the folder's file system would hold that child too, for a second
            // deadline.
            removePeerFile(peer, task.directory, task.hidden);
        }
        return failed(PeerFileStatus::Failed, ETIMEDOUT);
    }
    if (!reported) {
        return failed(PeerFileStatus::Failed, ECHILD);
    }
    const auto outcome = static_cast<PeerFileStatus>(result.status);
    if (outcome == PeerFileStatus::Done) {
        if (source != nullptr && !complete) {
            return failed(PeerFileStatus::Failed, EIO);
        }
        setLastError(win32::Success);
        return {PeerFileStatus::Done, 0};
    }
    if (outcome == PeerFileStatus::Failed && result.error == ECANCELED && !complete) {
        return failed(PeerFileStatus::Failed, EIO); // the source's failure, not the child's
    }
    return failed(outcome, result.error);
}

std::optional<ChildTask> prepare(const std::filesystem::path& directory) {
    if (!directory.is_absolute()) {
        return std::nullopt;
    }
    ChildTask task;
    task.directory = directory.string();
    return task;
}

PeerFileResult write(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                     mode_t mode, void* context, Source source) {
    auto task = prepare(directory);
    if (!task) {
        return failed(PeerFileStatus::NotWritable, EINVAL);
    }
    if (!isOneComponent(name)) {
        return failed(PeerFileStatus::Failed, EINVAL);
    }
    task->name = std::string(name);
    task->hidden = hiddenName(name);
    task->mode = mode & 0777;
    task->anonymous = g_anonymousFiles.load();
    return runAsPeer(peer, std::move(*task), context, source);
}

} // namespace

std::optional<PeerCredentials> accountCredentials(std::string_view userName) {
    std::vector<char> text(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(userName);
    if (::getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
        setLastError(win32::NoneMapped);
        return std::nullopt;
    }
    return PeerCredentials{0, entry.pw_uid, entry.pw_gid};
}

void setPeerFilesUseAnonymousFiles(bool on) {
    g_anonymousFiles.store(on);
}

PeerFileResult checkPeerWritableDirectory(const PeerCredentials& peer, const std::filesystem::path& directory) {
    auto task = prepare(directory);
    if (!task) {
        return failed(PeerFileStatus::NotWritable, EINVAL);
    }
    return runAsPeer(peer, std::move(*task), nullptr, nullptr);
}

PeerFileResult checkPeerNewFileName(const PeerCredentials& peer, const std::filesystem::path& directory,
                                    std::string_view name) {
    auto task = prepare(directory);
    if (!task) {
        return failed(PeerFileStatus::NotWritable, EINVAL);
    }
    if (!isOneComponent(name)) {
        return failed(PeerFileStatus::Failed, EINVAL);
    }
    task->name = std::string(name);
    task->checkOnly = true;
    return runAsPeer(peer, std::move(*task), nullptr, nullptr);
}

PeerFileResult writePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                             mode_t mode, std::string_view bytes) {
    struct Bytes {
        std::string_view rest;
    } context{bytes};
    return write(peer, directory, name, mode, &context, [](void* raw, std::string& chunk) {
        auto& from = *static_cast<Bytes*>(raw);
        const auto take = std::min(from.rest.size(), chunkSize);
        chunk.assign(from.rest.substr(0, take));
        from.rest.remove_prefix(take);
        return true;
    });
}

PeerFileResult writePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                             mode_t mode, std::istream& source) {
    return write(peer, directory, name, mode, &source, [](void* raw, std::string& chunk) {
        auto& in = *static_cast<std::istream*>(raw);
        chunk.resize(chunkSize);
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<size_t>(in.gcount()));
        if (in.bad() || (in.fail() && !in.eof())) {
            return false;
        }
        return true;
    });
}

} // namespace platform
