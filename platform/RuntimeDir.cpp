#include "platform/RuntimeDir.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

unsigned long currentSessionId() {
    const char* text = std::getenv("TAVRO_SESSION_ID");
    if (text == nullptr) {
        return 0;
    }
    const std::string_view value(text);
    unsigned long id = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    return error == std::errc() && end == value.data() + value.size() ? id : 0;
}

// Creates the folder with mode 0700 when missing, then makes sure that it is a real folder (not a link) that
// belongs to the caller and that nobody else can enter: in a shared parent someone else may have made it first.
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

std::filesystem::path userRuntimeBase() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const std::filesystem::path userRun = "/run/user/" + std::to_string(::geteuid());
    struct stat info {};
    if (::lstat(userRun.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        return userRun;
    }
    const auto fallback = tempDirectory() / ("tavro-runtime-" + std::to_string(::geteuid()));
    return makePrivateDirectory(fallback) ? fallback : std::filesystem::path();
}

} // namespace

std::filesystem::path sessionRuntimeDirectory() {
    const auto base = userRuntimeBase();
    if (base.empty()) {
        return {};
    }
    const auto product = base / "tavro";
    const auto session = product / ("session-" + std::to_string(currentSessionId()));
    if (!makePrivateDirectory(product) || !makePrivateDirectory(session)) {
        return {};
    }
    return session;
}

} // namespace platform
