/*
 * Turns a service name into ordered gateway hosts: the platform SRV query gives records, which are
 * sorted by priority and then given a weighted random order within each priority, before only the
 * targets are kept.
 */
#include "SrvResolver/SrvResolver.h"

#include "Exception.h"
#include "SrvResolver/DnsSrv.h"
#include "platform/SrvQuery.h"

std::vector<std::string> SrvResolver::getHosts(std::string_view serviceName) {
    if (serviceName.empty()) {
        throw tavro::Exception("An empty service name is prohibited");
    }
    auto records = getSrvRecords(serviceName);
    if (records.empty()) {
        // An empty answer is thrown as an error too, so callers see a single failure path.
        throw tavro::Exception("Empty SRV list obtained for service '{}'", serviceName);
    }
    DnsSrv::sortSrvRecordsByPriority(records);
    // Must follow the priority sort, because it groups adjacent records of equal priority.
    DnsSrv::sortSrvRecordsByWeight(records);
    return DnsSrv::getHostsFromSrvRecords(records);
}

std::vector<SrvRecord> SrvResolver::getSrvRecords(std::string_view serviceName) {
    std::vector<platform::SrvAnswer> answers;
    if (const uint32_t status = platform::querySrv(serviceName, answers); status != 0) {
        throw tavro::Exception("Error getting srv dns. {}", WindowsErrorCode(status));
    }
    std::vector<SrvRecord> records;
    for (auto& answer : answers) {
        if (answer.target != ".") {
            records.push_back(SrvRecord{answer.priority, answer.weight, answer.port, std::move(answer.target)});
        }
    }
    return records;
}
