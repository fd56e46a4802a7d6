/*
 * Removes one named entry from a folder in a PeerChild that has taken the peer's rights. The
 * parent checks the arguments, starts the child, waits for it and turns the child's exit status
 * into the last error.
 */
#include "platform/PeerUnlink.h"

#include "platform/LastError.h"
#include "platform/PeerChild.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

bool removePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name) {
    const std::string nameText(name);
    // Rejecting empty names, ".", ".." and any name with a slash keeps unlinkat to exactly one
    // entry of the opened folder.
    if (!directory.is_absolute() || nameText.empty() || nameText == "." || nameText == ".." ||
        nameText.find('/') != std::string::npos) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    const std::string dir = directory.string();
    PeerChild child(peer);
    const pid_t pid = child.start();
    if (pid < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // pid 0 is the child. It reports back only through its exit status, which is 0 on success and
    // otherwise an errno value.
    if (pid == 0) {
        if (const int error = child.takePeerRights(); error != 0) {
            ::_exit(error);
        }
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // unlinkat with flags 0 removes a file or a link but not a folder. A failure of either
        // call exits with its errno, or with EIO when errno is 0.
        if (fd < 0 || ::unlinkat(fd, nameText.c_str(), 0) != 0) {
            ::_exit(errno != 0 ? errno : EIO);
        }
        ::_exit(0);
    }
    const auto status = child.finish();
    // No status at all is taken as the deadline passing.
    if (!status) {
        setLastErrorFromErrno(ETIMEDOUT);
        return false;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        // A child ended by a signal has no exit code and is reported as EIO.
        setLastErrorFromErrno(WIFEXITED(*status) ? WEXITSTATUS(*status) : EIO);
        return false;
    }
    return true;
}

} // namespace platform
