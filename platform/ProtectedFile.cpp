/*
 * Judges whether only root can have written a file or folder. isRootOnlyPath walks an absolute
 * path name by name with lstat from "/". It expands each link itself, in front of the names still
 * to come, so every folder, link and the final entry is checked for root ownership and closed
 * group and other write bits. readRootOnlyFile applies the same rule through fstat to the file it
 * has opened, and reads it up to a size cap. isExecutableFile checks only type and execute access.
 */
#include "platform/ProtectedFile.h"

#include "platform/Descriptor.h"
#include "platform/LastError.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int maxLinks = 40; // as the kernel's own limit on links in one lookup

// Fills why with the path and the reason, sets the given last error and returns false, so callers
// can return it directly.
bool fail(std::string& why, const std::filesystem::path& path, const std::string& how, uint32_t error) {
    why = path.string() + ": " + how;
    setLastError(error);
    return false;
}

bool failErrno(std::string& why, const std::filesystem::path& path, int error) {
    why = path.string() + ": " + std::strerror(error);
    setLastErrorFromErrno(error);
    return false;
}

// The names of a path in order, without the empty and "." ones.
void prependNames(std::deque<std::string>& names, const std::filesystem::path& path) {
    // The names are gathered apart and then inserted at the front, keeping their order. For names
    // [c, d] and a link target "x/y", the result is [x, y, c, d].
    std::deque<std::string> front;
    // relative_path drops the root, so an absolute target gives only its names; the caller moves
    // current back to "/".
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            front.push_back(part.string());
        }
    }
    names.insert(names.begin(), front.begin(), front.end());
}

} // namespace

bool isRootOnlyPath(const std::filesystem::path& path, RootOnlyKind kind, std::string& why) {
    if (!path.is_absolute()) {
        return fail(why, path, "not an absolute path", win32::InvalidParameter);
    }
    // Walked name by name as the kernel resolves it, so that a link is judged by the folder it sits in.
    std::deque<std::string> names;
    prependNames(names, path);
    std::filesystem::path current = "/";
    int links = 0;
    struct stat st {};
    // "/" itself is judged in the loop's first round.
    if (::lstat("/", &st) != 0) {
        return failErrno(why, current, errno);
    }
    for (;;) {
        // st holds the entry current names; when no names remain, it is judged as the end.
        const bool last = names.empty();
        if (st.st_uid != 0) {
            return fail(why, current, "owned by uid " + std::to_string(st.st_uid) + ", not root", win32::AccessDenied);
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                return fail(why, current, "not a folder", win32::AccessDenied);
            }
            // A sticky folder may be open to writes: /tmp with mode 1777 passes, while mode 0777
            // without the sticky bit fails.
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
                return fail(why, current, "writable by group or others", win32::AccessDenied);
            }
        } else {
            const bool rightType = kind == RootOnlyKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
            if (!rightType) {
                return fail(why, current, kind == RootOnlyKind::File ? "not a regular file" : "not a folder",
                            win32::AccessDenied);
            }
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                return fail(why, current, "writable by group or others", win32::AccessDenied);
            }
            return true;
        }
        const std::string name = names.front();
        names.pop_front();
        // ".." goes back to a folder already judged on the way here.
        current = name == ".." ? current.parent_path() : current / name;
        if (::lstat(current.c_str(), &st) != 0) {
            return failErrno(why, current, errno);
        }
        // An entry that is not a link is judged at the top of the next round: by the folder rules
        // when names follow, by the end rules otherwise.
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        if (st.st_uid != 0) {
            return fail(why, current, "a link owned by uid " + std::to_string(st.st_uid) + ", not root",
                        win32::AccessDenied);
        }
        // Links are counted over the whole walk, so the forty-first link fails with ELOOP and
        // names the whole path.
        if (++links > maxLinks) {
            return failErrno(why, path, ELOOP);
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        // A length that fills the buffer may be a cut-off target, so it is treated as
        // ENAMETOOLONG.
        if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
            return failErrno(why, current, length < 0 ? errno : ENAMETOOLONG);
        }
        const std::filesystem::path targetPath(std::string(target, static_cast<size_t>(length)));
        // The link was judged by the folder it sits in; its target is walked from there.
        current = targetPath.is_absolute() ? std::filesystem::path("/") : current.parent_path();
        prependNames(names, targetPath);
        // The folder the walk goes on from is stat'ed again, so the next round judges it before
        // taking the target's names.
        if (::lstat(current.c_str(), &st) != 0) {
            return failErrno(why, current, errno);
        }
    }
}

std::optional<std::string> readRootOnlyFile(const std::filesystem::path& path, std::size_t maxSize) {
    // O_NOFOLLOW refuses a link at the last name. O_NONBLOCK lets a FIFO open at once, and fstat
    // then rejects it as not regular.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    // The checks use fstat on the open descriptor, so they judge the very file that is read.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setLastError(win32::AccessDenied);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > maxSize) {
        setLastError(win32::InvalidData);
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // A file that grows past st_size while it is read is still caught by this second size
        // check.
        if (content.size() > maxSize) {
            setLastError(win32::InvalidData);
            return std::nullopt;
        }
    }
    return content;
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link is judged by the file it points to.
    if (::stat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

} // namespace platform
