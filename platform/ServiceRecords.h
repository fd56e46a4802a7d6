#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The emulated service control manager's records: one file per installed service under
// <state>/services/<name>.ini, written by whoever installs or runs the service.
namespace platform::services {

// Service states, numbered as the service control manager numbers them.
namespace state {
constexpr uint32_t Stopped = 1;
constexpr uint32_t StartPending = 2;
constexpr uint32_t StopPending = 3;
constexpr uint32_t Running = 4;
} // namespace state

inline constexpr std::string_view localSystem = "LocalSystem";

// Windows recovery: a service that ends without reporting STOPPED (or with a failure code) is started again
// after the delay, unless it has failed that often within the window.
namespace recovery {
constexpr uint32_t restartDelayMs = 1000;
constexpr uint32_t restartLimit = 5;
constexpr uint32_t restartWindowMs = 60000;
} // namespace recovery

struct ServiceRecord {
    std::string name;
    uint32_t state = state::Stopped;
    uint32_t processId = 0; // 0 while not running
    // When that process started (clock ticks since boot, as /proc tells it): a pid alone may name a newer process.
    uint64_t processStartTime = 0;
    // The boot that process runs in (the kernel's boot id): after a reboot the same pid and start tick may name
    // another process. Empty in the records of older supervisors.
    std::string bootId;
    std::string account = std::string(localSystem);
    std::string binaryPath;
    // The rest of the last status report.
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t restartDelayMs = recovery::restartDelayMs;
    uint32_t restartLimit = recovery::restartLimit;
    uint32_t restartWindowMs = recovery::restartWindowMs;
    // Seeded by tests: the error that opening the service fails with (5 access denied, 6 invalid handle); 0 none.
    uint32_t openError = 0;
};

std::string recordFile(std::string_view name);

// none with the last error 1060 for a service that is not installed (or a name that cannot be one), or with the
// record's open error when it carries one.
std::optional<ServiceRecord> query(std::string_view name);

bool write(const ServiceRecord& record);
bool remove(std::string_view name);

} // namespace platform::services
