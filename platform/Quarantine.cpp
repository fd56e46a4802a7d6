#include "platform/Quarantine.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace platform {

std::filesystem::path quarantineDirectory() {
    return stateDirectory() / "quarantine";
}

namespace {

// A new folder of its own in the quarantine folder; empty with errno and the last error set.
std::filesystem::path newQuarantineFolder() {
    const auto folder = quarantineDirectory();
    errno = 0;
    if (!makePrivateDirectory(folder)) {
        // A folder that is there but not root's own leaves no errno of its own.
        errno = errno == 0 || errno == EEXIST ? EACCES : errno;
        return {};
    }
    std::string own = (folder / "XXXXXX").string();
    if (::mkdtemp(own.data()) == nullptr) {
        setLastErrorFromErrno(errno);
        return {};
    }
    return own;
}

// Moves the entry (a name relative to the folder, or a whole path with AT_FDCWD) under its last name.
std::filesystem::path moveInto(const std::filesystem::path& own, int folder, const std::filesystem::path& entry) {
    auto aside = own / entry.filename();
    if (::renameat(folder, entry.c_str(), AT_FDCWD, aside.c_str()) != 0) {
        const int error = errno;
        ::rmdir(own.c_str());
        setLastErrorFromErrno(error);
        errno = error;
        return {};
    }
    return aside;
}

} // namespace

std::filesystem::path moveToQuarantine(const std::filesystem::path& entry) {
    const auto own = newQuarantineFolder();
    if (own.empty()) {
        return {};
    }
    return moveInto(own, AT_FDCWD, entry);
}

std::filesystem::path moveToQuarantine(int folder, const std::string& name) {
    const auto own = newQuarantineFolder();
    if (own.empty()) {
        return {};
    }
    return moveInto(own, folder, name);
}

} // namespace platform
