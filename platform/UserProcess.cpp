/*
 * Starts a program as another user. The user's primary gid and supplementary groups are looked up
 * first, and argv and envp are built before any fork. The caller forks a middle process, which
 * forks the program's process and exits at once. The program's process switches to the user and
 * calls execve. A close-on-exec pipe carries an errno back to the caller, which reaps the middle
 * process and then reads the pipe: end of file means the exec happened, and a whole int is the
 * failure's errno.
 */
#include "platform/UserProcess.h"

#include "platform/LastError.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

struct UserIds {
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// getpwuid_r fills `entry` with strings held in the 16384-byte buffer, and an unknown uid gives
// NoneMapped. getgrouplist returns -1 and raises `count` to the number it needs when the vector is
// too small, so the loop grows the vector and retries. The last resize trims the vector to the
// count actually filled, for example 32 down to 3.
std::optional<UserIds> userIds(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        setLastError(win32::NoneMapped);
        return std::nullopt;
    }
    UserIds ids;
    ids.gid = entry.pw_gid;
    int count = 32;
    ids.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, ids.groups.data(), &count) < 0) {
        ids.groups.resize(static_cast<size_t>(count));
    }
    ids.groups.resize(static_cast<size_t>(count));
    return ids;
}

// Closes every descriptor from 3 upward except `keep`; 0 to 2 were already put on /dev/null. When
// keep is 3 the lower range would be empty, so it is skipped. For example, keep 5 closes 3..4 and
// then 6 to the highest descriptor.
void closeOthers(int keep) {
    if (keep > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

// errno is read before write can change it. _exit skips exit handlers and stdio flushing inherited
// from the parent, and 127 is the exit status.
[[noreturn]] void reportAndExit(int reportFd) {
    const int err = errno;
    [[maybe_unused]] const auto n = ::write(reportFd, &err, sizeof err);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void becomeUserAndExec(int reportFd, int nullFd, uid_t uid, const UserIds& ids, char* const argv[],
                                    char* const envp[]) {
    if (::setsid() < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0) {
        reportAndExit(reportFd);
    }
    closeOthers(reportFd);
    // The groups and gid must be set while the process is still privileged: once setuid drops the
    // uid, setgroups and setgid would fail.
    if (::setgroups(ids.groups.size(), ids.groups.data()) != 0 || ::setgid(ids.gid) != 0 || ::setuid(uid) != 0) {
        reportAndExit(reportFd);
    }
    ::execve(argv[0], argv, envp);
    // execve returns only on failure, so its errno goes to the pipe.
    reportAndExit(reportFd);
}

} // namespace

bool startProcessAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& environmentBlock) {
    const auto ids = userIds(uid);
    if (!ids) {
        return false;
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls are allowed.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Splits the block at NULs, and an empty entry ends it. For example, "A=1\0B=2\0\0" gives
    // "A=1" and "B=2". A last entry without a NUL is still taken.
    for (size_t pos = 0; pos < environmentBlock.size();) {
        const size_t end = environmentBlock.find('\0', pos);
        const size_t stop = end == std::string::npos ? environmentBlock.size() : end;
        if (stop == pos) {
            break;
        }
        env.push_back(environmentBlock.substr(pos, stop - pos));
        pos = stop + 1;
    }
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // Both descriptors are close-on-exec. dup2 clears that flag on the copies at 0 to 2, while the
    // pipe's write end closes on exec and so signals success.
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::array<int, 2> report{-1, -1};
    if (nullFd < 0 || ::pipe2(report.data(), O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        if (nullFd >= 0) {
            ::close(nullFd);
        }
        return false;
    }
    // Two forks: the middle process ends at once, so the program is re-parented and never left as a zombie.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        const pid_t program_pid = ::fork();
        if (program_pid == 0) {
            becomeUserAndExec(report[1], nullFd, uid, *ids, argv.data(), envp.data());
        }
        // A failed second fork is reported through the same pipe.
        if (program_pid < 0) {
            const int err = errno;
            [[maybe_unused]] const auto n = ::write(report[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    // errno is saved before the close calls can overwrite it.
    const int forkErrno = errno;
    ::close(report[1]);
    ::close(nullFd);
    if (middle < 0) {
        ::close(report[0]);
        setLastErrorFromErrno(forkErrno);
        return false;
    }
    // Reaps the middle process, retrying when a signal interrupts the wait.
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on exec: no bytes means the program runs; otherwise the child's errno.
    int childErrno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Only a complete int counts as a child errno. End of file, meaning every write end closed
    // with nothing written, counts as a started program.
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        setLastErrorFromErrno(childErrno);
        return false;
    }
    return true;
}

} // namespace platform
