#include "platform/StateDir.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdlib>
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
    if (::chmod(dir.c_str(), mode) != 0) {
        setLastErrorFromErrno(errno);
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

std::filesystem::path tempDirectoryLocation() {
    if (::geteuid() == 0) {
        return systemProfileDirectory() / "AppData" / "Local" / "Temp";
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
        return makePrivateDirectory(dir) ? dir : std::filesystem::path();
    }
    // A root service must never append to a predictable file in the shared /tmp.
    ensureDirectory(systemProfileDirectory(), 0700);
    ensureDirectory(dir, 0700);
    return dir;
}

} // namespace platform
