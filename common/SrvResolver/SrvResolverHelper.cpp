/*
 * Orders gateway hosts found through DNS SRV. An IP literal is used directly; otherwise the SRV
 * name is looked up, its records are ordered by priority, each equal-priority run gets a weighted
 * random order, and the targets are returned as host names. Any lookup failure falls back to the
 * configured host.
 */
#include "Exception.h"
#include "Logger.h"
#include "SrvResolver/DnsSrv.h"
#include "StringHelper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>

static const auto logger = tavro_logger::createLogger(__FILE__);

namespace DnsSrv {

namespace {

constexpr std::string_view serviceLabel = "_tavro-client._tcp.";

} // namespace

std::vector<std::string> getHostsListFromDnsSrvHost(std::string_view host) {
    logger->trace("{} host: {}", "getHostsListFromDnsSrvHost", StringHelper::bounded(host));
    if (isValidIp(host)) {
        logger->info("Host is valid ip, no need to resolve srv: {}", host);
        return {std::string(host)};
    }
    try {
        // For host "corp.example" the query name is "_tavro-client._tcp.corp.example"; only
        // tavro::Exception is caught, which covers both a failed query and an empty answer.
        return SrvResolver().getHosts(std::string(serviceLabel) + std::string(host));
    } catch (const tavro::Exception& e) {
        logger->warn("{}", StringHelper::bounded(e.what()));
        return {std::string(host)};
    }
}

bool isValidIp(std::string_view text) {
    const std::string address(text);
    in_addr v4{};
    in6_addr v6{};
    // A text that parses as either family counts; a host name with letters fails both and goes on
    // to the SRV lookup.
    return ::inet_pton(AF_INET, address.c_str(), &v4) > 0 || ::inet_pton(AF_INET6, address.c_str(), &v6) > 0;
}

void sortSrvRecordsByPriority(std::vector<SrvRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
}

void sortSrvRecordsByWeight(std::vector<SrvRecord>& records) {
    std::vector<SrvRecord> ordered;
    ordered.reserve(records.size());
    auto begin = records.begin();
    while (begin != records.end()) {
        // Runs are adjacent equal priorities, so the input must already be priority-sorted;
        // records of one priority separated by others would form separate groups.
        const auto end = std::find_if(
            begin, records.end(), [priority = begin->priority](const SrvRecord& r) { return r.priority != priority; });
        std::vector<SrvRecord> group(std::make_move_iterator(begin), std::make_move_iterator(end));
        sortSrvRecordsWeightedRandomized(group);
        std::move(group.begin(), group.end(), std::back_inserter(ordered));
        begin = end;
    }
    records = std::move(ordered);
}

void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& records) {
    if (records.size() < 3) {
        sortSrvRecordsWeightedRandomized(records, 0); // no draw: the seed is not used
        return;
    }
    std::random_device source;
    sortSrvRecordsWeightedRandomized(records, static_cast<uint32_t>(source()));
}

void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& records, uint32_t seed) {
    if (records.size() < 2) {
        return;
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const SrvRecord& a, const SrvRecord& b) { return a.weight < b.weight; });
    if (records.size() == 2) {
        return;
    }
    std::mt19937 generator(seed);
    int32_t sum = 0;
    for (const auto& record : records) {
        sum += record.weight;
    }
    std::vector<SrvRecord> remaining = std::move(records);
    records.clear();
    while (remaining.size() > 2) {
        // Worked draw: weights 1,2,3,4 give a sum of 10; r=4 makes the running total 1,3,6, so the
        // weight-3 record is taken and the sum drops to 7. A zero-weight record is taken only when
        // r is 0 and it comes first.
        const int32_t r = std::uniform_int_distribution<int32_t>(0, sum)(generator);
        int32_t running = 0;
        auto chosen = remaining.begin();
        for (auto it = remaining.begin(); it != remaining.end(); ++it) {
            running += it->weight;
            if (running >= r) {
                chosen = it;
                break;
            }
        }
        sum -= chosen->weight;
        records.push_back(std::move(*chosen));
        remaining.erase(chosen);
    }
    // The last two records are not drawn; they follow in ascending weight from the earlier sort.
    std::move(remaining.begin(), remaining.end(), std::back_inserter(records));
}

std::vector<std::string> getHostsFromSrvRecords(const std::vector<SrvRecord>& records) {
    std::vector<std::string> hosts;
    hosts.reserve(records.size());
    for (const auto& record : records) {
        hosts.push_back(record.target);
    }
    return hosts;
}

} // namespace DnsSrv
