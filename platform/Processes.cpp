/*
 * Takes a snapshot of the running processes from /proc. Each entry whose name is all digits is a
 * pid. Its name is the last part of the exe link's target, or the comm file when that link cannot
 * be read. Processes whose name comes out empty are skipped. A readdir error fails the whole list.
 */
#include "platform/Processes.h"

#include "platform/LastError.h"

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace platform {

namespace {

// Accepts only a nonempty run of decimal digits, so "self" and the other non-pid entries of /proc
// are skipped; "1234" gives 1234.
std::optional<pid_t> pidOf(const char* name) {
    pid_t pid = 0;
    if (*name == '\0') {
        return std::nullopt;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (*p - '0');
    }
    return pid;
}

std::string executableName(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string target(4096, '\0');
    // readlink writes no terminating NUL, so the buffer is cut to the returned length n.
    const ssize_t n = ::readlink((base + "/exe").c_str(), target.data(), target.size());
    if (n > 0) {
        target.resize(static_cast<size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        // The kernel adds " (deleted)" to the target of an executable that has been unlinked;
        // "/usr/bin/foo (deleted)" becomes "foo".
        if (target.size() > deleted.size() && target.ends_with(deleted)) {
            target.resize(target.size() - deleted.size());
        }
        // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole target is
        // kept.
        return target.substr(target.find_last_of('/') + 1);
    }
    // Kernel threads and processes we may not inspect: the kernel's (shortened) command name.
    std::ifstream comm(base + "/comm");
    std::string name;
    // When comm cannot be opened, getline leaves name empty and the caller drops the entry.
    std::getline(comm, name);
    return name;
}

} // namespace

std::optional<std::vector<ProcessEntry>> listProcesses() {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    std::vector<ProcessEntry> entries;
    // errno is reset before each readdir, so a nonzero errno after the loop comes from readdir and
    // not from the work done in the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = pidOf(entry->d_name);
        if (!pid) {
            continue;
        }
        std::string name = executableName(*pid);
        if (!name.empty()) {
            entries.push_back(ProcessEntry{*pid, std::move(name)});
        }
        errno = 0;
    }
    if (errno != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return entries;
}

} // namespace platform
