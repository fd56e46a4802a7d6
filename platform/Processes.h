#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessEntry {
    pid_t pid = 0;
    // The executable's file name without folder (from /proc/<pid>/exe, else the kernel's command name).
    std::string name;
};

// A snapshot of the running processes from /proc; none with the last error set when /proc cannot be read.
// Processes that end while the snapshot is taken are left out.
std::optional<std::vector<ProcessEntry>> listProcesses();

} // namespace platform
