/*
 * Implements the command-line switches that start, stop and query the service through the service
 * control manager and print the product version. The constructor opens the manager and checks that
 * the named service can be queried, throwing otherwise. Each service action refreshes the status
 * first and prints one line. It returns 0 on success or 1 when the service is in the wrong state,
 * and a failed manager call throws with the Windows error code.
 */
#include "ServiceCore/ServiceControlManager.h"

#include "Exception.h"
#include "platform/ServiceRecords.h"

#include <cstdio>

namespace {

namespace state = platform::services::state;

// The switches print narrow UTF-8: a stream once used narrow drops wide output.
void printLine(FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Only four states get names; any other value, such as a paused service, prints "Unknown state".
const char* stateName(uint32_t value) {
    switch (value) {
    case state::Stopped:
        return "SERVICE_STOPPED";
    case state::StartPending:
        return "SERVICE_START_PENDING";
    case state::StopPending:
        return "SERVICE_STOP_PENDING";
    case state::Running:
        return "SERVICE_RUNNING";
    default:
        return "Unknown state";
    }
}

} // namespace

ServiceControlManager::ServiceControlManager(const char* serviceName) : m_name(serviceName) {
    if (!platform::scm::openManager()) {
        throw tavro::Exception("Can't get acces to service manager. {}", WindowsErrorCode());
    }
    if (!platform::scm::queryStatus(m_name)) {
        throw tavro::Exception("Can't get access to service. {}", WindowsErrorCode());
    }
}

void ServiceControlManager::updateServiceStatus() {
    const auto status = platform::scm::queryStatus(m_name);
    if (!status) {
        throw tavro::Exception("Can't obtain service status. {}", WindowsErrorCode());
    }
    m_status = *status;
}

// A start-pending or stop-pending service is refused with exit code 1 rather than an exception,
// because only a fully stopped service may be started.
int ServiceControlManager::serviceStart() {
    updateServiceStatus();
    if (m_status.currentState != state::Stopped) {
        printLine(stderr, "The service cannot be started, the service is not in the stopped state");
        return 1;
    }
    if (!platform::scm::startService(m_name)) {
        throw tavro::Exception("The service cannot be started. {}", WindowsErrorCode());
    }
    printLine(stdout, "Service succesfully started");
    return 0;
}

// The stop control is sent only to a running service; a service still starting or already stopping
// returns 1.
int ServiceControlManager::serviceStop() {
    updateServiceStatus();
    if (m_status.currentState != state::Running) {
        printLine(stderr, "The service cannot be stopped, the service is not in the running state");
        return 1;
    }
    if (!platform::scm::controlService(m_name, platform::scm::control::Stop)) {
        throw tavro::Exception("The service cannot be stopped. {}", WindowsErrorCode());
    }
    printLine(stdout, "Service stopped successfully");
    return 0;
}

int ServiceControlManager::serviceStatus() {
    updateServiceStatus();
    // No newline here, so printLine finishes the same line with the state name and flushes it.
    std::fputs("Service state: ", stdout);
    printLine(stdout, stateName(m_status.currentState));
    return 0;
}

int ServiceControlManager::serviceVersion() {
    printLine(stdout, TAVRO_PRODUCT_VERSION);
    return 0;
}
