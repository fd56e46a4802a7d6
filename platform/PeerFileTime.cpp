/*
 * Finds a file's modification time by having a PeerChild stat the path with the account's rights.
 * The parent opens a pipe and forks, and the child writes back one fixed-size Answer holding
 * either an errno or the time. The parent waits for that answer under the child's deadline, then
 * reaps the child, and turns a kill, a short read or the child's errno into the last error.
 */
#include "platform/PeerFileTime.h"

#include "platform/LastError.h"
#include "platform/PeerChild.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// What the child writes back: the stat's outcome and the time.
struct Answer {
    int32_t error = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

// The account's primary group; the nobody group for a uid without an account.
gid_t primaryGroup(uid_t uid) {
    std::vector<char> text(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
        return static_cast<gid_t>(65534);
    }
    return entry.pw_gid;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> peerFileModificationTime(uid_t uid,
                                                                              const std::filesystem::path& file) {
    const std::string path = file.string();
    // A relative path would resolve against the child's working directory, and an embedded NUL
    // would cut the path short at c_str() in the child.
    if (!file.is_absolute() || path.find('\0') != std::string::npos) {
        setLastError(win32::InvalidParameter);
        return std::nullopt;
    }
    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    // Decided before the fork: such a caller skips takePeerRights, whose setgroups a process
    // without root's rights could not pass.
    const bool sameAccount = ::geteuid() != 0 && ::geteuid() == uid;
    // PeerChild uses only the uid and gid; with no account it also gives the child this group
    // alone.
    PeerChild child(PeerCredentials{0, uid, primaryGroup(uid)});
    const pid_t pid = child.start();
    if (pid < 0) {
        const int error = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        setLastErrorFromErrno(error);
        return std::nullopt;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::close(pipe[0]);
        Answer answer;
        struct stat info {};
        // A process that is not root can only look as itself, and does.
        const int error = sameAccount ? 0 : child.takePeerRights();
        if (error != 0) {
            answer.error = error;
        } else if (::stat(path.c_str(), &info) != 0) {
            // A zero errno would read as success, so a failed stat always reports something.
            answer.error = errno != 0 ? errno : EIO;
        } else {
            answer.seconds = info.st_mtim.tv_sec;
            answer.nanoseconds = info.st_mtim.tv_nsec;
        }
        // A short or failed write reaches the parent as an incomplete read, reported as ECHILD.
        [[maybe_unused]] const auto n = ::write(pipe[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(pipe[1]);
    Answer answer;
    bool answered = false;
    // False at the deadline (the child already killed) or on a failed poll; either leaves answered
    // false.
    if (child.waitFor(pipe[0], POLLIN)) {
        ssize_t n = -1;
        do {
            n = ::read(pipe[0], &answer, sizeof answer);
        } while (n < 0 && errno == EINTR);
        answered = n == static_cast<ssize_t>(sizeof answer);
    }
    ::close(pipe[0]);
    // Reaps the child even after an answer; only whether it was killed matters here.
    child.finish();
    if (child.killed() || !answered) {
        setLastErrorFromErrno(child.killed() ? ETIMEDOUT : ECHILD);
        return std::nullopt;
    }
    if (answer.error != 0) {
        setLastErrorFromErrno(answer.error);
        return std::nullopt;
    }
    setLastError(win32::Success);
    // The duration_cast drops any digits finer than the system clock's tick.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(answer.seconds) + std::chrono::nanoseconds(answer.nanoseconds)));
}

} // namespace platform
