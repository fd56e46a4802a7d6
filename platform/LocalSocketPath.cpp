/*
 * Turns a socket name into a file path and readies its folder and file for listening. Absolute
 * names are used as given. Other names must be one plain path element and go under the state
 * directory's pipes folder for machine scope, or the session runtime folder otherwise.
 * prepareListeningFolder insists the folder belongs to the effective user and is writable by no
 * one else, and clearStaleSocket removes a leftover socket only when no server answers on it.
 */
#include "platform/LocalSocketPath.h"

#include "platform/LastError.h"
#include "platform/RuntimeDir.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view machineFolder = "pipes";

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether a server accepts connections on the socket file: a refused connection means the file is left over.
// Any other failure (timeouts, permissions) counts as alive, so a socket in use is never removed by mistake.
bool someoneAnswers(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
    // A path too long to probe counts as alive and is kept.
    if (text.size() >= sizeof address.sun_path) {
        return true;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    // ENOENT also counts as no answer, as when the file vanished since the check.
    return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

} // namespace

std::filesystem::path localSocketPath(std::string_view name, SocketScope scope) {
    if (!name.empty() && name.front() == '/') {
        return std::filesystem::path(name);
    }
    // For example "svc" in machine scope gives <state>/pipes/svc, while "a/b" or ".." is refused
    // with InvalidParameter.
    if (!isPlainName(name)) {
        setLastError(win32::InvalidParameter);
        return {};
    }
    if (scope == SocketScope::Machine) {
        return stateDirectory() / machineFolder / std::string(name);
    }
    const auto folder = sessionRuntimeDirectory();
    if (folder.empty()) {
        return {};
    }
    return folder / std::string(name);
}

bool prepareListeningFolder(const std::filesystem::path& socketPath) {
    const auto folder = socketPath.parent_path();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        // A missing parent gives ENOENT, so the whole chain is made through ensureDirectory; other
        // mkdir errors fail.
        if (errno != ENOENT) {
            setLastErrorFromErrno(errno);
            return false;
        }
        if (!ensureDirectory(folder, 0755)) {
            return false;
        }
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // lstat keeps a link to a folder from passing as the folder itself.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

bool clearStaleSocket(const std::filesystem::path& socketPath) {
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISSOCK(info.st_mode) || someoneAnswers(socketPath)) {
        setLastError(win32::AlreadyExists);
        return false;
    }
    // ENOENT is accepted since the file may be removed between the checks and here.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
