#include "platform/Quarantine.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace platform {

std::filesystem::path quarantineDirectory() {
    return stateDirectory() / "quarantine";
}

std::filesystem::path moveToQuarantine(const std::filesystem::path& entry) {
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
    auto aside = std::filesystem::path(own) / entry.filename();
    if (::rename(entry.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        ::rmdir(own.c_str());
        setLastErrorFromErrno(error);
        errno = error;
        return {};
    }
    return aside;
}

} // namespace platform
