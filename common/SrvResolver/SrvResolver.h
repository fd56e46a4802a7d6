#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One SRV answer.
struct SrvRecord {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0; // carried, not used for the host list
    std::string target;
};

// The DNS SRV lookup of a service name. Writes no log.
class SrvResolver {
public:
    // The targets of the name's SRV records, by priority and weighted random order within a priority.
    // Throws "An empty service name is prohibited" and "Empty SRV list obtained for service '{}'".
    std::vector<std::string> getHosts(std::string_view serviceName);

    // The SRV records of the answer, in answer order, without those whose target is "." (the service is not
    // offered there). Throws "Error getting srv dns. {}" with the query's status.
    std::vector<SrvRecord> getSrvRecords(std::string_view serviceName);
};
