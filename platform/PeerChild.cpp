#include "platform/PeerChild.h"

#include "platform/LogLine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view unitName = "PeerChild";

std::atomic<long long> g_timeoutMs{PeerChild::defaultTimeout.count()};

// How long a killed child is given to end before it is left to the reaper: the kill's own time, not the peer's.
constexpr int killGraceMs = 100;
// Without a descriptor to poll, how often the reaper looks for the end of such a child.
constexpr int reaperPollMs = 100;

// Children that did not end when killed (held in a request of a file system their peer serves, which a kill does
// not cut short). A thread of its own reaps each the moment it ends; nobody waits for that thread, the service's
// stop included: at the process's end the child goes to whoever reaps orphans. Never destroyed, so that the thread
// may outlive the statics of the process.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* const reaper = new Reaper; // NOLINT: deliberately never destroyed
        return *reaper;
    }

    // Takes the child and its descriptor (-1 when there is none).
    void adopt(pid_t pid, int pidFd, uid_t uid) {
        std::lock_guard lock(m_mutex);
        m_held.push_back({pid, pidFd, uid});
        if (!m_started) {
            try {
                std::thread([this] { run(); }).detach();
                m_started = true;
            } catch (const std::system_error&) {
                // No thread: the children stay until the process ends, counted against their accounts.
            }
        }
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
    }

    size_t heldFor(uid_t uid) {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_held.begin(), m_held.end(), [uid](const Held& held) { return held.uid == uid; }));
    }

private:
    struct Held {
        pid_t pid;
        int pidFd;
        uid_t uid;
    };

    Reaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    [[noreturn]] void run() {
        std::vector<pollfd> entries;
        for (;;) {
            bool blind = false;
            entries.assign(1, pollfd{m_wake, POLLIN, 0});
            {
                std::lock_guard lock(m_mutex);
                for (auto it = m_held.begin(); it != m_held.end();) {
                    int status = 0;
                    const pid_t ended = ::waitpid(it->pid, &status, WNOHANG);
                    if (ended == it->pid || (ended < 0 && errno != EINTR)) {
                        if (it->pidFd >= 0) {
                            ::close(it->pidFd);
                        }
                        it = m_held.erase(it);
                        continue;
                    }
                    if (it->pidFd >= 0) {
                        entries.push_back({it->pidFd, POLLIN, 0});
                    } else {
                        blind = true;
                    }
                    ++it;
                }
            }
            ::poll(entries.data(), entries.size(), blind || m_wake < 0 ? reaperPollMs : -1);
            uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(m_wake, &count, sizeof count);
        }
    }

    std::mutex m_mutex;
    std::vector<Held> m_held;
    bool m_started = false;
    const int m_wake;
};

std::vector<gid_t> accountGroups(uid_t uid, gid_t gid) {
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

} // namespace

void PeerChild::setTimeout(std::chrono::milliseconds timeout) {
    g_timeoutMs.store(timeout.count());
}

std::chrono::milliseconds PeerChild::timeout() {
    return std::chrono::milliseconds(g_timeoutMs.load());
}

PeerChild::PeerChild(const PeerCredentials& peer)
    : m_uid(peer.uid), m_gid(peer.gid), m_groups(accountGroups(peer.uid, peer.gid)) {}

PeerChild::~PeerChild() {
    if (m_pid > 0 && !m_reaped) {
        killAndReap(false);
    }
    if (m_pidFd >= 0) {
        ::close(m_pidFd);
    }
}

pid_t PeerChild::start() {
    // Each child an account holds past its kill stays until it ends: no account gets more than a few.
    if (Reaper::instance().heldFor(m_uid) >= maxHeldChildren) {
        logLine(unitName, LogSeverity::warn,
                "Processes acting for uid " + std::to_string(m_uid) +
                    " that did not end when killed are still held; no other one is started");
        errno = EAGAIN;
        return -1;
    }
    m_parent = ::getpid();
    m_deadline = Clock::now() + std::chrono::milliseconds(g_timeoutMs.load());
    const pid_t pid = ::fork();
    if (pid <= 0) {
        return pid;
    }
    m_pid = pid;
    // A descriptor that becomes readable when the child ends; without one (no descriptor left), finish() polls.
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return pid;
}

int PeerChild::takePeerRights() const {
    // Groups first: changing them needs root's rights, which the change of the effective uid takes away.
    if (::setgroups(m_groups.size(), m_groups.data()) != 0 || ::setresgid(m_gid, m_gid, m_gid) != 0 ||
        ::setresuid(0, m_uid, 0) != 0) {
        return errno;
    }
    // Set after the change of user, which clears it: the child never outlives the service.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return errno;
    }
    if (::getppid() != m_parent) {
        return ESRCH;
    }
    return 0;
}

void PeerChild::renewDeadline() {
    m_deadline = Clock::now() + std::chrono::milliseconds(g_timeoutMs.load());
}

int PeerChild::remainingMs() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool PeerChild::waitFor(int fd, short events) {
    for (;;) {
        const int left = remainingMs();
        if (left == 0) {
            killAndReap(true);
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left);
        if (ready > 0) {
            return true; // an error or hang-up too: the next read or write tells which
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::optional<int> PeerChild::finish() {
    while (!m_reaped) {
        int status = 0;
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid) {
            m_reaped = true;
            m_status = status;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            // Reaped elsewhere (children ignored): its outcome is unknown.
            m_reaped = true;
            m_status = W_EXITCODE(ECHILD, 0);
            break;
        }
        const int left = remainingMs();
        if (left == 0) {
            killAndReap(true);
            break;
        }
        pollfd entry{m_pidFd, POLLIN, 0};
        ::poll(m_pidFd >= 0 ? &entry : nullptr, m_pidFd >= 0 ? 1 : 0, m_pidFd >= 0 ? left : std::min(left, 10));
    }
    if (m_killed) {
        return std::nullopt;
    }
    return m_status;
}

void PeerChild::killAndReap(bool late) {
    if (m_reaped) {
        return;
    }
    if (late) {
        logLine(unitName, LogSeverity::warn,
                "A process acting for uid " + std::to_string(m_uid) + " made no progress in " +
                    std::to_string(g_timeoutMs.load()) + " ms; it is killed");
    }
    // Not reaped yet, so the pid is still this child's.
    ::kill(m_pid, SIGKILL);
    m_killed = true;
    // Killed, it can no longer be held by a signal of the peer's, but a request of a file system the peer serves
    // may still hold it: it gets the kill's own time to end, and after that it is the reaper's.
    const auto graceEnd = Clock::now() + std::chrono::milliseconds(killGraceMs);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid || (ended < 0 && errno != EINTR)) {
            m_reaped = true;
            m_status = status;
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(graceEnd - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd entry{m_pidFd, POLLIN, 0};
        const int wait = static_cast<int>(std::min<long long>(left, m_pidFd >= 0 ? left : 10));
        ::poll(m_pidFd >= 0 ? &entry : nullptr, m_pidFd >= 0 ? 1 : 0, wait);
    }
    logLine(unitName, LogSeverity::warn,
            "A process acting for uid " + std::to_string(m_uid) + " (pid " + std::to_string(m_pid) +
                ") did not end when killed; it is reaped when it ends");
    Reaper::instance().adopt(m_pid, m_pidFd, m_uid);
    m_pidFd = -1;
    m_reaped = true;
    m_leftToReaper = true;
    m_status = W_EXITCODE(0, SIGKILL);
}

} // namespace platform
