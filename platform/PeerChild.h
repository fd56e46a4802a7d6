#pragma once

#include "platform/PeerCredentials.h"

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

// A short-lived child process that acts on files with a local peer's rights: the peer's uid as its effective (and
// so file-system) uid, the peer's gid, and the groups of the uid's account (the gid alone when it has none). Its
// real and saved uid stay root's, so the peer cannot signal it (stop it, above all). The peer may still hold it in
// other ways (a folder on a file system the peer serves), so the parent never waits on it past a deadline, which
// each step of progress renews; past it the child is killed, and the caller fails the request. A killed child
// that does not end at once (a request of such a file system outlives the kill) is left to a process-wide reaper
// with a warning, so no thread waits for it; while an account has maxHeldChildren of those, no new child starts
// for it.
class PeerChild {
public:
    using Clock = std::chrono::steady_clock;

    // How long the parent waits for the child's next step.
    static constexpr std::chrono::milliseconds defaultTimeout{5000};
    // Tests shorten the wait.
    static void setTimeout(std::chrono::milliseconds timeout);
    // The wait now in force.
    static std::chrono::milliseconds timeout();
    // Killed children of one account that have not ended yet, beyond which start() refuses (EAGAIN).
    static constexpr size_t maxHeldChildren = 16;

    // Reads the account's groups (which the child cannot do after the fork).
    explicit PeerChild(const PeerCredentials& peer);
    // A child still running is killed (and reaped, or left to the reaper).
    ~PeerChild();
    PeerChild(const PeerChild&) = delete;
    PeerChild& operator=(const PeerChild&) = delete;

    // Forks: -1 with errno set when that failed (EAGAIN when the account holds too many killed children), 0 in the
    // child, the child's pid in the parent. The child may only make async-signal-safe calls and ends with _exit.
    pid_t start();
    // In the child: takes the peer's rights and ties the child's life to the parent's. 0, or the errno of the step
    // that failed.
    int takePeerRights() const;

    // The child made progress: the deadline starts again.
    void renewDeadline();
    // Waits until the descriptor shows one of the poll events. false when the deadline passed (the child is then
    // killed, errno ETIMEDOUT) or the poll failed (errno).
    bool waitFor(int fd, short events);
    // Waits for the child's end: its wait status, or none when it had to be killed at the deadline.
    std::optional<int> finish();
    bool killed() const { return m_killed; }
    // Killed and not ended: a file system the peer serves holds it, and would hold another child the same way.
    bool leftToReaper() const { return m_leftToReaper; }

private:
    int remainingMs() const;
    // Kills the child and reaps it, or hands it to the reaper when it does not end within the kill's own time.
    // late: the deadline passed (logged), else the caller gave up on it.
    void killAndReap(bool late);

    uid_t m_uid;
    gid_t m_gid;
    std::vector<gid_t> m_groups;
    pid_t m_parent = -1;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    bool m_reaped = false;
    bool m_killed = false;
    bool m_leftToReaper = false;
    int m_status = 0;
    Clock::time_point m_deadline;
};

} // namespace platform
