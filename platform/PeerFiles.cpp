#include "platform/PeerFiles.h"

#include "platform/LastError.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string directory;
    std::string name;   // empty: only check the folder
    std::string hidden; // the fallback name while writing, when the file system has no anonymous files
    mode_t mode = 0;
    bool anonymous = true;
    std::vector<char> buffer = std::vector<char>(chunkSize);
};

std::vector<gid_t> supplementaryGroups(uid_t uid, gid_t gid) {
    std::vector<char> text(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
        return {gid};
    }
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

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

bool readFull(int fd, void* data, size_t size) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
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

[[noreturn]] void runChild(ChildTask& task, int dataFd, int reportFd, pid_t parent) {
    closeAllBut(dataFd, reportFd);
    if (::setgroups(task.groups.size(), task.groups.data()) != 0 || ::setgid(task.gid) != 0 ||
        ::setuid(task.uid) != 0) {
        finish(reportFd, PeerFileStatus::Failed, errno);
    }
    // Set after the change of user, which clears it: the child never outlives the service.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(1);
    }
    ::umask(0);

    const int dir = ::open(task.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        finish(reportFd, PeerFileStatus::NotWritable, errno);
    }
    if (::faccessat(dir, ".", W_OK | X_OK, 0) != 0) {
        finish(reportFd, PeerFileStatus::NotWritable, errno);
    }
    if (task.name.empty()) {
        finish(reportFd, PeerFileStatus::Done, 0);
    }
    struct stat existing {};
    if (::fstatat(dir, task.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        finish(reportFd, PeerFileStatus::NameTaken, EEXIST);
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

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

bool sendFull(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendFrame(int fd, std::string_view bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    return sendFull(fd, reinterpret_cast<const char*>(&length), sizeof length) &&
           sendFull(fd, bytes.data(), bytes.size());
}

// Gives the next piece of the source in `chunk` (empty at its end); false when the source failed.
using Source = bool (*)(void* context, std::string& chunk);

PeerFileResult failed(PeerFileStatus status, int error) {
    setLastErrorFromErrno(error);
    return {status, error};
}

PeerFileResult runAsPeer(ChildTask task, void* context, Source source) {
    std::array<int, 2> data{-1, -1};
    std::array<int, 2> report{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data.data()) != 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    Fd parentData(data[0]);
    Fd childData(data[1]);
    if (::pipe2(report.data(), O_CLOEXEC) != 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    Fd reportRead(report[0]);
    Fd reportWrite(report[1]);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return failed(PeerFileStatus::Failed, errno);
    }
    if (child == 0) {
        runChild(task, childData.get(), reportWrite.get(), parent);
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
                complete = sendFrame(parentData.get(), {});
                break;
            }
            if (!sendFrame(parentData.get(), chunk)) {
                break; // the child stopped reading: its report says why
            }
        }
    }
    parentData.reset();

    ChildReport result{};
    const bool reported = readFull(reportRead.get(), &result, sizeof result);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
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

std::optional<ChildTask> prepare(const PeerCredentials& peer, const std::filesystem::path& directory) {
    if (!directory.is_absolute()) {
        return std::nullopt;
    }
    ChildTask task;
    task.uid = peer.uid;
    task.gid = peer.gid;
    task.groups = supplementaryGroups(peer.uid, peer.gid);
    task.directory = directory.string();
    return task;
}

PeerFileResult write(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                     mode_t mode, void* context, Source source) {
    auto task = prepare(peer, directory);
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
    return runAsPeer(std::move(*task), context, source);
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
    auto task = prepare(peer, directory);
    if (!task) {
        return failed(PeerFileStatus::NotWritable, EINVAL);
    }
    return runAsPeer(std::move(*task), nullptr, nullptr);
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
