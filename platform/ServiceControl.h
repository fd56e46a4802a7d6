#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The emulated service control manager. The records live in <state>/services (ServiceRecords.h); the supervisor
// (tools/tavro-scm run) starts the services, receives their status reports over a channel each service inherits,
// forwards controls to them and restarts those that fail. Results follow the Win32 calls they stand for: false or
// none with the last error set.
namespace platform::scm {

// The status a service reports, in the layout of the service control manager's record.
struct ServiceStatus {
    uint32_t serviceType = 16; // own process
    uint32_t currentState = 1;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

namespace control {
constexpr uint32_t Stop = 1;
constexpr uint32_t Interrogate = 4;
} // namespace control

constexpr uint32_t acceptStop = 1;

// Win32 numbers of this facility.
namespace error {
constexpr uint32_t ServiceRequestTimeout = 1053;
constexpr uint32_t AlreadyRunning = 1056;
constexpr uint32_t FailedServiceControllerConnect = 1063;
constexpr uint32_t InvalidServiceControl = 1052;
constexpr uint32_t ServiceSpecificError = 1066;
} // namespace error

// The environment variable that names the service's end of its channel to the supervisor.
inline constexpr std::string_view channelVariable = "TAVRO_SCM_CTL_FD";

// <state>/services/scm.sock and scm.lock: the supervisor's control socket and its one-per-state-directory lock.
std::filesystem::path controlSocketPath();
std::filesystem::path supervisorLockPath();
// <state>/services/<name>.history and <name>.console.log.
std::filesystem::path historyFile(std::string_view name);
std::filesystem::path consoleLogFile(std::string_view name);

// --- The manager's side (what an administrator's tool calls) ---

// Opening the manager needs an elevated caller (effective uid 0); else false with 5.
bool openManager();
// The installed service's status; none with 1060 for a service that is not installed.
std::optional<ServiceStatus> queryStatus(std::string_view name);
// Asks the supervisor to start the service: 1060 unknown, 1056 not stopped, 1722 no supervisor runs.
bool startService(std::string_view name);
// Sends a control: 1060 unknown, 1062 not running, 1052 a control it does not accept now, 1722 no supervisor.
bool controlService(std::string_view name, uint32_t control);

// --- The service's side ---

using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using HandlerFunction = void (*)(uint32_t control);
using StatusHandle = uintptr_t;

// Runs the service: ServiceMain on a new thread (with the service's name as its only argument) while the calling
// thread delivers controls to the registered handler: those the supervisor sends, and SIGTERM or SIGINT as STOP.
// Returns once ServiceMain has returned. false with 1063 unless the process was started by the supervisor
// (TAVRO_SCM_CTL_FD names a live channel); the variable is cleared so that no child inherits it.
bool startServiceCtrlDispatcher(std::string_view name, ServiceMainFunction serviceMain);

// Inside ServiceMain: where the controls go. 0 with 1063 outside a dispatcher, 1060 for another name.
StatusHandle registerServiceCtrlHandler(std::string_view name, HandlerFunction handler);

// Sends a status report to the supervisor; false with 6 for a bad handle, with the channel's error when the
// supervisor cannot be told. Safe from any thread; reports are sent whole, one at a time.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

// --- The channel's format, shared with the supervisor ---

// "status <state> <controls> <win32> <specific> <checkpoint> <waithint>\n"
std::string formatStatusLine(const ServiceStatus& status);
std::optional<ServiceStatus> parseStatusLine(std::string_view line);
// "control <code>\n"
std::string formatControlLine(uint32_t control);
std::optional<uint32_t> parseControlLine(std::string_view line);

} // namespace platform::scm
