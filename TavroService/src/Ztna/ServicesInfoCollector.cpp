/*
 * Queries the record of each requested service and keeps the names of those in the running state,
 * in request order.
 */
#include "Ztna/ServicesInfoCollector.h"

#include "Exception.h"
#include "StringHelper.h"
#include "platform/LastError.h"
#include "platform/ServiceRecords.h"

namespace Ztna {

void ServicesInfoCollector::collectRunningServicesInfo(ServicesInfo& info, const std::vector<std::string>& names) {
    namespace services = platform::services;
    std::vector<std::string> running;
    for (const auto& name : names) {
        // The records layer checks the name: anything that cannot be a service name is "not installed".
        const auto record = services::query(name);
        if (!record) {
            const uint32_t error = platform::getLastError();
            // Only access denied and invalid handle abort the whole collection. Any other error,
            // such as a name with no installed service, skips just that name.
            if (error == platform::win32::AccessDenied || error == platform::win32::InvalidHandle) {
                throw tavro::Exception("Unable to get service {}. {}", StringHelper::bounded(name),
                                       WindowsErrorCode(error));
            }
            continue;
        }
        if (record->state == services::state::Running) {
            running.push_back(name);
        }
    }
    // The list is assigned only after the loop, so a throw partway through leaves info unchanged.
    info.services = std::move(running);
}

} // namespace Ztna
