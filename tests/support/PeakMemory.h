#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tavro::test {

// The peak resident size of a process so far (VmHWM), in KiB; -1 when it cannot be read.
inline long peakRssKiB(uint32_t pid = static_cast<uint32_t>(::getpid())) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Starts the peak of this process anew from its present resident size; false when the kernel refuses.
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace tavro::test
