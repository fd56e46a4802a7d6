#pragma once

#include <cstdint>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

// Present when a sanitizer's allocator is linked in.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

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

// The resident size of a process now (VmRSS), in KiB; -1 when it cannot be read.
inline long residentKiB(uint32_t pid = static_cast<uint32_t>(::getpid())) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Gives what this process freed back to the system, AddressSanitizer's quarantine included, so that the resident
// size that follows shows what is still held.
inline void releaseFreedMemory() {
    if (__sanitizer_purge_allocator != nullptr) {
        __sanitizer_purge_allocator();
    }
    ::malloc_trim(0);
}

// Starts the peak of this process anew from its present resident size; false when the kernel refuses.
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace tavro::test
