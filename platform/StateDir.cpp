#include "platform/StateDir.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdlib>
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

std::filesystem::path tempDirectory() {
    if (::geteuid() != 0) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path("/tmp") : dir;
    }
    // A root service must never append to a predictable file in the shared /tmp.
    const auto dir = systemProfileDirectory() / "AppData" / "Local" / "Temp";
    ensureDirectory(systemProfileDirectory(), 0700);
    ensureDirectory(dir, 0700);
    return dir;
}

} // namespace platform
