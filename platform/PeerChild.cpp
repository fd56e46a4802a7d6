#include "platform/PeerChild.h"

#include "platform/LogLine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view unitName = "PeerChild";

std::atomic<long long> g_timeoutMs{PeerChild::defaultTimeout.count()};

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
    // Killed, it can no longer be held by the peer: its end is only the kernel's matter now.
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    m_killed = true;
    m_status = status;
}

} // namespace platform
