#pragma once

#include "platform/ServiceControl.h"

#include <string>

// The service-control switches an administrator gives in the services' session: --start, --stop, --status,
// --version. Construction opens the manager and the installed service, or throws.
class ServiceControlManager {
public:
    explicit ServiceControlManager(const char* serviceName);

    int serviceStart();
    int serviceStop();
    int serviceStatus();
    int serviceVersion();
    void updateServiceStatus();

private:
    std::string m_name;
    platform::scm::ServiceStatus m_status;
};
