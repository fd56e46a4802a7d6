/*
 * Process-wide switches: an atomic flag for native reads and a mutex-guarded path of "ip" that,
 * while empty, is filled on first read.
 */
#include "CollectSettings.h"

#include <atomic>
#include <filesystem>
#include <mutex>

namespace {

std::atomic<bool> g_nativeReads{true};
std::mutex g_mutex;
std::string g_ipProgram;

// The first regular file found, following links, wins; when none exists, the first candidate is
// returned anyway.
std::string systemIp() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path, ignored)) {
            return path;
        }
    }
    return "/usr/sbin/ip";
}

} // namespace

bool CollectSettings::nativeReads() {
    return g_nativeReads.load();
}

void CollectSettings::setNativeReads(bool on) {
    g_nativeReads.store(on);
}

std::string CollectSettings::ipProgram() {
    const std::lock_guard lock(g_mutex);
    // Setting an empty path makes the next read search again.
    if (g_ipProgram.empty()) {
        g_ipProgram = systemIp();
    }
    return g_ipProgram;
}

void CollectSettings::setIpProgram(const std::string& path) {
    const std::lock_guard lock(g_mutex);
    g_ipProgram = path;
}
