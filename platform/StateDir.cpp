#include "platform/StateDir.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::filesystem::path stateDirectory() {
    const char* dir = std::getenv("TAVRO_STATE_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/var/lib/tavro";
}

bool ensureDirectory(const std::filesystem::path& dir, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        setLastErrorFromErrno(ec.value());
        return false;
    }
    // The mode is set on the folder itself, opened without following a link, and only on a folder of the caller's.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct stat info {};
    const bool own = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
    const bool set = own && ((info.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
    const int error = errno;
    ::close(fd);
    if (!set) {
        if (own) {
            setLastErrorFromErrno(error);
        } else {
            setLastError(win32::AccessDenied);
        }
        return false;
    }
    return true;
}

std::filesystem::path systemProfileDirectory() {
    return stateDirectory() / "systemprofile";
}

bool makePrivateDirectory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

namespace {

// The account's profile folder (USERPROFILE, else HOME) when it is a real folder of the account's that nobody
// else can add entries to.
std::optional<std::filesystem::path> privateProfileDirectory() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] != '/') {
            continue;
        }
        struct stat info {};
        if (::lstat(value, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 022) == 0) {
            return std::filesystem::path(value);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path tempDirectoryLocation() {
    if (::geteuid() == 0) {
        return systemProfileDirectory() / "AppData" / "Local" / "Temp";
    }
    // In the shared temporary folder any user may take the name first; the profile is the account's alone.
    if (const auto profile = privateProfileDirectory()) {
        return *profile / "AppData" / "Local" / "Temp";
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    return base / ("tavro-" + std::to_string(::geteuid()));
}

std::filesystem::path tempDirectory() {
    const auto dir = tempDirectoryLocation();
    if (::geteuid() != 0) {
        if (const auto profile = privateProfileDirectory(); profile && dir.string().starts_with(profile->string())) {
            // Only the account can add to its profile: the folders on the way are its own.
            for (const auto& folder : {*profile / "AppData", *profile / "AppData" / "Local"}) {
                if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                    setLastErrorFromErrno(errno);
                    return {};
                }
            }
        }
        return makePrivateDirectory(dir) ? dir : std::filesystem::path();
    }
    // A root service must never append to a predictable file in the shared /tmp.
    ensureDirectory(systemProfileDirectory(), 0700);
    ensureDirectory(dir, 0700);
    return dir;
}

} // namespace platform
