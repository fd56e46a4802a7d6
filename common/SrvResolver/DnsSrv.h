#pragma once

#include "SrvResolver/SrvResolver.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Gateway discovery: the ordered gateway hosts for a configured address.
namespace DnsSrv {

// For an IP literal the address alone; otherwise the targets of the SRV records of "_tavro-client._tcp." and
// the address. A failed or empty lookup gives the address alone (after a warning). Never empty.
std::vector<std::string> getHostsListFromDnsSrvHost(std::string_view host);

// true for an IPv4 or IPv6 literal.
bool isValidIp(std::string_view text);

// Ascending priority.
void sortSrvRecordsByPriority(std::vector<SrvRecord>& records);
// Each priority group (ascending) ordered by sortSrvRecordsWeightedRandomized.
void sortSrvRecordsByWeight(std::vector<SrvRecord>& records);
// Weighted random order of one priority group: the lighter first for two records; for more, weighted draws
// until two remain, which follow in ascending weight.
void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& records);
// The same with a given generator seed (the above seeds from the system's random source).
void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& records, uint32_t seed);

std::vector<std::string> getHostsFromSrvRecords(const std::vector<SrvRecord>& records);

} // namespace DnsSrv
