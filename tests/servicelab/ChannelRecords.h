#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the service has written to root's channel ("Application", its current and its previous file), as the tests
// of the service lab read it back.
namespace servicelab {

// How often the text occurs in root's channel, both its files.
std::size_t timesLogged(const std::string& text);

// The first record of the service in root's channel, as it stands.
std::string firstServiceRecord();

// The service's records in root's channel, oldest first.
std::vector<std::string> serviceRecords();

// The service's records in root's channel behind the first one holding the marker; all of them when it is gone.
std::vector<std::string> serviceRecordsAfter(const std::string& marker);
std::size_t recordsAfter(const std::string& marker);

// The service's records in root's channel and the bytes they take there, line ends included.
struct ChannelCost {
    std::size_t records = 0;
    std::uint64_t bytes = 0;
};

// What the service's records whose time is within [from, to) cost root's channel.
ChannelCost serviceCostBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

} // namespace servicelab
