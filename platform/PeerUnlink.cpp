#include "platform/PeerUnlink.h"

#include "platform/LastError.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The peer's supplementary groups, read before the fork: the child may only make async-signal-safe calls.
std::vector<gid_t> peerGroups(const PeerCredentials& peer) {
    std::vector<gid_t> groups{peer.gid};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return groups;
    }
    int count = 64;
    std::vector<gid_t> list(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, peer.gid, list.data(), &count) < 0) {
        list.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, peer.gid, list.data(), &count) < 0) {
            return groups;
        }
    }
    list.resize(static_cast<std::size_t>(count));
    return list;
}

} // namespace

bool removePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name) {
    const std::string nameText(name);
    if (!directory.is_absolute() || nameText.empty() || nameText == "." || nameText == ".." ||
        nameText.find('/') != std::string::npos) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    const std::vector<gid_t> groups = peerGroups(peer);
    const std::string dir = directory.string();
    const pid_t child = ::fork();
    if (child < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(peer.gid) != 0 || ::setuid(peer.uid) != 0) {
            ::_exit(errno != 0 ? errno : EPERM);
        }
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::unlinkat(fd, nameText.c_str(), 0) != 0) {
            ::_exit(errno != 0 ? errno : EIO);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        setLastErrorFromErrno(WIFEXITED(status) ? WEXITSTATUS(status) : EIO);
        return false;
    }
    return true;
}

} // namespace platform
