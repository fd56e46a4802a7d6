/*
 * Finds or creates the caller's per-session runtime folder. userRuntimeBase picks the base, then
 * sessionRuntimeDirectory makes <base>/tavro and then <base>/tavro/session-<id> with
 * makePrivateDirectory. It returns an empty path when any step fails.
 */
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

// Anything but a whole decimal number, such as "12x", "-3" or a value too big for unsigned long,
// gives 0, so it shares session-0 with an unset variable.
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

std::filesystem::path userRuntimeBase() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const std::filesystem::path userRun = "/run/user/" + std::to_string(::geteuid());
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path is not taken as a directory.
    // The owner must also be the effective uid.
    if (::lstat(userRun.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        return userRun;
    }
    const auto temp = tempDirectory();
    if (temp.empty()) {
        return {};
    }
    const auto fallback = temp / "runtime";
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
