#pragma once

#include "Ztna/ServicesInfo.h"

#include <string>
#include <vector>

namespace Ztna {

// Running services, from the service control manager's records.
class ServicesInfoCollector {
public:
    virtual ~ServicesInfoCollector() = default;
    // Replaces the list with those requested names whose service is running, in request order. A service that
    // may not be opened (access denied, invalid handle) throws "Unable to get service {}. {}" and leaves the list
    // as it was; a service that does not exist is skipped.
    virtual void collectRunningServicesInfo(ServicesInfo& info, const std::vector<std::string>& names);
};

} // namespace Ztna
