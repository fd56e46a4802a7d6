#pragma once

#include "ServiceCore/TService.h"

#include <cstdint>
#include <memory>

// Everything between the service control manager and the service object: the service entry with its control
// handler and status reports, and the application thread body shared by the service and console modes.
namespace ServiceEntry {

inline constexpr const char* serviceName = "TavroService";

// Whether this process runs in the services' session (0).
bool IsRunningAsService();

// Runs the process as the service through the dispatcher; the process exit code (1 when the service ended with an
// exception, so that recovery applies).
int runAsService();

// The application thread body: Qt application, service object, event loop and tear-down. The holder must be empty
// on entry; it holds the application object afterwards (also when an exception passes), for the caller to release.
// stopEventFd is the descriptor of the service's stop event, -1 in console mode.
void SvcMainThread(std::shared_ptr<TService>& app, int& argc, char** argv, int stopEventFd = -1);

} // namespace ServiceEntry
